/*
 * Simulates an EtherCAT slave controller: one byte array holds the register area followed by
 * process RAM, next to a copy of the SII EEPROM, the AL state machine, sync manager and FMMU
 * runtime state, a process data watchdog and optional distributed clocks. process() walks the
 * datagrams of a frame, decides whether this slave is addressed and sends the accesses through
 * read() and write(). Those two go through sm_read and sm_write whenever an enabled sync manager
 * guards an area. Register writes are merged under per-byte masks, and after_register_write then
 * applies the side effects: reset, loop control, AL control and EEPROM commands. Delayed results
 * (AL status, EEPROM busy time, watchdog expiry) only land when update() runs, which process()
 * calls first. The Device behaviour object is told of power changes, state changes and watchdog
 * expiry and is polled; the pdi_* methods give it the firmware's side of mailboxes and process
 * data.
 */
#include "sim/esc.h"

#include <algorithm>
#include <cstring>

#include "core/link/wire.h"
#include "sim/device.h"

namespace velmora::sim {

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;

namespace {

// Delay in nanoseconds (1 ms) between an AL control write and the new AL status when the firmware
// answers rather than device emulation; options_.al_transition_ns overrides it.
constexpr int64_t kFirmwareTransitionNs = 1'000'000;

// ECAT write masks of the register area: the bits the master may change.
// Registers not listed are read-only or reserved (writes are ignored).
// Registers whose writes act as commands (reset, error counters, EEPROM
// control) have mask 0 and are handled after the write.
const std::array<uint8_t, reg::kRegisterEnd>& register_masks() {
  // Built once, on the first call, by the immediately invoked lambda; m starts zeroed, so every
  // byte not named below gets mask 0 and takes no master writes.
  static const std::array<uint8_t, reg::kRegisterEnd> masks = [] {
    std::array<uint8_t, reg::kRegisterEnd> m{};
    // Writes the same mask to count consecutive bytes; address + count must not pass kRegisterEnd,
    // as std::array indexing is unchecked.
    auto set = [&m](uint32_t address, uint32_t count, uint8_t mask) {
      for (uint32_t i = 0; i < count; ++i) m[address + i] = mask;
    };
    set(reg::kStationAddress, 2, 0xFF);
    set(0x0020, 2, 0xFF);  // register write enable / protection
    set(0x0030, 2, 0xFF);  // ESC write enable / protection
    set(reg::kDlControl, 1, 0x03);
    set(reg::kDlControlLoop, 1, 0xFF);
    set(reg::kDlControl + 2, 1, 0x4F);
    set(reg::kDlControlAlias, 1, reg::kDlAliasEnable);
    set(0x0108, 2, 0xFF);  // physical read/write offset
    set(reg::kAlControl, 1, 0x3F);
    set(0x0138, 2, 0xFF);  // LED overrides
    set(reg::kEcatEventMask, 2, 0xFF);
    set(reg::kWatchdogDivider, 2, 0xFF);
    set(reg::kWatchdogTimePdi, 2, 0xFF);
    set(reg::kWatchdogTimeProcessData, 2, 0xFF);
    set(reg::kEepromConfig, 1, reg::kEepromConfigPdi | reg::kEepromConfigForceEcat);
    set(reg::kEepromAddress, 4, 0xFF);
    set(reg::kEepromData, 8, 0xFF);
    // Masks cover all 16 FMMU slots here; write_mask turns the slots beyond the model's fmmus
    // count back to read-only at run time.
    for (uint32_t f = 0; f < 16; ++f) {
      const uint32_t base = reg::kFmmuBase + f * reg::kFmmuBytes;
      set(base + reg::kFmmuLogicalStart, 4, 0xFF);
      set(base + reg::kFmmuLength, 2, 0xFF);
      set(base + reg::kFmmuLogicalStartBit, 1, 0x07);
      set(base + reg::kFmmuLogicalStopBit, 1, 0x07);
      set(base + reg::kFmmuPhysicalStart, 2, 0xFF);
      set(base + reg::kFmmuPhysicalStartBit, 1, 0x07);
      set(base + reg::kFmmuType, 1, 0x03);
      set(base + reg::kFmmuActivate, 1, 0x01);
    }
    // Likewise all 16 sync manager slots; write_mask also locks start, length and control of an
    // enabled sync manager.
    for (uint32_t s = 0; s < 16; ++s) {
      const uint32_t base = reg::kSmBase + s * reg::kSmBytes;
      set(base + reg::kSmStart, 2, 0xFF);
      set(base + reg::kSmLength, 2, 0xFF);
      set(base + reg::kSmControl, 1, 0x7F);
      set(base + reg::kSmActivate, 1, 0xC3);
    }
    set(reg::kDcSystemTimeOffset, 8, 0xFF);
    set(reg::kDcSystemTimeDelay, 4, 0xFF);
    set(reg::kDcSpeedCounterStart, 1, 0xFF);
    set(reg::kDcSpeedCounterStart + 1, 1, 0x7F);
    set(reg::kDcTimeFilterDepth, 1, reg::kDcFilterDepthMask);
    set(reg::kDcSpeedFilterDepth, 1, reg::kDcFilterDepthMask);
    set(reg::kDcCyclicUnitControl, 1, 0x31);  // bit 0 cyclic unit, bits 4-5 latch units to the PDI
    set(reg::kDcActivation, 1, 0xFF);
    set(reg::kDcStartTime, 8, 0xFF);
    set(reg::kDcSync0CycleTime, 4, 0xFF);
    set(reg::kDcSync1CycleTime, 4, 0xFF);
    set(reg::kDcLatchControl, 2, 0xFF);
    set(reg::kDigitalOutputs, 4, 0xFF);
    set(0x0F10, 8, 0xFF);  // general purpose outputs
    set(0x0F80, 0x80, 0xFF);  // user RAM
    return m;
  }();
  return masks;
}

// True when the half-open ranges [first, end) and [address, address + length) share a byte, e.g.
// first 0x130, end 0x131 meets address 0x130, length 2 because 0x130 < 0x132 and 0x130 < 0x131.
bool overlaps(uint32_t first, uint32_t end, uint32_t address, uint32_t length) {
  return first < address + length && address < end;
}

// Copies `bits` bits from src (starting at bit src_bit) to dst (at dst_bit),
// bit 0 being the least significant bit of byte 0.
void copy_bits(uint8_t* dst, uint32_t dst_bit, const uint8_t* src, uint32_t src_bit, uint32_t bits) {
  // Fast path for byte-aligned source and destination: whole bytes go by memcpy and only the
  // remaining 0 to 7 bits reach the loop, e.g. 20 bits copy 2 bytes and leave 4.
  if ((dst_bit & 7) == 0 && (src_bit & 7) == 0) {
    const uint32_t whole = bits / 8;
    std::memcpy(dst + dst_bit / 8, src + src_bit / 8, whole);
    dst_bit += whole * 8;
    src_bit += whole * 8;
    bits -= whole * 8;
  }
  // Sets or clears each destination bit on its own, so bits of dst outside the copied range keep
  // their values; both buffers must hold the bytes the bit positions reach.
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t s = src_bit + i;
    const uint32_t d = dst_bit + i;
    const uint8_t bit = static_cast<uint8_t>(1u << (d & 7));
    if (src[s / 8] & (1u << (s & 7)))
      dst[d / 8] |= bit;
    else
      dst[d / 8] &= static_cast<uint8_t>(~bit);
  }
}

// Going to INIT and staying in the current state are legal from anywhere; otherwise INIT leads to
// PREOP or BOOT, PREOP to SAFEOP, SAFEOP to PREOP or OP, OP to PREOP or SAFEOP.
bool legal_transition(uint8_t from, uint8_t to) {
  using namespace reg;
  if (to == kAlInit || to == from) return true;
  switch (from) {
    case kAlInit: return to == kAlPreOp || to == kAlBoot;
    case kAlPreOp: return to == kAlSafeOp;
    case kAlSafeOp: return to == kAlPreOp || to == kAlOp;
    case kAlOp: return to == kAlPreOp || to == kAlSafeOp;
    default: return false;  // BOOT goes to INIT only
  }
}

// Any other value, including one with extra bits set, makes al_control_written refuse the request
// with the unknown-state code.
bool known_state(uint8_t s) {
  return s == reg::kAlInit || s == reg::kAlPreOp || s == reg::kAlBoot || s == reg::kAlSafeOp ||
         s == reg::kAlOp;
}

// Only the "none" and E-bus SII codes have their own descriptor; every other SII port code is
// shown as MII.
uint8_t sii_port_to_descriptor(uint8_t code) {
  switch (code) {
    case sii::kSiiPortNone: return reg::kPortNotImplemented;
    case sii::kSiiPortEbus: return reg::kPortEbus;
    default: return reg::kPortMii;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and power

Esc::Esc(SiiImage image, SlaveOptions options)
    : sii_(std::move(image)), options_(std::move(options)) {
  // The EEPROM: the image, at least as large as it declares, erased (0xFF) beyond.
  std::vector<uint8_t> bytes = sii_.bytes();
  // The alias option is written only when the image holds the whole configuration area plus its
  // checksum word; the checksum is recomputed only if it was good, so an image with a bad checksum
  // stays bad and still fails to load.
  if (options_.alias && bytes.size() >= sii::kConfigAreaBytes + 2) {
    const bool crc_was_ok = sii_.checksum_ok();
    store_le16(bytes.data() + sii::kStationAlias * 2, *options_.alias);
    if (crc_was_ok) bytes[sii::kChecksum * 2] = sii_crc8(bytes.data(), sii::kConfigAreaBytes);
    // Rebuilt from the patched bytes so sii_ and eeprom_ describe the same contents.
    sii_ = SiiImage(bytes);
  }
  // The EEPROM is as large as the larger of the image and its declared size, rounded up to an even
  // byte count so every word is whole: 301 becomes 302, 300 stays 300.
  std::size_t capacity = std::max<std::size_t>(bytes.size(), sii_.declared_bytes());
  capacity = (capacity + 1) & ~static_cast<std::size_t>(1);
  eeprom_ = bytes;
  eeprom_.resize(capacity, 0xFF);

  // Port codes must exist before power_up, which builds the port descriptor register from them.
  port_codes_ = port_codes(sii_, options_.esc);
  behaviour_ = std::make_unique<Device>(options_.device);
  // Clamped to 16 because the mask table, sms_ and 16-bit masks such as sm_guarded_ cover at most
  // 16 units.
  options_.esc.fmmus = std::min<uint8_t>(options_.esc.fmmus, 16);
  options_.esc.sync_managers = std::min<uint8_t>(options_.esc.sync_managers, 16);
  // Register area followed by ram_kb KiB of process RAM, e.g. ram_kb 8 adds 8192 bytes after
  // kRegisterEnd.
  mem_.assign(reg::kRegisterEnd + static_cast<std::size_t>(options_.esc.ram_kb) * 1024, 0);
  // The ESC starts out powered, at time 0.
  power_up(0);
}

// Precedence: ports given by the ESC model, then ports described in the SII image, then MII on
// ports 0 and 1 only.
std::array<uint8_t, 4> Esc::port_codes(const SiiImage& image, const EscModel& model) {
  std::array<uint8_t, 4> codes{};
  if (model.ports) {
    codes = *model.ports;
  } else if (auto ports = image.ports()) {
    for (int p = 0; p < 4; ++p) codes[p] = sii_port_to_descriptor((*ports)[p]);
  } else {
    codes = {reg::kPortMii, reg::kPortMii, reg::kPortNotImplemented, reg::kPortNotImplemented};
  }
  // Port 0 faces the master: always there.
  if (codes[0] == reg::kPortNotImplemented) codes[0] = reg::kPortMii;
  return codes;
}

// Order matters: memory is cleared first, DC then seeds its registers, defaults are written, and
// load_config_area may overwrite PDI control and alias; the behaviour object is notified last, so
// it sees finished registers.
void Esc::power_up(int64_t now_ns, uint64_t local_ns) {
  std::fill(mem_.begin(), mem_.end(), 0);
  access_ns_ = now_ns;
  powered_up_ns_ = now_ns;
  if (options_.esc.dc) dc_.power_up(mem_.data(), now_ns, local_ns, options_.dc.drift_ppm.value_or(0));
  const EscModel& m = options_.esc;
  mem_[reg::kType] = m.type;
  mem_[reg::kRevision] = m.revision;
  store_le16(&mem_[reg::kBuild], m.build);
  mem_[reg::kFmmusSupported] = m.fmmus;
  mem_[reg::kSyncManagersSupported] = m.sync_managers;
  mem_[reg::kRamSize] = m.ram_kb;
  uint8_t descriptor = 0;
  // Two bits per port: port p's code lands in bits 2p and 2p+1 of the descriptor byte.
  for (int p = 0; p < 4; ++p) descriptor |= static_cast<uint8_t>(port_codes_[p] << (2 * p));
  mem_[reg::kPortDescriptor] = descriptor;
  uint16_t features = reg::kFeatureLowJitterEbus | reg::kFeatureLinkDetectEbus |
                      reg::kFeatureLinkDetectMii | reg::kFeatureSeparateFcs;
  if (m.dc) features |= reg::kFeatureDc | reg::kFeatureDc64 | reg::kFeatureEnhancedDcSync;
  store_le16(&mem_[reg::kFeatures], features);
  wire::store_le32(&mem_[reg::kDlControl], reg::kDlControlDefault);
  // Loop settings return to their committed default and latched auto-close ports reopen; link_ is
  // left as it is, since it reflects the physical links.
  loop_committed_ = 0;
  loop_dirty_ = false;
  auto_close_latched_ = {};
  store_le16(&mem_[reg::kWatchdogDivider], reg::kWatchdogDividerDefault);
  store_le16(&mem_[reg::kWatchdogTimePdi], reg::kWatchdogTimeDefault);
  store_le16(&mem_[reg::kWatchdogTimeProcessData], reg::kWatchdogTimeDefault);
  mem_[reg::kAlStatus] = reg::kAlInit;
  mem_[reg::kAlControl] = reg::kAlInit;
  al_pending_ = false;
  reset_progress_ = 0;
  ee_pending_cmd_ = 0;
  ee_flags_ = 0;
  ee_pending_write_enable_ = false;
  sms_ = {};
  sm_guarded_ = 0;
  mailbox_reads_ = 0;
  wd_running_ = false;
  wd_trigger_ns_ = kNeverNs;
  // Published after wd_running_ is cleared, so the status bit shows only whether the watchdog time
  // is zero.
  watchdog_publish();
  load_config_area();
  update_dl_status();
  if (behaviour_) behaviour_->powered_up(*this);
}

// Memory and runtime state are cleared but nothing is reloaded; with config_loaded_ false,
// update() stops polling the device until power_up runs again.
void Esc::power_down() {
  std::fill(mem_.begin(), mem_.end(), 0);
  config_loaded_ = false;
  al_pending_ = false;
  reset_progress_ = 0;
  ee_pending_cmd_ = 0;
  ee_pending_write_enable_ = false;
  ee_flags_ = 0;
  sms_ = {};
  sm_guarded_ = 0;
  wd_running_ = false;
  loop_dirty_ = false;
  if (behaviour_) behaviour_->powered_down();
}

// What an ESC loads from the EEPROM: words 0-7 when their checksum is good.
void Esc::load_config_area() {
  // Little-endian word w of the EEPROM; a word beyond its end reads 0xFFFF, as erased cells would.
  const auto word = [this](int w) -> uint16_t {
    const std::size_t at = static_cast<std::size_t>(w) * 2;
    return at + 2 <= eeprom_.size() ? load_le16(eeprom_.data() + at) : 0xFFFF;
  };
  // Checksum is compared with the low byte of the checksum word; an EEPROM too short to hold the
  // configuration area and that word never loads.
  const bool crc_ok = eeprom_.size() >= sii::kConfigAreaBytes + 2 &&
                      sii_crc8(eeprom_.data(), sii::kConfigAreaBytes) == (word(sii::kChecksum) & 0xFF);
  config_loaded_ = crc_ok;
  if (crc_ok) {
    // Only on a good checksum are the configuration words copied into their registers; on a bad
    // one those registers keep their power-up values.
    store_le16(&mem_[reg::kPdiControl], word(sii::kPdiControl));
    store_le16(&mem_[reg::kPdiConfig], word(sii::kPdiConfig));
    if (options_.esc.dc) store_le16(&mem_[reg::kDcSyncImpulseLength], word(sii::kSyncImpulseLength));
    store_le16(&mem_[reg::kPdiConfigExtended], word(sii::kPdiConfigExtended));
    store_le16(&mem_[reg::kStationAlias], word(sii::kStationAlias));
    ee_flags_ &= static_cast<uint16_t>(~(reg::kEepromChecksumError | reg::kEepromNotLoaded));
  } else {
    ee_flags_ |= reg::kEepromChecksumError | reg::kEepromNotLoaded;
  }
  // An explicit option wins; otherwise emulation follows the device-emulation bit of the ESC
  // configuration register, and only once the configuration has loaded.
  device_emulation_ = options_.device_emulation.value_or(
      config_loaded_ && (mem_[reg::kEscConfig] & reg::kEscConfigDeviceEmulation));
  // Publishes the checksum-error and not-loaded bits of the EEPROM status word.
  eeprom_publish_status();
  update_dl_status();
}

// ---------------------------------------------------------------------------
// Distributed clocks (sim/dc.h)

DcView Esc::dc_view(int64_t now_ns) {
  // Without DC support an empty, default-constructed view is returned.
  if (!options_.esc.dc) return DcView{};
  return dc_.view(mem_.data(), now_ns);
}

void Esc::set_drift_ppm(double ppm, int64_t now_ns) {
  // Kept in the options as well, so a later power_up restarts the clock with the same drift.
  options_.dc.drift_ppm = ppm;
  if (options_.esc.dc) dc_.set_drift_ppm(now_ns, ppm);
}

// ---------------------------------------------------------------------------
// Ports

bool Esc::loop_open(int port) const {
  // loop_committed_ holds two bits per port: auto is open while the link is up, auto-close also
  // needs no latched link loss, open is open without a link, and any other value counts as closed.
  if (!port_implemented(port)) return false;
  switch ((loop_committed_ >> (2 * port)) & 0x03) {
    case reg::kLoopAuto: return link_[port];
    case reg::kLoopAutoClose: return link_[port] && !auto_close_latched_[port];
    case reg::kLoopOpen: return true;
    default: return false;
  }
}

// Port 0 is the recovery port: it opens when every port would be closed.
bool Esc::port_open(int port) const {
  // Without this fallback a slave with every loop closed could not be reached through port 0 at
  // all.
  if (loop_open(port)) return true;
  return port == 0 && !loop_open(1) && !loop_open(2) && !loop_open(3);
}

void Esc::set_link(int port, bool up) {
  // Ignoring unchanged links means the lost-link counter counts only real up-to-down transitions.
  if (!port_implemented(port) || link_[port] == up) return;
  link_[port] = up;
  if (!up) {
    uint8_t& lost = mem_[reg::kLostLinkCounters + port];
    // Counters saturate at 0xFF instead of wrapping to 0.
    if (lost != 0xFF) ++lost;
    // In auto-close mode a link loss keeps the port closed even after the link returns, until the
    // master writes auto-close again (handled in end_of_frame).
    if (((loop_committed_ >> (2 * port)) & 0x03) == reg::kLoopAutoClose) auto_close_latched_[port] = true;
  }
  update_dl_status();
}

void Esc::update_dl_status() {
  // Rebuilt from scratch on every call; the DL status event is raised only when the value changes,
  // and a master read of DL status clears it again.
  uint16_t status = config_loaded_ ? reg::kDlStatusPdiOperational : 0;
  status |= reg::kDlStatusLinkDetect;
  for (int p = 0; p < 4; ++p) {
    if (link_[p]) status |= static_cast<uint16_t>(1u << (reg::kDlStatusLinkShift + p));
    // Loop bit set for a closed port; the communication bit needs both a link and an open port.
    if (!port_open(p)) status |= static_cast<uint16_t>(1u << (reg::kDlStatusLoopShift + 2 * p));
    if (link_[p] && port_open(p)) status |= static_cast<uint16_t>(1u << (reg::kDlStatusCommShift + 2 * p));
  }
  if (status != peek16(reg::kDlStatus)) {
    store_le16(&mem_[reg::kDlStatus], status);
    mem_[reg::kEcatEventRequest] |= reg::kEventDlStatus;
  }
}

// Loop control writes take effect only here, so the frame carrying the write still travels through
// the old port configuration.
void Esc::end_of_frame() {
  if (options_.esc.dc) dc_.end_of_frame(mem_.data());
  if (!loop_dirty_) return;
  loop_dirty_ = false;
  // The register already holds the masked value the master wrote, which becomes the committed
  // setting.
  const uint8_t written = mem_[reg::kDlControlLoop];
  for (int p = 0; p < 4; ++p) {
    // Writing "auto close" again re-opens a port that closed at link loss.
    if (((written >> (2 * p)) & 0x03) == reg::kLoopAutoClose) auto_close_latched_[p] = false;
  }
  loop_committed_ = written;
  update_dl_status();
}

void Esc::count_invalid_frame(int port) {
  // The per-port RX error counters are two bytes apart; only the first byte of the pair is counted
  // here, saturating at 0xFF.
  uint8_t& counter = mem_[reg::kRxErrorCounters + 2 * static_cast<uint32_t>(port)];
  if (counter != 0xFF) ++counter;
}

// ---------------------------------------------------------------------------
// Register access

uint8_t Esc::peek8(uint32_t address) const { return address < mem_.size() ? mem_[address] : 0; }
void Esc::peek(uint32_t address, uint8_t* out, std::size_t length) const {
  for (std::size_t i = 0; i < length; ++i) out[i] = peek8(static_cast<uint32_t>(address + i));
}
uint16_t Esc::peek16(uint32_t address) const {
  // Little-endian 16-bit value from two single-byte peeks, so a word straddling the end of memory
  // reads its missing half as 0.
  return static_cast<uint16_t>(peek8(address) | (peek8(address + 1) << 8));
}

// Refines the static mask by the current configuration; a must be below kRegisterEnd, as it
// indexes the mask table directly.
uint8_t Esc::write_mask(uint32_t a) const {
  uint8_t mask = register_masks()[a];
  if (mask == 0) return 0;
  if (a >= reg::kFmmuBase && a < reg::kFmmuBase + 16 * reg::kFmmuBytes) {
    // An FMMU slot beyond the model's count is read-only.
    if ((a - reg::kFmmuBase) / reg::kFmmuBytes >= options_.esc.fmmus) return 0;
  } else if (a >= reg::kSmBase && a < reg::kSmBase + 16 * reg::kSmBytes) {
    const uint32_t index = (a - reg::kSmBase) / reg::kSmBytes;
    const uint32_t offset = (a - reg::kSmBase) % reg::kSmBytes;
    if (index >= options_.esc.sync_managers) return 0;
    // Start, length and control are fixed while the sync manager is enabled.
    const uint32_t base = reg::kSmBase + index * reg::kSmBytes;
    // Offsets up to and including control, i.e. start, length and control, are locked while the
    // enable bit is set.
    if (offset <= reg::kSmControl && (mem_[base + reg::kSmActivate] & reg::kSmEnable)) return 0;
  } else if (a >= reg::kEepromAddress && a < reg::kEepromEnd) {
    // The EEPROM registers take no master writes while a command is busy or while the PDI holds
    // the interface.
    if (eeprom_busy() || !eeprom_ecat_access()) return 0;
  } else if (a >= reg::kDcArea && a < reg::kDcAreaEnd) {
    // Reserved without DC; the cyclic unit may belong to the PDI.
    if (!options_.esc.dc) return 0;
    // When the cyclic unit is assigned to the PDI, the registers from activation up to latch
    // control are read-only for the master.
    if (a >= reg::kDcActivation && a < reg::kDcLatchControl &&
        (mem_[reg::kDcCyclicUnitControl] & reg::kDcCyclicUnitPdi))
      return 0;
  }
  return mask;
}

bool Esc::read(uint32_t address, uint8_t* out, std::size_t length, int64_t /*now_ns*/) {
  // Any guarding sync manager sends the read through sm_read, which can refuse it; false means the
  // working counter is not incremented.
  if (sm_guarded_ != 0) return sm_read(address, out, length);
  raw_read(address, out, length);
  return true;
}

void Esc::raw_read(uint32_t address, uint8_t* out, std::size_t length) {
  const uint64_t end = static_cast<uint64_t>(address) + length;
  // A read touching the DC registers is handled whole by dc_read, which also covers any non-DC
  // bytes of the same span.
  if (address < reg::kDcAreaEnd && end > reg::kDcArea && options_.esc.dc) {
    dc_read(address, out, length);
    return;
  }
  // Event flags are cleared only for the part of the read inside the register area.
  if (address < reg::kRegisterEnd) after_register_read(address, static_cast<uint32_t>(std::min<uint64_t>(end, reg::kRegisterEnd)));
  if (address >= mem_.size()) {
    std::memset(out, 0, length);
    return;
  }
  // A read running past the end of memory fills the missing bytes with zeros.
  const std::size_t avail = std::min<std::size_t>(length, mem_.size() - address);
  std::memcpy(out, mem_.data() + address, avail);
  if (avail < length) std::memset(out + avail, 0, length - avail);
}

// A read that meets the distributed clock registers (all below the process
// RAM): their live values first, and status bits that reading clears after.
void Esc::dc_read(uint32_t address, uint8_t* out, std::size_t length) {
  // Live DC values are computed at access_ns_ before copying, and the read-to-clear status bits
  // are cleared only after, so the master still sees them set once.
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(address) + length, reg::kRegisterEnd));
  dc_.before_read(mem_.data(), address, end, access_ns_);
  after_register_read(address, end);
  const std::size_t avail = std::min<std::size_t>(length, mem_.size() - address);
  std::memcpy(out, mem_.data() + address, avail);
  if (avail < length) std::memset(out + avail, 0, length - avail);
  dc_.after_read(mem_.data(), address, end);
}

// Reading DL status or AL status acknowledges the matching event bit in the ECAT event request
// register.
void Esc::after_register_read(uint32_t first, uint32_t end) {
  if (overlaps(first, end, reg::kDlStatus, 2)) mem_[reg::kEcatEventRequest] &= static_cast<uint8_t>(~reg::kEventDlStatus);
  if (overlaps(first, end, reg::kAlStatus, 2)) mem_[reg::kEcatEventRequest] &= static_cast<uint8_t>(~reg::kEventAlStatus);
}

bool Esc::write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns) {
  // As with read(), a guarding sync manager may refuse part of the write, returning false.
  if (sm_guarded_ != 0) return sm_write(address, in, length, now_ns);
  raw_write(address, in, length, now_ns);
  return true;
}

void Esc::raw_write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns) {
  // The write is clipped to the end of memory; a write starting there or beyond has no effect.
  const uint64_t end64 = std::min<uint64_t>(static_cast<uint64_t>(address) + length, mem_.size());
  if (address >= end64) return;
  const uint32_t end = static_cast<uint32_t>(end64);
  // Process RAM takes every written byte; only the register area goes through masks.
  if (address >= reg::kRegisterEnd) {
    std::memcpy(mem_.data() + address, in, end - address);
    return;
  }
  const uint32_t reg_end = std::min<uint32_t>(end, reg::kRegisterEnd);
  for (uint32_t a = address; a < reg_end; ++a) {
    const uint8_t mask = write_mask(a);
    // Bits under the mask take the written value and the rest keep theirs: old 0x01, written 0xFE,
    // mask 0x03 gives (0x01 & 0xFC) | (0xFE & 0x03) = 0x02.
    if (mask) mem_[a] = static_cast<uint8_t>((mem_[a] & ~mask) | (in[a - address] & mask));
  }
  // A write running from the registers into RAM copies its tail into RAM unmasked.
  if (end > reg::kRegisterEnd) std::memcpy(mem_.data() + reg::kRegisterEnd, in + (reg::kRegisterEnd - address), end - reg::kRegisterEnd);
  // Side effects see the raw written bytes, so command registers with mask 0 still receive their
  // values.
  after_register_write(address, reg_end, in, address, now_ns);
}

// Side effects of an ECAT write to [first, end) of the register area; `in`
// holds the written bytes, in[0] being at address in_base.
void Esc::after_register_write(uint32_t first, uint32_t end, const uint8_t* in, uint32_t in_base,
                               int64_t now_ns) {
  // Raw byte the master sent for address a, even when its mask kept it out of memory.
  auto written = [&](uint32_t a) { return in[a - in_base]; };
  // The reset sequence comes one byte per write; a wrong byte restarts it, counting 1 if it is
  // itself the first byte, e.g. R, R, E, S gives progress 1, 1, 2, then a reset.
  if (overlaps(first, end, reg::kEscReset, 1)) {
    static constexpr uint8_t kSequence[3] = {'R', 'E', 'S'};
    const uint8_t value = written(reg::kEscReset);
    if (value == kSequence[reset_progress_]) {
      if (++reset_progress_ == 3) {
        power_up(now_ns);
        // Returns at once, so no later side effect touches the memory power_up has just rebuilt.
        return;
      }
    } else {
      reset_progress_ = value == kSequence[0] ? 1 : 0;
    }
    mem_[reg::kEscReset] = reset_progress_;
  }
  // Applied at end_of_frame, not now.
  if (overlaps(first, end, reg::kDlControlLoop, 1)) loop_dirty_ = true;
  if (options_.esc.dc && overlaps(first, end, reg::kDcArea, reg::kDcAreaEnd - reg::kDcArea))
    dc_.written(mem_.data(), first, end, in, in_base, access_ns_);
  // Any write to the sync manager block re-evaluates enable changes and which areas are guarded.
  if (overlaps(first, end, reg::kSmBase, 16 * reg::kSmBytes)) sm_activate_written();
  if (overlaps(first, end, reg::kAlControl, 1)) al_control_written(now_ns);
  // Writing any byte of the error counters clears them all, whatever value was written; the
  // lost-link counters work the same way.
  if (overlaps(first, end, reg::kRxErrorCounters, reg::kErrorCountersEnd - reg::kRxErrorCounters))
    std::fill(&mem_[reg::kRxErrorCounters], &mem_[reg::kErrorCountersEnd], 0);
  if (overlaps(first, end, reg::kLostLinkCounters, 4))
    std::fill(&mem_[reg::kLostLinkCounters], &mem_[reg::kLostLinkCounters + 4], 0);
  // A new process data watchdog time changes whether the status shows active.
  if (overlaps(first, end, reg::kWatchdogTimeProcessData, 2)) watchdog_publish();
  if (overlaps(first, end, reg::kWatchdogCounterProcessData, 1)) mem_[reg::kWatchdogCounterProcessData] = 0;
  if (overlaps(first, end, reg::kWatchdogCounterPdi, 1)) mem_[reg::kWatchdogCounterPdi] = 0;
  if (overlaps(first, end, reg::kEepromConfig, 1)) {
    // Force-ECAT acts once: it takes the EEPROM back from the PDI and then clears itself.
    if (mem_[reg::kEepromConfig] & reg::kEepromConfigForceEcat) {
      mem_[reg::kEepromPdiAccess] &= static_cast<uint8_t>(~0x01);
      mem_[reg::kEepromConfig] &= static_cast<uint8_t>(~reg::kEepromConfigForceEcat);
    }
  }
  // The command is issued by writing the command byte (0x0503).
  if (overlaps(first, end, reg::kEepromControl + 1, 1) && !eeprom_busy() && eeprom_ecat_access()) {
    // Either way the command reaches eeprom_command only while the interface is idle and held by
    // the master.
    const uint8_t low = overlaps(first, end, reg::kEepromControl, 1) ? written(reg::kEepromControl) : 0;
    eeprom_command(static_cast<uint16_t>(low | (written(reg::kEepromControl + 1) << 8)), now_ns);
  }
}

// ---------------------------------------------------------------------------
// AL state machine

void Esc::set_al_status(uint8_t status, uint16_t code) {
  // The event is raised when status or code changes, but the behaviour object is told only when
  // the state bits change, not for the error flag alone.
  const bool changed = mem_[reg::kAlStatus] != status || peek16(reg::kAlStatusCode) != code;
  const uint8_t old_state = mem_[reg::kAlStatus] & reg::kAlStateMask;
  mem_[reg::kAlStatus] = status;
  store_le16(&mem_[reg::kAlStatusCode], code);
  if (changed) mem_[reg::kEcatEventRequest] |= reg::kEventAlStatus;
  if ((status & reg::kAlStateMask) != old_state && behaviour_) behaviour_->state_entered(*this, status & reg::kAlStateMask);
}

// The master wrote AL control. With device emulation the ESC copies the
// requested state into AL status; otherwise the firmware decides, by the
// rules of the EtherCAT state machine:
// - an unknown state is refused with 0x0012, an illegal change with 0x0011,
//   both keeping the current state and setting the error indication;
// - while the error indication is set, a request for a higher state without
//   the acknowledge bit is ignored; a lower state is entered, the indication
//   stays until acknowledged;
// - the acknowledge bit clears the indication and the status code.
void Esc::al_control_written(int64_t now_ns) {
  // Values come from memory after the masked write, so bits outside the AL control mask never
  // reach the request.
  const uint8_t control = mem_[reg::kAlControl];
  const uint8_t requested = control & reg::kAlStateMask;
  const bool ack = control & reg::kAlErrorFlag;
  const uint8_t status = mem_[reg::kAlStatus];
  const uint8_t current = status & reg::kAlStateMask;
  const bool error = status & reg::kAlErrorFlag;
  uint16_t code = peek16(reg::kAlStatusCode);
  uint8_t next;

  if (device_emulation_) {
    next = requested;
    code = reg::kAlCodeNone;
  } else if (!config_loaded_) {
    return;  // no PDI: nobody answers the request
  } else if (error && !ack && requested > current) {
    return;
  } else {
    if (ack) code = reg::kAlCodeNone;
    // A legal change made without acknowledge keeps an existing error flag.
    const uint8_t keep_error = (error && !ack) ? reg::kAlErrorFlag : 0;
    if (!known_state(requested)) {
      next = current | reg::kAlErrorFlag;
      code = reg::kAlCodeUnknownState;
    } else if (!legal_transition(current, requested)) {
      next = current | reg::kAlErrorFlag;
      code = reg::kAlCodeInvalidStateChange;
    } else if (uint16_t refused = requested == current ? 0 : behaviour_->check_transition(*this, current, requested)) {
      next = current | reg::kAlErrorFlag;
      code = refused;
    } else {
      next = requested | keep_error;
    }
  }
  // With a positive delay the result waits until update() reaches al_due_ns_, e.g. a write at
  // 5,000,000 ns with the default delay lands at 6,000,000 ns; a newer AL control write replaces a
  // pending result.
  const int64_t delay = options_.al_transition_ns.value_or(device_emulation_ ? 0 : kFirmwareTransitionNs);
  if (delay <= 0) {
    al_pending_ = false;
    set_al_status(next, code);
    return;
  }
  al_pending_ = true;
  al_pending_status_ = next;
  al_pending_code_ = code;
  al_due_ns_ = now_ns + delay;
}

void Esc::pdi_set_al_status(uint8_t status, uint16_t code) {
  // A status set by the firmware cancels any pending master-requested result, so it is not
  // overwritten later.
  al_pending_ = false;
  set_al_status(status, code);
}

void Esc::update(int64_t now_ns) {
  // Latest time seen; DC reads and writes and the device poll use it.
  access_ns_ = now_ns;
  if (al_pending_ && now_ns >= al_due_ns_) {
    al_pending_ = false;
    set_al_status(al_pending_status_, al_pending_code_);
  }
  // A pending EEPROM command completes once its busy time is over.
  if (ee_pending_cmd_ != 0 && now_ns >= ee_due_ns_) eeprom_finish();
  watchdog_update(now_ns);
  // The behaviour object is polled only while the configuration is loaded.
  if (behaviour_ && config_loaded_) behaviour_->poll(*this, now_ns);
}

// ---------------------------------------------------------------------------
// Process data watchdog (see the header)

int64_t Esc::watchdog_time_ns() const {
  // Time is kWatchdogClockNs × (divider + kWatchdogDividerOffset) × process data watchdog time;
  // for a divider D and time T that is kWatchdogClockNs × (D + offset) × T ns.
  const int64_t unit_ns = reg::kWatchdogClockNs * (peek16(reg::kWatchdogDivider) + reg::kWatchdogDividerOffset);
  return unit_ns * peek16(reg::kWatchdogTimeProcessData);
}

void Esc::watchdog_trigger(int64_t now_ns) {
  // Each trigger restarts the timeout from now_ns.
  wd_running_ = true;
  wd_trigger_ns_ = now_ns;
  watchdog_publish();
}

void Esc::watchdog_update(int64_t now_ns) {
  if (!wd_running_) return;
  const int64_t time_ns = watchdog_time_ns();
  // A time of zero never expires; otherwise expiry needs the full time since the last trigger.
  if (time_ns == 0 || now_ns - wd_trigger_ns_ < time_ns) return;
  // Expires only once per trigger; the next sync manager write with the trigger bit starts it
  // again.
  wd_running_ = false;
  uint8_t& counter = mem_[reg::kWatchdogCounterProcessData];
  if (counter != 0xFF) ++counter;
  // With the digital I/O PDI the outputs drop to 0 on expiry.
  if (mem_[reg::kPdiControl] == reg::kPdiDigitalIo)
    std::fill_n(&mem_[reg::kDigitalOutputs], reg::kDigitalOutputBytes, 0);
  watchdog_publish();
  if (behaviour_ && config_loaded_) behaviour_->watchdog_expired(*this);
}

void Esc::watchdog_publish() {
  // Status shows active while the watchdog runs, or whenever its time is zero.
  const bool active = wd_running_ || peek16(reg::kWatchdogTimeProcessData) == 0;
  mem_[reg::kWatchdogStatusProcessData] = active ? reg::kWatchdogStatusActive : 0;
}

// ---------------------------------------------------------------------------
// SII EEPROM interface
//
// Control/status word 0x0502 (bit: meaning): 0 write enable (self-clearing),
// 6 reads deliver 8 bytes (else 4), 7 two address bytes (EEPROM > 16 kbit),
// 8-10 command (1 read, 2 write, 4 reload; reads back the command in
// progress), 11 checksum error of the configuration area, 12 device
// information not loaded, 13 missing acknowledge or invalid command, 14 write
// without write enable, 15 busy. A command is issued by writing the command
// byte; writing "no command" clears bits 13 and 14. Whether reads deliver 8
// bytes is a property of the ESC model (EscModel::eeprom_read8) shown only in
// bit 6 here: the ESC feature register 0x0008 has no bit for it. A read at a
// word beyond the EEPROM, or a write there, is not acknowledged (bit 13); a
// sequential read that starts inside wraps around. While busy, writes to
// 0x0502-0x050F are ignored. The master reaches the interface unless the PDI
// holds it (0x0500 bit 0 offered and 0x0501 bit 0 taken).

bool Esc::eeprom_ecat_access() const {
  // The master has the interface unless the PDI was offered it and has taken it.
  return !((mem_[reg::kEepromConfig] & reg::kEepromConfigPdi) && (mem_[reg::kEepromPdiAccess] & 0x01));
}

void Esc::set_pdi_eeprom_access(bool taken) {
  // The PDI can take the interface only when it has been offered; releasing works at any time.
  if (taken && (mem_[reg::kEepromConfig] & reg::kEepromConfigPdi))
    mem_[reg::kEepromPdiAccess] |= 0x01;
  else if (!taken)
    mem_[reg::kEepromPdiAccess] &= static_cast<uint8_t>(~0x01);
}

void Esc::eeprom_publish_status() {
  // The persistent flags plus bits derived from the model, the EEPROM size (over 2048 bytes, 16
  // kbit, needs two address bytes) and the command in progress.
  uint16_t word = ee_flags_;
  if (options_.esc.eeprom_read8) word |= reg::kEepromRead8;
  if (eeprom_.size() > 2048) word |= reg::kEepromTwoAddressBytes;
  // Busy, the command code and the echoed write enable show only while a command is pending.
  if (ee_pending_cmd_ != 0) {
    word |= reg::kEepromBusy;
    word |= static_cast<uint16_t>(ee_pending_cmd_ << reg::kEepromCommandShift);
    if (ee_pending_write_enable_) word |= reg::kEepromWriteEnable;
  }
  store_le16(&mem_[reg::kEepromControl], word);
}

void Esc::eeprom_command(uint16_t control, int64_t now_ns) {
  const uint8_t command = static_cast<uint8_t>((control & reg::kEepromCommandMask) >> reg::kEepromCommandShift);
  if (command == reg::kEepromCmdNone) {
    ee_flags_ &= static_cast<uint16_t>(~(reg::kEepromNack | reg::kEepromWriteEnableError));
    eeprom_publish_status();
    return;
  }
  // Every command first clears the previous acknowledge and write-enable errors.
  ee_flags_ &= static_cast<uint16_t>(~(reg::kEepromNack | reg::kEepromWriteEnableError));
  if (command != reg::kEepromCmdRead && command != reg::kEepromCmdWrite && command != reg::kEepromCmdReload) {
    ee_flags_ |= reg::kEepromNack;
    eeprom_publish_status();
    return;
  }
  // A write without the enable bit in the same control word is refused and nothing is scheduled.
  if (command == reg::kEepromCmdWrite && !(control & reg::kEepromWriteEnable)) {
    ee_flags_ |= reg::kEepromWriteEnableError;
    eeprom_publish_status();
    return;
  }
  ee_pending_cmd_ = command;
  ee_pending_write_enable_ = control & reg::kEepromWriteEnable;
  // eeprom_finish runs from update() once ee_due_ns_ passes; with no busy time it runs at once,
  // inside the write that issued the command.
  ee_due_ns_ = now_ns + options_.eeprom_busy_ns;
  eeprom_publish_status();
  if (options_.eeprom_busy_ns <= 0) eeprom_finish();
}

void Esc::eeprom_finish() {
  const uint8_t command = ee_pending_cmd_;
  ee_pending_cmd_ = 0;
  ee_pending_write_enable_ = false;
  const uint64_t word_address = load_le32(&mem_[reg::kEepromAddress]);
  // 64-bit arithmetic keeps the word-to-byte doubling from overflowing for large addresses.
  const uint64_t byte_address = word_address * 2;
  switch (command) {
    case reg::kEepromCmdRead: {
      if (byte_address >= eeprom_.size()) {
        ee_flags_ |= reg::kEepromNack;  // no EEPROM cell answers at that address
        break;
      }
      // Wraps modulo the EEPROM size: with 256 bytes, a 4-byte read at word 127 takes bytes 254,
      // 255, 0 and 1.
      const std::size_t count = options_.esc.eeprom_read8 ? 8 : 4;
      ++eeprom_reads_;
      for (std::size_t i = 0; i < count; ++i) {
        // A sequential read past the last cell wraps around, as EEPROMs do.
        mem_[reg::kEepromData + i] = eeprom_[(byte_address + i) % eeprom_.size()];
      }
      break;
    }
    case reg::kEepromCmdWrite:
      // A write stores one word, taken from the first two data bytes; the word must lie entirely
      // inside the EEPROM.
      if (byte_address + 2 > eeprom_.size()) {
        ee_flags_ |= reg::kEepromNack;
        break;
      }
      eeprom_[byte_address] = mem_[reg::kEepromData];
      eeprom_[byte_address + 1] = mem_[reg::kEepromData + 1];
      break;
    case reg::kEepromCmdReload:
      // Reload reruns the configuration load, so rewritten configuration words take effect without
      // a power cycle.
      load_config_area();
      break;
    default:
      break;
  }
  eeprom_publish_status();
}

// ---------------------------------------------------------------------------
// Sync managers and FMMUs

Esc::SmView Esc::sync_manager(int index) const {
  // Snapshot of the sync manager's registers; peeks read zeros for addresses past memory.
  const uint32_t base = reg::kSmBase + static_cast<uint32_t>(index) * reg::kSmBytes;
  return SmView{peek16(base + reg::kSmStart), peek16(base + reg::kSmLength), peek8(base + reg::kSmControl),
                peek8(base + reg::kSmActivate)};
}

Esc::FmmuView Esc::fmmu(int index) const {
  const uint32_t base = reg::kFmmuBase + static_cast<uint32_t>(index) * reg::kFmmuBytes;
  FmmuView v;
  // Reads mem_ directly, so index must be below 16; bit fields are cut to their valid widths.
  v.logical_start = load_le32(&mem_[base + reg::kFmmuLogicalStart]);
  v.length = peek16(base + reg::kFmmuLength);
  v.logical_start_bit = peek8(base + reg::kFmmuLogicalStartBit) & 0x07;
  v.logical_stop_bit = peek8(base + reg::kFmmuLogicalStopBit) & 0x07;
  v.physical_start = peek16(base + reg::kFmmuPhysicalStart);
  v.physical_start_bit = peek8(base + reg::kFmmuPhysicalStartBit) & 0x07;
  v.type = peek8(base + reg::kFmmuType) & 0x03;
  v.active = peek8(base + reg::kFmmuActivate) & 0x01;
  return v;
}

// ---------------------------------------------------------------------------
// Sync manager areas (see the header for the rules)

bool Esc::sm_is(int index, uint8_t mode, uint8_t direction) const {
  // Needs the runtime enable state as well as the matching mode and direction bits.
  if (index < 0 || index >= options_.esc.sync_managers || !sms_[index].enabled) return false;
  const uint8_t control = peek8(reg::kSmBase + static_cast<uint32_t>(index) * reg::kSmBytes + reg::kSmControl);
  return (control & reg::kSmModeMask) == mode && (control & reg::kSmDirectionMask) == direction;
}

// Clips [address, end) to the sync manager's area; first and stop are set only when true is
// returned.
bool Esc::sm_guards(int index, uint32_t address, uint64_t end, uint32_t& first, uint32_t& stop) const {
  if (!(sm_guarded_ & (1u << index))) return false;
  const SmView v = sync_manager(index);
  const uint64_t lo = std::max<uint64_t>(address, v.start);
  const uint64_t hi = std::min<uint64_t>(end, static_cast<uint64_t>(v.start) + v.length);
  if (lo >= hi) return false;
  first = static_cast<uint32_t>(lo);
  stop = static_cast<uint32_t>(hi);
  return true;
}

// One entry in refused per guarding sync manager that turns the access away; last_byte marks those
// whose area's last byte the access covers, the event that completes an exchange.
Esc::SmScan Esc::sm_scan(uint32_t address, std::size_t length, bool master_writes) const {
  const uint64_t end = static_cast<uint64_t>(address) + length;
  SmScan scan;
  for (int s = 0; s < options_.esc.sync_managers; ++s) {
    uint32_t first = 0, stop = 0;
    if (!sm_guards(s, address, end, first, stop)) continue;
    const SmView v = sync_manager(s);
    const bool mailbox = (v.control & reg::kSmModeMask) == reg::kSmModeMailbox;
    const uint8_t direction = v.control & reg::kSmDirectionMask;
    const bool right_direction =
        direction == (master_writes ? reg::kSmDirectionWrite : reg::kSmDirectionRead);
    // A mailbox takes a write only while empty and gives a read only while full.
    const bool mailbox_ready = !mailbox || sms_[s].full != master_writes;
    if (!right_direction || !mailbox_ready) {
      scan.refused[scan.refused_count++] = {first, stop};
    } else if (stop == static_cast<uint32_t>(v.start) + v.length) {
      scan.last_byte |= static_cast<uint16_t>(1u << s);
    }
  }
  return scan;
}

bool Esc::sm_read(uint32_t address, uint8_t* out, std::size_t length) {
  const SmScan scan = sm_scan(address, length, false);
  const auto& refused = scan.refused;
  const int refused_count = scan.refused_count;
  const bool accepted = refused_count == 0;
  uint16_t emptied = scan.last_byte;
  if (refused_count == 0) {
    raw_read(address, out, length);
  } else {
    // hold_ grows as needed and is never shrunk, avoiding reallocation on later frames.
    if (hold_.size() < length) hold_.resize(length);
    std::memcpy(hold_.data(), out, length);
    // After the full read, the refused ranges get the caller's original bytes back, so they pass
    // through unchanged.
    raw_read(address, out, length);
    for (int i = 0; i < refused_count; ++i)
      std::memcpy(out + (refused[i].first - address), hold_.data() + (refused[i].first - address),
                  refused[i].second - refused[i].first);
  }
  // Reading the last byte empties a mailbox and counts a read for any area, then republishes its
  // status.
  for (int s = 0; emptied != 0 && s < 16; ++s) {
    if (!(emptied & (1u << s))) continue;
    SmRuntime& r = sms_[s];
    if ((sync_manager(s).control & reg::kSmModeMask) == reg::kSmModeMailbox) {
      r.full = false;
      ++mailbox_reads_;
    }
    ++r.reads;
    sm_publish(s);
  }
  return accepted;
}

bool Esc::sm_write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns) {
  const SmScan scan = sm_scan(address, length, true);
  const auto& refused = scan.refused;
  const int refused_count = scan.refused_count;
  const bool accepted = refused_count == 0;
  uint16_t completed = scan.last_byte;
  if (refused_count == 0) {
    raw_write(address, in, length, now_ns);
  } else {
    // The refused parts keep what memory holds.
    if (hold_.size() < length) hold_.resize(length);
    std::memcpy(hold_.data(), in, length);
    for (int i = 0; i < refused_count; ++i)
      peek(refused[i].first, hold_.data() + (refused[i].first - address), refused[i].second - refused[i].first);
    raw_write(address, hold_.data(), length, now_ns);
  }
  for (int s = 0; completed != 0 && s < 16; ++s) {
    if (!(completed & (1u << s))) continue;
    SmRuntime& r = sms_[s];
    const SmView v = sync_manager(s);
    // A write sync manager with the watchdog trigger bit restarts the process data watchdog each
    // time its buffer is completed.
    if ((v.control & reg::kSmDirectionMask) == reg::kSmDirectionWrite && (v.control & reg::kSmWatchdogTrigger))
      watchdog_trigger(now_ns);
    if ((v.control & reg::kSmModeMask) == reg::kSmModeMailbox) {
      r.full = true;
      r.full_since_ns = now_ns;
    } else {
      // Buffered: the whole area is snapshotted for pdi_take_outputs and the buffer number
      // advances 0, 1, 2, 0.
      r.complete.resize(v.length);
      peek(v.start, r.complete.data(), v.length);
      r.fresh = true;
      r.last_buffer = static_cast<uint8_t>((r.last_buffer + 1) % 3);
    }
    sm_publish(s);
  }
  return accepted;
}

// After a write to the sync manager registers: enabling or disabling resets
// the sync manager's buffer state.
void Esc::sm_activate_written() {
  uint16_t guarded = 0;
  for (int s = 0; s < options_.esc.sync_managers; ++s) {
    const uint32_t base = reg::kSmBase + static_cast<uint32_t>(s) * reg::kSmBytes;
    const bool enabled = mem_[base + reg::kSmActivate] & reg::kSmEnable;
    SmRuntime& r = sms_[s];
    if (enabled != r.enabled) {
      r = SmRuntime{};
      r.enabled = enabled;
      // The repeat handshake starts acknowledged.
      mem_[base + reg::kSmPdiControl] = static_cast<uint8_t>(
          (mem_[base + reg::kSmPdiControl] & ~reg::kSmRepeatAck) | (mem_[base + reg::kSmActivate] & reg::kSmRepeatRequest));
      sm_publish(s);
    }
    // Only enabled areas of nonzero length are guarded; e.g. sync manager 2 enabled with length
    // 128 sets bit 2.
    if (enabled && peek16(base + reg::kSmLength) != 0) guarded |= static_cast<uint16_t>(1u << s);
  }
  sm_guarded_ = guarded;
}

void Esc::sm_publish(int index) {
  const uint32_t base = reg::kSmBase + static_cast<uint32_t>(index) * reg::kSmBytes;
  const SmRuntime& r = sms_[index];
  const uint8_t control = mem_[base + reg::kSmControl];
  const bool mailbox = (control & reg::kSmModeMask) == reg::kSmModeMailbox;
  const bool master_reads = (control & reg::kSmDirectionMask) == reg::kSmDirectionRead;
  uint8_t status = 0;
  bool event = false;
  // Mailbox: full shows full and written, otherwise read once any read happened; the event is
  // raised only for a full mailbox the master reads.
  if (r.enabled && mailbox) {
    if (r.full) status |= reg::kSmStatusMailboxFull | reg::kSmStatusWritten;
    else if (r.reads) status |= reg::kSmStatusRead;
    event = master_reads && r.full;
  } else if (r.enabled) {
    if (r.fresh) status |= reg::kSmStatusWritten;
    status |= static_cast<uint8_t>(r.last_buffer << reg::kSmStatusBufferShift);
  } else {
    status |= static_cast<uint8_t>(3u << reg::kSmStatusBufferShift);
  }
  mem_[base + reg::kSmStatus] = status;
  // Only the first 8 sync managers have an event bit; for them each publish sets or clears it.
  if (index < 8) {
    const uint16_t bit = static_cast<uint16_t>(1u << (reg::kEventSmShift + index));
    uint16_t events = peek16(reg::kEcatEventRequest);
    events = event ? (events | bit) : (events & static_cast<uint16_t>(~bit));
    store_le16(&mem_[reg::kEcatEventRequest], events);
  }
}

bool Esc::pdi_take_mailbox(int sm, int64_t now_ns, int64_t delay_ns, std::vector<uint8_t>& out) {
  if (!sm_is(sm, reg::kSmModeMailbox, reg::kSmDirectionWrite)) return false;
  SmRuntime& r = sms_[sm];
  // The mailbox must have been full for at least delay_ns before the firmware takes it.
  if (!r.full || now_ns - r.full_since_ns < delay_ns) return false;
  const SmView v = sync_manager(sm);
  out.resize(v.length);
  peek(v.start, out.data(), v.length);
  r.full = false;
  ++r.reads;
  sm_publish(sm);
  return true;
}

bool Esc::pdi_put_mailbox(int sm, const uint8_t* data, std::size_t length, bool overwrite) {
  if (!sm_is(sm, reg::kSmModeMailbox, reg::kSmDirectionRead)) return false;
  SmRuntime& r = sms_[sm];
  // A full mailbox is refused unless overwrite is set.
  if (r.full && !overwrite) return false;
  const SmView v = sync_manager(sm);
  for (uint32_t i = 0; i < v.length; ++i) {
    const uint32_t a = static_cast<uint32_t>(v.start) + i;
    // The data is padded with zeros to the area's length; bytes that would land in the register
    // area or past memory are skipped.
    if (a >= reg::kRegisterEnd && a < mem_.size()) mem_[a] = i < length ? data[i] : 0;
  }
  r.full = true;
  sm_publish(sm);
  return true;
}

bool Esc::mailbox_full(int sm) const {
  return sm >= 0 && sm < options_.esc.sync_managers && sms_[sm].enabled && sms_[sm].full;
}

bool Esc::repeat_requested(int sm) const {
  if (!sm_is(sm, reg::kSmModeMailbox, reg::kSmDirectionRead)) return false;
  const uint32_t base = reg::kSmBase + static_cast<uint32_t>(sm) * reg::kSmBytes;
  // A repeat is pending while the request bit in activate differs from the acknowledge bit in PDI
  // control.
  return ((mem_[base + reg::kSmActivate] >> 1) ^ (mem_[base + reg::kSmPdiControl] >> 1)) & 0x01;
}

void Esc::pdi_ack_repeat(int sm) {
  if (sm < 0 || sm >= options_.esc.sync_managers) return;
  const uint32_t base = reg::kSmBase + static_cast<uint32_t>(sm) * reg::kSmBytes;
  // Copying the request bit into acknowledge makes the two match, ending the pending repeat.
  mem_[base + reg::kSmPdiControl] = static_cast<uint8_t>((mem_[base + reg::kSmPdiControl] & ~reg::kSmRepeatAck) |
                                                         (mem_[base + reg::kSmActivate] & reg::kSmRepeatRequest));
}

bool Esc::pdi_take_outputs(int sm, std::vector<uint8_t>& out) {
  if (!sm_is(sm, reg::kSmModeBuffered, reg::kSmDirectionWrite)) return false;
  SmRuntime& r = sms_[sm];
  // Each completed master write is handed over once; fresh stays false until the next one.
  if (!r.fresh) return false;
  out = r.complete;
  r.fresh = false;
  sm_publish(sm);
  return true;
}

void Esc::pdi_put_inputs(int sm, const uint8_t* data, std::size_t length) {
  if (!sm_is(sm, reg::kSmModeBuffered, reg::kSmDirectionRead)) return;
  SmRuntime& r = sms_[sm];
  const SmView v = sync_manager(sm);
  for (uint32_t i = 0; i < v.length; ++i) {
    const uint32_t a = static_cast<uint32_t>(v.start) + i;
    if (a >= reg::kRegisterEnd && a < mem_.size()) mem_[a] = i < length ? data[i] : 0;
  }
  // New inputs advance the buffer number but do not set fresh.
  r.last_buffer = static_cast<uint8_t>((r.last_buffer + 1) % 3);
  sm_publish(sm);
}

uint64_t Esc::buffer_reads(int sm) const {
  return sm >= 0 && sm < options_.esc.sync_managers ? sms_[sm].reads : 0;
}

// ---------------------------------------------------------------------------
// Datagram processing

void Esc::process(uint8_t* frame, const DatagramList& datagrams, int64_t now_ns, int64_t pu_ns,
                  uint32_t serial) {
  // Pending timeouts apply before the frame's accesses; access_ns_ then becomes this slave's
  // processing time, used by DC accesses.
  update(now_ns);
  access_ns_ = pu_ns;
  if (options_.esc.dc) dc_.begin_frame(pu_ns, serial);
  // With the forwarding rule set, the locally administered bit of the frame's source address is
  // set.
  if (mem_[reg::kDlControl] & reg::kDlForwardingRule)
    frame[wire::kEthSourceOffset] |= 0x02;  // locally administered source address
  for (int i = 0; i < datagrams.count; ++i) {
    uint8_t* d = frame + datagrams.offset[i];
    const wire::DatagramHeader header = wire::DatagramHeader::decode(d);
    const uint8_t command = header.command;
    const uint16_t adp = header.adp;
    const uint16_t ado = header.ado;
    const uint16_t length = header.length;
    uint8_t* data = d + wire::kDgHeaderBytes;
    uint8_t* wkc_at = data + length;
    uint16_t wkc = load_le16(wkc_at);

    // Unmasked pending events are ORed into the datagram's IRQ field before the datagram is
    // processed.
    const uint16_t events = peek16(reg::kEcatEventRequest) & peek16(reg::kEcatEventMask);
    if (events) store_le16(d + wire::kDgIrq, load_le16(d + wire::kDgIrq) | events);

    bool addressed = false;
    bool auto_increment = false;
    // Auto-increment commands address the slave seeing ADP 0, configured ones the station address
    // or, when enabled, the alias, and broadcasts every slave.
    switch (command) {
      case wire::APRD: case wire::APWR: case wire::APRW: case wire::ARMW:
        addressed = adp == 0;
        auto_increment = true;
        break;
      case wire::FPRD: case wire::FPWR: case wire::FPRW: case wire::FRMW:
        addressed = adp == station_address() ||
                    ((mem_[reg::kDlControlAlias] & reg::kDlAliasEnable) && adp == peek16(reg::kStationAlias));
        break;
      case wire::BRD: case wire::BWR: case wire::BRW:
        addressed = true;
        auto_increment = true;
        break;
      default:
        break;
    }
    switch (command) {
      case wire::APRD: case wire::FPRD:
        if (addressed && read(ado, data, length, now_ns)) wkc += 1;
        break;
      case wire::APWR: case wire::FPWR: case wire::BWR:
        if (addressed && write(ado, data, length, now_ns)) wkc += 1;
        break;
      case wire::APRW: case wire::FPRW:
        // The incoming data is saved first, since the read replaces it; a successful read adds 1
        // and a successful write 2.
        if (addressed) {
          std::memcpy(scratch_.data(), data, length);
          if (read(ado, data, length, now_ns)) wkc += 1;
          if (write(ado, scratch_.data(), length, now_ns)) wkc += 2;
        }
        break;
      case wire::BRD:
        // Each slave's read is ORed into the data, so the master receives the OR of all slaves.
        std::memset(scratch_.data(), 0, length);
        if (read(ado, scratch_.data(), length, now_ns)) wkc += 1;
        for (uint16_t k = 0; k < length; ++k) data[k] |= scratch_[k];
        break;
      case wire::BRW:
        // Writes the data as it arrives, passes on that data ORed with its own.
        std::memset(scratch2_.data(), 0, length);
        if (read(ado, scratch2_.data(), length, now_ns)) wkc += 1;
        if (write(ado, data, length, now_ns)) wkc += 2;
        for (uint16_t k = 0; k < length; ++k) data[k] |= scratch2_[k];
        break;
      case wire::ARMW: case wire::FRMW:
        // The addressed slave counts its read, every other slave its write.
        if (addressed ? read(ado, data, length, now_ns) : write(ado, data, length, now_ns)) wkc += 1;
        break;
      case wire::LRD: case wire::LWR: case wire::LRW:
        logical(command, d, data, length, now_ns);
        wkc = load_le16(wkc_at);
        break;
      default:
        break;  // NOP and reserved commands pass untouched
    }
    if (command != wire::LRD && command != wire::LWR && command != wire::LRW) store_le16(wkc_at, wkc);
    // Auto-increment and broadcast commands advance ADP, wrapping 0xFFFF to 0.
    if (auto_increment) store_le16(d + wire::kDgAdp, static_cast<uint16_t>(adp + 1));
  }
}

// Logical commands: each active FMMU whose logical range meets the datagram's
// moves the overlapping bits. A slave adds 1 when it read through a read
// FMMU; it adds 1 for a write through a write FMMU with LWR and 2 with LRW
// (LRW: up to 3).
void Esc::logical(uint8_t command, uint8_t* datagram, uint8_t* data, uint16_t length, int64_t now_ns) {
  const bool may_read = command == wire::LRD || command == wire::LRW;
  const bool may_write = command == wire::LWR || command == wire::LRW;
  // The 32-bit logical address starts at the ADP field; [dg_first_bit, dg_end_bit) is the
  // datagram's bit range.
  const uint64_t dg_first_bit = static_cast<uint64_t>(load_le32(datagram + wire::kDgAdp)) * 8;
  const uint64_t dg_end_bit = dg_first_bit + static_cast<uint64_t>(length) * 8;
  bool did_read = false;
  bool did_write = false;
  bool incoming_saved = false;
  for (int f = 0; f < options_.esc.fmmus; ++f) {
    const uint32_t base = reg::kFmmuBase + static_cast<uint32_t>(f) * reg::kFmmuBytes;
    if (!(mem_[base + reg::kFmmuActivate] & 0x01)) continue;
    const FmmuView v = fmmu(f);
    if (v.length == 0) continue;
    const bool reads = may_read && (v.type & reg::kFmmuTypeRead);
    const bool writes = may_write && (v.type & reg::kFmmuTypeWrite);
    if (!reads && !writes) continue;
    // Inclusive FMMU bit range: logical start 0x1000, length 1, start bit 0, stop bit 3 covers
    // bits 0x8000 to 0x8003, four bits.
    const uint64_t f_first_bit = static_cast<uint64_t>(v.logical_start) * 8 + v.logical_start_bit;
    const uint64_t f_last_bit = (static_cast<uint64_t>(v.logical_start) + v.length - 1) * 8 + v.logical_stop_bit;
    if (f_last_bit < f_first_bit) continue;
    const uint64_t lo = std::max(dg_first_bit, f_first_bit);
    const uint64_t hi = std::min(dg_end_bit - 1, f_last_bit);
    if (length == 0 || lo > hi) continue;
    const uint32_t bits = static_cast<uint32_t>(hi - lo + 1);
    // Physical bit matching lo, keeping its offset from the FMMU's first logical bit.
    const uint64_t phys_bit = static_cast<uint64_t>(v.physical_start) * 8 + v.physical_start_bit + (lo - f_first_bit);
    const uint64_t phys_byte = phys_bit / 8;
    if (phys_byte >= reg::kAddressSpace) continue;
    // Bytes touched in memory: physical offset 5 and 4 bits span (5 + 4 + 7) / 8 = 2 bytes.
    const uint32_t phys_bytes = static_cast<uint32_t>((phys_bit % 8 + bits + 7) / 8);
    const uint32_t frame_bit = static_cast<uint32_t>(lo - dg_first_bit);
    const uint32_t phys_offset = static_cast<uint32_t>(phys_bit % 8);
    if (writes && !incoming_saved) {
      // LRW writes what arrived, not what an earlier read FMMU put in.
      std::memcpy(scratch_.data(), data, length);
      incoming_saved = true;
    }
    if (reads) {
      // A refused read (a sync manager area) leaves the frame's bits.
      copy_bits(scratch2_.data(), phys_offset, data, frame_bit, bits);
      if (read(static_cast<uint32_t>(phys_byte), scratch2_.data(), phys_bytes, now_ns)) {
        copy_bits(data, frame_bit, scratch2_.data(), phys_offset, bits);
        did_read = true;
      }
    }
    if (writes) {
      // Current memory bytes are loaded first, so bits of partial bytes outside the FMMU range
      // keep their values when written back.
      for (uint32_t k = 0; k < phys_bytes; ++k) scratch2_[k] = peek8(static_cast<uint32_t>(phys_byte) + k);
      copy_bits(scratch2_.data(), phys_offset, scratch_.data(), frame_bit, bits);
      // The write goes through write(), so register masks and sync manager rules apply.
      if (write(static_cast<uint32_t>(phys_byte), scratch2_.data(), phys_bytes, now_ns)) did_write = true;
    }
  }
  uint8_t* wkc_at = data + length;
  // LRW: +1 read, +2 write; LRD and LWR: +1 for their access.
  const int written = did_write ? (command == wire::LRW ? 2 : 1) : 0;
  store_le16(wkc_at, static_cast<uint16_t>(load_le16(wkc_at) + (did_read ? 1 : 0) + written));
}

}  // namespace velmora::sim
