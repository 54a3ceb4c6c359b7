// SDO information (CoE service 8) for emulated slaves: the device tells a
// master which objects its dictionary holds and describes each object and
// entry, from the dictionary alone.
//
// A message, after the 6-byte mailbox header: the CoE header (2 bytes,
// service 8 in bits 12-15), the SDO information header (4 bytes: opcode in
// bits 0-6 and "incomplete" in bit 7 of the first byte, a reserved byte, the
// number of fragments still to come), then the service data:
// - 1 object list request: the list type (2 bytes): 0 the lengths of the
//   five lists, 1 all objects, 2 objects with entries mappable into RxPDOs,
//   3 into TxPDOs, 4 objects stored for device replacement, 5 startup
//   parameters.
// - 2 object list response: the list type, then the indexes in ascending
//   order (list type 0: the five lengths, in the order of the types).
// - 3 object description request: the index. 4 response: index, data type,
//   highest subindex, object code (7 VAR, 8 ARRAY, 9 RECORD), then the name
//   (no terminating zero: the message ends where the name does).
// - 5 entry description request: index, subindex, value info (bit 3 unit,
//   bit 4 default, bit 5 minimum, bit 6 maximum: the values wanted; bits 0-2
//   are reserved, access rights, category and mapping always come in the
//   object access word). 6 response: index, subindex, value info (the
//   values that follow: those asked for that the entry has), data type, bit
//   length, object access (bits 0-5 read and write in PRE-OP, SAFE-OP, OP,
//   bit 6 RxPDO mappable, bit 7 TxPDO mappable, bit 8 backup, bit 9
//   settings), then unit (2 bytes), default, minimum and maximum (each of
//   the entry's size) as value info says, then the name.
// - 7 error: the abort code (4 bytes): 0x06020000 no such object, 0x06090011
//   no such subindex, 0x05040001 an opcode that is no request, 0x08000000 a
//   list type that does not exist.
//
// A reply longer than the read mailbox goes out in fragments: each but the
// last with the incomplete bit, the fragments left counting down to 0 in
// the last. The service data is cut where a fragment is full (on a 2-byte
// boundary), so the later fragments of a list carry indexes only. The
// device sends a fragment once the master has read the one before; a new
// SDO information request ends a reply still going out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/coe.h"
#include "sim/mailbox.h"

namespace velmora::sim {

namespace sdoinfo {
enum Opcode : uint8_t {
  kListRequest = 1,
  kListResponse = 2,
  kObjectRequest = 3,
  kObjectResponse = 4,
  kEntryRequest = 5,
  kEntryResponse = 6,
  kError = 7,
};
enum ListType : uint16_t {
  kListLengths = 0,
  kListAll = 1,
  kListRxMappable = 2,
  kListTxMappable = 3,
  kListBackup = 4,
  kListSettings = 5,
};
inline constexpr int kListTypes = 5;  // the lists whose lengths type 0 gives
// Value info: the optional values of an entry description.
inline constexpr uint8_t kValueUnit = 0x08;
inline constexpr uint8_t kValueDefault = 0x10;
inline constexpr uint8_t kValueMinimum = 0x20;
inline constexpr uint8_t kValueMaximum = 0x40;
// Object access bits above the access rights (sim/coe.h coe::Access).
inline constexpr uint16_t kAccessRxMappable = 0x0040;
inline constexpr uint16_t kAccessTxMappable = 0x0080;
inline constexpr uint16_t kAccessBackup = 0x0100;
inline constexpr uint16_t kAccessSettings = 0x0200;
inline constexpr int kUnitBytes = 2;

// The SDO information header (behind the CoE header).
struct Header {
  uint8_t opcode = 0;
  bool incomplete = false;
  uint16_t fragments_left = 0;

  static constexpr int kBytes = 4;
  bool operator==(const Header&) const = default;
  void encode(uint8_t* out) const;
  static Header decode(const uint8_t* in);
};
// CoE header and SDO information header: where the service data starts.
inline constexpr int kServiceData = coe::kHeaderBytes + Header::kBytes;

// Object list request: the list type. The response starts the same way.
struct ListRequest {
  uint16_t list_type = 0;

  static constexpr int kBytes = 2;
  bool operator==(const ListRequest&) const = default;
  void encode(uint8_t* out) const;
  static ListRequest decode(const uint8_t* in);
};

// Object description request: the index.
struct ObjectRequest {
  uint16_t index = 0;

  static constexpr int kBytes = 2;
  bool operator==(const ObjectRequest&) const = default;
  void encode(uint8_t* out) const;
  static ObjectRequest decode(const uint8_t* in);
};

// Object description response, before the name.
struct ObjectDescription {
  uint16_t index = 0;
  uint16_t data_type = 0;
  uint8_t max_subindex = 0;
  uint8_t object_code = 0;

  static constexpr int kBytes = 6;
  bool operator==(const ObjectDescription&) const = default;
  void encode(uint8_t* out) const;
  static ObjectDescription decode(const uint8_t* in);
};

// Entry description request.
struct EntryRequest {
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint8_t value_info = 0;

  static constexpr int kBytes = 4;
  bool operator==(const EntryRequest&) const = default;
  void encode(uint8_t* out) const;
  static EntryRequest decode(const uint8_t* in);
};

// Entry description response, before the optional values and the name.
struct EntryDescription {
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint8_t value_info = 0;
  uint16_t data_type = 0;
  uint16_t bit_length = 0;
  uint16_t object_access = 0;

  static constexpr int kBytes = 10;
  bool operator==(const EntryDescription&) const = default;
  void encode(uint8_t* out) const;
  static EntryDescription decode(const uint8_t* in);
};

// Error: the abort code.
inline constexpr int kErrorBytes = 4;
}  // namespace sdoinfo

// Faults of the SDO information server, to test how a master copes. They
// stay until changed.
struct SdoInfoFaults {
  // Object lists never end: fragments left never reaches 0 and, once the
  // indexes are all sent, they come again from the first.
  bool endless_list = false;
  // The first message of replies with this opcode (2, 4 or 6; 0: none)
  // claims a mailbox length that ends in the middle of the fixed part of its
  // service data (the bytes behind it are still in the mailbox).
  uint8_t short_reply = 0;
  // Entry descriptions describe the next subindex (the one asked for + 1,
  // when the object has it) and name it.
  bool other_subindex = false;
  // Object and entry names are given out with this many characters (0: as
  // the dictionary has them): longer ones are cut, shorter ones go on with
  // a space and the digits "0123456789" over and over.
  uint16_t name_length = 0;
  // Requests with this opcode (1, 3 or 5; 0: none), for this index and
  // subindex when given, are answered with an SDO information error.
  uint8_t error_request = 0;
  std::optional<uint16_t> error_index;
  std::optional<uint8_t> error_subindex;
  uint32_t error_code = coe::kAbortGeneral;
};

class SdoInfoServer {
 public:
  // Handles a request: `coe_data` is the CoE part of the message (from the
  // CoE header on, `length` bytes as the mailbox length claims, bounded by
  // what arrived). Returns the reply's first message (mailbox header
  // included, counter 0), or nothing when the request is too short for its
  // header or service data. `read_mailbox` is the size of the read mailbox.
  std::optional<MailboxMessage> request(const ObjectDictionary& od, const uint8_t* coe_data, std::size_t length,
                                        std::size_t read_mailbox);
  // Whether fragments of a reply are still to go out, and the next one.
  bool pending() const { return reply_.has_value(); }
  MailboxMessage next_fragment();
  void reset() { reply_.reset(); }
  SdoInfoFaults& faults() { return faults_; }

 private:
  struct Reply {
    uint8_t opcode = 0;
    std::vector<uint8_t> data;  // the service data of the whole reply
    std::size_t sent = 0;       // bytes of `data` gone out
    std::size_t room = 0;       // service data bytes per fragment
    bool endless = false;       // starts over at `restart` instead of ending
    std::size_t restart = 0;
  };
  // Starts a reply of `data` and gives its first message; `fixed_bytes` is
  // the fixed part of the service data (what a short reply cuts into).
  MailboxMessage start(uint8_t opcode, std::vector<uint8_t> data, std::size_t read_mailbox,
                       std::size_t fixed_bytes, bool endless = false);
  MailboxMessage error(uint32_t code, std::size_t read_mailbox);
  MailboxMessage fragment();
  std::vector<uint8_t> object_list(const ObjectDictionary& od, uint16_t list_type) const;
  std::vector<uint8_t> object_description(const OdObject& o) const;
  // `e` described under subindex `named` (the entry's own but for a fault).
  std::vector<uint8_t> entry_description(const OdObject& o, const OdEntry& e, uint8_t named,
                                         uint8_t value_info) const;
  std::string name(const std::string& given) const;
  bool fails(uint8_t opcode, std::optional<uint16_t> index, std::optional<uint8_t> subindex) const;

  std::optional<Reply> reply_;
  SdoInfoFaults faults_;
};

}  // namespace velmora::sim
