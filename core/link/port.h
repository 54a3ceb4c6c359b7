// Network port: sixteen frame buffers with their indexes, transmission,
// collection of answers (also when another thread reads them), and cable
// redundancy over a second adapter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/link/link.h"
#include "core/link/timebase.h"
#include "core/link/wire.h"

namespace velmora {

inline constexpr int EC_MAXBUF = 16;
inline constexpr int EC_BUFSIZE = wire::kMaxFrameBytes;  // 1518
inline constexpr int EC_NOFRAME = -1;
inline constexpr int EC_FOREIGNFRAME = -2;
// What ecx_get_index returns when all sixteen indexes are owned: not an
// index (any value >= EC_MAXBUF means the same). Nothing was claimed.
inline constexpr uint8_t EC_NOINDEX = 0xFF;
inline constexpr uint16_t kPrimarySourceWord = 0x0101;
inline constexpr uint16_t kSecondarySourceWord = 0x0404;
inline constexpr int kDummyFrameBytes = 30;
// How long a waiter that spins spins on the adapter before it blocks in
// poll() (µs). Waking from poll() costs several microseconds per answer;
// spinning through the first 100 µs catches the answers of short segments
// at spin latency, while a long or unanswered wait sleeps.
inline constexpr int32_t kDefaultSpinUs = 100;

// Two ways to wait for an answer. Spinning first saves poll()'s wake-up when
// the answer comes within the spin. But where cores are few, the spinning
// waiter can hold up whatever produces the answer (the far end of a veth
// pair, the kernel's receive processing), which then answers only once the
// waiter blocks: blocking at once is several times faster there. Neither is
// best everywhere, so the port measures: it keeps the mean time of
// answered waits for each way and waits the cheaper way, trying the other
// every kWaitProbeEvery waits (and each way once at the start) so that it
// follows a change. Spinning burns a core and puts its whole spin into the
// tail whenever an answer comes late, so it is chosen only when its mean is
// at least a quarter lower. Unanswered waits teach nothing and are not
// counted.
enum WaitMode : int32_t {
  kWaitAdaptive = -1,  // choose by measurement (the default)
  kWaitBlock = 0,      // block in poll() at once
  kWaitSpin = 1,       // spin for spin_us, then block
};
inline constexpr uint32_t kWaitProbeEvery = 32;

// The measurements behind kWaitAdaptive. Waiters in several threads update
// them without a lock: a lost update only delays the choice a little.
struct WaitChoice {
  std::atomic<uint32_t> waits{0};
  std::array<std::atomic<int64_t>, 2> mean_ns{};  // by WaitMode; 0: not measured yet

  // The way to wait next.
  int32_t next();
  // An answered wait of `mode` took `ns`: into its mean (weight 1/8).
  void record(int32_t mode, int64_t ns);
};

// An index belongs to one requester from ecx_get_index to ecx_release_index;
// every state but Empty means "owned". Only the claim (under index_lock)
// leaves Empty; only the owner's release (under rx_lock) returns to it.
// An answer is filed only for an index in Tx whose request it answers.
enum BufferState : int32_t {
  Empty = 0,
  Alloc = 1,     // index claimed, frame being built (or its sending failed)
  Tx = 2,        // sent, answer awaited
  Received = 3,  // answer filed by a thread other than its waiter
  Complete = 4,  // answer consumed by its owner
};

using FrameBuffer = std::array<uint8_t, EC_BUFSIZE>;
using StateArray = std::array<std::atomic<BufferState>, EC_MAXBUF>;

// The references through which the send and receive routines reach one port,
// so that one routine serves both ports. The secondary's view refers to the
// primary's transmit buffers and lengths.
struct PortView {
  Link** link = nullptr;
  FrameBuffer* tx_buffers = nullptr;
  int32_t* tx_lengths = nullptr;
  uint8_t* temp_buffer = nullptr;
  FrameBuffer* rx_buffers = nullptr;
  StateArray* states = nullptr;
  int32_t* rx_source = nullptr;
};

struct SecondaryPort {
  PortView view;
  Link* link = nullptr;  // capture handle; owned through `owned_link`
  std::array<FrameBuffer, EC_MAXBUF> rx_buffers{};
  StateArray states{};
  std::array<int32_t, EC_MAXBUF> rx_source{};
  FrameBuffer temp_buffer{};
  std::unique_ptr<Link> owned_link;
};

struct Port {
  PortView view;
  Link* link = nullptr;  // capture handle; null while closed
  std::array<FrameBuffer, EC_MAXBUF> rx_buffers{};
  StateArray states{};
  std::array<int32_t, EC_MAXBUF> rx_source{};
  FrameBuffer temp_buffer{};
  int32_t temp_length = 0;
  std::array<FrameBuffer, EC_MAXBUF> tx_buffers{};
  std::array<int32_t, EC_MAXBUF> tx_lengths{};
  FrameBuffer tx_dummy{};
  int32_t dummy_length = 0;
  uint8_t last_index = 0;
  int32_t redundancy = 0;
  SecondaryPort* secondary = nullptr;

  // index_lock: last_index and the Empty -> Alloc claim, so two requesters
  //             never own the same index.
  // tx_lock:    the shared dummy frame (its index byte and source word).
  // rx_lock:    reading either adapter, the temporary buffers, the filing of
  //             frames for other indexes, and the release of an index (so
  //             that an answer is never filed for an index while its owner
  //             gives it up). Never two of them at once.
  std::mutex index_lock;
  std::mutex tx_lock;
  std::mutex rx_lock;

  std::unique_ptr<Link> owned_link;
  // Wakes the waiter of an index when another thread files its answer.
  std::array<int, EC_MAXBUF> filed_fd{-1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1};
  // How long a waiter spins on the adapter before it blocks in poll() (µs),
  // when it spins.
  int32_t spin_us = kDefaultSpinUs;
  // Whether waiters spin first (WaitMode); adaptive by default.
  int32_t wait_mode = kWaitAdaptive;
  WaitChoice wait_choice;

  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();
};

// Opens adapter `ifname` as the primary port (secondary 0) or as the
// secondary port of a redundant pair (secondary 1), closing what the port had
// open. Result: 1 opened, 0 failed (and the console message printed).
int ecx_port_open(Port* port, const char* ifname, int secondary);
// Opens both adapters of a redundant ring and builds the dummy frame.
// Result: 1 when both opened; 0 otherwise, with neither left open.
int ecx_port_open_redundant(Port* port, SecondaryPort* secondary, const char* ifname,
                            const char* ifname2);
// Closes both adapters; the port can be opened again.
void ecx_port_close(Port* port);

// Claims a buffer index (under index_lock): the next one after the last
// claimed that is Empty (on both ports in a redundant ring), marked Alloc on
// both ports; the caller owns it until ecx_release_index. When all sixteen
// are owned the result is EC_NOINDEX (>= EC_MAXBUF) and nothing changes:
// the caller sends nothing and reports failure. Does not block.
uint8_t ecx_get_index(Port* port);
// Gives `index` up: Empty on both ports (under rx_lock). An answer that
// arrives for it afterwards is dropped. Ignores values >= EC_MAXBUF.
void ecx_release_index(Port* port, uint8_t index);
// Transmits the frame of `index` on the primary adapter (and the dummy frame
// on the secondary). Result: what the link returned; -1 when sending failed
// (the index stays Alloc, still owned by the caller) and when `index` is not
// a claimed index (nothing is sent). Does not wait for an answer.
int ecx_send_frame(Port* port, uint8_t index);
// Takes one frame from the adapter of `port_selector` (0 primary, 1
// secondary) without blocking, and files frames for other waiting indexes.
// A frame is an answer only for an index in Tx on that port whose request it
// answers: its first datagram has the command and address (ADP/ADO) of the
// first datagram in that index's transmit buffer, or of the dummy frame when
// its source word says the secondary sent it. Position and broadcast commands
// have their ADP raised by every slave they pass: only their ADO is compared.
// Anything else (a late or duplicate answer, one for a released or re-used
// index) is dropped. What this cannot tell apart is an answer so late that
// its index has come round to the same datagram again (the same segment of
// a later process data cycle). Result: the working counter of `index`'s
// answer, EC_NOFRAME when nothing was pending, EC_FOREIGNFRAME when the
// frame was not `index`'s.
int ecx_receive_frame(Port* port, uint8_t index, int port_selector);
// Waits for `index`'s answer until `timer` expires (spinning first or not,
// as `wait_mode` says, then blocking on the adapters), merging the two
// ports' answers in a redundant ring. Result: the working counter, or EC_NOFRAME (also at once for an
// index >= EC_MAXBUF).
int ecx_wait_frame(Port* port, uint8_t index, Timer* timer);
// Sends `index` and waits for its answer, sending again every `ret` µs until
// an answer comes or `timeout_us` has passed. Result: as ecx_wait_frame;
// EC_NOFRAME without sending for an index >= EC_MAXBUF.
int ecx_send_and_confirm(Port* port, uint8_t index, int timeout_us);

// The working counter of a received frame: the last two bytes of the EtherCAT
// frame, found through the frame header's length. 0 when they lie beyond the
// `valid` bytes that arrived.
int ecx_frame_wkc(const uint8_t* rx, int valid);

}  // namespace velmora
