// Network port: indexes, exchanges, foreign frames, threads, redundancy.
#include <gtest/gtest.h>

#include <thread>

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

TEST_F(SinglePort, WithAllIndexesBusyTheNextOneIsTakenWithoutWaiting) {
  for (auto& s : port->states) s = Tx;
  port->last_index = 15;
  EXPECT_EQ(ecx_get_index(port.get()), 0);
  EXPECT_EQ(ecx_get_index(port.get()), 1);
  EXPECT_EQ(port->states[1].load(), Alloc);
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
  EXPECT_EQ(exchange(10000), EC_NOFRAME);
  ecx_clock_now(&t1);
  g_timeouts.ret = saved;
  const int64_t elapsed = (t1.sec - t0.sec) * 1000000LL + (t1.usec - t0.usec);
  EXPECT_GE(elapsed, 10000);
  EXPECT_GE(far.transmissions(), 5);   // one per 1 ms receive window
  EXPECT_LE(far.transmissions(), 11);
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

TEST_F(SinglePort, FailedTransmissionReturnsTheIndexToEmpty) {
  uint8_t idx = ecx_get_index(port.get());
  build_fprd(*port, idx, 0x1001, 0x0130, 2);
  Link* saved = port->link;
  port->link = nullptr;  // the adapter went away
  EXPECT_EQ(ecx_send_frame(port.get(), idx), -1);
  EXPECT_EQ(port->states[idx].load(), Empty);
  port->link = saved;
  ecx_release_index(port.get(), idx);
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

}  // namespace
}  // namespace velmora
