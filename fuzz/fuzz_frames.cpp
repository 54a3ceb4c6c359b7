// fuzz_frames: received frames into the port. The input is a process data
// group (its size, DC, LRW or not, the layout it says it holds and the IO
// map it lies in) and a series of operations (fuzz/frames_ops.h); every frame an
// operation transmits is answered by the far end with frames built from the
// input: raw bytes, or bytes XORed onto the frame that was sent, with the
// index of the frame that was sent or of another one, a correct EtherType
// and a counted working counter as the input says, at the adapter the
// frame was sent on or, when the port is a redundant pair, at the other.
// The answers reach the master through ecx_receive_frame, ecx_wait_frame
// (also its merging of a ring's two answers), ecx_send_and_confirm, the
// primitives, ecx_fprd_multi and ecx_receive_processdata.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link/port.h"
#include "core/link/wire.h"
#include "fuzz/frames_ops.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/harness.h"

namespace {

using namespace velmora;
using namespace velmora::fuzz;

// A heap buffer of exactly `n` bytes (none for 0).
struct ExactMap {
  explicit ExactMap(std::size_t n) : bytes(n ? static_cast<uint8_t*>(std::calloc(n, 1)) : nullptr) {}
  ~ExactMap() { std::free(bytes); }
  ExactMap(const ExactMap&) = delete;
  ExactMap& operator=(const ExactMap&) = delete;
  uint8_t* bytes;
};

// Long enough to read the three answers of one frame (wrong indexes first)
// before it runs out, short enough that an unanswered frame costs little.
constexpr int kTimeoutUs = 5;

VirtualMaster& master();

// The input of the run in progress; the far end reads the answers from it.
FuzzInput* g_input = nullptr;
bool g_redundant = false;

// Adds `delta` to the working counter of the frame's last datagram, as that
// many slaves processing it would; a chain that is cut off is left alone.
[[clang::no_sanitize("coverage")]] void add_to_last_wkc(uint8_t* frame, std::size_t length, uint16_t delta) {
  wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(frame, length);
  wire::DatagramView view;
  while (cursor.next(view)) {
    if (cursor.complete()) {
      uint8_t* wkc = frame + view.wkc_offset();
      wire::store_le16(wkc, static_cast<uint16_t>(wire::load_le16(wkc) + delta));
    }
  }
}

// The far end's own loops are not what is being explored: no coverage
// instrumentation for it (the core code it calls keeps its own).
[[clang::no_sanitize("coverage")]] void answer(const uint8_t* sent, std::size_t sent_length, int adapter) {
  if (!g_input || g_input->empty()) return;
  FuzzInput& in = *g_input;
  const uint8_t how = in.u8();
  const int count = answer::kCounts[how & answer::kCountMask];
  // Without a ring the other adapter is not open: its answers are lost.
  const bool other = (how & answer::kOtherAdapter) != 0;
  const bool lost = other && !g_redundant;
  vlink::FarEnd& far = master().far(other ? 1 - adapter : adapter);
  for (int k = 0; k < count; ++k) {
    const uint8_t control = in.u8();
    const uint16_t n = in.u16();
    std::size_t got = 0;
    const uint8_t* bytes = in.take(n, &got);
    std::array<uint8_t, EC_BUFSIZE> frame{};
    std::size_t length;
    if (control & answer::kOverlay) {
      length = std::min<std::size_t>(
          (control & answer::kOwnLength) ? wire::kEthHeaderBytes + got : sent_length, EC_BUFSIZE);
      std::memcpy(frame.data(), sent, std::min(sent_length, length));
      for (std::size_t i = 0; i < got && wire::kEthHeaderBytes + i < length; ++i)
        frame[wire::kEthHeaderBytes + i] ^= bytes[i];
    } else {
      length = std::min<std::size_t>(got, EC_BUFSIZE);
      std::memcpy(frame.data(), bytes, length);
    }
    if ((control & answer::kSetIndex) && length > wire::kFrameFirstIndex && sent_length > wire::kFrameFirstIndex)
      frame[wire::kFrameFirstIndex] = static_cast<uint8_t>(
          sent[wire::kFrameFirstIndex] + ((control >> answer::kIndexDeltaShift) & answer::kIndexDeltaMask));
    if ((control & answer::kSetEtherType) && length >= wire::kEthHeaderBytes)
      wire::store_be16(frame.data() + wire::kEthTypeOffset, wire::kEtherTypeEcat);
    if (control & answer::kCountOne) add_to_last_wkc(frame.data(), length, 1);
    if (!lost) far.deliver(frame.data(), length, 0);
  }
}

VirtualMaster& master() {
  static VirtualMaster* m = [] {
    auto* v = new VirtualMaster("fuzz-frames", true);
    v->set_responder(answer);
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
  FuzzInput in(data, size);
  const GroupSetup group = read_group(in);
  g_redundant = (group.flags & kGroupRedundant) != 0;
  m.reset(g_redundant);
  MasterContext* c = m.context();
  setup_group(c, group);
  // A map of its own size on the heap, so that the address sanitizer sees
  // any byte written past it.
  const std::size_t map_bytes = group_map_bytes(group);
  ExactMap map(map_bytes);
  place_group_in(c, group, map_bytes ? map.bytes : nullptr, map_bytes, m.storage().io_map.data());
  g_input = &in;
  // VELMORA_FUZZ_TRACE=1 prints what each operation returned (for looking at seeds).
  static const bool trace = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  for (int k = 0; k < kMaxOps && !in.empty(); ++k) {
    const int result = run_frame_op(c, in, kTimeoutUs);
    if (trace) std::printf("%d ", result);
  }
  if (trace) std::printf("\n");
  g_input = nullptr;
  return 0;
}
