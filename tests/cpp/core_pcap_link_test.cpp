// The capture-library link end to end: a port on one end of a veth pair, a
// raw-socket echo on the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/link/port.h"
#include "core_far_end.h"
#include "tests/support/veth_pair.h"

namespace velmora {
namespace {

using namespace wire;

struct PcapLink : ::testing::Test {
  std::unique_ptr<testing::VethPair> veth;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a veth pair";
    const std::string stem = "vmp" + std::to_string(getpid() % 100000);
    veth = std::make_unique<testing::VethPair>(stem + "a", stem + "b");
    if (!veth->ok()) GTEST_SKIP() << "the kernel refused to create a veth pair";
  }
};

TEST_F(PcapLink, ExchangesFramesThroughARealInterface) {
  testing::RawEcho echo(veth->b(), testing::count_like_one_slave);
  ASSERT_TRUE(echo.ok());
  auto port = std::make_unique<Port>();
  ASSERT_EQ(ecx_port_open(port.get(), veth->a().c_str(), 0), 1);
  for (int i = 0; i < 200; ++i) {
    uint8_t idx = ecx_get_index(port.get());
    testing::build_fprd(*port, idx, 0x1001, 0x0130, 2);
    ASSERT_EQ(ecx_send_and_confirm(port.get(), idx, 100000), 1) << "exchange " << i;
    EXPECT_EQ(port->rx_source[idx], kPrimarySourceWord);
    ecx_release_index(port.get(), idx);
  }
  for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->states[i].load(), Empty);
  ecx_port_close(port.get());
}

TEST_F(PcapLink, OwnTransmissionsAreNotReadBack) {
  // Nobody answers: a port that saw its own frames would report them.
  auto port = std::make_unique<Port>();
  ASSERT_EQ(ecx_port_open(port.get(), veth->a().c_str(), 0), 1);
  uint8_t idx = ecx_get_index(port.get());
  testing::build_fprd(*port, idx, 0x1001, 0x0130, 2);
  EXPECT_EQ(ecx_send_and_confirm(port.get(), idx, 20000), EC_NOFRAME);
  ecx_release_index(port.get(), idx);
  ecx_port_close(port.get());
}

}  // namespace
}  // namespace velmora
