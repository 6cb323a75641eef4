#pragma once
// Ports on 127.0.0.1 that nothing is bound to at the moment of asking, so that tests running
// side by side never fight over a fixed number. The kernel picks the port (bind to port 0);
// it is released again before returning, so bind it soon.

#include <cstdint>

namespace al_test {

std::uint16_t freeUdpPort();
std::uint16_t freeTcpPort();

}  // namespace al_test
