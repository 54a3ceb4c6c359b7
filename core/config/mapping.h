// Discovery of each slave's process data layout: CoE PDO assignment (single
// uploads or complete access), SoE telegram configuration, an identical
// earlier slave, or the SII PDO categories; then the sync managers.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr uint16_t ECT_SDO_SMCOMMTYPE = 0x1C00;
inline constexpr uint16_t ECT_SDO_PDOASSIGN = 0x1C10;

void ecx_discover_mappings(MasterContext* context);
int ecx_discover_mailbox_mapping(MasterContext* context, uint16_t slave);
bool ecx_read_pdo_assignment(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                             uint32_t* input_bits);
bool ecx_read_pdo_assignment_ca(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                                uint32_t* input_bits);
int ecx_discover_sii_mapping(MasterContext* context, uint16_t slave);
int ecx_write_sync_managers(MasterContext* context, uint16_t slave);

}  // namespace velmora
