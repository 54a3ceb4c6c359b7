/*
 * Drives a slave's EEPROM interface through its registers, addressed by configured address. Take
 * and release switch the interface between master and PDI with the config register, and track the
 * owner in the slave record so that a repeated call sends nothing. A read or write first waits for
 * the interface to go idle and clears its error bits. It then writes the command block (a write
 * puts the data word first), pauses, and polls the busy bit. A NACK sends the command again, to at
 * most kMaxNackCommands commands. Split request and collect let a caller start a read and fetch it
 * later. The try_ variants return empty on failure, and the plain ones turn that into 0.
 */
#include "core/master/eeprom.h"

#include "core/link/datagram.h"

namespace velmora {
namespace {

using namespace wire;

// The retrying helpers stop at the first positive working counter, or after 4 datagrams with the
// last counter.
constexpr int kTries = 4;  // the first try and three retries
// Pauses in microseconds, passed to ecx_sleep_us.
constexpr uint32_t kPauseAfterRead = 200;
constexpr uint32_t kPauseAfterWrite = 400;
constexpr uint32_t kPauseAfterNack = 1000;
// Trace: NACKs raise nacks to 1, 2 and 3, and the loops repeat while nacks is 1 or 2, so at most
// three commands go out.
constexpr int kMaxNackCommands = 3;

constexpr uint8_t kEepromToEcatForced = 0x02;
constexpr uint8_t kEepromToEcat = 0x00;
constexpr uint8_t kEepromToPdi = 0x01;

int fpwr_tries(Port* port, uint16_t address, uint16_t reg, uint16_t length, const void* data,
               int timeout_us) {
  int wkc = 0;
  for (int t = 0; t < kTries && wkc <= 0; ++t)
    wkc = ecx_fpwr(port, address, reg, length, data, timeout_us);
  return wkc;
}

int fprd_tries(Port* port, uint16_t address, uint16_t reg, uint16_t length, void* data,
               int timeout_us) {
  int wkc = 0;
  for (int t = 0; t < kTries && wkc <= 0; ++t)
    wkc = ecx_fprd(port, address, reg, length, data, timeout_us);
  return wkc;
}

// One FPWR of the command block: command, word address, 0.
int write_command(Port* port, uint16_t address, uint16_t command, uint16_t word_address) {
  uint8_t block[EepromCommand::kBytes];
  EepromCommand{command, word_address}.encode(block);
  return fpwr_tries(port, address, ECT_REG_EEPCTL, sizeof block, block, g_timeouts.ret);
}

void clear_errors(Port* port, uint16_t address, uint16_t status) {
  // Writes zeros to the control word only when an error bit is set, once, with three times the
  // usual timeout, and ignores the result.
  if (status & EC_ESTAT_EMASK) {
    const uint8_t zero[2] = {0, 0};
    ecx_fpwr(port, address, ECT_REG_EEPCTL, sizeof zero, zero, ecx_timeout_times(g_timeouts.ret, 3));
  }
}

// The end of a busy wait: the last status word, and whether it came from
// the slave at all (a slave that stopped answering reads as idle, status 0).
struct Idle {
  bool idle;
  bool answered;
  uint16_t status;
};

Idle wait_idle(MasterContext* c, uint16_t address, int timeout_us) {
  Timer deadline;
  ecx_timer_start(&deadline, timeout_us);
  bool first = true;
  int wkc = 0;
  uint16_t status = 0;
  for (;;) {
    // The first status read goes out at once, and later ones are 200 µs apart.
    if (!first) ecx_sleep_us(kPauseAfterRead);
    first = false;
    uint8_t d[2] = {0, 0};
    wkc = ecx_fprd(c->port, address, ECT_REG_EEPCTL, sizeof d, d, g_timeouts.ret);
    status = load_le16(d);
    // A failed read leaves status 0, which looks idle, but it does not end the wait. Polling goes
    // on until the deadline.
    if ((wkc > 0 && !(status & EC_ESTAT_BUSY)) || ecx_timer_expired(&deadline)) break;
  }
  // After a silent slave the result is idle with answered false, which the read and write loops
  // check.
  return {(status & EC_ESTAT_BUSY) == 0, wkc > 0, status};
}

// The interface idle and its error bits cleared, ready for a command.
bool ready_for_command(MasterContext* c, uint16_t address, int timeout_us) {
  uint16_t status = 0;
  if (!ecx_eeprom_wait_idle(c, address, &status, timeout_us)) return false;
  clear_errors(c->port, address, status);
  return true;
}

}  // namespace

int ecx_eeprom_take(MasterContext* context, uint16_t slave) {
  SlaveRecord& s = context->slave_table[slave];
  // No traffic when the master already holds the interface.
  if (!s.eeprom_at_pdi) return 1;
  const uint8_t forced = kEepromToEcatForced, ecat = kEepromToEcat;
  fpwr_tries(context->port, s.configured_address, ECT_REG_EEPCFG, 1, &forced, g_timeouts.ret);
  // The forced write goes first, and only the second write's counter is returned. The flag below
  // is cleared whatever that counter is.
  const int wkc =
      fpwr_tries(context->port, s.configured_address, ECT_REG_EEPCFG, 1, &ecat, g_timeouts.ret);
  s.eeprom_at_pdi = 0;
  return wkc;
}

int ecx_eeprom_release(MasterContext* context, uint16_t slave) {
  SlaveRecord& s = context->slave_table[slave];
  if (s.eeprom_at_pdi) return 1;
  const uint8_t pdi = kEepromToPdi;
  const int wkc =
      fpwr_tries(context->port, s.configured_address, ECT_REG_EEPCFG, 1, &pdi, g_timeouts.ret);
  s.eeprom_at_pdi = 1;
  return wkc;
}

bool ecx_eeprom_wait_idle(MasterContext* context, uint16_t address, uint16_t* status,
                          int timeout_us) {
  const Idle r = wait_idle(context, address, timeout_us);
  *status = r.status;
  return r.idle;
}

std::optional<uint64_t> ecx_eeprom_try_read_at(MasterContext* context, uint16_t address,
                                               uint16_t word_address, int timeout_us) {
  Port* port = context->port;
  if (!ready_for_command(context, address, timeout_us)) return std::nullopt;
  uint16_t status = 0;
  int nacks = 0;
  do {
    // A command that no datagram delivered ends the read empty.
    if (write_command(port, address, EC_ECMD_READ, word_address) <= 0) break;
    ecx_sleep_us(kPauseAfterRead);
    const Idle r = wait_idle(context, address, timeout_us);
    status = r.status;
    // A busy timeout without an earlier NACK fails the loop condition (nacks 0), so the read ends
    // empty.
    if (!r.idle) continue;
    // Without a status from the slave there is nothing to read.
    if (!r.answered) break;
    if (status & EC_ESTAT_NACK) {
      ++nacks;
      ecx_sleep_us(kPauseAfterNack);
      continue;
    }
    uint8_t data[8] = {};
    // The status word's R64 bit decides whether 8 or 4 data bytes are read.
    if (status & EC_ESTAT_R64) {
      if (fprd_tries(port, address, ECT_REG_EEPDAT, 8, data, g_timeouts.ret) <= 0) return std::nullopt;
      return load_le64(data);
    }
    if (fprd_tries(port, address, ECT_REG_EEPDAT, 4, data, g_timeouts.ret) <= 0) return std::nullopt;
    return load_le32(data);
  } while (nacks >= 1 && nacks < kMaxNackCommands);
  return std::nullopt;
}

uint64_t ecx_eeprom_read_at(MasterContext* context, uint16_t address, uint16_t word_address,
                            int timeout_us) {
  return ecx_eeprom_try_read_at(context, address, word_address, timeout_us).value_or(0);
}

int ecx_eeprom_write_at(MasterContext* context, uint16_t address, uint16_t word_address,
                        uint16_t data, int timeout_us) {
  Port* port = context->port;
  if (!ready_for_command(context, address, timeout_us)) return 0;
  uint16_t status = 0;
  int nacks = 0;
  do {
    uint8_t word[2];
    store_le16(word, data);
    // The data word must be in place before the write command. Its own counter is not checked.
    fpwr_tries(port, address, ECT_REG_EEPDAT, sizeof word, word, g_timeouts.ret);
    // A command that was not delivered leaves nacks as it was, so the loop repeats only after an
    // earlier NACK.
    if (write_command(port, address, EC_ECMD_WRITE, word_address) > 0) {
      ecx_sleep_us(kPauseAfterWrite);
      const Idle r = wait_idle(context, address, timeout_us);
      status = r.status;
      // A slave that stopped answering has not acknowledged the write.
      if (r.idle && !r.answered) break;
      // After a busy timeout, the loop condition decides whether there is another try.
      if (r.idle) {
        if (!(status & EC_ESTAT_NACK)) return 1;
        ++nacks;
        ecx_sleep_us(kPauseAfterNack);
      }
    }
  } while (nacks >= 1 && nacks < kMaxNackCommands);
  return 0;
}

uint64_t ecx_eeprom_read_slave(MasterContext* context, uint16_t slave, uint16_t word_address,
                               int timeout_us) {
  // Done on every call, and it sends nothing when the master already holds the interface.
  ecx_eeprom_take(context, slave);
  return ecx_eeprom_read_at(context, context->slave_table[slave].configured_address, word_address,
                            timeout_us);
}

void ecx_eeprom_request(MasterContext* context, uint16_t slave, uint16_t word_address) {
  ecx_eeprom_take(context, slave);
  const uint16_t address = context->slave_table[slave].configured_address;
  // Uses the global EEPROM timeout and returns without sending when the interface does not come
  // ready.
  if (!ready_for_command(context, address, g_timeouts.eeprom)) return;
  write_command(context->port, address, EC_ECMD_READ, word_address);
}

std::optional<uint32_t> ecx_eeprom_try_collect(MasterContext* context, uint16_t slave,
                                                int timeout_us) {
  const uint16_t address = context->slave_table[slave].configured_address;
  uint16_t status = 0;
  if (!ecx_eeprom_wait_idle(context, address, &status, timeout_us)) return std::nullopt;
  uint8_t data[4] = {};
  // Always 4 bytes, without looking at the NACK or R64 status bits.
  if (fprd_tries(context->port, address, ECT_REG_EEPDAT, sizeof data, data, g_timeouts.ret) <= 0)
    return std::nullopt;
  return load_le32(data);
}

uint32_t ecx_eeprom_collect(MasterContext* context, uint16_t slave, int timeout_us) {
  return ecx_eeprom_try_collect(context, slave, timeout_us).value_or(0);
}

}  // namespace velmora
