/*
 * Keeps a CoE object dictionary as a map of objects keyed by index, each holding entries sorted by
 * subindex, and answers SDO requests against it. SdoServer::request dispatches on the command
 * specifier to the initiate and segment handlers, which share one Transfer record, so at most one
 * segmented upload or download is in progress and any initiate, abort or completion discards it.
 * Every write goes through od_write, which runs check_write (existence, access and state, length,
 * the application's check, PDO configuration checks) before changing anything. Complete access
 * packs entries into one byte string with put_bits and unpacks it with get_bits. od_pdo_layout
 * turns the assignment and mapping objects into a bit layout, and coe_emergency builds emergency
 * messages.
 */
#include "sim/coe.h"

#include <algorithm>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

namespace coe {
// Only the string types and DOMAIN count as variable; their value holds the current length, and
// bits is only the maximum.
bool variable_length(uint16_t data_type) {
  return data_type == kVisibleString || data_type == kOctetString || data_type == kUnicodeString ||
         data_type == kDomain;
}
}  // namespace coe

namespace {

// 0x1C10 to 0x1C2F gives one assignment object for each of sync managers 0 to 31.
bool is_assignment(uint16_t index) { return index >= 0x1C10 && index <= 0x1C2F; }
bool is_rx_mapping(uint16_t index) { return index >= 0x1600 && index <= 0x17FF; }
bool is_tx_mapping(uint16_t index) { return index >= 0x1A00 && index <= 0x1BFF; }
bool is_mapping(uint16_t index) { return is_rx_mapping(index) || is_tx_mapping(index); }

// State 4 selects the SAFE-OP bit and 8 the OP bit; any other value, including the default 2,
// falls back to the PRE-OP bit.
uint8_t read_bit(uint8_t state) {
  switch (state) {
    case 4: return coe::kReadSafeOp;
    case 8: return coe::kReadOp;
    default: return coe::kReadPreOp;
  }
}
uint8_t write_bit(uint8_t state) {
  switch (state) {
    case 4: return coe::kWriteSafeOp;
    case 8: return coe::kWriteOp;
    default: return coe::kWritePreOp;
  }
}

// An entry with no read bit in any state is reported write-only before the state is looked at;
// without a context only that first test runs.
uint32_t check_readable(const OdEntry& e, const SdoContext* ctx) {
  if (!(e.access & coe::kRo)) return coe::kAbortWriteOnly;
  if (ctx && !(e.access & read_bit(ctx->state))) return coe::kAbortState;
  return 0;
}
uint32_t check_writable(const OdEntry& e, const SdoContext* ctx) {
  if (!(e.access & coe::kWo)) return coe::kAbortReadOnly;
  if (ctx && !(e.access & write_bit(ctx->state))) return coe::kAbortState;
  return 0;
}

// Bit `at` of `out` on: `bits` bits of `src`.
void put_bits(std::vector<uint8_t>& out, uint32_t at, const std::vector<uint8_t>& src, uint32_t bits) {
  // Grows `out` with zero bytes to cover the last bit written, so a caller can start from an empty
  // vector and append at increasing offsets.
  const std::size_t need = (static_cast<std::size_t>(at) + bits + 7) / 8;
  if (need > out.size()) {
    std::vector<uint8_t> grown(need, 0);
    std::copy(out.begin(), out.end(), grown.begin());
    out.swap(grown);
  }
  for (uint32_t i = 0; i < bits; ++i) {
    // Bits past the end of `src` count as 0; set bits are ORed in, so the target bits must already
    // be zero for the result to equal `src`.
    const bool on = (i / 8 < src.size()) && (src[i / 8] >> (i % 8)) & 1;
    if (on) out[(at + i) / 8] |= static_cast<uint8_t>(1u << ((at + i) % 8));
  }
}
// Entries 1..count of an array or record, in order, as complete access sees them.
std::vector<const OdEntry*> ca_entries(const OdObject& o) {
  std::vector<const OdEntry*> out;
  // Entries past the count, such as spare capacity made by add_array, are left out, and missing
  // subindices leave no gap.
  const uint8_t n = o.count();
  for (const OdEntry& e : o.entries)
    if (e.subindex >= 1 && e.subindex <= n) out.push_back(&e);
  return out;
}

// Little-endian over at most `bytes` bytes; a shorter value reads as if zero-extended, and an
// empty one reads 0.
uint32_t value_le(const std::vector<uint8_t>& v, std::size_t bytes) {
  uint32_t x = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes, v.size()); ++i) x |= static_cast<uint32_t>(v[i]) << (8 * i);
  return x;
}

// The direction a sync manager carries by 0x1C00 (3 outputs, 4 inputs; 0 unknown).
uint8_t sm_type(const ObjectDictionary& od, int sm) {
  // Sync manager n is described by subindex n + 1 of 0x1C00; a missing entry or object yields 0,
  // which accepts either mapping direction.
  const auto v = od.value(0x1C00, static_cast<uint8_t>(sm + 1));
  return v ? static_cast<uint8_t>(*v) : 0;
}

// Checks of the PDO configuration objects for writing `data` to one entry.
uint32_t check_pdo_write(const ObjectDictionary& od, const OdObject& o, uint8_t subindex,
                         const std::vector<uint8_t>& data, const SdoContext* ctx) {
  // Objects outside the assignment and mapping ranges pass with no extra check.
  const bool assignment = is_assignment(o.index);
  if (!assignment && !is_mapping(o.index)) return 0;
  const auto valid_assignment = [&](uint16_t pdo) {
    if (pdo == 0) return false;
    // The sync manager number is the offset from 0x1C10, so 0x1C12 looks up the type of sync
    // manager 2.
    const uint8_t type = sm_type(od, o.index - 0x1C10);
    // An outputs manager (3) takes only RxPDO mappings, an inputs manager (4) only TxPDO mappings;
    // an assigned PDO must also exist and be nonzero.
    const bool dir_ok = type == 3 ? is_rx_mapping(pdo) : type == 4 ? is_tx_mapping(pdo) : is_mapping(pdo);
    return dir_ok && od.find(pdo) != nullptr;
  };
  const auto valid_mapping = [&](uint32_t v) {
    // A mapping entry packs index, subindex and bit length from high to low byte: 0x70000108 is
    // 0x7000:01, 8 bits.
    const uint16_t index = static_cast<uint16_t>(v >> 16);
    const uint8_t sub = static_cast<uint8_t>(v >> 8);
    const uint8_t bits = static_cast<uint8_t>(v);
    if (bits == 0) return false;
    // Index 0 to 7 names a data type and marks padding, which needs no dictionary entry or mapping
    // permission.
    if (index <= 0x0007) return true;  // padding (data type index)
    const OdEntry* e = od.entry(index, sub);
    if (!e || e->bits != bits) return false;
    return (e->mappable & (is_rx_mapping(o.index) ? coe::kRxMappable : coe::kTxMappable)) != 0;
  };
  // Writing one entry of a PDO object needs the count at 0 first, then the value itself is
  // checked.
  if (subindex >= 1) {
    if (o.count() != 0) return coe::kAbortSubindexZeroFirst;
    if (assignment && !valid_assignment(static_cast<uint16_t>(value_le(data, 2)))) return coe::kAbortValueRange;
    if (!assignment && !valid_mapping(value_le(data, 4))) return coe::kAbortNotMappable;
    return 0;
  }
  // A write to subindex 0 sets the count; it checks the entries 1..n as they are already stored,
  // so they must be valid before the count is raised.
  const uint8_t n = data.empty() ? 0 : data[0];
  // Capacity is the number of entries besides subindex 0, so add_array with capacity 8 allows
  // counts up to 8.
  const std::size_t capacity = o.entries.empty() ? 0 : o.entries.size() - 1;
  if (n > capacity) return coe::kAbortValueTooHigh;
  uint32_t total_bits = 0;
  for (uint8_t s = 1; s <= n; ++s) {
    const OdEntry* e = o.entry(s);
    if (!e) return coe::kAbortValueRange;
    if (assignment && !valid_assignment(static_cast<uint16_t>(value_le(e->value, 2)))) return coe::kAbortValueRange;
    if (!assignment) {
      const uint32_t v = value_le(e->value, 4);
      if (!valid_mapping(v)) return coe::kAbortNotMappable;
      // Only mappings sum their bit lengths; padding counts toward the total too.
      total_bits += v & 0xFF;
    }
  }
  // Without a context the limit is the default of 8192 bits.
  if (!assignment && total_bits > (ctx ? ctx->max_pdo_bits : 8 * 1024)) return coe::kAbortPdoTooLong;
  return 0;
}

// Builds a 10-byte reply: the CoE header word with the service in bits 12 to 15, then command,
// index, subindex and a zeroed data field.
std::vector<uint8_t> sdo_reply(uint8_t service, uint8_t command, uint16_t index, uint8_t subindex) {
  std::vector<uint8_t> r(coe::kHeaderBytes + coe::kInitiateBytes, 0);
  store_le16(r.data(), static_cast<uint16_t>(service << coe::kServiceShift));
  uint8_t* s = r.data() + coe::kHeaderBytes;
  s[coe::kCommand] = command;
  store_le16(s + coe::kIndex, index);
  s[coe::kSubindex] = subindex;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object dictionary

OdEntry* OdObject::entry(uint8_t subindex) {
  // Linear search; objects have at most 256 entries.
  for (OdEntry& e : entries)
    if (e.subindex == subindex) return &e;
  return nullptr;
}
const OdEntry* OdObject::entry(uint8_t subindex) const {
  return const_cast<OdObject*>(this)->entry(subindex);
}
uint8_t OdObject::count() const {
  const OdEntry* e = entry(0);
  // A VAR has no count, and an array whose subindex 0 is missing or empty reads as 0 entries.
  return (code != coe::kVar && e && !e->value.empty()) ? e->value[0] : 0;
}

OdObject& ObjectDictionary::add(OdObject object) {
  for (OdEntry& e : object.entries) {
    // Fixed-size values are padded with zeros or cut to the declared size; variable ones are only
    // cut to the maximum, so a short string keeps its length.
    if (!e.variable()) e.value.resize(e.bytes(), 0);
    else if (e.value.size() > e.bytes()) e.value.resize(e.bytes());
  }
  // Sorting keeps entries in subindex order, which complete access and get/put in order rely on.
  std::sort(object.entries.begin(), object.entries.end(),
            [](const OdEntry& a, const OdEntry& b) { return a.subindex < b.subindex; });
  const uint16_t index = object.index;
  // Adding an index already present replaces the whole object; the reference returned points into
  // the map.
  return objects_[index] = std::move(object);
}

// Builds a single-entry object at subindex 0; add then fits the value to `bits`.
OdObject& ObjectDictionary::add_var(uint16_t index, const std::string& name, uint16_t data_type, uint32_t bits,
                                    uint8_t access, std::vector<uint8_t> value, uint8_t mappable) {
  OdObject o;
  o.index = index;
  o.code = coe::kVar;
  o.name = name;
  OdEntry e;
  e.subindex = 0;
  e.data_type = data_type;
  e.bits = bits;
  e.access = access;
  e.mappable = mappable;
  e.name = name;
  e.value = std::move(value);
  o.entries.push_back(std::move(e));
  return add(std::move(o));
}

OdObject& ObjectDictionary::add_array(uint16_t index, const std::string& name, uint16_t data_type, uint32_t bits,
                                      uint8_t access, const std::vector<std::vector<uint8_t>>& values,
                                      uint8_t count_access, uint8_t capacity) {
  OdObject o;
  o.index = index;
  o.code = coe::kArray;
  o.name = name;
  OdEntry count;
  count.subindex = 0;
  count.data_type = coe::kUint8;
  count.bits = 8;
  count.access = count_access;
  count.name = "Number of entries";
  // The count starts at the number of values given, not the capacity.
  count.value = {static_cast<uint8_t>(values.size())};
  o.entries.push_back(count);
  // Capacity only adds empty entries beyond the values: 2 values with capacity 8 give count 2 and
  // entries 1..8, the last six zero after add.
  const std::size_t n = std::max<std::size_t>(values.size(), capacity);
  // The 255 cap keeps subindices within a byte.
  for (std::size_t i = 0; i < n && i < 255; ++i) {
    OdEntry e;
    e.subindex = static_cast<uint8_t>(i + 1);
    e.data_type = data_type;
    e.bits = bits;
    e.access = access;
    e.name = "SubIndex " + std::to_string(i + 1);
    if (i < values.size()) e.value = values[i];
    o.entries.push_back(std::move(e));
  }
  return add(std::move(o));
}

OdObject* ObjectDictionary::find(uint16_t index) {
  auto it = objects_.find(index);
  return it == objects_.end() ? nullptr : &it->second;
}
const OdObject* ObjectDictionary::find(uint16_t index) const {
  auto it = objects_.find(index);
  return it == objects_.end() ? nullptr : &it->second;
}
OdEntry* ObjectDictionary::entry(uint16_t index, uint8_t subindex) {
  OdObject* o = find(index);
  return o ? o->entry(subindex) : nullptr;
}
const OdEntry* ObjectDictionary::entry(uint16_t index, uint8_t subindex) const {
  const OdObject* o = find(index);
  return o ? o->entry(subindex) : nullptr;
}

std::optional<uint64_t> ObjectDictionary::value(uint16_t index, uint8_t subindex) const {
  const OdEntry* e = entry(index, subindex);
  if (!e) return std::nullopt;
  uint64_t v = 0;
  // Uses at most the first 8 bytes, little-endian; an empty value gives 0.
  for (std::size_t i = 0; i < std::min<std::size_t>(8, e->value.size()); ++i) v |= static_cast<uint64_t>(e->value[i]) << (8 * i);
  return v;
}

bool ObjectDictionary::set_value(uint16_t index, uint8_t subindex, uint64_t value) {
  OdEntry* e = entry(index, subindex);
  if (!e) return false;
  // Keeps the entry's current length and bypasses access and PDO checks; bytes past the eighth are
  // cleared.
  for (std::size_t i = 0; i < e->value.size(); ++i) e->value[i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
  return true;
}

// ---------------------------------------------------------------------------
// Reading and writing entries

uint32_t od_read(const ObjectDictionary& od, const SdoContext* ctx, uint16_t index, uint8_t subindex,
                 bool complete_access, std::vector<uint8_t>& out) {
  // Clears `out` only after the object is found, so a missing object leaves the caller's buffer as
  // it was.
  const OdObject* o = od.find(index);
  if (!o) return coe::kAbortNoObject;
  out.clear();
  if (!complete_access) {
    const OdEntry* e = o->entry(subindex);
    if (!e) return coe::kAbortNoSubindex;
    if (uint32_t code = check_readable(*e, ctx)) return code;
    out = e->value;
    return 0;
  }
  // Complete access needs an array or record, starts at subindex 0 or 1, and can be switched off
  // by the context.
  if ((ctx && !ctx->complete_access) || o->code == coe::kVar || subindex > 1) return coe::kAbortUnsupportedAccess;
  const bool unpadded = ctx && ctx->complete_access_unpadded;
  uint32_t at = 0;
  if (subindex == 0) {
    const OdEntry* count = o->entry(0);
    if (!count) return coe::kAbortNoSubindex;
    if (uint32_t code = check_readable(*count, ctx)) return code;
    put_bits(out, 0, count->value, 8);
    at = unpadded ? 8 : 16;  // subindex 0 travels as 16 bits (as 8 with the fault)
  }
  for (const OdEntry* e : ca_entries(*o)) {
    if (uint32_t code = check_readable(*e, ctx)) return code;
    // Variable entries take their current length, so a 3-character string adds 24 bits.
    const uint32_t bits = e->variable() ? static_cast<uint32_t>(e->value.size()) * 8 : e->bits;
    // Entries of 8 bits or more start on a byte boundary; narrower ones, such as BOOLs, pack
    // tightly after each other.
    if (bits >= 8 || e->variable()) at = (at + 7) & ~7u;
    // The 16-bit image of the fault: with 0x1C00 holding four UINT8 types, the normal upload is
    // count, 0, t1..t4 (6 bytes), the unpadded one count, t1..t4 (5 bytes).
    if (unpadded && bits >= 16 && !e->variable()) at = (at + 15) & ~15u;
    put_bits(out, at, e->value, bits);
    at += bits;
  }
  // Rounds the length up to whole bytes, zero-filling the last partial byte.
  out.resize((at + 7) / 8, 0);
  return 0;
}

uint32_t SdoServer::check_write(const ObjectDictionary& od, uint16_t index, uint8_t subindex,
                                const std::vector<uint8_t>& data, const SdoContext* ctx) {
  const OdObject* o = od.find(index);
  if (!o) return coe::kAbortNoObject;
  const OdEntry* e = o->entry(subindex);
  if (!e) return coe::kAbortNoSubindex;
  if (uint32_t code = check_writable(*e, ctx)) return code;
  // Variable entries may be shorter than the maximum; fixed ones need exactly their size, so a
  // UINT16 takes 2 bytes and no other length.
  if (e->variable()) {
    if (data.size() > e->bytes()) return coe::kAbortTooLong;
  } else if (data.size() != e->bytes()) {
    return coe::kAbortLength;
  }
  // The application's check runs only after access and length pass, so it always sees data of a
  // valid size.
  if (ctx && ctx->check_value)
    if (uint32_t code = ctx->check_value(index, subindex, data)) return code;
  // PDO checks come last, after the value is known to fit the entry.
  return check_pdo_write(od, *o, subindex, data, ctx);
}

uint32_t od_write(ObjectDictionary& od, const SdoContext* ctx, uint16_t index, uint8_t subindex,
                  bool complete_access, const std::vector<uint8_t>& data) {
  if (!complete_access) {
    if (uint32_t code = SdoServer::check_write(od, index, subindex, data, ctx)) return code;
    // check_write succeeded, so the entry exists; the value is replaced whole, which sets a
    // variable entry's new length.
    od.entry(index, subindex)->value = data;
    return 0;
  }
  const OdObject* o = od.find(index);
  if (!o) return coe::kAbortNoObject;
  if ((ctx && !ctx->complete_access) || o->code == coe::kVar || subindex > 1) return coe::kAbortUnsupportedAccess;
  // Lay the data over the entries as an upload would, then write them one by
  // one into a copy: subindex 0 to 0, the entries, subindex 0 to its value.
  uint32_t at = 0;
  // Starting from subindex 1 keeps the stored count; starting from 0 takes the count from the
  // first data byte.
  uint8_t n = o->count();
  if (subindex == 0) {
    if (data.size() < 2) return coe::kAbortLength;
    n = data[0];
    // Subindex 0 occupies 16 bits on download, and the unpadded layout is not applied here.
    at = 16;
  }
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;
  // `s != 0` stops the loop after 255 when n is 255, since the 8-bit counter would wrap to 0.
  for (uint8_t s = 1; s <= n && s != 0; ++s) {
    const OdEntry* e = o->entry(s);
    if (!e) {
      // A gap below the highest subindex is skipped without taking bits; a count beyond the last
      // entry is refused.
      if (o->entries.empty() || s > o->entries.back().subindex) return coe::kAbortValueTooHigh;
      continue;
    }
    // Unlike uploads, variable entries here take their full maximum size.
    const uint32_t bits = e->variable() ? e->bytes() * 8 : e->bits;
    if (bits >= 8) at = (at + 7) & ~7u;
    writes.emplace_back(s, get_bits(data, at, bits));
    at += bits;
  }
  // The data must match the computed layout to the byte, neither shorter nor longer.
  if (data.size() != (at + 7) / 8) return coe::kAbortLength;
  // All writes go into a copy, so a refusal at any step leaves `od` untouched.
  ObjectDictionary copy = od;
  OdEntry* count = copy.entry(index, 0);
  // With subindex 1 the count never changes, since n was taken from the object itself.
  const bool count_changes = subindex == 0 && count && (count->value.empty() || count->value[0] != n);
  const bool count_writable = count && (count->access & coe::kWo);
  // Zeroing the count first lets PDO entries be written (they need count 0), and writing the real
  // count last validates the whole new configuration.
  if (subindex == 0 && count_writable) {
    if (uint32_t code = od_write(copy, ctx, index, 0, false, {0})) return code;
  } else if (count_changes) {
    return coe::kAbortReadOnly;
  }
  for (const auto& [s, bytes] : writes)
    if (uint32_t code = od_write(copy, ctx, index, s, false, bytes)) return code;
  // Each step goes through od_write, so access, state, application and PDO checks apply entry by
  // entry.
  if (subindex == 0 && count_writable)
    if (uint32_t code = od_write(copy, ctx, index, 0, false, {n})) return code;
  // Commits all writes at once by replacing the dictionary with the copy.
  od = std::move(copy);
  return 0;
}

std::optional<std::vector<PdoMapped>> od_pdo_layout(const ObjectDictionary& od, int sync_manager) {
  const OdObject* assign = od.find(static_cast<uint16_t>(0x1C10 + sync_manager));
  if (!assign) return std::nullopt;
  std::vector<PdoMapped> out;
  uint32_t offset = 0;
  // Walks the assigned PDOs in order, skipping gaps and assigned objects that do not exist.
  for (uint8_t i = 1; i <= assign->count(); ++i) {
    const OdEntry* a = assign->entry(i);
    if (!a) continue;
    // Offsets run on across all PDOs of the sync manager: two PDOs of 16 and 8 bits put the
    // second's first entry at bit 16.
    const OdObject* mapping = od.find(static_cast<uint16_t>(value_le(a->value, 2)));
    if (!mapping) continue;
    for (uint8_t j = 1; j <= mapping->count(); ++j) {
      const OdEntry* m = mapping->entry(j);
      if (!m) continue;
      const uint32_t v = value_le(m->value, 4);
      PdoMapped p;
      p.index = static_cast<uint16_t>(v >> 16);
      p.subindex = static_cast<uint8_t>(v >> 8);
      p.bits = v & 0xFF;
      // Padding entries are listed too, with their data-type index, so the offsets account for
      // them.
      p.bit_offset = offset;
      offset += p.bits;
      out.push_back(p);
    }
  }
  return out;
}

std::vector<uint8_t> coe_emergency(uint16_t code, uint8_t error_register, const uint8_t* data5) {
  // 10 bytes: CoE header with service 1, then code, error register and 5 data bytes.
  std::vector<uint8_t> r(coe::kHeaderBytes + coe::kEmergencyBytes, 0);
  store_le16(r.data(), static_cast<uint16_t>(coe::kEmergency << coe::kServiceShift));
  uint8_t* e = r.data() + coe::kHeaderBytes;
  store_le16(e + coe::kEmergencyCode, code);
  e[coe::kEmergencyRegister] = error_register;
  // A null `data5` sends zeros; otherwise five bytes are read from it.
  for (int i = 0; i < 5; ++i) e[coe::kEmergencyData + i] = data5 ? data5[i] : 0;
  return r;
}

// ---------------------------------------------------------------------------
// SDO server

std::vector<uint8_t> SdoServer::abort(uint16_t index, uint8_t subindex, uint32_t code) {
  // Any abort ends a transfer in progress, so the master must restart with an initiate.
  transfer_ = Transfer{};
  // An abort is a request of its own (service 2), whichever side sends it.
  std::vector<uint8_t> r = sdo_reply(coe::kSdoRequest, coe::kAbort, index, subindex);
  // The abort code goes in the 4-byte data field.
  store_le32(r.data() + coe::kHeaderBytes + coe::kData, code);
  return r;
}

std::optional<std::vector<uint8_t>> SdoServer::request(ObjectDictionary& od, const SdoContext& ctx,
                                                       const uint8_t* sdo, std::size_t length) {
  // Too short for index and subindex, so the abort names 0:0.
  if (length < coe::kInitiateBytes) return abort(0, 0, coe::kAbortCommand);
  const uint8_t command = sdo[coe::kCommand];
  // The client specifier is the top three bits of the command byte.
  switch (command >> coe::kSpecifierShift) {
    case coe::kCcsInitiateDownload: return initiate_download(od, ctx, sdo, length);
    case coe::kCcsDownloadSegment: return download_segment(od, ctx, sdo, length);
    case coe::kCcsInitiateUpload: return initiate_upload(od, ctx, sdo);
    case coe::kCcsUploadSegment: return upload_segment(ctx, sdo);
    // An abort from the master only drops the transfer; no reply is due.
    case coe::kCcsAbort: transfer_ = Transfer{}; return std::nullopt;
    default: return abort(load_le16(sdo + coe::kIndex), sdo[coe::kSubindex], coe::kAbortCommand);
  }
}

std::vector<uint8_t> SdoServer::initiate_download(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo,
                                                  std::size_t length) {
  transfer_ = Transfer{};  // a new initiate ends an unfinished transfer
  const uint8_t command = sdo[coe::kCommand];
  const uint16_t index = load_le16(sdo + coe::kIndex);
  const uint8_t subindex = sdo[coe::kSubindex];
  const bool ca = command & coe::kCompleteAccess;
  const std::vector<uint8_t> ok = sdo_reply(coe::kSdoResponse, coe::kScsInitiateDownload, index, subindex);
  // Expedited data sits in the 4-byte data field, which lies inside the 8 bytes already checked.
  if (command & coe::kExpedited) {
    std::size_t n = 4;
    if (command & coe::kSizeIndicated) {
      // Size code 2 means 4 - 2 = 2 bytes.
      n = 4 - ((command >> coe::kSizeCodeShift) & 0x03);
    } else if (const OdEntry* e = od.entry(index, subindex); e && !ca && !e->variable()) {
      // Complete access, variable entries and missing entries fall back to all 4 bytes.
      n = std::min<std::size_t>(4, e->bytes());  // no size given: the entry's
    }
    const std::vector<uint8_t> data(sdo + coe::kData, sdo + coe::kData + n);
    if (uint32_t code = od_write(od, &ctx, index, subindex, ca, data)) return abort(index, subindex, code);
    return ok;
  }
  // Normal transfer: the size, then data in this request and in segments.
  // Existence, access and size are checked before the segments come.
  const OdObject* o = od.find(index);
  if (!o) return abort(index, subindex, coe::kAbortNoObject);
  if (ca && (!ctx.complete_access || o->code == coe::kVar || subindex > 1))
    return abort(index, subindex, coe::kAbortUnsupportedAccess);
  // The announced size is read even without the size bit; the size checks below use it only when
  // the bit is set.
  const uint32_t total = load_le32(sdo + coe::kData);
  if (!ca) {
    const OdEntry* e = o->entry(subindex);
    if (!e) return abort(index, subindex, coe::kAbortNoSubindex);
    const uint8_t state_bit = write_bit(ctx.state);
    if (!(e->access & coe::kWo)) return abort(index, subindex, coe::kAbortReadOnly);
    if (!(e->access & state_bit)) return abort(index, subindex, coe::kAbortState);
    if ((command & coe::kSizeIndicated) && e->variable() && total > e->bytes())
      return abort(index, subindex, coe::kAbortTooLong);
    if ((command & coe::kSizeIndicated) && !e->variable() && total != e->bytes())
      return abort(index, subindex, coe::kAbortLength);
  }
  // Data beyond the announced size in this request is ignored.
  const std::size_t here = std::min<std::size_t>(length - coe::kInitiateBytes, total);
  transfer_.kind = Transfer::kDownload;
  transfer_.index = index;
  transfer_.subindex = subindex;
  transfer_.complete_access = ca;
  transfer_.total = total;
  transfer_.data.assign(sdo + coe::kInitiateBytes, sdo + coe::kInitiateBytes + here);
  // When the whole data fits in the initiate request, the write happens now and no segments are
  // expected.
  if (transfer_.data.size() == total) {
    if (uint32_t code = finish_download(od, ctx)) return abort(index, subindex, code);
  }
  return ok;
}

uint32_t SdoServer::finish_download(ObjectDictionary& od, const SdoContext& ctx) {
  // The transfer is taken out and reset before the write, so a failing write leaves no transfer
  // behind.
  const Transfer t = std::move(transfer_);
  transfer_ = Transfer{};
  return od_write(od, &ctx, t.index, t.subindex, t.complete_access, t.data);
}

std::vector<uint8_t> SdoServer::download_segment(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo,
                                                 std::size_t length) {
  if (transfer_.kind != Transfer::kDownload) return abort(0, 0, coe::kAbortCommand);
  const uint8_t command = sdo[coe::kCommand];
  // The first segment must carry toggle 0, the next 1, and so on.
  const uint8_t toggle = (command & coe::kToggle) ? 1 : 0;
  const uint16_t index = transfer_.index;
  const uint8_t subindex = transfer_.subindex;
  if (toggle != transfer_.toggle) return abort(index, subindex, coe::kAbortToggle);
  const std::size_t room = length - coe::kSegmentData;
  // The unused-byte count sits in bits 1 to 3: a segment of 7 data bytes with 3 unused adds 4
  // bytes.
  const std::size_t unused = (command >> coe::kUnusedShift) & coe::kUnusedMask;
  const std::size_t n = room > unused ? room - unused : 0;
  // More data than announced aborts at once, before anything is appended.
  if (transfer_.data.size() + n > transfer_.total) return abort(index, subindex, coe::kAbortLength);
  transfer_.data.insert(transfer_.data.end(), sdo + coe::kSegmentData, sdo + coe::kSegmentData + n);
  transfer_.toggle ^= 1;
  std::vector<uint8_t> r(coe::kHeaderBytes + coe::kInitiateBytes, 0);
  store_le16(r.data(), static_cast<uint16_t>(coe::kSdoResponse << coe::kServiceShift));
  // The response echoes the toggle of the request it answers.
  r[coe::kHeaderBytes + coe::kCommand] = static_cast<uint8_t>(coe::kScsDownloadSegment | (toggle ? coe::kToggle : 0));
  if (command & coe::kLastSegment) {
    // A last segment that leaves the data short of the announced size is refused.
    if (transfer_.data.size() != transfer_.total) return abort(index, subindex, coe::kAbortLength);
    if (uint32_t code = finish_download(od, ctx)) return abort(index, subindex, code);
  }
  return r;
}

std::vector<uint8_t> SdoServer::initiate_upload(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo) {
  transfer_ = Transfer{};
  const uint8_t command = sdo[coe::kCommand];
  const uint16_t index = load_le16(sdo + coe::kIndex);
  const uint8_t subindex = sdo[coe::kSubindex];
  const bool ca = command & coe::kCompleteAccess;
  std::vector<uint8_t> data;
  if (uint32_t code = od_read(od, &ctx, index, subindex, ca, data)) return abort(index, subindex, code);
  const uint8_t ca_bit = ca ? coe::kCompleteAccess : 0;
  // Expedited only for 1 to 4 bytes without complete access: a 2-byte value gives size code 2 and
  // command 0x4B.
  if (!ca && !data.empty() && data.size() <= 4) {
    const uint8_t cmd = static_cast<uint8_t>(coe::kScsInitiateUpload | coe::kExpedited | coe::kSizeIndicated |
                                             ((4 - data.size()) << coe::kSizeCodeShift));
    std::vector<uint8_t> r = sdo_reply(coe::kSdoResponse, cmd, index, subindex);
    std::copy(data.begin(), data.end(), r.begin() + coe::kHeaderBytes + coe::kData);
    return r;
  }
  std::vector<uint8_t> r =
      sdo_reply(coe::kSdoResponse, static_cast<uint8_t>(coe::kScsInitiateUpload | coe::kSizeIndicated | ca_bit),
                index, subindex);
  store_le32(r.data() + coe::kHeaderBytes + coe::kData, static_cast<uint32_t>(data.size()));
  // Data follows in this response as far as the read mailbox allows.
  const std::size_t fixed = 6 + coe::kHeaderBytes + coe::kInitiateBytes;
  const std::size_t room = ctx.read_mailbox > fixed ? ctx.read_mailbox - fixed : 0;
  const std::size_t here = std::min(room, data.size());
  r.insert(r.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(here));
  // A transfer is kept only when data remains; otherwise the initiate response completed the
  // upload.
  if (here < data.size()) {
    transfer_.kind = Transfer::kUpload;
    transfer_.index = index;
    transfer_.subindex = subindex;
    transfer_.complete_access = ca;
    transfer_.data = std::move(data);
    transfer_.offset = here;
  }
  return r;
}

std::vector<uint8_t> SdoServer::upload_segment(const SdoContext& ctx, const uint8_t* sdo) {
  if (transfer_.kind != Transfer::kUpload) return abort(0, 0, coe::kAbortCommand);
  const uint8_t toggle = (sdo[coe::kCommand] & coe::kToggle) ? 1 : 0;
  if (toggle != transfer_.toggle) return abort(transfer_.index, transfer_.subindex, coe::kAbortToggle);
  const std::size_t fixed = 6 + coe::kHeaderBytes + coe::kSegmentData;
  // Segment room is the read mailbox minus 9 bytes, but never under 7: a 128-byte mailbox gives
  // 119.
  const std::size_t room = std::max<std::size_t>(ctx.read_mailbox > fixed ? ctx.read_mailbox - fixed : 0,
                                                 coe::kMinSegmentData);
  const std::size_t remaining = transfer_.data.size() - transfer_.offset;
  std::size_t chunk = std::min(remaining, room);
  bool last = chunk == remaining;
  std::vector<uint8_t> payload(transfer_.data.begin() + static_cast<std::ptrdiff_t>(transfer_.offset),
                               transfer_.data.begin() + static_cast<std::ptrdiff_t>(transfer_.offset + chunk));
  // The fault pads each segment to full room and never ends; once data runs out chunk is 0 and
  // only zeros are sent.
  if (faults_.endless_upload) {
    payload.resize(room, 0);
    last = false;
    chunk = std::min(remaining, room);
  }
  transfer_.offset += chunk;
  // The wrong bit is only sent; the expected toggle still alternates, so the next request is
  // checked as normal.
  const uint8_t sent_toggle = faults_.wrong_toggle ? static_cast<uint8_t>(toggle ^ 1) : toggle;
  uint8_t cmd = static_cast<uint8_t>(coe::kScsUploadSegment | (sent_toggle ? coe::kToggle : 0) |
                                     (last ? coe::kLastSegment : 0));
  // A short segment is padded to 7 bytes with the pad counted: 3 data bytes set unused 4, command
  // bits 0x08.
  if (payload.size() < coe::kMinSegmentData) {
    cmd |= static_cast<uint8_t>((coe::kMinSegmentData - payload.size()) << coe::kUnusedShift);
    payload.resize(coe::kMinSegmentData, 0);
  }
  std::vector<uint8_t> r(coe::kHeaderBytes + coe::kSegmentData, 0);
  store_le16(r.data(), static_cast<uint16_t>(coe::kSdoResponse << coe::kServiceShift));
  r[coe::kHeaderBytes + coe::kCommand] = cmd;
  r.insert(r.end(), payload.begin(), payload.end());
  transfer_.toggle ^= 1;
  // The last segment ends the transfer, so a further upload segment request aborts.
  if (last) transfer_ = Transfer{};
  return r;
}

// Example: src {0xAB, 0xCD}, at 4, bits 8 gives {0xDA}; the low nibble comes from the high nibble
// of 0xAB.
std::vector<uint8_t> get_bits(const std::vector<uint8_t>& src, uint32_t at, uint32_t bits) {
  std::vector<uint8_t> out((bits + 7) / 8, 0);
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t b = at + i;
    if (b / 8 < src.size() && ((src[b / 8] >> (b % 8)) & 1)) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

}  // namespace velmora::sim
