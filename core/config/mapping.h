// Discovery of each slave's process data layout: CoE PDO assignment (single
// uploads or complete access), SoE telegram configuration, an identical
// earlier slave, or the SII PDO categories; then the sync managers.
#pragma once

#include <cstdint>

#include "core/master/context.h"

namespace velmora {

inline constexpr uint16_t ECT_SDO_SMCOMMTYPE = 0x1C00;
inline constexpr uint16_t ECT_SDO_PDOASSIGN = 0x1C10;

// Discovers the layout of every slave and writes its sync managers.
void ecx_discover_mappings(MasterContext* context);
// Waits for PRE-OP, runs the PRE-OP to SAFE-OP hook, then reads the layout
// over CoE (complete access first where announced) or SoE. Result: 1. SDO
// and SoE errors met on the way are pushed to the error list. Blocks for
// many mailbox exchanges.
int ecx_discover_mailbox_mapping(MasterContext* context, uint16_t slave);
// Sum the mapped bits of the PDOs assigned to each process data sync
// manager, by single uploads or by complete access. Result: true when any
// bits were found. Failed uploads are pushed to the error list. By complete
// access also false, with the slave record untouched, when the sync manager
// types of 0x1C00 contradict those of the slave's SII entries.
bool ecx_read_pdo_assignment(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                             uint32_t* input_bits);
bool ecx_read_pdo_assignment_ca(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                                uint32_t* input_bits);
// Fills a layout that the mailbox gave nothing for: from an earlier
// identical slave or from the SII PDO categories (not read again when the
// earlier identical slave's gave nothing). Result: 1.
int ecx_discover_sii_mapping(MasterContext* context, uint16_t slave);
// Writes the slave's sync managers (mailbox ones only for slaves without a
// mailbox) and the byte sizes of its process data. Result: 1.
int ecx_write_sync_managers(MasterContext* context, uint16_t slave);

}  // namespace velmora
