// The launch options most program tests share: the real binary with small tables, so that many
// servers can run side by side and each starts quickly.
#pragma once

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

}  // namespace e2e_test
