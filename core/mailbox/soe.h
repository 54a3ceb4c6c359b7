// SoE: reading drive parameters by IDN, and the process data sizes a drive
// derives from its telegram configuration lists.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

enum SoeElement : uint8_t {
  EC_SOE_ATTRIBUTE_B = 0x04,
  EC_SOE_VALUE_B = 0x40,
};
enum SoeOpcode : uint8_t {
  ECT_SOE_READREQ = 1,
  ECT_SOE_READRES = 2,
};
inline constexpr uint16_t EC_IDN_MDTCONFIG = 24;  // master data telegram: outputs
inline constexpr uint16_t EC_IDN_ATCONFIG = 16;   // amplifier telegram: inputs
inline constexpr int EC_SOE_MAXMAPPING = 64;

int ecx_soe_read(MasterContext* context, uint16_t slave, uint8_t drive, uint8_t elements,
                 uint16_t idn, int* size, void* buffer, int timeout_us);
int ecx_read_idn_map(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                     uint32_t* input_bits);

}  // namespace velmora
