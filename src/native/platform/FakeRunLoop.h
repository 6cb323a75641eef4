#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "native/platform/RunLoop.h"

namespace auralith::platform {

// Returns at once, remembers each slice asked for and runs `onSlice` in it, where a test can
// deliver what the real loop would (a signal, a device change).
class FakeRunLoop final : public RunLoop {
public:
    void runFor(std::chrono::milliseconds slice) override {
        slices.push_back(slice);
        if (onSlice) onSlice(slices.size());
    }

    std::vector<std::chrono::milliseconds> slices;
    std::function<void(std::size_t slicesSoFar)> onSlice;
};

}  // namespace auralith::platform
