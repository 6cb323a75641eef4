// The launch options most program tests share: the real binary with small tables, so that many
// servers can run side by side and each starts quickly; and the time a client stamps on what it
// sends for later.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace e2e_test {

inline al_test::ServerProcess::Options smallServerOptions(std::vector<std::string> extra = {}) {
    al_test::ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    o.extraArgs = std::move(extra);
    o.extraArgs.insert(o.extraArgs.end(), {"-m", "4096", "-n", "256", "-b", "64"});
    return o;
}

// The same options with room for `count` buffers.
inline al_test::ServerProcess::Options withBuffers(al_test::ServerProcess::Options options, int count) {
    const auto flag = std::find(options.extraArgs.begin(), options.extraArgs.end(), "-b");
    if (flag != options.extraArgs.end() && flag + 1 != options.extraArgs.end()) flag[1] = std::to_string(count);
    return options;
}

// NTP time (32.32) `seconds` from now by the system clock, which the server's clock follows: a time
// tag or a "/schedule" time.
inline uint64_t ntpIn(double seconds) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double ntp = now + 2208988800.0 + seconds;
    return static_cast<uint64_t>(ntp * 4294967296.0);
}

}  // namespace e2e_test
