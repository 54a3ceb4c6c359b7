/*
 * Implements the SoE parameter service of an emulated drive: attribute words, the default IDN set,
 * and the handling of mailbox read and write requests. request() decodes the 4-byte header, picks
 * the drive's IdnSet from the top three flag bits, and sends reads to read(). read() concatenates
 * the requested elements, and request() then splits the result into fragments that fit the read
 * mailbox. Write fragments collect in write_ until one arrives without the incomplete bit. write()
 * then checks elements, protection, length and limits before it replaces the value and sets
 * changed_, which take_changed() reports and clears.
 */
#include "sim/soe.h"

#include <algorithm>

#include "core/link/wire.h"

namespace velmora::sim {

using wire::load_le16;
using wire::store_le16;

namespace soe {
// Packs the fields into their attribute bit positions; each argument is masked to its field width,
// so oversized values cannot spill into neighbouring fields.
uint32_t attribute(uint32_t element_bytes, bool list, uint8_t protect, uint8_t decimals, uint8_t display) {
  // Finds the smallest length code whose element size is at least element_bytes, capped at 3. For
  // 4 bytes: 1<4 gives code 1, 2<4 gives code 2, then 4<4 stops, so the code is 2. A size of 3
  // also gives code 2 (4-byte elements), 16 gives 3, and 0 or 1 gives 0.
  uint32_t code = 0;
  while ((1u << code) < element_bytes && code < 3) ++code;
  uint32_t a = 1;  // conversion factor 1
  a |= code << kAttrLengthShift;
  if (list) a |= kAttrVariable;
  a |= static_cast<uint32_t>(display & 0x07) << 20;
  a |= static_cast<uint32_t>(decimals & 0x0F) << 24;
  a |= static_cast<uint32_t>(protect & 0x07) << kAttrProtectShift;
  return a;
}
}  // namespace soe

namespace {

// Writes the low n bytes of v least significant first; higher bytes are dropped. For example, 1000
// with n=2 gives E8 03.
std::vector<uint8_t> le_bytes(uint64_t v, std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Encodes each IDN as two little-endian bytes with no list header, which is how Idn::value stores
// list contents.
std::vector<uint8_t> idn_list(std::initializer_list<uint16_t> idns) {
  std::vector<uint8_t> out;
  for (uint16_t i : idns) {
    out.push_back(static_cast<uint8_t>(i));
    out.push_back(static_cast<uint8_t>(i >> 8));
  }
  return out;
}

// Prepends the 4-byte list header. The maximum word is never smaller than the current length, and
// both words keep only the low 16 bits of the size.
std::vector<uint8_t> list_bytes(const std::vector<uint8_t>& data, std::size_t max) {
  std::vector<uint8_t> out(soe::kListHeaderBytes + data.size());
  store_le16(out.data(), static_cast<uint16_t>(data.size()));
  store_le16(out.data() + 2, static_cast<uint16_t>(std::max(max, data.size())));
  std::copy(data.begin(), data.end(), out.begin() + soe::kListHeaderBytes);
  return out;
}
// Text is sent as a list whose maximum equals its current length, so "rpm" becomes 03 00 03 00 'r'
// 'p' 'm'.
std::vector<uint8_t> text_list(const std::string& s) {
  return list_bytes(std::vector<uint8_t>(s.begin(), s.end()), s.size());
}

// Reads at most the first 8 bytes as an unsigned little-endian number, and an empty vector gives
// 0. Because of this, write() compares minimum and maximum without sign.
uint64_t unsigned_value(const std::vector<uint8_t>& v) {
  uint64_t x = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(8, v.size()); ++i) x |= static_cast<uint64_t>(v[i]) << (8 * i);
  return x;
}

// A fixed-length IDN whose attribute length and value width both come from bytes. It gets no
// minimum, maximum or default.
Idn make(uint16_t number, const char* name, uint32_t bytes, uint64_t value, uint8_t protect = 0,
         const char* unit = nullptr) {
  Idn i;
  i.number = number;
  i.name = name;
  i.attribute = soe::attribute(bytes, false, protect);
  i.value = le_bytes(value, bytes);
  if (unit) i.unit = unit;
  return i;
}
// List IDNs here always have 2-byte elements (IDN numbers). max_list_bytes is the limit write()
// enforces on the current length.
Idn make_list(uint16_t number, const char* name, std::vector<uint8_t> items, uint16_t max_bytes, uint8_t protect) {
  Idn i;
  i.number = number;
  i.name = name;
  i.attribute = soe::attribute(2, true, protect);
  i.value = std::move(items);
  i.max_list_bytes = max_bytes;
  return i;
}

// Picks the attribute protection bit that write() tests for the given state: 4 selects 0x02, 8
// selects 0x04, and any other value selects 0x01.
uint8_t protect_bit(uint8_t state) {
  switch (state) {
    case 4: return 0x02;
    case 8: return 0x04;
    default: return 0x01;
  }
}

}  // namespace

// Protection 0x6 lets a parameter be written only in states that map to bit 0x01, 0x7 makes it
// read-only, and 0 makes it writable in every state. The add lambda replaces any earlier entry
// with the same number.
IdnSet default_drive_idns() {
  IdnSet s;
  auto add = [&s](Idn i) { s[i.number] = std::move(i); };
  add(make(1, "NC cycle time", 2, 1000, 0x6, "us"));
  add(make(15, "Telegram type", 2, 7, 0x6));
  add(make_list(16, "AT configuration list", idn_list({51}), 32, 0x6));
  add(make_list(24, "MDT configuration list", idn_list({47}), 32, 0x6));
  // Starts empty because read() rebuilds this list from the set's keys on every read.
  add(make_list(17, "IDN list of all operation data", {}, 512, 0x7));
  add(make(36, "Velocity command value", 4, 0, 0, "rpm"));
  add(make(40, "Velocity feedback value", 4, 0, 0x7, "rpm"));
  add(make(47, "Position command value", 4, 0, 0, "inc"));
  add(make(51, "Position feedback value 1", 4, 0, 0x7, "inc"));
  add(make(134, "Drive control", 2, 0, 0));
  add(make(135, "Drive status", 2, 0, 0x7));
  add(make_list(187, "List of configurable data in the AT", idn_list({40, 51}), 32, 0x7));
  add(make_list(188, "List of configurable data in the MDT", idn_list({36, 47}), 32, 0x7));
  // Only the cycle time gets limits and a default. Writes below 125 or above 65000 fail with
  // 0x7006 or 0x7007.
  Idn& cycle = s[1];
  cycle.minimum = le_bytes(125, 2);
  cycle.maximum = le_bytes(65000, 2);
  cycle.default_value = le_bytes(1000, 2);
  return s;
}

// An empty vector still yields one default drive, so drive 0 exists in every server.
SoeServer::SoeServer(std::vector<IdnSet> drives) : drives_(std::move(drives)) {
  if (drives_.empty()) drives_.push_back(default_drive_idns());
}

// Out-of-range numbers, including negatives, give null, and request() answers null with the no-IDN
// error.
IdnSet* SoeServer::drive(int number) {
  return number >= 0 && number < static_cast<int>(drives_.size()) ? &drives_[number] : nullptr;
}

// Clears error first, so a successful call leaves it at 0. On failure it returns an empty vector
// and drops any elements already gathered.
std::vector<uint8_t> SoeServer::read(IdnSet& idns, uint8_t /*flags*/, uint8_t elements, uint16_t number,
                                     uint16_t& error) {
  std::vector<uint8_t> out;
  error = 0;
  auto it = idns.find(number);
  if (it == idns.end()) {
    error = soe::kErrNoIdn;
    return out;
  }
  Idn& idn = it->second;
  // The all-IDNs list is regenerated from the map in ascending order, including 17 itself. The
  // default set has 13 IDNs, so the list is 26 bytes, well under its 512-byte maximum, which is
  // raised only if the list outgrows it.
  if (number == soe::kIdnAllIdns) {
    idn.value.clear();
    for (const auto& [n, i] : idns) {
      idn.value.push_back(static_cast<uint8_t>(n));
      idn.value.push_back(static_cast<uint8_t>(n >> 8));
    }
    idn.max_list_bytes = static_cast<uint16_t>(std::max<std::size_t>(idn.max_list_bytes, idn.value.size()));
  }
  // List values get the list header with the IDN's maximum, and fixed values go out as stored.
  auto value_bytes = [&idn](const std::vector<uint8_t>& v) {
    return idn.list() ? list_bytes(v, idn.max_list_bytes) : v;
  };
  // Walks the element bits from 0x01 to 0x80; shifting 0x80 wraps the uint8_t to 0 and ends the
  // loop. Output therefore follows bit order, not request order. For example, elements 0x42 on
  // S-0-0001 return the name list and then the 2 value bytes.
  for (uint8_t bit = 0x01; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
    if (!(elements & bit)) continue;
    switch (bit) {
      // The data state is reported as two zero bytes.
      case soe::kDataState: out.insert(out.end(), {0, 0}); break;
      case soe::kName: {
        const auto b = text_list(idn.name);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case soe::kAttribute: {
        const auto b = le_bytes(idn.attribute, 4);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case soe::kUnit:
        // A missing optional element fails the whole read, even when other requested elements
        // exist. The name has no such check because it is a plain string, possibly empty.
        if (!idn.unit) { error = soe::kErrNoUnit; return {}; }
        else {
          const auto b = text_list(*idn.unit);
          out.insert(out.end(), b.begin(), b.end());
        }
        break;
      case soe::kMinimum:
        if (!idn.minimum) { error = soe::kErrNoMinimum; return {}; }
        out.insert(out.end(), idn.minimum->begin(), idn.minimum->end());
        break;
      case soe::kMaximum:
        if (!idn.maximum) { error = soe::kErrNoMaximum; return {}; }
        out.insert(out.end(), idn.maximum->begin(), idn.maximum->end());
        break;
      case soe::kValue: {
        const auto b = value_bytes(idn.value);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case soe::kDefault: {
        // Without a stored default, the current value is returned as the default.
        const auto b = value_bytes(idn.default_value ? *idn.default_value : idn.value);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
    }
  }
  return out;
}

// Returns 0 on success or an SoE error code, and changes nothing unless every check passes.
uint16_t SoeServer::write(IdnSet& idns, uint8_t elements, uint16_t number, const std::vector<uint8_t>& data,
                          uint8_t state) {
  auto it = idns.find(number);
  if (it == idns.end()) return soe::kErrNoIdn;
  Idn& idn = it->second;
  // Any element mask other than exactly 0x40 is refused. For name (0x02, k=1) the code is 0x2004,
  // for default (0x80, k=7) it is 0x8004, and a mask with only the data-state bit, no bits, or
  // 0x41 falls through to 0x1009.
  if (elements != soe::kValue) {
    // Only the value is writable; the code names the first other element.
    for (int k = 1; k < 8; ++k)
      if (elements & (1u << k) && (1u << k) != soe::kValue) return static_cast<uint16_t>(((k + 1) << 12) | 0x004);
    return 0x1009;  // data state
  }
  // Protection 0x7 refuses the write in every state; otherwise the state's bit from protect_bit
  // decides.
  const uint8_t protect = (idn.attribute >> soe::kAttrProtectShift) & 0x07;
  if (protect == 0x07) return soe::kErrReadOnly;
  if (protect & protect_bit(state)) return soe::kErrProtected;
  std::vector<uint8_t> value;
  // Only the current-length word of the header is used, the sent maximum is ignored, and bytes
  // beyond header plus current length are discarded. For example, 02 00 02 00 33 00 stores one
  // element, IDN 51.
  if (idn.list()) {
    if (data.size() < soe::kListHeaderBytes) return soe::kErrTooShort;
    const uint16_t current = load_le16(data.data());
    if (data.size() < static_cast<std::size_t>(soe::kListHeaderBytes) + current) return soe::kErrTooShort;
    if (current > idn.max_list_bytes) return soe::kErrTooLong;
    if (current % idn.element_bytes() != 0) return soe::kErrInvalid;
    value.assign(data.begin() + soe::kListHeaderBytes, data.begin() + soe::kListHeaderBytes + current);
    // The AT and MDT lists may name only IDNs present in this drive's set.
    if (number == soe::kIdnAtList || number == soe::kIdnMdtList) {
      // Only parameters the drive has may travel as process data.
      for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        if (!idns.count(load_le16(value.data() + i))) return soe::kErrInvalid;
    }
  } else {
    // Fixed-length data must match the element size exactly before the unsigned limit checks run.
    if (data.size() < idn.element_bytes()) return soe::kErrTooShort;
    if (data.size() > idn.element_bytes()) return soe::kErrTooLong;
    value = data;
    if (idn.minimum && unsigned_value(value) < unsigned_value(*idn.minimum)) return soe::kErrBelowMinimum;
    if (idn.maximum && unsigned_value(value) > unsigned_value(*idn.maximum)) return soe::kErrAboveMaximum;
  }
  // changed_ is set even when the new bytes equal the old ones.
  idn.value = std::move(value);
  changed_ = true;
  return 0;
}

// The flags byte supplies the opcode (low three bits) and the drive number (top three bits). Input
// shorter than the 4-byte header gets no reply at all.
std::vector<std::vector<uint8_t>> SoeServer::request(const uint8_t* p, std::size_t length, uint8_t state,
                                                     std::size_t read_mailbox) {
  std::vector<std::vector<uint8_t>> replies;
  if (length < soe::kHeaderBytes) return replies;
  const uint8_t flags = p[soe::kFlags];
  const uint8_t opcode = flags & soe::kOpcodeMask;
  const uint8_t drive_no = static_cast<uint8_t>(flags >> soe::kDriveShift);
  const uint8_t elements = p[soe::kElements];
  const uint16_t idn_field = load_le16(p + soe::kIdn);
  // Replies echo the request's elements byte and drive number.
  auto header = [&](uint8_t op, uint8_t extra, uint16_t idn) {
    std::vector<uint8_t> h(soe::kHeaderBytes);
    h[soe::kFlags] = static_cast<uint8_t>(op | extra | (drive_no << soe::kDriveShift));
    h[soe::kElements] = elements;
    store_le16(h.data() + soe::kIdn, idn);
    return h;
  };
  // Error replies are 6 bytes: the header with the error bit, then the code little-endian.
  auto error_reply = [&](uint8_t op, uint16_t idn, uint16_t code) {
    std::vector<uint8_t> r = header(op, soe::kError, idn);
    r.resize(soe::kHeaderBytes + 2);
    store_le16(r.data() + soe::kHeaderBytes, code);
    return r;
  };
  IdnSet* idns = drive(drive_no);
  switch (opcode) {
    case soe::kReadRequest: {
      if (!idns) {
        replies.push_back(error_reply(soe::kReadResponse, idn_field, soe::kErrNoIdn));
        break;
      }
      uint16_t error = 0;
      const std::vector<uint8_t> data = read(*idns, flags, elements, idn_field, error);
      if (error) {
        replies.push_back(error_reply(soe::kReadResponse, idn_field, error));
        break;
      }
      // Reserves 6 bytes for the mailbox header plus the 4-byte SoE header, and allows at least 2
      // data bytes per fragment. With a 128-byte read mailbox, room is 118, so 300 bytes go out as
      // 3 fragments: the first two carry the incomplete bit with IDN fields 2 and 1, and the last
      // carries the IDN and 64 bytes. Empty data still yields one header-only reply.
      const std::size_t fixed = 6 + soe::kHeaderBytes;
      const std::size_t room = std::max<std::size_t>(read_mailbox > fixed ? read_mailbox - fixed : 0, 2);
      const std::size_t fragments = data.empty() ? 1 : (data.size() + room - 1) / room;
      for (std::size_t f = 0; f < fragments; ++f) {
        const bool last = f + 1 == fragments;
        std::vector<uint8_t> r = header(soe::kReadResponse, last ? 0 : soe::kIncomplete,
                                        last ? idn_field : static_cast<uint16_t>(fragments - 1 - f));
        const std::size_t from = f * room;
        const std::size_t to = std::min(data.size(), from + room);
        r.insert(r.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
        replies.push_back(std::move(r));
      }
      break;
    }
    // The first fragment fixes the elements. The IDN set used is the one for the drive number in
    // the last fragment's header, and the IDN number also comes from that header.
    case soe::kWriteRequest: {
      if (!write_.active) {
        write_ = Write{};
        write_.active = true;
        write_.drive = drive_no;
        write_.elements = elements;
      }
      write_.data.insert(write_.data.end(), p + soe::kHeaderBytes, p + length);
      if (flags & soe::kIncomplete) break;  // more fragments follow; the IDN field counts them
      // write_ is cleared before write() runs, so the next request starts a new transfer whatever
      // the outcome.
      const Write w = std::move(write_);
      write_ = Write{};
      const uint16_t code = idns ? write(*idns, w.elements, idn_field, w.data, state) : soe::kErrNoIdn;
      if (code)
        replies.push_back(error_reply(soe::kWriteResponse, idn_field, code));
      else
        replies.push_back(header(soe::kWriteResponse, 0, idn_field));
      break;
    }
    // The reply opcode is the request opcode plus one, except opcode 7, which is answered as 7.
    default:
      // Other services are not offered: an error with "no IDN" semantics.
      replies.push_back(error_reply(static_cast<uint8_t>(opcode + 1 <= 7 ? opcode + 1 : opcode), idn_field,
                                    soe::kErrInvalid));
      break;
  }
  return replies;
}

}  // namespace velmora::sim
