// AL state machine: legal and illegal transitions, the checks of mailbox and
// process data configuration, error acknowledge, transition time, and device
// emulation.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// The station address that every FPWR and FPRD of these tests uses.
constexpr uint16_t kStation = 0x1001;

// The AKD drive (firmware, mailbox 0x1800/0x1C00 x 1024, SM2 at 0x1100 with
// 48 output bits, SM3 at 0x1140 with 48 input bits) with the configuration
// its SII asks for.
struct Drive : Line {
  // The transition time and the FMMU check go into the slave's options, which the Line is built
  // with.
  explicit Drive(int64_t transition_ns = 0, bool check_fmmus = false)
      : Line({"akd"}, options(transition_ns, check_fmmus)) {
    number();
  }
  static SlaveOptions options(int64_t transition_ns, bool check_fmmus) {
    SlaveOptions o;
    o.al_transition_ns = transition_ns;
    o.device.check_fmmus = check_fmmus;
    return o;
  }
  // Writes to a register of the station and returns the working counter of that FPWR.
  uint16_t put(uint16_t address, std::vector<uint8_t> data) {
    return one({wire::FPWR, kStation, address, std::move(data)}).wkc;
  }
  // Sets SM0 over 0x1800 with control 0x26 and SM1 over 0x1C00 with 0x22. Swapping these control
  // bytes is the "swapped directions" case, and rx_length lets a test shorten the write mailbox.
  void mailbox(uint16_t rx_length = 1024) {
    put(0x0800, sm_register(0x1800, rx_length, 0x26, 1));
    put(0x0808, sm_register(0x1C00, 1024, 0x22, 1));
  }
  // Sets SM2 (0x1100, control 0x24) and SM3 (0x1140, control 0x20). FMMU 0 covers logical bytes
  // 0..5 over 0x1100 with type 2, and FMMU 1 covers bytes 6..11 over 0x1140 with type 1.
  void process_data(uint16_t out_length = 6, uint16_t in_length = 6, bool fmmus = true) {
    put(0x0810, sm_register(0x1100, out_length, 0x24, 1));
    put(0x0818, sm_register(0x1140, in_length, 0x20, 1));
    if (fmmus) {
      put(0x0600, fmmu_register(0, 6, 0x1100, 2));
      put(0x0610, fmmu_register(6, 6, 0x1140, 1));
    }
  }
  // Writes the AL control word with a zero high byte. Adding 0x10 to the state makes it an
  // acknowledge.
  void request(uint8_t control) { put(0x0120, {control, 0}); }
  // Only the low byte of AL status is returned: the state and the 0x10 error flag.
  uint16_t status() { return one({wire::FPRD, kStation, 0x0130, {0, 0}}).data[0]; }
  // Reads the AL status code at 0x0134 and joins its two bytes as a little-endian word.
  uint16_t code() {
    const auto d = one({wire::FPRD, kStation, 0x0134, {0, 0}}).data;
    return static_cast<uint16_t>(d[0] | (d[1] << 8));
  }
  // Walks the legal way to `state` with a good configuration.
  void reach(uint8_t state) {
    mailbox();
    process_data();
    // BOOT is entered from INIT with 3, OP by 2, 4, 8, and INIT needs no request. Requests follow
    // one another without polling, which relies on the default zero transition time.
    const std::vector<uint8_t> path = state == reg::kAlBoot ? std::vector<uint8_t>{3}
                                      : state == reg::kAlOp ? std::vector<uint8_t>{2, 4, 8}
                                      : state == reg::kAlSafeOp ? std::vector<uint8_t>{2, 4}
                                      : state == reg::kAlPreOp ? std::vector<uint8_t>{2}
                                                               : std::vector<uint8_t>{};
    for (uint8_t s : path) request(s);
    ASSERT_EQ(status(), state);
  }
};

struct TransitionCase {
  uint8_t from;
  uint8_t request;
  uint8_t status;  // AL status after the request
  uint16_t code;
};

// The status is the state with 0x10 on refusal. Code 0x0011 marks an illegal transition, and
// 0x0012 a requested value that is no state (0, 5, 0x0F). Each case starts from a fresh drive.
// BOOT leaves only for INIT.
TEST(SimAl, TransitionsFollowTheStateMachine) {
  const std::vector<TransitionCase> cases = {
      {1, 2, 0x02, 0x0000}, {1, 3, 0x03, 0x0000}, {1, 4, 0x11, 0x0011}, {1, 8, 0x11, 0x0011},
      {2, 1, 0x01, 0x0000}, {2, 4, 0x04, 0x0000}, {2, 8, 0x12, 0x0011}, {2, 3, 0x12, 0x0011},
      {4, 8, 0x08, 0x0000}, {4, 2, 0x02, 0x0000}, {4, 1, 0x01, 0x0000}, {4, 3, 0x14, 0x0011},
      {8, 4, 0x04, 0x0000}, {8, 2, 0x02, 0x0000}, {8, 1, 0x01, 0x0000}, {8, 3, 0x18, 0x0011},
      {3, 1, 0x01, 0x0000}, {3, 2, 0x13, 0x0011}, {3, 4, 0x13, 0x0011},
      {1, 0, 0x11, 0x0012}, {2, 5, 0x12, 0x0012}, {4, 0x0F, 0x14, 0x0012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << int(c.from) << " request " << int(c.request));
    Drive d;
    d.reach(c.from);
    d.request(c.request);
    EXPECT_EQ(d.status(), c.status);
    EXPECT_EQ(d.code(), c.code);
  }
}

// In INIT, missing or wrong mailbox sync managers give 0x0016. In PRE-OP, a wrong output length
// gives 0x001D and a wrong input length gives 0x001E.
TEST(SimAl, ConfigurationChecksRefuseWithTheirStatusCode) {
  struct Case {
    const char* name;
    void (*configure)(Drive&);
    uint8_t from, request, status;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"PRE-OP without mailbox SMs", [](Drive&) {}, 1, 2, 0x11, 0x0016},
      {"PRE-OP with a short write mailbox", [](Drive& d) { d.mailbox(512); }, 1, 2, 0x11, 0x0016},
      {"PRE-OP with swapped mailbox directions",
       [](Drive& d) {
         d.put(0x0800, sm_register(0x1800, 1024, 0x22, 1));
         d.put(0x0808, sm_register(0x1C00, 1024, 0x26, 1));
       },
       1, 2, 0x11, 0x0016},
      {"SAFE-OP with a wrong output SM length", [](Drive& d) { d.mailbox(); d.process_data(4, 6); }, 2, 4, 0x12, 0x001D},
      {"SAFE-OP with a wrong input SM length", [](Drive& d) { d.mailbox(); d.process_data(6, 8); }, 2, 4, 0x12, 0x001E},
      {"SAFE-OP with good SMs and FMMUs", [](Drive& d) { d.mailbox(); d.process_data(); }, 2, 4, 0x04, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    c.configure(d);
    // Cases that start in PRE-OP first enter it and confirm it. The others make their request from
    // INIT.
    if (c.from == 2) {
      d.request(2);
      ASSERT_EQ(d.status(), 2);
    }
    d.request(c.request);
    EXPECT_EQ(d.status(), c.status);
    EXPECT_EQ(d.code(), c.code);
  }
}

// What the master programmed before it requested SAFE-OP, against a device
// that checks its sync managers (the default) and one that checks the FMMUs
// too. Every case starts in PRE-OP with the mailbox set up.
TEST(SimAl, SafeOpChecksTheSyncManagersAndOnlyOnRequestTheFmmus) {
  struct Case {
    const char* name;
    void (*configure)(Drive&);
    uint8_t status;  // checking the sync managers
    uint16_t code;
    uint8_t fmmu_status;  // checking the FMMUs too
    uint16_t fmmu_code;
  };
  // The sync manager checks run first: "nothing" and the moved input SM fail with 0x001D and
  // 0x001E in both modes. Only with FMMUs checked does a missing input FMMU give 0x002E. A
  // missing, swapped or short FMMU gives 0x002D.
  const std::vector<Case> cases = {
      {"nothing", [](Drive&) {}, 0x12, 0x001D, 0x12, 0x001D},
      {"the sync managers only", [](Drive& d) { d.process_data(6, 6, false); }, 0x04, 0x0000, 0x12, 0x002D},
      {"the sync managers and both FMMUs", [](Drive& d) { d.process_data(); }, 0x04, 0x0000, 0x04, 0x0000},
      {"the sync managers and the output FMMU",
       [](Drive& d) {
         d.process_data(6, 6, false);
         d.put(0x0600, fmmu_register(0, 6, 0x1100, 2));
       },
       0x04, 0x0000, 0x12, 0x002E},
      {"FMMUs of the opposite directions",
       [](Drive& d) {
         d.process_data(6, 6, false);
         d.put(0x0600, fmmu_register(0, 6, 0x1100, 1));
         d.put(0x0610, fmmu_register(6, 6, 0x1140, 2));
       },
       0x04, 0x0000, 0x12, 0x002D},
      {"an output FMMU two bytes short",
       [](Drive& d) {
         d.process_data(6, 6, false);
         d.put(0x0600, fmmu_register(0, 4, 0x1100, 2));
         d.put(0x0610, fmmu_register(6, 6, 0x1140, 1));
       },
       0x04, 0x0000, 0x12, 0x002D},
      {"the input sync manager at another address, with an FMMU over it",
       [](Drive& d) {
         d.put(0x0810, sm_register(0x1100, 6, 0x24, 1));
         d.put(0x0818, sm_register(0x1180, 6, 0x20, 1));
         d.put(0x0600, fmmu_register(0, 6, 0x1100, 2));
         d.put(0x0610, fmmu_register(6, 6, 0x1180, 1));
       },
       0x12, 0x001E, 0x12, 0x001E},
  };
  for (const auto& c : cases) {
    // Each case runs twice on a fresh drive, so the two outcomes come from the same configuration.
    for (bool check_fmmus : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (check_fmmus ? ", FMMUs checked" : ", sync managers checked"));
      Drive d(0, check_fmmus);
      d.mailbox();
      d.request(2);
      ASSERT_EQ(d.status(), 0x02);
      c.configure(d);
      d.request(4);
      EXPECT_EQ(d.status(), check_fmmus ? c.fmmu_status : c.status);
      EXPECT_EQ(d.code(), check_fmmus ? c.fmmu_code : c.code);
    }
  }
}

// The drive refuses PRE-OP to OP, leaving PRE-OP with the error flag, 0x12. Requests with 0x10 set
// acknowledge the error.
TEST(SimAl, ErrorIndicationHoldsUntilAcknowledged) {
  Drive d;
  d.reach(reg::kAlPreOp);
  d.request(8);  // illegal
  ASSERT_EQ(d.status(), 0x12);
  d.request(4);  // higher state without acknowledge: ignored
  EXPECT_EQ(d.status(), 0x12);
  EXPECT_EQ(d.code(), 0x0011);
  d.request(1);  // lower state without acknowledge: entered, indication stays
  EXPECT_EQ(d.status(), 0x11);
  d.request(0x11);  // acknowledge
  EXPECT_EQ(d.status(), 0x01);
  EXPECT_EQ(d.code(), 0x0000);
  d.request(0x12);
  EXPECT_EQ(d.status(), 0x02);
}

// 5'000'000 ns is 5 ms. After 4 ms of simulated time the status still shows INIT, and at exactly 5
// ms it shows PRE-OP.
TEST(SimAl, TransitionTakesItsTimeSoTheMasterMustPoll) {
  Drive d(5'000'000);
  d.mailbox();
  d.request(2);
  EXPECT_EQ(d.status(), 0x01);
  d.advance_us(4'000);
  EXPECT_EQ(d.status(), 0x01);
  d.advance_us(1'000);
  EXPECT_EQ(d.status(), 0x02);
}

// OP is requested straight from INIT, which the drive refuses with 0x11. Here it is copied into
// the status with code 0.
TEST(SimAl, DeviceEmulationCopiesTheRequestedState) {
  // EK1100 and EL2004 have no firmware: SII word 0 sets device emulation.
  for (const char* name : {"ek1100", "el2004"}) {
    SCOPED_TRACE(name);
    Line line({name});
    line.number();
    line.one({wire::FPWR, kStation, 0x0120, {0x08, 0}});
    EXPECT_EQ(line.reg8(0, 0x0130), 0x08);
    EXPECT_EQ(line.reg16(0, 0x0134), 0x0000);
  }
}

// Even 10 ms after a PRE-OP request the status stays INIT, and the DL status never shows the PDI
// as operational.
TEST(SimAl, SlaveWithoutValidEepromNeverLeavesInit) {
  Line line({"empty-eeprom"});
  line.number();
  line.one({wire::FPWR, kStation, 0x0120, {0x02, 0}});
  line.advance_us(10'000);
  EXPECT_EQ(line.reg8(0, 0x0130), 0x01);
  EXPECT_EQ(line.reg16(0, 0x0110) & reg::kDlStatusPdiOperational, 0);
}

}  // namespace
}  // namespace velmora::sim::test
