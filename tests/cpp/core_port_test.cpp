// Network port: indexes, exchanges, foreign frames, threads, redundancy.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "core/link/datagram.h"
#include "core/link/port.h"
#include "core_far_end.h"

namespace velmora {
namespace {

using testing::Frame;
using testing::ScriptedFarEnd;
using testing::build_fprd;
using namespace wire;

struct SinglePort : ::testing::Test {
  ScriptedFarEnd far;
  std::unique_ptr<Port> port = std::make_unique<Port>();
  void SetUp() override { ASSERT_EQ(ecx_port_open(port.get(), far.name().c_str(), 0), 1); }
  void TearDown() override { ecx_port_close(port.get()); }

  void expect_all_empty() {
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->states[i].load(), Empty) << "index " << i;
  }
  // One FPRD exchange with the given timeout, index released afterwards.
  int exchange(int timeout_us, uint8_t* index_out = nullptr) {
    uint8_t idx = ecx_get_index(port.get());
    build_fprd(*port, idx, 0x1001, 0x0130, 2);
    int wkc = ecx_send_and_confirm(port.get(), idx, timeout_us);
    if (index_out) *index_out = idx;
    ecx_release_index(port.get(), idx);
    return wkc;
  }
};

TEST_F(SinglePort, OpenWritesTheEthernetHeaderIntoEveryBuffer) {
  for (auto& tx : port->tx_buffers) {
    EXPECT_EQ(Frame(tx.begin(), tx.begin() + 6), Frame(6, 0xff));
    EXPECT_EQ(Frame(tx.begin() + 6, tx.begin() + 12), Frame(6, 0x01));
    EXPECT_EQ(load_be16(tx.data() + kEthTypeOffset), kEtherTypeEcat);
  }
}

TEST_F(SinglePort, IndexesAreHandedOutInTurnAndWrapAfterFifteen) {
  port->last_index = 14;
  EXPECT_EQ(ecx_get_index(port.get()), 15);
  EXPECT_EQ(ecx_get_index(port.get()), 0);
  EXPECT_EQ(ecx_get_index(port.get()), 1);
  // A busy candidate is skipped.
  port->states[3] = Tx;
  EXPECT_EQ(ecx_get_index(port.get()), 2);
  EXPECT_EQ(ecx_get_index(port.get()), 4);
}

// An index in any state but Empty is owned: with all sixteen owned no index
// is handed out (nothing changes), and the first one released is next.
TEST_F(SinglePort, WithAllIndexesOwnedNoneIsHandedOut) {
  for (BufferState owned : {Alloc, Tx, Received, Complete}) {
    SCOPED_TRACE(owned);
    for (auto& s : port->states) s = owned;
    port->last_index = 15;
    EXPECT_GE(ecx_get_index(port.get()), EC_MAXBUF);
    EXPECT_GE(ecx_get_index(port.get()), EC_MAXBUF) << "asking again changes nothing";
    EXPECT_EQ(port->last_index, 15);
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->states[i].load(), owned) << "index " << i;
    ecx_release_index(port.get(), 9);
    EXPECT_EQ(ecx_get_index(port.get()), 9);
    EXPECT_EQ(port->states[9].load(), Alloc);
    for (auto& s : port->states) s = Empty;
  }
}

// Running out of indexes is a failure of the primitive, never a shared index:
// nothing is sent and the caller's buffer is untouched.
TEST_F(SinglePort, PrimitivesFailWithoutSendingWhenNoIndexIsFree) {
  far.echo(1);
  using Primitive = std::function<int(Port*, uint8_t*)>;
  const std::vector<std::pair<const char*, Primitive>> primitives = {
      {"BRD", [](Port* p, uint8_t* d) { return ecx_brd(p, 0, 0x0130, 2, d, 2000); }},
      {"BWR", [](Port* p, uint8_t* d) { return ecx_bwr(p, 0, 0x0120, 2, d, 2000); }},
      {"APRD", [](Port* p, uint8_t* d) { return ecx_aprd(p, 0, 0x0130, 2, d, 2000); }},
      {"APWR", [](Port* p, uint8_t* d) { return ecx_apwr(p, 0, 0x0120, 2, d, 2000); }},
      {"FPRD", [](Port* p, uint8_t* d) { return ecx_fprd(p, 0x1001, 0x0130, 2, d, 2000); }},
      {"FPWR", [](Port* p, uint8_t* d) { return ecx_fpwr(p, 0x1001, 0x0120, 2, d, 2000); }},
  };
  for (auto& s : port->states) s = Tx;
  for (const auto& [name, call] : primitives) {
    SCOPED_TRACE(name);
    uint8_t data[2] = {0xEE, 0xEE};
    EXPECT_EQ(call(port.get(), data), EC_NOFRAME);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(data[1], 0xEE);
  }
  EXPECT_EQ(far.transmissions(), 0);
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->states[i].load(), Tx) << "index " << i;
  for (auto& s : port->states) s = Empty;
}

// The "no index" value passes through the exchange operations as a failure:
// nothing is sent, nothing is read, nothing changes.
TEST_F(SinglePort, OperationsOnNoIndexFailWithoutTouchingTheLink) {
  far.echo(1);
  for (uint8_t idx : {static_cast<uint8_t>(EC_MAXBUF), EC_NOINDEX}) {
    SCOPED_TRACE(static_cast<int>(idx));
    EXPECT_EQ(ecx_send_frame(port.get(), idx), -1);
    Timer t;
    ecx_timer_start(&t, 200000);
    TimeValue t0, t1;
    ecx_clock_now(&t0);
    EXPECT_EQ(ecx_wait_frame(port.get(), idx, &t), EC_NOFRAME);
    EXPECT_EQ(ecx_send_and_confirm(port.get(), idx, 200000), EC_NOFRAME);
    ecx_clock_now(&t1);
    EXPECT_LT((t1.sec - t0.sec) * 1000000LL + (t1.usec - t0.usec), 100000) << "returns at once";
    ecx_release_index(port.get(), idx);
  }
  EXPECT_EQ(far.transmissions(), 0);
}

TEST_F(SinglePort, ExchangeReturnsTheWorkingCounterAndTheAnswerBytes) {
  far.set_script([](Frame& f, std::vector<Frame>& out) {
    f[kFrameFirstData] = 0x08;  // the slave's answer data
    testing::bump_last_wkc(f, 1);
    out.push_back(f);
  });
  uint8_t idx = ecx_get_index(port.get());
  build_fprd(*port, idx, 0x1001, 0x0130, 2);
  EXPECT_EQ(ecx_send_and_confirm(port.get(), idx, 20000), 1);
  EXPECT_EQ(port->states[idx].load(), Complete);
  EXPECT_EQ(port->rx_buffers[idx][kRxFirstData], 0x08);
  EXPECT_EQ(port->rx_source[idx], kPrimarySourceWord);
  // The primary stamps its source word on every transmission.
  EXPECT_EQ(load_be16(far.log().back().data() + kEthSourceMiddleWord), kPrimarySourceWord);
  ecx_release_index(port.get(), idx);
  expect_all_empty();
}

TEST_F(SinglePort, ZeroTimeoutTransmitsOnceAndGivesUp) {
  far.silent();
  EXPECT_EQ(exchange(0), EC_NOFRAME);
  EXPECT_EQ(far.transmissions(), 1);
  expect_all_empty();
}

TEST_F(SinglePort, UnansweredFrameIsRetransmittedUntilTheTimeout) {
  far.silent();
  const int32_t saved = g_timeouts.ret;
  g_timeouts.ret = 1000;
  TimeValue t0, t1;
  ecx_clock_now(&t0);
  EXPECT_EQ(exchange(50000), EC_NOFRAME);
  ecx_clock_now(&t1);
  g_timeouts.ret = saved;
  const int64_t elapsed = (t1.sec - t0.sec) * 1000000LL + (t1.usec - t0.usec);
  EXPECT_GE(elapsed, 50000);
  // One transmission per 1 ms receive window: a loaded machine stretches the
  // windows, so the count is bounded by the time that passed (and only a
  // stall of the whole 50 ms leaves a single transmission).
  EXPECT_GE(far.transmissions(), 2);
  EXPECT_LE(far.transmissions(), elapsed / 1000 + 1);
  expect_all_empty();
}

TEST_F(SinglePort, RetransmissionRecoversALostAnswer) {
  int seen = 0;
  far.set_script([&seen](Frame& f, std::vector<Frame>& out) {
    if (seen++ == 0) return;  // first answer lost
    testing::bump_last_wkc(f, 1);
    out.push_back(f);
  });
  EXPECT_EQ(exchange(20000), 1);
  EXPECT_EQ(far.transmissions(), 2);
}

// Frames that are not the awaited answer are dropped without touching
// anything beyond their own bytes; the real answer behind them still counts.
TEST_F(SinglePort, ForeignAndMalformedFramesAreDropped) {
  struct Case {
    const char* what;
    std::function<void(Frame&)> mangle;
  };
  const std::vector<Case> cases = {
      {"other EtherType", [](Frame& f) { store_be16(&f[kEthTypeOffset], 0x0800); }},
      {"index 16", [](Frame& f) { f[kFrameFirstIndex] = 16; }},
      {"index 255", [](Frame& f) { f[kFrameFirstIndex] = 255; }},
      {"index of nobody waiting", [](Frame& f) { f[kFrameFirstIndex] = static_cast<uint8_t>((f[kFrameFirstIndex] + 7) % 16); }},
      {"only an Ethernet header", [](Frame& f) { f.resize(kEthHeaderBytes); }},
      {"cut inside the datagram header", [](Frame& f) { f.resize(kFrameFirstIndex); }},
      {"longer than 1518 bytes", [](Frame& f) { f.resize(3000, 0xEE); f[kFrameFirstIndex] = 99; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    far.set_script([&c](Frame& f, std::vector<Frame>& out) {
      Frame junk = f;
      c.mangle(junk);
      out.push_back(junk);
      testing::bump_last_wkc(f, 1);
      out.push_back(f);
    });
    uint8_t idx;
    EXPECT_EQ(exchange(20000, &idx), 1);
    expect_all_empty();
  }
}

// An answer that is shorter than its request, or whose frame header claims
// more than the buffer, never reads past what arrived.
TEST_F(SinglePort, TruncatedAnswerReadsAsUnprocessed) {
  const std::vector<std::pair<const char*, std::function<void(Frame&)>>> cases = {
      {"cut before the counter", [](Frame& f) { f.resize(f.size() - 2); }},
      {"header claims 4095 bytes", [](Frame& f) { store_le16(&f[kFrameEcatHeader], 0x1FFF); }},
  };
  for (const auto& [what, mangle] : cases) {
    SCOPED_TRACE(what);
    far.set_script([&mangle](Frame& f, std::vector<Frame>& out) {
      testing::bump_last_wkc(f, 3);
      mangle(f);
      out.push_back(f);
    });
    EXPECT_EQ(exchange(0), 0);
    expect_all_empty();
  }
}

TEST(FrameWkc, IsReadWithinTheValidBytesOnly) {
  uint8_t rx[EC_BUFSIZE] = {};
  store_le16(rx, 0x1000 | 14);
  store_le16(rx + 14, 7);
  EXPECT_EQ(ecx_frame_wkc(rx, 16), 7);
  EXPECT_EQ(ecx_frame_wkc(rx, 15), 0);
  store_le16(rx, 0x1FFF);
  EXPECT_EQ(ecx_frame_wkc(rx, EC_BUFSIZE), 0);
}

// Two threads wait on their own indexes; the far end answers in reverse
// order, so each thread's first read is the other's answer.
TEST_F(SinglePort, TwoThreadsEachGetTheirOwnAnswer) {
  std::mutex m;
  std::vector<Frame> held;
  far.set_script([&](Frame& f, std::vector<Frame>& out) {
    f[kFrameFirstData] = f[kFrameFirstIndex];  // answer carries its own index
    testing::bump_last_wkc(f, 1);
    std::lock_guard<std::mutex> g(m);
    held.push_back(f);
    if (held.size() == 2) {
      out.push_back(held[1]);
      out.push_back(held[0]);
      held.clear();
    }
  });
  for (int round = 0; round < 50; ++round) {
    int wkc[2] = {0, 0};
    uint8_t data[2] = {0xff, 0xff}, idx[2];
    idx[0] = ecx_get_index(port.get());
    idx[1] = ecx_get_index(port.get());
    auto run = [&](int k) {
      build_fprd(*port, idx[k], 0x1001, 0x0130, 2);
      ecx_send_frame(port.get(), idx[k]);
      Timer t;
      ecx_timer_start(&t, 200000);
      wkc[k] = ecx_wait_frame(port.get(), idx[k], &t);
      data[k] = port->rx_buffers[idx[k]][kRxFirstData];
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(wkc[k], 1);
      EXPECT_EQ(data[k], idx[k]);
      ecx_release_index(port.get(), idx[k]);
    }
  }
  expect_all_empty();
}

// More requesters than indexes, against a far end that loses, delays past
// the timeout and duplicates answers: each request gets the answer to its
// own datagram or none (no free index, or no answer in time), never the
// answer to another request; no index stays owned afterwards.
TEST_F(SinglePort, ConcurrentRequestersGetTheirOwnAnswerOrNone) {
  std::mt19937 random(7);  // used under the far end's lock, which runs the script
  far.set_script([&](Frame& f, std::vector<Frame>& out) {
    // The answer carries the station address it was sent to.
    f[kFrameFirstData] = f[kFrameFirstDatagram + kDgAdp];
    f[kFrameFirstData + 1] = f[kFrameFirstDatagram + kDgAdp + 1];
    testing::bump_last_wkc(f, 1);
    const auto r = random() % 100;
    if (r < 10) return;  // lost
    if (r < 14) {        // late: after the requester gave up (and holding up those behind it)
      far.deliver(f, 1200 + static_cast<int64_t>(random() % 2000));
      return;
    }
    out.push_back(f);
    if (r < 24) out.push_back(f);  // delivered twice
  });
  // Waiters block at once instead of spinning: twenty spinning threads on a
  // small machine would starve everything else, and a blocked waiter is
  // woken by whichever thread files its answer.
  port->spin_us = 0;
  constexpr int kThreads = EC_MAXBUF + 4;
  constexpr int kRounds = 100;
  std::atomic<int> answered{0}, wrong{0};
  auto run = [&](int t) {
    const uint16_t station = static_cast<uint16_t>(0x2000 + t);
    for (int k = 0; k < kRounds; ++k) {
      uint8_t data[2] = {0, 0};
      const int wkc = ecx_fprd(port.get(), station, 0x0130, 2, data, 1000);
      if (wkc <= 0) continue;
      ++answered;
      if (wkc != 1 || load_le16(data) != station) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), kThreads * kRounds / 10);
  EXPECT_LT(far.transmissions(), kThreads * kRounds) << "some requests found no free index";
  expect_all_empty();
}

TEST_F(SinglePort, AnswerFiledByAnotherReaderIsPickedUpWithoutReadingTheAdapter) {
  far.echo(1);
  uint8_t a = ecx_get_index(port.get());
  uint8_t b = ecx_get_index(port.get());
  build_fprd(*port, a, 0x1001, 0x0130, 2);
  build_fprd(*port, b, 0x1002, 0x0130, 2);
  ecx_send_frame(port.get(), a);
  ecx_send_frame(port.get(), b);
  // Reading for b first meets a's answer and files it.
  EXPECT_EQ(ecx_receive_frame(port.get(), b, 0), EC_FOREIGNFRAME);
  EXPECT_EQ(port->states[a].load(), Received);
  EXPECT_EQ(ecx_receive_frame(port.get(), b, 0), 1);
  EXPECT_EQ(far.far().pending(), 0u);
  EXPECT_EQ(ecx_receive_frame(port.get(), a, 0), 1);
  EXPECT_EQ(port->states[a].load(), Complete);
  ecx_release_index(port.get(), a);
  ecx_release_index(port.get(), b);
  expect_all_empty();
}

// A frame that could not be sent leaves its index with its owner (Alloc),
// who may still hold it (process data records it until the receive): no
// other requester may claim it until the owner releases it.
TEST_F(SinglePort, FailedTransmissionKeepsTheIndexWithItsOwner) {
  uint8_t idx = ecx_get_index(port.get());
  build_fprd(*port, idx, 0x1001, 0x0130, 2);
  Link* saved = port->link;
  port->link = nullptr;  // the adapter went away
  EXPECT_EQ(ecx_send_frame(port.get(), idx), -1);
  EXPECT_EQ(port->states[idx].load(), Alloc);
  port->link = saved;
  for (int k = 0; k < EC_MAXBUF - 1; ++k) EXPECT_NE(ecx_get_index(port.get()), idx);
  EXPECT_GE(ecx_get_index(port.get()), EC_MAXBUF) << "the failed one is still owned";
  ecx_release_index(port.get(), idx);
  EXPECT_EQ(ecx_get_index(port.get()), idx);
}

TEST_F(SinglePort, AnIndexNobodyClaimedIsNotSent) {
  far.echo(1);
  build_fprd(*port, 5, 0x1001, 0x0130, 2);
  EXPECT_EQ(ecx_send_frame(port.get(), 5), -1);
  EXPECT_EQ(far.transmissions(), 0);
  EXPECT_EQ(port->states[5].load(), Empty);
}

// An answer is taken only for the request that its index carries: the first
// datagram's command and address must be those that were sent. Position and
// broadcast commands come back with ADP raised by every slave passed.
TEST_F(SinglePort, AnswerIsTakenOnlyWhenItAnswersTheRequestOfItsIndex) {
  struct Case {
    const char* what;
    uint8_t command;
    uint16_t adp, ado;
    std::function<void(Frame&)> mangle;
    bool taken;
  };
  auto set16 = [](int at, uint16_t v) { return [at, v](Frame& f) { store_le16(&f[kFrameFirstDatagram + at], v); }; };
  const std::vector<Case> cases = {
      {"FPRD as sent", FPRD, 0x1001, 0x0130, [](Frame&) {}, true},
      {"FPRD from another station", FPRD, 0x1001, 0x0130, set16(kDgAdp, 0x1002), false},
      {"FPRD of another register", FPRD, 0x1001, 0x0130, set16(kDgAdo, 0x0010), false},
      {"another command", FPRD, 0x1001, 0x0130, [](Frame& f) { f[kFrameFirstDatagram] = FPWR; }, false},
      {"APRD with ADP raised by 3 slaves", APRD, 0xFFFF, 0x0130, set16(kDgAdp, 0x0002), true},
      {"APRD of another register", APRD, 0xFFFF, 0x0130, set16(kDgAdo, 0x0010), false},
      {"BRD with ADP raised", BRD, 0x0000, 0x0130, set16(kDgAdp, 0x0004), true},
      {"LRW at another logical address", LRW, 0x0000, 0x0001, set16(kDgAdo, 0x0002), false},
      {"LRW as sent", LRW, 0x0000, 0x0001, [](Frame&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    far.set_script([&c](Frame& f, std::vector<Frame>& out) {
      c.mangle(f);
      f[kFrameFirstData] = 0x5C;
      testing::bump_last_wkc(f, 1);
      out.push_back(f);
    });
    uint8_t in[2] = {0, 0};
    const uint8_t out[2] = {0, 0};
    const std::optional<int> wkc = ecx_exchange(port.get(), c.command, c.adp, c.ado, 2, out, in, 0);
    ASSERT_TRUE(wkc.has_value());
    if (c.taken) {
      EXPECT_EQ(*wkc, 1);
      EXPECT_EQ(in[0], 0x5C);
    } else {
      EXPECT_LT(*wkc, 0);
      EXPECT_EQ(in[0], 0);
    }
    expect_all_empty();
  }
}

// A late answer (of a request that timed out) or the second copy of an
// answer arrives after its index was released and claimed by a request for
// another station. Neither the new owner nor another thread's read takes it
// for the new request; the new request gets its own answer.
TEST_F(SinglePort, StaleAnswerIsNotGivenToTheNextOwnerOfItsIndex) {
  enum class Stale { Late, Duplicate };
  enum class Reader { Owner, OtherWaiter };
  struct Case {
    const char* what;
    Stale stale;
    Reader reader;
  };
  const std::vector<Case> cases = {
      {"late answer, read by the new owner", Stale::Late, Reader::Owner},
      {"late answer, read by another waiter", Stale::Late, Reader::OtherWaiter},
      {"duplicate answer, read by the new owner", Stale::Duplicate, Reader::Owner},
      {"duplicate answer, read by another waiter", Stale::Duplicate, Reader::OtherWaiter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every answer carries its station's low address byte as data and counter.
    std::vector<Frame> held;
    far.set_script([&](Frame& f, std::vector<Frame>& out) {
      const uint8_t station = f[kFrameFirstDatagram + kDgAdp];
      f[kFrameFirstData] = station;
      testing::bump_last_wkc(f, station);
      if (station == 0xA1) {  // request A: its answer comes late, or twice
        if (c.stale == Stale::Late) {
          held.push_back(f);
        } else {
          out.push_back(f);
          held.push_back(f);
        }
        return;
      }
      if (station == 0xB2) {  // request B, on A's index: the stale answer first
        for (auto& h : held) out.push_back(h);
        held.clear();
      }
      out.push_back(f);
    });
    // Request A: station 0x10A1 on index 7.
    port->last_index = 6;
    const uint8_t a = ecx_get_index(port.get());
    ASSERT_EQ(a, 7);
    build_fprd(*port, a, 0x10A1, 0x0130, 2);
    EXPECT_EQ(ecx_send_and_confirm(port.get(), a, 0), c.stale == Stale::Late ? EC_NOFRAME : 0xA1);
    ecx_release_index(port.get(), a);

    // Request B: the same index again, now for station 0x10B2.
    port->last_index = 6;
    const uint8_t b = ecx_get_index(port.get());
    ASSERT_EQ(b, a);
    uint8_t other = EC_NOINDEX;
    build_fprd(*port, b, 0x10B2, 0x0130, 2);
    if (c.reader == Reader::OtherWaiter) {
      other = ecx_get_index(port.get());
      build_fprd(*port, other, 0x10C3, 0x0130, 2);
    }
    ecx_send_frame(port.get(), b);
    if (c.reader == Reader::OtherWaiter) {
      ecx_send_frame(port.get(), other);
      Timer t;
      ecx_timer_start(&t, 20000);
      // Reads the stale answer, B's answer (filed for b) and its own.
      EXPECT_EQ(ecx_wait_frame(port.get(), other, &t), 0xC3);
      EXPECT_EQ(port->rx_buffers[other][kRxFirstData], 0xC3);
    }
    Timer t;
    ecx_timer_start(&t, 20000);
    EXPECT_EQ(ecx_wait_frame(port.get(), b, &t), 0xB2);
    EXPECT_EQ(port->rx_buffers[b][kRxFirstData], 0xB2);
    ecx_release_index(port.get(), b);
    ecx_release_index(port.get(), other);
    EXPECT_EQ(far.far().pending(), 0u);
    expect_all_empty();
  }
}

TEST(PortOpen, UnknownAdapterFailsAndReopeningDoesNotLeakTheLink) {
  auto port = std::make_unique<Port>();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ecx_port_open(port.get(), "no-such-adapter-0", 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "interface no-such-adapter-0 could not open with pcap\n");
  EXPECT_EQ(port->link, nullptr);

  ScriptedFarEnd a, b;
  ASSERT_EQ(ecx_port_open(port.get(), a.name().c_str(), 0), 1);
  ASSERT_EQ(ecx_port_open(port.get(), b.name().c_str(), 0), 1);
  // The first link is gone: frames now go to b only.
  uint8_t idx = ecx_get_index(port.get());
  build_fprd(*port, idx, 1, 2, 2);
  ecx_send_frame(port.get(), idx);
  EXPECT_EQ(a.transmissions(), 0);
  EXPECT_EQ(b.transmissions(), 1);
  ecx_port_close(port.get());
  ecx_port_close(port.get());  // closing twice is harmless
  EXPECT_EQ(port->link, nullptr);
}

// ---------------- redundancy ----------------

// A ring of slaves between two virtual adapters. `break_after` cuts the ring
// after that many "slaves" (-1: intact). Every slave adds 1 to the counter.
struct Ring : ::testing::Test {
  ScriptedFarEnd primary{"vring-p"}, secondary{"vring-s"};
  std::unique_ptr<Port> port = std::make_unique<Port>();
  std::unique_ptr<SecondaryPort> sp = std::make_unique<SecondaryPort>();
  int slaves = 4;
  int break_after = -1;
  bool primary_cable_pulled = false;

  void SetUp() override {
    primary.set_script([this](Frame& f, std::vector<Frame>& out) {
      if (primary_cable_pulled) return;
      if (break_after < 0) {
        testing::bump_last_wkc(f, static_cast<uint16_t>(slaves));
        secondary.deliver(f);  // travels the ring
      } else {
        testing::bump_last_wkc(f, static_cast<uint16_t>(break_after));
        out.push_back(f);  // comes back from the break
      }
    });
    secondary.set_script([this](Frame& f, std::vector<Frame>& out) {
      const int behind = break_after < 0 ? slaves : slaves - break_after;
      if (primary_cable_pulled || break_after >= 0) {
        testing::bump_last_wkc(f, static_cast<uint16_t>(primary_cable_pulled ? slaves : behind));
        out.push_back(f);  // the open ring sends it back to the secondary
      } else {
        testing::bump_last_wkc(f, static_cast<uint16_t>(behind));
        primary.deliver(f);
      }
    });
    ASSERT_EQ(ecx_port_open_redundant(port.get(), sp.get(), primary.name().c_str(),
                                      secondary.name().c_str()),
              1);
  }
  void TearDown() override { ecx_port_close(port.get()); }

  int exchange() {
    uint8_t idx = ecx_get_index(port.get());
    build_fprd(*port, idx, 0, 0x0130, 2);
    int wkc = ecx_send_and_confirm(port.get(), idx, 20000);
    ecx_release_index(port.get(), idx);
    EXPECT_EQ(port->states[idx].load(), Empty);
    EXPECT_EQ(sp->states[idx].load(), Empty);
    return wkc;
  }
};

TEST_F(Ring, DummyFrameGoesOutOnTheSecondaryWithTheSameIndex) {
  secondary.silent();
  primary.silent();
  uint8_t idx = ecx_get_index(port.get());
  build_fprd(*port, idx, 0, 0x0130, 2);
  ecx_send_frame(port.get(), idx);
  ASSERT_EQ(secondary.log().size(), 1u);
  const Frame dummy = secondary.log()[0];
  ASSERT_EQ(dummy.size(), static_cast<std::size_t>(kDummyFrameBytes));
  EXPECT_EQ(load_be16(&dummy[kEthSourceMiddleWord]), kSecondarySourceWord);
  EXPECT_EQ(load_le16(&dummy[kFrameEcatHeader]), 0x100E);
  EXPECT_EQ(dummy[kFrameFirstDatagram + kDgCommand], BRD);
  EXPECT_EQ(dummy[kFrameFirstIndex], idx);
  EXPECT_EQ(load_le16(&dummy[kFrameFirstDatagram + kDgLength]), 2);
  ecx_release_index(port.get(), idx);
}

TEST_F(Ring, IntactRingTakesTheAnswerFromTheSecondary) { EXPECT_EQ(exchange(), slaves); }

TEST_F(Ring, OpenRingSendsThePartialAnswerOnThroughTheSecondary) {
  break_after = 1;
  EXPECT_EQ(exchange(), slaves);  // 1 in front of the break + 3 behind it
}

TEST_F(Ring, PulledPrimaryCableIsBridgedByTheSecondary) {
  primary_cable_pulled = true;
  EXPECT_EQ(exchange(), slaves);
}

// In an intact ring the processed frame comes back on the secondary
// adapter: there too a late answer of an earlier request on the same index
// is dropped, and the new request's answer counts.
TEST_F(Ring, LateAnswerOnTheSecondaryIsNotTakenForTheNextOwner) {
  std::vector<Frame> held;
  primary.set_script([&](Frame& f, std::vector<Frame>&) {
    const bool late_one = load_le16(&f[kFrameFirstDatagram + kDgAdp]) == 0x10A1;
    f[kFrameFirstData] = f[kFrameFirstDatagram + kDgAdp];  // the station's low byte
    testing::bump_last_wkc(f, static_cast<uint16_t>(late_one ? 7 : slaves));
    if (late_one) {
      held.push_back(f);
      return;
    }
    for (auto& h : held) secondary.deliver(h);
    held.clear();
    secondary.deliver(f);
  });
  for (uint16_t station : {uint16_t{0x10A1}, uint16_t{0x10B2}}) {
    port->last_index = 2;
    const uint8_t idx = ecx_get_index(port.get());
    ASSERT_EQ(idx, 3);
    build_fprd(*port, idx, station, 0x0130, 2);
    // A is sent once and given up; B waits for its answer.
    const int wkc = ecx_send_and_confirm(port.get(), idx, station == 0x10A1 ? 0 : 20000);
    if (station == 0x10B2) {
      EXPECT_EQ(wkc, slaves);
      EXPECT_EQ(port->rx_buffers[idx][kRxFirstData], 0xB2);
    }
    ecx_release_index(port.get(), idx);
  }
  EXPECT_EQ(secondary.far().pending(), 0u);
  EXPECT_EQ(sp->states[3].load(), Empty);
}

// A transmission that fails on one adapter leaves the index owned (Alloc)
// on that port until its owner releases it.
TEST_F(Ring, FailedTransmissionKeepsTheIndexOwnedOnThatPort) {
  primary.silent();
  secondary.silent();
  for (bool primary_fails : {true, false}) {
    SCOPED_TRACE(primary_fails ? "primary adapter gone" : "secondary adapter gone");
    const uint8_t idx = ecx_get_index(port.get());
    build_fprd(*port, idx, 0, 0x0130, 2);
    Link*& link = primary_fails ? port->link : sp->link;
    Link* saved = link;
    link = nullptr;
    EXPECT_EQ(ecx_send_frame(port.get(), idx), primary_fails ? -1 : 0);
    link = saved;
    EXPECT_EQ((primary_fails ? port->states : sp->states)[idx].load(), Alloc);
    EXPECT_EQ((primary_fails ? sp->states : port->states)[idx].load(), Tx);
    ecx_release_index(port.get(), idx);
    EXPECT_EQ(port->states[idx].load(), Empty);
    EXPECT_EQ(sp->states[idx].load(), Empty);
  }
}

TEST(RingOpen, FailsWhenThePrimaryCannotOpenAndKeepsNoAdapter) {
  ScriptedFarEnd secondary{"vring-s"};
  auto port = std::make_unique<Port>();
  auto sp = std::make_unique<SecondaryPort>();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ecx_port_open_redundant(port.get(), sp.get(), "no-such-adapter-1",
                                    secondary.name().c_str()),
            0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(port->link, nullptr);
  EXPECT_EQ(sp->link, nullptr);
}

// The adaptive wait tries each way once, then waits the cheaper way and
// tries the other every kWaitProbeEvery waits, so it notices a change.
TEST(WaitChoice, TriesBothWaysThenFollowsTheCheaperOne) {
  WaitChoice w;
  EXPECT_EQ(w.next(), kWaitBlock);  // nothing measured: block (no CPU spent)
  EXPECT_EQ(w.next(), kWaitBlock);  // an unanswered wait taught nothing
  w.record(kWaitBlock, 28'000);
  EXPECT_EQ(w.next(), kWaitSpin);
  w.record(kWaitSpin, 7'000);
  auto count = [&](int32_t mode) {
    int n = 0;
    for (uint32_t k = 0; k < 4 * kWaitProbeEvery; ++k) n += w.next() == mode;
    return n;
  };
  EXPECT_EQ(count(kWaitBlock), 4);  // the probes
  // Spinning becomes slow (the answer waits for the spinner to give up):
  // the mean moves over within a few dozen answers and the choice with it.
  for (int k = 0; k < 30; ++k) w.record(kWaitSpin, 110'000);
  EXPECT_EQ(count(kWaitSpin), 4);
  EXPECT_GT(w.mean_ns[kWaitSpin].load(), w.mean_ns[kWaitBlock].load());
}

// Measured per adapter: opening again starts afresh.
TEST_F(SinglePort, OpeningAgainForgetsWhatWaitsCost) {
  port->wait_choice.record(kWaitBlock, 5'000);
  port->wait_choice.record(kWaitSpin, 9'000);
  ASSERT_EQ(ecx_port_open(port.get(), far.name().c_str(), 0), 1);
  EXPECT_EQ(port->wait_choice.mean_ns[kWaitBlock].load(), 0);
  EXPECT_EQ(port->wait_choice.mean_ns[kWaitSpin].load(), 0);
  EXPECT_EQ(port->wait_choice.next(), kWaitBlock);
}

}  // namespace
}  // namespace velmora
