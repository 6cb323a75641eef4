#pragma once
// Tests that enable Ableton Link must never announce themselves on the machine's real network.
// At the top of such a test:
//
//   if (!al_test::runInLoopbackNamespace()) return;
//
// Outside a namespace this re-runs the one current test in a network namespace of its own with
// only loopback up (`unshare -n`, `ip link set lo up`), records a failure when that run fails,
// and returns false; inside the namespace it returns true and the test body runs.

namespace al_test {

bool runInLoopbackNamespace();

}  // namespace al_test
