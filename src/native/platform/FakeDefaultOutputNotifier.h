#pragma once

#include <functional>
#include <utility>

#include "native/platform/DefaultOutputNotifier.h"

namespace auralith::platform {

// Installs successfully and fires when the test says the default output changed.
class FakeDefaultOutputNotifier final : public DefaultOutputNotifier {
public:
    bool install(std::function<void()> onChanged) override {
        callback = std::move(onChanged);
        ++installs;
        return true;
    }
    void remove() override {
        callback = nullptr;
        ++removals;
    }
    void fire() const {
        if (callback) callback();
    }

    std::function<void()> callback;
    int installs = 0;
    int removals = 0;
};

}  // namespace auralith::platform
