// FoE (file access over EtherCAT) for emulated slaves: a file server on
// files held in memory and/or in a folder on disk.
//
// Message (after the mailbox header, type 4): opcode (1 byte: 1 read
// request, 2 write request, 3 data, 4 acknowledge, 5 error, 6 busy), a
// reserved byte, then a 32-bit field: the password in a read or write
// request, the packet number in data and acknowledge, the error code in an
// error; busy carries two 16-bit values in its place, done and entire (in
// that order). What follows: the file name in a request (no terminating
// zero), the file's bytes in data, an optional text in an error.
//
// Data packets carry up to (mailbox size - 12) bytes of the mailbox their
// sender writes into: a full packet means more follow, a shorter one
// (possibly empty) ends the file. Packet numbers start at 1 and step by 1.
// - Write: request -> ack 0 -> data 1 -> ack 1 -> ... -> the last data
//   packet -> its ack. The master sends into the write mailbox, so a packet
//   of (write mailbox - 12) bytes is full. The file is stored when its last
//   packet arrived; a write that ends early leaves the old file.
// - Read: request -> data 1 -> ack 1 -> data 2 -> ... -> the last data
//   packet -> the master's ack (not answered). The server fills its packets
//   to what its read mailbox holds (in BOOT the bootstrap mailbox).
// Recovery: a data packet repeating the one acknowledged last is
// acknowledged again and not stored (the master lost the ack); an
// acknowledge repeating the previous one brings the last data packet again
// (the master lost it). A new request abandons the transfer in progress; an
// error from the master ends it without reply.
//
// Checks of a request, in this order; the first that fails is answered with
// its error code and text:
// - the name is a plain file name: empty or with a NUL byte 0x8004 Illegal;
//   with '/' or '\', or "." or "..", 0x8002 Access denied. Nothing outside
//   the folder is ever reached: a name has no directory part, and a name
//   that is a symbolic link (or not a regular file) in the folder is
//   refused with access denied;
// - a refusal configured for the file, else for every file (any code);
// - files matching a `boot_only` pattern are served in BOOT only (0x8008
//   Bootstrap only otherwise); with `boot_strict`, BOOT serves those files
//   only (0x8009 Not bootstrap for the others);
// - with a password configured, a request carrying another one is refused
//   with 0x800A No rights: the requester lacks the right to this file,
//   which is not the file's own protection (Access denied is kept for
//   names that would leave the folder);
// - a read of a missing file: 0x8001 Not found.
// During a write: a data packet with an unexpected number ends the write
// with 0x8005 Packet number wrong; bytes beyond `max_file_bytes`, or a file
// that cannot be stored, with 0x8003 Disk full. A message that fits no
// transfer (data without a write, an ack without a read, busy or an unknown
// opcode from the master) is answered with 0x8004 Illegal.
//
// Busy: a write's data packet may be answered with busy (done, entire)
// instead of an ack; the master sends the same packet again. Configurable:
// the first data packet once, every n-th data packet once, or every data
// packet arriving within a time after the write request (as while the
// device erases its flash; done/entire then tell the elapsed part of that
// time in percent). Per-packet busy reports done 0 of entire 100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sim {

namespace foe {
inline constexpr int kHeaderBytes = 6;
inline constexpr int kOpcode = 0;
inline constexpr int kReserved = 1;
inline constexpr int kValue = 2;       // 4 bytes: password, packet number or error code
inline constexpr int kBusyDone = 2;    // 2 bytes
inline constexpr int kBusyEntire = 4;  // 2 bytes
// A data packet's bytes: the mailbox less the mailbox and FoE headers.
inline constexpr std::size_t kPacketOverhead = 6 + kHeaderBytes;
enum Opcode : uint8_t {
  kReadRequest = 1,
  kWriteRequest = 2,
  kData = 3,
  kAck = 4,
  kError = 5,
  kBusy = 6,
};
enum ErrorCode : uint32_t {
  kErrNotDefined = 0x8000,
  kErrNotFound = 0x8001,
  kErrAccessDenied = 0x8002,
  kErrDiskFull = 0x8003,
  kErrIllegal = 0x8004,
  kErrPacketNumber = 0x8005,
  kErrAlreadyExists = 0x8006,
  kErrNoUser = 0x8007,
  kErrBootstrapOnly = 0x8008,
  kErrNotBootstrap = 0x8009,
  kErrNoRights = 0x800A,
  kErrProgram = 0x800B,
};
// The text an error reply carries for a code ("" for codes without one).
std::string_view error_text(uint32_t code);
inline constexpr uint64_t kDefaultMaxFileBytes = 16u << 20;
}  // namespace foe

// The FoE header: opcode and the 32-bit field (busy: done | entire << 16).
struct FoeHeader {
  uint8_t opcode = 0;
  uint32_t value = 0;

  static constexpr int kBytes = foe::kHeaderBytes;
  bool operator==(const FoeHeader&) const = default;
  static FoeHeader busy(uint16_t done, uint16_t entire) {
    return {foe::kBusy, static_cast<uint32_t>(done) | (static_cast<uint32_t>(entire) << 16)};
  }
  uint16_t done() const { return static_cast<uint16_t>(value); }
  uint16_t entire() const { return static_cast<uint16_t>(value >> 16); }
  // Writes kBytes bytes (the reserved byte 0).
  void encode(uint8_t* out) const;
  // Reads kBytes bytes.
  static FoeHeader decode(const uint8_t* in);
};

struct FoeBusy {
  // The first data packet of each write is answered busy once.
  bool first = false;
  // Data packets n, 2n, 3n, ... of a write are answered busy once each (0: never).
  uint32_t every = 0;
  // Data packets arriving within this time after the write request are
  // answered busy (0: never).
  int64_t after_request_ns = 0;
};

// The files and behaviour of an FoE server (part of DeviceConfig).
struct FoeConfig {
  // Files in memory by name.
  std::map<std::string, std::vector<uint8_t>> files;
  // A folder on disk (empty: none). Files in memory shadow it; a write goes
  // to memory when the file is there or when there is no folder, else to
  // the folder.
  std::string folder;
  // Requests must carry this password (unset: any).
  std::optional<uint32_t> password;
  uint64_t max_file_bytes = foe::kDefaultMaxFileBytes;
  FoeBusy busy;
  // Requests refused with a given error code: of every file, or per file
  // (the per-file code wins).
  std::optional<uint32_t> refuse_all;
  std::map<std::string, uint32_t> refuse;
  // Patterns (`*` any run of characters, `?` one character) of the files
  // served in BOOT only.
  std::vector<std::string> boot_only;
  // In BOOT, only files matching `boot_only` are served.
  bool boot_strict = false;
};

// Faults of the server, to test how a master copes. Packet numbers count
// from 1; 0 switches a fault off. The numbered faults strike once.
struct FoeFaults {
  // Read: data packet n is not sent (the server believes it did).
  uint32_t lose_data_reply = 0;
  // Write: the ack of data packet n is not sent (the packet is stored).
  uint32_t lose_ack = 0;
  // After n data packets of a file (sent in a read, acknowledged in a
  // write), the server answers no FoE message until the next request.
  uint32_t stop_after = 0;
  // Read: data packet n carries the number n + 1.
  uint32_t wrong_packet_number = 0;
  // Reads never end: after the file come full packets of zeros.
  bool endless = false;
  // Error replies claim a mailbox length that cuts their text in half; the
  // rest of the text lies beyond that length in the mailbox.
  bool truncated_error_text = false;
};

struct FoeStats {
  uint64_t read_requests = 0, write_requests = 0;
  uint64_t data_received = 0, data_sent = 0;  // data packets (repeats included)
  uint64_t acks_received = 0, acks_sent = 0;
  uint64_t busy_sent = 0;
  uint64_t errors_received = 0, errors_sent = 0;
  uint64_t files_read = 0, files_written = 0;  // transfers completed
  uint64_t withheld = 0;                       // replies a fault kept back
};

// One FoE message as the server saw or sent it.
struct FoePacket {
  bool from_master = false;
  uint8_t opcode = 0;
  uint32_t value = 0;   // the header's 32-bit field
  uint32_t bytes = 0;   // after the FoE header
};

class FoeServer {
 public:
  // What the server needs to know about its slave for one message.
  struct Context {
    uint8_t state = 2;              // AL state
    std::size_t write_mailbox = 0;  // bytes of the write mailbox (master -> slave)
    std::size_t read_mailbox = 0;   // bytes of the read mailbox (slave -> master)
    int64_t now_ns = 0;
  };
  struct Reply {
    std::vector<uint8_t> data;  // FoE header and what follows
    // When set, the mailbox header claims this length instead of data's.
    std::optional<uint16_t> length_claim;
  };
  // The packets seen and sent are kept for tests, the newest this many.
  static constexpr std::size_t kPacketLog = 4096;

  explicit FoeServer(FoeConfig config = {});

  // Handles an FoE message (the bytes after the mailbox header, as many as
  // the mailbox length claims). Returns the reply, or nothing when none is
  // due (or a fault keeps it back).
  std::optional<Reply> request(const Context& ctx, const uint8_t* foe, std::size_t length);
  // Abandons a transfer in progress (state changes, power-up).
  void reset();

  FoeFaults& faults() { return faults_; }
  const FoeStats& stats() const { return stats_; }
  const std::deque<FoePacket>& packets() const { return packets_; }

  // A file as a read would find it, nullopt when missing or refused by the
  // folder's rules.
  std::optional<std::vector<uint8_t>> file(const std::string& name) const;
  // Every file: the folder's regular files and those in memory.
  std::map<std::string, std::vector<uint8_t>> files() const;
  // Puts a file into memory, as the device's application would.
  void set_file(const std::string& name, std::vector<uint8_t> data);
  // 0 when `name` is a plain file name, else the error code a request for it gets.
  static uint32_t check_name(std::string_view name);

 private:
  using Content = std::shared_ptr<const std::vector<uint8_t>>;
  struct Transfer {
    enum Kind { kNone, kWrite, kRead } kind = kNone;
    std::string name;
    uint32_t packets = 0;     // data packets stored (write) or sent (read)
    // write
    std::vector<uint8_t> data;
    uint32_t acked = 0;       // the last packet acknowledged
    bool stored = false;      // the last packet arrived and the file is stored
    uint32_t busy_for = 0;    // the packet last answered busy, whose repeat is taken
    int64_t started_ns = 0;
    // read
    Content content;
    uint32_t sent = 0;        // the last data packet sent
    std::size_t start = 0;    // where it began in the file
    std::size_t length = 0;   // its bytes
    bool last = false;        // it ended the file
  };

  std::optional<Reply> start_read(const Context& ctx, const std::string& name, uint32_t password);
  std::optional<Reply> start_write(const Context& ctx, const std::string& name, uint32_t password);
  std::optional<Reply> data(const Context& ctx, uint32_t number, const uint8_t* bytes, std::size_t length);
  std::optional<Reply> ack(const Context& ctx, uint32_t number);
  uint32_t check_request(const Context& ctx, const std::string& name, uint32_t password) const;
  // The data packet `number` of the read, from `start` of the file.
  std::optional<Reply> send_data(const Context& ctx, uint32_t number, std::size_t start);
  std::optional<Reply> error(const Context& ctx, uint32_t code);
  // A reply: the header, `length` bytes, zeros up to `padded` bytes.
  std::optional<Reply> send(FoeHeader header, const uint8_t* bytes = nullptr, std::size_t length = 0,
                            std::size_t padded = 0);
  uint32_t store(const std::string& name, std::vector<uint8_t> data);
  Content find(const std::string& name) const;
  std::string folder_path(const std::string& name) const;
  void log(bool from_master, const FoeHeader& h, std::size_t bytes);

  FoeConfig config_;
  std::map<std::string, Content> memory_;
  Transfer transfer_;
  bool silent_ = false;  // a fault stopped the answers until the next request
  FoeFaults faults_;
  FoeStats stats_;
  std::deque<FoePacket> packets_;
};

}  // namespace velmora::sim
