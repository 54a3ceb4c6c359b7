// velmora.velmora._sim: the virtual segment engine for the Python package
// velmora.sim. A thin layer: each method converts its arguments, calls one
// engine operation and converts the result; the Python classes of velmora.sim
// build the friendly API on top. Whatever has more than a few parts crosses
// as a record with named fields (SlaveSetup, DictionaryObject, SlaveInfo, ...).
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "sim/bridge/attach.h"
#include "sim/device.h"
#include "sim/segment.h"
#include "sim/serve.h"
#include "records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::sim {
namespace {

// Copies size() bytes rather than stopping at a zero byte, so images and values containing 0x00
// cross intact.
std::vector<uint8_t> to_vector(const nb::bytes& b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.c_str());
  return std::vector<uint8_t>(p, p + b.size());
}
// Builds a bytes object holding a copy of the given range.
nb::bytes to_bytes(const void* data, std::size_t size) { return nb::bytes(data, size); }
nb::bytes to_bytes(const std::vector<uint8_t>& v) { return to_bytes(v.data(), v.size()); }
// An empty bytes object serves as the default of bytes fields, so they read as b"" and never as
// None.
nb::bytes no_bytes() { return to_bytes(nullptr, 0); }

// ---- the records that cross the binding ----
// Plain structs bound with named, keyword-only fields (see `record` below),
// so that no argument can land in the wrong place by its position.

// A mailbox area of the SII: start address and size in bytes.
struct MailboxArea {
  // Start address in the slave's memory.
  uint16_t offset = 0;
  // Size in bytes.
  uint16_t size = 0;
};

// One entry of a dictionary object.
struct ObjectEntry {
  // The defaults form a consistent one-byte read-write entry: data type kUint8 with 8 bits.
  uint8_t subindex = 0;
  uint16_t data_type = coe::kUint8;
  uint32_t bits = 8;  // for variable-length types the largest size
  uint8_t access = coe::kRw;
  uint8_t mappable = coe::kNotMappable;
  std::string name;
  // Raw little-endian bytes. fill_device rejects a fixed-length value longer than the type, and a
  // shorter one is taken as given.
  nb::bytes value = no_bytes();
  bool backup = false;
  bool settings = false;
  std::optional<uint16_t> unit;
  // None means SDO information reports no such value; empty bytes is a value of length zero (see
  // optional_vector).
  std::optional<nb::bytes> default_value, minimum, maximum;
};

// One object of a CoE object dictionary.
struct DictionaryObject {
  // The object's index in the dictionary.
  uint16_t index = 0;
  // Defaults to a variable, the code SDO information reports.
  uint8_t code = coe::kVar;
  uint16_t data_type = 0;  // 0: that of the entries
  std::string name;
  // Copied entry by entry into OdEntry by fill_device and back by PySegment::objects.
  std::vector<ObjectEntry> entries;
};

// One SoE parameter (IDN) of a drive.
struct Parameter {
  // Drive numbers outside 0-7 are refused by fill_device.
  int drive = 0;
  uint16_t number = 0;
  std::string name;
  // Passed through to Idn unchanged.
  uint32_t attribute = 0;
  std::optional<std::string> unit;
  std::optional<nb::bytes> minimum, maximum, default_value;
  nb::bytes value = no_bytes();
  // Passed through to Idn unchanged.
  uint16_t max_list_bytes = 0;
};

// Overrides of the slave controller's own description; unset: the defaults.
struct EscSettings {
  // Each field that is set replaces one member of the EscModel in fill_esc; unset fields leave the
  // model's values.
  std::optional<uint8_t> type, fmmus, sync_managers, ram_kb;
  std::optional<bool> dc, eeprom_read8;
  // fill_esc requires exactly four codes, none above reg::kPortMii.
  std::optional<std::vector<uint8_t>> ports;  // four port codes
};

// The local clock; unset: chosen from the slave's index.
struct DcSettings {
  // Checked against +-10000 ppm by check_drift when the slave is added.
  std::optional<double> drift_ppm;
  // A negative uptime is refused in options_of.
  std::optional<int64_t> uptime_ns;
};

// Frame timing through the slave and over the cable into its port 0; unset: the defaults.
struct DelaySettings {
  // Each value must not be negative; unset ones fall back to kDefaultForwardNs,
  // kDefaultProcessingNs and kDefaultCableNs.
  std::optional<int64_t> forward_ns, processing_ns, cable_ns;
};

struct MailboxSettings {
  // Turned into ns by multiplying by 1000 and truncating: 2.5 becomes 2500 ns.
  double delay_us = 0;
  bool complete_access = true;
  bool complete_access_unpadded = false;
  bool serve_duplicates = false;
};

// A file of an FoE server: its name (bytes, as on the wire) and content.
struct FoeFile {
  // Compared byte for byte as a std::string and checked with FoeServer::check_name before it is
  // stored.
  nb::bytes name = no_bytes();
  nb::bytes data = no_bytes();
};

// The files and behaviour of a slave's FoE server.
struct FoeSettings {
  // Stored by name; when two files share a name the later one wins.
  std::vector<FoeFile> files;
  std::string folder;
  std::optional<uint32_t> password;
  // Copied to max_file_bytes.
  uint64_t max_size = foe::kDefaultMaxFileBytes;
  bool busy_first = false;
  uint32_t busy_every = 0;
  // Turned into ns by multiplying by 1000 and truncating.
  double busy_us = 0;
  std::optional<uint32_t> refuse;
  // Copied to the device's per-file refusals as is.
  std::map<std::string, uint32_t> refuse_files;
  std::vector<std::string> boot_only;
  bool boot_strict = false;
};

// The faults of a slave's FoE server (packet numbers from 1, 0: off).
struct FoeFaultSettings {
  // Each field is copied as is into the device's FoeFaults by foe_faults.
  uint32_t lose_data_reply = 0;
  uint32_t lose_ack = 0;
  uint32_t stop_after = 0;
  uint32_t wrong_packet_number = 0;
  bool endless = false;
  bool truncated_error_text = false;
};

struct FoeCounts {
  // foe_stats fills this with a brace list in declared order, so a reordering here must be matched
  // there.
  uint64_t read_requests = 0, write_requests = 0, data_received = 0, data_sent = 0, acks_received = 0,
           acks_sent = 0, busy_sent = 0, errors_received = 0, errors_sent = 0, files_read = 0,
           files_written = 0, withheld = 0;
};

struct FoeMessage {
  // Filled by a brace list in foe_packets in this order, so these fields must keep their order.
  bool from_master = false;
  uint8_t opcode = 0;
  uint32_t value = 0;
  uint32_t bytes = 0;
};

struct InputSettings {
  // The name is checked by input_mode when the slave is added or set_inputs runs, not when it is
  // assigned.
  std::string mode = "objects";
  uint32_t step = 1;
  // Used only in mode "fixed"; other modes pass step instead.
  nb::bytes data = no_bytes();  // for mode "fixed"
};

// A CiA 402 drive run by a slave's application (sim/drive.h DriveConfig).
struct DriveSettings {
  // 1u << 20 gives 1048576 counts per revolution.
  uint32_t counts_per_revolution = 1u << 20;
  double max_velocity = 3000;     // rpm
  uint16_t max_torque = 3000;     // per mille of the rated torque
  double rated_torque = 1.0;      // Nm
  double inertia = 1e-4;          // kg m^2
  double friction = 2e-4;         // Nm per rad/s
  std::optional<int32_t> negative_limit, positive_limit, home_switch;
  int32_t index_position = 0;
  int32_t position = 0;
  double ready_delay_ms = 20;
  double mode_switch_ms = 1;
  // drive_config refuses a non-zero mode the drive does not support; 0 skips that check.
  int8_t mode = 8;
  std::optional<std::vector<int8_t>> modes;  // supported; None: all
  // drive_config accepts 1-1024.
  uint32_t max_pdo_bytes = 32;
  // drive_config accepts 10-10000; 125 becomes 125000 ns.
  double step_us = 125;
};

// A drive's state now (sim/drive.h DriveFacts).
struct DriveInfo {
  // Filled from the drive's DriveFacts by drive_info; faults holds the names drive_fault_name
  // gives.
  std::string state;
  uint16_t statusword = 0, controlword = 0;
  int8_t mode = 0;
  int32_t position = 0, velocity = 0, demand = 0, following_error = 0;
  double load_position = 0;
  int16_t torque = 0;
  uint16_t error_code = 0;
  uint32_t digital_inputs = 0;
  bool homed = false;
  uint64_t sync0_samples = 0, frame_samples = 0;
  std::vector<std::string> faults;
};

// Everything Engine.add_slave needs to know about a new slave.
struct SlaveSetup {
  // The raw SII image; image_of parses it into an SiiImage.
  nb::bytes image = no_bytes();
  std::string name;
  std::optional<uint16_t> alias;
  std::optional<double> eeprom_busy_us;
  std::optional<double> al_transition_us;
  std::optional<bool> device_emulation;
  EscSettings esc;
  DcSettings dc;
  DelaySettings delays;
  int parent = -1;  // -1: the last slave added
  int port = -1;    // -1: the parent's first free port
  bool attach = true;
  // Besides serving, this decides with the SII's mailbox whether a drive is allowed (see
  // image_of).
  std::optional<bool> coe;
  std::optional<bool> sdo_info;
  std::vector<DictionaryObject> objects;
  // Together with idns this decides whether SoE parameters are built and kept (see fill_device).
  std::optional<bool> soe;
  std::vector<Parameter> idns;
  std::optional<bool> foe;
  FoeSettings foe_settings;
  MailboxSettings mailbox;
  InputSettings inputs;
  bool check_fmmus = false;
  // None leaves the device without a drive; a value is checked and converted by drive_config.
  std::optional<DriveSettings> drive;
};

struct SiiSyncManagerFields {
  // SII sync manager fields copied into SiiSyncManager by sii_patch.
  uint16_t start = 0;
  uint16_t length = 0;
  uint8_t control = 0;
  uint8_t enable = 0;
  uint8_t type = 0;
};

struct SiiPdoEntryFields {
  // sii_patch copies these fields into SiiPdoEntry.
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint8_t bits = 0;
  uint8_t data_type = 0;
};

struct SiiPdoFields {
  // True for the TxPDO (inputs) category, false for RxPDO.
  bool inputs = false;
  uint16_t index = 0;
  uint8_t sync_manager = 0xFF;  // 0xFF: not assigned by default
  uint16_t flags = 0;
  std::vector<SiiPdoEntryFields> entries;
};

// Changes to an SII image; unset fields keep the image's.
struct SiiChanges {
  // Each optional is passed to SiiPatch unchanged, where nullopt keeps the image's value.
  std::optional<uint32_t> vendor_id, product_code, revision, serial;
  std::optional<std::string> name, order, group;
  // A set area replaces both the offset and the size; the two cannot be changed apart.
  std::optional<MailboxArea> rx_mailbox, tx_mailbox, boot_rx_mailbox, boot_tx_mailbox;
  std::optional<uint16_t> mailbox_protocols;
  std::optional<uint8_t> coe_details;
  std::optional<std::vector<SiiSyncManagerFields>> sync_managers;
  // An empty list is still a change: sii_patch turns it into an empty category, while None keeps
  // the image's.
  std::optional<std::vector<SiiPdoFields>> pdos;
};

struct SlaveInfo {
  // The name given in SlaveSetup, not a string from the SII.
  std::string name;
  uint32_t vendor_id = 0, product_code = 0, revision = 0, serial = 0;
  // Copied from the SII's first string as raw bytes.
  nb::bytes first_string = no_bytes();
  MailboxArea mailbox_rx, mailbox_tx;
  uint16_t mailbox_protocols = 0;
  // Read from the slave's AL status register through peek8.
  uint8_t al_status = 0;
  uint16_t al_status_code = 0;
  uint16_t station_address = 0;
  uint16_t alias = 0;
  bool device_emulation = false;
  uint8_t port_descriptor = 0;
  nb::bytes eeprom = no_bytes();
};

// Pulses of a SYNC signal.
struct SyncEventsInfo {
  // Copied from the slave's DcView by dc_info.
  uint64_t count = 0;
  uint64_t first_ns = 0, last_ns = 0;
};

// A slave's distributed clock now.
struct DcInfo {
  bool dc = false, reference = false;
  // None for a slave whose segment reports no propagation delay.
  std::optional<int64_t> propagation_delay_ns;
  uint64_t local_time_ns = 0, system_time_ns = 0, offset_ns = 0;
  uint32_t delay_ns = 0;
  int64_t difference_ns = 0, last_difference_ns = 0;
  uint64_t distributions = 0;
  double drift_ppm = 0, correction_ppm = 0;
  int16_t speed_counter_diff = 0;
  bool cyclic = false;
  // Filled from the clock's sync0 and sync1 counters in the order count, first_ns, last_ns.
  SyncEventsInfo sync0, sync1;
};

// Turns the engine's DcState into the bound record field by field; nothing is computed here.
DcInfo dc_info(const Segment::DcState& s) {
  DcInfo out;
  out.dc = s.dc;
  out.reference = s.reference;
  out.propagation_delay_ns = s.propagation_ns;
  const DcView& v = s.clock;
  out.local_time_ns = v.local_ns;
  out.system_time_ns = v.system_ns;
  out.offset_ns = v.offset_ns;
  out.delay_ns = v.delay_ns;
  out.difference_ns = v.difference_ns;
  out.last_difference_ns = v.last_difference_ns;
  out.distributions = v.distributions;
  out.drift_ppm = v.drift_ppm;
  out.correction_ppm = v.correction_ppm;
  out.speed_counter_diff = v.speed_counter_diff;
  out.cyclic = v.cyclic;
  // The brace lists follow SyncEventsInfo's field order: count, first_ns, last_ns.
  out.sync0 = {v.sync0.count, v.sync0.first_ns, v.sync0.last_ns};
  out.sync1 = {v.sync1.count, v.sync1.first_ns, v.sync1.last_ns};
  return out;
}

struct SegmentStats {
  // Copied one by one from Segment::Stats by PySegment::stats.
  uint64_t frames_in = 0, frames_out = 0, frames_lost = 0, frames_dropped = 0;
};

struct MailboxStats {
  // Copied from Device::MailboxStats, except queued, which comes from Device::queued().
  uint64_t requests = 0, duplicates = 0, replies = 0, repeats = 0, errors = 0, queued = 0;
};

struct MappedEntry {
  // One mapped object entry and its bit position in the sync manager's data.
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint32_t bits = 0;
  uint32_t bit_offset = 0;
};

struct SyncManagerLayout {
  // -1 until a sync manager is known; device_info copies the buffers only for 0-15.
  int sm = -1;
  bool outputs = false;
  uint32_t bits = 0;
  // device_info fills this from PdoMapped in the order index, subindex, bits, bit_offset.
  std::vector<MappedEntry> entries;
};

struct DeviceInfo {
  // What the application serves, as the Device reports it.
  bool coe = false, sdo_info = false, soe = false, foe = false;
  MailboxStats mailbox;
  // The write mailbox contents as the application last took them.
  nb::bytes last_request = no_bytes();
  std::vector<SyncManagerLayout> layout;
  std::map<int, nb::bytes> outputs, inputs;  // per sync manager
};

// Faults of a slave's SDO information server (sim/sdo_info.h SdoInfoFaults).
struct SdoInfoFaultSettings {
  // sdo_info_faults copies these fields into the device's SdoInfoFaults.
  bool endless_list = false;
  // Only 0 or the three response opcodes pass sdo_info_faults.
  uint8_t short_reply = 0;
  bool other_subindex = false;
  uint16_t name_length = 0;
  uint8_t error_request = 0;
  // None: the error applies to any index.
  std::optional<uint16_t> error_index;
  std::optional<uint8_t> error_subindex;
  // Defaults to the general abort code.
  uint32_t error_code = coe::kAbortGeneral;
};

// An event scheduled on a segment (Segment::Event).
struct SegmentEvent {
  // schedule accepts 0 to kLatestEventNs.
  int64_t at_ns = 0;
  int slave = 0;
  // Translated by action_of; an unknown name raises ValueError.
  std::string action = "power_cycle";
  // -1 unless the action concerns a cable.
  int port = -1;
  // Needed for "replace" only; pending_events never fills it back in.
  std::optional<SlaveSetup> device;
};

// The one table both action_of and action_name search, so each name maps to exactly one action and
// back.
constexpr std::array<std::pair<Segment::Action, const char*>, 6> kActionNames = {{
    {Segment::Action::kPowerCycle, "power_cycle"},
    {Segment::Action::kPowerOff, "power_off"},
    {Segment::Action::kPowerOn, "power_on"},
    {Segment::Action::kReplace, "replace"},
    {Segment::Action::kPullCable, "pull_cable"},
    {Segment::Action::kPlugCable, "plug_cable"},
}};

// Linear search of six entries; an unknown name raises ValueError listing the names. That message
// repeats the table and must change with it.
Segment::Action action_of(const std::string& name) {
  for (const auto& [action, text] : kActionNames)
    if (name == text) return action;
  throw nb::value_error("action: 'power_cycle', 'power_off', 'power_on', 'replace', 'pull_cable' or 'plug_cable'");
}

// Yields an empty string for an action missing from the table.
std::string action_name(Segment::Action action) {
  for (const auto& [a, text] : kActionNames)
    if (a == action) return text;
  return "";
}

// A frame as it comes back from the segment.
struct FrameAnswer {
  // The end the frame leaves at; process returns None rather than a record when the segment
  // reports a negative end.
  int end = 0;
  nb::bytes frame = no_bytes();
  // Copied from the engine's answer without conversion.
  int64_t delay_us = 0;
};

// Maps the five mode names to InputMode; anything else raises ValueError.
InputMode input_mode(const std::string& name) {
  if (name == "objects") return InputMode::kObjects;
  if (name == "mirror") return InputMode::kMirror;
  if (name == "counter") return InputMode::kCounter;
  if (name == "ramp") return InputMode::kRamp;
  if (name == "fixed") return InputMode::kFixed;
  throw nb::value_error("input mode: 'objects', 'mirror', 'counter', 'ramp' or 'fixed'");
}

// Keeps every byte, including zeros, so FoE names compare as on the wire.
std::string to_string(const nb::bytes& b) { return std::string(b.c_str(), b.size()); }

// None stays nullopt, while empty bytes becomes an empty vector, so a zero-length value stays
// distinct from no value.
std::optional<std::vector<uint8_t>> optional_vector(const std::optional<nb::bytes>& b) {
  if (!b) return std::nullopt;
  return to_vector(*b);
}

// Checks the settings and converts them into DriveConfig. Every failure raises ValueError before
// anything is built.
DriveConfig drive_config(const DriveSettings& s) {
  if (s.counts_per_revolution == 0) throw nb::value_error("drive: counts_per_revolution must be above 0");
  // The negated form !(x > 0) rejects NaN as well as zero and negative values.
  if (!(s.inertia > 0) || !(s.rated_torque > 0) || !(s.max_velocity > 0))
    throw nb::value_error("drive: inertia, rated_torque and max_velocity must be above 0");
  // NaN fails this test too, since both comparisons are false.
  if (!(s.step_us >= 10 && s.step_us <= 10'000)) throw nb::value_error("drive: step_us must be 10-10000");
  if (s.friction < 0 || s.ready_delay_ms < 0 || s.mode_switch_ms < 0)
    throw nb::value_error("drive: friction and times must not be below 0");
  // 0 and anything above 1024 are refused.
  if (s.max_pdo_bytes == 0 || s.max_pdo_bytes > 1024) throw nb::value_error("drive: max_pdo_bytes must be 1-1024");
  DriveConfig c;
  c.counts_per_revolution = s.counts_per_revolution;
  c.max_velocity_rpm = s.max_velocity;
  c.max_torque = s.max_torque;
  c.rated_torque_nm = s.rated_torque;
  c.inertia_kgm2 = s.inertia;
  c.friction_nm_s = s.friction;
  c.negative_limit = s.negative_limit;
  c.positive_limit = s.positive_limit;
  c.home_switch = s.home_switch;
  c.index_position = s.index_position;
  c.position = s.position;
  // Milliseconds become ns by multiplying by 1e6 and truncating: 20 ms gives 20000000 ns.
  c.ready_delay_ns = static_cast<int64_t>(s.ready_delay_ms * 1e6);
  c.mode_switch_ns = static_cast<int64_t>(s.mode_switch_ms * 1e6);
  c.mode = s.mode;
  // Given modes rebuild the mask from zero; None keeps the mask DriveConfig starts with. Every
  // listed mode must have a bit from cia402::mode_bit, and duplicates just set the same bit again.
  if (s.modes) {
    c.supported_modes = 0;
    for (int8_t m : *s.modes) {
      if (!cia402::mode_bit(m)) throw nb::value_error("drive modes: 1 (PP), 3 (PV), 4 (PT), 6 (HM), 8 (CSP), 9 (CSV), 10 (CST)");
      c.supported_modes |= cia402::mode_bit(m);
    }
  }
  // The power-up mode must lie in the mask unless it is 0. For example, modes [9] with mode 8 is
  // refused, because bit 8 is absent.
  if (c.mode != 0 && !(cia402::mode_bit(c.mode) & c.supported_modes))
    throw nb::value_error("drive: the mode at power-up must be one it supports");
  c.max_pdo_bytes = s.max_pdo_bytes;
  // 125 us becomes 125000 ns, truncating any fraction below a ns.
  c.step_ns = static_cast<int64_t>(s.step_us * 1000);
  return c;
}

// Maps the three fault names to DriveFault; anything else raises ValueError.
DriveFault drive_fault(const std::string& name) {
  if (name == "overcurrent") return DriveFault::kOvercurrent;
  if (name == "encoder_loss") return DriveFault::kEncoderLoss;
  if (name == "following_error") return DriveFault::kFollowingError;
  throw nb::value_error("drive faults: 'overcurrent', 'encoder_loss' or 'following_error'");
}

// Yields an empty string for a value outside the three cases.
const char* drive_fault_name(DriveFault f) {
  switch (f) {
    case DriveFault::kOvercurrent: return "overcurrent";
    case DriveFault::kEncoderLoss: return "encoder_loss";
    case DriveFault::kFollowingError: return "following_error";
  }
  return "";
}

// Copies a SlaveSetup into the DeviceConfig of the options being built. Any ValueError raised here
// drops those options in options_of, so no slave is half created.
void fill_device(DeviceConfig& d, const SlaveSetup& setup) {
  d.coe = setup.coe;
  d.sdo_info = setup.sdo_info;
  for (const DictionaryObject& object : setup.objects) {
    OdObject o;
    o.index = object.index;
    o.code = object.code;
    o.data_type = object.data_type;
    o.name = object.name;
    for (const ObjectEntry& entry : object.entries) {
      OdEntry e;
      e.subindex = entry.subindex;
      e.data_type = entry.data_type;
      e.bits = entry.bits;
      e.access = entry.access;
      e.mappable = entry.mappable;
      e.name = entry.name;
      e.value = to_vector(entry.value);
      // A fixed-length entry's value may be shorter than e.bytes() but not longer: a UINT16 entry
      // given 3 bytes is refused. Variable-length entries are not checked.
      if (!e.variable() && e.value.size() > e.bytes()) throw nb::value_error("object value longer than its type");
      e.backup = entry.backup;
      e.settings = entry.settings;
      e.unit = entry.unit;
      e.default_value = optional_vector(entry.default_value);
      e.minimum = optional_vector(entry.minimum);
      e.maximum = optional_vector(entry.maximum);
      o.entries.push_back(std::move(e));
    }
    d.objects.add(std::move(o));
  }
  // SoE parameters are built when soe is True or idns are given. With soe False the built set is
  // thrown away at the end; with soe None and some idns it is served.
  if (setup.soe.value_or(false) || !setup.idns.empty()) {
    std::vector<IdnSet> drives;
    for (const Parameter& p : setup.idns) {
      if (p.drive < 0 || p.drive > 7) throw nb::value_error("drive numbers are 0-7");
      while (static_cast<int>(drives.size()) <= p.drive) drives.push_back(default_drive_idns());
    }
    // soe True with no idns still yields one default drive.
    if (drives.empty()) drives.push_back(default_drive_idns());
    for (const Parameter& p : setup.idns) {
      Idn i;
      i.number = p.number;
      i.name = p.name;
      i.attribute = p.attribute;
      i.unit = p.unit;
      i.minimum = optional_vector(p.minimum);
      i.maximum = optional_vector(p.maximum);
      i.default_value = optional_vector(p.default_value);
      i.value = to_vector(p.value);
      i.max_list_bytes = p.max_list_bytes;
      // operator[] adds the IDN or replaces a default one of the same number; a later Parameter
      // with the same drive and number wins.
      drives[static_cast<std::size_t>(p.drive)][p.number] = std::move(i);
    }
    // value_or(true) makes None mean "serve", because this block runs only when something asked
    // for SoE.
    if (setup.soe.value_or(true)) d.soe = std::move(drives);
  }
  d.foe = setup.foe;
  const FoeSettings& f = setup.foe_settings;
  for (const FoeFile& file : f.files) {
    const std::string name = to_string(file.name);
    // check_name returns a true value for a name that is not plain, and such a name raises
    // ValueError before anything is stored.
    if (FoeServer::check_name(name)) throw nb::value_error(("FoE file name is not a plain file name: " + name).c_str());
    // A repeated name overwrites the earlier file's data.
    d.foe_files.files[name] = to_vector(file.data);
  }
  d.foe_files.folder = f.folder;
  d.foe_files.password = f.password;
  d.foe_files.max_file_bytes = f.max_size;
  d.foe_files.busy.first = f.busy_first;
  d.foe_files.busy.every = f.busy_every;
  // Microseconds become ns by multiplying by 1000 and truncating.
  d.foe_files.busy.after_request_ns = static_cast<int64_t>(f.busy_us * 1000);
  d.foe_files.refuse_all = f.refuse;
  d.foe_files.refuse = f.refuse_files;
  d.foe_files.boot_only = f.boot_only;
  d.foe_files.boot_strict = f.boot_strict;
  // Microseconds become ns by multiplying by 1000 and truncating.
  d.mailbox_delay_ns = static_cast<int64_t>(setup.mailbox.delay_us * 1000);
  d.complete_access = setup.mailbox.complete_access;
  d.complete_access_unpadded = setup.mailbox.complete_access_unpadded;
  d.serve_duplicates = setup.mailbox.serve_duplicates;
  d.check_fmmus = setup.check_fmmus;
  // drive_config may raise here, after the rest of d is filled; d is dropped with the exception.
  if (setup.drive) d.drive = drive_config(*setup.drive);
  // An unknown mode name raises ValueError here, when the slave is added.
  d.input_mode = input_mode(setup.inputs.mode);
  d.input_step = setup.inputs.step;
  d.fixed_inputs = to_vector(setup.inputs.data);
}

// Only the fields that are set override the model; the rest keep EscModel's values.
void fill_esc(EscModel& esc, const EscSettings& s) {
  if (s.type) esc.type = *s.type;
  if (s.fmmus) esc.fmmus = *s.fmmus;
  if (s.sync_managers) esc.sync_managers = *s.sync_managers;
  if (s.ram_kb) esc.ram_kb = *s.ram_kb;
  if (s.dc) esc.dc = *s.dc;
  if (s.eeprom_read8) esc.eeprom_read8 = *s.eeprom_read8;
  // The ports are copied into a local array first, so a bad code leaves esc.ports unchanged.
  if (s.ports) {
    if (s.ports->size() != 4) throw nb::value_error("ports: four port codes expected");
    std::array<uint8_t, 4> p{};
    for (int i = 0; i < 4; ++i) {
      // Each code must not exceed reg::kPortMii.
      if ((*s.ports)[i] > reg::kPortMii) throw nb::value_error("ports: codes are 0 (none), 2 (EBUS) or 3 (MII)");
      p[i] = (*s.ports)[i];
    }
    esc.ports = p;
  }
}

// Translates the bound record into SiiPatch. Unset optionals pass through as nullopt, so
// derive_image keeps the image's values for them.
SiiPatch sii_patch(const SiiChanges& c) {
  SiiPatch p;
  p.vendor_id = c.vendor_id;
  p.product_code = c.product_code;
  p.revision = c.revision;
  p.serial = c.serial;
  p.name = c.name;
  p.order = c.order;
  p.group = c.group;
  // A set area writes both the offset and the size of the patch.
  if (c.rx_mailbox) {
    p.rx_mailbox_offset = c.rx_mailbox->offset;
    p.rx_mailbox_size = c.rx_mailbox->size;
  }
  if (c.tx_mailbox) {
    p.tx_mailbox_offset = c.tx_mailbox->offset;
    p.tx_mailbox_size = c.tx_mailbox->size;
  }
  if (c.boot_rx_mailbox) {
    p.boot_rx_mailbox_offset = c.boot_rx_mailbox->offset;
    p.boot_rx_mailbox_size = c.boot_rx_mailbox->size;
  }
  if (c.boot_tx_mailbox) {
    p.boot_tx_mailbox_offset = c.boot_tx_mailbox->offset;
    p.boot_tx_mailbox_size = c.boot_tx_mailbox->size;
  }
  p.mailbox_protocols = c.mailbox_protocols;
  p.coe_details = c.coe_details;
  if (c.sync_managers) {
    // emplace() creates an empty list even for an empty input, so [] clears the category while
    // None keeps it.
    p.sync_managers.emplace();
    for (const SiiSyncManagerFields& sm : *c.sync_managers) {
      SiiSyncManager out;
      out.start = sm.start;
      out.length = sm.length;
      out.control = sm.control;
      out.enable = sm.enable;
      out.type = sm.type;
      p.sync_managers->push_back(out);
    }
  }
  if (c.pdos) {
    // emplace() marks both PDO categories as replaced, including when the given list is empty.
    p.pdos.emplace();
    for (const SiiPdoFields& given : *c.pdos) {
      SiiPdo pdo;
      pdo.inputs = given.inputs;
      pdo.index = given.index;
      pdo.sync_manager = given.sync_manager;
      pdo.flags = given.flags;
      for (const SiiPdoEntryFields& e : given.entries) {
        SiiPdoEntry entry;
        entry.index = e.index;
        entry.subindex = e.subindex;
        entry.data_type = e.data_type;
        entry.bits = e.bits;
        pdo.entries.push_back(entry);
      }
      p.pdos->push_back(std::move(pdo));
    }
  }
  // The patch is returned by value; nothing in it refers to the Python objects.
  return p;
}

// Events lie far enough from the end of int64 to add the start time to them.
constexpr int64_t kLatestEventNs = int64_t{1} << 60;

// Owns one segment and the bridge to adapters. The bridge shares the segment through the
// shared_ptr. Methods check the slave index first and reach the slave only inside
// segment_->with_slave callbacks.
class PySegment {
 public:
  // Members are initialised in declaration order, so segment_ exists before the bridge is built
  // from it.
  PySegment() : segment_(std::make_shared<Segment>()), bridge_(std::make_unique<Bridge>(segment_)) {}
  // Adapters are detached before the members go; bridge_ is then destroyed before segment_ because
  // it is declared later.
  ~PySegment() { bridge_->detach_all(); }

  // The SII image of a setup, checked against what the setup asks of it.
  static SiiImage image_of(const SlaveSetup& setup) {
    // Parses the image here, before any slave is touched, so a bad image fails without changing
    // the segment.
    SiiImage sii(to_vector(setup.image));
    // CoE needs a mailbox in the SII. With one, setup.coe decides, and None falls back to the
    // SII's CoE protocol bit. coe True without a mailbox still gives false.
    const bool coe = sii.has_mailbox() && setup.coe.value_or((sii.mailbox_protocols() & mbx::kProtocolCoe) != 0);
    // A drive is refused unless CoE results, since its objects are reached through CoE.
    if (setup.drive && !coe) throw nb::value_error("a drive needs CoE (a mailbox and CoE served)");
    return sii;
  }

  // Returns the new slave's index, which the other methods take as `slave`.
  int add_slave(const SlaveSetup& setup) {
    SiiImage sii = image_of(setup);
    // With attach, append plugs the slave in at parent and port (-1 meaning the defaults);
    // otherwise it is added without a cable.
    const int index = setup.attach ? segment_->append(std::move(sii), options_of(setup), setup.parent, setup.port)
                                   : segment_->add_slave(std::move(sii), options_of(setup));
    // A negative index from the segment means no free port was found.
    if (index < 0) throw nb::value_error("no free port to plug the slave into");
    return index;
  }

  // Another device at a slave's place; false when it lacks a port in use there.
  bool replace_slave(int slave, const SlaveSetup& setup) {
    // The index is checked before the image is parsed; a bad setup raises ValueError, while a
    // missing port gives false.
    check(slave);
    return segment_->replace(slave, image_of(setup), options_of(setup));
  }

  // Validates the event fully before handing it over, so a refused event never reaches the
  // segment's queue.
  bool schedule(const SegmentEvent& e) {
    check(e.slave);
    // Events lie from 0 to 2**60 ns after the start, leaving room to add the start time without
    // overflow.
    if (e.at_ns < 0 || e.at_ns > kLatestEventNs) throw nb::value_error("an event's time lies within 0 and 2**60 ns");
    Segment::Event event;
    event.at_ns = e.at_ns;
    event.slave = e.slave;
    event.action = action_of(e.action);
    event.port = e.port;
    if (event.action == Segment::Action::kReplace) {
      if (!e.device) throw nb::value_error("a replacement needs the device");
      // The replacement is built now, so a bad device raises at schedule time, not when the event
      // fires; the const shared_ptr lets the segment hold it.
      event.device = std::make_shared<const Segment::Replacement>(
          Segment::Replacement{image_of(*e.device), options_of(*e.device)});
    }
    return segment_->schedule(std::move(event));
  }

  // Lists queued events; the replacement device is not returned, so `device` reads None for each.
  std::vector<SegmentEvent> pending_events() {
    std::vector<SegmentEvent> out;
    for (const Segment::Event& e : segment_->pending_events()) {
      SegmentEvent event;
      event.at_ns = e.at_ns;
      event.slave = e.slave;
      event.action = action_name(e.action);
      event.port = e.port;
      out.push_back(std::move(event));
    }
    return out;
  }

  // Builds SlaveOptions from a setup; every microsecond value becomes ns by multiplying by 1000
  // and truncating.
  static SlaveOptions options_of(const SlaveSetup& setup) {
    SlaveOptions o;
    fill_device(o.device, setup);
    o.name = setup.name;
    o.alias = setup.alias;
    if (setup.eeprom_busy_us) o.eeprom_busy_ns = static_cast<int64_t>(*setup.eeprom_busy_us * 1000);
    if (setup.al_transition_us) o.al_transition_ns = static_cast<int64_t>(*setup.al_transition_us * 1000);
    o.device_emulation = setup.device_emulation;
    fill_esc(o.esc, setup.esc);
    o.dc.drift_ppm = setup.dc.drift_ppm;
    o.dc.uptime_ns = setup.dc.uptime_ns;
    // Validation runs after the fields are copied, but a throw discards o, so nothing partial
    // escapes.
    if (setup.dc.drift_ppm) check_drift(*setup.dc.drift_ppm);
    if (setup.dc.uptime_ns && *setup.dc.uptime_ns < 0) throw nb::value_error("uptime_ns must not be negative");
    // A given delay must not be negative; an unset one takes the fallback.
    const auto delay = [](const std::optional<int64_t>& given, int64_t fallback) {
      if (given && *given < 0) throw nb::value_error("delays must not be negative");
      return given.value_or(fallback);
    };
    o.delays.forward_ns = delay(setup.delays.forward_ns, kDefaultForwardNs);
    o.delays.processing_ns = delay(setup.delays.processing_ns, kDefaultProcessingNs);
    o.delays.cable_ns = delay(setup.delays.cable_ns, kDefaultCableNs);
    return o;
  }

  // The segment works on the frame in place and Python bytes cannot change, so the frame is copied
  // into a buffer first.
  std::optional<FrameAnswer> process(nb::bytes frame, int end) {
    std::vector<uint8_t> buffer(reinterpret_cast<const uint8_t*>(frame.c_str()),
                                reinterpret_cast<const uint8_t*>(frame.c_str()) + frame.size());
    Segment::Answer answer;
    {
      // The GIL is released while the segment runs; only the C++ buffer is touched inside this
      // block.
      nb::gil_scoped_release release;
      answer = segment_->process(buffer.data(), buffer.size(), end);
    }
    // A negative end means the frame came out nowhere, and Python gets None.
    if (answer.end < 0) return std::nullopt;
    FrameAnswer out;
    out.end = answer.end;
    // The returned frame is the buffer as the segment left it, not the input.
    out.frame = to_bytes(buffer);
    out.delay_us = answer.delay_us;
    return out;
  }

  // Processes `count` copies of a frame; returns the seconds it took.
  double bench(nb::bytes frame, int64_t count) {
    // The frame is copied while the GIL is still held, since frame is a Python object.
    const std::vector<uint8_t> original(reinterpret_cast<const uint8_t*>(frame.c_str()),
                                        reinterpret_cast<const uint8_t*>(frame.c_str()) + frame.size());
    nb::gil_scoped_release release;
    // The working buffer has the same size as the original, so the per-iteration copy always fits.
    std::vector<uint8_t> buffer = original;
    const auto start = std::chrono::steady_clock::now();
    // Each round restores the original bytes first, since processing rewrites the buffer; without
    // that, later rounds would process an already answered frame. A count of 0 or below skips the
    // loop.
    for (int64_t i = 0; i < count; ++i) {
      std::copy(original.begin(), original.end(), buffer.begin());
      segment_->process(buffer.data(), buffer.size(), 0);
    }
    // Elapsed steady_clock time in seconds, as a double.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  nb::bytes read(int slave, uint32_t address, uint32_t length) {
    check(slave);
    // Only length is bounded, at reg::kAddressSpace; the address is passed on unchecked.
    if (length > reg::kAddressSpace) throw nb::value_error("length beyond the 64 KiB address space");
    std::vector<uint8_t> out(length);
    segment_->read(slave, address, out.data(), out.size());
    return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
  }

  void write(int slave, uint32_t address, nb::bytes data) {
    check(slave);
    segment_->write(slave, address, reinterpret_cast<const uint8_t*>(data.c_str()), data.size());
  }

  // Gathers the SII identity, mailbox words, registers and EEPROM inside one with_slave call, so
  // every field comes from the same moment.
  SlaveInfo slave_info(int slave) {
    check(slave);
    SlaveInfo info;
    segment_->with_slave(slave, [&info](Esc& esc) {
      const SiiImage& sii = esc.sii();
      info.name = esc.options().name;
      info.vendor_id = sii.vendor_id();
      info.product_code = sii.product_code();
      info.revision = sii.revision();
      info.serial = sii.serial();
      info.first_string = to_bytes(sii.first_string().data(), sii.first_string().size());
      info.mailbox_rx = {sii.rx_mailbox_offset(), sii.rx_mailbox_size()};
      info.mailbox_tx = {sii.tx_mailbox_offset(), sii.tx_mailbox_size()};
      info.mailbox_protocols = sii.mailbox_protocols();
      // Status, code, alias and port descriptor are read from the slave's registers through peek,
      // not from the SII.
      info.al_status = esc.peek8(reg::kAlStatus);
      info.al_status_code = esc.peek16(reg::kAlStatusCode);
      info.station_address = esc.station_address();
      info.alias = esc.peek16(reg::kStationAlias);
      info.device_emulation = esc.device_emulation();
      info.port_descriptor = esc.peek8(reg::kPortDescriptor);
      info.eeprom = to_bytes(esc.eeprom());
    });
    return info;
  }

  void set_eeprom_busy_us(int slave, double us) {
    check(slave);
    // Microseconds become ns by multiplying by 1000 and truncating.
    segment_->with_slave(slave, [us](Esc& esc) { esc.set_eeprom_busy_ns(static_cast<int64_t>(us * 1000)); });
  }
  void set_al_transition_us(int slave, double us) {
    check(slave);
    // Microseconds become ns by multiplying by 1000 and truncating.
    segment_->with_slave(slave, [us](Esc& esc) { esc.set_al_transition_ns(static_cast<int64_t>(us * 1000)); });
  }

  SegmentStats stats() {
    const Segment::Stats s = segment_->stats();
    SegmentStats out;
    out.frames_in = s.frames_in;
    out.frames_out = s.frames_out;
    out.frames_lost = s.frames_lost;
    out.frames_dropped = s.frames_dropped;
    return out;
  }

  // The bridge's result is returned as is.
  bool attach(const std::string& name, int end) { return bridge_->attach(end, name); }
  // A negative end detaches every adapter, which is the Python default of -1.
  void detach(int end) {
    if (end < 0)
      bridge_->detach_all();
    else
      bridge_->detach(end);
  }
  std::string adapter_name(int end) const { return bridge_->name(end); }

  // Serves this engine's segment without echo; blocks until interrupted or failing.
  void serve(const std::string& iface, int poll_ms) { run_server(segment_.get(), iface, false, poll_ms); }

  // Blocks in sim::serve with the GIL released. The keep_running callback reacquires it to poll
  // for signals, so Ctrl-C stops the loop. A pending Python exception wins over the return code.
  static void run_server(Segment* segment, const std::string& iface, bool echo, int poll_ms) {
    ServeOptions options;
    options.iface = iface;
    options.echo = echo;
    options.poll_ms = poll_ms;
    bool interrupted = false;
    options.keep_running = [&interrupted] {
      // serve calls this from its loop while the GIL is released, so the GIL must be taken before
      // PyErr_CheckSignals.
      nb::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        return false;
      }
      return true;
    };
    std::string error;
    int rc;
    {
      nb::gil_scoped_release release;
      rc = sim::serve(segment, options, &error);
    }
    // PyErr_CheckSignals left the exception (e.g. KeyboardInterrupt) set; python_error() raises
    // that same exception.
    if (interrupted) throw nb::python_error();
    // A non-zero return becomes a RuntimeError carrying serve's error text.
    if (rc != 0) throw std::runtime_error(error);
  }

  // ---- the application of a slave ----
  template <class F>
  void with_device(int slave, F&& f) {
    // Runs f with the slave's Esc and Device inside with_slave. When the slave has no application,
    // the lambda only records that, and the ValueError is raised after with_slave has returned.
    check(slave);
    bool ok = true;
    segment_->with_slave(slave, [&](Esc& esc) {
      // device_of yields null for a slave without an application.
      Device* d = device_of(esc);
      if (!d) {
        ok = false;
        return;
      }
      f(esc, *d);
    });
    if (!ok) throw nb::value_error("the slave runs no device application");
  }

  // The value is copied while inside with_slave; a missing index or subindex gives None.
  nb::object od_value(int slave, uint16_t index, uint8_t subindex) {
    std::optional<std::vector<uint8_t>> v;
    with_device(slave, [&](Esc&, Device& d) {
      if (const OdEntry* e = d.od().entry(index, subindex)) v = e->value;
    });
    return v ? nb::object(to_bytes(*v)) : nb::none();
  }
  // Fixed-length entries are resized to their byte size. A UINT32 given b"\x01" becomes 01 00 00
  // 00, and 6 bytes keep the first 4. Variable-length entries take the value as given. A missing
  // entry raises KeyError.
  void set_od_value(int slave, uint16_t index, uint8_t subindex, nb::bytes value) {
    bool found = true;
    with_device(slave, [&](Esc&, Device& d) {
      OdEntry* e = d.od().entry(index, subindex);
      if (!e) {
        found = false;
        return;
      }
      std::vector<uint8_t> v = to_vector(value);
      if (!e->variable()) v.resize(e->bytes(), 0);
      e->value = std::move(v);
    });
    if (!found) throw nb::key_error("no such object entry");
  }
  // Copies the whole dictionary, including values, into DictionaryObject records in the order
  // od().objects() yields them.
  std::vector<DictionaryObject> objects(int slave) {
    std::vector<DictionaryObject> out;
    with_device(slave, [&](Esc&, Device& d) {
      for (const auto& [index, o] : d.od().objects()) {
        DictionaryObject object;
        object.index = index;
        object.code = o.code;
        object.data_type = o.data_type;
        object.name = o.name;
        for (const OdEntry& e : o.entries) {
          ObjectEntry entry;
          entry.subindex = e.subindex;
          entry.data_type = e.data_type;
          entry.bits = e.bits;
          entry.access = e.access;
          entry.mappable = e.mappable;
          entry.name = e.name;
          entry.value = to_bytes(e.value);
          entry.backup = e.backup;
          entry.settings = e.settings;
          entry.unit = e.unit;
          if (e.default_value) entry.default_value = to_bytes(*e.default_value);
          if (e.minimum) entry.minimum = to_bytes(*e.minimum);
          if (e.maximum) entry.maximum = to_bytes(*e.maximum);
          object.entries.push_back(std::move(entry));
        }
        out.push_back(std::move(object));
      }
    });
    return out;
  }
  // None when the slave serves no SoE, has no such drive or no such IDN; the three cases cannot be
  // told apart.
  nb::object idn_value(int slave, int drive, uint16_t number) {
    std::optional<std::vector<uint8_t>> v;
    with_device(slave, [&](Esc&, Device& d) {
      IdnSet* s = d.soe() ? d.soe()->drive(drive) : nullptr;
      if (!s) return;
      auto it = s->find(number);
      if (it != s->end()) v = it->second.value;
    });
    return v ? nb::object(to_bytes(*v)) : nb::none();
  }
  // found stays false in each of those cases and becomes KeyError. A found value is stored as
  // given, with no length or attribute check.
  void set_idn_value(int slave, int drive, uint16_t number, nb::bytes value) {
    bool found = false;
    with_device(slave, [&](Esc&, Device& d) {
      IdnSet* s = d.soe() ? d.soe()->drive(drive) : nullptr;
      if (!s) return;
      auto it = s->find(number);
      if (it == s->end()) return;
      it->second.value = to_vector(value);
      found = true;
    });
    if (!found) throw nb::key_error("no such parameter");
  }
  void emergency(int slave, uint16_t code, uint8_t error_register, nb::bytes data, bool before_next_reply) {
    // More than 5 bytes are refused before any slave lookup.
    if (data.size() > 5) throw nb::value_error("emergency data: at most 5 bytes");
    std::array<uint8_t, 5> d{};
    // The data is zero-padded to 5 bytes: b"\x12" becomes 12 00 00 00 00.
    std::copy_n(reinterpret_cast<const uint8_t*>(data.c_str()), data.size(), d.begin());
    with_device(slave, [&](Esc&, Device& dev) {
      // before_next_reply asks the device to send this ahead of its next reply; otherwise it joins
      // the device's queue.
      if (before_next_reply)
        dev.emergency_before_next_reply(code, error_register, d);
      else
        dev.queue_emergency(code, error_register, d);
    });
  }
  void inject_mailbox(int slave, nb::bytes raw, bool replace_next_reply) {
    // The raw bytes are handed to the device as is, with no mailbox header check.
    with_device(slave, [&](Esc&, Device& d) { d.inject(to_vector(raw), replace_next_reply); });
  }
  void sdo_faults(int slave, bool endless_upload, bool wrong_toggle) {
    // Both flags are set on every call, so omitting one is not possible; False switches it off.
    with_device(slave, [&](Esc&, Device& d) {
      d.sdo_faults().endless_upload = endless_upload;
      d.sdo_faults().wrong_toggle = wrong_toggle;
    });
  }
  std::vector<FoeFile> foe_files(int slave) {
    std::vector<FoeFile> out;
    with_device(slave, [&](Esc&, Device& d) {
      // Names are returned as bytes, as on the wire.
      for (const auto& [name, data] : d.foe().files()) out.push_back({to_bytes(name.data(), name.size()), to_bytes(data)});
    });
    return out;
  }
  nb::object foe_file(int slave, nb::bytes name) {
    std::optional<std::vector<uint8_t>> v;
    // None when the server holds no file of that name.
    with_device(slave, [&](Esc&, Device& d) { v = d.foe().file(to_string(name)); });
    return v ? nb::object(to_bytes(*v)) : nb::none();
  }
  void set_foe_file(int slave, nb::bytes name, nb::bytes data) {
    const std::string n = to_string(name);
    // The same name check as fill_device, done before the slave lookup, so a bad name changes
    // nothing.
    if (FoeServer::check_name(n)) throw nb::value_error(("FoE file name is not a plain file name: " + n).c_str());
    with_device(slave, [&](Esc&, Device& d) { d.foe().set_file(n, to_vector(data)); });
  }
  void foe_faults(int slave, const FoeFaultSettings& f) {
    // All six fault settings are overwritten at once; a field left at 0 or False turns its fault
    // off.
    with_device(slave, [&](Esc&, Device& d) {
      FoeFaults& faults = d.foe().faults();
      faults.lose_data_reply = f.lose_data_reply;
      faults.lose_ack = f.lose_ack;
      faults.stop_after = f.stop_after;
      faults.wrong_packet_number = f.wrong_packet_number;
      faults.endless = f.endless;
      faults.truncated_error_text = f.truncated_error_text;
    });
  }
  FoeCounts foe_stats(int slave) {
    FoeCounts out;
    with_device(slave, [&](Esc&, Device& d) {
      const FoeStats& s = d.foe().stats();
      // The brace list follows FoeCounts' field order exactly.
      out = {s.read_requests, s.write_requests, s.data_received, s.data_sent, s.acks_received, s.acks_sent,
             s.busy_sent, s.errors_received, s.errors_sent, s.files_read, s.files_written, s.withheld};
    });
    return out;
  }
  std::vector<FoeMessage> foe_packets(int slave) {
    std::vector<FoeMessage> out;
    with_device(slave, [&](Esc&, Device& d) {
      // One FoeMessage per packet in the order the server recorded them.
      for (const FoePacket& p : d.foe().packets()) out.push_back({p.from_master, p.opcode, p.value, p.bytes});
    });
    return out;
  }
  void sdo_info_faults(int slave, const SdoInfoFaultSettings& f) {
    // The opcodes are validated before the device is touched, so a bad value changes nothing.
    if (f.short_reply != 0 && f.short_reply != sdoinfo::kListResponse && f.short_reply != sdoinfo::kObjectResponse &&
        f.short_reply != sdoinfo::kEntryResponse)
      throw nb::value_error("short_reply: opcode 2, 4 or 6 (0: none)");
    if (f.error_request != 0 && f.error_request != sdoinfo::kListRequest &&
        f.error_request != sdoinfo::kObjectRequest && f.error_request != sdoinfo::kEntryRequest)
      throw nb::value_error("error_request: opcode 1, 3 or 5 (0: none)");
    // Every field is overwritten, so a call with defaults turns every fault off.
    with_device(slave, [&](Esc&, Device& d) {
      SdoInfoFaults& out = d.sdo_info_faults();
      out.endless_list = f.endless_list;
      out.short_reply = f.short_reply;
      out.other_subindex = f.other_subindex;
      out.name_length = f.name_length;
      out.error_request = f.error_request;
      out.error_index = f.error_index;
      out.error_subindex = f.error_subindex;
      out.error_code = f.error_code;
    });
  }
  void set_inputs(int slave, const InputSettings& inputs) {
    // The mode name is checked before the slave lookup.
    const InputMode m = input_mode(inputs.mode);
    with_device(slave, [&](Esc&, Device& d) {
      // Mode "fixed" takes the data and ignores step; the other modes take step and ignore the
      // data.
      if (m == InputMode::kFixed)
        d.set_fixed_inputs(to_vector(inputs.data));
      else
        d.set_input_mode(m, inputs.step);
    });
  }
  // Reports what the application serves, its mailbox counts and its process data layout. Output
  // and input buffers are copied for each layout whose sync manager is 0-15.
  DeviceInfo device_info(int slave) {
    DeviceInfo out;
    with_device(slave, [&](Esc& esc, Device& d) {
      out.coe = d.serves_coe();
      out.sdo_info = d.serves_sdo_info();
      out.soe = d.serves_soe();
      out.foe = d.serves_foe();
      const Device::MailboxStats& m = d.mailbox_stats();
      out.mailbox.requests = m.requests;
      out.mailbox.duplicates = m.duplicates;
      out.mailbox.replies = m.replies;
      out.mailbox.repeats = m.repeats;
      out.mailbox.errors = m.errors;
      // queued comes from the device's queue, not from its MailboxStats.
      out.mailbox.queued = d.queued();
      out.last_request = to_bytes(d.last_request());
      for (const SmLayout& l : d.layout(esc)) {
        SyncManagerLayout layout;
        layout.sm = l.sm;
        layout.outputs = l.outputs;
        layout.bits = l.bits;
        for (const PdoMapped& e : l.entries) layout.entries.push_back({e.index, e.subindex, e.bits, e.bit_offset});
        out.layout.push_back(std::move(layout));
        // insert_or_assign lets a later layout with the same sync manager replace the earlier
        // buffers.
        if (l.sm >= 0 && l.sm < 16) {
          out.outputs.insert_or_assign(l.sm, to_bytes(d.outputs(l.sm)));
          out.inputs.insert_or_assign(l.sm, to_bytes(d.inputs(l.sm)));
        }
      }
    });
    return out;
  }

  // ---- the CiA 402 drive of a slave ----
  template <class F>
  void with_drive(int slave, F&& f) {
    // Same pattern as with_device, one level down: "no drive" is raised after the callbacks
    // return.
    bool ok = true;
    with_device(slave, [&](Esc&, Device& d) {
      if (!d.drive())
        ok = false;
      else
        f(*d.drive());
    });
    if (!ok) throw nb::value_error("the slave runs no drive");
  }
  // Unlike the other drive methods, a slave without a drive gives None here instead of ValueError;
  // the facts are copied inside with_device.
  std::optional<DriveInfo> drive_info(int slave) {
    std::optional<DriveFacts> facts;
    with_device(slave, [&](Esc&, Device& d) {
      if (d.drive()) facts = d.drive()->facts();
    });
    if (!facts) return std::nullopt;
    DriveInfo out;
    out.state = drive_state_name(facts->state);
    out.statusword = facts->statusword;
    out.controlword = facts->controlword;
    out.mode = facts->mode;
    out.position = facts->position;
    out.load_position = facts->load_position;
    out.velocity = facts->velocity;
    out.demand = facts->demand;
    out.following_error = facts->following_error;
    out.torque = facts->torque;
    out.error_code = facts->error_code;
    out.digital_inputs = facts->digital_inputs;
    out.homed = facts->homed;
    out.sync0_samples = facts->sync0_samples;
    out.frame_samples = facts->frame_samples;
    // Each active fault cause is listed by name.
    for (DriveFault f : facts->causes) out.faults.push_back(drive_fault_name(f));
    return out;
  }
  void drive_fault(int slave, const std::string& fault, bool active) {
    // The fault name is checked before the slave lookup.
    const std::optional<DriveFault> f = fault.empty() ? std::nullopt : std::optional(sim::drive_fault(fault));
    // Four cases: a name with active injects it; a name without active clears it; no name clears
    // all; no name with active is refused.
    if (!f && active) throw nb::value_error("name the fault to inject");
    with_drive(slave, [&](Drive& d) {
      if (!f)
        d.clear_all();
      else if (active)
        d.inject(*f);
      else
        d.clear(*f);
    });
  }
  void drive_load(int slave, double torque, std::optional<double> position) {
    with_drive(slave, [&](Drive& d) {
      // The load torque is set on every call; the load is moved only when a position is given.
      d.set_load_torque(torque);
      if (position) d.move_load(*position);
    });
  }
  void drive_switches(int slave, std::optional<int32_t> negative, std::optional<int32_t> positive,
                      std::optional<int32_t> home) {
    with_drive(slave, [&](Drive& d) {
      // All three switches are set on every call, with None passed through to the drive as is.
      d.set_limits(negative, positive);
      d.set_home_switch(home);
    });
  }
  void drive_supply(int slave, bool main_power, bool warning) {
    with_drive(slave, [&](Drive& d) {
      // Both supply flags are set on every call.
      d.set_main_power(main_power);
      d.set_warning(warning);
    });
  }

  nb::bytes peek(int slave, uint32_t address, uint32_t length) {
    check(slave);
    // Same bound as read; the address is not checked.
    if (length > reg::kAddressSpace) throw nb::value_error("length beyond the 64 KiB address space");
    std::vector<uint8_t> out(length);
    // Reads through the slave's Esc inside with_slave, where read goes through segment_->read.
    segment_->with_slave(slave, [&](Esc& esc) { esc.peek(address, out.data(), out.size()); });
    return to_bytes(out);
  }

  DcInfo dc_state(int slave) {
    check(slave);
    return dc_info(segment_->dc_state(slave));
  }
  // One DcInfo for each state the segment reports, in its order.
  std::vector<DcInfo> dc_states() {
    std::vector<DcInfo> out;
    for (const Segment::DcState& s : segment_->dc_states()) out.push_back(dc_info(s));
    return out;
  }
  // The negated range test also rejects NaN, which fails both comparisons.
  static void check_drift(double ppm) {
    if (!(ppm >= -10'000 && ppm <= 10'000)) throw nb::value_error("drift_ppm must lie within +-10000 ppm");
  }

  // Gives the lambdas in bind_sim direct access to the engine; each one calls check first where it
  // takes a slave.
  Segment& segment() { return *segment_; }
  void check(int slave) const {
    // Valid indexes are 0 to slave_count() - 1; anything else raises IndexError.
    if (slave < 0 || slave >= segment_->slave_count()) throw nb::index_error("no such slave");
  }

 private:
  // Shared with the bridge, which holds the segment too.
  std::shared_ptr<Segment> segment_;
  std::unique_ptr<Bridge> bridge_;
};

// A manual clock stays far from the ends of int64, where time differences would overflow.
constexpr int64_t kLatestTimeNs = int64_t{1} << 62;

// Maps the two names to DropPoint; the Python default is "answer".
DropPoint drop_point(const std::string& where) {
  if (where == "request") return DropPoint::Request;
  if (where == "answer") return DropPoint::Answer;
  throw nb::value_error("where: 'request' or 'answer'");
}

// ---- binding the records ----

using velmora::py::field;
using velmora::py::record;

// A record's defaults are turned into Python objects when it is bound, so a record used as a field
// type is bound before the record holding it. For example, ObjectEntry comes before
// DictionaryObject and MailboxArea before SlaveInfo. Some Python names differ from the C++ struct
// names, e.g. FoeStats for FoeCounts.
void bind_records(nb::module_& s) {
  record(s, "MailboxArea", "A mailbox area of the SII.",
         field("offset", &MailboxArea::offset, "Start address in the slave's memory."),
         field("size", &MailboxArea::size, "Size in bytes."));
  record(s, "ObjectEntry", "One entry (subindex) of a dictionary object.",
         field("subindex", &ObjectEntry::subindex),
         field("data_type", &ObjectEntry::data_type, "CoE data type code."),
         field("bits", &ObjectEntry::bits, "Size in bits; for variable-length types the largest size."),
         field("access", &ObjectEntry::access,
               "Access bits: 0-2 read in PRE-OP/SAFE-OP/OP, 3-5 write in PRE-OP/SAFE-OP/OP."),
         field("mappable", &ObjectEntry::mappable, "0: not mappable, 1: into RxPDOs, 2: into TxPDOs, 3: both."),
         field("name", &ObjectEntry::name),
         field("value", &ObjectEntry::value, "Current value, little-endian."),
         field("backup", &ObjectEntry::backup, "Stored for device replacement (SDO information)."),
         field("settings", &ObjectEntry::settings, "A startup parameter (SDO information)."),
         field("unit", &ObjectEntry::unit, "Unit type SDO information gives; None: none."),
         field("default_value", &ObjectEntry::default_value, "Default SDO information gives; None: none."),
         field("minimum", &ObjectEntry::minimum, "Minimum SDO information gives; None: none."),
         field("maximum", &ObjectEntry::maximum, "Maximum SDO information gives; None: none."));
  record(s, "DictionaryObject", "One object of a CoE object dictionary.",
         field("index", &DictionaryObject::index),
         field("code", &DictionaryObject::code, "Object code: 7 variable, 8 array, 9 record."),
         field("data_type", &DictionaryObject::data_type,
               "Data type of the object as SDO information gives it; 0: that of its entries."),
         field("name", &DictionaryObject::name),
         field("entries", &DictionaryObject::entries, "The entries (ObjectEntry) by subindex."));
  record(s, "Parameter", "One SoE parameter (IDN) of a drive.",
         field("drive", &Parameter::drive, "Drive number 0-7."),
         field("number", &Parameter::number, "IDN: bit 15 P, bits 12-14 parameter set, bits 0-11 number."),
         field("name", &Parameter::name),
         field("attribute", &Parameter::attribute, "Attribute word (length, list, format, write protection)."),
         field("unit", &Parameter::unit), field("minimum", &Parameter::minimum),
         field("maximum", &Parameter::maximum), field("default_value", &Parameter::default_value),
         field("value", &Parameter::value, "Fixed length: the element; a list: the elements without length words."),
         field("max_list_bytes", &Parameter::max_list_bytes, "Largest list length in bytes; 0 for a fixed length."));
  record(s, "EscSettings", "Overrides of the slave controller's description; None keeps the default.",
         field("type", &EscSettings::type), field("fmmus", &EscSettings::fmmus),
         field("sync_managers", &EscSettings::sync_managers), field("ram_kb", &EscSettings::ram_kb),
         field("dc", &EscSettings::dc), field("eeprom_read8", &EscSettings::eeprom_read8),
         field("ports", &EscSettings::ports, "Four port codes: 0 none, 2 EBUS, 3 MII."));
  record(s, "DcSettings", "A slave's local clock; None: chosen from the slave's index.",
         field("drift_ppm", &DcSettings::drift_ppm, "Rate of the crystal against the segment's clock."),
         field("uptime_ns", &DcSettings::uptime_ns, "Local time when the slave is added."));
  record(s, "DelaySettings", "Frame timing of a slave in ns; None: the defaults.",
         field("forward_ns", &DelaySettings::forward_ns,
               "From a port to the next open port, not through the processing unit."),
         field("processing_ns", &DelaySettings::processing_ns,
               "From port 0 through the processing unit to the next open port."),
         field("cable_ns", &DelaySettings::cable_ns, "The cable into port 0."));
  record(s, "SyncEvents", "Pulses of a SYNC signal since power-up.", field("count", &SyncEventsInfo::count),
         field("first_ns", &SyncEventsInfo::first_ns, "System time of the first pulse."),
         field("last_ns", &SyncEventsInfo::last_ns, "System time of the latest pulse."));
  record(s, "DcInfo", "A slave's distributed clock now (times in ns).", field("dc", &DcInfo::dc, "The ESC has DC."),
         field("reference", &DcInfo::reference, "The first slave with DC from the primary end."),
         field("propagation_delay_ns", &DcInfo::propagation_delay_ns,
               "True system time delay from the reference's processing unit; None without DC."),
         field("local_time_ns", &DcInfo::local_time_ns),
         field("system_time_ns", &DcInfo::system_time_ns, "Local copy of the system time."),
         field("offset_ns", &DcInfo::offset_ns, "System time offset register."),
         field("delay_ns", &DcInfo::delay_ns, "System time delay register."),
         field("difference_ns", &DcInfo::difference_ns, "Mean system time difference, local copy - received."),
         field("last_difference_ns", &DcInfo::last_difference_ns, "Difference at the latest received time."),
         field("distributions", &DcInfo::distributions, "System times received since power-up."),
         field("drift_ppm", &DcInfo::drift_ppm, "The crystal's rate against the segment's clock."),
         field("correction_ppm", &DcInfo::correction_ppm, "Rate correction of the time control loop now."),
         field("speed_counter_diff", &DcInfo::speed_counter_diff),
         field("cyclic", &DcInfo::cyclic, "Cyclic operation active."), field("sync0", &DcInfo::sync0),
         field("sync1", &DcInfo::sync1));
  record(s, "MailboxSettings", "Mailbox timing and behaviour of a slave's application.",
         field("delay_us", &MailboxSettings::delay_us, "From a full write mailbox to the application taking it."),
         field("complete_access", &MailboxSettings::complete_access, "Serve SDO complete access."),
         field("complete_access_unpadded", &MailboxSettings::complete_access_unpadded,
               "A fault: complete-access uploads carry subindex 0 as one byte, and entries of 16 bits or more "
               "start at even bytes."),
         field("serve_duplicates", &MailboxSettings::serve_duplicates,
               "Answer requests that repeat the previous counter."));
  record(s, "FoeFile", "A file of an FoE server.", field("name", &FoeFile::name, "The name as on the wire."),
         field("data", &FoeFile::data));
  record(s, "FoeSettings", "The files and behaviour of a slave's FoE server.",
         field("files", &FoeSettings::files, "FoeFiles held in memory."),
         field("folder", &FoeSettings::folder, "A folder of files (empty: none); names never leave it."),
         field("password", &FoeSettings::password, "Requests must carry it; None: any."),
         field("max_size", &FoeSettings::max_size, "Largest file a write may bring (else error 0x8003)."),
         field("busy_first", &FoeSettings::busy_first, "Answer the first data packet of a write busy once."),
         field("busy_every", &FoeSettings::busy_every, "Answer data packets n, 2n, ... busy once each (0: never)."),
         field("busy_us", &FoeSettings::busy_us, "Answer data packets busy for this long after a write request."),
         field("refuse", &FoeSettings::refuse, "Refuse every request with this error code."),
         field("refuse_files", &FoeSettings::refuse_files, "Refuse requests of these files with their codes."),
         field("boot_only", &FoeSettings::boot_only, "Patterns (*, ?) of the files served in BOOT only."),
         field("boot_strict", &FoeSettings::boot_strict, "In BOOT, serve only the boot_only files."));
  record(s, "FoeFaultSettings", "Faults of a slave's FoE server: packet numbers from 1, 0 off; each strikes once.",
         field("lose_data_reply", &FoeFaultSettings::lose_data_reply, "Read: data packet n is not sent."),
         field("lose_ack", &FoeFaultSettings::lose_ack, "Write: the ack of data packet n is not sent."),
         field("stop_after", &FoeFaultSettings::stop_after,
               "After n data packets of a file, no FoE answer until the next request."),
         field("wrong_packet_number", &FoeFaultSettings::wrong_packet_number,
               "Read: data packet n carries the number n + 1."),
         field("endless", &FoeFaultSettings::endless, "Reads never end: full packets of zeros after the file."),
         field("truncated_error_text", &FoeFaultSettings::truncated_error_text,
               "Error replies claim a length that cuts their text in half."));
  record(s, "FoeStats", "Counts of a slave's FoE server.",
         field("read_requests", &FoeCounts::read_requests), field("write_requests", &FoeCounts::write_requests),
         field("data_received", &FoeCounts::data_received), field("data_sent", &FoeCounts::data_sent),
         field("acks_received", &FoeCounts::acks_received), field("acks_sent", &FoeCounts::acks_sent),
         field("busy_sent", &FoeCounts::busy_sent), field("errors_received", &FoeCounts::errors_received),
         field("errors_sent", &FoeCounts::errors_sent),
         field("files_read", &FoeCounts::files_read, "Reads completed."),
         field("files_written", &FoeCounts::files_written, "Writes completed."),
         field("withheld", &FoeCounts::withheld, "Replies a fault kept back."));
  record(s, "FoePacket", "An FoE message the server saw or sent.",
         field("from_master", &FoeMessage::from_master), field("opcode", &FoeMessage::opcode),
         field("value", &FoeMessage::value, "Password, packet number, error code, or busy done | entire << 16."),
         field("bytes", &FoeMessage::bytes, "Bytes after the FoE header."));
  record(s, "InputSettings", "How a slave's inputs behave.",
         field("mode", &InputSettings::mode, "'objects', 'mirror', 'counter', 'ramp' or 'fixed'."),
         field("step", &InputSettings::step, "Counter step per complete read, ramp step per ms."),
         field("data", &InputSettings::data, "The inputs for mode 'fixed'."));
  record(s, "DriveSettings", "A CiA 402 drive run by a slave's application (see velmora.sim.Slave).",
         field("counts_per_revolution", &DriveSettings::counts_per_revolution, "Encoder counts per revolution."),
         field("max_velocity", &DriveSettings::max_velocity, "Max motor speed in rpm (0x6080)."),
         field("max_torque", &DriveSettings::max_torque, "The drive's torque limit, per mille of the rated torque."),
         field("rated_torque", &DriveSettings::rated_torque, "Motor rated torque in Nm (0x6076)."),
         field("inertia", &DriveSettings::inertia, "Motor and load inertia in kg m^2."),
         field("friction", &DriveSettings::friction, "Viscous friction in Nm per rad/s."),
         field("negative_limit", &DriveSettings::negative_limit,
               "Negative limit switch: active at and below this position; None: none."),
         field("positive_limit", &DriveSettings::positive_limit,
               "Positive limit switch: active at and above this position; None: none."),
         field("home_switch", &DriveSettings::home_switch, "Home switch: active at and above this position; None: none."),
         field("index_position", &DriveSettings::index_position,
               "The index pulse: at this position modulo a revolution."),
         field("position", &DriveSettings::position, "The load's position at power-up."),
         field("ready_delay_ms", &DriveSettings::ready_delay_ms,
               "Not ready to switch on -> Switch on disabled after power-up."),
         field("mode_switch_ms", &DriveSettings::mode_switch_ms, "From 0x6060 written to the mode in force."),
         field("mode", &DriveSettings::mode, "Modes of operation at power-up."),
         field("modes", &DriveSettings::modes, "The supported modes (0x6502); None: PP, PV, PT, HM, CSP, CSV, CST."),
         field("max_pdo_bytes", &DriveSettings::max_pdo_bytes, "The longest PDO mapping."),
         field("step_us", &DriveSettings::step_us, "Integration step of the simulated time."));
  record(s, "DriveInfo", "A slave's CiA 402 drive now.",
         field("state", &DriveInfo::state, "The state as the profile names it, e.g. 'operation enabled'."),
         field("statusword", &DriveInfo::statusword), field("controlword", &DriveInfo::controlword),
         field("mode", &DriveInfo::mode, "The mode in force (0x6061)."),
         field("position", &DriveInfo::position, "Position actual value (0x6064)."),
         field("load_position", &DriveInfo::load_position, "Where the load is, in counts (the switches' frame)."),
         field("velocity", &DriveInfo::velocity, "Velocity actual value (0x606C)."),
         field("demand", &DriveInfo::demand, "Position demand value (0x6062)."),
         field("following_error", &DriveInfo::following_error, "Following error actual value (0x60F4)."),
         field("torque", &DriveInfo::torque, "Torque actual value, per mille (0x6077)."),
         field("error_code", &DriveInfo::error_code, "Error code (0x603F)."),
         field("digital_inputs", &DriveInfo::digital_inputs, "Digital inputs (0x60FD)."),
         field("homed", &DriveInfo::homed, "Homing attained since power-up."),
         field("sync0_samples", &DriveInfo::sync0_samples, "Cyclic setpoints taken at SYNC0 pulses."),
         field("frame_samples", &DriveInfo::frame_samples, "Cyclic setpoints taken when outputs arrived."),
         field("faults", &DriveInfo::faults, "Active fault causes."));
  record(s, "SlaveSetup", "A slave for Engine.add_slave: its image, overrides, placement and application.",
         field("image", &SlaveSetup::image, "The SII image."), field("name", &SlaveSetup::name),
         field("alias", &SlaveSetup::alias, "Replaces SII word 4, the configured station alias."),
         field("eeprom_busy_us", &SlaveSetup::eeprom_busy_us),
         field("al_transition_us", &SlaveSetup::al_transition_us),
         field("device_emulation", &SlaveSetup::device_emulation), field("esc", &SlaveSetup::esc),
         field("dc", &SlaveSetup::dc), field("delays", &SlaveSetup::delays),
         field("parent", &SlaveSetup::parent, "Index of the slave it is plugged into; -1: the last one added."),
         field("port", &SlaveSetup::port, "Port of the parent; -1: its first free port."),
         field("attach", &SlaveSetup::attach, "Plug it in; False adds it without a cable."),
         field("coe", &SlaveSetup::coe, "Serve CoE; None: as the SII declares."),
         field("sdo_info", &SlaveSetup::sdo_info, "Serve SDO information; None: as the SII's CoE details say."),
         field("objects", &SlaveSetup::objects, "DictionaryObjects added to the dictionary built from the SII."),
         field("soe", &SlaveSetup::soe, "Serve SoE; None: as the SII declares."),
         field("idns", &SlaveSetup::idns, "Parameters added to the default drive parameters."),
         field("foe", &SlaveSetup::foe, "Serve FoE; None: as the SII declares."),
         field("foe_settings", &SlaveSetup::foe_settings),
         field("mailbox", &SlaveSetup::mailbox), field("inputs", &SlaveSetup::inputs),
         field("check_fmmus", &SlaveSetup::check_fmmus,
               "SAFE-OP also needs an active FMMU over each process data sync manager (else 0x002D outputs, "
               "0x002E inputs); False: the sync managers alone are checked."),
         field("drive", &SlaveSetup::drive, "Run a CiA 402 drive (DriveSettings); None: none."));
  record(s, "SiiSyncManager", "A sync manager entry of the SII.",
         field("start", &SiiSyncManagerFields::start), field("length", &SiiSyncManagerFields::length),
         field("control", &SiiSyncManagerFields::control), field("enable", &SiiSyncManagerFields::enable),
         field("type", &SiiSyncManagerFields::type));
  record(s, "SiiPdoEntry", "An entry of a PDO in the SII.",
         field("index", &SiiPdoEntryFields::index), field("subindex", &SiiPdoEntryFields::subindex),
         field("bits", &SiiPdoEntryFields::bits), field("data_type", &SiiPdoEntryFields::data_type));
  record(s, "SiiPdo", "A PDO of the SII's TxPDO (inputs) or RxPDO (outputs) category.",
         field("inputs", &SiiPdoFields::inputs), field("index", &SiiPdoFields::index),
         field("sync_manager", &SiiPdoFields::sync_manager, "0xFF: not assigned by default."),
         field("flags", &SiiPdoFields::flags), field("entries", &SiiPdoFields::entries));
  record(s, "SiiChanges", "Changes to an SII image for derive_image; None keeps the image's.",
         field("vendor_id", &SiiChanges::vendor_id), field("product_code", &SiiChanges::product_code),
         field("revision", &SiiChanges::revision), field("serial", &SiiChanges::serial),
         field("name", &SiiChanges::name, "The device name string (general category)."),
         field("order", &SiiChanges::order, "The order number (type) string (general category)."),
         field("group", &SiiChanges::group, "The group string (general category)."),
         field("rx_mailbox", &SiiChanges::rx_mailbox), field("tx_mailbox", &SiiChanges::tx_mailbox),
         field("boot_rx_mailbox", &SiiChanges::boot_rx_mailbox), field("boot_tx_mailbox", &SiiChanges::boot_tx_mailbox),
         field("mailbox_protocols", &SiiChanges::mailbox_protocols),
         field("coe_details", &SiiChanges::coe_details),
         field("sync_managers", &SiiChanges::sync_managers, "Replaces the sync manager category."),
         field("pdos", &SiiChanges::pdos, "Replaces both PDO categories."));
  record(s, "SlaveInfo", "Identity and mailbox words of a slave's image, its AL status, addresses and EEPROM.",
         field("name", &SlaveInfo::name), field("vendor_id", &SlaveInfo::vendor_id),
         field("product_code", &SlaveInfo::product_code), field("revision", &SlaveInfo::revision),
         field("serial", &SlaveInfo::serial), field("first_string", &SlaveInfo::first_string),
         field("mailbox_rx", &SlaveInfo::mailbox_rx), field("mailbox_tx", &SlaveInfo::mailbox_tx),
         field("mailbox_protocols", &SlaveInfo::mailbox_protocols), field("al_status", &SlaveInfo::al_status),
         field("al_status_code", &SlaveInfo::al_status_code),
         field("station_address", &SlaveInfo::station_address), field("alias", &SlaveInfo::alias),
         field("device_emulation", &SlaveInfo::device_emulation),
         field("port_descriptor", &SlaveInfo::port_descriptor), field("eeprom", &SlaveInfo::eeprom));
  record(s, "SegmentStats", "Frame counts of a segment.", field("frames_in", &SegmentStats::frames_in),
         field("frames_out", &SegmentStats::frames_out),
         field("frames_lost", &SegmentStats::frames_lost, "Invalid, destroyed, dropped or sent into an open port."),
         field("frames_dropped", &SegmentStats::frames_dropped, "Dropped by fault injection."));
  record(s, "MailboxStats", "Mailbox counts of a slave's application.",
         field("requests", &MailboxStats::requests, "Messages taken from the write mailbox."),
         field("duplicates", &MailboxStats::duplicates, "Ignored as repeated counters."),
         field("replies", &MailboxStats::replies, "Messages written to the read mailbox, repeats included."),
         field("repeats", &MailboxStats::repeats, "Repeat requests served."),
         field("errors", &MailboxStats::errors, "Mailbox error replies."),
         field("queued", &MailboxStats::queued, "Messages waiting to be sent."));
  record(s, "MappedEntry", "An object entry mapped into the process data.",
         field("index", &MappedEntry::index), field("subindex", &MappedEntry::subindex),
         field("bits", &MappedEntry::bits), field("bit_offset", &MappedEntry::bit_offset));
  record(s, "SyncManagerLayout", "How a sync manager carries process data.",
         field("sm", &SyncManagerLayout::sm), field("outputs", &SyncManagerLayout::outputs),
         field("bits", &SyncManagerLayout::bits),
         field("entries", &SyncManagerLayout::entries, "Mapped entries; empty for layouts from the SII."));
  record(s, "DeviceInfo", "What a slave's application serves and holds.", field("coe", &DeviceInfo::coe),
         field("sdo_info", &DeviceInfo::sdo_info), field("soe", &DeviceInfo::soe), field("foe", &DeviceInfo::foe),
         field("mailbox", &DeviceInfo::mailbox),
         field("last_request", &DeviceInfo::last_request, "The write mailbox as last taken."),
         field("layout", &DeviceInfo::layout),
         field("outputs", &DeviceInfo::outputs, "Outputs in effect per sync manager."),
         field("inputs", &DeviceInfo::inputs, "Inputs last produced per sync manager."));
  record(s, "SdoInfoFaults", "Faults of a slave's SDO information server.",
         field("endless_list", &SdoInfoFaultSettings::endless_list,
               "Object lists never end: fragments left stays above 0, the indexes come again."),
         field("short_reply", &SdoInfoFaultSettings::short_reply,
               "Replies with this opcode (2, 4, 6; 0 none) claim a length inside their fixed part."),
         field("other_subindex", &SdoInfoFaultSettings::other_subindex,
               "Entry descriptions describe and name the next subindex."),
         field("name_length", &SdoInfoFaultSettings::name_length,
               "Names stretched or cut to this many characters; 0: as they are."),
         field("error_request", &SdoInfoFaultSettings::error_request,
               "Requests with this opcode (1, 3, 5; 0 none) get an SDO information error."),
         field("error_index", &SdoInfoFaultSettings::error_index, "Only for this index; None: any."),
         field("error_subindex", &SdoInfoFaultSettings::error_subindex, "Only for this subindex; None: any."),
         field("error_code", &SdoInfoFaultSettings::error_code, "The abort code of the error."));
  record(s, "SegmentEvent", "An event scheduled on a segment.",
         field("at_ns", &SegmentEvent::at_ns, "Time after the segment started (attached, served, or its first frame)."),
         field("slave", &SegmentEvent::slave, "Index of the slave."),
         field("action", &SegmentEvent::action,
               "'power_cycle', 'power_off', 'power_on', 'replace', 'pull_cable' or 'plug_cable'."),
         field("port", &SegmentEvent::port, "The port of a cable action; -1 for the others."),
         field("device", &SegmentEvent::device, "The SlaveSetup that replaces the slave; None for the others."));
  // Also a sequence (end, frame, delay_us), for callers that unpack it.
  record(s, "FrameAnswer", "A frame as it comes back from a segment.",
         field("end", &FrameAnswer::end, "The end it leaves at."), field("frame", &FrameAnswer::frame),
         field("delay_us", &FrameAnswer::delay_us, "Injected delay of the answer."))
      .def("__len__", [](const FrameAnswer&) { return 3; })
      .def("__getitem__", [](const FrameAnswer& a, int i) -> nb::object {
        // A negative index counts from the end: -1 gives delay_us. IndexError also ends Python's
        // iteration, so `end, frame, delay = answer` works.
        switch (i < 0 ? i + 3 : i) {
          case 0: return nb::int_(a.end);
          case 1: return a.frame;
          case 2: return nb::int_(a.delay_us);
          default: throw nb::index_error("FrameAnswer index out of range");
        }
      });
}

}  // namespace
}  // namespace velmora::sim

namespace velmora::py {
void bind_frames(nb::module_& s);
}

// Builds velmora.velmora._sim: first the records, then the frame bindings, then Engine and the
// module functions.
void bind_sim(nb::module_& m) {
  using velmora::sim::PySegment;
  nb::module_ s = m.def_submodule("_sim", "Virtual EtherCAT segment engine (used by velmora.sim).");
  // The records come before Engine, whose methods take and return them.
  velmora::sim::bind_records(s);
  velmora::py::bind_frames(s);

  // Engine wraps PySegment. Keyword names here are the Python argument names, and the given
  // defaults are what Python callers see.
  nb::class_<PySegment>(s, "Engine")
      .def(nb::init<>())
      .def("add_slave", &PySegment::add_slave, "setup"_a)
      .def("od_value", &PySegment::od_value, "slave"_a, "index"_a, "subindex"_a = 0)
      .def("set_od_value", &PySegment::set_od_value, "slave"_a, "index"_a, "subindex"_a, "value"_a)
      .def("objects", &PySegment::objects, "slave"_a)
      .def("idn_value", &PySegment::idn_value, "slave"_a, "drive"_a, "number"_a)
      .def("set_idn_value", &PySegment::set_idn_value, "slave"_a, "drive"_a, "number"_a, "value"_a)
      .def("emergency", &PySegment::emergency, "slave"_a, "code"_a, "error_register"_a, "data"_a,
           "before_next_reply"_a)
      .def("inject_mailbox", &PySegment::inject_mailbox, "slave"_a, "raw"_a, "replace_next_reply"_a)
      .def("sdo_faults", &PySegment::sdo_faults, "slave"_a, "endless_upload"_a, "wrong_toggle"_a)
      .def("foe_files", &PySegment::foe_files, "slave"_a)
      .def("foe_file", &PySegment::foe_file, "slave"_a, "name"_a)
      .def("set_foe_file", &PySegment::set_foe_file, "slave"_a, "name"_a, "data"_a)
      .def("foe_faults", &PySegment::foe_faults, "slave"_a, "faults"_a)
      .def("foe_stats", &PySegment::foe_stats, "slave"_a)
      .def("foe_packets", &PySegment::foe_packets, "slave"_a)
      .def("sdo_info_faults", &PySegment::sdo_info_faults, "slave"_a, "faults"_a)
      .def("set_inputs", &PySegment::set_inputs, "slave"_a, "inputs"_a)
      .def("device_info", &PySegment::device_info, "slave"_a)
      .def("drive_info", &PySegment::drive_info, "slave"_a)
      .def("drive_fault", &PySegment::drive_fault, "slave"_a, "fault"_a, "active"_a)
      .def("drive_load", &PySegment::drive_load, "slave"_a, "torque"_a, "position"_a = nb::none())
      .def("drive_switches", &PySegment::drive_switches, "slave"_a, "negative"_a, "positive"_a, "home"_a)
      .def("drive_supply", &PySegment::drive_supply, "slave"_a, "main_power"_a, "warning"_a)
      .def("peek", &PySegment::peek, "slave"_a, "address"_a, "length"_a)
      .def("dc_state", &PySegment::dc_state, "slave"_a)
      .def("dc_states", &PySegment::dc_states)
      .def("set_drift_ppm",
           [](PySegment& p, int slave, double ppm) {
             // set_drift_ppm applies the same checks as add_slave.
             p.check(slave);
             PySegment::check_drift(ppm);
             p.segment().set_drift_ppm(slave, ppm);
           },
           "slave"_a, "ppm"_a)
      .def("set_cable_delay",
           [](PySegment& p, int slave, int port, int64_t ns) {
             p.check(slave);
             // Only the delay is checked here; the segment's own result is returned to Python.
             if (ns < 0) throw nb::value_error("delays must not be negative");
             return p.segment().set_cable_delay(slave, port, ns);
           },
           "slave"_a, "port"_a, "ns"_a)
      .def("set_manual_time",
           [](PySegment& p, int64_t ns) {
             // A manual time must lie from 0 to kLatestTimeNs.
             if (ns < 0 || ns > velmora::sim::kLatestTimeNs) throw nb::value_error("a manual time lies within 0 and 2**62 ns");
             p.segment().set_manual_time(ns);
           },
           "ns"_a)
      .def("advance_time",
           [](PySegment& p, int64_t ns) {
             // Checked in this order: direction, then a manual clock, then the range.
             if (ns < 0) throw nb::value_error("time only moves forward");
             if (!p.segment().manual_time()) throw nb::value_error("the segment's clock is not manual");
             // Written as ns > limit - now so the check itself cannot overflow: with now 2**62 -
             // 10, ns 20 is refused.
             if (ns > velmora::sim::kLatestTimeNs - p.segment().now_ns()) throw nb::value_error("a manual time lies within 0 and 2**62 ns");
             p.segment().advance_time(ns);
           },
           "ns"_a)
      .def("time_ns", [](PySegment& p) { return p.segment().now_ns(); })
      .def("drop_mailbox_read_answers",
           [](PySegment& p, int slave, int frames) {
             p.check(slave);
             // frames defaults to 1.
             p.segment().drop_mailbox_read_answers(slave, frames);
           },
           "slave"_a, "frames"_a = 1)
      .def("connect", [](PySegment& p, int a, int ap, int b, int bp) { return p.segment().connect(a, ap, b, bp); },
           "slave_a"_a, "port_a"_a, "slave_b"_a, "port_b"_a)
      .def("set_end",
           [](PySegment& p, int end, int slave, int port, int64_t cable_ns) {
             // Only the cable delay is checked; end, slave and port are left to the segment.
             if (cable_ns < 0) throw nb::value_error("delays must not be negative");
             return p.segment().set_end(end, slave, port, cable_ns);
           },
           "end"_a, "slave"_a, "port"_a, "cable_ns"_a = velmora::sim::kDefaultCableNs)
      .def("slave_count", [](PySegment& p) { return p.segment().slave_count(); })
      .def("wire_order", [](PySegment& p) { return p.segment().wire_order(); })
      .def("process", &PySegment::process, "frame"_a, "end"_a = 0)
      .def("bench", &PySegment::bench, "frame"_a, "count"_a)
      .def("read", &PySegment::read, "slave"_a, "address"_a, "length"_a)
      .def("write", &PySegment::write, "slave"_a, "address"_a, "data"_a)
      .def("slave_info", &PySegment::slave_info, "slave"_a)
      .def("set_eeprom_busy_us", &PySegment::set_eeprom_busy_us, "slave"_a, "us"_a)
      .def("set_al_transition_us", &PySegment::set_al_transition_us, "slave"_a, "us"_a)
      .def("stats", &PySegment::stats)
      .def("drop_next",
           [](PySegment& p, int frames, const std::string& where) {
             // An unknown `where` raises ValueError before anything is dropped.
             p.segment().drop_next(frames, velmora::sim::drop_point(where));
           },
           "frames"_a, "where"_a = "answer")
      .def("drop_fraction",
           [](PySegment& p, double fraction, uint64_t seed, const std::string& where) {
             // The fraction must lie in [0, 1]; the seed is passed on as given.
             if (fraction < 0 || fraction > 1) throw nb::value_error("fraction must lie in [0, 1]");
             p.segment().drop_fraction(fraction, seed, velmora::sim::drop_point(where));
           },
           "fraction"_a, "seed"_a = 1, "where"_a = "answer")
      .def("set_delay_us", [](PySegment& p, int64_t us) { p.segment().set_delay_us(us); }, "us"_a)
      .def("corrupt_next",
           [](PySegment& p, std::size_t offset, uint8_t mask, int frames) { p.segment().corrupt_next(offset, mask, frames); },
           "offset"_a, "mask"_a = 0xFF, "frames"_a = 1)
      .def("set_silent", [](PySegment& p, int slave, bool silent) { p.check(slave); p.segment().set_silent(slave, silent); },
           "slave"_a, "silent"_a)
      .def("silent", [](PySegment& p, int slave) { p.check(slave); return p.segment().silent(slave); }, "slave"_a)
      .def("power_off", [](PySegment& p, int slave) { p.check(slave); p.segment().power_off(slave); }, "slave"_a)
      .def("power_on", [](PySegment& p, int slave) { p.check(slave); p.segment().power_on(slave); }, "slave"_a)
      .def("power_cycle", [](PySegment& p, int slave) { p.check(slave); p.segment().power_cycle(slave); }, "slave"_a)
      .def("powered", [](PySegment& p, int slave) { p.check(slave); return p.segment().powered(slave); }, "slave"_a)
      .def("set_cable",
           [](PySegment& p, int slave, int port, bool connected) {
             p.check(slave);
             // Returns the segment's result, a bool in Python.
             return p.segment().set_cable(slave, port, connected);
           },
           "slave"_a, "port"_a, "connected"_a)
      .def("replace_slave", &PySegment::replace_slave, "slave"_a, "setup"_a)
      .def("schedule", &PySegment::schedule, "event"_a)
      .def("pending_events", &PySegment::pending_events)
      .def("started_ns", [](PySegment& p) { return p.segment().started_ns(); })
      .def("attach", &PySegment::attach, "name"_a, "end"_a = 0)
      .def("detach", &PySegment::detach, "end"_a = -1)
      .def("adapter_name", &PySegment::adapter_name, "end"_a = 0)
      .def("serve", &PySegment::serve, "iface"_a, "poll_ms"_a = 100);

  // Module function: parses the image, applies the changes through sii_patch and returns the new
  // image's bytes; the input bytes are left untouched.
  s.def(
      "derive_image",
      [](nb::bytes image, const velmora::sim::SiiChanges& changes) {
        using namespace velmora::sim;
        const SiiImage derived = derive_image(SiiImage(to_vector(image)), sii_patch(changes));
        return to_bytes(derived.bytes());
      },
      "image"_a, "changes"_a, "An SII image changed as given (see velmora.sim.derive_image).");
  // Bound directly; prefix defaults to "vnet".
  s.def("free_adapter_name", &velmora::sim::free_adapter_name, "prefix"_a = "vnet");
  // Serves with no segment and echo on; blocks like Engine.serve, and Ctrl-C ends it.
  s.def("serve_echo", [](const std::string& iface, int poll_ms) { PySegment::run_server(nullptr, iface, true, poll_ms); },
        "iface"_a, "poll_ms"_a = 100);
}
