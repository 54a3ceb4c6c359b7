// Discovery of the process data layout: CoE PDO assignment (single uploads
// and complete access), SoE telegram lists, the configuration hook, and the
// table limits of the IO mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <cstring>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "core_sim_master.h"
#include "sim/device.h"

namespace velmora {
namespace {

using testing::SimMaster;

std::vector<uint8_t> le(uint32_t v, int bytes) {
  std::vector<uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A drive whose CoE assignment differs from its SII PDO categories (48 bits
// each way): 0x1C12 assigns 0x1600 with 16 + 8 bits, 0x1C13 assigns 0x1A00
// with 32 bits.
sim::SlaveOptions coe_layout(bool complete_access_served = true) {
  sim::SlaveOptions o;
  auto& od = o.device.objects;
  od.add_var(0x7000, "Command", sim::coe::kUint16, 16, sim::coe::kRw, {}, sim::coe::kRxMappable);
  od.add_var(0x7001, "Mode", sim::coe::kUint8, 8, sim::coe::kRw, {}, sim::coe::kRxMappable);
  od.add_var(0x6000, "Position", sim::coe::kUint32, 32, sim::coe::kRo, {}, sim::coe::kTxMappable);
  od.add_array(0x1600, "RxPDO", sim::coe::kUint32, 32, sim::coe::kRwPreOp,
               {le(0x70000010, 4), le(0x70010008, 4)});
  od.add_array(0x1A00, "TxPDO", sim::coe::kUint32, 32, sim::coe::kRwPreOp, {le(0x60000020, 4)});
  od.add_array(0x1C12, "RxPDO assign", sim::coe::kUint16, 16, sim::coe::kRwPreOp, {le(0x1600, 2)});
  od.add_array(0x1C13, "TxPDO assign", sim::coe::kUint16, 16, sim::coe::kRwPreOp, {le(0x1A00, 2)});
  o.device.complete_access = complete_access_served;
  return o;
}

sim::SiiImage akd_with_coe_details(uint8_t details) {
  sim::SiiPatch patch;
  patch.coe_details = details;
  return sim::derive_image(testing::device_image("akd"), patch);
}

// The drive with complete access announced; its SII sync manager entries
// from `untyped_from` on carry no type (0: unused or unknown).
sim::SiiImage akd_with_complete_access(int untyped_from = EC_MAXSM) {
  const sim::SiiImage akd = testing::device_image("akd");
  sim::SiiPatch patch;
  patch.coe_details = 0x2D;
  std::vector<sim::SiiSyncManager> sms = akd.sync_managers();
  for (std::size_t n = static_cast<std::size_t>(untyped_from); n < sms.size(); ++n) sms[n].type = 0;
  patch.sync_managers = sms;
  return sim::derive_image(akd, patch);
}

int pending_errors(MasterContext* c) {
  int n = 0;
  ErrorEntry e;
  while (ecx_pop_error(c, &e)) ++n;
  return n;
}

// Counts the single (not complete-access) uploads of `index` that the first
// slave is asked for from now on.
std::shared_ptr<int> count_single_uploads(SimMaster& m, uint16_t index) {
  auto n = std::make_shared<int>(0);
  m.segment->with_slave(0, [&](sim::Esc& esc) {
    sim::device_of(esc)->set_reply_filter([n, index](const sim::MailboxMessage& request, sim::MailboxMessage&) {
      const SdoHeader q = SdoHeader::decode(request.data() + SdoHeader::kOffset);
      if (q.index == index && q.command == ECT_SDO_UP_REQ) ++*n;
      return true;
    });
  });
  return n;
}

// The layout the master derived for a slave, as it goes to the slave: the
// sync manager and FMMU images, the type of each sync manager and the bits
// each way.
std::vector<uint8_t> layout(const SlaveRecord& s) {
  std::vector<uint8_t> out;
  for (int n = 0; n < EC_MAXSM; ++n) {
    uint8_t image[SyncManagerRecord::kBytes];
    s.sm[n].encode(image);
    out.insert(out.end(), image, image + sizeof image);
    out.push_back(s.sm_type[n]);
  }
  for (int f = 0; f < EC_MAXFMMU; ++f) {
    uint8_t image[FmmuRecord::kBytes];
    s.fmmu[f].encode(image);
    out.insert(out.end(), image, image + sizeof image);
  }
  const std::vector<uint8_t> bits = le(static_cast<uint32_t>(s.output_bits) << 16 | s.input_bits, 4);
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

// Single uploads (CoE details without complete access) and complete access
// find the same layout, and the drive accepts it for SAFE-OP.
TEST(Mapping, CoePdoAssignmentGivesTheLayout) {
  for (uint8_t details : {uint8_t{0x0D}, uint8_t{0x2D}}) {
    SCOPED_TRACE(details);
    SimMaster m;
    m.add(akd_with_coe_details(details), coe_layout());
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    ASSERT_EQ(ecx_config_map(m.c, m.storage->io_map.data()), 3 + 4);
    const SlaveRecord& s = m.slave(1);
    EXPECT_EQ(s.output_bits, 24);
    EXPECT_EQ(s.input_bits, 32);
    EXPECT_EQ(s.sm[2].length, 3);
    EXPECT_EQ(s.sm[3].length, 4);
    EXPECT_EQ(s.sm_type[2], 3);
    EXPECT_EQ(s.sm_type[3], 4);
    EXPECT_EQ(pending_errors(m.c), 0);
    EXPECT_EQ(ecx_state_check(m.c, 1, EC_STATE_SAFE_OP, 500000), EC_STATE_SAFE_OP)
        << "AL status code " << m.slave(1).al_status_code;
  }
}

TEST(Mapping, RefusedCompleteAccessFallsBackToSingleUploads) {
  SimMaster m;
  m.add(akd_with_coe_details(0x2D), coe_layout(/*complete_access_served=*/false));
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  ASSERT_EQ(ecx_config_map(m.c, m.storage->io_map.data()), 3 + 4);
  EXPECT_EQ(m.slave(1).output_bits, 24);
  ErrorEntry e;
  ASSERT_TRUE(ecx_pop_error(m.c, &e));
  EXPECT_EQ(e.etype, SdoAbort) << "the refused complete access is reported";
  EXPECT_EQ(e.index, 0x1C00);
}

TEST(Mapping, MailboxInAtSm2ShiftsTheLaterTypes) {
  SimMaster m;
  sim::SlaveOptions o = coe_layout();
  // 0x1C00 as some devices report it: SM2 "mailbox in", SM3 "outputs".
  o.device.objects.add_array(0x1C00, "SM types", sim::coe::kUint8, 8, sim::coe::kRo,
                             {{1}, {2}, {2}, {3}});
  m.add(akd_with_coe_details(0x0D), o);
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  ecx_config_map(m.c, m.storage->io_map.data());
  EXPECT_EQ(m.slave(1).sm_type[2], 3);
  EXPECT_EQ(m.slave(1).sm_type[3], 4);
  EXPECT_EQ(m.slave(1).output_bits, 24);
  EXPECT_EQ(m.slave(1).input_bits, 32);
}

// A slave that sends subindex 0 of a complete-access upload as one byte
// delivers every sync manager type of 0x1C00 one channel early: SM2 would be
// mapped as inputs while the working counter still matched. The SII's
// types contradict them (those of the process data channels, or where the
// SII gives none, those of the mailbox channels), so the types are read
// entry by entry, and the layout is the one of a slave that pads subindex 0.
TEST(Mapping, SmTypesOfAnUnpaddedCompleteAccessUploadAreReadEntryByEntry) {
  struct Case {
    const char* what;
    bool unpadded;
    int untyped_from;             // first SII entry without a type
    std::vector<uint8_t> upload;  // of 0x1C00 by complete access
  };
  const Case cases[] = {
      {"padded", false, EC_MAXSM, {4, 0, 1, 2, 3, 4}},
      {"unpadded", true, EC_MAXSM, {4, 1, 2, 3, 4}},
      {"unpadded, SII types for the mailbox only", true, 2, {4, 1, 2, 3, 4}},
  };
  std::vector<uint8_t> padded_layout;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SimMaster m;
    sim::SlaveOptions o = coe_layout();
    o.device.objects.add_array(0x1C00, "SM types", sim::coe::kUint8, 8, sim::coe::kRo, {{1}, {2}, {3}, {4}});
    o.device.complete_access_unpadded = k.unpadded;
    m.add(akd_with_complete_access(k.untyped_from), o);
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    uint8_t image[sizeof(SmTypeImage)] = {};
    int size = sizeof image;
    ASSERT_GT(ecx_sdo_read(m.c, 1, 0x1C00, 0, true, &size, image, g_timeouts.rx_mailbox), 0);
    ASSERT_EQ(std::vector<uint8_t>(image, image + size), k.upload) << "the slave as modelled";
    const std::shared_ptr<int> single = count_single_uploads(m, 0x1C00);
    ASSERT_EQ(ecx_config_map(m.c, m.storage->io_map.data()), 3 + 4);
    const SlaveRecord& s = m.slave(1);
    EXPECT_EQ(s.sm_type[2], SmOutputs);
    EXPECT_EQ(s.sm_type[3], SmInputs);
    EXPECT_EQ(s.output_bits, 24);
    EXPECT_EQ(s.input_bits, 32);
    EXPECT_EQ(*single > 0, k.unpadded) << "entry by entry only after a contradicted upload";
    EXPECT_EQ(pending_errors(m.c), 0);
    if (k.unpadded) EXPECT_EQ(layout(s), padded_layout);
    else padded_layout = layout(s);
    EXPECT_EQ(ecx_state_check(m.c, 1, EC_STATE_SAFE_OP, 500000), EC_STATE_SAFE_OP)
        << "AL status code " << m.slave(1).al_status_code;
  }
}

// Where the SII makes no claim, or where the types differ from it only as
// the mapping already expects, the complete-access types stand: no single
// upload of 0x1C00 follows.
TEST(Mapping, SmTypesTheSiiDoesNotContradictKeepTheCompleteAccessResult) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> types;  // 0x1C00 subindex 1..4
    bool sii_types;                           // the SII's entries carry their types
    uint8_t sm2, sm3;
    uint16_t output_bits, input_bits;
  };
  const Case cases[] = {
      {"mailbox in counted at SM2", {{1}, {2}, {2}, {3}}, true, SmOutputs, SmInputs, 24, 32},
      // Entry by entry, an unused SM2 would be taken for outputs.
      {"SM2 unused, SII outputs", {{1}, {2}, {0}, {4}}, true, SmUnused, SmInputs, 0, 32},
      {"SII entries without a type", {{1}, {2}, {3}, {4}}, false, SmOutputs, SmInputs, 24, 32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::SlaveOptions o = coe_layout();
    o.device.objects.add_array(0x1C00, "SM types", sim::coe::kUint8, 8, sim::coe::kRo, k.types);
    SimMaster m;
    m.add(akd_with_complete_access(k.sii_types ? EC_MAXSM : 0), o);
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    const std::shared_ptr<int> single = count_single_uploads(m, 0x1C00);
    ecx_config_map(m.c, m.storage->io_map.data());
    const SlaveRecord& s = m.slave(1);
    EXPECT_EQ(*single, 0);
    EXPECT_EQ(s.sm_type[2], k.sm2);
    EXPECT_EQ(s.sm_type[3], k.sm3);
    EXPECT_EQ(s.output_bits, k.output_bits);
    EXPECT_EQ(s.input_bits, k.input_bits);
  }
}

// Counts that a slave sends are claims: an assignment count answered with a
// second byte is still at most 255 entries (the subindex is one byte), and a
// complete-access image counts only the entries that arrived, never what an
// earlier slave left in the shared image.
TEST(Mapping, SlaveSuppliedCountsAreBoundedByWhatTheWireCarries) {
  for (uint8_t details : {uint8_t{0x0D}, uint8_t{0x2D}}) {
    SCOPED_TRACE(details);
    SimMaster m;
    m.add(akd_with_coe_details(details), coe_layout());
    ASSERT_TRUE(m.open());
    ASSERT_EQ(ecx_config_init(m.c, false), 1);
    auto requests = std::make_shared<int>(0);
    m.segment->with_slave(0, [&](sim::Esc& esc) {
      sim::device_of(esc)->set_reply_filter([requests](const sim::MailboxMessage& request,
                                                       sim::MailboxMessage& reply) {
        ++*requests;
        const SdoHeader q = SdoHeader::decode(request.data() + SdoHeader::kOffset);
        if (q.index == 0x1C12 && q.subindex == 0 && q.command == ECT_SDO_UP_REQ) {
          reply[SdoHeader::kOffset] = 0x4B;      // expedited, two bytes
          reply[kSdoData + 1] = 0xFF;            // count 0xFF01 if read as 16 bits
        }
        if (q.index == 0x1600 && q.command == ECT_SDO_UP_REQ_CA)
          reply[kSdoNormalData] = 8;             // claims 8 entries, delivers 2
        return true;
      });
    });
    std::memset(&m.storage->pdo_mapping_image, 0xFF, sizeof(PdoMappingImage));
    ASSERT_EQ(ecx_config_map(m.c, m.storage->io_map.data()), 3 + 4);
    EXPECT_EQ(m.slave(1).output_bits, 24);
    EXPECT_LT(*requests, 40) << "no loop over a 16-bit count";
  }
}

TEST(Mapping, SoeDriveTakesItsSizesFromTheTelegramLists) {
  SimMaster m;
  sim::SiiPatch patch;
  patch.mailbox_protocols = 0x001E;  // CoE and SoE
  sim::SlaveOptions o;
  o.device.coe = false;              // no PDO objects: the SoE lists decide
  m.add(sim::derive_image(testing::device_image("akd"), patch), o);
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  const int size = ecx_config_map(m.c, m.storage->io_map.data());
  const SlaveRecord& s = m.slave(1);
  EXPECT_GT(s.output_bits, 16) << "control word and the listed parameters";
  EXPECT_GT(s.input_bits, 16);
  EXPECT_EQ(size, static_cast<int>((s.output_bits + 7) / 8 + (s.input_bits + 7) / 8));
  EXPECT_EQ(s.sm[2].length, (s.output_bits + 7) / 8);
  // The drive itself agrees with the layout the master derived.
  EXPECT_EQ(ecx_state_check(m.c, 1, EC_STATE_SAFE_OP, 500000), EC_STATE_SAFE_OP)
      << "AL status code " << m.slave(1).al_status_code;
}

// The hook runs once per slave per mapping, after the PRE-OP check and
// before the slave's CoE objects are read.
TEST(Mapping, ConfigurationHookRunsOncePerSlaveBeforeCoeUploads) {
  SimMaster m;
  m.add("el2004");
  m.add(akd_with_coe_details(0x0D), coe_layout());
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 2);
  struct Seen {
    SimMaster* m;
    std::vector<std::pair<int, uint64_t>> calls;  // slave, mailbox requests so far
  } seen{&m, {}};
  auto hook = [](uint16_t slave, void* user) -> int {
    auto* s = static_cast<Seen*>(user);
    uint64_t requests = 0;
    s->m->segment->with_slave(slave - 1, [&](sim::Esc& esc) {
      if (auto* d = sim::device_of(esc)) requests = d->mailbox_stats().requests;
    });
    s->calls.emplace_back(slave, requests);
    return 0;
  };
  for (int i = 1; i <= 2; ++i) {
    m.slave(i).po2so_config = hook;
    m.slave(i).po2so_user_data = &seen;
  }
  uint64_t before = 0;
  m.segment->with_slave(1, [&](sim::Esc& esc) { before = sim::device_of(esc)->mailbox_stats().requests; });
  ecx_config_map(m.c, m.storage->io_map.data());
  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[0].first, 1);
  EXPECT_EQ(seen.calls[1].first, 2);
  EXPECT_EQ(seen.calls[1].second, before) << "no CoE upload before the hook";
}

// A line of different mailbox slaves, each answering a request 1 ms after
// it arrived: read side by side, their layouts, the IO map, the groups and
// each slave's errors come out byte for byte as when the slaves are read one
// after the other (a master without fibers).
TEST(Mapping, SlavesReadSideBySideGiveTheLayoutReadOneAfterTheOther) {
  auto line = [](SimMaster& m) {
    auto delayed = [](sim::SlaveOptions o) {
      o.device.mailbox_delay_ns = 1000000;
      return o;
    };
    sim::SiiPatch soe;
    soe.mailbox_protocols = 0x001E;
    sim::SlaveOptions no_coe;
    no_coe.device.coe = false;
    sim::SlaveOptions unpadded = coe_layout();
    unpadded.device.complete_access_unpadded = true;
    m.add(akd_with_coe_details(0x2D), delayed(coe_layout()));
    m.add("el2004");
    m.add(akd_with_coe_details(0x0D), delayed(coe_layout()));
    m.add("hbm-clipx", delayed({}));
    m.add(sim::derive_image(testing::device_image("akd"), soe), delayed(no_coe));
    m.add(akd_with_complete_access(), delayed(unpadded));
    m.add("akd", delayed({}));
  };
  struct Result {
    int size;
    std::vector<std::vector<uint8_t>> layouts;
    std::vector<uint8_t> map;
    std::vector<uint8_t> groups;
    std::vector<int> hooked;
    std::vector<std::array<int, 4>> errors;
  };
  auto configure = [&](bool side_by_side) {
    SimMaster m;
    line(m);
    EXPECT_TRUE(m.open());
    EXPECT_EQ(ecx_config_init(m.c, false), 7);
    if (!side_by_side) m.c->batch = nullptr;
    Result r;
    auto hook = [](uint16_t slave, void* user) -> int {
      static_cast<std::vector<int>*>(user)->push_back(slave);
      return 0;
    };
    for (int s : {3, 6}) {
      m.slave(s).po2so_config = hook;
      m.slave(s).po2so_user_data = &r.hooked;
    }
    r.size = ecx_config_map(m.c, m.storage->io_map.data());
    for (int s = 1; s <= 7; ++s) r.layouts.push_back(layout(m.slave(s)));
    r.map.assign(m.storage->io_map.begin(), m.storage->io_map.begin() + std::max(0, r.size));
    // The group as it lies in the map: its pointers as offsets into it.
    GroupRecord g = m.storage->groups[0];
    const uint8_t* map = m.storage->io_map.data();
    g.outputs = reinterpret_cast<uint8_t*>(g.outputs ? g.outputs - map : -1);
    g.inputs = reinterpret_cast<uint8_t*>(g.inputs ? g.inputs - map : -1);
    g.io_map = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&g);
    r.groups.assign(bytes, bytes + sizeof g);
    // The errors of the slaves, each slave's in its order (the SoE drive
    // reports the drive numbers it does not have).
    ErrorEntry e;
    while (ecx_pop_error(m.c, &e)) r.errors.push_back({e.slave, e.etype, static_cast<int>(e.error_code), e.index});
    std::stable_sort(r.errors.begin(), r.errors.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return r;
  };
  const Result alone = configure(false);
  const Result together = configure(true);
  ASSERT_GT(alone.size, 0);
  EXPECT_EQ(together.size, alone.size);
  for (std::size_t s = 0; s < alone.layouts.size(); ++s) EXPECT_EQ(together.layouts[s], alone.layouts[s]) << "slave " << s + 1;
  EXPECT_EQ(together.map, alone.map);
  EXPECT_EQ(together.groups, alone.groups);
  EXPECT_EQ(together.hooked, (std::vector<int>{3, 6}));
  EXPECT_EQ(alone.hooked, (std::vector<int>{3, 6}));
  EXPECT_EQ(together.errors, alone.errors);
}

// Identical slaves without process data: the first one's SII PDO categories
// are searched (its SII is still in the cache from enumeration), and the
// others', the same, are not read again.
TEST(Mapping, IdenticalSlavesWithoutALayoutReadTheirSiiOnce) {
  SimMaster m;
  for (int i = 0; i < 3; ++i) m.add("hbm-clipx");
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 3);
  auto reads = [&](int slave) {
    uint64_t n = 0;
    m.segment->with_slave(slave, [&](sim::Esc& esc) { n = esc.eeprom_reads(); });
    return n;
  };
  const uint64_t before[3] = {reads(0), reads(1), reads(2)};
  EXPECT_EQ(ecx_config_map(m.c, m.storage->io_map.data()), 0);
  EXPECT_EQ(reads(1), before[1]);
  EXPECT_EQ(reads(2), before[2]);
  for (int s = 2; s <= 3; ++s) EXPECT_EQ(layout(m.slave(s)), layout(m.slave(1))) << s;
}

// Five separate output areas need five FMMUs: the table has four.
TEST(Mapping, FmmuTableEndsTheMapping) {
  SimMaster m;
  testing::SiiBuilder b(0x1234, 0x55);
  std::vector<uint8_t> g(32, 0);
  g[16] = 0x33;
  b.category(30, g);
  std::vector<uint8_t> sms;
  const uint16_t starts[] = {0x1000, 0x1080, 0x1100, 0x1200, 0x1300, 0x1400, 0x1500, 0x1600};
  for (int n = 0; n < 8; ++n) {
    const uint8_t type = n < 2 ? static_cast<uint8_t>(n + 1) : static_cast<uint8_t>(n == 3 ? 4 : 3);
    std::vector<uint8_t> e = {static_cast<uint8_t>(starts[n]), static_cast<uint8_t>(starts[n] >> 8), 0, 0,
                              static_cast<uint8_t>(type == 4 ? 0x20 : 0x64), 0, 1, type};
    sms.insert(sms.end(), e.begin(), e.end());
  }
  b.category(41, sms);
  std::vector<uint8_t> rx;
  for (uint8_t sm : {uint8_t{2}, uint8_t{4}, uint8_t{5}, uint8_t{6}, uint8_t{7}}) {
    std::vector<uint8_t> p = {0x00, 0x16, 1, sm, 0, 0, 0, 0, 0, 0x70, 1, 0, 0, 8, 0, 0};
    rx.insert(rx.end(), p.begin(), p.end());
  }
  b.category(51, rx);
  b.category(50, {0x00, 0x1A, 1, 3, 0, 0, 0, 0, 0, 0x60, 1, 0, 0, 8, 0, 0});
  m.add(b.build());
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 1);
  ecx_config_map(m.c, m.storage->io_map.data());
  const SlaveRecord& s = m.slave(1);
  EXPECT_EQ(s.output_bits, 40);
  EXPECT_EQ(s.next_free_fmmu, EC_MAXFMMU);
  // Each FMMU covers its own sync manager: one byte each.
  for (int f = 0; f < EC_MAXFMMU; ++f) {
    EXPECT_EQ(s.fmmu[f].logical_length, 1) << f;
    EXPECT_EQ(s.fmmu[f].logical_start, static_cast<uint32_t>(f)) << f;
  }
  EXPECT_EQ(s.fmmu[1].physical_start, 0x1300);
  EXPECT_EQ(s.inputs, nullptr) << "no FMMU was left for the inputs";
}

// 100 slaves of 1000 output bytes would need 100 segments: the table holds 64.
TEST(Mapping, SegmentTableEndsAtSixtyFourEntries) {
  SimMaster m;
  testing::SiiBuilder b(0x1234, 0x66);
  std::vector<uint8_t> g(32, 0);
  g[16] = 0x33;
  b.category(30, g);
  b.category(41, {0x00, 0x10, 0, 0, 0x26, 0, 1, 1, 0x80, 0x10, 0, 0, 0x22, 0, 1, 2,
                  0x00, 0x11, 0, 0, 0x64, 0, 1, 3});
  std::vector<uint8_t> rx = {0x00, 0x16, 63, 2, 0, 0, 0, 0};
  for (int e = 0; e < 63; ++e) {
    const uint8_t bits = e < 62 ? 128 : 64;  // 62 x 16 + 8 = 1000 bytes
    std::vector<uint8_t> entry = {0, 0x70, 1, 0, 0, bits, 0, 0};
    rx.insert(rx.end(), entry.begin(), entry.end());
  }
  b.category(51, rx);
  const sim::SiiImage image = b.build();
  for (int i = 0; i < 100; ++i) m.add(image);
  ASSERT_TRUE(m.open());
  ASSERT_EQ(ecx_config_init(m.c, false), 100);
  EXPECT_EQ(ecx_config_map(m.c, m.storage->io_map.data(), SIZE_MAX), 100000);
  EXPECT_EQ(m.storage->groups[0].segment_count, EC_MAXIOSEGMENTS);
  EXPECT_EQ(m.storage->groups[0].io_segments[63], 1000u);
}

}  // namespace
}  // namespace velmora
