#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace al_test {
namespace {

bool canBind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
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
    EXPECT_TRUE(canBind(c.type, port));
  }
}

}  // namespace
}  // namespace al_test
