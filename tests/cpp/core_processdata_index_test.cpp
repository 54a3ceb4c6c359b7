// Process data and buffer indexes: every frame of a cycle owns its index
// from the send step to the receive step; a frame that cannot get an index
// or a place on the index stack is not sent, and counts as missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/master/context.h"
#include "core/master/processdata.h"
#include "core_far_end.h"

namespace velmora {
namespace {

using testing::Frame;
using testing::ScriptedFarEnd;
using namespace wire;

// A master whose group 0 is `segments` LRW segments of `bytes` output bytes
// each (no inputs, no DC), talking to a scripted far end.
struct Cycle : ::testing::Test {
  ScriptedFarEnd far;
  std::unique_ptr<MasterStorage> storage = std::make_unique<MasterStorage>();
  MasterContext* c = nullptr;
  Port* port = nullptr;

  void SetUp() override {
    ecx_init_context(storage.get());
    c = &storage->context;
    port = &storage->port;
    ASSERT_EQ(ecx_port_open(port, far.name().c_str(), 0), 1);
  }
  void TearDown() override { ecx_port_close(port); }

  void layout(int segments, uint16_t bytes) {
    GroupRecord& g = storage->groups[0];
    g.logical_start_address = 0;
    g.output_bytes = static_cast<uint32_t>(segments * bytes);
    g.outputs = storage->io_map.data();
    g.input_bytes = 0;
    g.inputs = storage->io_map.data() + g.output_bytes;
    g.has_dc = 0;
    g.blockLRW = 0;
    g.segment_count = static_cast<uint16_t>(segments);
    for (int k = 0; k < segments; ++k) g.io_segments[k] = bytes;
  }
  // Far end: every LRW answer counts as many slaves as its segment number
  // plus one (logical address / bytes), so the sum tells which frames came back.
  void answer_by_segment(uint16_t bytes) {
    far.set_script([bytes](Frame& f, std::vector<Frame>& out) {
      const uint32_t address = load_le32(&f[kFrameFirstDatagram + kDgAdp]);
      testing::bump_last_wkc(f, static_cast<uint16_t>(address / bytes + 1));
      out.push_back(f);
    });
  }
  void expect_states(const std::vector<int>& owned) {
    for (int i = 0; i < EC_MAXBUF; ++i) {
      const bool is_owned = std::find(owned.begin(), owned.end(), i) != owned.end();
      EXPECT_EQ(port->states[i].load(), is_owned ? Alloc : Empty) << "index " << i;
    }
  }
};

// Seventeen segments, sixteen indexes: the seventeenth frame has no place on
// the index stack, so it is not sent (it would never be released).
TEST_F(Cycle, SeventeenthFrameOfACycleIsNotSentAndNoIndexLeaks) {
  layout(EC_MAXBUF + 1, 4);
  answer_by_segment(4);
  EXPECT_EQ(ecx_send_processdata(c, 0), 1);
  EXPECT_EQ(far.transmissions(), EC_MAXBUF);
  int sum = 0;
  for (int k = 0; k < EC_MAXBUF; ++k) sum += k + 1;
  EXPECT_EQ(ecx_receive_processdata(c, 20000), sum);
  EXPECT_EQ(storage->index_stack.pushed, 0);
  expect_states({});
  // The next cycle finds all indexes free again.
  EXPECT_EQ(ecx_send_processdata(c, 0), 1);
  EXPECT_EQ(ecx_receive_processdata(c, 20000), sum);
  expect_states({});
}

// Another requester owns most indexes: the frames that find none are not
// sent and are missing from the cycle's counter; the other requester's
// indexes are neither used nor released by the cycle.
TEST_F(Cycle, FramesThatFindNoFreeIndexAreNotSentAndCountAsMissing) {
  layout(6, 4);
  answer_by_segment(4);
  std::vector<int> held;
  for (int k = 0; k < EC_MAXBUF - 4; ++k) held.push_back(ecx_get_index(port));
  EXPECT_EQ(ecx_send_processdata(c, 0), 1);
  EXPECT_EQ(far.transmissions(), 4);
  EXPECT_EQ(ecx_receive_processdata(c, 20000), 1 + 2 + 3 + 4);
  expect_states(held);
  for (int i : held) ecx_release_index(port, static_cast<uint8_t>(i));
  // Nothing free at all: nothing is sent and the receive finds no frame.
  for (int k = 0; k < EC_MAXBUF; ++k) held.push_back(ecx_get_index(port));
  EXPECT_EQ(ecx_send_processdata(c, 0), 1);
  EXPECT_EQ(ecx_receive_processdata(c, 1000), EC_NOFRAME);
  EXPECT_EQ(far.transmissions(), 4);
}

// A frame whose transmission failed stays recorded with its index owned
// until the receive step, which reports it missing and releases it.
TEST_F(Cycle, FailedTransmissionKeepsTheIndexOwnedUntilTheReceive) {
  layout(2, 4);
  answer_by_segment(4);
  Link* saved = port->link;
  port->link = nullptr;  // the adapter went away
  EXPECT_EQ(ecx_send_processdata(c, 0), 1);
  port->link = saved;
  const IndexStack& st = storage->index_stack;
  ASSERT_EQ(st.pushed, 2);
  expect_states({st.index[0], st.index[1]});
  // Another thread's claims never get the recorded indexes.
  std::vector<int> others;
  for (int k = 0; k < EC_MAXBUF - 2; ++k) others.push_back(ecx_get_index(port));
  for (int i : others) {
    EXPECT_NE(i, st.index[0]);
    EXPECT_NE(i, st.index[1]);
  }
  EXPECT_GE(ecx_get_index(port), EC_MAXBUF);
  for (int i : others) ecx_release_index(port, static_cast<uint8_t>(i));
  EXPECT_EQ(ecx_receive_processdata(c, 1000), EC_NOFRAME);
  expect_states({});
}

// Two segments per cycle: the answer to the second segment of one cycle
// comes late, when its index already carries the first segment of the next
// cycle. It is not taken for that frame: its bytes and counter belong to
// another logical address.
TEST_F(Cycle, LateAnswerIsNotTakenForTheFrameThatReusesItsIndex) {
  layout(2, 4);
  std::vector<Frame> held;
  int sent = 0;
  far.set_script([&](Frame& f, std::vector<Frame>& out) {
    const uint32_t address = load_le32(&f[kFrameFirstDatagram + kDgAdp]);
    testing::bump_last_wkc(f, static_cast<uint16_t>(address / 4 + 1));
    if (sent++ == 1) {  // the first cycle's second segment: late
      held.push_back(f);
      return;
    }
    for (auto& h : held) out.push_back(h);
    held.clear();
    out.push_back(f);
  });
  uint8_t* outputs = storage->io_map.data();
  std::memset(outputs, 0x11, 8);
  port->last_index = 4;
  ecx_send_processdata(c, 0);  // segment 0 on index 5, segment 1 on index 6
  EXPECT_EQ(ecx_receive_processdata(c, 1000), 1) << "the second segment is missing";
  std::memset(outputs, 0x22, 8);
  port->last_index = 5;
  ecx_send_processdata(c, 0);  // segment 0 on index 6, behind the late answer
  EXPECT_EQ(ecx_receive_processdata(c, 20000), 1 + 2);
  EXPECT_EQ(std::vector<uint8_t>(outputs, outputs + 8), std::vector<uint8_t>(8, 0x22))
      << "every byte came from this cycle's answers";
  EXPECT_EQ(far.far().pending(), 0u);
  expect_states({});
}

}  // namespace
}  // namespace velmora
