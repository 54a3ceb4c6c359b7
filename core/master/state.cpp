/*
 * Reads and writes the AL state of the slaves and waits for a requested state. ecx_read_state
 * first tries one broadcast read of the status register. When that does not show every slave
 * error-free and in one state, it reads each slave's status record through ecx_fprd_multi, which
 * packs up to FPRD_MULTI_MAX addressed reads into one frame. The results go into the slave table,
 * with entry 0 holding the summary. ecx_write_state sends the state already stored in the table,
 * and ecx_state_check polls until a slave reaches a state or time runs out.
 */
#include "core/master/state.h"

#include <algorithm>

#include "core/link/datagram.h"

namespace velmora {
namespace {

using namespace wire;

// A broadcast read ORs the status words of all slaves, so a value that is one of these four states
// means the answering slaves agree.
bool single_state(uint16_t v) {
  const uint16_t s = v & kStateMask;
  return s == EC_STATE_INIT || s == EC_STATE_PRE_OP || s == EC_STATE_SAFE_OP ||
         s == EC_STATE_OPERATIONAL;
}

}  // namespace

int ecx_fprd_multi(MasterContext* context, int count, const uint16_t* addresses,
                   AlStatusRecord* results, int timeout_us) {
  // A count above FPRD_MULTI_MAX is cut to it, and the records past the cut are left untouched.
  count = std::clamp(count, 0, FPRD_MULTI_MAX);
  if (count == 0) return 0;
  Port* port = context->port;
  const uint8_t idx = ecx_get_index(port);
  if (idx >= EC_MAXBUF) return EC_NOFRAME;  // every index owned: nothing is sent
  FrameWriter writer = FrameWriter::begin(port->tx_buffers[idx].data(), EC_BUFSIZE);
  // One FPRD datagram per slave, differing only in the address, so all of them share one frame and
  // one round trip.
  DatagramHeader h = DatagramHeader::of(FPRD, idx, 0, ECT_REG_ALSTAT, AlStatusRecord::kBytes);
  for (int k = 0; k < count; ++k) {
    h.adp = addresses[k];
    writer.append(h, nullptr);
  }
  port->tx_lengths[idx] = static_cast<int32_t>(writer.length());
  const int wkc = ecx_send_and_confirm(port, idx, timeout_us);
  if (wkc >= 0) {
    // The receive buffer holds as many bytes as the request had; a chain cut
    // short leaves the later records as the caller preset them.
    const uint8_t* rx = port->rx_buffers[idx].data();
    DatagramCursor cursor =
        DatagramCursor::of_received(rx, writer.length() - static_cast<std::size_t>(kEthHeaderBytes));
    DatagramView view;
    // A record shorter than the status record keeps the caller's preset.
    for (int k = 0; k < count && cursor.next(view); ++k)
      if (view.header.length >= AlStatusRecord::kBytes)
        results[k] = AlStatusRecord::decode(cursor.data(view));
  }
  // The index is released only after decoding, because the answers are read from its receive
  // buffer.
  ecx_release_index(port, idx);
  return wkc;
}

uint16_t ecx_read_state(MasterContext* context) {
  SlaveRecord* slaves = context->slave_table;
  const int count = *context->slave_count;
  uint16_t value = 0;
  const int wkc = ecx_brd(context->port, 0, ECT_REG_ALSTAT, sizeof value, &value, g_timeouts.ret);
  // The bytes arrive little-endian in value's storage; this puts them in host order.
  value = load_le16(reinterpret_cast<const uint8_t*>(&value));
  const bool no_error = (value & EC_STATE_ERROR) == 0;
  const bool all_equal = single_state(value);
  if (no_error) slaves[0].al_status_code = 0;
  if (all_equal) slaves[0].state = value & kStateMask;
  // The fast path needs all three conditions: no error bit, one common state, and a working
  // counter of at least the slave count, so that no slave went unheard.
  if (no_error && all_equal && wkc >= count) {
    const uint16_t state = value & kStateMask;
    for (int s = 1; s <= count; ++s) {
      slaves[s].al_status_code = 0;
      slaves[s].state = state;
    }
    return state;
  }

  // From here on, entry 0's code becomes the OR of every slave's code.
  slaves[0].al_status_code = 0;
  uint16_t lowest = 0xFF;
  uint16_t addresses[FPRD_MULTI_MAX];
  AlStatusRecord results[FPRD_MULTI_MAX];
  for (int first = 1; first <= count; first += FPRD_MULTI_MAX) {
    const int chunk = std::min(FPRD_MULTI_MAX, count - first + 1);
    for (int k = 0; k < chunk; ++k) {
      addresses[k] = slaves[first + k].configured_address;
      // Preset to zero: a slave whose record does not come back reads as state 0, which also pulls
      // `lowest` down to 0.
      results[k] = AlStatusRecord{0, 0, 0};
    }
    ecx_fprd_multi(context, chunk, addresses, results, ecx_timeout_times(g_timeouts.ret, 3));
    for (int k = 0; k < chunk; ++k) {
      SlaveRecord& s = slaves[first + k];
      s.al_status_code = results[k].al_status_code;
      // The stored state keeps the error bit, while `lowest` is taken over the masked states only;
      // it stays 0xFF only when no slave is read.
      s.state = results[k].al_status;
      slaves[0].al_status_code |= s.al_status_code;
      lowest = std::min<uint16_t>(lowest, results[k].al_status & kStateMask);
    }
  }
  slaves[0].state = lowest;
  return lowest;
}

int ecx_write_state(MasterContext* context, uint16_t slave) {
  uint8_t data[2];
  // The requested state is taken from the table, so callers set the record's state first; slave 0
  // broadcasts entry 0's state to every slave.
  if (slave == 0) {
    store_le16(data, context->slave_table[0].state);
    return ecx_bwr(context->port, 0, ECT_REG_ALCTL, sizeof data, data, ecx_timeout_times(g_timeouts.ret, 3));
  }
  const SlaveRecord& s = context->slave_table[slave];
  store_le16(data, s.state);
  return ecx_fpwr(context->port, s.configured_address, ECT_REG_ALCTL, sizeof data, data,
                  ecx_timeout_times(g_timeouts.ret, 3));
}

uint16_t ecx_state_check(MasterContext* context, uint16_t slave, uint16_t requested,
                         int timeout_us) {
  // A slave number past the table returns 0 without touching the bus.
  if (slave > *context->slave_count) return 0;
  SlaveRecord& record = context->slave_table[slave];
  Timer deadline;
  ecx_timer_start(&deadline, timeout_us);
  uint16_t value = 0;
  for (;;) {
    if (slave == 0) {
      uint8_t d[2] = {0, 0};
      const int wkc = ecx_brd(context->port, 0, ECT_REG_ALSTAT, sizeof d, d, g_timeouts.ret);
      // A failed read yields state 0, so polling goes on unless 0 itself was requested.
      value = wkc > 0 ? load_le16(d) : 0;
    } else {
      uint8_t d[AlStatusRecord::kBytes] = {};
      const int wkc = ecx_fprd(context->port, record.configured_address, ECT_REG_ALSTAT, sizeof d,
                               d, g_timeouts.ret);
      value = wkc > 0 ? load_le16(d) : 0;
      // The status code sits 4 bytes into the record; for slave 0 it is not read.
      record.al_status_code = wkc > 0 ? load_le16(d + 4) : 0;
    }
    // The state is checked before the 1 ms sleep and the deadline after it, so at least one read
    // always happens and the wait can overrun the timeout by the sleep.
    if ((value & kStateMask) == requested) break;
    ecx_sleep_us(1000);
    if (ecx_timer_expired(&deadline)) break;
  }
  // The record keeps the full status word, error bit included, while the caller gets only the
  // state bits.
  record.state = value;
  return value & kStateMask;
}

}  // namespace velmora
