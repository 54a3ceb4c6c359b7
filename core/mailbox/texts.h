// English texts of AL status codes, mailbox error codes, SDO abort codes
// and FoE error codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Each returns a constant text; "Unknown" for codes without one.
const char* ecx_al_status_text(uint16_t code);
const char* ecx_mailbox_error_text(uint16_t code);
const char* ecx_sdo_abort_text(uint32_t code);
const char* ecx_foe_error_text(uint32_t code);

}  // namespace velmora
