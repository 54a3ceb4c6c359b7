// Enumeration, states, EEPROM and SII parsing against the virtual segment.
#include <gtest/gtest.h>

#include <cstring>

#include "core/config/config_init.h"
#include "core/config/sii.h"
#include "core/link/datagram.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"
#include "core_sim_master.h"

namespace velmora {
namespace {

using testing::SiiBuilder;
using testing::SimMaster;

struct Identity {
  const char* device;
  uint32_t man, id, rev;
  const char* name;
  uint16_t mbx_write_offset, mbx_write_length, mbx_read_offset, mbx_read_length, protocols;
  uint8_t coe_details;
  int16_t ebus_current;
};

// What a master derives from the real device images.
const Identity kDevices[] = {
    {"ek1100", 0x2, 0x044C2C52, 0x00120000, "EK1100", 0, 0, 0, 0, 0, 0x00, -2000},
    {"el2004", 0x2, 0x07D43052, 0x00100000, "EL2004", 0, 0, 0, 0, 0, 0x00, 100},
    {"el2828", 0x2, 0x0B0C3052, 0x00110000, "EL2828", 0, 0, 0, 0, 0, 0x00, -1},
    {"el2889", 0x2, 0x0B493052, 0x00110000, "EL2889", 0, 0, 0, 0, 0, 0x00, -1},
    {"akd", 0x6A, 0x00414B44, 0x2, "AKD", 0x1800, 1024, 0x1C00, 1024, 0x000E, 0x0D, 0},
    {"el2262", 0x2, 0x08D63052, 0x00030000, "EL2262", 0, 0, 0, 0, 0, 0x00, -1},
};

TEST(Enumeration, RealDevicesGetAddressesIdentityAndMailboxes) {
  SimMaster m;
  for (const auto& d : kDevices) m.add(d.device);
  ASSERT_TRUE(m.open());
  const int n = static_cast<int>(std::size(kDevices));
  ASSERT_EQ(ecx_config_init(m.c, false), n);
  ASSERT_EQ(m.count(), n);
  int ebus_sum = 0;
  for (int i = 1; i <= n; ++i) {
    const Identity& d = kDevices[i - 1];
    SCOPED_TRACE(d.device);
    const SlaveRecord& s = m.slave(i);
    EXPECT_EQ(s.configured_address, 0x1000 + i);
    EXPECT_EQ(s.eep_man, d.man);
    EXPECT_EQ(s.eep_id, d.id);
    EXPECT_EQ(s.eep_rev, d.rev);
    EXPECT_STREQ(s.name, d.name);
    EXPECT_EQ(s.mbx_write_offset, d.mbx_write_offset);
    EXPECT_EQ(s.mbx_write_length, d.mbx_write_length);
    EXPECT_EQ(s.mbx_read_offset, d.mbx_read_offset);
    EXPECT_EQ(s.mbx_read_length, d.mbx_read_length);
    EXPECT_EQ(s.mbx_protocols, d.protocols);
    EXPECT_EQ(s.coe_details, d.coe_details);
    if (d.ebus_current != -1) {
      EXPECT_EQ(s.ebus_current, d.ebus_current);
    }
    ebus_sum += s.ebus_current;
    if (d.mbx_write_length) {
      // Mailbox sync managers as the slave's SyncM category gives them.
      EXPECT_EQ(s.sm[0].start_address, d.mbx_write_offset);
      EXPECT_EQ(s.sm[0].length, d.mbx_write_length);
      EXPECT_EQ(s.sm[0].flags, kSmFlagsMailboxWrite);
      EXPECT_EQ(s.sm[1].start_address, d.mbx_read_offset);
      EXPECT_EQ(s.sm[1].flags, kSmFlagsMailboxRead);
      EXPECT_EQ(s.sm_type[0], 1);
      EXPECT_EQ(s.sm_type[1], 2);
    }
    EXPECT_EQ(s.eeprom_at_pdi, 1) << "EEPROM goes back to the PDI";
  }
  EXPECT_EQ(m.slave(0).ebus_current, ebus_sum);
  // A line: every slave but the last has two linked ports, the parent before it.
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(m.slave(i).topology, i == n ? 1 : 2) << i;
    EXPECT_EQ(m.slave(i).parent, i - 1) << i;
  }
  // Only the first slave drops non-EtherCAT frames.
  uint8_t dl[2];
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(ecx_fprd(&m.storage->port, m.slave(i).configured_address, ECT_REG_DLCTL, 2, dl, 20000), 1);
    EXPECT_EQ(dl[0] & 1, i == 1 ? 1 : 0) << i;
  }
  // PRE-OP was requested from every slave.
  EXPECT_EQ(ecx_state_check(m.c, 0, EC_STATE_PRE_OP, 200000), EC_STATE_PRE_OP);
}

TEST(Enumeration, IdenticalSlavesCopyTheFirstOnesSiiData) {
  SimMaster m;
  for (int i = 0; i < 3; ++i) m.add("el2004");
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 3);
  for (int i = 2; i <= 3; ++i) {
    EXPECT_STREQ(m.slave(i).name, "EL2004");
    EXPECT_EQ(0, std::memcmp(m.slave(i).sm, m.slave(1).sm, sizeof m.slave(1).sm));
    EXPECT_EQ(m.slave(i).fmmu_function[0], m.slave(1).fmmu_function[0]);
  }
  EXPECT_EQ(m.slave(0).ebus_current, 300);
  // The SII categories were read for the first slave only.
  EXPECT_EQ(m.c->sii_cache_slave, 1);
}

TEST(Enumeration, BranchBehindACouplerHangsOnTheCoupler) {
  SimMaster m;
  const int coupler = m.add("ek1100");
  m.segment->append(testing::device_image("el2004"), {}, coupler, 1);
  m.segment->append(testing::device_image("el2828"), {});
  m.segment->append(testing::device_image("ek1100"), {}, coupler, 2);
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 4);
  EXPECT_EQ(m.slave(1).topology, 3);
  EXPECT_EQ(m.slave(1).active_ports, 0b0111);
  EXPECT_EQ(m.slave(2).parent, 1);
  EXPECT_EQ(m.slave(3).parent, 2);
  EXPECT_EQ(m.slave(3).topology, 1);
  EXPECT_EQ(m.slave(4).parent, 1) << "the second coupler hangs on the first";
}

TEST(Enumeration, ManualStateChangeLeavesSlavesInInit) {
  SimMaster m;
  m.add("el2004");
  m.add("akd");
  ASSERT_TRUE(m.open());
  m.c->manualstatechange = 1;
  ASSERT_EQ(ecx_config_init(m.c, false), 2);
  ecx_sleep_us(5000);
  EXPECT_EQ(ecx_read_state(m.c), EC_STATE_INIT);
}

TEST(Enumeration, TwoHundredSlavesAreRefused) {
  SimMaster m;
  for (int i = 0; i < EC_MAXSLAVE; ++i) m.add("el2004");
  ASSERT_TRUE(m.open());
  EXPECT_EQ(ecx_config_init(m.c, false), EC_SLAVECOUNTEXCEEDED);
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.slave(1).configured_address, 0) << "no slave is addressed";
}

TEST(Enumeration, NoSlaveOrNoAnswer) {
  SimMaster m;
  ASSERT_TRUE(m.open());
  EXPECT_LE(ecx_config_init(m.c, false), 0);
  EXPECT_EQ(m.count(), 0);
}

// ---------------- states ----------------

// Two simple terminals (their ESC mirrors AL control) and a drive whose
// firmware checks every request.
struct States : ::testing::Test {
  SimMaster m;
  void SetUp() override {
    m.add("el2004");
    m.add("el2004");
    m.add("akd");
    ASSERT_TRUE(m.open());
    m.c->manualstatechange = 1;
    ASSERT_EQ(ecx_config_init(m.c, false), 3);
  }
};

TEST_F(States, EqualStatesTakeTheBroadcastShortcut) {
  m.slave(0).state = EC_STATE_PRE_OP;
  EXPECT_EQ(ecx_write_state(m.c, 0), 3);
  EXPECT_EQ(ecx_state_check(m.c, 0, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
  for (int i = 1; i <= 3; ++i) m.slave(i).state = 0;
  EXPECT_EQ(ecx_read_state(m.c), EC_STATE_PRE_OP);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(m.slave(i).state, EC_STATE_PRE_OP);
}

TEST_F(States, MixedStatesAreReadOneByOne) {
  m.slave(2).state = EC_STATE_PRE_OP;
  ecx_write_state(m.c, 2);
  EXPECT_EQ(ecx_state_check(m.c, 2, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
  EXPECT_EQ(ecx_read_state(m.c), EC_STATE_INIT);
  EXPECT_EQ(m.slave(1).state, EC_STATE_INIT);
  EXPECT_EQ(m.slave(2).state, EC_STATE_PRE_OP);
}

TEST_F(States, RefusedRequestShowsTheErrorBitAndCode) {
  // INIT -> OP is not a legal transition.
  m.slave(3).state = EC_STATE_OPERATIONAL;
  ecx_write_state(m.c, 3);
  ecx_sleep_us(3000);
  EXPECT_EQ(ecx_read_state(m.c), EC_STATE_INIT);
  EXPECT_EQ(m.slave(3).state, EC_STATE_INIT | EC_STATE_ERROR);
  EXPECT_EQ(m.slave(3).al_status_code, 0x0011);
  EXPECT_EQ(m.slave(0).al_status_code, 0x0011);
}

TEST_F(States, CheckOfAMissingSlaveReturnsAtOnce) {
  EXPECT_EQ(ecx_state_check(m.c, 4, EC_STATE_INIT, 1000000), 0);
}

TEST(StatesMulti, OneHundredThirtySlavesAreReadInChunks) {
  SimMaster m;
  for (int i = 0; i < 130; ++i) m.add("el2004");
  ASSERT_TRUE(m.open());
  m.c->manualstatechange = 1;
  ASSERT_EQ(ecx_config_init(m.c, false), 130);
  m.slave(130).state = EC_STATE_PRE_OP;
  ecx_write_state(m.c, 130);
  ASSERT_EQ(ecx_state_check(m.c, 130, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
  for (int i = 1; i <= 130; ++i) m.slave(i).state = 0xFF;
  EXPECT_EQ(ecx_read_state(m.c), EC_STATE_INIT);
  EXPECT_EQ(m.slave(1).state, EC_STATE_INIT);
  EXPECT_EQ(m.slave(65).state, EC_STATE_INIT);
  EXPECT_EQ(m.slave(129).state, EC_STATE_INIT);
  EXPECT_EQ(m.slave(130).state, EC_STATE_PRE_OP);
}

// ---------------- EEPROM ----------------

TEST(Eeprom, ReadsFourOrEightBytesAsTheSlaveOffers) {
  for (bool eight : {false, true}) {
    SCOPED_TRACE(eight);
    SimMaster m;
    sim::SlaveOptions o;
    o.esc.eeprom_read8 = eight;
    m.add("el2004", o);
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    EXPECT_EQ(m.slave(1).eeprom_8byte, eight ? 1 : 0);
    const uint64_t v = ecx_eeprom_read_slave(m.c, 1, 0x0008, 20000);
    EXPECT_EQ(static_cast<uint32_t>(v), 0x2u) << "vendor id";
    EXPECT_EQ(static_cast<uint32_t>(v >> 32), eight ? 0x07D43052u : 0u) << "product code";
    // The split read's second half always takes 4 bytes of the data register.
    EXPECT_EQ(ecx_eeprom_collect(m.c, 1, 20000), 0x2u);
  }
}

TEST(Eeprom, WriteIsAcknowledgedInsideTheImageAndRefusedBeyondIt) {
  SimMaster m;
  m.add("el2004");
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  ecx_eeprom_take(m.c, 1);
  const uint16_t a = m.slave(1).configured_address;
  EXPECT_EQ(ecx_eeprom_write_at(m.c, a, 0x0004, 0x1234, 20000), 1);
  EXPECT_EQ(static_cast<uint16_t>(ecx_eeprom_read_at(m.c, a, 0x0004, 20000)), 0x1234);
  // Beyond the 2048-byte image: NACK three times, then give up.
  TimeValue t0, t1;
  ecx_clock_now(&t0);
  EXPECT_EQ(ecx_eeprom_write_at(m.c, a, 0x4000, 0x1, 20000), 0);
  ecx_clock_now(&t1);
  const int64_t us = (t1.sec - t0.sec) * 1000000LL + t1.usec - t0.usec;
  EXPECT_GE(us, 3000) << "three NACKs, 1 ms pause after each";
}

TEST(Eeprom, TakeAndReleaseSendOnlyWhenOwnershipChanges) {
  SimMaster m;
  m.add("el2004");
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  ASSERT_EQ(m.slave(1).eeprom_at_pdi, 1);
  EXPECT_EQ(ecx_eeprom_release(m.c, 1), 1);
  EXPECT_EQ(ecx_eeprom_take(m.c, 1), 1);  // one slave took the write
  EXPECT_EQ(m.slave(1).eeprom_at_pdi, 0);
  EXPECT_EQ(ecx_eeprom_take(m.c, 1), 1);  // nothing sent
}

// ---------------- SII ----------------

struct Sii : ::testing::Test {
  SimMaster m;
  void enumerate(sim::SiiImage image, bool eight = true) {
    sim::SlaveOptions o;
    o.esc.eeprom_read8 = eight;
    m.add(std::move(image), o);
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
  }
};

TEST_F(Sii, BytesBeyondTheCacheReadAsErasedWithoutTraffic) {
  enumerate(testing::device_image("el2004"));
  EXPECT_EQ(ecx_sii_byte(m.c, 1, 4096), 0xFF);
  EXPECT_EQ(ecx_sii_byte(m.c, 1, 0xFFFF), 0xFF);
  EXPECT_EQ(ecx_sii_byte(m.c, 1, 0x10), 0x02) << "vendor id low byte";
}

TEST_F(Sii, NameFallsBackToIdentityAndIsCutAtFortyCharacters) {
  enumerate(SiiBuilder(0xABC, 0x12).build());
  EXPECT_STREQ(m.slave(1).name, "? M:00000abc I:00000012");
  const std::string long_name(41, 'x');
  SimMaster m2;
  m2.add(SiiBuilder(1, 2).strings({long_name, "second"}).build());
  ASSERT_TRUE(m2.open());
  ASSERT_EQ(ecx_config_init(m2.c, false), 1);
  EXPECT_EQ(std::string(m2.slave(1).name), std::string(40, 'x'));
}

TEST_F(Sii, EmptyStringsCategoryGivesAnEmptyName) {
  enumerate(SiiBuilder(1, 2).category(10, {0}).build());
  EXPECT_STREQ(m.slave(1).name, "");
}

TEST_F(Sii, PdoBitsSkipUnassignedPdosByTheirEntryCount) {
  // TxPDO: 0x1A00 on SM3 with 16 + 8 bits, 0x1A01 unassigned (SM 0xFF) with 3 entries.
  auto pdo = [](uint16_t index, uint8_t sm, std::vector<uint8_t> bits) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(bits.size()), sm, 0, 0, 0, 0};
    for (uint8_t b : bits) {
      std::vector<uint8_t> e = {0, 0x60, 1, 0, 0, b, 0, 0};
      d.insert(d.end(), e.begin(), e.end());
    }
    return d;
  };
  std::vector<uint8_t> tx = pdo(0x1A00, 3, {16, 8});
  auto unassigned = pdo(0x1A01, 0xFF, {32, 32, 32});
  tx.insert(tx.end(), unassigned.begin(), unassigned.end());
  auto assigned = pdo(0x1A02, 3, {1});
  tx.insert(tx.end(), assigned.begin(), assigned.end());
  enumerate(SiiBuilder(1, 2).category(50, tx).build());
  SiiPdoRecord r;
  EXPECT_EQ(ecx_sii_pdo_bits(m.c, 1, &r, 0), 25);
  EXPECT_EQ(r.pdo_count, 3);
  EXPECT_EQ(r.sm_bit_size[3], 25);
  EXPECT_EQ(r.index[3], 0x1A02);
  EXPECT_EQ(ecx_sii_pdo_bits(m.c, 1, &r, 1), 0) << "no RxPDO category";
}

// Hostile images end in bounded time and never read outside the cache.
TEST_F(Sii, HostileCategoryListsAreBounded) {
  struct Case {
    const char* what;
    sim::SiiImage image;
  };
  std::vector<Case> cases;
  // A size that wraps a 16-bit position back to the first category.
  cases.push_back({"wrapping size", SiiBuilder(1, 2).category(1, {0, 0}, 0x7FFE).build()});
  cases.push_back({"size beyond 4096 bytes", SiiBuilder(1, 2).category(1, {0, 0}, 0x1000).build()});
  cases.push_back({"no end marker, all zero", SiiBuilder(1, 2).build(4096)});
  // A PDO category that claims 255 entries per PDO and 0xFFFF words.
  std::vector<uint8_t> absurd(64, 0);
  absurd[2] = 255;
  absurd[3] = 0xFF;
  cases.push_back({"absurd PDO counts", SiiBuilder(1, 2).category(50, absurd, 0xFFFF).build()});
  // A strings category whose string runs past the category and the image.
  cases.push_back({"string past the category", SiiBuilder(1, 2).category(10, {1, 200, 'a', 'b'}).build(140)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimMaster mm;
    mm.add(c.image);
    ASSERT_TRUE(mm.open());
    ASSERT_EQ(ecx_config_init(mm.c, false), 1);
    EXPECT_EQ(ecx_sii_category(mm.c, 1, 41), 0);
    SiiPdoRecord r;
    ecx_sii_pdo_bits(mm.c, 1, &r, 0);
    EXPECT_LT(r.pdo_count, EC_MAXPDO);
    EXPECT_LE(std::strlen(mm.slave(1).name), static_cast<std::size_t>(EC_MAXNAME));
  }
}

// An EEPROM without an end marker is read only as far as its size word
// says: the nearly empty image declares 128 bytes and costs no more traffic
// than a terminal with real categories.
TEST(SiiSize, TheCategoryWalkEndsWhereTheSiiSaysItEnds) {
  uint64_t frames[2] = {};
  const char* devices[] = {"el2004", "empty-eeprom"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(devices[k]);
    SimMaster m;
    m.add(devices[k]);
    ASSERT_TRUE(m.open());
    const uint64_t before = m.segment->stats().frames_in;
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    frames[k] = m.segment->stats().frames_in - before;
  }
  EXPECT_LE(frames[1], frames[0]);
}

// A slave whose EEPROM stops answering: a failed read is no data, not zeros
// kept in the cache as if read (which made every category walk step through
// 4096 bytes of "zero" categories, one failing read each), and a write it
// never confirmed is not a success.
TEST_F(Sii, AnEepromThatStopsAnsweringIsAFailureNotZeros) {
  enumerate(testing::device_image("el2004"));
  ecx_sii_byte(m.c, 0, 4096);  // empties the cache
  m.segment->set_silent(0, true);
  TimeValue a, b;
  ecx_clock_now(&a);
  EXPECT_EQ(ecx_sii_category(m.c, 1, ECT_SII_GENERAL), 0);
  EXPECT_EQ(ecx_eeprom_write_at(m.c, m.slave(1).configured_address, 0x0004, 0x1234, 20000), 0);
  ecx_clock_now(&b);
  for (uint32_t word : m.storage->sii_cache_map) EXPECT_EQ(word, 0u) << "nothing was read, nothing is cached";
  EXPECT_LT((b.sec - a.sec) * 1000000 + (b.usec - a.usec), 2'000'000);
  m.segment->set_silent(0, false);
  EXPECT_NE(ecx_sii_category(m.c, 1, ECT_SII_GENERAL), 0) << "the next access asks again";
}

TEST_F(Sii, FourByteSlaveNeedsTwoReadsWhereAnEightByteSlaveNeedsOne) {
  enumerate(testing::device_image("el2004"), false);
  ecx_sii_byte(m.c, 0, 4096);  // empties the cache
  ecx_sii_byte(m.c, 1, 0x80);
  EXPECT_EQ(m.c->sii_cache_map[0x80 / 32] >> (0x80 % 32) & 0xFF, 0x0Fu);
}

}  // namespace
}  // namespace velmora
