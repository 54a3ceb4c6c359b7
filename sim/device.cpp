/*
 * Simulates the application side of a slave device that sits behind an Esc. build() runs on reset
 * and power-up: it resets all runtime state, decides which mailbox protocols to serve, and fills
 * an object dictionary from the SII image, an optional Drive and configured objects.
 * check_transition() vets AL state changes against the sync manager and FMMU registers, and
 * state_entered() then fixes the process data layout in active_ and sizes the per-sync-manager
 * outputs_ and inputs_ buffers. poll() drives everything else: mailbox requests go through
 * handle(), reply()/deliver() and enqueue() into queue_, and mailbox_poll() hands that queue to
 * the ESC one message at a time. In SafeOp and Op, process_data_poll() copies received outputs
 * into dictionary entries or IDNs and writes the inputs back whenever inputs_dirty_ is set.
 */
#include "sim/device.h"

#include <algorithm>
#include <utility>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;
using wire::store_le16;

namespace {

// Returns the low n bytes of v, least significant first; for example le(0x1234, 4) gives {0x34,
// 0x12, 0x00, 0x00}.
std::vector<uint8_t> le(uint64_t v, std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Copies `bits` bits, least significant bit first, from src into dst starting at bit `at`. Source
// bits beyond src's end are written as 0, and writing stops at dst's end. For example, at=12 and
// bits=4 replace the high nibble of dst[1] with the low nibble of src[0].
void put_bits(std::vector<uint8_t>& dst, uint32_t at, const std::vector<uint8_t>& src, uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t d = at + i;
    if (d / 8 >= dst.size()) return;
    const bool on = i / 8 < src.size() && ((src[i / 8] >> (i % 8)) & 1);
    const uint8_t mask = static_cast<uint8_t>(1u << (d % 8));
    dst[d / 8] = on ? (dst[d / 8] | mask) : (dst[d / 8] & ~mask);
  }
}

// A dictionary data type for an SII PDO entry without one.
uint16_t type_for(uint8_t sii_type, uint8_t bits) {
  // A nonzero type from the SII is used as it stands; otherwise the width chooses the type.
  if (sii_type != 0) return sii_type;
  switch (bits) {
    case 1: return coe::kBool;
    case 8: return coe::kUint8;
    case 16: return coe::kUint16;
    case 32: return coe::kUint32;
    case 64: return coe::kUint64;
    // Widths up to 8 that have no case above map onto consecutive types counted from kBit1, so 3
    // bits gives kBit1 + 2. Wider odd widths, such as 12 bits, become kDomain.
    default: return static_cast<uint16_t>(bits <= 8 ? coe::kBit1 + bits - 1 : coe::kDomain);
  }
}

// Bits of sii.coe_details() tested in build(): the SDO information default, writable PDO assign
// objects and writable PDO mapping objects.
constexpr uint8_t kCoeDetailsSdoInfo = 0x02;
constexpr uint8_t kCoeDetailsPdoAssign = 0x04;
constexpr uint8_t kCoeDetailsPdoConfig = 0x08;

}  // namespace

// foe_server_ takes over the FoE files from config_ and leaves an empty FoeConfig in
// config_.foe_files.
Device::Device(DeviceConfig config)
    : config_(std::move(config)), foe_server_(std::exchange(config_.foe_files, FoeConfig{})) {}

// ---------------------------------------------------------------------------
// Building the dictionary and parameters

void Device::reset(const Esc& esc) { build(esc); }

// Power-up rebuilds everything, exactly as reset does.
void Device::powered_up(const Esc& esc) { build(esc); }

// drive_ and the dictionary are kept here, so the next build() can still read the drive's fault
// causes and carry them over.
void Device::powered_down() {
  state_ = 0;
  active_.clear();
  for (auto& o : outputs_) o.clear();
  for (auto& i : inputs_) i.clear();
  clear_mailbox();
  // A negative value makes watch_outputs() restart its OP timer the next time it runs.
  op_since_ns_ = -1;
}

// Every runtime field is reset before the dictionary is rebuilt, so a second build() leaves no
// session, counter or layout from the first one.
void Device::build(const Esc& esc) {
  sii_ = &esc.sii();
  const SiiImage& sii = *sii_;
  const uint16_t protocols = sii.mailbox_protocols();
  // A value set in the config wins over the SII protocol bit. Without an SII mailbox, CoE stays
  // off whatever the config says.
  coe_ = sii.has_mailbox() && config_.coe.value_or((protocols & mbx::kProtocolCoe) != 0);
  sdo_info_on_ = coe_ && config_.sdo_info.value_or((sii.coe_details() & kCoeDetailsSdoInfo) != 0);
  soe_.reset();
  // A configured SoE server takes priority. Otherwise a default server is created when the SII
  // announces SoE, and without a mailbox there is none.
  if (sii.has_mailbox() && config_.soe)
    soe_ = std::make_unique<SoeServer>(*config_.soe);
  else if (sii.has_mailbox() && (protocols & mbx::kProtocolSoe))
    soe_ = std::make_unique<SoeServer>();
  foe_ = sii.has_mailbox() && config_.foe.value_or((protocols & mbx::kProtocolFoe) != 0);
  foe_server_.reset();
  // The first SII sync manager of the mailbox type is used; SM0 and SM1 are the fallbacks.
  write_sm_ = mailbox_sm(sii::kSmTypeMailboxOut, 0);
  read_sm_ = mailbox_sm(sii::kSmTypeMailboxIn, 1);
  sdo_.reset();
  sdo_info_.reset();
  clear_mailbox();
  // With last_counter_ at 0, the first request is never taken for a duplicate.
  last_counter_ = 0;
  out_counter_ = 0;
  state_ = reg::kAlInit;
  active_.clear();
  for (auto& o : outputs_) o.clear();
  for (auto& i : inputs_) i.clear();
  counter_ = 0;
  seen_reads_ = {};
  op_since_ns_ = -1;
  ramp_start_ns_ = -1;
  last_ramp_ms_ = -1;

  // The dictionary starts empty, and without CoE it stays empty.
  od_ = ObjectDictionary{};
  if (!coe_) return;
  od_.add_var(0x1000, "Device type", coe::kUint32, 32, coe::kRo);
  const std::string name = sii.device_name();
  // The size is at least 8 bits, even when the name is empty.
  od_.add_var(0x1008, "Device name", coe::kVisibleString, static_cast<uint32_t>(std::max<std::size_t>(name.size(), 1) * 8),
              coe::kRo, std::vector<uint8_t>(name.begin(), name.end()));
  // Built as a UINT32 array of the four SII identity values, then relabelled as an identity
  // record.
  OdObject& identity = od_.add_array(0x1018, "Identity", coe::kUint32, 32, coe::kRo,
                                     {le(sii.vendor_id(), 4), le(sii.product_code(), 4), le(sii.revision(), 4),
                                      le(sii.serial(), 4)});
  identity.code = coe::kRecord;
  identity.data_type = coe::kIdentity;
  const char* identity_names[] = {"Vendor ID", "Product code", "Revision", "Serial number"};
  // Only positions 1 to 4 get names; position 0 keeps what add_array gave it.
  for (int i = 0; i < 4; ++i) identity.entries[static_cast<std::size_t>(i) + 1].name = identity_names[i];

  std::vector<std::vector<uint8_t>> types;
  // One type byte per SII sync manager, in SII order, so subindex s+1 holds SM s's type; layout()
  // reads it back that way.
  for (const SiiSyncManager& sm : sii.sync_managers()) types.push_back({sm.type});
  od_.add_array(0x1C00, "Sync manager type", coe::kUint8, 8, coe::kRo, types);

  const bool assign_writable = sii.coe_details() & kCoeDetailsPdoAssign;
  const bool config_writable = sii.coe_details() & kCoeDetailsPdoConfig;
  for (const SiiPdo& pdo : sii.pdos()) {
    // A PDO mapping is read-only when the PDO is flagged fixed or when the SII does not allow PDO
    // configuration.
    const bool fixed = (pdo.flags & sii::kPdoFlagFixed) || !config_writable;
    std::vector<std::vector<uint8_t>> mapping;
    for (const SiiPdoEntry& e : pdo.entries) {
      // Each mapping value packs index<<16 | subindex<<8 | bits. For example, 0x6040:00 with 16
      // bits packs to 0x60400010.
      mapping.push_back(le((static_cast<uint32_t>(e.index) << 16) | (static_cast<uint32_t>(e.subindex) << 8) | e.bits, 4));
      // Index 0 entries (padding) stay in the mapping but create no object.
      if (e.index == 0) continue;  // padding
      // The mapped object, as far as the SII tells.
      const uint8_t mappable = pdo.inputs ? coe::kTxMappable : coe::kRxMappable;
      OdObject* object = od_.find(e.index);
      // An unknown object at subindex 0 becomes a plain read-write variable.
      if (!object && e.subindex == 0) {
        od_.add_var(e.index, "", type_for(e.data_type, e.bits), e.bits, coe::kRw, {}, mappable);
        continue;
      }
      // An unknown object with a nonzero subindex becomes a record that starts with a read-only
      // count entry.
      if (!object) {
        OdObject o;
        o.index = e.index;
        o.code = coe::kRecord;
        OdEntry count;
        count.subindex = 0;
        count.bits = 8;
        count.access = coe::kRo;
        count.name = "Number of entries";
        o.entries.push_back(count);
        object = &od_.add(std::move(o));
      }
      // An entry mapped by an earlier PDO only gains this PDO's direction, so an entry used in
      // both RxPDOs and TxPDOs ends up with both mappable flags.
      if (OdEntry* existing = object->entry(e.subindex)) {
        existing->mappable |= mappable;
        continue;
      }
      OdEntry entry;
      entry.subindex = e.subindex;
      entry.data_type = type_for(e.data_type, e.bits);
      entry.bits = e.bits;
      entry.access = coe::kRw;
      entry.mappable = mappable;
      entry.value.assign((e.bits + 7) / 8, 0);
      object->entries.push_back(entry);
      // Entries stay ordered by subindex after each insertion.
      std::sort(object->entries.begin(), object->entries.end(),
                [](const OdEntry& a, const OdEntry& b) { return a.subindex < b.subindex; });
      // The count is raised to the highest subindex seen (entries 1 and 3 give 3). This happens
      // only when the count entry holds a value.
      if (OdEntry* count = object->entry(0); count && !count->value.empty() && count->value[0] < e.subindex)
        count->value[0] = e.subindex;
    }
    const uint8_t access = fixed ? coe::kRo : coe::kRwPreOp;
    // A fixed mapping's capacity is exactly its current length. A writable one has room for at
    // least 8 entries: 3 entries give 8, and 10 give 10.
    const uint8_t capacity = static_cast<uint8_t>(fixed ? mapping.size() : std::max<std::size_t>(mapping.size(), 8));
    OdObject& mapping_object = od_.add_array(pdo.index, pdo.inputs ? "TxPDO mapping" : "RxPDO mapping", coe::kUint32,
                                             32, access, mapping, access, capacity);
    mapping_object.code = coe::kRecord;
    mapping_object.data_type = coe::kPdoMapping;
  }
  // Assign objects 0x1C10+s are made only for the first 16 SII sync managers, and only for those
  // of a process-data type.
  for (std::size_t s = 0; s < sii.sync_managers().size() && s < 16; ++s) {
    const uint8_t type = sii.sync_managers()[s].type;
    if (type != sii::kSmTypeOutputs && type != sii::kSmTypeInputs) continue;
    const bool inputs = type == sii::kSmTypeInputs;
    std::vector<std::vector<uint8_t>> assigned;
    std::size_t candidates = 0;
    for (const SiiPdo& pdo : sii.pdos()) {
      if (pdo.inputs != inputs) continue;
      ++candidates;
      // A PDO is assigned to this SM when its SII sync manager matches s. The capacity counts
      // every PDO of the same direction, clamped to 1..32, so 0 candidates give 1 and 40 give 32.
      if (pdo.sync_manager == s) assigned.push_back(le(pdo.index, 2));
    }
    const uint8_t access = assign_writable ? coe::kRwPreOp : coe::kRo;
    od_.add_array(static_cast<uint16_t>(0x1C10 + s), inputs ? "TxPDO assign" : "RxPDO assign", coe::kUint16, 16,
                  access, assigned, access, static_cast<uint8_t>(std::clamp<std::size_t>(candidates, 1, 32)));
  }
  // A fault of the drive's hardware outlives a power cycle: it powers up into Fault.
  const std::vector<DriveFault> causes = drive_ ? drive_->facts().causes : std::vector<DriveFault>{};
  drive_.reset();
  seen_sync0_ = 0;
  if (config_.drive) {
    drive_ = std::make_unique<Drive>(*config_.drive);
    // The process-data SM indices are passed to the drive, with -1 where the SII has none.
    drive_->add_objects(od_, mailbox_sm(sii::kSmTypeOutputs, -1), mailbox_sm(sii::kSmTypeInputs, -1));
    for (DriveFault f : causes) drive_->inject(f);
  }
  // Configured objects are added after everything the SII produced.
  for (const auto& [index, object] : config_.objects.objects()) od_.add(object);
}

// Returns the first SII sync manager of the given type, or `fallback` when there is none.
int Device::mailbox_sm(uint8_t type, int fallback) const {
  const auto& sms = sii_->sync_managers();
  for (std::size_t i = 0; i < sms.size(); ++i)
    if (sms[i].type == type) return static_cast<int>(i);
  return fallback;
}

// Indices out of range give type 0, which matches no sync manager type tested in this file.
uint8_t Device::sm_type(int sm) const {
  const auto& sms = sii_->sync_managers();
  return sm >= 0 && static_cast<std::size_t>(sm) < sms.size() ? sms[static_cast<std::size_t>(sm)].type : 0;
}

// ---------------------------------------------------------------------------
// Process data layout and state checks

std::vector<SmLayout> Device::layout(const Esc& /*esc*/) const {
  // The layout comes from one of three sources, checked in order: SoE IDN lists, CoE PDO
  // assignment, and plain SII bit counts.
  std::vector<SmLayout> out;
  const auto& sms = sii_->sync_managers();
  if (soe_) {
    SmLayout o, i;
    o.outputs = true;
    for (std::size_t s = 0; s < sms.size(); ++s) {
      if (sms[s].type == sii::kSmTypeOutputs && o.sm < 0) o.sm = static_cast<int>(s);
      if (sms[s].type == sii::kSmTypeInputs && i.sm < 0) i.sm = static_cast<int>(s);
    }
    // Without a process-data sync manager in the SII, SoE uses SM2 for outputs and SM3 for inputs.
    if (o.sm < 0) o.sm = 2;
    if (i.sm < 0) i.sm = 3;
    for (int d = 0; d < soe_->drives(); ++d) {
      // drive() is reached through a const_cast because layout() is const.
      IdnSet& idns = *const_cast<SoeServer*>(soe_.get())->drive(d);
      auto add = [&idns, d](SmLayout& l, uint16_t word, uint16_t list) {
        // Each drive contributes a 16-bit word first. The drive number goes in the subindex slot,
        // which apply_outputs() and make_inputs() use to pick the drive.
        l.entries.push_back({word, static_cast<uint8_t>(d), 16, l.bits});
        l.bits += 16;
        auto it = idns.find(list);
        if (it == idns.end()) return;
        const std::vector<uint8_t>& items = it->second.value;
        // The list is read as consecutive LE16 IDN numbers, and a trailing odd byte is ignored. An
        // unknown IDN is still listed, with 0 bits. For example, a control word plus IDNs of 4 and
        // 2 bytes gives offsets 0, 16 and 48, for 64 bits in all.
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
          const uint16_t number = load_le16(items.data() + k);
          auto p = idns.find(number);
          const uint32_t bits = p == idns.end() ? 0 : p->second.element_bytes() * 8;
          l.entries.push_back({number, static_cast<uint8_t>(d), bits, l.bits});
          l.bits += bits;
        }
      };
      add(o, soe::kIdnControlWord, soe::kIdnMdtList);
      add(i, soe::kIdnStatusWord, soe::kIdnAtList);
    }
    out.push_back(std::move(o));
    out.push_back(std::move(i));
    return out;
  }
  bool by_coe = false;
  if (coe_) {
    for (int s = 0; s < 16; ++s) {
      // Only sync managers for which od_pdo_layout() yields a layout take part.
      auto entries = od_pdo_layout(od_, s);
      if (!entries) continue;
      by_coe = true;
      uint8_t type = sm_type(s);
      // The direction comes from 0x1C00 when that entry holds a value, and from the SII type
      // otherwise.
      if (auto v = od_.value(0x1C00, static_cast<uint8_t>(s + 1))) type = static_cast<uint8_t>(*v);
      SmLayout l;
      l.sm = s;
      l.outputs = type == sii::kSmTypeOutputs;
      for (const PdoMapped& m : *entries) l.bits += m.bits;
      l.entries = std::move(*entries);
      out.push_back(std::move(l));
    }
  }
  if (by_coe) return out;
  // SII fallback: SMs 0..7 that have bits or a process-data type. For example, SM2 with no bits
  // and an outputs type gives a 0-bit output layout.
  for (int s = 0; s < 8; ++s) {
    const uint32_t out_bits = sii_->output_bits()[s];
    const uint32_t in_bits = sii_->input_bits()[s];
    const uint8_t type = sm_type(s);
    if (out_bits == 0 && in_bits == 0 && type != sii::kSmTypeOutputs && type != sii::kSmTypeInputs) continue;
    SmLayout l;
    l.sm = s;
    l.outputs = out_bits != 0 || (in_bits == 0 && type == sii::kSmTypeOutputs);
    l.bits = l.outputs ? out_bits : in_bits;
    out.push_back(std::move(l));
  }
  return out;
}

// Returns an AL status code; 0 lets the transition go ahead.
uint16_t Device::check_transition(const Esc& esc, uint8_t from, uint8_t to) {
  const SiiImage& sii = esc.sii();
  // A mailbox SM must exist in the ESC model and be enabled, with exactly the SII start and
  // length, mailbox mode and the expected direction.
  auto mailbox_ok = [&esc](int index, uint16_t start, uint16_t length, uint8_t direction) {
    if (index >= esc.model().sync_managers) return false;
    const Esc::SmView sm = esc.sync_manager(index);
    return sm.enabled() && sm.start == start && sm.length == length &&
           (sm.control & reg::kSmModeMask) == reg::kSmModeMailbox &&
           (sm.control & reg::kSmDirectionMask) == direction;
  };
  if (from == reg::kAlInit && to == reg::kAlPreOp && sii.has_mailbox()) {
    if (!mailbox_ok(write_sm_, sii.rx_mailbox_offset(), sii.rx_mailbox_size(), reg::kSmDirectionWrite) ||
        !mailbox_ok(read_sm_, sii.tx_mailbox_offset(), sii.tx_mailbox_size(), reg::kSmDirectionRead))
      return reg::kAlCodeInvalidMailboxConfig;
  }
  // Boot needs both bootstrap mailbox sizes in the SII, and then the same exact sync manager setup
  // as the normal mailbox.
  if (from == reg::kAlInit && to == reg::kAlBoot) {
    if (sii.boot_rx_mailbox_size() == 0 || sii.boot_tx_mailbox_size() == 0)
      return reg::kAlCodeBootstrapNotSupported;
    if (!mailbox_ok(write_sm_, sii.boot_rx_mailbox_offset(), sii.boot_rx_mailbox_size(), reg::kSmDirectionWrite) ||
        !mailbox_ok(read_sm_, sii.boot_tx_mailbox_offset(), sii.boot_tx_mailbox_size(), reg::kSmDirectionRead))
      return reg::kAlCodeInvalidMailboxConfigBoot;
  }
  const bool to_safeop = from == reg::kAlPreOp && to == reg::kAlSafeOp;
  const bool to_op = from == reg::kAlSafeOp && to == reg::kAlOp;
  // Only PreOp to SafeOp and SafeOp to Op check process data; every other transition passes here.
  if (!to_safeop && !to_op) return 0;
  // PreOp to SafeOp checks the layout the dictionary gives now. SafeOp to Op checks the layout
  // that was fixed on entering SafeOp.
  const std::vector<SmLayout> layout_now = to_safeop ? layout(esc) : active_;
  // The sync managers first: each as the device expects it for its process data.
  for (const SmLayout& l : layout_now) {
    const uint16_t code = l.outputs ? reg::kAlCodeInvalidOutputConfig : reg::kAlCodeInvalidInputConfig;
    // A layout whose SM lies outside the ESC model fails only when it carries data.
    if (l.sm < 0 || l.sm >= esc.model().sync_managers) {
      if (l.bits == 0) continue;
      return code;
    }
    const Esc::SmView sm = esc.sync_manager(l.sm);
    // An empty layout requires its SM to be disabled or to have zero length.
    if (l.bits == 0) {
      if (sm.enabled() && sm.length != 0) return code;
      continue;
    }
    const uint8_t direction = l.outputs ? reg::kSmDirectionWrite : reg::kSmDirectionRead;
    if (!sm.enabled() || sm.length != l.bytes() || (sm.control & reg::kSmDirectionMask) != direction ||
        (sm.control & reg::kSmModeMask) != reg::kSmModeBuffered)
      return code;
    // Where the device keeps its process data: the start its SII gives.
    const auto& described = sii.sync_managers();
    // The start must match the SII's start wherever the SII describes that SM.
    if (static_cast<std::size_t>(l.sm) < described.size() && sm.start != described[static_cast<std::size_t>(l.sm)].start)
      return code;
  }
  if (!config_.check_fmmus) return 0;
  // Then, on devices that check them, an active FMMU of the right direction
  // over each sync manager of process data (not where it lies in the
  // logical space).
  for (const SmLayout& l : layout_now) {
    if (l.bits == 0 || l.sm < 0 || l.sm >= esc.model().sync_managers) continue;
    const Esc::SmView sm = esc.sync_manager(l.sm);
    const uint8_t fmmu_type = l.outputs ? reg::kFmmuTypeWrite : reg::kFmmuTypeRead;
    bool covered = false;
    for (int f = 0; f < esc.model().fmmus && !covered; ++f) {
      const Esc::FmmuView v = esc.fmmu(f);
      // The FMMU's physical range must contain the whole SM. An FMMU at 0x1000 with length 8
      // covers an SM at 0x1000 with length 6, but not one at 0x1004 with length 6, because 0x1008
      // < 0x100A.
      covered = v.active && (v.type & fmmu_type) && v.physical_start <= sm.start &&
                static_cast<uint32_t>(v.physical_start) + v.length >= static_cast<uint32_t>(sm.start) + sm.length;
    }
    if (!covered) return l.outputs ? reg::kAlCodeInvalidOutputFmmu : reg::kAlCodeInvalidInputFmmu;
  }
  return 0;
}

void Device::state_entered(Esc& esc, uint8_t state) {
  const uint8_t before = state_;
  // On leaving OP the drive is told the connection is gone, and whether the control word was
  // mapped. active_ still holds the OP layout at this point.
  if (drive_ && before == reg::kAlOp && state != reg::kAlOp) drive_->connection_lost(od_, controlword_mapped());
  state_ = state;
  op_since_ns_ = -1;
  switch (state) {
    case reg::kAlInit:
    case reg::kAlBoot:
      clear_mailbox();
      sdo_.reset();
      sdo_info_.reset();
      if (soe_) soe_->reset();
      foe_server_.reset();
      // Init and Boot also drop the mailbox and every protocol session, then clear process data as
      // PreOp does.
      [[fallthrough]];
    case reg::kAlPreOp:
      active_.clear();
      for (auto& o : outputs_) o.clear();
      for (auto& i : inputs_) i.clear();
      break;
    case reg::kAlSafeOp:
      // Coming back from OP keeps the layout already in force; coming from PreOp takes a fresh
      // one. Either way the buffers restart at zero.
      if (before != reg::kAlOp) active_ = layout(esc);
      for (const SmLayout& l : active_) {
        if (l.sm < 0 || l.sm >= 16) continue;
        (l.outputs ? outputs_ : inputs_)[l.sm].assign(l.bytes(), 0);
      }
      // Without a drive, the zeroed outputs are written into the mapped objects; with a drive,
      // connection_lost() above has already run.
      if (before == reg::kAlOp && !drive_) apply_outputs();  // the safe state
      // Makes the next process_data_poll() rewrite the inputs.
      inputs_dirty_ = true;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Mailbox

void Device::clear_mailbox() {
  // Also drops last_read_, so a repeat request after this resends nothing.
  queue_.clear();
  in_mailbox_.reset();
  last_read_.reset();
  last_counter_ = 0;
}

void Device::poll(Esc& esc, int64_t now_ns) {
  // The mailbox is polled first, so replies can go out in the same poll. Process data runs only in
  // SafeOp and Op, and the drive still runs in other states.
  if (state_ == reg::kAlPreOp || state_ == reg::kAlSafeOp || state_ == reg::kAlOp) {
    if (sii_->has_mailbox()) mailbox_poll(esc, now_ns);
  } else if (state_ == reg::kAlBoot) {
    // check_transition let BOOT in only with the bootstrap mailbox configured.
    mailbox_poll(esc, now_ns);
  }
  if (state_ == reg::kAlOp) watch_outputs(esc, now_ns);
  if (state_ == reg::kAlSafeOp || state_ == reg::kAlOp)
    process_data_poll(esc, now_ns);
  else if (drive_)
    run_drive(esc, now_ns, false);
}

// The drive runs in every AL state on the segment's time. While SYNC0 pulses
// come, it is told their times (segment time, from the system time of the
// latest pulse and the period) so that it samples its setpoints there.
void Device::run_drive(Esc& esc, int64_t now_ns, bool outputs_arrived) {
  // Refilled on each call with only the SYNC0 pulses that came since the previous call.
  pulses_.clear();
  bool sync0 = false;
  if (esc.has_dc()) {
    const DcView v = esc.dc_view(now_ns);
    sync0 = v.sync0_cycle_ns > 0;
    // A pulse count below the one already seen means the count restarted, so counting starts again
    // from zero.
    if (v.sync0.count < seen_sync0_) seen_sync0_ = 0;
    if (sync0 && v.sync0.count > seen_sync0_) {
      // At most 2^20 pulses are listed, oldest first, each moved from system time to segment time.
      // For example, with system 10000, last pulse 9000, period 1000, 3 new pulses and now 500000,
      // the pulses are 497000, 498000 and 499000.
      const uint64_t n = std::min<uint64_t>(v.sync0.count - seen_sync0_, 1u << 20);
      for (uint64_t j = n; j-- > 0;) {
        const uint64_t pulse = v.sync0.last_ns - j * v.sync0_cycle_ns;
        pulses_.push_back(now_ns - static_cast<int64_t>(v.system_ns - pulse));
      }
    }
    seen_sync0_ = v.sync0.count;
  }
  if (!drive_->started()) drive_->start(esc.powered_up_ns());
  drive_->run(od_, now_ns, pulses_, sync0, outputs_arrived);
  // Emergencies travel while the mailbox runs; before that they are lost.
  const bool mailbox = state_ == reg::kAlPreOp || state_ == reg::kAlSafeOp || state_ == reg::kAlOp;
  // Emergencies are always taken from the drive, so none pile up; they are queued only while a
  // mailbox state is active.
  for (const Drive::Emergency& e : drive_->take_emergencies())
    if (mailbox) queue_emergency(e.code, e.error_register, {});
  inputs_dirty_ = true;
}

// True when 0x6040:00 is mapped in any active output layout.
bool Device::controlword_mapped() const {
  for (const SmLayout& l : active_)
    if (l.outputs)
      for (const PdoMapped& m : l.entries)
        if (m.index == 0x6040 && m.subindex == 0) return true;
  return false;
}

void Device::mailbox_poll(Esc& esc, int64_t now_ns) {
  // The master read the message that was waiting.
  if (in_mailbox_ && !esc.mailbox_full(read_sm_)) {
    last_read_ = std::move(in_mailbox_);
    in_mailbox_.reset();
  }
  // On a repeat request the last read message is put back, with the extra flag set. A message
  // still waiting goes back to the front of the queue so that it follows. The request is
  // acknowledged even when nothing can be resent.
  if (esc.repeat_requested(read_sm_)) {
    if (last_read_) {
      if (in_mailbox_) queue_.push_front(std::move(*in_mailbox_));
      esc.pdi_put_mailbox(read_sm_, last_read_->data(), last_read_->size(), true);
      in_mailbox_ = last_read_;
      ++stats_.replies;
    }
    esc.pdi_ack_repeat(read_sm_);
    ++stats_.repeats;
  }
  if (esc.pdi_take_mailbox(write_sm_, now_ns, config_.mailbox_delay_ns, request_buffer_)) {
    ++stats_.requests;
    handle(esc, request_buffer_, now_ns);
  }
  // The next fragment of an SDO information reply, once the one before is read.
  if (!in_mailbox_ && queue_.empty() && sdo_info_.pending()) enqueue(sdo_info_.next_fragment(), false);
  // Only one message at a time is handed over. One the ESC refuses goes back to the front, which
  // keeps the order.
  if (!in_mailbox_ && !queue_.empty() && !esc.mailbox_full(read_sm_)) {
    MailboxMessage m = std::move(queue_.front());
    queue_.pop_front();
    if (esc.pdi_put_mailbox(read_sm_, m.data(), m.size())) {
      in_mailbox_ = std::move(m);
      ++stats_.replies;
    } else {
      queue_.push_front(std::move(m));
    }
  }
}

// The counter cycles 1..7 and never uses 0, so 7 is followed by 1. Raw messages keep their bytes
// unchanged.
void Device::enqueue(MailboxMessage message, bool raw) {
  if (!raw && message.size() > mbx::kType) {
    out_counter_ = static_cast<uint8_t>(out_counter_ % 7 + 1);
    message[mbx::kType] = static_cast<uint8_t>((message[mbx::kType] & mbx::kTypeMask) | (out_counter_ << mbx::kCounterShift));
  }
  queue_.push_back(std::move(message));
}

void Device::handle(const Esc& esc, const std::vector<uint8_t>& request, int64_t now_ns) {
  last_request_ = request;
  if (request.size() < mbx::kHeaderBytes) {
    mailbox_error(request, mbx::kErrSizeTooShort);
    return;
  }
  const std::size_t length = load_le16(request.data() + mbx::kLength);
  const uint8_t type = request[mbx::kType] & mbx::kTypeMask;
  const uint8_t counter = (request[mbx::kType] >> mbx::kCounterShift) & mbx::kCounterMask;
  // The header length must fit within the bytes received after the header; trailing extra bytes
  // are allowed.
  if (length > request.size() - mbx::kHeaderBytes) {
    mailbox_error(request, mbx::kErrInvalidSize);
    return;
  }
  // Counter 0 is never treated as a duplicate. A repeated nonzero counter is dropped silently
  // unless serve_duplicates is set.
  if (counter != 0 && counter == last_counter_ && !config_.serve_duplicates) {
    ++stats_.duplicates;
    return;
  }
  last_counter_ = counter;
  const uint8_t* data = request.data() + mbx::kHeaderBytes;
  const uint16_t read_length = esc.sync_manager(read_sm_).length;
  // In Boot only FoE is served; anything else gets an unsupported-protocol error.
  if (state_ == reg::kAlBoot && type != mbx::kTypeFoe) {
    mailbox_error(request, mbx::kErrUnsupportedProtocol);
    return;
  }
  switch (type) {
    case mbx::kTypeCoe: {
      // A protocol that is turned off falls through to the unsupported-protocol error at the end.
      if (!coe_) break;
      if (length < coe::kHeaderBytes) {
        mailbox_error(request, mbx::kErrSizeTooShort);
        return;
      }
      const uint8_t service = static_cast<uint8_t>(load_le16(data) >> coe::kServiceShift);
      // With SDO information off, that service falls through to the check below and gets a
      // service-not-supported error.
      if (service == coe::kSdoInfo && sdo_info_on_) {
        if (auto m = sdo_info_.request(od_, data, length, read_length))
          deliver(request, std::move(*m));
        else
          mailbox_error(request, mbx::kErrSizeTooShort);
        return;
      }
      if (service != coe::kSdoRequest) {
        mailbox_error(request, mbx::kErrServiceNotSupported);
        return;
      }
      if (length < coe::kHeaderBytes + coe::kInitiateBytes) {
        mailbox_error(request, mbx::kErrSizeTooShort);
        return;
      }
      SdoContext ctx;
      ctx.state = state_;
      ctx.read_mailbox = read_length;
      ctx.complete_access = config_.complete_access;
      ctx.complete_access_unpadded = config_.complete_access_unpadded;
      if (drive_) {
        ctx.max_pdo_bits = drive_->max_pdo_bits();
        // Lets the drive veto values written by SDO.
        ctx.check_value = [d = drive_.get()](uint16_t index, uint8_t subindex, const std::vector<uint8_t>& v) {
          return d->check_value(index, subindex, v);
        };
      }
      auto r = sdo_.request(od_, ctx, data + coe::kHeaderBytes, length - coe::kHeaderBytes);
      // Set after any SDO, because the entry written may be mapped into the inputs.
      inputs_dirty_ = true;
      // An empty result sends no reply.
      if (r) reply(request, mbx::kTypeCoe, *r);
      return;
    }
    case mbx::kTypeSoe: {
      if (!soe_) break;
      if (length < soe::kHeaderBytes) {
        mailbox_error(request, mbx::kErrSizeTooShort);
        return;
      }
      auto replies = soe_->request(data, length, state_, read_length);
      if (soe_->take_changed()) inputs_dirty_ = true;
      // Only the first SoE reply goes through deliver(), with its filter, replacements and
      // emergencies; the rest are queued directly behind it.
      for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i == 0)
          reply(request, mbx::kTypeSoe, replies[i]);
        else
          enqueue(make_message(mbx::kTypeSoe, replies[i].data(), replies[i].size()), false);
      }
      return;
    }
    case mbx::kTypeFoe: {
      if (!foe_) break;
      if (length < foe::kHeaderBytes) {
        mailbox_error(request, mbx::kErrSizeTooShort);
        return;
      }
      FoeServer::Context ctx;
      ctx.state = state_;
      ctx.write_mailbox = esc.sync_manager(write_sm_).length;
      ctx.read_mailbox = read_length;
      ctx.now_ns = now_ns;
      // length_claim may override the length field in the reply header.
      if (auto r = foe_server_.request(ctx, data, length)) reply(request, mbx::kTypeFoe, r->data, r->length_claim);
      return;
    }
    default:
      break;
  }
  mailbox_error(request, mbx::kErrUnsupportedProtocol);
}

void Device::mailbox_error(const std::vector<uint8_t>& request, uint16_t detail) {
  std::vector<uint8_t> data(mbx::kErrorBytes);
  store_le16(data.data() + mbx::kErrorService, mbx::kErrorServiceCode);
  store_le16(data.data() + mbx::kErrorDetail, detail);
  ++stats_.errors;
  reply(request, mbx::kTypeError, data);
}

void Device::reply(const std::vector<uint8_t>& request, uint8_t type, const std::vector<uint8_t>& data,
                   std::optional<uint16_t> length_claim) {
  MailboxMessage m = make_message(type, data.data(), data.size());
  // Overwrites the header length after the message is built, so it can differ from the real size.
  if (length_claim) store_le16(m.data() + mbx::kLength, *length_claim);
  deliver(request, std::move(m));
}

void Device::deliver(const std::vector<uint8_t>& request, MailboxMessage m) {
  // Emergencies scheduled with emergency_before_next_reply() go out ahead of this reply.
  for (MailboxMessage& e : emergencies_ahead_) enqueue(std::move(e), false);
  emergencies_ahead_.clear();
  // A pending replacement is sent in the reply's place, raw and without the filter, and the real
  // reply is dropped.
  if (!replacements_.empty()) {
    enqueue(std::move(replacements_.front()), true);
    replacements_.pop_front();
    return;
  }
  // A filter that returns false drops the reply.
  if (filter_ && !filter_(request, m)) return;
  enqueue(std::move(m), false);
}

void Device::queue_emergency(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5>& data) {
  // Queued at once, behind whatever is already queued.
  const std::vector<uint8_t> e = coe_emergency(code, error_register, data.data());
  enqueue(make_message(mbx::kTypeCoe, e.data(), e.size()), false);
}

void Device::emergency_before_next_reply(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5>& data) {
  const std::vector<uint8_t> e = coe_emergency(code, error_register, data.data());
  emergencies_ahead_.push_back(make_message(mbx::kTypeCoe, e.data(), e.size()));
}

void Device::inject(MailboxMessage raw, bool replace_next_reply) {
  // Raw messages keep their own counter. A replacement waits in replacements_ until deliver()
  // handles the next reply.
  if (replace_next_reply)
    replacements_.push_back(std::move(raw));
  else
    enqueue(std::move(raw), true);
}

// ---------------------------------------------------------------------------
// Process data

void Device::set_input_mode(InputMode mode, uint32_t step) {
  config_.input_mode = mode;
  config_.input_step = step;
  // The step is the counter increment in kCounter mode and the slope per millisecond in kRamp
  // mode.
  inputs_dirty_ = true;
}

void Device::set_fixed_inputs(std::vector<uint8_t> bytes) {
  config_.fixed_inputs = std::move(bytes);
  config_.input_mode = InputMode::kFixed;
  inputs_dirty_ = true;
}

void Device::process_data_poll(Esc& esc, int64_t now_ns) {
  bool outputs_changed = false;
  for (const SmLayout& l : active_) {
    // Outputs are taken only in OP, so in SafeOp the buffers stay as state_entered() zeroed them.
    if (!l.outputs || l.sm < 0 || l.sm >= 16 || state_ != reg::kAlOp) continue;
    if (esc.pdi_take_outputs(l.sm, scratch_)) {
      // Padded or cut to the layout's size.
      scratch_.resize(l.bytes(), 0);
      outputs_[l.sm] = scratch_;
      outputs_changed = true;
    }
  }
  if (outputs_changed) {
    apply_outputs();
    inputs_dirty_ = true;
  }
  // The drive runs after the outputs are applied, and is told whether new outputs came.
  if (drive_) run_drive(esc, now_ns, outputs_changed);
  // The counter advances by one step per poll in which any input SM was read, however many were.
  if (config_.input_mode == InputMode::kCounter) {
    bool read = false;
    for (const SmLayout& l : active_) {
      if (l.outputs || l.sm < 0 || l.sm >= 16) continue;
      const uint64_t reads = esc.buffer_reads(l.sm);
      if (reads != seen_reads_[l.sm]) read = true;
      seen_reads_[l.sm] = reads;
    }
    if (read) {
      counter_ += config_.input_step;
      inputs_dirty_ = true;
    }
  } else if (config_.input_mode == InputMode::kRamp) {
    // The ramp starts at the first poll. Inputs are rebuilt only when the whole-millisecond count
    // changes.
    if (ramp_start_ns_ < 0) ramp_start_ns_ = now_ns;
    const int64_t ms = (now_ns - ramp_start_ns_) / 1'000'000;
    if (ms != last_ramp_ms_) {
      last_ramp_ms_ = ms;
      inputs_dirty_ = true;
    }
  }
  // Inputs are rebuilt only when something marked them dirty.
  if (!inputs_dirty_) return;
  inputs_dirty_ = false;
  make_inputs(now_ns);
  for (const SmLayout& l : active_) {
    if (l.outputs || l.sm < 0 || l.sm >= 16) continue;
    // Without mapped objects the application leaves its inputs alone (a
    // test may write them directly).
    if (config_.input_mode == InputMode::kObjects && l.entries.empty()) continue;
    esc.pdi_put_inputs(l.sm, inputs_[l.sm].data(), inputs_[l.sm].size());
  }
}

void Device::watchdog_expired(Esc& esc) {
  if (state_ != reg::kAlOp) return;
  // In device emulation the outputs are zeroed and the state is left alone; otherwise the firmware
  // drops to SafeOp with an error.
  if (esc.device_emulation())
    outputs_to_safe_state();
  else
    esc.pdi_set_al_status(reg::kAlSafeOp | reg::kAlErrorFlag, reg::kAlCodeSyncManagerWatchdog);
}

// Firmware in OP: the outputs must keep coming where the master enabled the
// watchdog trigger (see the header). The ESC's watchdog covers the time
// after a trigger; this also covers a master that never sends outputs.
void Device::watch_outputs(Esc& esc, int64_t now_ns) {
  // The deadline counts from the later of OP entry and the last trigger. For example, OP at 0, a
  // trigger at 50 ms and a time of 100 ms fire at 150 ms.
  if (esc.device_emulation()) return;
  if (op_since_ns_ < 0) op_since_ns_ = now_ns;
  const int64_t time_ns = esc.watchdog_time_ns();
  if (time_ns == 0) return;
  // Only output SMs carrying data whose watchdog trigger bit is set count here.
  bool watched = false;
  for (const SmLayout& l : active_) {
    if (l.outputs && l.bits != 0 && l.sm >= 0 && l.sm < esc.model().sync_managers &&
        (esc.sync_manager(l.sm).control & reg::kSmWatchdogTrigger))
      watched = true;
  }
  if (!watched || now_ns - std::max(op_since_ns_, esc.watchdog_trigger_ns()) < time_ns) return;
  esc.pdi_set_al_status(reg::kAlSafeOp | reg::kAlErrorFlag, reg::kAlCodeSyncManagerWatchdog);
}

void Device::outputs_to_safe_state() {
  for (const SmLayout& l : active_)
    if (l.outputs && l.sm >= 0 && l.sm < 16) outputs_[l.sm].assign(l.bytes(), 0);
  apply_outputs();
  inputs_dirty_ = true;
}

// The outputs in effect become the values of the mapped objects/parameters.
void Device::apply_outputs() {
  // For SoE the drive comes from the subindex slot, list IDNs are skipped and values are sized to
  // the element. For CoE, entries whose variable() is true are skipped.
  for (const SmLayout& l : active_) {
    if (!l.outputs || l.sm < 0 || l.sm >= 16) continue;
    for (const PdoMapped& m : l.entries) {
      std::vector<uint8_t> bytes = get_bits(outputs_[l.sm], m.bit_offset, m.bits);
      if (soe_) {
        IdnSet* idns = soe_->drive(m.subindex);
        if (!idns) continue;
        auto it = idns->find(m.index);
        if (it == idns->end() || it->second.list()) continue;
        bytes.resize(it->second.element_bytes(), 0);
        it->second.value = std::move(bytes);
      } else if (OdEntry* e = od_.entry(m.index, m.subindex); e && !e->variable()) {
        bytes.resize(e->bytes(), 0);
        e->value = std::move(bytes);
      }
    }
  }
}

void Device::make_inputs(int64_t now_ns) {
  std::vector<uint8_t> all_outputs;
  // Mirror mode concatenates every active output buffer in layout order.
  if (config_.input_mode == InputMode::kMirror)
    for (const SmLayout& l : active_)
      if (l.outputs && l.sm >= 0 && l.sm < 16) all_outputs.insert(all_outputs.end(), outputs_[l.sm].begin(), outputs_[l.sm].end());
  // Shared by all input SMs, so each one continues where the previous stopped. For example, 4
  // mirrored bytes over input SMs of 2 and 3 bytes give bytes 0-1, then bytes 2-3 followed by a
  // zero.
  std::size_t taken = 0;  // of the mirrored or fixed bytes
  for (const SmLayout& l : active_) {
    if (l.outputs || l.sm < 0 || l.sm >= 16) continue;
    std::vector<uint8_t>& buf = inputs_[l.sm];
    // Zeroed first, so anything not written stays 0.
    buf.assign(l.bytes(), 0);
    switch (config_.input_mode) {
      case InputMode::kObjects:
        for (const PdoMapped& m : l.entries) {
          if (soe_) {
            IdnSet* idns = soe_->drive(m.subindex);
            if (!idns) continue;
            auto it = idns->find(m.index);
            if (it != idns->end()) put_bits(buf, m.bit_offset, it->second.value, m.bits);
          } else if (const OdEntry* e = od_.entry(m.index, m.subindex)) {
            put_bits(buf, m.bit_offset, e->value, m.bits);
          }
        }
        break;
      case InputMode::kMirror:
      case InputMode::kFixed: {
        const std::vector<uint8_t>& from = config_.input_mode == InputMode::kMirror ? all_outputs : config_.fixed_inputs;
        for (std::size_t k = 0; k < buf.size() && taken < from.size(); ++k) buf[k] = from[taken++];
        break;
      }
      case InputMode::kCounter:
        // The counter is written little-endian into at most 8 bytes.
        for (std::size_t k = 0; k < buf.size() && k < 8; ++k) buf[k] = static_cast<uint8_t>(counter_ >> (8 * k));
        break;
      case InputMode::kRamp: {
        const uint64_t ms = ramp_start_ns_ < 0 ? 0 : static_cast<uint64_t>((now_ns - ramp_start_ns_) / 1'000'000);
        // The value is truncated to 16 bits and repeated little-endian. For example, 300 ms with
        // step 1000 gives 37856 (0x93E0), so the bytes are E0 93 E0 93.
        const uint16_t v = static_cast<uint16_t>(ms * config_.input_step);
        for (std::size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<uint8_t>(k % 2 == 0 ? v : v >> 8);
        break;
      }
    }
  }
}

}  // namespace velmora::sim
