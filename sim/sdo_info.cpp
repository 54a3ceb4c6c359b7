/*
 * Answers SDO information requests from the object dictionary and sends each reply out in
 * fragments. request decodes the SDO information header and checks that the service data is long
 * enough. It applies any injected error through fails, then builds the whole service data with
 * object_list, object_description or entry_description. start keeps that data in reply_ and
 * returns the first fragment, and next_fragment gives the following ones until fragment clears
 * reply_. The small structs at the top encode and decode the fixed little-endian parts of the
 * messages at fixed byte offsets.
 */
#include "sim/sdo_info.h"

#include <algorithm>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;
using wire::store_le16;
using wire::store_le32;

namespace sdoinfo {

namespace {
constexpr uint8_t kOpcodeMask = 0x7F;
constexpr uint8_t kIncomplete = 0x80;
}  // namespace

void Header::encode(uint8_t* out) const {
  // The opcode keeps only its low 7 bits and the incomplete flag takes bit 7, so an opcode above
  // 0x7F loses its top bit here.
  out[0] = static_cast<uint8_t>((opcode & kOpcodeMask) | (incomplete ? kIncomplete : 0));
  out[1] = 0;  // reserved
  // Byte 1 is written as 0 and decode never reads it back.
  store_le16(out + 2, fragments_left);
}
Header Header::decode(const uint8_t* in) {
  // Decoding splits byte 0 the same way encode packed it and skips the reserved byte.
  return {static_cast<uint8_t>(in[0] & kOpcodeMask), (in[0] & kIncomplete) != 0, load_le16(in + 2)};
}

void ListRequest::encode(uint8_t* out) const { store_le16(out, list_type); }
ListRequest ListRequest::decode(const uint8_t* in) { return {load_le16(in)}; }

void ObjectRequest::encode(uint8_t* out) const { store_le16(out, index); }
ObjectRequest ObjectRequest::decode(const uint8_t* in) { return {load_le16(in)}; }

// Layout: index at bytes 0-1, data type at 2-3, highest subindex at 4, object code at 5, which is
// the 6 bytes of kBytes.
void ObjectDescription::encode(uint8_t* out) const {
  store_le16(out, index);
  store_le16(out + 2, data_type);
  out[4] = max_subindex;
  out[5] = object_code;
}
ObjectDescription ObjectDescription::decode(const uint8_t* in) {
  return {load_le16(in), load_le16(in + 2), in[4], in[5]};
}

void EntryRequest::encode(uint8_t* out) const {
  store_le16(out, index);
  out[2] = subindex;
  out[3] = value_info;
}
EntryRequest EntryRequest::decode(const uint8_t* in) { return {load_le16(in), in[2], in[3]}; }

// Layout: index 0-1, subindex 2, value info 3, data type 4-5, bit length 6-7, object access 8-9,
// which is the 10 bytes of kBytes.
void EntryDescription::encode(uint8_t* out) const {
  store_le16(out, index);
  out[2] = subindex;
  out[3] = value_info;
  store_le16(out + 4, data_type);
  store_le16(out + 6, bit_length);
  store_le16(out + 8, object_access);
}
EntryDescription EntryDescription::decode(const uint8_t* in) {
  return {load_le16(in), in[2], in[3], load_le16(in + 4), load_le16(in + 6), load_le16(in + 8)};
}

}  // namespace sdoinfo

namespace {

using namespace sdoinfo;

// Takes a plain function pointer, so only captureless lambdas can be passed. An object with no
// entries is in none of the filtered lists.
bool any_entry(const OdObject& o, bool (*test)(const OdEntry&)) {
  return std::any_of(o.entries.begin(), o.entries.end(), test);
}

// List type 0 (the lengths) and any unknown type select no object, so the counting loop in
// object_list only asks about types 1 to 5.
bool in_list(const OdObject& o, uint16_t list_type) {
  switch (list_type) {
    case kListAll: return true;
    case kListRxMappable: return any_entry(o, [](const OdEntry& e) { return (e.mappable & coe::kRxMappable) != 0; });
    case kListTxMappable: return any_entry(o, [](const OdEntry& e) { return (e.mappable & coe::kTxMappable) != 0; });
    case kListBackup: return any_entry(o, [](const OdEntry& e) { return e.backup; });
    case kListSettings: return any_entry(o, [](const OdEntry& e) { return e.settings; });
    default: return false;
  }
}

// Low byte first, so 0x1A00 appends 0x00 then 0x1A.
void append_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A value of an entry as the description carries it: the entry's size.
void append_value(std::vector<uint8_t>& out, const std::vector<uint8_t>& value, std::size_t bytes) {
  // Pads with zeros or cuts to exactly `bytes`. For example, value {0x34} with a 2-byte entry
  // gives 0x34 0x00.
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(i < value.size() ? value[i] : 0);
}

// The data type of an object as a whole: a record's structure, else that of
// a variable or of an array's elements.
uint16_t object_data_type(const OdObject& o) {
  // An explicit data type on the object wins. A VAR takes its first entry's type. An ARRAY takes
  // the first entry at subindex 1 or above, skipping subindex 0. Anything else gives 0.
  if (o.data_type != 0) return o.data_type;
  if (o.code == coe::kVar) return o.entries.empty() ? 0 : o.entries.front().data_type;
  if (o.code == coe::kArray)
    for (const OdEntry& e : o.entries)
      if (e.subindex >= 1) return e.data_type;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

std::optional<MailboxMessage> SdoInfoServer::request(const ObjectDictionary& od, const uint8_t* coe_data,
                                                     std::size_t length, std::size_t read_mailbox) {
  // A message too short for both headers is ignored without touching a reply still going out.
  if (length < static_cast<std::size_t>(kServiceData)) return std::nullopt;
  reply_.reset();  // a new request ends a reply still going out
  // The SDO information header follows the CoE header, and the service data starts after both, at
  // kServiceData.
  const Header header = Header::decode(coe_data + coe::kHeaderBytes);
  const uint8_t* service = coe_data + kServiceData;
  const std::size_t service_bytes = length - kServiceData;
  switch (header.opcode) {
    case kListRequest: {
      // From here on, a short service part returns nothing but has already ended the previous
      // reply.
      if (service_bytes < ListRequest::kBytes) return std::nullopt;
      const ListRequest r = ListRequest::decode(service);
      // The injected error is checked before the list type, so it wins even for a type that does
      // not exist.
      if (fails(kListRequest, std::nullopt, std::nullopt)) return error(faults_.error_code, read_mailbox);
      if (r.list_type > kListSettings) return error(coe::kAbortGeneral, read_mailbox);
      // Only object lists can be endless. The 2 fixed bytes are the echoed list type, which a
      // repeated pass skips.
      return start(kListResponse, object_list(od, r.list_type), read_mailbox, ListRequest::kBytes,
                   faults_.endless_list);
    }
    case kObjectRequest: {
      if (service_bytes < ObjectRequest::kBytes) return std::nullopt;
      const ObjectRequest r = ObjectRequest::decode(service);
      // The fault is tested before the lookup, so it can fire for an index the dictionary lacks.
      if (fails(kObjectRequest, r.index, std::nullopt)) return error(faults_.error_code, read_mailbox);
      const OdObject* o = od.find(r.index);
      if (!o) return error(coe::kAbortNoObject, read_mailbox);
      return start(kObjectResponse, object_description(*o), read_mailbox, ObjectDescription::kBytes);
    }
    case kEntryRequest: {
      if (service_bytes < EntryRequest::kBytes) return std::nullopt;
      const EntryRequest r = EntryRequest::decode(service);
      if (fails(kEntryRequest, r.index, r.subindex)) return error(faults_.error_code, read_mailbox);
      const OdObject* o = od.find(r.index);
      if (!o) return error(coe::kAbortNoObject, read_mailbox);
      const OdEntry* e = o->entry(r.subindex);
      if (!e) return error(coe::kAbortNoSubindex, read_mailbox);
      uint8_t named = r.subindex;
      if (faults_.other_subindex) {
        // The cast wraps subindex 255 to 0. `e` switches to the next entry only when the object
        // has it, while `named` stays at subindex + 1 either way.
        named = static_cast<uint8_t>(r.subindex + 1);
        if (const OdEntry* next = o->entry(named)) e = next;
      }
      return start(kEntryResponse, entry_description(*o, *e, named, r.value_info), read_mailbox,
                   EntryDescription::kBytes);
    }
    default:
      // Every other opcode gets an abort, the response and error opcodes included.
      return error(coe::kAbortCommand, read_mailbox);
  }
}

bool SdoInfoServer::fails(uint8_t opcode, std::optional<uint16_t> index, std::optional<uint8_t> subindex) const {
  // An error_request of 0 turns the fault off. A set index or subindex must match too; a list
  // request passes no index, so it never matches once error_index is set.
  if (faults_.error_request == 0 || faults_.error_request != opcode) return false;
  if (faults_.error_index && index != faults_.error_index) return false;
  if (faults_.error_subindex && subindex != faults_.error_subindex) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Service data of the replies

std::vector<uint8_t> SdoInfoServer::object_list(const ObjectDictionary& od, uint16_t list_type) const {
  // The reply starts with the requested list type, echoed back.
  std::vector<uint8_t> out(ListRequest::kBytes);
  ListRequest{list_type}.encode(out.data());
  if (list_type == kListLengths) {
    // Counts the objects of types 1 to 5 in that order, each as 16 bits, giving 2 + 5 * 2 = 12
    // bytes of service data.
    for (uint16_t type = kListAll; type <= kListSettings; ++type) {
      const auto n = std::count_if(od.objects().begin(), od.objects().end(),
                                   [type](const auto& item) { return in_list(item.second, type); });
      append_le16(out, static_cast<uint16_t>(n));
    }
    return out;
  }
  // Two bytes per object is the most any list can need.
  out.reserve(out.size() + 2 * od.objects().size());
  for (const auto& [index, object] : od.objects())
    if (in_list(object, list_type)) append_le16(out, index);
  return out;
}

std::vector<uint8_t> SdoInfoServer::object_description(const OdObject& o) const {
  ObjectDescription d;
  d.index = o.index;
  d.data_type = object_data_type(o);
  // A variable has subindex 0 only; arrays and records name their highest
  // subindex (entries are kept in order).
  d.max_subindex = o.code == coe::kVar || o.entries.empty() ? 0 : o.entries.back().subindex;
  d.object_code = o.code;
  std::vector<uint8_t> out(ObjectDescription::kBytes);
  d.encode(out.data());
  // The name follows the fixed part with no terminator. The fault may cut or pad it first.
  const std::string n = name(o.name);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

std::vector<uint8_t> SdoInfoServer::entry_description(const OdObject& o, const OdEntry& e, uint8_t named,
                                                      uint8_t value_info) const {
  EntryDescription d;
  d.index = o.index;
  d.subindex = named;
  // The reply's value info keeps only the bits that were both asked for and that the entry has.
  // For example, asking 0x78 of an entry with only a unit and a default gives 0x18, and bits 0-2
  // are always dropped.
  if ((value_info & kValueUnit) && e.unit) d.value_info |= kValueUnit;
  if ((value_info & kValueDefault) && e.default_value) d.value_info |= kValueDefault;
  if ((value_info & kValueMinimum) && e.minimum) d.value_info |= kValueMinimum;
  if ((value_info & kValueMaximum) && e.maximum) d.value_info |= kValueMaximum;
  d.data_type = e.data_type;
  // Bit lengths above 0xFFFF are clamped to fit the 16-bit field.
  d.bit_length = static_cast<uint16_t>(std::min<uint32_t>(e.bits, 0xFFFF));
  // Keeps the read/write bits from the entry's access and adds the mapping, backup and settings
  // flags above them.
  d.object_access = e.access & coe::kRw;
  if (e.mappable & coe::kRxMappable) d.object_access |= kAccessRxMappable;
  if (e.mappable & coe::kTxMappable) d.object_access |= kAccessTxMappable;
  if (e.backup) d.object_access |= kAccessBackup;
  if (e.settings) d.object_access |= kAccessSettings;
  std::vector<uint8_t> out(EntryDescription::kBytes);
  d.encode(out.data());
  // The values follow in bit order: unit, default, minimum, maximum, each present only if its bit
  // survived above.
  if (d.value_info & kValueUnit) append_le16(out, *e.unit);
  if (d.value_info & kValueDefault) append_value(out, *e.default_value, e.bytes());
  if (d.value_info & kValueMinimum) append_value(out, *e.minimum, e.bytes());
  if (d.value_info & kValueMaximum) append_value(out, *e.maximum, e.bytes());
  const std::string n = name(e.name);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

std::string SdoInfoServer::name(const std::string& given) const {
  // Pads or cuts to name_length characters. With 8: "Status" becomes "Status 0", "Velocity
  // command" becomes "Velocity", and an empty name becomes "01234567" with no space.
  if (faults_.name_length == 0) return given;
  std::string out = given.substr(0, faults_.name_length);
  if (out.size() < faults_.name_length && !out.empty()) out += ' ';
  for (int digit = 0; out.size() < faults_.name_length; digit = (digit + 1) % 10)
    out += static_cast<char>('0' + digit);
  return out;
}

// ---------------------------------------------------------------------------
// Fragments

MailboxMessage SdoInfoServer::error(uint32_t code, std::size_t read_mailbox) {
  std::vector<uint8_t> data(kErrorBytes);
  // The abort code is the whole service data, 4 bytes little-endian, which is also its fixed part.
  store_le32(data.data(), code);
  return start(kError, std::move(data), read_mailbox, kErrorBytes);
}

MailboxMessage SdoInfoServer::start(uint8_t opcode, std::vector<uint8_t> data, std::size_t read_mailbox,
                                    std::size_t fixed_bytes, bool endless) {
  Reply r;
  r.opcode = opcode;
  r.data = std::move(data);
  // Whole 2-byte units of what the mailbox holds behind the headers.
  const std::size_t headers = mbx::kHeaderBytes + kServiceData;
  // Room left in the read mailbox after the mailbox header and the CoE and SDO information
  // headers, rounded down to even and never below 2. With a 6-byte mailbox header and 6 header
  // bytes, a 128-byte mailbox gives 116 and a 129-byte one also gives 116.
  r.room = std::max<std::size_t>(read_mailbox > headers ? (read_mailbox - headers) & ~std::size_t{1} : 0, 2);
  r.endless = endless;
  r.restart = fixed_bytes;
  reply_ = std::move(r);
  // reply_ must be set before fragment runs, and a reply that fits in one fragment is cleared
  // again inside it.
  MailboxMessage first = fragment();
  if (faults_.short_reply == opcode) {
    // Only the first message's length field changes. For an entry description this claims 6 + 10/2
    // = 11 bytes, which ends in the middle of the fixed part.
    const std::size_t claimed = kServiceData + fixed_bytes / 2;
    store_le16(first.data() + mbx::kLength, static_cast<uint16_t>(claimed));
  }
  return first;
}

MailboxMessage SdoInfoServer::next_fragment() {
  // With no reply pending, an empty message is returned.
  if (!reply_) return {};
  return fragment();
}

MailboxMessage SdoInfoServer::fragment() {
  Reply& r = *reply_;
  // Fragments left is the remaining data in whole fragments. For 300 bytes and a room of 116, the
  // fragments carry 116, 116 and 68 bytes with left 2, 1 and 0.
  const std::size_t chunk = std::min(r.room, r.data.size() - r.sent);
  const std::size_t from = r.sent;
  r.sent += chunk;
  const std::size_t remaining = r.data.size() - r.sent;
  std::size_t left = (remaining + r.room - 1) / r.room;
  // An endless reply never reports 0 left, so it never ends and reply_ is never cleared.
  if (r.endless) left = std::max<std::size_t>(left, 1);
  std::vector<uint8_t> coe_data(kServiceData + chunk);
  // Only the service number goes into the CoE header; its other bits stay 0.
  store_le16(coe_data.data(), static_cast<uint16_t>(coe::kSdoInfo << coe::kServiceShift));
  Header{r.opcode, left > 0, static_cast<uint16_t>(std::min<std::size_t>(left, 0xFFFF))}.encode(
      coe_data.data() + coe::kHeaderBytes);
  std::copy(r.data.begin() + static_cast<std::ptrdiff_t>(from), r.data.begin() + static_cast<std::ptrdiff_t>(r.sent),
            coe_data.begin() + kServiceData);
  // After the last byte, an endless list rewinds to `restart`, past the list type, so later passes
  // carry indexes only.
  if (r.endless && remaining == 0) r.sent = std::min(r.restart, r.data.size());
  if (left == 0) reply_.reset();
  // Wraps the CoE data in a mailbox message of type CoE.
  return make_message(mbx::kTypeCoe, coe_data.data(), coe_data.size());
}

}  // namespace velmora::sim
