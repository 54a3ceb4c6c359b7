// CoE (CANopen over EtherCAT) for emulated slaves: an object dictionary and
// the SDO server that a slave's application runs on it.
//
// The server answers as a device does, from the dictionary alone:
// - SDO download (expedited, normal, segmented) and upload (expedited for 1-4
//   bytes with the size code, normal with the first data in the initiate
//   response and the rest in segments of the read mailbox's size; a segment
//   carries at least 7 bytes, shorter data is padded and the unused bytes
//   coded), with toggle checks;
// - complete access (command bit 4) from subindex 0 (subindex 0 travels as
//   16 bits) or 1, for arrays and records, entries packed by bit length
//   (entries of 8 bits and more on byte boundaries);
// - access rights per state (read/write in PRE-OP, SAFE-OP, OP);
// - the abort codes of the standard where a device gives them: 0x06020000
//   no such object, 0x06090011 no such subindex, 0x06010001 write-only,
//   0x06010002 read-only, 0x08000022 not in this state, 0x06070010 length
//   does not match, 0x06070012 too long, 0x05030000 toggle not alternated,
//   0x05040001 unknown or unexpected command, 0x06010000 complete access
//   not supported, and for PDO configuration 0x06010003 (subindex 0 must be
//   0 to write entries), 0x06090030/0x06090031 (assignment or count out of
//   range), 0x06040041 (cannot be mapped), 0x06040042 (PDO too long), and
//   whatever the application's value check answers (SdoContext::check_value,
//   e.g. 0x06090030-0x06090032 for a value out of range);
// - emergencies (service 1: error code, error register, 5 bytes).
//
// The PDO objects a device offers (0x1C00 sync manager types, 0x1C10 + n PDO
// assignment of sync manager n, 0x1600-0x17FF RxPDO and 0x1A00-0x1BFF TxPDO
// mappings) are ordinary objects; the server checks writes to them as above
// and the device derives its process data layout from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim {

namespace coe {
inline constexpr int kHeaderBytes = 2;  // number bits 0-8, service bits 12-15
inline constexpr int kServiceShift = 12;
enum Service : uint8_t {
  kEmergency = 1,
  kSdoRequest = 2,
  kSdoResponse = 3,
  kSdoInfo = 8,
};
// SDO part after the CoE header.
inline constexpr int kCommand = 0;
inline constexpr int kIndex = 1;     // 2 bytes
inline constexpr int kSubindex = 3;
inline constexpr int kData = 4;      // 4 bytes: expedited data, size, or abort code
inline constexpr int kInitiateBytes = 8;
inline constexpr int kSegmentData = 1;  // segments: data after the command byte
inline constexpr int kMinSegmentData = 7;
// Command byte.
inline constexpr int kSpecifierShift = 5;
inline constexpr uint8_t kSizeIndicated = 0x01;
inline constexpr uint8_t kExpedited = 0x02;
inline constexpr int kSizeCodeShift = 2;          // initiate: 4 - bytes, bits 2-3
inline constexpr uint8_t kCompleteAccess = 0x10;
inline constexpr uint8_t kToggle = 0x10;
inline constexpr uint8_t kLastSegment = 0x01;
inline constexpr int kUnusedShift = 1;            // segments: unused bytes, bits 1-3
inline constexpr uint8_t kUnusedMask = 0x07;
// Client (request) specifiers.
inline constexpr uint8_t kCcsDownloadSegment = 0;
inline constexpr uint8_t kCcsInitiateDownload = 1;
inline constexpr uint8_t kCcsInitiateUpload = 2;
inline constexpr uint8_t kCcsUploadSegment = 3;
inline constexpr uint8_t kCcsAbort = 4;
// Server (response) commands.
inline constexpr uint8_t kScsUploadSegment = 0x00;
inline constexpr uint8_t kScsDownloadSegment = 0x20;
inline constexpr uint8_t kScsInitiateUpload = 0x40;
inline constexpr uint8_t kScsInitiateDownload = 0x60;
inline constexpr uint8_t kAbort = 0x80;
// Emergency data after the CoE header.
inline constexpr int kEmergencyCode = 0;      // 2 bytes
inline constexpr int kEmergencyRegister = 2;
inline constexpr int kEmergencyData = 3;      // 5 bytes
inline constexpr int kEmergencyBytes = 8;

// Abort codes.
inline constexpr uint32_t kAbortToggle = 0x05030000;
inline constexpr uint32_t kAbortCommand = 0x05040001;
inline constexpr uint32_t kAbortUnsupportedAccess = 0x06010000;
inline constexpr uint32_t kAbortWriteOnly = 0x06010001;
inline constexpr uint32_t kAbortReadOnly = 0x06010002;
inline constexpr uint32_t kAbortSubindexZeroFirst = 0x06010003;
inline constexpr uint32_t kAbortNoObject = 0x06020000;
inline constexpr uint32_t kAbortNotMappable = 0x06040041;
inline constexpr uint32_t kAbortPdoTooLong = 0x06040042;
inline constexpr uint32_t kAbortLength = 0x06070010;
inline constexpr uint32_t kAbortTooLong = 0x06070012;
inline constexpr uint32_t kAbortNoSubindex = 0x06090011;
inline constexpr uint32_t kAbortValueRange = 0x06090030;
inline constexpr uint32_t kAbortValueTooHigh = 0x06090031;
inline constexpr uint32_t kAbortValueTooLow = 0x06090032;
inline constexpr uint32_t kAbortGeneral = 0x08000000;
inline constexpr uint32_t kAbortState = 0x08000022;

// Data types (index of the type in the dictionary).
enum DataType : uint16_t {
  kBool = 0x0001,
  kInt8 = 0x0002,
  kInt16 = 0x0003,
  kInt32 = 0x0004,
  kUint8 = 0x0005,
  kUint16 = 0x0006,
  kUint32 = 0x0007,
  kReal32 = 0x0008,
  kVisibleString = 0x0009,
  kOctetString = 0x000A,
  kUnicodeString = 0x000B,
  kDomain = 0x000F,
  kInt24 = 0x0010,
  kReal64 = 0x0011,
  kInt64 = 0x0015,
  kUint24 = 0x0016,
  kUint64 = 0x001B,
  kPdoMapping = 0x0021,  // structure of a PDO mapping record
  kIdentity = 0x0023,    // structure of the identity record
  kBit1 = 0x0030,  // ... kBit8 = 0x0037
};
bool variable_length(uint16_t data_type);

// Access bits of an entry: read and write per state.
enum Access : uint8_t {
  kReadPreOp = 0x01,
  kReadSafeOp = 0x02,
  kReadOp = 0x04,
  kWritePreOp = 0x08,
  kWriteSafeOp = 0x10,
  kWriteOp = 0x20,
  kRo = 0x07,
  kWo = 0x38,
  kRw = 0x3F,
  kRwPreOp = 0x0F,  // readable always, writable in PRE-OP
};
// PDO mapping permission of an entry.
enum Mappable : uint8_t { kNotMappable = 0, kRxMappable = 1, kTxMappable = 2 };

enum ObjectCode : uint8_t { kVar = 7, kArray = 8, kRecord = 9 };
}  // namespace coe

struct OdEntry {
  uint8_t subindex = 0;
  uint16_t data_type = coe::kUint8;
  // Size in bits; for variable-length types the largest size.
  uint32_t bits = 8;
  uint8_t access = coe::kRw;
  uint8_t mappable = coe::kNotMappable;
  std::string name;
  // Current value: (bits + 7) / 8 bytes, or the current length for
  // variable-length types.
  std::vector<uint8_t> value;
  // What the device tells about the entry through SDO information: whether
  // it is stored for device replacement (backup) or is a startup parameter
  // (settings), and its unit, default and limits where it has them (values
  // of the entry's size, little-endian).
  bool backup = false;
  bool settings = false;
  std::optional<uint16_t> unit;
  std::optional<std::vector<uint8_t>> default_value, minimum, maximum;

  uint32_t bytes() const { return (bits + 7) / 8; }
  bool variable() const { return coe::variable_length(data_type); }
};

struct OdObject {
  uint16_t index = 0;
  uint8_t code = coe::kVar;
  // The object's data type as SDO information reports it; 0: that of its
  // entries (a variable's own, an array's elements). Records name their
  // structure (kIdentity, kPdoMapping).
  uint16_t data_type = 0;
  std::string name;
  std::vector<OdEntry> entries;  // by subindex; a VAR has subindex 0 only

  OdEntry* entry(uint8_t subindex);
  const OdEntry* entry(uint8_t subindex) const;
  // Subindex 0 of an array or record: the number of entries in use.
  uint8_t count() const;
};

class ObjectDictionary {
 public:
  // Adds or replaces an object.
  OdObject& add(OdObject object);
  // Shorthands. Values are given little-endian; unset: zeros of the size.
  OdObject& add_var(uint16_t index, const std::string& name, uint16_t data_type, uint32_t bits,
                    uint8_t access, std::vector<uint8_t> value = {}, uint8_t mappable = coe::kNotMappable);
  // An array/record with subindex 0 (UNSIGNED8 = count of entries, access
  // `count_access`) and entries 1..n.
  OdObject& add_array(uint16_t index, const std::string& name, uint16_t data_type, uint32_t bits,
                      uint8_t access, const std::vector<std::vector<uint8_t>>& values,
                      uint8_t count_access = coe::kRo, uint8_t capacity = 0);
  bool remove(uint16_t index) { return objects_.erase(index) > 0; }

  OdObject* find(uint16_t index);
  const OdObject* find(uint16_t index) const;
  OdEntry* entry(uint16_t index, uint8_t subindex);
  const OdEntry* entry(uint16_t index, uint8_t subindex) const;
  const std::map<uint16_t, OdObject>& objects() const { return objects_; }
  bool empty() const { return objects_.empty(); }

  // Unsigned value of an entry (up to 8 bytes), nullopt when missing.
  std::optional<uint64_t> value(uint16_t index, uint8_t subindex) const;
  bool set_value(uint16_t index, uint8_t subindex, uint64_t value);

 private:
  std::map<uint16_t, OdObject> objects_;
};

// A mapped entry of the process data: where its bits lie in a sync
// manager's buffer.
struct PdoMapped {
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint32_t bits = 0;
  uint32_t bit_offset = 0;
};

// What an SDO server needs to know about its slave.
struct SdoContext {
  uint8_t state = 2;             // AL state (PRE-OP, SAFE-OP, OP)
  uint16_t read_mailbox = 0;     // size of the read mailbox (bytes)
  bool complete_access = true;
  // A fault of some slaves: a complete-access upload is the memory image of
  // the object as a 16-bit machine lays it out. Subindex 0 is one byte, not
  // padded to 16 bits; entries of 16 bits or more start at an even byte and
  // land where they belong, but narrower ones follow the count at once (the
  // types of 0x1C00 arrive one byte early).
  bool complete_access_unpadded = false;
  // PDO mappings may be as long as this (bits).
  uint32_t max_pdo_bits = 8 * 1024;
  // The application's check of a value written to an entry (after access
  // and length): the abort code that refuses it, or 0. Unset: any value.
  std::function<uint32_t(uint16_t index, uint8_t subindex, const std::vector<uint8_t>& data)> check_value;
};

// Faults of the SDO server, to test how a master copes.
struct SdoFaults {
  // A segmented upload never sets the last-segment bit (it sends zero bytes
  // once the data ends).
  bool endless_upload = false;
  // Upload segments carry the wrong toggle bit.
  bool wrong_toggle = false;
};

class SdoServer {
 public:
  // Handles the SDO part of a CoE request (after the CoE header, `length`
  // bytes as the mailbox length claims, bounded by what arrived). Returns
  // the CoE data of the reply (CoE header included), or nothing when no
  // reply is due (an abort from the master).
  std::optional<std::vector<uint8_t>> request(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo,
                                              std::size_t length);
  void reset() { transfer_ = Transfer{}; }
  SdoFaults& faults() { return faults_; }

  // Abort code a download of `data` to an entry would give (0: fine);
  // without `ctx` state and access are not checked.
  static uint32_t check_write(const ObjectDictionary& od, uint16_t index, uint8_t subindex,
                              const std::vector<uint8_t>& data, const SdoContext* ctx);

 private:
  struct Transfer {
    enum Kind { kNone, kDownload, kUpload } kind = kNone;
    uint16_t index = 0;
    uint8_t subindex = 0;
    bool complete_access = false;
    std::vector<uint8_t> data;
    std::size_t offset = 0;     // upload: bytes sent
    uint32_t total = 0;         // download: bytes announced
    uint8_t toggle = 0;         // the toggle bit the next segment carries
  };
  std::vector<uint8_t> abort(uint16_t index, uint8_t subindex, uint32_t code);
  std::vector<uint8_t> initiate_download(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo,
                                         std::size_t length);
  std::vector<uint8_t> download_segment(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo,
                                        std::size_t length);
  std::vector<uint8_t> initiate_upload(ObjectDictionary& od, const SdoContext& ctx, const uint8_t* sdo);
  std::vector<uint8_t> upload_segment(const SdoContext& ctx, const uint8_t* sdo);
  uint32_t finish_download(ObjectDictionary& od, const SdoContext& ctx);

  Transfer transfer_;
  SdoFaults faults_;
};

// The CoE data (header included) of an emergency.
std::vector<uint8_t> coe_emergency(uint16_t code, uint8_t error_register, const uint8_t* data5);

// Reads an entry for an upload: the bytes, or an abort code. With complete
// access, the object from `subindex` (0 or 1) on.
uint32_t od_read(const ObjectDictionary& od, const SdoContext* ctx, uint16_t index, uint8_t subindex,
                 bool complete_access, std::vector<uint8_t>& out);
// Writes an entry (or with complete access the object from `subindex`);
// returns the abort code, 0 on success. Nothing changes on failure.
uint32_t od_write(ObjectDictionary& od, const SdoContext* ctx, uint16_t index, uint8_t subindex,
                  bool complete_access, const std::vector<uint8_t>& data);

// The PDO layout of a sync manager by its assignment object 0x1C10 + sm:
// the mapped entries in order; nullopt when the object is missing.
std::optional<std::vector<PdoMapped>> od_pdo_layout(const ObjectDictionary& od, int sync_manager);

// `bits` bits of `src` from bit `at`, packed from bit 0 (bits beyond `src` read 0).
std::vector<uint8_t> get_bits(const std::vector<uint8_t>& src, uint32_t at, uint32_t bits);

}  // namespace velmora::sim
