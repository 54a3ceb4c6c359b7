// One emulated EtherCAT slave controller (ESC): register file and process
// RAM, AL state machine, SII EEPROM interface, FMMUs, sync manager registers
// and the four ports' loop control. A Segment owns the ESCs, walks frames
// through them and tells each ESC about its links; an ESC only processes the
// datagrams of a frame that reaches its processing unit.
//
// Working counter rule chosen (ESC behaviour): an addressed slave counts a
// physical read or write whenever it performs the access, also when the
// bytes are read-only, reserved or beyond its memory (the write is then
// ignored and reserved bytes read 0). Only the sync managers refuse an
// access, which then does not count (see "Sync managers" below).
//
// Sync managers. An enabled sync manager with a length guards its area:
// - Mailbox mode (control bits 0-1 = 0b10), one buffer. Write direction
//   (master -> slave): a write reaching the last byte makes the mailbox full
//   (status bit 3); while full, writes are refused. The application takes the
//   message, which empties it. Read direction (slave -> master): the
//   application writes a message (full); a read reaching the last byte
//   empties it; reads of an empty mailbox are refused. Repeat: the master
//   toggles activate bit 1; the application puts the last message back and
//   toggles PDI control bit 1 (the ESC keeps both bits equal when the sync
//   manager is enabled).
// - Buffered mode (0b00), three buffers seen as one: the master's writes of
//   an output area become visible to the application only when the last byte
//   is written; reads of an input area give the newest complete buffer the
//   application wrote.
// - An access against the direction (reading a write area, writing a read
//   area) is refused.
// A refused part of an access leaves the datagram's bytes as they arrived;
// the rest of the access is performed.
//
// Process data watchdog. A master write that completes the buffer of a
// write-direction sync manager whose control bit 6 is set triggers it; it
// expires when no trigger follows for 0x0420 units of 40 ns x (0x0400 + 2)
// (0x0420 = 0 disables it). Status 0x0440 bit 0 is 1 while it runs or is
// disabled, 0 from power-up until the first trigger and after it expired.
// On expiry the counter 0x0442 counts up (to 0xFF; a write clears it), a
// digital I/O PDI resets its outputs 0x0F00-0x0F03, and the application is
// told (Behaviour::watchdog_expired). Time only moves when the ESC is
// updated (a frame, an access from outside): expiry is found then, at the
// time it happened. The PDI watchdog time 0x0410 is kept, not run.
//
// Power. power_down() takes the supply away: registers and process RAM
// read 0 and nothing runs until power_up(), which starts from the reset
// values and loads the configuration area from the EEPROM, whose content
// survives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/dc.h"
#include "sim/device_config.h"
#include "sim/registers.h"
#include "sim/sii_image.h"

namespace velmora::sim {

class Esc;

// What the application side of a slave (its firmware) does. Every slave
// runs a Device (sim/device.h) unless a test sets another behaviour.
class Behaviour {
 public:
  virtual ~Behaviour() = default;
  // A legal state change `from` -> `to` was requested; returns the AL status
  // code that refuses it, or 0 to accept.
  virtual uint16_t check_transition(const Esc& esc, uint8_t from, uint8_t to) = 0;
  // The AL status now shows `state` (after a transition completed).
  virtual void state_entered(Esc& /*esc*/, uint8_t /*state*/) {}
  // The slave powered up: the application starts afresh.
  virtual void powered_up(const Esc& /*esc*/) {}
  // The supply is gone: the application stops where it is.
  virtual void powered_down() {}
  // The process data watchdog expired (digital I/O outputs are already reset).
  virtual void watchdog_expired(Esc& /*esc*/) {}
  // The application runs: before each frame the slave processes, and when
  // the segment is accessed from outside. Mailbox and process data work
  // happens here.
  virtual void poll(Esc& /*esc*/, int64_t /*now_ns*/) {}
};

// The ESC hardware, chosen per slave. Defaults: a 4-port ESC with 8 FMMUs,
// 8 sync managers, 8 KiB process RAM, 64-bit distributed clocks and 8-byte
// EEPROM reads; the ports come from the SII general category.
struct EscModel {
  uint8_t type = 0x11;
  uint8_t revision = 0x00;
  uint16_t build = 0x0002;
  uint8_t fmmus = 8;
  uint8_t sync_managers = 8;
  uint8_t ram_kb = 8;
  bool dc = true;
  bool eeprom_read8 = true;
  // Port descriptor codes (reg::kPort*) for ports 0..3; from the SII when unset.
  std::optional<std::array<uint8_t, 4>> ports;
};

struct SlaveOptions {
  EscModel esc;
  std::string name;
  // Replaces SII word 4 (and the header checksum) before power-up.
  std::optional<uint16_t> alias;
  // Time one EEPROM command keeps the interface busy.
  int64_t eeprom_busy_ns = 50'000;
  // Time from an AL control write to the new AL status. Unset: immediate for
  // device emulation, 1 ms for slaves with firmware.
  std::optional<int64_t> al_transition_ns;
  // Unset: from SII word 0 (ESC configuration bit 0).
  std::optional<bool> device_emulation;
  // The application: mailbox protocols, objects, inputs (sim/device.h).
  DeviceConfig device;
  // The local clock (ESCs with DC; sim/dc.h) and the frame timing.
  DcOptions dc;
  DelayOptions delays;
};

// Data of one received frame as the segment validated it: datagram offsets
// into the frame.
struct DatagramList {
  static constexpr int kMax = 128;
  std::array<uint16_t, kMax> offset{};
  int count = 0;
};

class Esc {
 public:
  Esc(SiiImage image, SlaveOptions options);
  // The port descriptor codes an ESC of this model with this image has.
  static std::array<uint8_t, 4> port_codes(const SiiImage& image, const EscModel& model);

  // ---- power ----
  // Power-up: registers to their reset values, configuration area loaded from
  // the EEPROM. The EEPROM content survives. The local clock reads `local_ns` now.
  void power_up(int64_t now_ns, uint64_t local_ns = 0);
  // The supply goes away: memory reads 0, pending work is dropped.
  void power_down();

  // ---- frame processing (the segment calls these) ----
  // The start of frame `serial` arrived at `port` from its link at segment
  // time `t_ns`: needed only by frames that may latch receive times.
  void frame_received(int port, int64_t t_ns, uint32_t serial) { dc_.received(port, t_ns, serial); }
  // Processes every datagram of frame `serial`, which reaches the processing
  // unit at segment time `pu_ns` (distributed clocks; the rest of the ESC
  // and the application run at `now_ns`).
  void process(uint8_t* frame, const DatagramList& datagrams, int64_t now_ns, int64_t pu_ns, uint32_t serial = 0);
  // Applies settings that a real ESC takes over at the end of a frame (loop
  // control) and latches the receive times the frame asked for.
  void end_of_frame();
  // A broken frame arrived on `port`: counts it in the port's invalid frame counter.
  void count_invalid_frame(int port);

  // ---- ports ----
  bool port_implemented(int port) const { return port_codes_[port] != reg::kPortNotImplemented; }
  // Whether a frame leaving through `port` goes out on the link (true) or is
  // looped back into the ESC (false).
  bool port_open(int port) const;
  bool link(int port) const { return link_[port]; }
  void set_link(int port, bool up);

  // ---- register access outside frames (tests, Python) ----
  // As the master would; false when a sync manager refused (part of) it.
  bool read(uint32_t address, uint8_t* out, std::size_t length, int64_t now_ns);
  bool write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns);
  // As the master would, except that sync manager areas are accessed
  // directly, as the slave's application sees its memory (no buffer
  // handshake, nothing refused): how tests plant inputs and look at outputs.
  void read_direct(uint32_t address, uint8_t* out, std::size_t length) { raw_read(address, out, length); }
  void write_direct(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns) {
    raw_write(address, in, length, now_ns);
  }
  // Register contents without side effects.
  uint8_t peek8(uint32_t address) const;
  uint16_t peek16(uint32_t address) const;
  void peek(uint32_t address, uint8_t* out, std::size_t length) const;
  // Completes EEPROM commands and AL transitions that are due.
  void update(int64_t now_ns);

  // ---- facts ----
  const SiiImage& sii() const { return sii_; }
  const std::vector<uint8_t>& eeprom() const { return eeprom_; }
  const SlaveOptions& options() const { return options_; }
  const EscModel& model() const { return options_.esc; }
  uint8_t al_state() const { return mem_[reg::kAlStatus] & reg::kAlStateMask; }
  uint16_t station_address() const { return peek16(reg::kStationAddress); }
  bool device_emulation() const { return device_emulation_; }
  bool has_dc() const { return options_.esc.dc; }
  // Segment time of the last power-up (applications count their start-up from it).
  int64_t powered_up_ns() const { return powered_up_ns_; }
  // Distributed clocks at segment time `now_ns` (all zero without DC).
  DcView dc_view(int64_t now_ns);
  void set_drift_ppm(double ppm, int64_t now_ns);
  void set_eeprom_busy_ns(int64_t ns) { options_.eeprom_busy_ns = ns; }
  void set_al_transition_ns(int64_t ns) { options_.al_transition_ns = ns; }
  void set_behaviour(std::unique_ptr<Behaviour> behaviour) { behaviour_ = std::move(behaviour); }
  Behaviour* behaviour() { return behaviour_.get(); }
  const Behaviour* behaviour() const { return behaviour_.get(); }
  // The local application takes (true) or releases the EEPROM interface.
  void set_pdi_eeprom_access(bool taken);

  // ---- process data watchdog ----
  // Its time as 0x0400 and 0x0420 set it now; 0: disabled.
  int64_t watchdog_time_ns() const;
  // When it was last triggered; kNeverNs when not since power-up.
  static constexpr int64_t kNeverNs = INT64_MIN;
  int64_t watchdog_trigger_ns() const { return wd_trigger_ns_; }

  // Sync manager and FMMU registers as the master programmed them.
  struct SmView {
    uint16_t start, length;
    uint8_t control, activate;
    bool enabled() const { return activate & reg::kSmEnable; }
  };
  SmView sync_manager(int index) const;
  struct FmmuView {
    uint32_t logical_start;
    uint16_t length;
    uint8_t logical_start_bit, logical_stop_bit;
    uint16_t physical_start;
    uint8_t physical_start_bit, type;
    bool active;
  };
  FmmuView fmmu(int index) const;

  // ---- the application's side of the sync managers (PDI) ----
  // Write mailbox: the message the master wrote (the whole area), once it has
  // been full for `delay_ns`; taking it empties the mailbox.
  bool pdi_take_mailbox(int sm, int64_t now_ns, int64_t delay_ns, std::vector<uint8_t>& out);
  // Read mailbox: writes a message (zero-padded to the area) when the mailbox
  // is empty, or in any case with `overwrite` (a repeat).
  bool pdi_put_mailbox(int sm, const uint8_t* data, std::size_t length, bool overwrite = false);
  bool mailbox_full(int sm) const;
  // The master toggled the repeat request and the application has not
  // acknowledged it yet; pdi_ack_repeat() acknowledges.
  bool repeat_requested(int sm) const;
  void pdi_ack_repeat(int sm);
  // Buffered output area: the newest complete buffer, when one arrived since
  // the last call.
  bool pdi_take_outputs(int sm, std::vector<uint8_t>& out);
  // Buffered input area: a new complete buffer (zero-padded to the area).
  void pdi_put_inputs(int sm, const uint8_t* data, std::size_t length);
  // Complete reads of a buffered input area by the master, and times the
  // master emptied the read mailbox (SM of `sm`), since power-up.
  uint64_t buffer_reads(int sm) const;
  uint64_t mailbox_reads() const { return mailbox_reads_; }
  // EEPROM read commands the ESC carried out since power-up.
  uint64_t eeprom_reads() const { return eeprom_reads_; }
  // The application changes its AL status by itself (a local error): the
  // status and code show at once; a transition the master asked for and
  // that has not shown yet is dropped.
  void pdi_set_al_status(uint8_t status, uint16_t code);

 private:
  struct SmRuntime {
    bool enabled = false;
    bool full = false;             // mailbox: a message waits
    int64_t full_since_ns = 0;
    bool fresh = false;            // buffered output: a complete buffer not yet taken
    std::vector<uint8_t> complete; // buffered output: the newest complete buffer
    uint64_t reads = 0;            // complete reads by the master
    uint8_t last_buffer = 3;       // status bits 4-5
  };
  // Whether sync manager `index` guards part of [address, end); that part
  // is [first, stop).
  bool sm_guards(int index, uint32_t address, uint64_t end, uint32_t& first, uint32_t& stop) const;
  // The guarded areas an access of the master meets: the parts whose sync
  // manager refuses it in this direction, and the sync managers whose last
  // byte it reaches.
  struct SmScan {
    std::array<std::pair<uint32_t, uint32_t>, 16> refused{};
    int refused_count = 0;
    uint16_t last_byte = 0;
  };
  SmScan sm_scan(uint32_t address, std::size_t length, bool master_writes) const;
  bool sm_read(uint32_t address, uint8_t* out, std::size_t length);
  bool sm_write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns);
  void sm_activate_written();
  void sm_publish(int index);
  void raw_read(uint32_t address, uint8_t* out, std::size_t length);
  void dc_read(uint32_t address, uint8_t* out, std::size_t length);
  void raw_write(uint32_t address, const uint8_t* in, std::size_t length, int64_t now_ns);
  bool sm_is(int index, uint8_t mode, uint8_t direction) const;

  bool loop_open(int port) const;
  uint8_t write_mask(uint32_t address) const;
  void after_register_write(uint32_t first, uint32_t end, const uint8_t* in, uint32_t in_base,
                            int64_t now_ns);
  void after_register_read(uint32_t first, uint32_t end);
  void update_dl_status();
  void set_al_status(uint8_t status, uint16_t code);
  void al_control_written(int64_t now_ns);
  void eeprom_command(uint16_t control, int64_t now_ns);
  void eeprom_finish();
  void eeprom_publish_status();
  bool eeprom_busy() const { return ee_pending_cmd_ != 0; }
  bool eeprom_ecat_access() const;
  void load_config_area();
  void watchdog_trigger(int64_t now_ns);
  void watchdog_update(int64_t now_ns);
  void watchdog_publish();
  void logical(uint8_t command, uint8_t* datagram, uint8_t* data, uint16_t length, int64_t now_ns);

  SiiImage sii_;
  SlaveOptions options_;
  std::unique_ptr<Behaviour> behaviour_;
  std::vector<uint8_t> mem_;     // registers 0x0000-0x0FFF, then process RAM
  std::vector<uint8_t> eeprom_;  // the emulated EEPROM: the image, erased beyond it
  std::array<uint8_t, 4> port_codes_{};
  std::array<bool, 4> link_{};
  std::array<bool, 4> auto_close_latched_{};
  uint8_t loop_committed_ = 0;   // byte 0x0101 as last taken over
  bool loop_dirty_ = false;
  bool device_emulation_ = false;
  bool config_loaded_ = false;
  uint8_t reset_progress_ = 0;

  // EEPROM interface state (the control/status word is built from it).
  uint16_t ee_flags_ = 0;        // error bits 11-14
  uint8_t ee_pending_cmd_ = 0;   // command in progress, 0 when idle
  bool ee_pending_write_enable_ = false;
  int64_t ee_due_ns_ = 0;

  // Pending AL transition.
  bool al_pending_ = false;
  uint8_t al_pending_status_ = 0;
  uint16_t al_pending_code_ = 0;
  int64_t al_due_ns_ = 0;

  // Process data watchdog: triggered and not expired since, and when.
  bool wd_running_ = false;
  int64_t wd_trigger_ns_ = kNeverNs;

  std::array<SmRuntime, 16> sms_{};
  uint16_t sm_guarded_ = 0;      // bit n: SM n is enabled with a length
  uint64_t mailbox_reads_ = 0;
  uint64_t eeprom_reads_ = 0;
  std::vector<uint8_t> hold_;    // bytes of a refused part while the rest is accessed

  DcUnit dc_;
  int64_t access_ns_ = 0;  // segment time of register accesses: a frame's at the processing unit, or now
  int64_t powered_up_ns_ = 0;

  std::array<uint8_t, 2048 + 8> scratch_{};   // incoming data of a datagram
  std::array<uint8_t, 2048 + 8> scratch2_{};  // physical bytes behind an FMMU
};

}  // namespace velmora::sim
