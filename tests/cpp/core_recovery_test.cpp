// Recovery of a slave that lost its station address, and reconfiguration of
// one slave back to SAFE-OP, against the virtual segment. The segment sits
// behind a scripted far end that notes every datagram and can lose the frame
// of one chosen datagram, so that the tests see what was sent and not only
// where the slaves ended up.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/config/recovery.h"
#include "core/config/sii.h"
#include "core/link/datagram.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "core_far_end.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using testing::Frame;
using testing::SiiBuilder;
using testing::SimMaster;
using namespace wire;  // command codes and little-endian loads

constexpr int kTimeout = 500;  // µs per datagram, as the Python methods default to

struct Sent {
  uint8_t command;
  uint16_t adp, ado;
  std::vector<uint8_t> data;
  uint16_t word() const { return data.size() >= 2 ? load_le16(data.data()) : 0; }
};

// The frame of the next datagram that matches is lost: on its way to the
// slaves, or on its way back after they processed it.
struct Loss {
  uint8_t command;
  uint16_t adp, ado;
  std::optional<uint16_t> word;  // the first data word, when it matters
  sim::DropPoint where;
};

// Holds the state timeout at `us` for one test; state waits that are meant
// to fail then end quickly.
struct StateTimeout {
  int32_t saved = g_timeouts.state;
  explicit StateTimeout(int32_t us) { g_timeouts.state = us; }
  ~StateTimeout() { g_timeouts.state = saved; }
};

class Repair : public ::testing::Test {
 protected:
  testing::ScriptedFarEnd far{"vrepair"};
  SimMaster m;  // after `far`: the port closes before the adapter goes
  std::vector<Sent> sent;  // touched only by the sending thread, which is the test's
  std::optional<Loss> loss;

  void SetUp() override {
    far.set_script([this](Frame& frame, std::vector<Frame>& replies) {
      wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(frame.data(), frame.size());
      wire::DatagramView v;
      while (cursor.next(v)) {
        const wire::DatagramHeader& h = v.header;
        const uint8_t* data = frame.data() + v.data_offset();
        sent.push_back({h.command, h.adp, h.ado, std::vector<uint8_t>(data, data + h.length)});
        if (loss && loss->command == h.command && loss->adp == h.adp && loss->ado == h.ado &&
            (!loss->word || *loss->word == sent.back().word())) {
          m.segment->drop_next(1, loss->where);
          loss.reset();
        }
      }
      if (m.segment->process(frame.data(), frame.size(), 0).end == 0) replies.push_back(frame);
    });
  }

  // Builds the line, opens the master on it and enumerates.
  void start(int expected) {
    ASSERT_EQ(ecx_port_open(&m.storage->port, far.name().c_str(), 0), 1);
    ASSERT_EQ(ecx_config_init(m.c, false), expected);
  }

  int count(uint8_t command, uint16_t adp, uint16_t ado) const {
    int n = 0;
    for (const Sent& s : sent) n += s.command == command && s.adp == adp && s.ado == ado;
    return n;
  }
  int writes() const {
    int n = 0;
    for (const Sent& s : sent) n += s.command == APWR || s.command == FPWR || s.command == BWR;
    return n;
  }
  // The word addresses of the EEPROM read commands sent to station `adp`.
  std::vector<uint16_t> eeprom_reads(uint16_t adp) const {
    std::vector<uint16_t> words;
    for (const Sent& s : sent)
      if (s.command == FPWR && s.adp == adp && s.ado == ECT_REG_EEPCTL && s.data.size() >= 4 &&
          s.word() == EC_ECMD_READ)
        words.push_back(load_le16(s.data.data() + 2));
    return words;
  }
  // The values written to a register of station `adp`, in order.
  std::vector<uint16_t> words_written(uint16_t adp, uint16_t ado) const {
    std::vector<uint16_t> v;
    for (const Sent& s : sent)
      if (s.command == FPWR && s.adp == adp && s.ado == ado) v.push_back(s.word());
    return v;
  }

  // The station address emulated slave `index` (0 = first) holds.
  uint16_t station(int index) {
    uint8_t d[2] = {};
    m.segment->read(index, ECT_REG_STADR, d, sizeof d);
    return load_le16(d);
  }
  bool temporary_address_anywhere() {
    for (int i = 0; i < m.segment->slave_count(); ++i)
      if (station(i) == EC_TEMPNODE) return true;
    return false;
  }
  uint16_t al_state(int index) {
    uint8_t d[2] = {};
    m.segment->read(index, ECT_REG_ALSTAT, d, sizeof d);
    return load_le16(d) & kStateMask;
  }
  template <class Record>
  Record image_of(int index, uint16_t reg) {
    uint8_t b[Record::kBytes] = {};
    m.segment->read(index, reg, b, sizeof b);
    return Record::decode(b);
  }
};

// A line of a coupler and two output terminals: slaves 1 to 3 at
// 0x1001 to 0x1003 (0x1000 + table index).
class Recover : public Repair {
 protected:
  void SetUp() override {
    Repair::SetUp();
    m.add("ek1100");
    m.add("el2004");
    m.add("el2004");
    start(3);
    ASSERT_EQ(m.slave(3).configured_address, 0x1003);
    sent.clear();
  }
};

TEST_F(Recover, SlaveInItsPlaceWithItsAddressIsFoundByOneRead) {
  EXPECT_EQ(ecx_recover_slave(m.c, 3, kTimeout), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, APRD);
  EXPECT_EQ(sent[0].adp, ecx_position_address(3));
  EXPECT_EQ(sent[0].adp, 0xFFFE);
  EXPECT_EQ(sent[0].ado, ECT_REG_STADR);
}

TEST_F(Recover, NobodyAtThePositionOrAForeignAddressWritesNothing) {
  struct Case {
    const char* name;
    void (*arrange)(sim::Segment&);
  };
  const Case cases[] = {
      {"nobody at the position", [](sim::Segment& s) { s.power_off(2); }},
      {"a slave with address 0x1005 where the record says 0x1003",
       [](sim::Segment& s) {
         const uint8_t foreign[2] = {0x05, 0x10};
         s.write(2, ECT_REG_STADR, foreign, sizeof foreign);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*m.segment);
    sent.clear();
    EXPECT_EQ(ecx_recover_slave(m.c, 3, kTimeout), 0);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(sent.size(), 1u) << "the position read only";
    EXPECT_EQ(m.slave(3).configured_address, 0x1003);
    m.segment->power_cycle(2);  // the next case starts from a slave without address
  }
}

TEST_F(Recover, PowerCycledSlaveGetsItsAddressBackAfterItsIdentityIsChecked) {
  m.segment->power_cycle(1);
  ASSERT_EQ(station(1), 0);
  EXPECT_EQ(ecx_recover_slave(m.c, 2, kTimeout), 1) << "the working counter of the address write";
  EXPECT_EQ(station(1), 0x1002);
  EXPECT_EQ(m.slave(2).configured_address, 0x1002);
  // Stale temporary address removed first, then given to the slave at the position.
  EXPECT_EQ(words_written(EC_TEMPNODE, ECT_REG_STADR), (std::vector<uint16_t>{0x0000, 0x1002}));
  EXPECT_EQ(count(APWR, ecx_position_address(2), ECT_REG_STADR), 1);
  EXPECT_EQ(count(FPRD, EC_TEMPNODE, ECT_REG_ALIAS), 1);
  EXPECT_EQ(eeprom_reads(EC_TEMPNODE),
            (std::vector<uint16_t>{ECT_SII_ID, ECT_SII_MANUF, ECT_SII_REV}));
  EXPECT_FALSE(temporary_address_anywhere());
  // The slave answers at its address again.
  sent.clear();
  EXPECT_EQ(ecx_recover_slave(m.c, 2, kTimeout), 1);
  EXPECT_EQ(sent.size(), 1u);
}

// A slave without address at the position that is not the one recorded: the
// check ends at the first difference and the slave is left without address.
TEST_F(Recover, DifferentSlaveAtThePositionIsLeftWithoutAddress) {
  struct Case {
    const char* name;
    void (*differ)(SlaveRecord&);
    std::vector<uint16_t> words_read;
  };
  const Case cases[] = {
      {"another product code: vendor and revision are not read",
       [](SlaveRecord& r) { r.eep_id += 1; }, {ECT_SII_ID}},
      {"another alias: no EEPROM read at all", [](SlaveRecord& r) { r.alias_address = 0x0042; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlaveRecord& r = m.slave(3);
    const SlaveRecord kept = r;
    c.differ(r);
    m.segment->power_cycle(2);
    sent.clear();
    EXPECT_EQ(ecx_recover_slave(m.c, 3, kTimeout), 0);
    EXPECT_EQ(count(APWR, ecx_position_address(3), ECT_REG_STADR), 1) << "temporary address set";
    EXPECT_EQ(eeprom_reads(EC_TEMPNODE), c.words_read);
    EXPECT_EQ(words_written(EC_TEMPNODE, ECT_REG_STADR), (std::vector<uint16_t>{0x0000, 0x0000}))
        << "the stale one cleared before, the slave's own cleared after";
    EXPECT_EQ(station(2), 0);
    EXPECT_EQ(r.configured_address, 0x1003);
    r = kept;
  }
}

// One frame of a recovery lost: whatever it was, no slave keeps the
// temporary address, the record keeps its address, and the next attempt
// finds or recovers the slave.
TEST_F(Recover, LostFrameInTheMiddleLeavesNoTemporaryAddress) {
  const uint16_t position = ecx_position_address(3);
  struct Case {
    const char* name;
    Loss loss;
    int result;
    uint16_t station_after;
  };
  const Case cases[] = {
      {"temporary address write, answer lost (the slave took it)",
       {APWR, position, ECT_REG_STADR, EC_TEMPNODE, sim::DropPoint::Answer}, 0, 0x0000},
      {"temporary address write, request lost",
       {APWR, position, ECT_REG_STADR, EC_TEMPNODE, sim::DropPoint::Request}, 0, 0x0000},
      {"alias read lost: reads as 0, which the record holds",
       {FPRD, EC_TEMPNODE, ECT_REG_ALIAS, std::nullopt, sim::DropPoint::Request}, 1, 0x1003},
      {"EEPROM read command lost: its retry reads the word",
       {FPWR, EC_TEMPNODE, ECT_REG_EEPCTL, EC_ECMD_READ, sim::DropPoint::Request}, 1, 0x1003},
      {"address write, request lost",
       {FPWR, EC_TEMPNODE, ECT_REG_STADR, 0x1003, sim::DropPoint::Request}, 0, 0x0000},
      {"address write, answer lost (the slave took it)",
       {FPWR, EC_TEMPNODE, ECT_REG_STADR, 0x1003, sim::DropPoint::Answer}, 0, 0x1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.segment->power_cycle(2);
    loss = c.loss;
    EXPECT_EQ(ecx_recover_slave(m.c, 3, kTimeout), c.result);
    EXPECT_FALSE(loss.has_value()) << "the frame to lose was sent";
    EXPECT_FALSE(temporary_address_anywhere());
    EXPECT_EQ(station(2), c.station_after);
    EXPECT_EQ(m.slave(3).configured_address, 0x1003);
    EXPECT_EQ(ecx_recover_slave(m.c, 3, kTimeout), 1);
    EXPECT_EQ(station(2), 0x1003);
  }
}

// Two frames lost in one attempt (the address write and then the cleanup)
// leave the temporary address on the slave: the next attempt takes it for
// what it is and recovers the slave.
TEST_F(Recover, TemporaryAddressLeftBehindIsRecoveredByTheNextAttempt) {
  m.segment->power_cycle(2);
  uint8_t d[2];
  store_le16(d, EC_TEMPNODE);
  m.segment->write(2, ECT_REG_STADR, d, sizeof d);
  EXPECT_GT(ecx_recover_slave(m.c, 3, kTimeout), 0);
  EXPECT_EQ(station(2), 0x1003);
  EXPECT_FALSE(temporary_address_anywhere());
}

int g_hook_calls = 0;
std::size_t g_hook_at = 0;  // datagrams sent before the hook ran
const std::vector<Sent>* g_hook_log = nullptr;
int count_hook(uint16_t slave, void* user_data) {
  ++g_hook_calls;
  EXPECT_EQ(slave, *static_cast<uint16_t*>(user_data));
  g_hook_at = g_hook_log->size();
  return 0;
}

class Reconfig : public Repair {
 protected:
  uint16_t hook_slave = 0;
  void install_hook(int slave) {
    g_hook_calls = 0;
    g_hook_log = &sent;
    hook_slave = static_cast<uint16_t>(slave);
    m.slave(slave).po2so_config = count_hook;
    m.slave(slave).po2so_user_data = &hook_slave;
  }
  std::vector<uint16_t> al_requests(int slave) const {
    return words_written(m.storage->slaves[static_cast<std::size_t>(slave)].configured_address, ECT_REG_ALCTL);
  }
  int writes_between(uint16_t first, uint16_t last) const {
    int n = 0;
    for (const Sent& s : sent) n += s.command == FPWR && s.ado >= first && s.ado <= last;
    return n;
  }
};

// A mailbox slave without process data: its sync managers 0 and 1 are the
// only ones with a start address.
TEST_F(Reconfig, OnlyTheSyncManagersWithAStartAddressAreWrittenAndTheHookRunsInPreOp) {
  m.add(SiiBuilder(0x1234, 7).mailbox(0x1000, 128, 0x1080, 128, 0).build());
  start(1);
  ASSERT_EQ(m.slave(1).sm[2].start_address, 0);
  install_hook(1);
  sent.clear();
  EXPECT_EQ(ecx_reconfig_slave(m.c, 1, kTimeout), EC_STATE_SAFE_OP);
  EXPECT_EQ(al_state(0), EC_STATE_SAFE_OP);
  EXPECT_EQ(count(FPWR, 0x1001, sm_register(0)), 1);
  EXPECT_EQ(count(FPWR, 0x1001, sm_register(1)), 1);
  EXPECT_EQ(writes_between(sm_register(2), sm_register(7)), 0);
  EXPECT_EQ(writes_between(fmmu_register(0), fmmu_register(EC_MAXFMMU - 1)), 0) << "no FMMU mapped";
  EXPECT_EQ(image_of<SyncManagerRecord>(0, sm_register(0)), m.slave(1).sm[0]);
  EXPECT_EQ(image_of<SyncManagerRecord>(0, sm_register(1)), m.slave(1).sm[1]);
  EXPECT_EQ(al_requests(1), (std::vector<uint16_t>{EC_STATE_INIT, EC_STATE_PRE_OP, EC_STATE_SAFE_OP}));
  EXPECT_EQ(g_hook_calls, 1);
  // Between the PRE-OP wait and the SAFE-OP request.
  ASSERT_LT(g_hook_at, sent.size());
  EXPECT_EQ(sent[g_hook_at].ado, ECT_REG_ALCTL);
  EXPECT_EQ(sent[g_hook_at].word(), EC_STATE_SAFE_OP);
}

// Sync managers take a new layout only while they are off, as after a power
// cycle; the record's read mailbox then no longer matches the slave's.
TEST_F(Reconfig, SlaveThatRefusesPreOpStopsThereWithoutHook) {
  m.add("akd");  // firmware that checks its mailbox sync managers
  start(1);
  m.segment->power_cycle(0);
  ASSERT_GT(ecx_recover_slave(m.c, 1, kTimeout), 0);
  m.slave(1).sm[1].length = static_cast<uint16_t>(m.slave(1).sm[1].length / 2);
  install_hook(1);
  const StateTimeout quick(50000);
  sent.clear();
  EXPECT_EQ(ecx_reconfig_slave(m.c, 1, kTimeout), EC_STATE_INIT);
  EXPECT_EQ(g_hook_calls, 0);
  EXPECT_EQ(al_requests(1), (std::vector<uint16_t>{EC_STATE_INIT, EC_STATE_PRE_OP}));
  EXPECT_EQ(writes_between(fmmu_register(0), fmmu_register(EC_MAXFMMU - 1)), 0);
}

TEST_F(Reconfig, InitRequestThatReachesNobodyGivesZero) {
  m.add("el2004");
  start(1);
  install_hook(1);
  m.segment->power_off(0);
  sent.clear();
  EXPECT_EQ(ecx_reconfig_slave(m.c, 1, kTimeout), 0);
  EXPECT_EQ(sent.size(), 1u) << "the INIT request only";
  EXPECT_EQ(g_hook_calls, 0);
}

// Slaves 1 to 3 mapped and exchanging process data in OP; slave 2 loses
// power and comes back in INIT without address, sync managers or FMMUs.
class Rejoin : public Reconfig {
 protected:
  uint8_t* map() { return m.storage->io_map.data(); }
  int cycle() {
    ecx_send_processdata(m.c, 0);
    return ecx_receive_processdata(m.c, 20000);
  }
  int expected_wkc() {
    const GroupRecord& g = m.storage->groups[0];
    return g.wkc_outputs * 2 + g.wkc_inputs;
  }
  void request(uint16_t slave, uint16_t state) {
    m.slave(slave).state = state;
    ecx_write_state(m.c, slave);
    ASSERT_EQ(ecx_state_check(m.c, slave, state, 200000), state);
  }
  // The last image written to each sync manager and FMMU is the record's;
  // the slave holds each FMMU as written and of each sync manager what it
  // keeps (its status and some activation bits are its own).
  void expect_images_rewritten(int index, int slave) {
    const SlaveRecord& r = m.slave(slave);
    for (int n = 0; n < EC_MAXSM; ++n) {
      if (!r.sm[n].start_address) continue;
      SCOPED_TRACE(n);
      uint8_t image[SyncManagerRecord::kBytes];
      r.sm[n].encode(image);
      EXPECT_EQ(last_write(r.configured_address, sm_register(n)),
                std::vector<uint8_t>(image, image + sizeof image));
      const SyncManagerRecord held = image_of<SyncManagerRecord>(index, sm_register(n));
      EXPECT_EQ(held.start_address, r.sm[n].start_address);
      EXPECT_EQ(held.length, r.sm[n].length);
      EXPECT_EQ(held.flags & kControlAndEnable, r.sm[n].flags & kControlAndEnable);
    }
    ASSERT_GT(r.next_free_fmmu, 0);
    for (int n = 0; n < r.next_free_fmmu; ++n)
      EXPECT_EQ(image_of<FmmuRecord>(index, fmmu_register(n)), r.fmmu[n]);
  }
  static constexpr uint32_t kControlAndEnable = 0xFF | kSmFlagEnable;
  std::vector<uint8_t> last_write(uint16_t adp, uint16_t ado) const {
    std::vector<uint8_t> data;
    for (const Sent& s : sent)
      if (s.command == FPWR && s.adp == adp && s.ado == ado) data = s.data;
    return data;
  }
};

TEST_F(Rejoin, PowerCycledSlaveIsRecoveredAndReconfiguredBackIntoTheCycle) {
  m.add("ek1100");
  m.add("el2004");
  m.add("el2004");
  start(3);
  ASSERT_GT(ecx_config_map(m.c, map()), 0);
  request(0, EC_STATE_SAFE_OP);
  request(0, EC_STATE_OPERATIONAL);
  ASSERT_EQ(cycle(), expected_wkc());

  m.segment->power_cycle(1);
  EXPECT_LT(cycle(), expected_wkc());
  install_hook(2);
  EXPECT_GT(ecx_recover_slave(m.c, 2, kTimeout), 0);
  EXPECT_EQ(station(1), 0x1002);
  sent.clear();
  EXPECT_EQ(ecx_reconfig_slave(m.c, 2, kTimeout), EC_STATE_SAFE_OP);
  EXPECT_EQ(g_hook_calls, 1);
  expect_images_rewritten(1, 2);

  request(2, EC_STATE_OPERATIONAL);
  const SlaveRecord& s = m.slave(2);
  s.outputs[0] = static_cast<uint8_t>(0x0A << s.output_start_bit);
  ASSERT_EQ(cycle(), expected_wkc());
  ASSERT_EQ(cycle(), expected_wkc());
  uint8_t out = 0;
  m.segment->read(1, s.fmmu[0].physical_start, &out, 1);
  EXPECT_EQ((out >> s.fmmu[0].physical_start_bit) & 0x0F, 0x0A);
}

// A slave with firmware checks its FMMUs when SAFE-OP is requested, and
// after a power cycle it has none: they go back before that request, so
// one reconfiguration brings it to SAFE-OP.
TEST_F(Rejoin, FmmusAreBackBeforeSafeOpIsRequested) {
  m.add("akd");
  start(1);
  ASSERT_GT(ecx_config_map(m.c, map()), 0);
  request(1, EC_STATE_SAFE_OP);
  m.segment->power_cycle(0);
  EXPECT_GT(ecx_recover_slave(m.c, 1, kTimeout), 0);
  const StateTimeout quick(100000);
  sent.clear();
  EXPECT_EQ(ecx_reconfig_slave(m.c, 1, kTimeout), EC_STATE_SAFE_OP);
  expect_images_rewritten(0, 1);
  std::size_t last_fmmu = 0, safe_op_request = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (sent[k].command == FPWR && sent[k].ado >= fmmu_register(0) && sent[k].ado <= fmmu_register(EC_MAXFMMU - 1))
      last_fmmu = k;
    if (sent[k].command == FPWR && sent[k].ado == ECT_REG_ALCTL && sent[k].word() == EC_STATE_SAFE_OP)
      safe_op_request = k;
  }
  EXPECT_GT(last_fmmu, 0u);
  EXPECT_LT(last_fmmu, safe_op_request);
}

}  // namespace
}  // namespace velmora
