// fuzz_mailbox: mailbox replies. A scripted far end plays one slave's
// mailbox registers: the write mailbox is always free, the read mailbox
// reads "full" while a reply is due, and the read of the read mailbox
// returns the next reply of the input. The operation (CoE SDO upload and
// download, also segmented and by complete access, SoE reads, the SoE
// process data sizes, a bare mailbox receive, FoE reads and writes, SDO
// information lists and descriptions) and the mailbox sizes come from the
// input's first bytes (fuzz/mailbox_ops.h).
// Emergencies and mailbox error replies land in the error list, which is
// drained each run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    request_.fill(0);
  }
  void stop() { in_ = nullptr; }

  void answer(const uint8_t* sent, std::size_t length, vlink::FarEnd& far) {
    std::array<uint8_t, EC_BUFSIZE> frame;
    length = std::min<std::size_t>(length, frame.size());
    std::memcpy(frame.data(), sent, length);
    wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(frame.data(), length);
    wire::DatagramView view;
    while (cursor.next(view)) {
      uint8_t* data = frame.data() + view.data_offset();
      const wire::DatagramHeader& h = view.header;
      int counted = 1;
      if (h.command == wire::FPRD && h.adp == kStation) counted = read(h.ado, data, h.length);
      else if (h.command == wire::FPWR && h.adp == kStation) write(h.ado, data, h.length);
      uint8_t* wkc = frame.data() + view.wkc_offset();
      wire::store_le16(wkc, static_cast<uint16_t>(wire::load_le16(wkc) + counted));
    }
    far.deliver(frame.data(), length, 0);
  }

 private:
  // Loads the next reply of the input when none is waiting.
  bool due() {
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
      if ((control_ & reply::kLoseOnce) && !lost_) {
        lost_ = true;
        return 0;
      }
      patch();
      std::memset(data, 0, n);
      std::memcpy(data, reply_.data(), std::min<std::size_t>(n, length_));
      have_ = false;
      if (!(control_ & reply::kUnsolicited) && owed_ > 0) --owed_;
      return 1;
    }
    std::memset(data, 0, n);
    return 1;
  }

  void write(uint16_t ado, const uint8_t* data, uint16_t n) {
    if (ado == kWriteMailbox) {
      std::memcpy(request_.data(), data, std::min<std::size_t>(n, request_.size()));
      ++owed_;
    } else if (ado == ECT_REG_SM1STAT && n >= 2) {
      // A repeat request is served at once: the acknowledge follows it.
      activate_ = data[1];
      ack_ = activate_ & kSm1RepeatAck;
    }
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
  setup_slave(c, p);
  g_far_end.start(&in);
  const int result = mailbox_op(p).run(c, p, kTimeoutUs);
  g_far_end.stop();
  const int errors = drain_errors(c);
  // VELMORA_FUZZ_TRACE=1 prints what each input did (for looking at seeds).
  static const bool trace = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  if (trace) std::printf("%s: result %d, %d errors\n", mailbox_op(p).name, result, errors);
  return 0;
}
