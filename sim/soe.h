// SoE (servo drive profile over EtherCAT) for emulated drives: parameters
// (IDNs) with their elements, read and written through the mailbox.
//
// Header (4 bytes): byte 0 opcode (bits 0-2: 1 read request, 2 read
// response, 3 write request, 4 write response, 5 notification, 6 slave
// info), incomplete (bit 3, fragments follow), error (bit 4), drive number
// (bits 5-7); byte 1 the elements (0x01 data state, 0x02 name, 0x04
// attribute, 0x08 unit, 0x10 minimum, 0x20 maximum, 0x40 value, 0x80
// default); bytes 2-3 the IDN, or while incomplete the number of fragments
// still to come. Replies that do not fit the read mailbox go out as
// fragments, one after the other, without further requests; a fragmented
// write is answered after its last fragment. Errors: the error bit and a
// 2-byte error code after the header (0x1001 no such IDN, 0x2001 no name,
// 0x4001 no unit, 0x5001 no minimum, 0x6001 no maximum, 0x7002 data too
// short, 0x7003 data too long, 0x7004 data cannot be changed, 0x7005 write
// protected in this state, 0x7006 below the minimum, 0x7007 above the
// maximum, 0x7008 invalid data; 0xn004 for other elements that cannot be
// written).
//
// Attribute (element 0x04): bits 0-15 conversion factor, bits 16-17 length
// code (elements of 1 << code bytes), bit 18 variable length (a list),
// bit 19 procedure command, bits 20-22 display format, bits 24-27 decimal
// places, bits 28-30 write protected in PRE-OP, SAFE-OP, OP.
//
// Lists (name, unit, variable-length values): 2 bytes current length in
// bytes, 2 bytes maximum length, then the data.
//
// Process data: the drive's outputs (MDT) are the drive control word
// (S-0-0134, 2 bytes) followed by the IDNs listed in S-0-0024; its inputs
// (AT) the drive status word (S-0-0135) followed by the IDNs in S-0-0016.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim {

namespace soe {
inline constexpr int kHeaderBytes = 4;
inline constexpr int kFlags = 0;
inline constexpr int kElements = 1;
inline constexpr int kIdn = 2;  // 2 bytes
inline constexpr uint8_t kOpcodeMask = 0x07;
inline constexpr uint8_t kIncomplete = 0x08;
inline constexpr uint8_t kError = 0x10;
inline constexpr int kDriveShift = 5;
enum Opcode : uint8_t {
  kReadRequest = 1,
  kReadResponse = 2,
  kWriteRequest = 3,
  kWriteResponse = 4,
  kNotification = 5,
  kSlaveInfo = 6,
};
enum Element : uint8_t {
  kDataState = 0x01,
  kName = 0x02,
  kAttribute = 0x04,
  kUnit = 0x08,
  kMinimum = 0x10,
  kMaximum = 0x20,
  kValue = 0x40,
  kDefault = 0x80,
};
inline constexpr int kListHeaderBytes = 4;  // current length, maximum length
inline constexpr int kAttrLengthShift = 16;
inline constexpr uint32_t kAttrLengthMask = 0x3;
inline constexpr uint32_t kAttrVariable = 1u << 18;
inline constexpr uint32_t kAttrCommand = 1u << 19;
inline constexpr int kAttrProtectShift = 28;  // bits 28-30: PRE-OP, SAFE-OP, OP
inline constexpr uint16_t kErrNoIdn = 0x1001;
inline constexpr uint16_t kErrNoName = 0x2001;
inline constexpr uint16_t kErrNoUnit = 0x4001;
inline constexpr uint16_t kErrNoMinimum = 0x5001;
inline constexpr uint16_t kErrNoMaximum = 0x6001;
inline constexpr uint16_t kErrTooShort = 0x7002;
inline constexpr uint16_t kErrTooLong = 0x7003;
inline constexpr uint16_t kErrReadOnly = 0x7004;
inline constexpr uint16_t kErrProtected = 0x7005;
inline constexpr uint16_t kErrBelowMinimum = 0x7006;
inline constexpr uint16_t kErrAboveMaximum = 0x7007;
inline constexpr uint16_t kErrInvalid = 0x7008;
inline constexpr uint16_t kIdnControlWord = 134;
inline constexpr uint16_t kIdnStatusWord = 135;
inline constexpr uint16_t kIdnAtList = 16;
inline constexpr uint16_t kIdnMdtList = 24;
inline constexpr uint16_t kIdnAllIdns = 17;

// An attribute for fixed-length data of `bytes` (1, 2, 4, 8) or for a list
// of such elements; `protect` is bits 28-30 (0x7: never writable).
uint32_t attribute(uint32_t element_bytes, bool list, uint8_t protect = 0, uint8_t decimals = 0,
                   uint8_t display = 0);
}  // namespace soe

struct Idn {
  uint16_t number = 0;  // bit 15: P (product), bits 12-14 parameter set, bits 0-11 number
  std::string name;
  uint32_t attribute = 0;
  std::optional<std::string> unit;
  std::optional<std::vector<uint8_t>> minimum, maximum, default_value;
  // Fixed length: element_bytes() bytes; a list: the elements (no length words).
  std::vector<uint8_t> value;
  uint16_t max_list_bytes = 0;

  bool list() const { return attribute & soe::kAttrVariable; }
  uint32_t element_bytes() const { return 1u << ((attribute >> soe::kAttrLengthShift) & soe::kAttrLengthMask); }
};

// The IDNs of one drive.
using IdnSet = std::map<uint16_t, Idn>;

// A drive's default parameters: cycle time (S-0-0001), telegram type
// (S-0-0015), the AT and MDT lists (16, 24: position feedback S-0-0051 and
// position command S-0-0047), the list of all IDNs (17), the configurable
// data lists (187, 188), velocity command/feedback (36, 40), control and
// status word (134, 135).
IdnSet default_drive_idns();

class SoeServer {
 public:
  explicit SoeServer(std::vector<IdnSet> drives = {default_drive_idns()});

  // Handles a request (the bytes after the mailbox header, as many as the
  // mailbox length claims). Returns the SoE data of the replies (one, or the
  // fragments in order; none while a fragmented write goes on).
  std::vector<std::vector<uint8_t>> request(const uint8_t* soe, std::size_t length, uint8_t state,
                                            std::size_t read_mailbox);
  IdnSet* drive(int number);
  int drives() const { return static_cast<int>(drives_.size()); }
  void reset() { write_ = Write{}; }
  // Whether a write changed a parameter since the last call.
  bool take_changed() {
    const bool c = changed_;
    changed_ = false;
    return c;
  }

 private:
  struct Write {
    bool active = false;
    uint8_t drive = 0;
    uint8_t elements = 0;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> read(IdnSet& idns, uint8_t flags, uint8_t elements, uint16_t number, uint16_t& error);
  uint16_t write(IdnSet& idns, uint8_t elements, uint16_t number, const std::vector<uint8_t>& data,
                 uint8_t state);

  std::vector<IdnSet> drives_;
  Write write_;
  bool changed_ = false;
};

}  // namespace velmora::sim
