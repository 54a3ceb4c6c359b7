#include "core/mailbox/mailbox.h"

#include <algorithm>
#include <cstring>

#include "core/link/datagram.h"
#include "core/mailbox/error_ops.h"

namespace velmora {
namespace {

using namespace wire;

constexpr uint32_t kStatusPollPause = 200;

bool size_ok(uint16_t size) { return size > 0 && size <= EC_MAXMBX; }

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
  if (!ecx_mbx_empty(c, slave, timeout_us)) return 0;
  return ecx_fpwr(c->port, s.configured_address, s.mbx_write_offset, s.mbx_write_length, mbx,
                  ecx_timeout_times(g_timeouts.ret, 3));
}

int ecx_mbx_receive(MasterContext* c, uint16_t slave, uint8_t* mbx, int timeout_us) {
  const SlaveRecord& s = c->slave_table[slave];
  if (!size_ok(s.mbx_read_length)) return 0;
  const uint16_t address = s.configured_address;
  Timer timer;
  ecx_timer_start(&timer, timeout_us);

  // Waits until the slave reports a message in its read mailbox.
  uint16_t status = 0;
  int last_status_wkc = 0;
  bool cancelled = false;
  // A wait without time (the look of timeout 0) is never cancelled.
  auto cancel = [&]() { return timeout_us > 0 && (cancelled = cancelled || ecx_mbx_cancelled(c)); };
  auto wait_for_message = [&]() {
    for (;;) {
      if (cancel()) return false;
      uint8_t d[2] = {0, 0};
      last_status_wkc = ecx_fprd(c->port, address, ECT_REG_SM1STAT, 2, d, g_timeouts.ret);
      status = last_status_wkc > 0 ? load_le16(d) : 0;
      if (!(status & kSmStatusMailboxFull) && timeout_us > static_cast<int>(kStatusPollPause))
        ecx_sleep_us(kStatusPollPause);
      if (last_status_wkc > 0 && (status & kSmStatusMailboxFull)) return true;
      if (ecx_timer_expired(&timer)) return false;
    }
  };
  if (!wait_for_message()) {
    if (cancelled) return EC_MBX_CANCELLED;
    return last_status_wkc > 0 ? EC_MBX_NOMESSAGE : last_status_wkc;
  }

  int result = 0;
  for (;;) {
    const int wkc = ecx_fprd(c->port, address, s.mbx_read_offset, s.mbx_read_length, mbx,
                             g_timeouts.ret);
    result = wkc;
    if (wkc <= 0) {
      // The message was lost on its way back: ask the slave to repeat it.
      status ^= kSm1RepeatRequest;
      uint8_t w[2];
      store_le16(w, status);
      ecx_fpwr(c->port, address, ECT_REG_SM1STAT, 2, w, g_timeouts.ret);
      const uint8_t want = (status >> 8) & kSm1RepeatAck;
      for (;;) {
        uint8_t ack = 0;
        const int r = ecx_fprd(c->port, address, ECT_REG_SM1CONTR, 1, &ack, g_timeouts.ret);
        if ((r > 0 && (ack & kSm1RepeatAck) == want) || ecx_timer_expired(&timer) || cancel()) break;
      }
      for (;;) {
        uint8_t d[2] = {0, 0};
        const int r = ecx_fprd(c->port, address, ECT_REG_SM1STAT, 2, d, g_timeouts.ret);
        if (r > 0) status = load_le16(d);
        if (r > 0 && (status & kSmStatusMailboxFull)) break;
        if (timeout_us > static_cast<int>(kStatusPollPause)) ecx_sleep_us(kStatusPollPause);
        if (ecx_timer_expired(&timer) || cancel()) break;
      }
      if (cancelled) return EC_MBX_CANCELLED;
      if (ecx_timer_expired(&timer)) return result;
      continue;
    }
    const uint8_t type = MailboxHeader::decode(mbx).type;
    if (type == ECT_MBXT_ERR) {
      ErrorEntry e{};
      e.slave = slave;
      e.etype = MailboxErrorKind;
      e.error_code = MailboxErrorReply::decode(mbx + MailboxErrorReply::kOffset).detail;
      ecx_push_error(c, e);
    } else if (type == ECT_MBXT_COE &&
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
    // An unsolicited message was stored; the awaited reply comes as the
    // next message. Reading the mailbox before the slave reports it full
    // would fail and trigger a needless repeat of the stored message.
    std::memset(mbx, 0, EC_MAXMBX);
    if (ecx_timer_expired(&timer)) return 0;
    if (!wait_for_message()) return cancelled ? EC_MBX_CANCELLED : 0;
  }
}

}  // namespace velmora
