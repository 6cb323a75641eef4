/*
 * Checks that installing the Linux notifier returns false and that removing it twice afterwards
 * leaves the callback uncalled.
 */
#include "native/platform/DefaultOutputNotifier.h"

#include <gtest/gtest.h>

namespace {

TEST(LinuxDefaultOutputNotifier, InstallsNothingSoTheEngineHasNothingToRemove) {
    auralith::platform::LinuxDefaultOutputNotifier notifier;
    bool fired = false;
    EXPECT_FALSE(notifier.install([&] { fired = true; }));
    notifier.remove();
    notifier.remove();
    EXPECT_FALSE(fired);
}

}  // namespace
