// CoE SDO information: the list of a slave's objects, the description of one
// object and the descriptions of its entries, filled into caller-owned
// records.
#pragma once

#include <cstdint>

#include "core/mailbox/mailbox.h"
#include "core/master/context.h"

namespace velmora {

inline constexpr int EC_MAXODLIST = 1024;  // objects an ODList holds
inline constexpr int EC_MAXOELIST = 256;   // entries an OEList holds (every subindex)
inline constexpr int EC_MAXODNAME = 40;    // characters of a name, without the terminating zero
inline constexpr int32_t EC_ODLIST_OVERFLOW = 0x0F000000;  // abort code stored when the list overflows

struct ODList {
  uint16_t slave;
  uint16_t count;
  uint16_t index[EC_MAXODLIST];
  uint16_t data_type[EC_MAXODLIST];
  uint8_t object_code[EC_MAXODLIST];
  uint8_t max_subindex[EC_MAXODLIST];
  char name[EC_MAXODLIST][EC_MAXODNAME + 1];
};

struct OEList {
  uint16_t count;
  uint8_t value_info[EC_MAXOELIST];
  uint16_t data_type[EC_MAXOELIST];
  uint16_t bit_length[EC_MAXOELIST];
  uint16_t obj_access[EC_MAXOELIST];
  char name[EC_MAXOELIST][EC_MAXODNAME + 1];
};

enum SdoInfoOpcode : uint8_t {
  ECT_GET_ODLIST_REQ = 1,
  ECT_GET_ODLIST_RES = 2,
  ECT_GET_OD_REQ = 3,
  ECT_GET_OD_RES = 4,
  ECT_GET_OE_REQ = 5,
  ECT_GET_OE_RES = 6,
  ECT_SDOINFO_ERROR = 7,
};

// SDO information header (4 bytes behind the CoE header; ETG.1000.6, SDO
// information): the opcode (bits 0..6) and "incomplete" (bit 7), a reserved
// byte, and the number of fragments still to come.
struct SdoInfoHeader {
  uint8_t opcode = 0;
  bool incomplete = false;
  uint16_t fragments_left = 0;

  static constexpr int kBytes = 4;
  static constexpr int kOffset = CoeHeader::kOffset + CoeHeader::kBytes;  // 8, in the message
  bool operator==(const SdoInfoHeader&) const = default;
  void encode(uint8_t* out) const {
    out[0] = static_cast<uint8_t>((opcode & 0x7F) | (incomplete ? 0x80 : 0));
    out[1] = 0;
    wire::store_le16(out + 2, fragments_left);
  }
  static SdoInfoHeader decode(const uint8_t* in) {
    return {static_cast<uint8_t>(in[0] & 0x7F), (in[0] & 0x80) != 0, wire::load_le16(in + 2)};
  }
};
inline constexpr int kSdoInfoData = SdoInfoHeader::kOffset + SdoInfoHeader::kBytes;  // 12

// Reads the indexes of all objects of `slave` into `list` (at most 1024; an
// SdoInfoAbort entry with EC_ODLIST_OVERFLOW for each fragment beyond).
// Result: the working counter of the last reply (> 0); 0 when the request
// was not delivered or the slave answered otherwise than with the list (an
// SdoInfoAbort or Packet entry is stored); the receive's result when no
// reply came. Reads at most 129 replies.
int ecx_readODlist(MasterContext* context, uint16_t slave, ODList* list);
// Reads the description of object `item` of `list` (data type, object
// code, highest subindex, name). Results as ecx_readODlist.
int ecx_readODdescription(MasterContext* context, uint16_t item, ODList* list);
// Reads the description of every entry (subindex 0 to the object's highest)
// of object `item` of `list` into `entries`, indexed by subindex. Result:
// that of the exchange for the highest subindex.
int ecx_readOE(MasterContext* context, uint16_t item, const ODList* list, OEList* entries);

}  // namespace velmora
