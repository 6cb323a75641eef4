#include "tests/support/FreePort.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace al_test {
namespace {

// The kernel's own picks (a socket bound to port 0, an outgoing connection) come from this range.
bool ephemeral(std::uint16_t port) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  in >> low >> high;
  return port >= low && port <= high;
}

TEST(FreePort, HandsOutAPortThatCanBeBoundOnLoopback) {
  const struct {
    const char* name;
    int type;
    std::uint16_t (*find)();
  } cases[] = {{"udp", SOCK_DGRAM, freeUdpPort}, {"tcp", SOCK_STREAM, freeTcpPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.find();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(bindable(c.type, port));
    EXPECT_FALSE(ephemeral(port)) << port << ": the kernel may hand it to any socket before it is bound";
  }
}

// A port handed to one test process is not handed to another one while the first runs: another
// process cannot claim it, while the one it was handed to has it already.
TEST(FreePort, APortHandedOutIsHeldFromOtherProcesses) {
  const std::uint16_t port = freeUdpPort();
  EXPECT_TRUE(claimPort(port));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(claimPort(port) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process could claim " << port;
  EXPECT_NE(freeUdpPort(), port) << "one process is not handed the same port twice";
}

}  // namespace
}  // namespace al_test
