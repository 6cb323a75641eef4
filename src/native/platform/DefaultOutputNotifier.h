#pragma once

#include <functional>

namespace auralith::platform {

// Tells the engine that the system's default output device changed, so that in system mode it
// can follow. The callback may run on a notification thread of the platform's own.
class DefaultOutputNotifier {
public:
    virtual ~DefaultOutputNotifier() = default;
    // False when nothing was installed; the engine then has nothing to remove.
    virtual bool install(std::function<void()> onChanged) = 0;
    virtual void remove() = 0;
};

// Linux has no system-wide default output device that notifies its changes (ALSA and JACK
// defaults are per-client configuration), so nothing is installed and nothing ever fires.
class LinuxDefaultOutputNotifier final : public DefaultOutputNotifier {
public:
    bool install(std::function<void()> onChanged) override;
    void remove() override;
};

}  // namespace auralith::platform
