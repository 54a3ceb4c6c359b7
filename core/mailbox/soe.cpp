#include "core/mailbox/soe.h"

#include <algorithm>
#include <cstring>

#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/mailbox.h"

namespace velmora {
namespace {

using namespace wire;

constexpr int kSoeData = SoeHeader::kOffset + SoeHeader::kBytes;  // 10
constexpr int kSoeHeaderBytes = SoeHeader::kBytes;

constexpr int kListBytes = 4 + 2 * EC_SOE_MAXMAPPING;  // 132: lengths and 64 IDNs
constexpr uint32_t kAttributeVariableLength = 0x40000;

// Adds the bits of one telegram's configuration list; false when the list
// could not be read or holds no entries.
void count_telegram(MasterContext* c, uint16_t slave, uint8_t drive, uint16_t list_idn,
                    uint32_t* bits) {
  uint8_t list[kListBytes] = {};
  int size = kListBytes;
  const int timeout = g_timeouts.rx_mailbox;
  if (ecx_soe_read(c, slave, drive, EC_SOE_VALUE_B, list_idn, &size, list, timeout) <= 0 ||
      size < 4)
    return;
  const int claimed = load_le16(list) / 2;
  if (claimed < 1 || claimed > EC_SOE_MAXMAPPING) return;
  // The current length is a claim: only the IDNs that arrived count.
  const int n = std::min(claimed, (size - 4) / 2);
  if (n < 1) return;
  *bits += 16;  // the drive's control or status word
  for (int k = 0; k < n; ++k) {
    const uint16_t idn = load_le16(list + 4 + 2 * k);
    uint8_t attribute[4] = {};
    int asize = sizeof attribute;
    if (ecx_soe_read(c, slave, drive, EC_SOE_ATTRIBUTE_B, idn, &asize, attribute, timeout) > 0) {
      const uint32_t a = load_le32(attribute);
      if (!(a & kAttributeVariableLength)) *bits += 8u << ((a >> 16) & 3);
    }
  }
}

}  // namespace

int ecx_soe_read(MasterContext* c, uint16_t slave, uint8_t drive, uint8_t elements,
                 uint16_t idn, int* size, void* buffer, int timeout_us) {
  MailboxBuffer request, reply;
  reply.fill(0);
  request.fill(0);
  ecx_mbx_header(c, slave, request.data(), kSoeHeaderBytes, ECT_MBXT_SOE);
  SoeHeader h;
  h.opcode = ECT_SOE_READREQ;
  h.drive = drive;
  h.elements = elements;
  h.idn = idn;
  h.encode(request.data() + SoeHeader::kOffset);
  // A stale message in the read mailbox goes meanwhile.
  int wkc = ecx_mbx_send_fresh(c, slave, request.data(), reply.data(), g_timeouts.tx_mailbox);
  if (wkc <= 0) return wkc;

  const int capacity = std::max(0, *size);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int total = 0;
  // A drive that keeps sending fragments without data is cut off after one
  // timeout without progress.
  Timer progress;
  ecx_timer_start(&progress, timeout_us);
  for (;;) {
    reply.fill(0);
    wkc = ecx_mbx_receive(c, slave, reply.data(), timeout_us);
    if (wkc <= 0) {
      ecx_push_packet_error(c, slave, idn, 0, kPacketNoSoeReply);
      return wkc;
    }
    const bool soe = MailboxHeader::decode(reply.data()).type == ECT_MBXT_SOE;
    const SoeHeader r = SoeHeader::decode(reply.data() + SoeHeader::kOffset);
    if (soe && r.opcode == ECT_SOE_READRES && !r.error && r.drive == drive &&
        r.elements == elements) {
      // Fragment data: the mailbox length less the SoE header, as far as it
      // arrived; what does not fit the caller's buffer is dropped.
      const int n = std::max(0, ecx_mbx_data_bytes(c, slave, reply.data()) - kSoeHeaderBytes);
      const int fits = std::clamp(capacity - total, 0, n);
      std::memcpy(out + total, reply.data() + kSoeData, static_cast<std::size_t>(fits));
      total += fits;
      if (r.incomplete) {
        if (fits > 0) ecx_timer_start(&progress, timeout_us);
        if (!ecx_timer_expired(&progress)) continue;
        ecx_push_packet_error(c, slave, idn, 0, kPacketUnexpected);
        return 0;
      }
      *size = total;
      return wkc;
    }
    if (soe && r.opcode == ECT_SOE_READRES && r.error) {
      const int n = ecx_mbx_data_bytes(c, slave, reply.data());
      const int at = kMbxHeaderBytes + std::max(2, n) - 2;  // the last two bytes of the message
      ecx_push_soe_error(c, slave, idn, load_le16(reply.data() + at));
      return 0;
    }
    ecx_push_packet_error(c, slave, idn, 0, kPacketUnexpected);
    return 0;
  }
}

int ecx_read_idn_map(MasterContext* c, uint16_t slave, uint32_t* output_bits,
                     uint32_t* input_bits) {
  *output_bits = 0;
  *input_bits = 0;
  for (uint8_t drive = 0; drive < 8; ++drive) {
    count_telegram(c, slave, drive, EC_IDN_MDTCONFIG, output_bits);
    count_telegram(c, slave, drive, EC_IDN_ATCONFIG, input_bits);
  }
  return (*output_bits || *input_bits) ? 1 : 0;
}

}  // namespace velmora
