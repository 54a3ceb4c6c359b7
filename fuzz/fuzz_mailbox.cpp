// fuzz_mailbox: mailbox replies. A scripted far end plays one slave's
// mailbox registers: the write mailbox takes a request unless a reply asked
// for it to be full once, the read mailbox reads "full" while a reply is
// due, and the read of the read mailbox returns the next reply of the input
// (or loses the whole frame after taking it, and puts it back when the
// master asks for a repeat). The operation (CoE SDO upload and download,
// also segmented and by complete access, SoE reads, the SoE process data
// sizes, a bare mailbox receive, FoE reads and writes, SDO information
// lists and descriptions), whether it runs as the task of a batch, and the
// mailbox sizes come from the input's first bytes (fuzz/mailbox_ops.h).
// Emergencies and mailbox error replies land in the error list, which is
// drained each run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link/batch.h"
#include "core/link/registers.h"
#include "core/link/wire.h"
#include "core/mailbox/mailbox.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/harness.h"
#include "fuzz/mailbox_ops.h"

namespace {

using namespace velmora;
using namespace velmora::fuzz;

constexpr int kTimeoutUs = 10;
// The mailbox waits of a patient run; a datagram's answer is still waited
// for kTimeoutUs (the far end answers at once), so that a lost frame leaves
// time for the recovery.
constexpr int kPatientUs = 1000;
constexpr int kMaxReplyBytes = 2048;
// Replies one run plays at most; then the slave goes quiet. Enough for the
// SoE lists and fragment limits and for segmented transfers past any buffer
// (segments may be as long as the mailbox), while keeping each run short:
// every reply costs the master a mailbox exchange of several datagrams.
constexpr int kMaxReplies = 256;

// One slave's mailbox as far as the master can see it.
class MailboxFarEnd {
 public:
  void start(FuzzInput* in) {
    in_ = in;
    have_ = false;
    lost_ = false;
    replies_ = 0;
    owed_ = 0;
    activate_ = 0;
    ack_ = 0;
    repeat_ = false;
    taken_ = 0;
    busy_ = false;
    write_full_ = false;
    request_.fill(0);
  }
  void stop() { in_ = nullptr; }

  void answer(const uint8_t* sent, std::size_t length, vlink::FarEnd& far) {
    std::array<uint8_t, EC_BUFSIZE> frame;
    length = std::min<std::size_t>(length, frame.size());
    std::memcpy(frame.data(), sent, length);
    wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(frame.data(), length);
    wire::DatagramView view;
    lose_ = false;
    while (cursor.next(view)) {
      uint8_t* data = frame.data() + view.data_offset();
      const wire::DatagramHeader& h = view.header;
      int counted = 1;
      if (h.command == wire::FPRD && h.adp == kStation) counted = read(h.ado, data, h.length);
      else if (h.command == wire::FPWR && h.adp == kStation) counted = write(h.ado, data, h.length);
      uint8_t* wkc = frame.data() + view.wkc_offset();
      wire::store_le16(wkc, static_cast<uint16_t>(wire::load_le16(wkc) + counted));
    }
    if (!lose_) far.deliver(frame.data(), length, 0);
  }

 private:
  // Loads the next reply of the input when none is waiting.
  bool due() {
    if (repeat_) return true;
    if (!have_ && in_ && !in_->empty() && replies_ < kMaxReplies) {
      ++replies_;
      control_ = in_->u8();
      const uint16_t n = in_->u16();
      std::size_t got = 0;
      const uint8_t* bytes = in_->take(n, &got);
      length_ = std::min<std::size_t>(got, reply_.size());
      std::memcpy(reply_.data(), bytes, length_);
      have_ = true;
      lost_ = false;
    }
    return have_ && ((control_ & reply::kUnsolicited) || owed_ > 0);
  }

  // Patches the reply with what the input asked to take from the request.
  void patch() {
    uint8_t* m = reply_.data();
    if ((control_ & reply::kFixLength) && length_ >= kMbxHeaderBytes)
      wire::store_le16(m, static_cast<uint16_t>(length_ - kMbxHeaderBytes));
    if ((control_ & reply::kCopySdo) && length_ >= kSdoData)
      std::memcpy(m + SdoHeader::kOffset + 1, request_.data() + SdoHeader::kOffset + 1, 3);
    if ((control_ & reply::kFoeNumber) && length_ >= static_cast<std::size_t>(kFoeData)) {
      // Requests start the count at 0; a data packet answers with the next one.
      const FoeHeader asked = FoeHeader::decode(request_.data() + FoeHeader::kOffset);
      FoeHeader h = FoeHeader::decode(m + FoeHeader::kOffset);
      h.value = (asked.opcode == ECT_FOE_READ || asked.opcode == ECT_FOE_WRITE) ? 0 : asked.value;
      if (h.opcode == ECT_FOE_DATA) ++h.value;
      h.encode(m + FoeHeader::kOffset);
    }
    if ((control_ & reply::kCopySoe) && length_ >= kMbxHeaderBytes + 4) {
      m[kMbxHeaderBytes] = static_cast<uint8_t>((m[kMbxHeaderBytes] & 0x1F) | (request_[kMbxHeaderBytes] & 0xE0));
      std::memcpy(m + kMbxHeaderBytes + 1, request_.data() + kMbxHeaderBytes + 1, 3);
    }
  }

  // An FPRD of the slave; returns what it adds to the working counter.
  int read(uint16_t ado, uint8_t* data, uint16_t n) {
    if (ado == ECT_REG_SM0STAT) {
      // A write mailbox refused once reads full until the master looked.
      if (n >= 1) data[0] = write_full_ ? kSmStatusMailboxFull : 0;
      write_full_ = false;
      return 1;
    }
    if (ado == ECT_REG_SM1STAT) {
      if (n >= 1) data[0] = due() ? kSmStatusMailboxFull : 0;
      if (n >= 2) data[1] = activate_;
      return 1;
    }
    if (ado == ECT_REG_SM1CONTR) {
      if (n >= 1) data[0] = ack_;
      return 1;
    }
    if (ado == kReadMailbox) {
      // An empty read mailbox cannot be read: the datagram is not processed.
      if (!due()) return 0;
      if (repeat_) {
        // The message taken last, again; the one that was due stays due.
        repeat_ = false;
        std::memset(data, 0, n);
        std::memcpy(data, taken_bytes_.data(), std::min<std::size_t>(n, taken_));
        return 1;
      }
      if ((control_ & reply::kLoseOnce) && !lost_) {
        lost_ = true;
        return 0;
      }
      patch();
      std::memset(data, 0, n);
      std::memcpy(data, reply_.data(), std::min<std::size_t>(n, length_));
      have_ = false;
      if (!(control_ & reply::kUnsolicited) && owed_ > 0) --owed_;
      // Taken: a repeat request puts it back.
      taken_ = std::min({length_, std::size_t{n}, taken_bytes_.size()});
      std::memcpy(taken_bytes_.data(), data, taken_);
      if ((control_ & reply::kLoseFrame) && !lost_) {
        lost_ = true;
        lose_ = true;
      }
      if (control_ & reply::kBusyAfter) busy_ = true;
      return 1;
    }
    std::memset(data, 0, n);
    return 1;
  }

  // An FPWR of the slave; returns what it adds to the working counter.
  int write(uint16_t ado, const uint8_t* data, uint16_t n) {
    if (ado == kWriteMailbox) {
      // A full write mailbox ignores the write and does not count it.
      if (busy_) {
        busy_ = false;
        write_full_ = true;
        return 0;
      }
      std::memcpy(request_.data(), data, std::min<std::size_t>(n, request_.size()));
      ++owed_;
    } else if (ado == ECT_REG_SM1STAT && n >= 2) {
      // A repeat request is served at once: the message taken last goes
      // back into an empty read mailbox, and the acknowledge follows.
      if (((data[1] ^ activate_) & kSm1RepeatAck) && taken_ > 0) repeat_ = true;
      activate_ = data[1];
      ack_ = activate_ & kSm1RepeatAck;
    }
    return 1;
  }

  FuzzInput* in_ = nullptr;
  std::array<uint8_t, kMaxReplyBytes> reply_{};
  std::size_t length_ = 0;
  uint8_t control_ = 0;
  bool have_ = false;
  bool lost_ = false;
  int replies_ = 0;  // replies loaded in this run
  int owed_ = 0;     // requests written and not answered yet
  uint8_t activate_ = 0;
  uint8_t ack_ = 0;
  bool repeat_ = false;       // the message in the mailbox is a repeat
  std::size_t taken_ = 0;     // length of the message taken last (0: none)
  std::array<uint8_t, EC_MAXMBX> taken_bytes_{};
  bool lose_ = false;         // the frame being answered is lost
  bool busy_ = false;         // the next request finds the write mailbox full
  bool write_full_ = false;   // the write mailbox reads full
  std::array<uint8_t, EC_MAXMBX> request_{};
};

MailboxFarEnd g_far_end;

VirtualMaster& master() {
  static VirtualMaster* m = [] {
    auto* v = new VirtualMaster("fuzz-mailbox");
    v->set_responder([v](const uint8_t* f, std::size_t n, int) { g_far_end.answer(f, n, v->far(0)); });
    return v;
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_short_timeouts(kTimeoutUs);
  master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  VirtualMaster& m = master();
  m.reset();
  MasterContext* c = m.context();
  FuzzInput in(data, size);
  const MailboxParams p = read_params(in);
  const int timeout_us = p.patient ? kPatientUs : kTimeoutUs;
  g_timeouts.tx_mailbox = timeout_us;
  g_timeouts.rx_mailbox = timeout_us;
  setup_slave(c, p);
  g_far_end.start(&in);
  int result = 0;
  if (p.op & kInBatch) {
    // The operation as one task of a batch: the scheduler carries its
    // datagrams and pauses.
    struct Job {
      MasterContext* c;
      const MailboxParams* p;
      int timeout_us;
      int result;
    } job{c, &p, timeout_us, 0};
    auto task = [](void* user, int) {
      auto* j = static_cast<Job*>(user);
      j->result = mailbox_op(*j->p).run(j->c, *j->p, j->timeout_us);
    };
    if (!ecx_run_batch(c->port, c->batch, 1, task, &job)) std::abort();
    result = job.result;
  } else {
    result = mailbox_op(p).run(c, p, timeout_us);
  }
  g_far_end.stop();
  const int errors = drain_errors(c);
  // VELMORA_FUZZ_TRACE=1 prints what each input did (for looking at seeds).
  static const bool trace = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  if (trace) std::printf("%s: result %d, %d errors\n", mailbox_op(p).name, result, errors);
  return 0;
}
