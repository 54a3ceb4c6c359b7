// Slave state control: reading all AL states, requesting a state, waiting
// until a state is reached.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr int FPRD_MULTI_MAX = 64;

// ESC AL registers and state codes.
inline constexpr uint16_t ECT_REG_ALCTL = 0x0120;
inline constexpr uint16_t ECT_REG_ALSTAT = 0x0130;
inline constexpr uint16_t ECT_REG_ALSTATCODE = 0x0134;
enum : uint16_t {
  EC_STATE_NONE = 0x00,
  EC_STATE_INIT = 0x01,
  EC_STATE_PRE_OP = 0x02,
  EC_STATE_BOOT = 0x03,
  EC_STATE_SAFE_OP = 0x04,
  EC_STATE_OPERATIONAL = 0x08,
  EC_STATE_ACK = 0x10,
  EC_STATE_ERROR = 0x10,
};
inline constexpr uint16_t kStateMask = 0x0F;

// Registers 0x0130..0x0135 of one slave.
struct AlStatusRecord {
  uint16_t al_status;
  uint16_t reserved;
  uint16_t al_status_code;
};

uint16_t ecx_read_state(MasterContext* context);
int ecx_write_state(MasterContext* context, uint16_t slave);
uint16_t ecx_state_check(MasterContext* context, uint16_t slave, uint16_t requested, int timeout_us);
int ecx_fprd_multi(MasterContext* context, int count, const uint16_t* configured_addresses,
                   AlStatusRecord* results, int timeout_us);

}  // namespace velmora
