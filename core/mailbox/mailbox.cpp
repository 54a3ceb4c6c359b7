#include "core/mailbox/mailbox.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/link/batch.h"
#include "core/link/datagram.h"
#include "core/mailbox/error_ops.h"

namespace velmora {
namespace {

using namespace wire;

constexpr uint32_t kStatusPollPause = 200;

bool size_ok(uint16_t size) { return size > 0 && size <= EC_MAXMBX; }

// One look into the read mailbox: the sync manager's status and the mailbox
// itself, read in one frame. The ESC counts the mailbox read only while the
// mailbox is full, and that read empties it. Result: the mailbox read's
// working counter (above 0: a message is in `mbx`), or EC_NOFRAME when the
// frame was lost after it may have taken the message. `status_wkc` and
// `status` are what the status read gave (EC_NOFRAME and 0 when lost).
int look(MasterContext* c, const SlaveRecord& s, uint8_t* mbx, int* status_wkc, uint16_t* status) {
  uint8_t st[2] = {0, 0};
  const uint16_t a = s.configured_address;
  FramePiece pieces[2] = {{FPRD, a, ECT_REG_SM1STAT, 2, nullptr, st},
                          {FPRD, a, s.mbx_read_offset, s.mbx_read_length, nullptr, mbx}};
  // Side by side with other slaves, whose frames are shared, the mailbox is
  // read only once the status says it is full: a read of an empty mailbox
  // still carries its whole length to the slave and back. The same when the
  // mailbox is too large to share a frame with the status.
  int answered = ecx_in_batch() ? 0 : ecx_exchange_once(c->port, pieces, 2);
  if (answered == 0) {
    answered = ecx_exchange_once(c->port, pieces, 1);
    *status_wkc = answered > 0 ? pieces[0].wkc : EC_NOFRAME;
    *status = *status_wkc > 0 ? load_le16(st) : 0;
    if (!(*status & kSmStatusMailboxFull)) return 0;
    answered = ecx_exchange_once(c->port, pieces + 1, 1);
    return answered > 0 ? pieces[1].wkc : EC_NOFRAME;
  }
  if (answered < 0) {
    *status_wkc = EC_NOFRAME;
    *status = 0;
    return EC_NOFRAME;
  }
  *status_wkc = pieces[0].wkc;
  *status = pieces[0].wkc > 0 ? load_le16(st) : 0;
  // With its sync manager disabled (a slave in INIT, or restarted) the
  // mailbox area is plain memory: the read counts, and what it gives is no
  // message (zeros read as a mailbox error reply).
  if (pieces[0].wkc > 0 && !(*status & kSmEnabled)) return 0;
  return pieces[1].wkc;
}

// The end of a mailbox write sent once (`sent` and `wkc` as ecx_exchange_once
// left them). Written at once, the request is taken unless the mailbox is
// still full: an ESC then ignores the write and leaves the working counter at
// 0, and only then does the master wait for the slave to take the message
// before. A lost write may have reached the slave: it is sent again as the
// port resends a datagram, so that a slave which took it meanwhile sees it
// at most twice with the same counter. Result: as ecx_mbx_send.
int after_write(MasterContext* c, uint16_t slave, uint8_t* mbx, int sent, int wkc, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  if (sent > 0 && wkc > 0) return wkc;
  if (sent > 0 && !ecx_mbx_empty(c, slave, timeout_us)) return 0;
  return ecx_fpwr(c->port, s.configured_address, s.mbx_write_offset, s.mbx_write_length, mbx,
                  ecx_timeout_times(g_timeouts.ret, 3));
}

// Asks the slave to repeat the last message of its read mailbox: toggles the
// repeat request (the activate byte behind the status in `status`) and
// waits for the slave's acknowledgement in the PDI control byte.
template <class Cancel>
void request_repeat(MasterContext* c, uint16_t address, uint16_t status, Timer* timer, Cancel&& cancel) {
  status ^= kSm1RepeatRequest;
  uint8_t w[2];
  store_le16(w, status);
  ecx_fpwr(c->port, address, ECT_REG_SM1STAT, 2, w, g_timeouts.ret);
  const uint8_t want = (status >> 8) & kSm1RepeatAck;
  for (;;) {
    uint8_t ack = 0;
    const int r = ecx_fprd(c->port, address, ECT_REG_SM1CONTR, 1, &ack, g_timeouts.ret);
    if ((r > 0 && (ack & kSm1RepeatAck) == want) || ecx_timer_expired(timer) || cancel()) return;
  }
}

}  // namespace

uint8_t ecx_next_mbx_counter(uint8_t counter) {
  ++counter;
  return counter > 7 ? 1 : counter;
}

void ecx_mbx_header(MasterContext* c, uint16_t slave, uint8_t* mbx, uint16_t length,
                    MailboxType type) {
  SlaveRecord& s = c->slave_table[slave];
  s.mbx_counter = ecx_next_mbx_counter(s.mbx_counter);
  MailboxHeader h;
  h.length = length;
  h.type = type;
  h.counter = s.mbx_counter;
  h.encode(mbx);
}

int ecx_mbx_data_bytes(const MasterContext* c, uint16_t slave, const uint8_t* mbx) {
  const int room = std::min<int>(c->slave_table[slave].mbx_read_length, EC_MAXMBX) - kMbxHeaderBytes;
  return std::clamp<int>(MailboxHeader::decode(mbx).length, 0, std::max(0, room));
}

bool ecx_mbx_cancelled(MasterContext* c) {
  return c->mbx_cancel != nullptr && c->mbx_cancel(c->mbx_cancel_user);
}

int ecx_mbx_empty(MasterContext* c, uint16_t slave, int timeout_us) {
  const uint16_t address = c->slave_table[slave].configured_address;
  Timer timer;
  ecx_timer_start(&timer, timeout_us);
  for (;;) {
    uint8_t status = 0;
    const int wkc = ecx_fprd(c->port, address, ECT_REG_SM0STAT, 1, &status, g_timeouts.ret);
    if (wkc <= 0) status = 0;
    if ((status & kSmStatusMailboxFull) && timeout_us > static_cast<int>(kStatusPollPause))
      ecx_sleep_us(kStatusPollPause);
    if (wkc > 0 && !(status & kSmStatusMailboxFull)) return 1;
    if (ecx_timer_expired(&timer)) return 0;
  }
}

int ecx_mbx_send(MasterContext* c, uint16_t slave, uint8_t* mbx, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  if (!size_ok(s.mbx_write_length)) return 0;
  FramePiece write{FPWR, s.configured_address, s.mbx_write_offset, s.mbx_write_length, mbx};
  const int sent = ecx_exchange_once(c->port, &write, 1);
  return after_write(c, slave, mbx, sent, write.wkc, timeout_us);
}

int ecx_mbx_send_fresh(MasterContext* c, uint16_t slave, uint8_t* mbx, uint8_t* scratch, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  if (!size_ok(s.mbx_write_length) || !size_ok(s.mbx_read_length)) {
    ecx_mbx_receive(c, slave, scratch, 0);
    return ecx_mbx_send(c, slave, mbx, timeout_us);
  }
  uint8_t st[2] = {0, 0};
  const uint16_t a = s.configured_address;
  FramePiece pieces[2] = {{FPRD, a, ECT_REG_SM1STAT, 2, nullptr, st},
                          {FPWR, a, s.mbx_write_offset, s.mbx_write_length, mbx}};
  const int sent = ecx_exchange_once(c->port, pieces, 2);
  if (sent == 0) {
    // A write mailbox too large to share a frame with the status read.
    ecx_mbx_receive(c, slave, scratch, 0);
    return ecx_mbx_send(c, slave, mbx, timeout_us);
  }
  // The status was read before the request arrived: a full read mailbox
  // holds a message from before it, never the reply. A lost frame leaves
  // that unknown, and the mailbox is not read then: it could hold the reply.
  if (sent > 0 && pieces[0].wkc > 0 && (load_le16(st) & kSmStatusMailboxFull))
    ecx_mbx_receive(c, slave, scratch, 0);
  return after_write(c, slave, mbx, sent, pieces[1].wkc, timeout_us);
}

int ecx_mbx_receive(MasterContext* c, uint16_t slave, uint8_t* mbx, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  if (!size_ok(s.mbx_read_length)) return 0;
  const uint16_t address = s.configured_address;
  Timer timer;
  ecx_timer_start(&timer, timeout_us);

  bool cancelled = false;
  // A wait without time (the look of timeout 0) is never cancelled.
  auto cancel = [&]() { return timeout_us > 0 && (cancelled = cancelled || ecx_mbx_cancelled(c)); };
  uint16_t status = 0;
  int status_wkc = 0;
  // What the wait gives when its time is up, unless it only saw an empty
  // mailbox: EC_NOFRAME after a lost frame, 0 after something else than the
  // awaited reply was read.
  std::optional<int> expiry;
  // A frame was lost after it may have taken the message from the mailbox.
  bool unsure = false;
  // The slave was asked to repeat its last message.
  bool repeated = false;
  for (;;) {
    if (cancel()) return EC_MBX_CANCELLED;
    const int wkc = look(c, s, mbx, &status_wkc, &status);
    if (wkc == EC_NOFRAME) {
      unsure = true;
      expiry = EC_NOFRAME;
      if (ecx_timer_expired(&timer)) return *expiry;
      continue;
    }
    if (wkc <= 0) {
      if (unsure && status_wkc > 0 && !(status & kSmStatusMailboxFull)) {
        // The lost frame may have emptied the mailbox: the slave puts its
        // last message back when asked to repeat it. Had the frame not
        // reached the message, the repeat is a message received before,
        // recognised below by its counter.
        unsure = false;
        repeated = true;
        request_repeat(c, address, status, &timer, cancel);
        if (cancelled) return EC_MBX_CANCELLED;
        if (ecx_timer_expired(&timer)) return *expiry;
        continue;
      }
      if (timeout_us > static_cast<int>(kStatusPollPause)) ecx_sleep_us(kStatusPollPause);
      if (ecx_timer_expired(&timer)) {
        if (expiry) return *expiry;
        return status_wkc > 0 ? EC_MBX_NOMESSAGE : status_wkc;
      }
      continue;
    }
    unsure = false;
    const MailboxHeader header = MailboxHeader::decode(mbx);
    uint8_t& last_counter = c->mbx_read_counter[slave];
    const bool old = repeated && header.counter != 0 && header.counter == last_counter;
    repeated = false;
    last_counter = header.counter;
    if (old) {
      // The repeat of the message read last: the awaited one follows it.
    } else if (header.type == ECT_MBXT_ERR) {
      ErrorEntry e{};
      e.slave = slave;
      e.etype = MailboxErrorKind;
      e.error_code = MailboxErrorReply::decode(mbx + MailboxErrorReply::kOffset).detail;
      ecx_push_error(c, e);
    } else if (header.type == ECT_MBXT_COE &&
               CoeHeader::decode(mbx + CoeHeader::kOffset).service == ECT_COES_EMERGENCY) {
      const EmergencyMessage m = EmergencyMessage::decode(mbx + EmergencyMessage::kOffset);
      ErrorEntry e{};
      e.slave = slave;
      e.etype = EmergencyError;
      e.error_code = m.error_code;
      e.error_reg = m.error_register;
      e.b1 = m.b1;
      e.w1 = m.w1;
      e.w2 = m.w2;
      ecx_push_error(c, e);
    } else {
      return wkc;
    }
    // Something else than the reply was read; the reply comes as a later
    // message.
    expiry = 0;
    std::memset(mbx, 0, EC_MAXMBX);
    if (ecx_timer_expired(&timer)) return 0;
  }
}

}  // namespace velmora
