// The clock side of the "/midi/" namespace on its own, with the MIDI bridge on the fake MIDI
// system: shutting it down stops the bridge first, so that no MIDI input is left feeding the
// clock's timelines (and calling back into what shutdown clears).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OscIngress.h"
#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "native/clock/AuralithClock.h"
#include "native/control/MidiBridgeControl.h"
#include "native/control/MidiControl.h"
#include "tests/support/OscBuilder.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> timelineNames(const AuralithClock& clock) {
    std::vector<std::string> names;
    for (const TimelineInfo& row : clock.listTimelines()) names.push_back(row.name);
    return names;
}

TEST(MidiControl, AfterShutdownNoMidiInputReachesTheClock) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    const std::string keys = fake->addSource("Keys");
    const std::string pads = fake->addSource("Pads");
    const std::string drums = fake->addSource("Drums");
    auralith_midi::setDefaultBackend(fake);
    AuralithClock clock;
    MidiControl control;
    MidiBridgeControl bridge;
    control.init(nullptr, &clock);
    bridge.init(nullptr, &clock, &control);
    const osc_test::Bytes enable = osc_test::message("/midi/in/enable", {"*", 1});
    bridge.handleMidiCommand(DrainCallCtx{}, reinterpret_cast<const uint8_t*>(enable.data()),
                             static_cast<uint32_t>(enable.size()));
    ASSERT_TRUE(auralith_midi::waitUntilSettled(bridge.handle(), 10s));  // the ports open on its worker
    fake->inject(keys, {0xF8});
    ASSERT_EQ(timelineNames(clock), (std::vector<std::string>{"link", "midi:keys"}));

    // Clock keeps arriving on another thread while the clock side shuts down.
    std::atomic<bool> stop{false};
    std::thread pulses([&] {
        while (!stop.load()) fake->inject(pads, {0xF8});
    });
    std::this_thread::sleep_for(5ms);
    control.shutdown();
    const std::vector<std::string> atShutdown = timelineNames(clock);
    stop = true;
    pulses.join();

    // A port that never sent clock before finds no bridge to reach the clock through.
    fake->inject(drums, {0xF8});
    fake->inject(drums, {0xFA});
    EXPECT_EQ(timelineNames(clock), atShutdown);
    EXPECT_EQ(fake->counts().inputPortsOpen, 0);
    auralith_midi::setDefaultBackend(nullptr);
}

}  // namespace
