#pragma once
// Whether this process may mount things for a test: it needs a mount namespace of its own, so that
// nothing it mounts reaches the machine's mounts. CTest runs every test program in one
// (tests/tools/own_shm.cpp); a test run by hand outside it skips what needs mounts.

#include <string>

namespace al_test {

// Empty when this process has a mount namespace of its own; else why a test that mounts skips.
std::string whyNoOwnMountNamespace();

}  // namespace al_test
