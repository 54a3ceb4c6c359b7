#include "core/config/recovery.h"

#include <algorithm>

#include "core/config/sii.h"
#include "core/link/datagram.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"

namespace velmora {
namespace {

using namespace wire;

// The station address read at the position keeps this value when nobody
// answers: neither a configured address nor 0.
constexpr uint16_t kNoAnswer = 0xFFFE;

int write16(Port* port, uint8_t command, uint16_t adp, uint16_t reg, uint16_t value, int timeout_us) {
  uint8_t d[2];
  store_le16(d, value);
  return command == APWR ? ecx_apwr(port, adp, reg, sizeof d, d, timeout_us)
                         : ecx_fpwr(port, adp, reg, sizeof d, d, timeout_us);
}

// Takes the temporary address away from whichever slave holds it.
void clear_temporary_address(Port* port, int timeout_us) {
  write16(port, FPWR, EC_TEMPNODE, ECT_REG_STADR, 0, timeout_us);
}

uint32_t eeprom_word32(MasterContext* c, uint16_t slave, uint16_t word) {
  return static_cast<uint32_t>(ecx_eeprom_read_slave(c, slave, word, g_timeouts.eeprom));
}

// The slave now at EC_TEMPNODE is the one the record describes: its alias
// register, then product code, vendor and revision from its EEPROM, in that
// order; the first difference ends the check, so nothing after it is read.
bool same_identity(MasterContext* c, uint16_t slave, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  ecx_eeprom_take(c, slave);
  uint8_t d[2] = {0, 0};
  ecx_fprd(c->port, EC_TEMPNODE, ECT_REG_ALIAS, sizeof d, d, timeout_us);
  return load_le16(d) == s.alias_address && eeprom_word32(c, slave, ECT_SII_ID) == s.eep_id &&
         eeprom_word32(c, slave, ECT_SII_MANUF) == s.eep_man &&
         eeprom_word32(c, slave, ECT_SII_REV) == s.eep_rev;
}

int write_al_control(MasterContext* c, uint16_t address, uint16_t state, int timeout_us) {
  return write16(c->port, FPWR, address, ECT_REG_ALCTL, state, timeout_us);
}

}  // namespace

int ecx_recover_slave(MasterContext* context, uint16_t slave, int timeout_us) {
  if (slave < 1 || slave > *context->slave_count) return 0;
  SlaveRecord& s = context->slave_table[slave];
  Port* port = context->port;
  const uint16_t address = s.configured_address;
  const uint16_t position = ecx_position_address(slave);

  uint8_t d[2];
  store_le16(d, kNoAnswer);
  const int wkc = ecx_aprd(port, position, ECT_REG_STADR, sizeof d, d, timeout_us);
  const uint16_t found = load_le16(d);
  if (found == address) return 1;  // in its place with its address
  // Nobody at the position, or a slave that has an address of its own. The
  // temporary address is no address of its own: an earlier attempt whose
  // cleanup write was lost left it there, and this attempt goes on as with
  // address 0, or the slave could never be found again.
  if (wkc <= 0 || (found != 0 && found != EC_TEMPNODE)) return 0;

  // A slave without an address: restarted, or a new one. An earlier attempt
  // may have left the temporary address on some slave; take it away first.
  clear_temporary_address(port, 0);
  if (write16(port, APWR, position, ECT_REG_STADR, EC_TEMPNODE, timeout_us) <= 0) {
    clear_temporary_address(port, 0);
    return 0;
  }

  // The EEPROM operations address the slave through its record.
  s.configured_address = EC_TEMPNODE;
  int result = 0;
  if (same_identity(context, slave, timeout_us)) {
    result = write16(port, FPWR, EC_TEMPNODE, ECT_REG_STADR, address, timeout_us);
    // The address write may be lost on its way: the slave must not keep the
    // temporary address, or no later attempt could find it at address 0.
    if (result <= 0) {
      clear_temporary_address(port, timeout_us);
      result = 0;
    }
  } else {
    clear_temporary_address(port, timeout_us);
  }
  s.configured_address = address;
  return result;
}

int ecx_reconfig_slave(MasterContext* context, uint16_t slave, int timeout_us) {
  if (slave < 1 || slave > *context->slave_count) return 0;
  SlaveRecord& s = context->slave_table[slave];
  const uint16_t address = s.configured_address;
  const int state_timeout = g_timeouts.state;

  if (write_al_control(context, address, EC_STATE_INIT, timeout_us) <= 0) return 0;
  ecx_eeprom_release(context, slave);
  int state = ecx_state_check(context, slave, EC_STATE_INIT, state_timeout);
  if (state != EC_STATE_INIT) return state;

  // Sync managers the configuration left without a start address stay off.
  for (int n = 0; n < EC_MAXSM; ++n) {
    if (s.sm[n].start_address == 0) continue;
    uint8_t image[SyncManagerRecord::kBytes];
    s.sm[n].encode(image);
    ecx_fpwr(context->port, address, sm_register(n), sizeof image, image, timeout_us);
  }

  write_al_control(context, address, EC_STATE_PRE_OP, timeout_us);
  state = ecx_state_check(context, slave, EC_STATE_PRE_OP, state_timeout);
  if (state != EC_STATE_PRE_OP) return state;

  if (s.po2so_config) s.po2so_config(slave, s.po2so_user_data);

  // The FMMUs go back as the mapping left them, before SAFE-OP is requested:
  // a slave checks its process data configuration (sync managers and the
  // FMMUs that cover them) on that transition, and after a power cycle it
  // has none, so written afterwards they would make it refuse SAFE-OP.
  const int fmmus = std::min<int>(s.next_free_fmmu, EC_MAXFMMU);
  for (int n = 0; n < fmmus; ++n) {
    uint8_t image[FmmuRecord::kBytes];
    s.fmmu[n].encode(image);
    ecx_fpwr(context->port, address, fmmu_register(n), sizeof image, image, timeout_us);
  }

  write_al_control(context, address, EC_STATE_SAFE_OP, timeout_us);
  return ecx_state_check(context, slave, EC_STATE_SAFE_OP, state_timeout);
}

}  // namespace velmora
