// The application (firmware) of an emulated slave: state checks, the
// mailbox with its CoE (SDO, SDO information), SoE and FoE servers, and
// process data.
//
// Mailbox. The write mailbox is the sync manager of SII type 1 (else SM0),
// the read mailbox the one of type 2 (else SM1). The application takes a
// request `mailbox_delay_ns` after the master filled the write mailbox,
// answers it into a queue, and writes the queue's head into the read mailbox
// whenever that is empty. Repeat: when the master toggles the repeat request
// of the read mailbox, the message it last read goes back into the read
// mailbox (a newer message waiting there goes back to the head of the
// queue) and the acknowledge bit toggles. The mailbox works in PRE-OP,
// SAFE-OP and OP, and in BOOT on the bootstrap mailbox areas (SII words
// 0x14-0x17) with FoE as its only protocol: other requests there get the
// mailbox error "unsupported protocol". Entering INIT or BOOT clears it.
// SDO information is served when the SII's CoE details announce it (or
// the configuration says so); the fragments of a long reply go out one by
// one as the master reads them.
//
// Process data. The layout comes from, in this order: the SoE parameters
// (S-0-0024/S-0-0016 plus control and status word) when the slave serves
// SoE; the CoE PDO assignment (0x1C10 + n, with the mappings 0x16xx/0x1Axx)
// when the slave serves CoE and its dictionary has one; else the SII PDO
// categories. SAFE-OP (and OP) is refused with 0x001D (outputs) or 0x001E
// (inputs) when a sync manager of process data is not enabled in buffered
// mode with the right direction, exactly the layout's length and the start
// address the SII's sync manager category gives for it (a sync manager
// without data must be disabled or have length 0). This is what device
// firmware commonly checks at that transition: the FMMUs may still be
// unprogrammed when the master requests SAFE-OP. With `check_fmmus` the
// device also wants an active FMMU of the right direction over each such
// sync manager, else 0x002D (outputs) or 0x002E (inputs), as devices that
// check FMMUs do; none checks where in the logical space the FMMU lies.
//
// Outputs count in OP only: the newest complete output buffer becomes the
// device's outputs (and, by the layout, the values of the mapped objects or
// parameters). Leaving OP clears them (safe state), and so does the expiry
// of the ESC's process data watchdog (sim/esc.h). A device with firmware
// also watches its outputs in OP: when an output sync manager with the
// watchdog trigger enabled got no complete buffer for the watchdog time
// (counted from entering OP or the last trigger, whichever is later), it
// goes to SAFE-OP with the error indication and code 0x001B ("sync manager
// watchdog"). With device emulation the state stays, only the outputs go.
// A device with a drive (DeviceConfig::drive, sim/drive.h) does not put
// the drive's objects to a safe state when it leaves OP: the drive's abort
// connection option decides. Inputs are produced in
// SAFE-OP and OP by the input mode: from the mapped objects/parameters, a
// mirror of the outputs, a counter that steps after each complete read by
// the master, a ramp that rises with time, or fixed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/coe.h"
#include "sim/device_config.h"
#include "sim/drive.h"
#include "sim/esc.h"
#include "sim/foe.h"
#include "sim/mailbox.h"
#include "sim/sdo_info.h"
#include "sim/soe.h"

namespace velmora::sim {

// How a sync manager carries process data.
struct SmLayout {
  int sm = -1;
  bool outputs = false;
  uint32_t bits = 0;
  std::vector<PdoMapped> entries;  // empty for SII layouts
  uint32_t bytes() const { return (bits + 7) / 8; }
};

class Device final : public Behaviour {
 public:
  explicit Device(DeviceConfig config);

  // ---- Behaviour ----
  uint16_t check_transition(const Esc& esc, uint8_t from, uint8_t to) override;
  void state_entered(Esc& esc, uint8_t state) override;
  void poll(Esc& esc, int64_t now_ns) override;
  // Builds the dictionary and parameters afresh.
  void powered_up(const Esc& esc) override;
  void powered_down() override;
  void watchdog_expired(Esc& esc) override;
  void reset(const Esc& esc);

  // ---- facts for tests ----
  bool serves_coe() const { return coe_; }
  bool serves_soe() const { return soe_ != nullptr; }
  bool serves_foe() const { return foe_; }
  ObjectDictionary& od() { return od_; }
  SoeServer* soe() { return soe_.get(); }
  SdoFaults& sdo_faults() { return sdo_.faults(); }
  // The FoE server and its files (kept across power cycles, as in flash).
  FoeServer& foe() { return foe_server_; }
  bool serves_sdo_info() const { return sdo_info_on_; }
  SdoInfoFaults& sdo_info_faults() { return sdo_info_.faults(); }
  // The CiA 402 drive, when the slave runs one (null otherwise).
  Drive* drive() { return drive_.get(); }
  // The layout as the device computes it now.
  std::vector<SmLayout> layout(const Esc& esc) const;
  // Outputs in effect (OP), inputs last produced: per sync manager.
  const std::vector<uint8_t>& outputs(int sm) const { return outputs_[sm & 15]; }
  const std::vector<uint8_t>& inputs(int sm) const { return inputs_[sm & 15]; }
  void set_input_mode(InputMode mode, uint32_t step = 1);
  void set_fixed_inputs(std::vector<uint8_t> bytes);

  struct MailboxStats {
    uint64_t requests = 0;     // messages taken from the write mailbox
    uint64_t duplicates = 0;   // ignored as repeated counters
    uint64_t replies = 0;      // messages written to the read mailbox (repeats included)
    uint64_t repeats = 0;      // repeat requests served
    uint64_t errors = 0;       // mailbox error replies
  };
  const MailboxStats& mailbox_stats() const { return stats_; }
  // The last request taken from the write mailbox (the whole area).
  const std::vector<uint8_t>& last_request() const { return last_request_; }
  std::size_t queued() const { return queue_.size(); }

  // ---- faults and unsolicited messages ----
  // Queues an emergency now (behind what is queued).
  void queue_emergency(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5>& data);
  // Sends an emergency right before the next reply to a request.
  void emergency_before_next_reply(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5>& data);
  // A raw message (header included, sent byte for byte, counter as given):
  // replacing the next reply to a request, or queued now.
  void inject(MailboxMessage raw, bool replace_next_reply);
  // Called with each request and the reply the device made; may change the
  // reply, or return false to send none.
  using ReplyFilter = std::function<bool(const MailboxMessage& request, MailboxMessage& reply)>;
  void set_reply_filter(ReplyFilter filter) { filter_ = std::move(filter); }

 private:
  void build(const Esc& esc);
  int mailbox_sm(uint8_t type, int fallback) const;
  void mailbox_poll(Esc& esc, int64_t now_ns);
  void handle(const Esc& esc, const std::vector<uint8_t>& request, int64_t now_ns);
  // Queues a reply; `length_claim` replaces the length in its header.
  void reply(const std::vector<uint8_t>& request, uint8_t type, const std::vector<uint8_t>& data,
             std::optional<uint16_t> length_claim = std::nullopt);
  // Sends a reply made as a whole message (emergencies ahead, replacements
  // and the filter apply as to any reply).
  void deliver(const std::vector<uint8_t>& request, MailboxMessage message);
  void mailbox_error(const std::vector<uint8_t>& request, uint16_t detail);
  // Queues a message; numbers it (counter 1-7) unless it is raw.
  void enqueue(MailboxMessage message, bool raw);
  void clear_mailbox();
  void process_data_poll(Esc& esc, int64_t now_ns);
  void watch_outputs(Esc& esc, int64_t now_ns);
  void outputs_to_safe_state();
  void apply_outputs();
  void make_inputs(int64_t now_ns);
  // Runs the drive to now: SYNC0 pulses since the last run, outputs that arrived.
  void run_drive(Esc& esc, int64_t now_ns, bool outputs_arrived);
  bool controlword_mapped() const;
  uint8_t sm_type(int sm) const;

  DeviceConfig config_;
  const SiiImage* sii_ = nullptr;
  bool coe_ = false;
  ObjectDictionary od_;
  SdoServer sdo_;
  bool sdo_info_on_ = false;
  SdoInfoServer sdo_info_;
  std::unique_ptr<SoeServer> soe_;
  bool foe_ = false;
  FoeServer foe_server_;
  std::unique_ptr<Drive> drive_;
  uint64_t seen_sync0_ = 0;          // SYNC0 pulses the drive has been told of
  std::vector<int64_t> pulses_;      // scratch: their times

  // mailbox
  int write_sm_ = 0, read_sm_ = 1;
  uint16_t read_size_ = 0;
  std::deque<MailboxMessage> queue_;
  std::optional<MailboxMessage> in_mailbox_;  // written to the read mailbox, not read yet
  std::optional<MailboxMessage> last_read_;   // the message the master read last
  uint8_t last_counter_ = 0;                  // of the last request
  uint8_t out_counter_ = 0;                   // of the last message sent
  std::vector<MailboxMessage> emergencies_ahead_;
  std::deque<MailboxMessage> replacements_;
  ReplyFilter filter_;
  std::vector<uint8_t> request_buffer_;
  std::vector<uint8_t> last_request_;
  MailboxStats stats_;

  // process data
  uint8_t state_ = 1;
  std::vector<SmLayout> active_;  // the layout in force since SAFE-OP
  std::array<std::vector<uint8_t>, 16> outputs_{};
  std::array<std::vector<uint8_t>, 16> inputs_{};
  std::vector<uint8_t> scratch_;
  bool inputs_dirty_ = true;
  uint64_t counter_ = 0;
  std::array<uint64_t, 16> seen_reads_{};
  int64_t op_since_ns_ = -1;  // when the application saw OP, -1: not in OP
  int64_t ramp_start_ns_ = -1;
  int64_t last_ramp_ms_ = -1;
};

// The Device an ESC runs, or null when a test set another behaviour.
inline Device* device_of(Esc& esc) { return dynamic_cast<Device*>(esc.behaviour()); }

}  // namespace velmora::sim
