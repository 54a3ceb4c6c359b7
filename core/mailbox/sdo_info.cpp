#include "core/mailbox/sdo_info.h"

#include <algorithm>
#include <cstring>

#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"

namespace velmora {
namespace {

using namespace wire;

constexpr int kMaxListReplies = 129;
constexpr uint16_t kListAllObjects = 1;
constexpr uint8_t kValueInfoAll = 7;  // access rights, object category, mapping flag

// Offsets of the service data in a message.
constexpr int kListFirstIndexes = kSdoInfoData + 2;   // behind the list type
constexpr int kObjectDataType = kSdoInfoData + 2;     // 14
constexpr int kObjectMaxSubindex = kSdoInfoData + 4;  // 16
constexpr int kObjectCode = kSdoInfoData + 5;         // 17
constexpr int kObjectName = kSdoInfoData + 6;         // 18
constexpr int kEntryValueInfo = kSdoInfoData + 3;     // 15
constexpr int kEntryDataType = kSdoInfoData + 4;      // 16
constexpr int kEntryBitLength = kSdoInfoData + 6;     // 18
constexpr int kEntryAccess = kSdoInfoData + 8;        // 20
constexpr int kEntryName = kSdoInfoData + 10;         // 22

// A request of `service_bytes` behind the SDO information header; a stale
// message in the read mailbox goes meanwhile.
int send_request(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, uint8_t opcode,
                 const uint8_t* service, int service_bytes) {
  MailboxBuffer scratch;
  scratch.fill(0);
  mbx.fill(0);
  ecx_mbx_header(c, slave, mbx.data(),
                 static_cast<uint16_t>(CoeHeader::kBytes + SdoInfoHeader::kBytes + service_bytes), ECT_MBXT_COE);
  CoeHeader{0, ECT_COES_SDOINFO}.encode(mbx.data() + CoeHeader::kOffset);
  SdoInfoHeader{opcode, false, 0}.encode(mbx.data() + SdoInfoHeader::kOffset);
  std::memcpy(mbx.data() + kSdoInfoData, service, static_cast<std::size_t>(service_bytes));
  return ecx_mbx_send_fresh(c, slave, mbx.data(), scratch.data(), g_timeouts.tx_mailbox);
}

// The SDO information opcode of a reply, or 0 when it is none.
uint8_t info_opcode(const MailboxBuffer& mbx) {
  if (MailboxHeader::decode(mbx.data()).type != ECT_MBXT_COE) return 0;
  if (CoeHeader::decode(mbx.data() + CoeHeader::kOffset).service != ECT_COES_SDOINFO) return 0;
  return SdoInfoHeader::decode(mbx.data() + SdoInfoHeader::kOffset).opcode;
}

// A reply that is not the one awaited: an SDO information error keeps its
// abort code, anything else is an unexpected packet.
void store_error(MasterContext* c, uint16_t slave, const MailboxBuffer& mbx, uint16_t index, uint8_t subindex) {
  if (info_opcode(mbx) == ECT_SDOINFO_ERROR) {
    ecx_push_sdo_info_abort(c, slave, index, subindex, static_cast<int32_t>(load_le32(mbx.data() + kSdoInfoData)));
  } else {
    ecx_push_packet_error(c, slave, index, subindex, kPacketUnexpected);
  }
}

// Bytes behind the message's length may still hold what the slave's read
// mailbox held before: they are not part of the reply and read as zeros.
// Returns the delivered data length.
int clear_beyond_length(const MasterContext* c, uint16_t slave, MailboxBuffer& mbx) {
  const int length = ecx_mbx_data_bytes(c, slave, mbx.data());
  std::fill(mbx.begin() + kMbxHeaderBytes + length, mbx.end(), uint8_t{0});
  return length;
}

// A name of `length` bytes from `at`, cut to the record's field and to the
// first zero byte.
void copy_name(char* out, const MailboxBuffer& mbx, int at, int length) {
  const int k = std::clamp(length, 0, EC_MAXODNAME);
  int n = 0;
  while (n < k && mbx[static_cast<std::size_t>(at + n)] != 0) {
    out[n] = static_cast<char>(mbx[static_cast<std::size_t>(at + n)]);
    ++n;
  }
  out[n] = '\0';
}

bool more_fragments(const MailboxBuffer& mbx) {
  return SdoInfoHeader::decode(mbx.data() + SdoInfoHeader::kOffset).fragments_left != 0;
}

// A description whose reply did not fit the mailbox comes in fragments; the
// record takes what the first one holds (the name is cut to its field
// anyway). The rest is read and dropped here, so that it is not taken for
// the reply to the next request. Bounded by the replies a list may take,
// and it stops at the first message that is not a further fragment.
// `mbx` holds the first fragment and is used up.
void drop_fragments(MasterContext* c, uint16_t slave, MailboxBuffer& mbx, uint8_t opcode) {
  for (int reply = 0; reply < kMaxListReplies && more_fragments(mbx); ++reply) {
    mbx.fill(0);
    if (ecx_mbx_receive(c, slave, mbx.data(), g_timeouts.rx_mailbox) <= 0) return;
    if (info_opcode(mbx) != opcode) return;
  }
}

}  // namespace

int ecx_readODlist(MasterContext* c, uint16_t slave, ODList* list) {
  list->slave = slave;
  list->count = 0;
  MailboxBuffer mbx;
  uint8_t service[2];
  store_le16(service, kListAllObjects);
  int wkc = send_request(c, slave, mbx, ECT_GET_ODLIST_REQ, service, sizeof service);
  if (wkc <= 0) return wkc;
  bool first = true;
  for (int reply = 0; reply < kMaxListReplies; ++reply) {
    mbx.fill(0);
    wkc = ecx_mbx_receive(c, slave, mbx.data(), g_timeouts.rx_mailbox);
    if (wkc <= 0) return wkc;
    if (info_opcode(mbx) != ECT_GET_ODLIST_RES) {
      store_error(c, slave, mbx, 0, 0);
      return 0;
    }
    // The length is a claim: only the indexes within the message as it
    // arrived count.
    const int length = clear_beyond_length(c, slave, mbx);
    const int at = first ? kListFirstIndexes : kSdoInfoData;
    const int n = std::max(0, (kMbxHeaderBytes + length - at) / 2);
    if (list->count + n > EC_MAXODLIST) ecx_push_sdo_info_abort(c, slave, 0, 0, EC_ODLIST_OVERFLOW);
    const int copied = std::min(n, EC_MAXODLIST - list->count);
    for (int k = 0; k < copied; ++k)
      list->index[list->count + k] = load_le16(mbx.data() + at + 2 * k);
    list->count = static_cast<uint16_t>(list->count + copied);
    first = false;
    if (!more_fragments(mbx)) break;
  }
  return wkc;
}

int ecx_readODdescription(MasterContext* c, uint16_t item, ODList* list) {
  if (item >= EC_MAXODLIST) return 0;
  list->data_type[item] = 0;
  list->object_code[item] = 0;
  list->max_subindex[item] = 0;
  list->name[item][0] = '\0';
  const uint16_t slave = list->slave;
  MailboxBuffer mbx;
  uint8_t service[2];
  store_le16(service, list->index[item]);
  int wkc = send_request(c, slave, mbx, ECT_GET_OD_REQ, service, sizeof service);
  if (wkc <= 0) return wkc;
  mbx.fill(0);
  wkc = ecx_mbx_receive(c, slave, mbx.data(), g_timeouts.rx_mailbox);
  if (wkc <= 0) return wkc;
  if (info_opcode(mbx) != ECT_GET_OD_RES) {
    store_error(c, slave, mbx, list->index[item], 0);
    return 0;
  }
  // Fields beyond a short message read as zeros.
  const int length = clear_beyond_length(c, slave, mbx);
  list->data_type[item] = load_le16(mbx.data() + kObjectDataType);
  list->max_subindex[item] = mbx[kObjectMaxSubindex];
  list->object_code[item] = mbx[kObjectCode];
  copy_name(list->name[item], mbx, kObjectName, kMbxHeaderBytes + length - kObjectName);
  drop_fragments(c, slave, mbx, ECT_GET_OD_RES);
  return wkc;
}

int ecx_readOE(MasterContext* c, uint16_t item, const ODList* list, OEList* entries) {
  entries->count = 0;
  if (item >= EC_MAXODLIST) return 0;
  const uint16_t slave = list->slave;
  const uint16_t index = list->index[item];
  const int highest = list->max_subindex[item];
  MailboxBuffer mbx;
  int result = 0;
  for (int s = 0; s <= highest; ++s) {
    const uint8_t subindex = static_cast<uint8_t>(s);
    uint8_t service[4];
    store_le16(service, index);
    service[2] = subindex;
    service[3] = kValueInfoAll;
    result = send_request(c, slave, mbx, ECT_GET_OE_REQ, service, sizeof service);
    if (result <= 0) continue;
    mbx.fill(0);
    result = ecx_mbx_receive(c, slave, mbx.data(), g_timeouts.rx_mailbox);
    if (result <= 0) continue;
    if (info_opcode(mbx) != ECT_GET_OE_RES) {
      store_error(c, slave, mbx, index, subindex);
      result = 0;
      continue;
    }
    // Filed under the subindex asked for: a reply naming another one
    // cannot land outside the record. Fields beyond a short message read as zeros.
    const int length = clear_beyond_length(c, slave, mbx);
    ++entries->count;
    entries->value_info[s] = mbx[kEntryValueInfo];
    entries->data_type[s] = load_le16(mbx.data() + kEntryDataType);
    entries->bit_length[s] = load_le16(mbx.data() + kEntryBitLength);
    entries->obj_access[s] = load_le16(mbx.data() + kEntryAccess);
    copy_name(entries->name[s], mbx, kEntryName, kMbxHeaderBytes + length - kEntryName);
    drop_fragments(c, slave, mbx, ECT_GET_OE_RES);
  }
  return result;
}

}  // namespace velmora
