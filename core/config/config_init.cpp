/*
 * Brings up the slaves of the line from scratch. ecx_config_init clears the tables and the SII
 * cache, counts the slaves with a broadcast read, and clears their registers with broadcast
 * writes. It then gives each slave a station address by position and reads its identity words from
 * the EEPROM in request/collect passes that run for all slaves at once. Next it works out each
 * slave's parent and loads its sync manager and FMMU data from the SII, one slave at a time. Last,
 * it writes the mailbox sync managers, releases each EEPROM and, unless state changes are manual,
 * requests PRE-OP.
 */
#include "core/config/config_init.h"

#include <cstring>

#include "core/config/sii.h"
#include "core/link/batch.h"
#include "core/link/datagram.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"

namespace velmora {
namespace {

using namespace wire;

// The timeout shared by every helper below: g_timeouts.ret passed through ecx_timeout_times with
// factor 3.
int t3() { return ecx_timeout_times(g_timeouts.ret, 3); }

// A broadcast write to all slaves; the working counter is dropped.
void bwr8(Port* port, uint16_t reg, uint8_t v) { ecx_bwr(port, 0, reg, 1, &v, t3()); }
void bwr16(Port* port, uint16_t reg, uint16_t v) {
  uint8_t d[2];
  store_le16(d, v);
  ecx_bwr(port, 0, reg, 2, d, t3());
}

// A read that no slave counted gives 0, which looks the same as a register that holds 0.
uint16_t read16(int wkc, const uint8_t* d) { return wkc > 0 ? load_le16(d) : 0; }

// Addresses the slave by its position on the line; fprd16 below addresses it by configured station
// address.
uint16_t aprd16(Port* port, uint16_t adp, uint16_t reg) {
  uint8_t d[2] = {0, 0};
  return read16(ecx_aprd(port, adp, reg, 2, d, t3()), d);
}
uint16_t fprd16(Port* port, uint16_t adp, uint16_t reg) {
  uint8_t d[2] = {0, 0};
  return read16(ecx_fprd(port, adp, reg, 2, d, t3()), d);
}
// Writes by position and drops the working counter, as fpwr16 also does.
void apwr16(Port* port, uint16_t adp, uint16_t reg, uint16_t v) {
  uint8_t d[2];
  store_le16(d, v);
  ecx_apwr(port, adp, reg, 2, d, t3());
}
void fpwr16(Port* port, uint16_t adp, uint16_t reg, uint16_t v) {
  uint8_t d[2];
  store_le16(d, v);
  ecx_fpwr(port, adp, reg, 2, d, t3());
}

// DL status: port n has a link when its two bits read "link, loop open".
constexpr uint16_t kPortLinkMask[4] = {0x0300, 0x0C00, 0x3000, 0xC000};
// Example: a DL status of 0x0A00 matches port 0 (0x0A00 & 0x0300 = 0x0200) and port 1 (& 0x0C00 =
// 0x0800), giving two linked ports.
constexpr uint16_t kPortLinkOpen[4] = {0x0200, 0x0800, 0x2000, 0x8000};
constexpr uint8_t kEscFeatureDc = 0x04;

void set_sm(SyncManagerRecord& sm, uint16_t start, uint16_t length, uint32_t flags) {
  sm.start_address = start;
  sm.length = length;
  sm.flags = flags;
}

// Walks back from the slave before i, with c tracking open branches. Topology 1 (an end slave)
// takes one away, 3 adds one, 4 adds two. The first earlier slave with c >= 0 and more than one
// port is the parent, and slave 1 is the fallback. Example: slave 1 with topology 3 and slave 2
// with topology 1 give slave 3: j=2 makes c=-1, then j=1 makes c=0, so the parent is 1.
uint16_t find_parent(const SlaveRecord* slaves, int i) {
  if (i <= 1) return 0;
  int c = 0;
  for (int j = i - 1; j >= 1; --j) {
    const int t = slaves[j].topology;
    if (t == 1) c -= 1;
    else if (t == 3) c += 1;
    else if (t == 4) c += 2;
    if ((c >= 0 && t > 1) || j == 1) return static_cast<uint16_t>(j);
  }
  return 0;
}

}  // namespace

// Each slave answering the broadcast read adds to the working counter, so wkc is the slave count.
// The count is stored only when positive and below max_slaves. A value of 0 or less is returned as
// is and leaves slave_count unchanged.
int ecx_count_slaves(MasterContext* c) {
  Port* port = c->port;
  bwr8(port, ECT_REG_DLALIAS, 0x00);
  bwr16(port, ECT_REG_ALCTL, EC_STATE_INIT | EC_STATE_ACK);
  bwr16(port, ECT_REG_ALCTL, EC_STATE_INIT | EC_STATE_ACK);
  uint8_t d[2] = {0, 0};
  const int wkc = ecx_brd(port, 0, ECT_REG_TYPE, 2, d, g_timeouts.safe);
  if (wkc > 0) {
    // A count equal to max_slaves is rejected as well, because slot 0 of the slave table holds
    // group totals.
    if (wkc >= c->max_slaves) return EC_SLAVECOUNTEXCEEDED;
    *c->slave_count = wkc;
  }
  return wkc;
}

void ecx_reset_slaves(MasterContext* c) {
  Port* port = c->port;
  // Every FMMU and sync manager the tables describe starts cleared, so that
  // nothing of an earlier mapping stays active.
  uint8_t zeros[FmmuRecord::kBytes * EC_MAXFMMU + SyncManagerRecord::kBytes * EC_MAXSM] = {};
  bwr8(port, ECT_REG_DLPORT, 0x00);
  bwr16(port, ECT_REG_IRQMASK, 0x0004);
  ecx_bwr(port, 0, ECT_REG_RXERR, 8, zeros, t3());
  ecx_bwr(port, 0, fmmu_register(0), FmmuRecord::kBytes * EC_MAXFMMU, zeros, t3());
  ecx_bwr(port, 0, sm_register(0), SyncManagerRecord::kBytes * EC_MAXSM, zeros, t3());
  bwr8(port, ECT_REG_DCSYNCACT, 0x00);
  ecx_bwr(port, 0, ECT_REG_DCSYSTIME, 4, zeros, t3());
  bwr16(port, ECT_REG_DCSPEEDCNT, 0x1000);
  bwr16(port, ECT_REG_DCTIMEFILT, 0x0C00);
  bwr8(port, ECT_REG_DLALIAS, 0x00);
  bwr16(port, ECT_REG_ALCTL, EC_STATE_INIT | EC_STATE_ACK);
  bwr8(port, ECT_REG_EEPCFG, 0x02);
  bwr8(port, ECT_REG_EEPCFG, 0x00);
}

// Searches from slave 1 up to the slave before i, so the earliest slave with the same
// manufacturer, id and revision is the source. Slaves whose identity words all read 0 match each
// other too. Returns false for slave 1, for an empty line, or when no earlier match exists; the
// caller then reads the SII itself.
bool ecx_copy_identical_sii(MasterContext* c, uint16_t i) {
  if (i <= 1 || *c->slave_count <= 0) return false;
  SlaveRecord* slaves = c->slave_table;
  SlaveRecord& s = slaves[i];
  int j = 1;
  while (j < i && !(slaves[j].eep_man == s.eep_man && slaves[j].eep_id == s.eep_id &&
                    slaves[j].eep_rev == s.eep_rev))
    ++j;
  if (j >= i) return false;
  const SlaveRecord& from = slaves[j];
  s.coe_details = from.coe_details;
  s.foe_details = from.foe_details;
  s.eoe_details = from.eoe_details;
  s.soe_details = from.soe_details;
  if (from.blockLRW) {
    s.blockLRW = 1;
    // Slot 0 keeps group totals: this counts the slaves with blockLRW set, and the next step adds
    // each slave's ebus current to a running sum.
    slaves[0].blockLRW++;
  }
  s.ebus_current = from.ebus_current;
  slaves[0].ebus_current = static_cast<int16_t>(slaves[0].ebus_current + s.ebus_current);
  std::memcpy(s.name, from.name, sizeof s.name);
  for (int n = 0; n < EC_MAXSM; ++n) s.sm[n] = from.sm[n];
  std::memcpy(s.sii_sm_type, from.sii_sm_type, sizeof s.sii_sm_type);
  std::memcpy(s.fmmu_function, from.fmmu_function, sizeof s.fmmu_function);
  return true;
}

int ecx_config_init(MasterContext* c, bool /*use_table: every slave is configured from its SII*/) {
  ecx_reset_tables(c);
  ecx_sii_byte(c, 0, EC_MAXEEPBUF);  // invalidates the SII cache
  const int found = ecx_count_slaves(c);
  // Returns 0 or an error code before any register besides those of the count step is written; the
  // tables are already cleared.
  if (found < 1) return found;
  Port* port = c->port;
  SlaveRecord* slaves = c->slave_table;
  const int count = *c->slave_count;
  ecx_reset_slaves(c);
  // The steps of each slave below run for all slaves side by side, their
  // datagrams sharing frames; each slave sees its own steps in order. Steps
  // that depend on other slaves or share the SII cache run one slave after
  // the other.
  auto each_slave = [&](auto&& step) {
    // Turns the 0-based batch index into the 1-based slave index used throughout.
    ecx_side_by_side(port, c->batch, count, [&](int k) { step(k + 1); });
  };

  each_slave([&](int i) {
    SlaveRecord& s = slaves[i];
    const uint16_t adp = ecx_position_address(static_cast<uint16_t>(i));
    s.interface_type = aprd16(port, adp, ECT_REG_PDICTL);
    // Slave i gets station address EC_NODEOFFSET + i. It is read back next, so configured_address
    // holds what the slave reports, or 0 if the read failed.
    apwr16(port, adp, ECT_REG_STADR, static_cast<uint16_t>(EC_NODEOFFSET + i));
    // Only the first slave drops non-EtherCAT frames.
    apwr16(port, adp, ECT_REG_DLCTL, i == 1 ? 1 : 0);
    s.configured_address = aprd16(port, adp, ECT_REG_STADR);
    s.alias_address = fprd16(port, s.configured_address, ECT_REG_ALIAS);
    if (fprd16(port, s.configured_address, ECT_REG_EEPCTL) & EC_ESTAT_R64) s.eeprom_8byte = 1;
    // Only starts the EEPROM read; the next pass collects it and starts the following one.
    ecx_eeprom_request(c, static_cast<uint16_t>(i), ECT_SII_MANUF);
  });

  // Split reads: every pass collects what the previous one started, so the
  // EEPROMs of all slaves work at the same time. A word that could not be
  // read leaves its field 0, which is also what an unset SII word reads.
  const int te = g_timeouts.eeprom;
  auto collect = [&](int i) {
    return ecx_eeprom_try_collect(c, static_cast<uint16_t>(i), te).value_or(0);
  };
  auto request = [&](int i, uint16_t word) { ecx_eeprom_request(c, static_cast<uint16_t>(i), word); };
  each_slave([&](int i) {
    slaves[i].eep_man = collect(i);
    request(i, ECT_SII_SERIAL);
  });
  each_slave([&](int i) {
    slaves[i].eep_serial = collect(i);
    request(i, ECT_SII_ID);
  });
  each_slave([&](int i) {
    slaves[i].eep_id = collect(i);
    request(i, ECT_SII_REV);
  });
  each_slave([&](int i) {
    slaves[i].eep_rev = collect(i);
    request(i, ECT_SII_RXMBXADR);
  });
  each_slave([&](int i) {
    // Without a readable write mailbox word the slave has no mailbox.
    const uint32_t w = collect(i);
    // A single 32-bit collect holds two words: offset in the low half, length in the high half.
    // Example: 0x00801000 gives offset 0x1000 and length 0x0080.
    slaves[i].mbx_write_offset = static_cast<uint16_t>(w);
    slaves[i].mbx_write_length = static_cast<uint16_t>(w >> 16);
    // The next pass collects only for slaves with a write mailbox, so the request must follow the
    // same condition.
    if (slaves[i].mbx_write_length > 0) request(i, ECT_SII_TXMBXADR);
  });

  each_slave([&](int i) {
    const uint16_t slave = static_cast<uint16_t>(i);
    SlaveRecord& s = slaves[i];
    if (s.mbx_write_length > 0) {
      const uint32_t w = collect(i);
      s.mbx_read_offset = static_cast<uint16_t>(w);
      s.mbx_read_length = static_cast<uint16_t>(w >> 16);
      // A read mailbox length of 0 falls back to the write mailbox length.
      if (s.mbx_read_length == 0) s.mbx_read_length = s.mbx_write_length;
      ecx_eeprom_request(c, slave, ECT_SII_MBXPROTO);
    }
    if (fprd16(port, s.configured_address, ECT_REG_ESCSUP) & kEscFeatureDc) s.has_dc = 1;
    const uint16_t dl = fprd16(port, s.configured_address, ECT_REG_DLSTAT);
    s.port_descriptor = static_cast<uint8_t>(fprd16(port, s.configured_address, ECT_REG_PORTDES));
    // topology becomes the number of linked ports and active_ports their bitmask; DL status 0x0A00
    // gives topology 2 and active_ports 0b0011.
    s.topology = 0;
    s.active_ports = 0;
    for (int p = 0; p < 4; ++p) {
      if ((dl & kPortLinkMask[p]) == kPortLinkOpen[p]) {
        s.topology++;
        s.active_ports = static_cast<uint8_t>(s.active_ports | (1 << p));
      }
    }
    ecx_state_check(c, slave, EC_STATE_INIT, g_timeouts.state);
  });

  // The parents (from the topology of the slaves before) and the SII.
  for (int i = 1; i <= count; ++i) {
    const uint16_t slave = static_cast<uint16_t>(i);
    SlaveRecord& s = slaves[i];
    // Runs in order, because find_parent reads the topology of every earlier slave.
    s.parent = find_parent(slaves, i);
    if (s.mbx_write_length > 0) {
      s.sm_type[0] = SmMailboxOut;
      s.sm_type[1] = SmMailboxIn;
      s.sm_type[2] = SmOutputs;
      s.sm_type[3] = SmInputs;
      set_sm(s.sm[0], s.mbx_write_offset, s.mbx_write_length, kSmFlagsMailboxWrite);
      set_sm(s.sm[1], s.mbx_read_offset, s.mbx_read_length, kSmFlagsMailboxRead);
      // Collects the protocol word requested in the previous pass; the request and this collect
      // share the same mbx_write_length condition.
      s.mbx_protocols = static_cast<uint16_t>(collect(i));
    }
    if (!ecx_copy_identical_sii(c, slave)) {
      ecx_sii_general(c, slave);
      ecx_sii_name(c, slave, s.name);
      // One scratch record in the context is reused for each sync manager read.
      SiiSmRecord* sm = c->sii_sm;
      if (ecx_sii_first_sm(c, slave, sm) > 0) {
        // Flags pack activate above control: activate 1 and control 0x26 give 0x00010026.
        set_sm(s.sm[0], sm->physical_start, sm->length,
               static_cast<uint32_t>(sm->activate) * 0x10000u + sm->control);
        s.sii_sm_type[0] = sm->type;
        // Stops at EC_MAXSM or at the first sync manager the SII does not provide.
        for (uint8_t n = 1; n < EC_MAXSM && ecx_sii_nth_sm(c, slave, sm, n); ++n) {
          set_sm(s.sm[n], sm->physical_start, sm->length,
                 static_cast<uint32_t>(sm->activate) * 0x10000u + sm->control);
          s.sii_sm_type[n] = sm->type;
        }
      }
      SiiFmmuRecord* fm = c->sii_fmmu;
      if (ecx_sii_fmmus(c, slave, fm) > 0)
        for (int k = 0; k < EC_MAXFMMU; ++k)
          if (fm->function[k] != 0xFF) s.fmmu_function[k] = fm->function[k];
    }
  }

  each_slave([&](int i) {
    const uint16_t slave = static_cast<uint16_t>(i);
    SlaveRecord& s = slaves[i];
    if (s.mbx_write_length > 0) {
      // A start address of 0 counts as unset, so the default mailbox layout is used.
      if (s.sm[0].start_address == 0) {
        set_sm(s.sm[0], EC_DEFAULTMBXSM0, EC_DEFAULTMBXLENGTH, kSmFlagsMailboxWrite);
        s.sm_type[0] = SmMailboxOut;
      }
      if (s.sm[1].start_address == 0) {
        set_sm(s.sm[1], EC_DEFAULTMBXSM1, EC_DEFAULTMBXLENGTH, kSmFlagsMailboxRead);
        s.sm_type[1] = SmMailboxIn;
      }
      // Both mailbox channels in one write.
      uint8_t image[2 * SyncManagerRecord::kBytes];
      // Both channels are encoded back to back, so one FPWR starting at sync manager 0 sets both.
      s.sm[0].encode(image);
      s.sm[1].encode(image + SyncManagerRecord::kBytes);
      ecx_fpwr(port, s.configured_address, sm_register(0), sizeof image, image, t3());
    }
    // Runs for every slave, whether or not it has a mailbox.
    ecx_eeprom_release(c, slave);
    // Only requests PRE-OP; this function does not wait for the state change.
    if (c->manualstatechange == 0)
      fpwr16(port, s.configured_address, ECT_REG_ALCTL, EC_STATE_PRE_OP | EC_STATE_ACK);
  });
  // Returns the slave count from ecx_count_slaves, not the number of slaves configured without
  // error.
  return found;
}

}  // namespace velmora
