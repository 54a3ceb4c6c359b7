// Network port: buffers, indexes, send, receive, redundancy.
#include "core/link/port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

using namespace wire;

constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kSourceMac[6] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

// Kept out of line: GCC 12 misreads the unrolled loop over the buffers as an overflow.
[[gnu::noinline]] void write_ethernet_header(FrameBuffer& frame) {
  std::copy_n(kBroadcastMac, 6, frame.begin() + kEthDestOffset);
  std::copy_n(kSourceMac, 6, frame.begin() + kEthSourceOffset);
  store_be16(frame.data() + kEthTypeOffset, kEtherTypeEcat);
}

// The dummy BRD that the secondary adapter sends for every primary frame.
void build_dummy_frame(FrameBuffer& buffer) {
  write_ethernet_header(buffer);
  uint8_t* frame = buffer.data();
  store_be16(frame + kEthSourceMiddleWord, kSecondarySourceWord);
  uint8_t* ecat = frame + kFrameEcatHeader;
  store_le16(ecat, static_cast<uint16_t>((kEcatTypeCommands << kEcatTypeShift) |
                                         (kDgHeaderBytes + 2 + kDgWkcBytes)));
  uint8_t* dg = frame + kFrameFirstDatagram;
  dg[kDgCommand] = BRD;
  dg[kDgIndex] = 0;
  store_le16(dg + kDgAdp, 0);
  store_le16(dg + kDgAdo, 0);
  store_le16(dg + kDgLength, 2);
  store_le16(dg + kDgIrq, 0);
  store_le16(dg + kDgHeaderBytes, 0);
  store_le16(dg + kDgHeaderBytes + 2, 0);
}

void set_view(PortView& view, Link** link, FrameBuffer* tx, int32_t* tx_lengths, uint8_t* temp,
              FrameBuffer* rx, StateArray* states, int32_t* rx_source) {
  view.link = link;
  view.tx_buffers = tx;
  view.tx_lengths = tx_lengths;
  view.temp_buffer = temp;
  view.rx_buffers = rx;
  view.states = states;
  view.rx_source = rx_source;
}

void set_all(StateArray& states, BufferState s) {
  for (auto& st : states) st.store(s, std::memory_order_relaxed);
}

void open_filed_fds(Port* port) {
  for (int& fd : port->filed_fd)
    if (fd < 0) fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void signal_fd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
  if (fd < 0) return;
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// Copies an answer (without its Ethernet header) into receive buffer `index`:
// as many bytes as the request had, never more than arrived; the part that
// did not arrive is zero so that a short answer reads as unprocessed.
void file_answer(const PortView& view, int index, const uint8_t* frame, int frame_length) {
  const int expected = view.tx_lengths[index] - kEthHeaderBytes;
  if (expected <= 0) return;
  const int arrived = std::max(0, frame_length - kEthHeaderBytes);
  const int n = std::min(expected, arrived);
  uint8_t* rx = view.rx_buffers[index].data();
  std::memcpy(rx, frame + kEthHeaderBytes, static_cast<std::size_t>(n));
  if (n < expected) std::memset(rx + n, 0, static_cast<std::size_t>(expected - n));
  view.rx_source[index] = load_be16(frame + kEthSourceMiddleWord);
}

// Whether `frame` (as read from an adapter, `length` bytes) answers what
// index `index` sent: its first datagram carries the command and address of
// the request's first datagram. A frame whose source word is the secondary's
// is the dummy frame coming back through a redundant ring, and is compared
// with the dummy. Slaves raise the ADP of position and broadcast commands as
// the frame passes: for those the ADO alone tells the requests apart.
// Called with the index in Tx, so its transmit buffer is not being rebuilt;
// the dummy's command and address never change after the port opened.
bool answers_request(const Port* port, const PortView& view, int index, const uint8_t* frame,
                     int length) {
  if (length < kFrameFirstDatagram + kDgHeaderBytes) return false;
  const bool dummy =
      port->redundancy && load_be16(frame + kEthSourceMiddleWord) == kSecondarySourceWord;
  const uint8_t* sent = (dummy ? port->tx_dummy.data() : view.tx_buffers[index].data()) +
                        kFrameFirstDatagram;
  const uint8_t* got = frame + kFrameFirstDatagram;
  const uint8_t command = sent[kDgCommand];
  if (got[kDgCommand] != command) return false;
  if (load_le16(got + kDgAdo) != load_le16(sent + kDgAdo)) return false;
  const bool adp_raised = command == APRD || command == APWR || command == APRW ||
                          command == ARMW || command == BRD || command == BWR || command == BRW;
  return adp_raised || load_le16(got + kDgAdp) == load_le16(sent + kDgAdp);
}

int wkc_of(const PortView& view, int index) {
  return ecx_frame_wkc(view.rx_buffers[index].data(), view.tx_lengths[index] - kEthHeaderBytes);
}

// Blocks until one of the adapters may have a frame, the waiter's answer has
// been filed by another thread, or `max_us` has passed.
void block_for_frame(Port* port, uint8_t index, bool secondary_too, int64_t max_us) {
  pollfd fds[3];
  int n = 0;
  int64_t cap = max_us;
  auto add_link = [&](Link* link) {
    if (!link) return;
    fds[n].fd = link->wait_fd();
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
    const int64_t due = link->max_block_us();
    if (due >= 0) cap = std::min(cap, due);
  };
  add_link(port->link);
  if (secondary_too && port->secondary) add_link(port->secondary->link);
  if (index < EC_MAXBUF && port->filed_fd[index] >= 0) {
    fds[n].fd = port->filed_fd[index];
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  if (n == 0 || cap <= 0) return;
  // poll() counts milliseconds; ppoll() takes the deadline to the microsecond.
  timespec ts{static_cast<time_t>(cap / 1000000), static_cast<long>(cap % 1000000) * 1000};
  ::ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
  if (index < EC_MAXBUF && port->filed_fd[index] >= 0) drain_fd(port->filed_fd[index]);
}

}  // namespace

Port::~Port() {
  for (int& fd : filed_fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int ecx_frame_wkc(const uint8_t* rx, int valid) {
  if (valid < kEcatHeaderBytes) return 0;
  const int l = load_le16(rx) & kEcatHeaderWkcMask;
  if (l + 2 > valid || l + 2 > EC_BUFSIZE) return 0;
  return load_le16(rx + l);
}

int ecx_port_open(Port* port, const char* ifname, int secondary) {
  if (secondary) {
    SecondaryPort* sp = port->secondary;
    if (!sp) return 0;
    sp->owned_link.reset();
    sp->link = nullptr;
    port->redundancy = 1;
    set_view(sp->view, &sp->link, port->tx_buffers.data(), port->tx_lengths.data(),
             sp->temp_buffer.data(), sp->rx_buffers.data(), &sp->states, sp->rx_source.data());
    set_all(sp->states, Empty);
    sp->owned_link = link_open(ifname);
    if (!sp->owned_link) {
      std::printf("interface %s could not open with pcap\n", ifname);
      std::fflush(stdout);
      return 0;
    }
    sp->link = sp->owned_link.get();
  } else {
    // Reopening an open port closes the earlier handle instead of leaking it.
    port->owned_link.reset();
    port->link = nullptr;
    set_view(port->view, &port->link, port->tx_buffers.data(), port->tx_lengths.data(),
             port->temp_buffer.data(), port->rx_buffers.data(), &port->states,
             port->rx_source.data());
    port->last_index = 0;
    port->redundancy = 0;
    set_all(port->states, Empty);
    // Another adapter: what waits cost is measured afresh.
    port->wait_choice.waits.store(0, std::memory_order_relaxed);
    for (auto& mean : port->wait_choice.mean_ns) mean.store(0, std::memory_order_relaxed);
    port->owned_link = link_open(ifname);
    if (!port->owned_link) {
      std::printf("interface %s could not open with pcap\n", ifname);
      std::fflush(stdout);
      return 0;
    }
    port->link = port->owned_link.get();
    open_filed_fds(port);
  }
  for (auto& tx : port->tx_buffers) write_ethernet_header(tx);
  write_ethernet_header(port->tx_dummy);
  set_all(port->states, Empty);
  return 1;
}

int ecx_port_open_redundant(Port* port, SecondaryPort* secondary, const char* ifname,
                            const char* ifname2) {
  port->secondary = secondary;
  int ok = ecx_port_open(port, ifname, 0);
  if (ok) ok = ecx_port_open(port, ifname2, 1);
  build_dummy_frame(port->tx_dummy);
  port->dummy_length = kDummyFrameBytes;
  // A half-opened pair is not left holding an adapter.
  if (!ok) ecx_port_close(port);
  return ok;
}

void ecx_port_close(Port* port) {
  ecx_timer_resolution_release();
  if (port->link) {
    port->link = nullptr;
    port->owned_link.reset();
  }
  if (port->secondary && port->secondary->link) {
    port->secondary->link = nullptr;
    port->secondary->owned_link.reset();
  }
}

uint8_t ecx_get_index(Port* port) {
  std::lock_guard<std::mutex> guard(port->index_lock);
  SecondaryPort* sp = port->redundancy ? port->secondary : nullptr;
  int idx = port->last_index + 1;
  for (int tried = 0; tried < EC_MAXBUF; ++tried, ++idx) {
    if (idx >= EC_MAXBUF) idx = 0;
    // Only a claim (here, under index_lock) leaves Empty: a free index
    // stays free until it is stored Alloc below.
    if (port->states[idx].load(std::memory_order_acquire) != Empty) continue;
    if (sp && sp->states[idx].load(std::memory_order_acquire) != Empty) continue;
    port->states[idx].store(Alloc, std::memory_order_release);
    if (sp) sp->states[idx].store(Alloc, std::memory_order_release);
    port->last_index = static_cast<uint8_t>(idx);
    return static_cast<uint8_t>(idx);
  }
  return EC_NOINDEX;
}

void ecx_release_index(Port* port, uint8_t index) {
  if (index >= EC_MAXBUF) return;
  {
    // Under rx_lock: a reader that has matched a frame to this index files it
    // before the index is given up, never into the index's next owner.
    std::lock_guard<std::mutex> guard(port->rx_lock);
    port->states[index].store(Empty, std::memory_order_release);
    if (port->redundancy && port->secondary)
      port->secondary->states[index].store(Empty, std::memory_order_release);
  }
  drain_fd(port->filed_fd[index]);
}

int ecx_send_frame(Port* port, uint8_t index) {
  if (index >= EC_MAXBUF) return -1;
  // An index nobody claimed is not sent: its answer would belong to no one.
  if (port->states[index].load(std::memory_order_acquire) == Empty) return -1;
  uint8_t* frame = port->tx_buffers[index].data();
  store_be16(frame + kEthSourceMiddleWord, kPrimarySourceWord);
  port->states[index].store(Tx, std::memory_order_release);
  int rval = port->link ? port->link->send(frame, port->tx_lengths[index]) : -1;
  // Not sent: the index stays with its owner (never Empty, which would let
  // another requester claim it while the owner still records it).
  if (rval == -1) port->states[index].store(Alloc, std::memory_order_release);
  if (port->redundancy && port->secondary) {
    SecondaryPort* sp = port->secondary;
    std::lock_guard<std::mutex> guard(port->tx_lock);
    port->tx_dummy[kFrameFirstIndex] = index;
    store_be16(port->tx_dummy.data() + kEthSourceMiddleWord, kSecondarySourceWord);
    sp->states[index].store(Tx, std::memory_order_release);
    int r2 = sp->link ? sp->link->send(port->tx_dummy.data(), port->dummy_length) : -1;
    if (r2 == -1) sp->states[index].store(Alloc, std::memory_order_release);
  }
  return rval;
}

int ecx_receive_frame(Port* port, uint8_t index, int port_selector) {
  const bool second = port_selector != 0;
  if (second && !port->secondary) return EC_NOFRAME;
  const PortView& view = second ? port->secondary->view : port->view;
  if (!view.link) return EC_NOFRAME;
  StateArray& states = *view.states;
  if (index < EC_MAXBUF) {
    BufferState expected = Received;
    if (states[index].compare_exchange_strong(expected, Complete, std::memory_order_acq_rel))
      return wkc_of(view, index);
  }

  std::lock_guard<std::mutex> guard(port->rx_lock);
  Link* link = *view.link;
  if (!link) return EC_NOFRAME;
  uint8_t* temp = view.temp_buffer;
  const int length = link->receive(temp, EC_BUFSIZE);
  if (length <= 0) {
    port->temp_length = 0;
    return EC_NOFRAME;
  }
  port->temp_length = length;
  // Too short to carry an EtherType and a first datagram index: not ours.
  if (length <= kFrameFirstIndex || load_be16(temp + kEthTypeOffset) != kEtherTypeEcat)
    return EC_FOREIGNFRAME;
  // An answer is filed only for an index that awaits one (Tx) and only when
  // it answers that index's request: a late or duplicate answer, or one for
  // an index released or re-used meanwhile, is dropped here.
  const uint8_t got = temp[kFrameFirstIndex];
  if (got >= EC_MAXBUF || states[got].load(std::memory_order_acquire) != Tx ||
      !answers_request(port, view, got, temp, length))
    return EC_FOREIGNFRAME;
  file_answer(view, got, temp, length);
  if (got == index) {
    states[got].store(Complete, std::memory_order_release);
    return wkc_of(view, got);
  }
  // The owner may have just marked a failed resend Alloc: then it no longer
  // waits and the answer is not handed over.
  BufferState awaited = Tx;
  if (states[got].compare_exchange_strong(awaited, Received, std::memory_order_acq_rel))
    signal_fd(port->filed_fd[got]);
  return EC_FOREIGNFRAME;
}

int32_t WaitChoice::next() {
  const uint32_t n = waits.fetch_add(1, std::memory_order_relaxed);
  const int64_t block = mean_ns[kWaitBlock].load(std::memory_order_relaxed);
  const int64_t spin = mean_ns[kWaitSpin].load(std::memory_order_relaxed);
  if (block == 0) return kWaitBlock;
  if (spin == 0) return kWaitSpin;
  // Spinning burns a core and, when the answer comes late, adds its spin
  // to the tail: it has to be clearly cheaper to be chosen.
  const int32_t best = spin * 4 < block * 3 ? kWaitSpin : kWaitBlock;
  return n % kWaitProbeEvery == 0 ? 1 - best : best;
}

void WaitChoice::record(int32_t mode, int64_t ns) {
  std::atomic<int64_t>& mean = mean_ns[static_cast<std::size_t>(mode)];
  const int64_t m = mean.load(std::memory_order_relaxed);
  mean.store(std::max<int64_t>(1, m == 0 ? ns : m + (ns - m) / 8), std::memory_order_relaxed);
}

int ecx_wait_frame(Port* port, uint8_t index, Timer* timer) {
  if (index >= EC_MAXBUF) return EC_NOFRAME;
  const bool redundant = port->redundancy == 1 && port->secondary;
  int wkc = EC_NOFRAME;
  int wkc2 = redundant ? EC_NOFRAME : 0;
  const int32_t mode = port->wait_mode == kWaitAdaptive ? port->wait_choice.next() : port->wait_mode;
  const int64_t began = ecx_monotonic_ns();
  Timer spin;
  ecx_timer_start(&spin, mode == kWaitSpin ? port->spin_us : 0);
  for (;;) {
    bool read_something = false;
    if (wkc <= EC_NOFRAME) {
      wkc = ecx_receive_frame(port, index, 0);
      read_something |= wkc != EC_NOFRAME;
    }
    if (redundant && wkc2 <= EC_NOFRAME) {
      wkc2 = ecx_receive_frame(port, index, 1);
      read_something |= wkc2 != EC_NOFRAME;
    }
    if ((wkc >= 0 && wkc2 >= 0) || ecx_timer_expired(timer)) break;
    // A frame was read but not ours: look again at once, more may be queued.
    if (read_something || !ecx_timer_expired(&spin)) continue;
    block_for_frame(port, index, redundant, ecx_timer_remaining_us(timer));
  }
  if (wkc >= 0 && port->wait_mode == kWaitAdaptive) port->wait_choice.record(mode, ecx_monotonic_ns() - began);
  if (!redundant) return wkc;

  SecondaryPort* sp = port->secondary;
  const int primary_src = wkc >= 0 ? port->rx_source[index] : 0;
  const int secondary_src = wkc2 >= 0 ? sp->rx_source[index] : 0;
  const int answer_bytes = std::max(0, port->tx_lengths[index] - kEthHeaderBytes);
  if (primary_src == kSecondarySourceWord && secondary_src == kPrimarySourceWord) {
    // Ring intact: the processed frame arrived at the secondary adapter.
    std::memcpy(port->rx_buffers[index].data(), sp->rx_buffers[index].data(),
                static_cast<std::size_t>(answer_bytes));
    return wkc2;
  }
  if (secondary_src == kSecondarySourceWord &&
      (primary_src == 0 || primary_src == kPrimarySourceWord)) {
    // Ring open. When the primary's frame came back too, its processed data
    // travels on through the part of the chain behind the break.
    if (primary_src == kPrimarySourceWord)
      std::memcpy(port->tx_buffers[index].data() + kEthHeaderBytes,
                  port->rx_buffers[index].data(), static_cast<std::size_t>(answer_bytes));
    Timer resend;
    ecx_timer_start(&resend, g_timeouts.ret);
    sp->states[index].store(Tx, std::memory_order_release);
    if (!sp->link || sp->link->send(port->tx_buffers[index].data(), port->tx_lengths[index]) == -1)
      sp->states[index].store(Alloc, std::memory_order_release);
    for (;;) {
      wkc2 = ecx_receive_frame(port, index, 1);
      if (wkc2 >= 0 || ecx_timer_expired(&resend)) break;
      if (wkc2 == EC_FOREIGNFRAME) continue;
      block_for_frame(port, index, true, ecx_timer_remaining_us(&resend));
    }
    if (wkc2 >= 0) {
      std::memcpy(port->rx_buffers[index].data(), sp->rx_buffers[index].data(),
                  static_cast<std::size_t>(answer_bytes));
      return wkc2;
    }
  }
  return wkc;
}

int ecx_send_and_confirm(Port* port, uint8_t index, int timeout_us) {
  if (index >= EC_MAXBUF) return EC_NOFRAME;
  Timer overall;
  ecx_timer_start(&overall, timeout_us);
  int wkc;
  do {
    ecx_send_frame(port, index);
    Timer window;
    ecx_timer_start(&window, std::min<int32_t>(timeout_us, g_timeouts.ret));
    wkc = ecx_wait_frame(port, index, &window);
    if (wkc >= 0) return wkc;
  } while (!ecx_timer_expired(&overall));
  return wkc;
}

}  // namespace velmora
