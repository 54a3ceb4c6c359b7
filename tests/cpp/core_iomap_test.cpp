// Process data layout, IO map and the cyclic exchange against the virtual
// segment, with slaves described by their SII alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/link/datagram.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using testing::SiiBuilder;
using testing::SimMaster;

constexpr uint8_t kSmOut = 0x64;  // buffered, master writes
constexpr uint8_t kSmIn = 0x20;   // buffered, master reads

struct Sm {
  uint16_t start, length;
  uint8_t control;
  uint8_t type;  // 3 outputs, 4 inputs
};

std::vector<uint8_t> sync_managers(const std::vector<Sm>& sms) {
  std::vector<uint8_t> d;
  for (const auto& s : sms) {
    std::vector<uint8_t> e = {static_cast<uint8_t>(s.start), static_cast<uint8_t>(s.start >> 8),
                              static_cast<uint8_t>(s.length), static_cast<uint8_t>(s.length >> 8),
                              s.control, 0, 1, s.type};
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

// A PDO on sync manager `sm` with entries of the given bit lengths.
std::vector<uint8_t> pdo(uint16_t index, uint8_t sm, const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(bits.size()), sm, 0, 0, 0, 0};
  for (uint8_t b : bits) {
    std::vector<uint8_t> e = {0, 0x70, 1, 0, 0, b, 0, 0};
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

// The general category: flags, and two E-bus ports so that slaves chain.
std::vector<uint8_t> general(uint8_t flags) {
  std::vector<uint8_t> g(32, 0);
  g[11] = flags;
  g[16] = 0x33;
  return g;
}

// Outputs of `out_bits` on SM2 at `out_at`, inputs of `in_bits` on SM3 at `in_at`.
sim::SiiImage io_device(uint32_t product, std::vector<uint8_t> out_bits, std::vector<uint8_t> in_bits,
                        uint8_t general_flags = 0, uint16_t out_at = 0x1100, uint16_t in_at = 0x1180) {
  SiiBuilder b(0x1234, product);
  b.category(30, general(general_flags));
  b.category(41, sync_managers({{0x1000, 0, 0x26, 1}, {0x1080, 0, 0x22, 2},
                                {out_at, 0, kSmOut, 3}, {in_at, 0, kSmIn, 4}}));
  if (!out_bits.empty()) b.category(51, pdo(0x1600, 2, out_bits));
  if (!in_bits.empty()) b.category(50, pdo(0x1A00, 3, in_bits));
  return b.build();
}

struct IoMap : ::testing::Test {
  SimMaster m;
  uint8_t* map() { return m.storage->io_map.data(); }
  GroupRecord& group() { return m.storage->groups[0]; }
  void enumerate(int expected) {
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), expected);
  }
  // FMMU n of emulated slave `slave` (0 = first) as the slave holds it.
  FmmuRecord fmmu_of(int slave, int n) {
    uint8_t b[FmmuRecord::kBytes] = {};
    m.segment->read(slave, velmora::fmmu_register(n), b, sizeof b);
    return FmmuRecord::decode(b);
  }
};

TEST_F(IoMap, OutputsThenInputsOfOneSlave) {
  m.add(io_device(1, {16}, {32}));
  enumerate(1);
  ASSERT_EQ(ecx_config_map(m.c, map()), 6);
  const SlaveRecord& s = m.slave(1);
  EXPECT_EQ(s.output_bits, 16);
  EXPECT_EQ(s.input_bits, 32);
  EXPECT_EQ(s.sm[2].length, 2);
  EXPECT_EQ(s.sm[3].length, 4);
  const FmmuRecord out = fmmu_of(0, 0), in = fmmu_of(0, 1);
  EXPECT_EQ(out.logical_start, 0u);
  EXPECT_EQ(out.logical_length, 2);
  EXPECT_EQ(out.fmmu_type, 2);
  EXPECT_EQ(out.physical_start, 0x1100);
  EXPECT_EQ(out.active, 1);
  EXPECT_EQ(in.logical_start, 2u);
  EXPECT_EQ(in.logical_length, 4);
  EXPECT_EQ(in.fmmu_type, 1);
  EXPECT_EQ(in.physical_start, 0x1180);
  EXPECT_EQ(s.outputs, map());
  EXPECT_EQ(s.inputs, map() + 2);
  EXPECT_EQ(group().segment_count, 1);
  EXPECT_EQ(group().io_segments[0], 6u);
  EXPECT_EQ(group().input_segment, 0);
  EXPECT_EQ(group().input_offset, 2);
  EXPECT_EQ(group().wkc_outputs, 1);
  EXPECT_EQ(group().wkc_inputs, 1);
}

TEST_F(IoMap, OverlappingLayoutSharesLogicalAddresses) {
  m.add(io_device(1, {16}, {32}));
  enumerate(1);
  ASSERT_EQ(ecx_config_overlap_map(m.c, map()), 6);
  EXPECT_EQ(fmmu_of(0, 0).logical_start, 0u);
  EXPECT_EQ(fmmu_of(0, 1).logical_start, 0u);
  EXPECT_EQ(group().output_bytes, 2u);
  EXPECT_EQ(group().input_bytes, 4u);
  EXPECT_EQ(m.slave(1).inputs, map() + 2);
  EXPECT_EQ(group().segment_count, 1);
  EXPECT_EQ(group().io_segments[0], 4u);
}

TEST_F(IoMap, BitOrientedSlavesShareAByte) {
  m.add("el2004");
  m.add("el2004");
  enumerate(2);
  ASSERT_EQ(ecx_config_map(m.c, map()), 1);
  EXPECT_EQ(m.slave(1).output_bytes, 0u) << "4 bits: bit-oriented";
  EXPECT_EQ(m.slave(1).outputs, map());
  EXPECT_EQ(m.slave(2).outputs, map());
  EXPECT_EQ(m.slave(1).output_start_bit, 0);
  EXPECT_EQ(m.slave(2).output_start_bit, 4);
  EXPECT_EQ(fmmu_of(1, 0).logical_start_bit, 4);
  EXPECT_EQ(fmmu_of(1, 0).logical_end_bit, 7);
  EXPECT_EQ(group().output_bytes, 1u);
  // Both slaves write through their FMMU: both count in the LRW.
  EXPECT_EQ(group().wkc_outputs, 2);
  EXPECT_EQ(ecx_send_processdata(m.c, 0), 1);
  EXPECT_EQ(ecx_receive_processdata(m.c, 20000), group().wkc_outputs * 2 + group().wkc_inputs);
}

// With DC, the cycle's first frame carries an FRMW of the reference's system
// time (0x0910): the reference reads it, the slaves behind it take it as a
// distribution, and the master keeps it as its DC time.
TEST_F(IoMap, DcCycleDistributesTheReferenceTimeToTheSlavesBehindIt) {
  for (int i = 0; i < 3; ++i) m.add("el2004");
  enumerate(3);
  ASSERT_EQ(ecx_config_map(m.c, map()), 2);
  group().has_dc = 1;  // as the DC configuration leaves it: the first slave is the reference
  group().dc_next = 1;
  std::vector<uint64_t> taken;  // enumeration wrote 0x0910 once already
  for (int s = 0; s < 3; ++s) taken.push_back(m.segment->dc_state(s).clock.distributions);
  for (int cycle = 1; cycle <= 5; ++cycle) {
    const uint64_t before = m.segment->dc_state(0).clock.system_ns;
    ASSERT_EQ(ecx_send_processdata(m.c, 0), 1);
    EXPECT_EQ(ecx_receive_processdata(m.c, 20000), group().wkc_outputs * 2 + group().wkc_inputs);
    const uint64_t after = m.segment->dc_state(0).clock.system_ns;
    EXPECT_GT(static_cast<uint64_t>(m.storage->dc_time), before);
    EXPECT_LT(static_cast<uint64_t>(m.storage->dc_time), after);
    for (int s = 0; s < 3; ++s)
      EXPECT_EQ(m.segment->dc_state(s).clock.distributions - taken[static_cast<std::size_t>(s)],
                s == 0 ? 0u : static_cast<uint64_t>(cycle))
          << s;
  }
}

TEST_F(IoMap, LargeOutputImageIsCutIntoSegments) {
  std::vector<uint8_t> entries(125, 128);  // 16000 bits
  m.add(io_device(1, entries, {}));
  enumerate(1);
  ASSERT_EQ(ecx_config_map(m.c, map()), 2000);
  EXPECT_EQ(group().segment_count, 2);
  EXPECT_EQ(group().io_segments[0], 1466u);
  EXPECT_EQ(group().io_segments[1], 534u);
  EXPECT_EQ(group().wkc_outputs, 2);
}

TEST_F(IoMap, AdjacentOutputSyncManagersShareOneFmmu) {
  for (int sm4 : {0x1108, 0x1200}) {
    SCOPED_TRACE(sm4);
    SimMaster mm;
    SiiBuilder b(0x1234, 7);
    b.category(30, general(0));
    b.category(41, sync_managers({{0x1000, 0, 0x26, 1}, {0x1080, 0, 0x22, 2}, {0x1100, 0, kSmOut, 3},
                                  {0x1180, 0, kSmIn, 4}, {static_cast<uint16_t>(sm4), 0, kSmOut, 3}}));
    std::vector<uint8_t> rx = pdo(0x1600, 2, {64});
    auto second = pdo(0x1601, 4, {32});
    rx.insert(rx.end(), second.begin(), second.end());
    b.category(51, rx);
    mm.add(b.build());
    ASSERT_TRUE(mm.open());
    ASSERT_EQ(ecx_config_init(mm.c, false), 1);
    ASSERT_EQ(ecx_config_map(mm.c, mm.storage->io_map.data()), 12);
    const SlaveRecord& s = mm.slave(1);
    if (sm4 == 0x1108) {
      EXPECT_EQ(s.fmmu[0].logical_length, 12);
      EXPECT_EQ(s.next_free_fmmu, 1);
    } else {
      EXPECT_EQ(s.fmmu[0].logical_length, 8);
      EXPECT_EQ(s.fmmu[1].logical_length, 4);
      EXPECT_EQ(s.fmmu[1].physical_start, 0x1200);
      EXPECT_EQ(s.next_free_fmmu, 2);
    }
  }
}

TEST_F(IoMap, MapLargerThanTheBufferIsLeftWithoutProcessData) {
  std::vector<uint8_t> entries(250, 128);  // 4000 bytes of outputs
  m.add(io_device(1, entries, {}));
  m.add(io_device(1, entries, {}));
  enumerate(2);
  EXPECT_EQ(ecx_config_map(m.c, map(), EC_IOMAPSIZE), 8000);
  EXPECT_EQ(group().segment_count, 0);
  EXPECT_EQ(m.slave(2).outputs, nullptr);
  EXPECT_EQ(ecx_send_processdata(m.c, 0), 0) << "nothing is exchanged";
}

// In the overlapping layout each answer lands the output size further on:
// 3000 output and 100 input bytes need 6000 bytes of buffer, not 3100.
TEST_F(IoMap, OverlapMapIsCheckedAgainstWhereTheAnswersLand) {
  std::vector<uint8_t> out(188, 128), in(25, 32);
  m.add(io_device(1, out, in));
  enumerate(1);
  EXPECT_EQ(ecx_config_map(m.c, map(), EC_IOMAPSIZE), 3008 + 100);
  EXPECT_GT(group().segment_count, 0);
  m.slave(0).state = EC_STATE_PRE_OP;  // mapping starts from PRE-OP
  ecx_write_state(m.c, 0);
  EXPECT_EQ(ecx_config_overlap_map(m.c, map(), EC_IOMAPSIZE), 3008 + 100);
  EXPECT_EQ(group().segment_count, 0);
  EXPECT_EQ(ecx_send_processdata(m.c, 1), 0);
}

// A layout built by config_map with 2800 output bytes: the overlapping
// exchange would put each answer the output size further on, 1504 bytes
// past the map. It is refused for that layout, and a group whose layout is
// not known (set up by hand) still never has an answer copied outside the
// map it was placed in.
TEST_F(IoMap, AnExchangeNeverCopiesOutsideTheMapWhateverItIsAskedFor) {
  std::vector<uint8_t> out(175, 128), in(2, 32);  // 2800 and 8 bytes
  m.add(io_device(1, out, in));
  enumerate(1);
  constexpr uint8_t kCanary = 0xA5;
  std::vector<uint8_t> buffer(EC_IOMAPSIZE + 4096, kCanary);
  std::fill(buffer.begin(), buffer.begin() + EC_IOMAPSIZE, 0x11);  // the outputs sent, and answered
  ASSERT_EQ(ecx_config_map(m.c, buffer.data(), EC_IOMAPSIZE), 2808);
  EXPECT_EQ(group().layout, LayoutSeparate);
  ASSERT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 500000), EC_STATE_SAFE_OP);
  EXPECT_EQ(ecx_send_processdata(m.c, 1), 0) << "the overlapping exchange of a separate layout";
  for (uint8_t layout : {uint8_t{LayoutSeparate}, uint8_t{LayoutNone}}) {
    SCOPED_TRACE(static_cast<int>(layout));
    group().layout = layout;
    for (int overlap : {0, 1}) {
      if (layout == LayoutSeparate && overlap) continue;
      ecx_send_processdata(m.c, overlap);
      ecx_receive_processdata(m.c, 20000);
      EXPECT_EQ(std::count(buffer.begin() + EC_IOMAPSIZE, buffer.end(), kCanary), 4096) << overlap;
    }
  }
}

// A slave whose outputs run 14 bytes past the first segment (which closes at
// 1466 bytes to leave room for the DC datagram): the second segment carries
// its outputs too, and the expected working counter says so. The counter
// the slaves really return is the judge.
TEST_F(IoMap, OverlapCountsTheSegmentsASlaveSpans) {
  m.add(io_device(1, std::vector<uint8_t>(100, 8), std::vector<uint8_t>(100, 8)));
  std::vector<uint8_t> out(92, 128);
  out.push_back(64);  // 1480 bytes
  m.add(io_device(2, out, {8, 8, 8, 8}, 0, 0x1100, 0x1800));
  enumerate(2);
  ASSERT_EQ(ecx_config_overlap_map(m.c, map()), 1580 + 104);
  ASSERT_EQ(group().segment_count, 2);
  EXPECT_EQ(group().io_segments[0], 1466u);
  EXPECT_EQ(group().io_segments[1], 114u);
  EXPECT_EQ(group().wkc_outputs, 3);
  EXPECT_EQ(group().wkc_inputs, 2);
  ASSERT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000), EC_STATE_SAFE_OP);
  ASSERT_EQ(ecx_send_processdata(m.c, 1), 1);
  EXPECT_EQ(ecx_receive_processdata(m.c, 20000), group().wkc_outputs * 2 + group().wkc_inputs);
}

// Enumeration clears every FMMU and sync manager an earlier mapping may have
// left active, the last ones included.
TEST_F(IoMap, EnumerationClearsEveryFmmuAndSyncManager) {
  m.add(io_device(1, {16}, {32}));
  ASSERT_TRUE(m.open());
  std::vector<uint8_t> ones(16, 0xFF);
  m.segment->write(0, fmmu_register(3), ones.data(), FmmuRecord::kBytes);
  const uint8_t sm[8] = {0x00, 0x14, 0x02, 0x00, 0x24, 0x00, 0x01, 0x00};
  for (int n = 4; n < EC_MAXSM; ++n) m.segment->write(0, sm_register(n), sm, sizeof sm);
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  uint8_t got[FmmuRecord::kBytes];
  m.segment->read(0, fmmu_register(3), got, sizeof got);
  EXPECT_EQ(FmmuRecord::decode(got).active, 0);
  for (int n = 4; n < EC_MAXSM; ++n) {
    m.segment->read(0, sm_register(n), got, SyncManagerRecord::kBytes);
    EXPECT_EQ(SyncManagerRecord::decode(got).flags & kSmFlagEnable, 0u) << "SM" << n;
  }
}

// Mapping again starts from a clean layout: the same pointers, FMMUs and
// segments as the first time, in either layout and after the other one.
TEST_F(IoMap, MappingAgainGivesTheSameLayout) {
  m.add(io_device(1, std::vector<uint8_t>(125, 128), {32}, 0, 0x1100, 0x1900));  // 2000 + 4 bytes
  m.add(io_device(2, {8}, {8, 8}));
  enumerate(2);
  m.c->manualstatechange = 1;  // the slaves stay in PRE-OP, where mapping starts
  using Map = int (*)(MasterContext*, uint8_t*, std::size_t);
  const std::pair<Map, Map> orders[] = {{ecx_config_overlap_map, ecx_config_overlap_map},
                                        {ecx_config_overlap_map, ecx_config_map},
                                        {ecx_config_map, ecx_config_overlap_map}};
  for (const auto& [first, again] : orders) {
    {
      const int size = first(m.c, map(), EC_IOMAPSIZE);
      const uint8_t* in1 = m.slave(1).inputs;
      const uint8_t* in2 = m.slave(2).inputs;
      const GroupRecord g = group();
      const FmmuRecord f = m.slave(1).fmmu[1];
      first(m.c, map(), EC_IOMAPSIZE);
      EXPECT_EQ(m.slave(1).inputs, in1);
      EXPECT_EQ(m.slave(2).inputs, in2);
      EXPECT_EQ(group().output_bytes, g.output_bytes);
      EXPECT_EQ(group().segment_count, g.segment_count);
      EXPECT_EQ(group().wkc_outputs, g.wkc_outputs);
      EXPECT_TRUE(m.slave(1).fmmu[1] == f);
      EXPECT_EQ(m.slave(1).next_free_fmmu, 2);
      again(m.c, map(), EC_IOMAPSIZE);
      for (int s = 1; s <= 2; ++s) {
        const SlaveRecord& r = m.slave(s);
        EXPECT_LE(r.inputs + r.input_bytes, map() + EC_IOMAPSIZE) << "slave " << s;
        EXPECT_LE(r.outputs + r.output_bytes, map() + EC_IOMAPSIZE) << "slave " << s;
      }
      EXPECT_GT(size, 0);
    }
  }
}

// A slave whose process data finds no sync manager with room gets no FMMU,
// and then no image pointer either: it would name the next slave's bytes.
TEST_F(IoMap, SlaveWithoutAnFmmuHasNoImage) {
  m.add(io_device(1, {16}, {}));
  enumerate(1);
  SlaveRecord& s = m.slave(1);
  s.output_bits = 16;
  s.output_bytes = 2;
  for (int n = 0; n < EC_MAXSM; ++n) s.sm[n].length = 0;
  uint32_t address = 0x10;
  uint8_t bit = 0;
  ecx_map_outputs(m.c, map(), 1, &address, &bit);
  EXPECT_EQ(s.outputs, nullptr);
  EXPECT_EQ(address, 0x10u);
  EXPECT_EQ(fmmu_of(0, 0).active, 0);
}

TEST_F(IoMap, SlaveWithBitsButNoFittingSyncManagerDoesNotHang) {
  // The PDO names SM5, which the SyncM category does not declare.
  SiiBuilder b(0x1234, 9);
  b.category(30, general(0));
  b.category(41, sync_managers({{0x1000, 0, 0x26, 1}, {0x1080, 0, 0x22, 2}}));
  b.category(51, pdo(0x1600, 5, {16}));
  m.add(b.build());
  enumerate(1);
  ecx_config_map(m.c, map());
  EXPECT_LE(m.slave(1).next_free_fmmu, EC_MAXFMMU);
}

// ---------------- exchange ----------------

struct Exchange : IoMap {
  void SetUp() override {
    m.add(io_device(1, {16}, {32}));
    m.add(io_device(2, {8}, {8, 8}));
  }
  // Reaches OP and returns the working counter of one cycle.
  int cycle() {
    EXPECT_EQ(ecx_send_processdata(m.c, 0), 1);
    return ecx_receive_processdata(m.c, 20000);
  }
};

TEST_F(Exchange, OutputsReachTheSlavesAndInputsComeBack) {
  enumerate(2);
  ASSERT_EQ(ecx_config_map(m.c, map()), 3 + 6);
  EXPECT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000), EC_STATE_SAFE_OP);
  const int expected = group().wkc_outputs * 2 + group().wkc_inputs;
  EXPECT_EQ(expected, 6);
  m.slave(1).outputs[0] = 0xA5;
  m.slave(1).outputs[1] = 0x5A;
  m.slave(2).outputs[0] = 0x3C;
  const uint8_t in1[4] = {1, 2, 3, 4}, in2[2] = {9, 8};
  m.segment->write(0, 0x1180, in1, 4);
  m.segment->write(1, 0x1180, in2, 2);
  EXPECT_EQ(cycle(), expected);
  EXPECT_EQ(cycle(), expected);
  uint8_t out[2] = {};
  m.segment->read(0, 0x1100, out, 2);
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(out[1], 0x5A);
  m.segment->read(1, 0x1100, out, 1);
  EXPECT_EQ(out[0], 0x3C);
  EXPECT_EQ(0, std::memcmp(m.slave(1).inputs, in1, 4));
  EXPECT_EQ(0, std::memcmp(m.slave(2).inputs, in2, 2));
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty);
}

// The receive step's halves: the wait leaves the IO map and the indexes as
// they are (a cycle thread runs it without the lock that guards the map);
// the collect step copies, releases and empties the stack.
TEST_F(Exchange, WaitLeavesTheIoMapToTheCollectStep) {
  enumerate(2);
  ASSERT_EQ(ecx_config_map(m.c, map()), 3 + 6);
  ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000);
  const uint8_t in1[4] = {1, 2, 3, 4};
  m.segment->write(0, 0x1180, in1, 4);
  ASSERT_EQ(ecx_send_processdata(m.c, 0), 1);
  EXPECT_EQ(ecx_wait_processdata(m.c, 20000), 1);
  EXPECT_EQ(0, m.slave(1).inputs[0]);
  EXPECT_EQ(m.storage->index_stack.pushed, 1);
  EXPECT_EQ(m.storage->port.states[m.storage->index_stack.index[0]].load(), Complete);
  EXPECT_EQ(ecx_collect_processdata(m.c), 6);
  EXPECT_EQ(0, std::memcmp(m.slave(1).inputs, in1, 4));
  EXPECT_EQ(m.storage->index_stack.pushed, 0);
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty);
  // A frame that got no answer: the wait counts it out, the collect finds nothing.
  m.segment->drop_next(1);
  ASSERT_EQ(ecx_send_processdata(m.c, 0), 1);
  EXPECT_EQ(ecx_wait_processdata(m.c, 2000), 0);
  EXPECT_EQ(ecx_collect_processdata(m.c), EC_NOFRAME);
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty);
}

TEST_F(Exchange, TwoSendsBeforeOneReceiveCollectBoth) {
  enumerate(2);
  ecx_config_map(m.c, map());
  ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000);
  ecx_send_processdata(m.c, 0);
  ecx_send_processdata(m.c, 0);
  EXPECT_EQ(ecx_receive_processdata(m.c, 20000), 2 * 6);
  EXPECT_EQ(m.storage->index_stack.pushed, 0);
}

TEST_F(Exchange, LostFramesGiveNoFrameAndReleaseTheirIndexes) {
  enumerate(2);
  ecx_config_map(m.c, map());
  m.segment->drop_next(1);
  EXPECT_EQ(cycle(), EC_NOFRAME);
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(m.storage->port.states[i].load(), Empty);
}

TEST_F(Exchange, OverlappingMapPutsInputsBehindOutputs) {
  enumerate(2);
  // Both areas are measured to the end of the last slave's logical range:
  // outputs 0..4 (slave 2 writes byte 4), inputs 0..5.
  ASSERT_EQ(ecx_config_overlap_map(m.c, map()), 5 + 6);
  ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000);
  const uint8_t in1[4] = {1, 2, 3, 4};
  m.segment->write(0, 0x1180, in1, 4);
  m.slave(1).outputs[0] = 0x77;
  EXPECT_EQ(ecx_send_processdata(m.c, 1), 1);
  EXPECT_EQ(ecx_receive_processdata(m.c, 20000), group().wkc_outputs * 2 + group().wkc_inputs);
  EXPECT_EQ(m.slave(1).inputs, map() + group().output_bytes);
  EXPECT_EQ(0, std::memcmp(m.slave(1).inputs, in1, 4));
  EXPECT_EQ(m.slave(1).outputs[0], 0x77) << "outputs are not overwritten by the answer";
}

// An application writes its outputs at any moment, also between a cycle's
// send and its receive, while a cycle thread waits for the answer without
// the lock that guards the IO map. The answer carries the outputs as they
// were sent; put back into the IO map they would undo the write for good,
// every later cycle sending the old image again. The image here takes two
// frames; in the separate layout the second carries the last outputs and
// the inputs.
TEST(ExchangeOutputs, WriteBetweenSendAndReceiveIsKeptAndSentNext) {
  std::vector<uint8_t> out_bits(92, 128);
  out_bits.push_back(64);  // 1480 bytes
  const struct {
    const char* name;
    int overlap;
    uint8_t general_flags;  // 0x02: the slave blocks LRW
  } cases[] = {
      {"separate layout, LRW", 0, 0},
      {"overlapping layout, LRW", 1, 0},
      {"separate layout, LRD and LWR", 0, 0x02},
      {"overlapping layout, LRD and LWR", 1, 0x02},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    SimMaster m;
    m.add(io_device(1, out_bits, {32}, t.general_flags, 0x1100, 0x1800));
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    uint8_t* map = m.storage->io_map.data();
    ASSERT_GT(t.overlap ? ecx_config_overlap_map(m.c, map) : ecx_config_map(m.c, map), 0);
    const GroupRecord& g = m.storage->groups[0];
    ASSERT_EQ(g.segment_count, 2);
    ASSERT_EQ(ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000), EC_STATE_SAFE_OP);
    const SlaveRecord& s = m.slave(1);
    ASSERT_EQ(s.output_bytes, 1480u);
    const uint8_t in[4] = {1, 2, 3, 4};
    m.segment->write(0, 0x1800, in, 4);
    std::memset(s.outputs, 0x11, s.output_bytes);
    ASSERT_EQ(ecx_send_processdata(m.c, t.overlap), 1);
    std::memset(s.outputs, 0x22, s.output_bytes);
    EXPECT_EQ(ecx_receive_processdata(m.c, 20000), g.wkc_outputs * 2 + g.wkc_inputs);
    EXPECT_EQ(0, std::memcmp(s.inputs, in, 4));
    const auto not_written = [](const uint8_t* p, std::size_t n) {
      return std::count_if(p, p + n, [](uint8_t b) { return b != 0x22; });
    };
    EXPECT_EQ(not_written(s.outputs, s.output_bytes), 0) << "output bytes the answer put back";
    ASSERT_EQ(ecx_send_processdata(m.c, t.overlap), 1);
    ecx_receive_processdata(m.c, 20000);
    std::vector<uint8_t> at_slave(s.output_bytes);
    m.segment->read(0, 0x1100, at_slave.data(), at_slave.size());
    EXPECT_EQ(not_written(at_slave.data(), at_slave.size()), 0) << "output bytes the slave did not get";
  }
}

TEST(ExchangeBlockLrw, ReadsAndWritesSeparatelyInEitherLayout) {
  for (const int overlap : {0, 1}) {
    SCOPED_TRACE(overlap ? "overlapping layout" : "separate layout");
    SimMaster m;
    m.add(io_device(1, {16}, {32}, 0x02));
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    uint8_t* map = m.storage->io_map.data();
    ASSERT_EQ(overlap ? ecx_config_overlap_map(m.c, map) : ecx_config_map(m.c, map), 6);
    EXPECT_EQ(m.storage->groups[0].blockLRW, 1);
    ecx_state_check(m.c, 0, EC_STATE_SAFE_OP, 200000);
    const uint8_t in[4] = {5, 6, 7, 8};
    m.segment->write(0, 0x1180, in, 4);
    m.slave(1).outputs[0] = 0x42;
    EXPECT_EQ(ecx_send_processdata(m.c, overlap), 1);
    EXPECT_EQ(ecx_receive_processdata(m.c, 20000), 1 + 2);
    EXPECT_EQ(0, std::memcmp(m.slave(1).inputs, in, 4));
    uint8_t out = 0;
    m.segment->read(0, 0x1100, &out, 1);
    EXPECT_EQ(out, 0x42);
  }
}

}  // namespace
}  // namespace velmora
