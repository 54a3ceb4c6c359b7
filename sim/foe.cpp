/*
 * Serves FoE file transfers for an emulated slave: request() decodes one message from the master,
 * dispatches on its opcode and returns the reply for the read mailbox, or no reply. A single
 * Transfer holds the running exchange: for a read, the file content and the number, start and
 * length of the packet last sent; for a write, the bytes received so far and the last number
 * acknowledged. Files are looked up first in the in-memory map, then in the configured folder.
 * Injected faults withhold, renumber or truncate single replies, while stats_ and a bounded packet
 * log record traffic both ways.
 */
#include "sim/foe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/link/wire.h"
#include "sim/registers.h"

namespace velmora::sim {

using wire::load_le32;
using wire::store_le32;

namespace foe {
// Unknown codes give an empty text, so error() then sends a reply with no text bytes.
std::string_view error_text(uint32_t code) {
  switch (code) {
    case kErrNotDefined: return "Not defined";
    case kErrNotFound: return "Not found";
    case kErrAccessDenied: return "Access denied";
    case kErrDiskFull: return "Disk full";
    case kErrIllegal: return "Illegal";
    case kErrPacketNumber: return "Packet number wrong";
    case kErrAlreadyExists: return "Already exists";
    case kErrNoUser: return "No user";
    case kErrBootstrapOnly: return "Bootstrap only";
    case kErrNotBootstrap: return "Not bootstrap";
    case kErrNoRights: return "No rights";
    case kErrProgram: return "Program error";
    default: return "";
  }
}
}  // namespace foe

// The reserved byte is always written as zero and the value is stored little-endian.
void FoeHeader::encode(uint8_t* out) const {
  out[foe::kOpcode] = opcode;
  out[foe::kReserved] = 0;
  store_le32(out + foe::kValue, value);
}

// The reserved byte is not read, so a nonzero one from the master passes unnoticed.
FoeHeader FoeHeader::decode(const uint8_t* in) {
  FoeHeader h;
  h.opcode = in[foe::kOpcode];
  h.value = load_le32(in + foe::kValue);
  return h;
}

namespace {

// `*` matches any run of characters, `?` one character.
bool matches(std::string_view pattern, std::string_view name) {
  // Backtracks only to the latest star: on a mismatch the star absorbs one more name character and
  // matching resumes after it. Example "a*c" against "abbc": the star takes "", then "b", then
  // "bb" before 'c' meets the last character.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The bytes of a packet the mailbox of `mailbox` bytes holds (at least 1,
// so that a tiny mailbox still moves the file along).
std::size_t packet_room(std::size_t mailbox) {
  return mailbox > foe::kPacketOverhead ? mailbox - foe::kPacketOverhead : 1;
}

}  // namespace

// Each configured file becomes a shared const buffer in memory_; config_.files is emptied, so
// memory_ alone holds the contents from here on.
FoeServer::FoeServer(FoeConfig config) : config_(std::move(config)) {
  for (auto& [name, data] : config_.files) memory_[name] = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  config_.files.clear();
}

// Only the transfer and silence end here; statistics, the packet log and pending faults remain.
void FoeServer::reset() {
  transfer_ = Transfer{};
  silent_ = false;
}

uint32_t FoeServer::check_name(std::string_view name) {
  // Separators, "." and ".." are refused so that a name can only denote an entry of the folder
  // itself.
  if (name.empty() || name.find('\0') != std::string_view::npos) return foe::kErrIllegal;
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") return foe::kErrAccessDenied;
  return 0;
}

std::string FoeServer::folder_path(const std::string& name) const { return config_.folder + "/" + name; }

// ---------------------------------------------------------------------------
// Messages

std::optional<FoeServer::Reply> FoeServer::request(const Context& ctx, const uint8_t* foe, std::size_t length) {
  // A message too short for a header gets no reply and leaves the transfer as it is.
  if (length < foe::kHeaderBytes) return std::nullopt;
  const FoeHeader h = FoeHeader::decode(foe);
  const uint8_t* rest = foe + foe::kHeaderBytes;
  const std::size_t rest_length = length - foe::kHeaderBytes;
  log(true, h, rest_length);
  const bool new_request = h.opcode == foe::kReadRequest || h.opcode == foe::kWriteRequest;
  // After a stop_after fault the server ignores everything except a new read or write request.
  if (silent_ && !new_request) {
    if (h.opcode != foe::kError) ++stats_.withheld;  // an error is never answered anyway
    return std::nullopt;
  }
  silent_ = false;
  switch (h.opcode) {
    case foe::kReadRequest:
      ++stats_.read_requests;
      // The name is every byte after the header; the header value carries the password.
      return start_read(ctx, std::string(reinterpret_cast<const char*>(rest), rest_length), h.value);
    case foe::kWriteRequest:
      ++stats_.write_requests;
      return start_write(ctx, std::string(reinterpret_cast<const char*>(rest), rest_length), h.value);
    case foe::kData:
      ++stats_.data_received;
      return data(ctx, h.value, rest, rest_length);
    case foe::kAck:
      ++stats_.acks_received;
      return ack(ctx, h.value);
    case foe::kError:
      ++stats_.errors_received;
      transfer_ = Transfer{};
      return std::nullopt;
    default:  // busy or an unknown opcode: nothing a master sends
      transfer_ = Transfer{};
      return error(ctx, foe::kErrIllegal);
  }
}

// Checks run in a fixed order, so the first failure decides the code: name, per-file refusal,
// refuse_all, boot-only patterns against the AL state, password, then the folder entry's type.
// Example: a boot-only file asked for outside Boot gets kErrBootstrapOnly even with a wrong
// password.
uint32_t FoeServer::check_request(const Context& ctx, const std::string& name, uint32_t password) const {
  if (const uint32_t code = check_name(name)) return code;
  if (auto it = config_.refuse.find(name); it != config_.refuse.end() && it->second != 0) return it->second;
  if (config_.refuse_all && *config_.refuse_all != 0) return *config_.refuse_all;
  const bool boot_file = std::any_of(config_.boot_only.begin(), config_.boot_only.end(),
                                     [&name](const std::string& p) { return matches(p, name); });
  const bool boot = ctx.state == reg::kAlBoot;
  if (boot_file && !boot) return foe::kErrBootstrapOnly;
  if (!boot_file && boot && config_.boot_strict) return foe::kErrNotBootstrap;
  if (config_.password && *config_.password != password) return foe::kErrNoRights;
  if (!memory_.count(name) && !config_.folder.empty()) {
    // Only regular files of the folder itself: never a link out of it.
    std::error_code ec;
    // symlink_status does not follow links; a missing entry passes here, so a write creates it and
    // a read later fails with kErrNotFound.
    const auto type = std::filesystem::symlink_status(folder_path(name), ec).type();
    if (!ec && type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular)
      return foe::kErrAccessDenied;
  }
  return 0;
}

std::optional<FoeServer::Reply> FoeServer::start_read(const Context& ctx, const std::string& name, uint32_t password) {
  transfer_ = Transfer{};
  if (const uint32_t code = check_request(ctx, name, password)) return error(ctx, code);
  Content content = find(name);
  if (!content) return error(ctx, foe::kErrNotFound);
  transfer_.kind = Transfer::kRead;
  transfer_.name = name;
  transfer_.content = std::move(content);
  // A read is answered at once with packet 1 from offset 0.
  return send_data(ctx, 1, 0);
}

std::optional<FoeServer::Reply> FoeServer::start_write(const Context& ctx, const std::string& name, uint32_t password) {
  transfer_ = Transfer{};
  if (const uint32_t code = check_request(ctx, name, password)) return error(ctx, code);
  transfer_.kind = Transfer::kWrite;
  transfer_.name = name;
  transfer_.started_ns = ctx.now_ns;
  // A write is accepted by acknowledging packet 0; started_ns times the busy period that follows.
  return send({foe::kAck, 0});
}

std::optional<FoeServer::Reply> FoeServer::data(const Context& ctx, uint32_t number, const uint8_t* bytes,
                                                std::size_t length) {
  Transfer& t = transfer_;
  if (t.kind != Transfer::kWrite) {
    t = Transfer{};
    return error(ctx, foe::kErrIllegal);
  }
  // A repeat of the last acknowledged packet is acknowledged again without appending its bytes
  // twice.
  if (number != 0 && number == t.acked) return send({foe::kAck, number});  // the master lost the ack
  // Once the file is stored, any further data packet is an error, as is any number other than the
  // next one.
  if (t.stored || number != t.acked + 1) {
    t = Transfer{};
    return error(ctx, foe::kErrPacketNumber);
  }
  // The transfer is dropped before this packet's bytes are kept, and silence begins.
  if (faults_.stop_after != 0 && t.packets >= faults_.stop_after) {
    faults_.stop_after = 0;
    silent_ = true;
    t = Transfer{};
    ++stats_.withheld;
    return std::nullopt;
  }
  const FoeBusy& busy = config_.busy;
  const int64_t since = ctx.now_ns - t.started_ns;
  // Busy is answered for after_request_ns after the request, its first value being the elapsed
  // share in percent: 250 ns into 1000 ns gives 25.
  if (busy.after_request_ns > 0 && since < busy.after_request_ns)
    return send(FoeHeader::busy(static_cast<uint16_t>(since * 100 / busy.after_request_ns), 100));
  // busy_for makes each chosen packet busy only once, so the master's resend of that number is
  // accepted. With every = 4, packet 4 first gets busy, then its repeat goes through.
  if (number != t.busy_for && ((busy.first && number == 1) || (busy.every != 0 && number % busy.every == 0))) {
    t.busy_for = number;
    return send(FoeHeader::busy(0, 100));
  }
  // The size limit is checked before appending, so a refused packet leaves nothing behind.
  if (t.data.size() + length > config_.max_file_bytes) {
    t = Transfer{};
    return error(ctx, foe::kErrDiskFull);
  }
  t.data.insert(t.data.end(), bytes, bytes + length);
  t.acked = number;
  ++t.packets;
  // A packet shorter than the room ends the file: with room 100 a 200-byte file arrives as 100,
  // 100 and an empty packet.
  if (length < packet_room(ctx.write_mailbox)) {
    if (const uint32_t code = store(t.name, std::move(t.data))) {
      t = Transfer{};
      return error(ctx, code);
    }
    t.data = {};
    t.stored = true;
    ++stats_.files_written;
  }
  // The bytes are kept but the acknowledgement is withheld; the master's resend then takes the
  // duplicate path above.
  if (faults_.lose_ack == number) {
    faults_.lose_ack = 0;
    ++stats_.withheld;
    return std::nullopt;
  }
  return send({foe::kAck, number});
}

std::optional<FoeServer::Reply> FoeServer::ack(const Context& ctx, uint32_t number) {
  Transfer& t = transfer_;
  if (t.kind != Transfer::kRead) {
    t = Transfer{};
    return error(ctx, foe::kErrIllegal);
  }
  // An acknowledgement of the packet last sent finishes the read after the last packet, or sends
  // the next one.
  if (number == t.sent) {
    if (t.last) {
      ++stats_.files_read;
      t = Transfer{};
      return std::nullopt;
    }
    if (faults_.stop_after != 0 && t.packets >= faults_.stop_after) {
      faults_.stop_after = 0;
      silent_ = true;
      t = Transfer{};
      ++stats_.withheld;
      return std::nullopt;
    }
    return send_data(ctx, number + 1, t.start + t.length);
  }
  // An acknowledgement of the previous packet makes the current one be sent again from the same
  // start.
  if (number != 0 && number + 1 == t.sent) return send_data(ctx, t.sent, t.start);  // the master lost it
  t = Transfer{};
  return error(ctx, foe::kErrPacketNumber);
}

// With room 100 a 250-byte file goes out as 100, 100 and 50 bytes, the last being short; a
// 200-byte file needs a fourth, empty packet.
std::optional<FoeServer::Reply> FoeServer::send_data(const Context& ctx, uint32_t number, std::size_t start) {
  Transfer& t = transfer_;
  const std::vector<uint8_t>& file = *t.content;
  const std::size_t room = packet_room(ctx.read_mailbox);
  const std::size_t available = file.size() - std::min(start, file.size());
  // An endless read always fills the room, so no packet is ever the last.
  const std::size_t n = faults_.endless ? room : std::min(room, available);
  t.sent = number;
  t.start = start;
  t.length = n;
  t.last = n < room;
  t.packets = std::max(t.packets, number);
  FoeHeader h{foe::kData, number};
  // Only the header is renumbered; the transfer still expects an acknowledgement of the true
  // number.
  if (faults_.wrong_packet_number == number) {
    faults_.wrong_packet_number = 0;
    h.value = number + 1;
  }
  if (faults_.lose_data_reply == number) {
    faults_.lose_data_reply = 0;
    ++stats_.withheld;
    return std::nullopt;
  }
  // Bytes beyond the file (an endless read) are zeros.
  const std::size_t from_file = std::min(n, available);
  return send(h, from_file ? file.data() + start : nullptr, from_file, n);
}

std::optional<FoeServer::Reply> FoeServer::error(const Context& ctx, uint32_t code) {
  std::string_view text = foe::error_text(code);
  // The text is cut to the room of the read mailbox.
  text = text.substr(0, std::min(text.size(), packet_room(ctx.read_mailbox)));
  std::optional<Reply> r = send({foe::kError, code}, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (faults_.truncated_error_text && !text.empty())
    r->length_claim = static_cast<uint16_t>(foe::kHeaderBytes + text.size() / 2);
  return r;
}

std::optional<FoeServer::Reply> FoeServer::send(FoeHeader header, const uint8_t* bytes, std::size_t length,
                                                std::size_t padded) {
  Reply r;
  // Data is zero-padded up to `padded` bytes, which is how an endless read sends zeros beyond the
  // file.
  r.data.assign(foe::kHeaderBytes + std::max(length, padded), 0);
  header.encode(r.data.data());
  if (length) std::copy(bytes, bytes + length, r.data.begin() + foe::kHeaderBytes);
  switch (header.opcode) {
    case foe::kData: ++stats_.data_sent; break;
    case foe::kAck: ++stats_.acks_sent; break;
    case foe::kBusy: ++stats_.busy_sent; break;
    case foe::kError: ++stats_.errors_sent; break;
    default: break;
  }
  log(false, header, r.data.size() - foe::kHeaderBytes);
  return r;
}

// The log keeps at most kPacketLog entries and drops the oldest.
void FoeServer::log(bool from_master, const FoeHeader& h, std::size_t bytes) {
  packets_.push_back({from_master, h.opcode, h.value, static_cast<uint32_t>(bytes)});
  if (packets_.size() > kPacketLog) packets_.pop_front();
}

// ---------------------------------------------------------------------------
// Files

FoeServer::Content FoeServer::find(const std::string& name) const {
  // A file in memory shadows one of the same name in the folder.
  if (auto it = memory_.find(name); it != memory_.end()) return it->second;
  if (config_.folder.empty() || check_name(name) != 0) return nullptr;
  // O_NOFOLLOW: a link in the folder is not followed out of it.
  const int fd = ::open(folder_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::vector<uint8_t> bytes;
  // Only a regular file is read, and only its size at open time; a read error gives no content.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    while (ok && at < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + at, bytes.size() - at);
      if (got <= 0) {
        ok = got == 0;
        bytes.resize(at);  // the file shrank meanwhile
        break;
      }
      at += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  return ok ? std::make_shared<const std::vector<uint8_t>>(std::move(bytes)) : nullptr;
}

uint32_t FoeServer::store(const std::string& name, std::vector<uint8_t> data) {
  // A name already in memory stays there, so set_file() also decides where later writes go.
  if (memory_.count(name) || config_.folder.empty()) {
    memory_[name] = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    return 0;
  }
  const int fd = ::open(folder_path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A name that cannot be opened, or opens as something other than a regular file, is refused with
  // access denied; a short write or a failed close reports disk full.
  if (fd < 0) return foe::kErrAccessDenied;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return foe::kErrAccessDenied;
  }
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t put = ::write(fd, data.data() + at, data.size() - at);
    if (put <= 0) break;
    at += static_cast<std::size_t>(put);
  }
  const bool closed = ::close(fd) == 0;
  return at == data.size() && closed ? 0u : static_cast<uint32_t>(foe::kErrDiskFull);
}

std::optional<std::vector<uint8_t>> FoeServer::file(const std::string& name) const {
  Content c = find(name);
  if (!c) return std::nullopt;
  // The caller receives a copy, not the shared buffer.
  return *c;
}

std::map<std::string, std::vector<uint8_t>> FoeServer::files() const {
  std::map<std::string, std::vector<uint8_t>> out;
  if (!config_.folder.empty()) {
    std::error_code ec;
    // Folder entries that are shadowed by memory, not regular, or unreadable are left out; memory
    // entries are added afterwards.
    for (std::filesystem::directory_iterator it(config_.folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (memory_.count(name)) continue;
      if (Content c = find(name)) out.emplace(name, *c);
    }
  }
  for (const auto& [name, content] : memory_) out.emplace(name, *content);
  return out;
}

void FoeServer::set_file(const std::string& name, std::vector<uint8_t> data) {
  // Replaces or adds the file in memory without touching the folder.
  memory_[name] = std::make_shared<const std::vector<uint8_t>>(std::move(data));
}

}  // namespace velmora::sim
