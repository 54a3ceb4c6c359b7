// SoE: reading drive parameters by IDN, and the process data sizes a drive
// derives from its telegram configuration lists.
#pragma once

#include <cstdint>

#include "core/mailbox/mailbox.h"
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
// SoE header (4 bytes behind the mailbox header; ETG.1000.6, SoE header):
// opcode (bits 0..2), incomplete (bit 3), error (bit 4), drive number (bits
// 5..7), the element flags, and the IDN (or the fragments left).
struct SoeHeader {
  uint8_t opcode = 0;
  bool incomplete = false;
  bool error = false;
  uint8_t drive = 0;
  uint8_t elements = 0;
  uint16_t idn = 0;

  static constexpr int kBytes = 4;
  bool operator==(const SoeHeader&) const = default;
  static constexpr int kOffset = kMbxHeaderBytes;  // in the mailbox message
  void encode(uint8_t* out) const {
    out[0] = static_cast<uint8_t>((opcode & 0x07) | (incomplete ? 0x08 : 0) | (error ? 0x10 : 0) |
                                  ((drive & 0x07) << 5));
    out[1] = elements;
    wire::store_le16(out + 2, idn);
  }
  static SoeHeader decode(const uint8_t* in) {
    SoeHeader h;
    h.opcode = in[0] & 0x07;
    h.incomplete = (in[0] & 0x08) != 0;
    h.error = (in[0] & 0x10) != 0;
    h.drive = static_cast<uint8_t>(in[0] >> 5);
    h.elements = in[1];
    h.idn = wire::load_le16(in + 2);
    return h;
  }
};

inline constexpr uint16_t EC_IDN_MDTCONFIG = 24;  // master data telegram: outputs
inline constexpr uint16_t EC_IDN_ATCONFIG = 16;   // amplifier telegram: inputs
inline constexpr int EC_SOE_MAXMAPPING = 64;

// Reads the `elements` of `idn` of `drive` into `buffer` of `*size` bytes,
// joining fragments (`*size` becomes the bytes delivered). Result: the
// working counter (> 0) on success; 0 or a negative link result otherwise,
// with a Soe or Packet entry pushed to the error list. Blocks for up to
// `timeout_us` per fragment.
int ecx_soe_read(MasterContext* context, uint16_t slave, uint8_t drive, uint8_t elements,
                 uint16_t idn, int* size, void* buffer, int timeout_us);
// Process data sizes of a drive from the telegram configuration lists
// (IDN 24 outputs, IDN 16 inputs) of its 8 drives. Result: 1 when any bits
// were found, else 0.
int ecx_read_idn_map(MasterContext* context, uint16_t slave, uint32_t* output_bits,
                     uint32_t* input_bits);

}  // namespace velmora
