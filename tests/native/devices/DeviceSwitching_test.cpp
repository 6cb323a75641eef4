// Switching a running engine on the simulated device layer: the debounced "/auralith/devices/switch",
// warm and cold switches, rollback, dropped inputs, input enabling, device modes, hot-plug, the
// default output, and the watchdog's recovery.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/native/devices/SimulatedDeviceRig.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace al_device_test;
using namespace corvel::device;
using al_test::intArg;
using al_test::stringArg;

// The standard devices and two more: wired monitors shaped like the speakers, and a device that
// cannot be opened.
void addSwitchDevices(SimulatedDevicePlatform& p) {
    addStandardDevices(p);
    p.addDevice(scripted("Monitors", 2, 0, kTransportUsb));
    SimulatedDevice broken = scripted("Broken", 2, 0, kTransportUsb);
    broken.openError = "device exploded";
    p.addDevice(broken);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string debugLog(SimulatedDeviceRig& rig) {
    const std::lock_guard<std::mutex> lock(rig.mutex);
    std::string log;
    for (const auto& line : rig.debugLines) log += line + "\n";
    return log;
}

// Whether group 1000 (made before) is still in the tree: "/g_queryTree" answers the caller with
// every node below the root, group 1000 among them while it exists.
bool groupExists(SimulatedDeviceRig& rig) {
    rig.send(osc_test::message("/g_queryTree", {0}));
    const auto tree = rig.waitFor("/g_queryTree.reply");
    EXPECT_TRUE(tree);
    if (!tree) return false;
    for (size_t i = 1; i < tree->args.size(); ++i) {
        if (tree->args[i].is<int32_t>() && intArg(*tree, i) == 1000) return true;
    }
    return false;
}

// After a switch whose device did not open: a cold switch built the World again at its own rate
// (and said so), a warm one left it as it was.
void expectWorldAfterAFailedOpen(SimulatedDeviceRig& rig, bool worldRebuilt) {
    if (worldRebuilt) {
        const auto setup = rig.waitFor("/auralith/setup", 5000ms);
        ASSERT_TRUE(setup);
        EXPECT_EQ(intArg(*setup, 0), 48000) << "the World is built again at its own rate";
    } else {
        EXPECT_TRUE(groupExists(rig)) << "the World is left as it was";
    }
}

// A cold switch as its subscribers hear of it: "restarting" and "running" with its cause, then
// "/auralith/setup".
void expectColdSwitch(SimulatedDeviceRig& rig, const std::string& cause) {
    const auto restarting = rig.waitFor("/auralith/statechange", 10000ms);
    const auto running = rig.waitFor("/auralith/statechange", 10000ms);
    ASSERT_TRUE(restarting && running) << rig.stderrText();
    EXPECT_EQ(stringArg(*restarting, 0), "restarting");
    EXPECT_EQ(stringArg(*restarting, 1), cause);
    EXPECT_EQ(stringArg(*running, 0), "running");
    EXPECT_EQ(stringArg(*running, 1), cause);
    EXPECT_TRUE(rig.waitFor("/auralith/setup", 5000ms));
}

// The switch devices, the engine started on the speakers, and caller 1 subscribed with the
// snapshot of the state taken: the next state change it hears is one the test made.
bool startListening(SimulatedDeviceRig& rig) {
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    return rig.waitFor("/auralith/statechange").has_value();
}

// The switch devices, the engine started on the speakers with caller 1 subscribed, and group
// 1000 made: what a refused switch must leave playing.
bool startPlayingAGroup(SimulatedDeviceRig& rig) {
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    return groupExists(rig);
}

// A "/auralith/devices/switch" request the engine takes: it is answered 1 before it runs and tells
// how it went in one "switch.done", which is returned (none when either did not come).
std::optional<osc_test::Message> switchTaken(SimulatedDeviceRig& rig, const std::vector<osc_test::Arg>& request) {
    rig.send(osc_test::message("/auralith/devices/switch", request));
    const auto reply = rig.waitFor("/auralith/devices/switch.reply", 15000ms);
    EXPECT_TRUE(reply) << rig.stderrText();
    if (!reply) return std::nullopt;
    EXPECT_EQ(*reply, (osc_test::Message{"/auralith/devices/switch.reply", {1}}))
        << "answered before it runs; how it went is in switch.done";
    return rig.waitFor("/auralith/devices/switch.done", 15000ms);
}

// A quick run of picks performs only the last; each one before it was answered 1 and ends in its
// own "switch.done", not ok, saying a later request replaced it.
TEST(DeviceSwitching, ABurstOfRequestsPerformsOnlyTheLastAfterTheQuietPeriod) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    const auto start = std::chrono::steady_clock::now();
    for (const char* target : {"Broken", "Desk 2", "Monitors"}) {
        rig.send(osc_test::message("/auralith/devices/switch", {target}));
        const auto reply = rig.waitFor("/auralith/devices/switch.reply");
        ASSERT_TRUE(reply);
        EXPECT_EQ(intArg(*reply, 0), 1) << "accepted at once";
        std::this_thread::sleep_for(100ms);
    }
    for (const char* replaced : {"Broken", "Desk 2"}) {
        SCOPED_TRACE(replaced);
        const auto done = rig.waitFor("/auralith/devices/switch.done", 5000ms);
        ASSERT_TRUE(done);
        EXPECT_EQ(intArg(*done, 0), 0);
        EXPECT_EQ(stringArg(*done, 1), replaced);
        EXPECT_EQ(stringArg(*done, 5), "replaced by a later switch request");
    }
    const auto done = rig.waitFor("/auralith/devices/switch.done", 15000ms);
    ASSERT_TRUE(done);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms) << "the last request waits 500 ms of quiet";
    EXPECT_EQ(intArg(*done, 0), 1);
    EXPECT_EQ(stringArg(*done, 1), "Monitors");
    EXPECT_EQ(stringArg(*done, 3), "Monitors");
    EXPECT_FALSE(rig.waitFor("/auralith/devices/switch.done", 800ms)) << "one request, one answer";
    EXPECT_EQ(rig.platform->opens("Broken"), 0);
    EXPECT_EQ(rig.platform->opens("Desk 2"), 0);
    EXPECT_EQ(rig.engine.deviceMode(), "Monitors") << "a named output pins the engine";
    EXPECT_EQ(count(rig.stderrText(), "[device-setup] debounced switch: out='Monitors'"), 1u);
}

TEST(DeviceSwitching, ARequestDuringASwitchRunsAfterItAndEveryRequestIsAnswered) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.openDelayMs = 1200; });
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/devices/switch", {"Monitors"}));
    // The next request comes while the first switch is opening the slow device.
    ASSERT_TRUE(waitUntil([&] { return rig.engine.swapInProgress.load() == 1; }, 15000ms));
    rig.send(osc_test::message("/auralith/devices/switch", {"Speakers"}));
    const auto first = rig.waitFor("/auralith/devices/switch.done", 15000ms);
    const auto second = rig.waitFor("/auralith/devices/switch.done", 15000ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(stringArg(*first, 3), "Monitors");
    EXPECT_EQ(stringArg(*second, 3), "Speakers");
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
}

TEST(DeviceSwitching, ARateChangeIsColdAndRebuildsTheWorldWhileADeviceChangeIsWarm) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startListening(rig)) << "the snapshot";
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));

    // Warm: another device of the same shape; the node tree keeps playing.
    SwapResult warm = rig.engine.switchDevice("Monitors", 0, 0, false, "", SwapOrigin::user);
    EXPECT_TRUE(warm.ok) << warm.error;
    EXPECT_EQ(warm.swapType, 0);
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Monitors");
    EXPECT_TRUE(groupExists(rig));
    EXPECT_FALSE(rig.waitFor("/auralith/statechange", 300ms)) << "a warm switch keeps running";

    // Cold: another rate. Clients hear "restarting", "running" and a new setup generation; the
    // tree is empty and they are still subscribed.
    SwapResult cold = rig.engine.switchDevice("Monitors", 44100, 0, false, "", SwapOrigin::user);
    EXPECT_TRUE(cold.ok) << cold.error;
    EXPECT_EQ(cold.swapType, 1);
    EXPECT_EQ(cold.sampleRate, 44100);
    const auto restarting = rig.waitFor("/auralith/statechange");
    const auto runningAgain = rig.waitFor("/auralith/statechange");
    ASSERT_TRUE(restarting && runningAgain);
    EXPECT_EQ(stringArg(*restarting, 0), "restarting");
    EXPECT_EQ(stringArg(*restarting, 1), "rate-change");
    EXPECT_EQ(stringArg(*runningAgain, 0), "running");
    EXPECT_EQ(stringArg(*runningAgain, 1), "rate-change");
    const auto setup = rig.waitFor("/auralith/setup");
    ASSERT_TRUE(setup);
    EXPECT_EQ(intArg(*setup, 0), 44100);
    EXPECT_EQ(intArg(*setup, 2), 2) << "the first rebuild is generation 2";
    EXPECT_FALSE(groupExists(rig));
    EXPECT_EQ(rig.engine.configuration().sampleRate, 44100);

    // More channels are cold too.
    SwapResult wider = rig.engine.switchDevice("Desk 2", 0, 0, false, "", SwapOrigin::user);
    EXPECT_TRUE(wider.ok) << wider.error;
    EXPECT_EQ(wider.swapType, 1);
    EXPECT_EQ(rig.engine.configuration().numOutputChannels, 8);
    const auto again = rig.waitFor("/auralith/setup");
    ASSERT_TRUE(again);
    EXPECT_EQ(intArg(*again, 2), 3);
}

// A file has one rate. A recording running across a switch to another rate ends whole at its own
// rate as the switch brings the new one in; the log says so, and so does the stop that follows.
// A switch that keeps the rate leaves it recording into the same file.
TEST(DeviceSwitching, ARecordingEndsWholeAtARateChangeAndGoesOnAcrossOneThatKeepsTheRate) {
    const struct {
        const char* name;
        double rate;  // of the switch to the monitors; 0: the one in use
        bool ended;
    } cases[] = {
        {"another rate", 44100, true},
        {"the same rate", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        ASSERT_TRUE(startListening(rig)) << "the snapshot";
        const al_test::TempDir dir;
        const std::string path = dir.file("across.wav").string();
        rig.send(osc_test::message("/auralith/record/start", {path}));
        const auto started = rig.waitFor("/auralith/record/start.reply");
        ASSERT_TRUE(started);
        ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
        std::this_thread::sleep_for(200ms);

        const SwapResult r = rig.engine.switchDevice("Monitors", c.rate, 0, false, "", SwapOrigin::user);
        ASSERT_TRUE(r.ok) << r.error;
        std::this_thread::sleep_for(600ms);
        rig.send(osc_test::message("/auralith/record/stop"));
        const auto stopped = rig.waitFor("/auralith/record/stop.reply");
        ASSERT_TRUE(stopped);
        const al_test::SoundFile file = al_test::readSoundFile(path);
        EXPECT_EQ(file.sampleRate, 48000);
        if (c.ended) {
            EXPECT_EQ(*stopped, (osc_test::Message{"/auralith/record/stop.reply",
                                                   {0, "the recording ended when the rate changed from 48000 Hz "
                                                       "to 44100 Hz"}}));
            EXPECT_NE(rig.stderrText().find("[recording] ended: " + path), std::string::npos) << rig.stderrText();
            EXPECT_LT(file.frames(), 48000u * 6 / 10) << "none of the frames at the new rate";
        } else {
            EXPECT_EQ(intArg(*stopped, 0), 1);
            EXPECT_GT(file.frames(), 48000u * 6 / 10) << "the frames after the switch too";
        }
        rig.send(osc_test::message("/auralith/record/stop"));
        const auto again = rig.waitFor("/auralith/record/stop.reply");
        ASSERT_TRUE(again);
        EXPECT_EQ(stringArg(*again, 1), "not recording") << "told once";
    }
}

TEST(DeviceSwitching, AFailedOpenRollsBackAndAFailingInputIsDropped) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/devices/switch", {"Broken"}));
    const auto done = rig.waitFor("/auralith/devices/switch.done", 15000ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 0);
    EXPECT_EQ(stringArg(*done, 5), "device exploded");
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
    EXPECT_EQ(rig.engine.deviceMode(), "") << "the pin of a device that did not open is undone";

    // An input that cannot run with the output (and no aggregate to join them).
    rig.platform->failNextAggregate(0x6E6F7065);
    rig.platform->refusePair("Speakers", "Mic", "pair refused");
    const SwapResult r = rig.engine.switchDevice("", 0, 0, false, "Mic", SwapOrigin::user);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.inputDropped);
    EXPECT_EQ(r.inputError, "pair refused");
    EXPECT_TRUE(rig.engine.isInputKnownBadFor("Speakers", "Mic"));
    EXPECT_EQ(rig.engine.currentDevice().activeInputChannels, 0);

    // A failed switch that had switched inputs on puts the input count back.
    const int inputsBefore = rig.engine.configuration().numInputChannels;
    const SwapResult failed = rig.engine.switchDevice("Broken", 0, 0, false, "Desk 2", SwapOrigin::user);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(rig.engine.configuration().numInputChannels, inputsBefore);
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_TRUE(rig.platform->aggregateNames().empty()) << "the aggregate made for the failed switch is gone";

    // Running through an aggregate, a failed switch comes back to that same aggregate.
    const SwapResult joined = rig.engine.switchDevice("Monitors", 0, 0, false, "Mic", SwapOrigin::user);
    ASSERT_TRUE(joined.ok) << joined.error;
    ASSERT_EQ(rig.platform->aggregateNames().size(), 1u);
    const std::string aggregate = rig.platform->aggregateNames().front();
    EXPECT_FALSE(rig.engine.switchDevice("Broken", 0, 0, false, "Desk 2", SwapOrigin::user).ok);
    const CurrentDeviceInfo back = rig.engine.currentDevice();
    EXPECT_EQ(back.outputName, "Monitors");
    EXPECT_EQ(back.inputName, "Mic");
    EXPECT_EQ(rig.platform->aggregateNames(), std::vector<std::string>{aggregate});
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
}

TEST(DeviceSwitching, WhenSwitchAndRollbackFailTheEngineKeepsRenderingAndRecovers) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.config.enableWatchdog = true;
    rig.config.watchdogPollMs = 50;
    rig.start();
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.openError = "unplugged"; });
    const SwapResult r = rig.engine.switchDevice("Broken", 0, 0, false, "", SwapOrigin::user);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(rig.engine.audioSourceKind(), 2) << "the headless driver keeps the engine rendering";
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.openError.clear(); });
    EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 15000ms))
        << "the watchdog opens a device again";
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_NE(rig.stderrText().find("default-device fallback also failed"), std::string::npos);
}

// Booted without a device, the engine renders on the headless driver; the first device that
// opens takes over. At the World's rate it takes over warm, keeping what the clients built;
// a device at another rate, or a pinned device other than the default that opened, gets the
// cold switch of a recovery, which rebuilds the World and says so with "/auralith/setup".
TEST(DeviceSwitching, ADeviceThatOpensAfterABootWithoutOneTakesOverTheRendering) {
    const struct {
        const char* name;
        std::vector<double> deskRates;  // "Desk 2" (8 outputs) becomes the default output
        const char* pinned;             // -H
        bool warm;
        const char* device;  // where the engine renders in the end
    } cases[] = {
        {"the World's rate", {44100, 48000, 96000}, "", true, "Desk 2"},
        {"another rate", {44100}, "", false, "Desk 2"},
        {"a pinned device besides the default", {44100, 48000, 96000}, "Speakers", false, "Speakers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        rig.config.outputDevice = c.pinned;
        rig.start();
        rig.subscribe();
        ASSERT_EQ(rig.engine.audioSourceKind(), 2);
        rig.send(osc_test::message("/g_new", {1000, 0, 0}));
        ASSERT_TRUE(groupExists(rig)) << "commands are played without a device";

        rig.platform->addDevice(scripted("Speakers", 2, 0, kTransportBuiltIn));
        rig.platform->addDevice(scripted("Desk 2", 8, 8, kTransportUsb, c.deskRates));
        rig.platform->setDefaultOutput("Desk 2");
        rig.send(osc_test::message("/auralith/devices/reopen"));
        const auto done = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
        ASSERT_TRUE(done);
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 4);
        EXPECT_EQ(stringArg(*done, 1), c.device);
        EXPECT_EQ(rig.engine.audioSourceKind(), 1);
        const CurrentDeviceInfo current = rig.engine.currentDevice();
        EXPECT_EQ(current.outputName, c.device);

        EXPECT_EQ(groupExists(rig), c.warm) << "a warm move keeps the World";
        EXPECT_EQ(rig.takeAll("/auralith/setup").size(), c.warm ? 0u : 1u);
        if (c.warm) {
            EXPECT_EQ(current.activeOutputChannels, 2) << "the World's outputs, not the device's 8";
        }
        rig.send(osc_test::message("/sync", {7}));
        EXPECT_TRUE(rig.waitFor("/synced")) << "commands are played on the device";
        EXPECT_NE(rig.stderrText().find("[auralith] no audio device: rendering without one until a device opens\n"),
                  std::string::npos);
    }
}

// The speakers alone, the default output, under a watchdog that looks every 50 ms and gives a
// silent device up after `stallMs`: the engine started on them, with caller 1 subscribed.
void startWatchedOnTheSpeakers(SimulatedDeviceRig& rig, int stallMs) {
    rig.platform->addDevice(scripted("Speakers", 2, 0, kTransportBuiltIn));
    rig.platform->setDefaultOutput("Speakers");
    rig.config.enableWatchdog = true;
    rig.config.watchdogStallMs = stallMs;
    rig.config.watchdogPollMs = 50;
    rig.start();
    rig.subscribe();
}

// The same, playing group 1000 on the speakers: what a device that falls silent or hangs must
// leave playing.
bool startPlayingOnTheSpeakers(SimulatedDeviceRig& rig, int stallMs) {
    startWatchedOnTheSpeakers(rig, stallMs);
    EXPECT_EQ(rig.engine.audioSourceKind(), 1) << "rendering on the speakers";
    if (rig.engine.audioSourceKind() != 1) return false;
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    return groupExists(rig);
}

// The speakers unplugged (silent, and gone from the device list), or plugged in again.
void unplugTheSpeakers(SimulatedDeviceRig& rig, bool unplugged) {
    rig.platform->update("Speakers", [unplugged](SimulatedDevice& d) {
        d.stalled = unplugged;
        d.listed = !unplugged;
    });
}

// A device that goes away for good leaves the engine rendering headless, so that it still answers;
// when the device comes back the watchdog moves the engine onto it again, World and all.
TEST(DeviceSwitching, ADeviceThatGoesAwayLeavesTheEngineRenderingUntilItComesBack) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingOnTheSpeakers(rig, 400));

    unplugTheSpeakers(rig, true);
    // Rendered for from the moment it falls silent; given up once the watchdog's recovery finds
    // no device.
    const auto givenUp = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(givenUp) << rig.stderrText();
    EXPECT_EQ(intArg(*givenUp, 0), 0);
    EXPECT_EQ(rig.engine.audioSourceKind(), 2);
    rig.send(osc_test::message("/sync", {5}));
    EXPECT_TRUE(rig.waitFor("/synced")) << "commands are answered without the device";

    unplugTheSpeakers(rig, false);
    EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 15000ms)) << rig.stderrText();
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_TRUE(groupExists(rig)) << "the World played on throughout";
    EXPECT_NE(rig.stderrText().find("[auralith] no audio device: rendering without one until a device opens\n"),
              std::string::npos);
}

// A device that falls silent for a moment (shorter than the watchdog waits before it gives the
// device up) has the headless driver render in its place, so that commands are answered, and
// takes the rendering back when it calls again, with the World as it was.
TEST(DeviceSwitching, ADeviceSilentForAMomentIsRenderedForUntilItCallsAgain) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingOnTheSpeakers(rig, 60000));  // never given up here

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = true; });
    ASSERT_TRUE(rig.sawDebugLine("rendering without it until it calls back", 15000ms)) << rig.stderrText();
    rig.send(osc_test::message("/sync", {5}));
    EXPECT_TRUE(rig.waitFor("/synced")) << "commands are answered while the device is silent";
    rig.send(osc_test::message("/clock/tempo/get"));
    EXPECT_TRUE(rig.waitFor("/clock/tempo.reply"));

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = false; });
    ASSERT_TRUE(rig.sawDebugLine("calls back again", 15000ms)) << rig.stderrText();
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
    EXPECT_TRUE(groupExists(rig)) << "the World played on throughout";
    for (const auto& m : rig.takeAll("/auralith/statechange")) EXPECT_EQ(stringArg(m, 1), "snapshot");
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
}

// A device that hangs, as a JACK device whose server is stopped (no callbacks, and closing it waits
// for as long as the server is stopped): the engine renders without it and answers throughout;
// the watchdog's recovery leaves the close that does not end to end by itself instead of waiting
// for it, and is over while the device still hangs. Once the device answers again the engine
// plays on it, World and all.
TEST(DeviceSwitching, AHungDeviceHoldsNeitherTheAnswersNorTheRecovery) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingOnTheSpeakers(rig, 400));

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.hangs = true; });
    const auto done = rig.waitFor("/auralith/devices/reopen.done", 30000ms);
    ASSERT_TRUE(done) << rig.stderrText();
    EXPECT_EQ(intArg(*done, 0), 0) << "no device opens while it hangs";
    rig.send(osc_test::message("/sync", {5}));
    EXPECT_TRUE(rig.waitFor("/synced")) << "commands are answered while the device hangs";
    rig.send(osc_test::message("/clock/tempo/get"));
    EXPECT_TRUE(rig.waitFor("/clock/tempo.reply"));
    EXPECT_EQ(rig.engine.audioSourceKind(), 2);

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.hangs = false; });
    EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 30000ms)) << rig.stderrText();
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_TRUE(groupExists(rig)) << "the World played on throughout";
    EXPECT_NE(rig.stderrText().find("did not close within 2000 ms; it is left to close by itself"), std::string::npos);
}

// A synth, node 2000, that writes the first sample of each block of the World's first input bus
// to control bus 0.
void copyTheFirstInputToControlBusZero(SimulatedDeviceRig& rig) {
    synthdef_test::SynthDef def("first-input");
    const int outputs = def.addUnit("NumOutputBuses", synthdef_test::kScalar);
    const int in = def.addUnit("In", synthdef_test::kAudio, {synthdef_test::output(outputs)});
    const int first = def.addUnit("A2K", synthdef_test::kControl, {synthdef_test::output(in)});
    def.addUnit("Out", synthdef_test::kControl, {def.constant(0.0f), synthdef_test::output(first)}, 0);
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    rig.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
    ASSERT_TRUE(rig.waitFor("/done"));
    rig.send(osc_test::message("/s_new", {"first-input", 2000, 0, 0}));
}

// What the synth above last wrote; NaN without an answer.
float firstInputHeard(SimulatedDeviceRig& rig) {
    rig.send(osc_test::message("/c_get", {0}));
    const auto value = rig.waitFor("/c_set");
    return value && value->args.size() >= 2 ? value->args[1].f() : std::numeric_limits<float>::quiet_NaN();
}

// Inputs a client enabled, on a device that hangs longer than the watchdog waits (a JACK server
// stopped for seconds), given up, and back: the engine plays on the device again with those
// inputs open, the World kept and hearing them. Meanwhile the input buses, which nothing
// writes, read silence, never the last block the device gave.
TEST(DeviceSwitching, InputsEnabledBeforeADeviceHangsAreOpenAgainWhenItComesBack) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    // Shaped like a JACK server's system device: two outputs, as the system default opens, and
    // inputs of its own.
    rig.platform->addDevice(scripted("Duplex", 2, 2, kTransportUsb));
    rig.platform->setDefaultOutput("Duplex");
    rig.platform->setDefaultInput("Duplex");
    rig.config.enableWatchdog = true;
    rig.config.watchdogStallMs = 400;
    rig.config.watchdogPollMs = 50;
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/inputs/enable", {2}));
    const auto enabled = rig.waitFor("/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(intArg(*enabled, 1), 2);
    ASSERT_TRUE(rig.waitFor("/auralith/setup", 10000ms));
    copyTheFirstInputToControlBusZero(rig);
    const float tone = 0.25f;  // what the simulated inputs deliver
    ASSERT_TRUE(waitUntil([&] { return firstInputHeard(rig) == tone; }, 5000ms));

    rig.platform->update("Duplex", [](SimulatedDevice& d) { d.hangs = true; });
    ASSERT_TRUE(rig.sawDebugLine("rendering without it until it calls back", 15000ms)) << rig.stderrText();
    EXPECT_TRUE(waitUntil([&] { return firstInputHeard(rig) == 0.0f; }, 2000ms)) << "silence while it is silent";
    const auto givenUp = rig.waitFor("/auralith/devices/reopen.done", 30000ms);
    ASSERT_TRUE(givenUp) << rig.stderrText();
    EXPECT_EQ(intArg(*givenUp, 0), 0);
    EXPECT_EQ(firstInputHeard(rig), 0.0f) << "silence without a device";

    rig.platform->update("Duplex", [](SimulatedDevice& d) { d.hangs = false; });
    ASSERT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 30000ms)) << rig.stderrText();
    EXPECT_EQ(rig.engine.currentDevice().activeInputChannels, 2) << rig.stderrText();
    EXPECT_TRUE(waitUntil([&] { return firstInputHeard(rig) == tone; }, 5000ms)) << "the inputs are heard again";
    rig.send(osc_test::message("/auralith/inputs/enable", {2}));
    const auto again = rig.waitFor("/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(intArg(*again, 0), 1);
    EXPECT_EQ(intArg(*again, 1), 2);
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty()) << "the World was kept";
}

TEST(DeviceSwitching, InputsAreEnabledWithTheirCountAndSwitchedOffAgain) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.config.outputDevice = "Desk 2";
    rig.platform->setDefaultInput("Desk 2");  // the output's own inputs: no aggregate needed
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/inputs/enable", {2}));
    const auto reply = rig.waitFor("/auralith/inputs/enable.reply", 15000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(intArg(*reply, 0), 1);
    EXPECT_EQ(intArg(*reply, 1), 2);
    EXPECT_TRUE(rig.waitFor("/auralith/devices", 10000ms)) << "a report follows";
    CurrentDeviceInfo cur = rig.engine.currentDevice();
    EXPECT_EQ(cur.activeInputChannels, 2);
    EXPECT_EQ(rig.engine.configuration().numInputChannels, 2);
    ASSERT_TRUE(rig.waitFor("/auralith/setup"));

    // A switch to the output and the input in use has nothing to do, and its "switch.done" names
    // both, as "/auralith/devices/current" does.
    const auto kept = switchTaken(rig, {"Desk 2", 0.0f, 0, "Desk 2"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(intArg(*kept, 0), 1) << stringArg(*kept, 5);
    EXPECT_EQ(stringArg(*kept, 3), "Desk 2");
    EXPECT_EQ(stringArg(*kept, 4), "Desk 2") << "the input in use";
    EXPECT_EQ(rig.engine.currentDevice().activeInputChannels, 2);
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty()) << "nothing rebuilt";

    // Inputs off ends, as every switch answered 1 does, in one "switch.done".
    const auto done = switchTaken(rig, {"", "__none__"});
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 1);
    EXPECT_EQ(stringArg(*done, 2), "__none__");
    EXPECT_EQ(stringArg(*done, 3), "Desk 2");
    EXPECT_EQ(stringArg(*done, 4), "") << "no input";
    EXPECT_FALSE(rig.waitFor("/auralith/devices/switch.done", 300ms)) << "one request, one answer";
    EXPECT_EQ(rig.engine.currentDevice().activeInputChannels, 0);
    EXPECT_EQ(rig.engine.configuration().numInputChannels, 0);
    EXPECT_EQ(rig.engine.deviceMode(), "Desk 2");
}

// A switch that could only fail, or would not obtain its rate, is refused before the audio stops:
// the World keeps its nodes and nobody hears "restarting".
TEST(DeviceSwitching, ASwitchToARateTheDeviceDoesNotOfferIsRefusedBeforeAnythingStops) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingAGroup(rig));
    const struct {
        const char* out;
        double rate;
        const char* error;
    } cases[] = {
        {"", 96000, "device 'Speakers' does not offer 96000 Hz (offers 44100, 48000)"},
        {"Desk 2", 22050, "device 'Desk 2' does not offer 22050 Hz (offers 44100, 48000, 96000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const SwapResult r = rig.engine.switchDevice(c.out, c.rate, 0, false, "", SwapOrigin::user);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
        EXPECT_EQ(rig.engine.configuration().sampleRate, 48000);
        EXPECT_TRUE(groupExists(rig)) << "the World plays on";
    }
    EXPECT_EQ(rig.platform->opens("Desk 2"), 0);
    for (const auto& m : rig.takeAll("/auralith/statechange")) EXPECT_EQ(stringArg(m, 1), "snapshot");
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty());
    // An offered rate goes through.
    EXPECT_TRUE(rig.engine.switchDevice("Desk 2", 96000, 0, false, "", SwapOrigin::user).ok);
    EXPECT_EQ(rig.engine.configuration().sampleRate, 96000);
}

// "/auralith/devices/switch" answers a request it would refuse in its reply, 0 and the reason,
// before anything is scheduled: no "switch.done" follows, nothing stops and the World plays on.
// What the device does offer is scheduled and obtained.
TEST(DeviceSwitching, ASwitchRequestThatCannotBeMetIsRefusedInItsReply) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingAGroup(rig));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* out;
        float rate;
        int buffer;
        const char* in;
        const char* error;
    } cases[] = {
        {"Ghost", 0, 0, "", "unknown output device: 'Ghost'"},
        {"Simulated : Speakers", 0, 0, "", "unknown output device: 'Simulated : Speakers'"},
        {"", 0, 0, "Ghost", "unknown input device: 'Ghost'"},
        {"Ghost", 0, 0, "__none__", "unknown output device: 'Ghost'"},
        {"Desk 2", 22050, 0, "", "device 'Desk 2' does not offer 22050 Hz (offers 44100, 48000, 96000)"},
        // No output named: the device playing.
        {"", 96000, 0, "", "device 'Speakers' does not offer 96000 Hz (offers 44100, 48000)"},
        {"", nan, 0, "", "device 'Speakers' does not offer nan Hz (offers 44100, 48000)"},
        {"Speakers", 0, 1000, "", "device 'Speakers' does not offer buffers of 1000 frames (offers 128, 256, 512)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        rig.send(osc_test::message("/auralith/devices/switch", {c.out, c.rate, c.buffer, c.in}));
        const auto reply = rig.waitFor("/auralith/devices/switch.reply", 5000ms);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->args.size(), 2u);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), c.error);
    }
    EXPECT_FALSE(rig.waitFor("/auralith/devices/switch.done", 1000ms)) << "nothing was scheduled";
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_TRUE(groupExists(rig)) << "the World plays on";
    for (const auto& m : rig.takeAll("/auralith/statechange")) EXPECT_EQ(stringArg(m, 1), "snapshot");
    EXPECT_EQ(rig.stderrText().find("debounced switch"), std::string::npos);

    const auto done = switchTaken(rig, {"Desk 2", 96000.0f, 256});
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
    const CurrentDeviceInfo now = rig.engine.currentDevice();
    EXPECT_EQ(now.outputName, "Desk 2");
    EXPECT_EQ(now.sampleRate, 96000);
    EXPECT_EQ(now.bufferSize, 256);
}

// A rate with a fraction of a hertz is the whole rate in the reply and in the switch alike: the
// device at 48000 takes 48000.5 and 48000.9 as its own rate, and the switch keeps the World
// instead of rebuilding it for a rate change that does not happen.
TEST(DeviceSwitching, ARateWithAFractionOfAHertzIsTheDevicesOwnRateAndKeepsTheWorld) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startPlayingAGroup(rig));
    const std::vector<osc_test::Arg> rates = {48000.5f, 48000.9};
    for (const osc_test::Arg& rate : rates) {
        SCOPED_TRACE(rate.is<float>() ? "float32 48000.5" : "float64 48000.9");
        const auto done = switchTaken(rig, {"Speakers", rate});
        ASSERT_TRUE(done);
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
        EXPECT_TRUE(groupExists(rig)) << "the World plays on";
        EXPECT_EQ(rig.engine.configuration().sampleRate, 48000);
        EXPECT_EQ(rig.engine.currentDevice().sampleRate, 48000);
    }
    for (const auto& m : rig.takeAll("/auralith/statechange")) EXPECT_EQ(stringArg(m, 1), "snapshot");
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty());
    EXPECT_EQ(count(rig.stderrText(), "[switchDevice] EXIT success=1 type=Hot"), 2u) << rig.stderrText();
}

// A driver that is not there, or lists no output device, has nothing to open: the switch is
// refused with the reason before anything stops, and no driver is kept for a later switch.
TEST(DeviceSwitching, ADriverSwitchWithNothingToOpenIsRefusedAndKeepsNoIntent) {
    SimulatedDeviceRig rig;
    rig.platform = std::make_shared<SimulatedDevicePlatform>(std::vector<std::string>{"Simulated", "Empty"});
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));
    const struct {
        const char* driver;
        const char* error;
    } cases[] = {
        {"Empty", "driver 'Empty' offers no output device"},
        {"Nowhere", "no audio driver named 'Nowhere'"},
        {"", "no audio driver named ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        rig.send(osc_test::message("/auralith/drivers/switch", {c.driver}));
        const auto reply = rig.waitFor("/auralith/drivers/switch.reply");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->args.size(), 2u);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1), c.error);
        EXPECT_TRUE(groupExists(rig)) << "the World plays on";
        EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    }
    for (const auto& m : rig.takeAll("/auralith/statechange")) EXPECT_EQ(stringArg(m, 1), "snapshot");
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty());
    EXPECT_TRUE(rig.takeAll("/auralith/device-table").empty()) << "a refusal sends no report";
    // The report names no pending driver: a later switch is planned under the driver in use.
    rig.send(osc_test::message("/auralith/devices/report"));
    const auto table = rig.waitFor("/auralith/device-table");
    ASSERT_TRUE(table);
    EXPECT_EQ(stringArg(*table, 0), "Simulated");
    EXPECT_EQ(stringArg(*table, 1), "");
}

// "/auralith/inputs/enable" opens inputs where there are some to open, at most as many as the
// input device has, and says how many it opened; where none can open it is refused and the World
// is not rebuilt.
TEST(DeviceSwitching, InputsOpenAtMostTheDeviceCountAndAreRefusedWhereNoneCanOpen) {
    const struct {
        const char* name;
        bool devices;       // the speakers (no inputs) and, with `desk`, the desk as default input
        bool desk;
        int count;
        int ok;
        int inUse;          // second argument of a success
        const char* error;  // second argument of a refusal
    } cases[] = {
        {"no device open", false, false, 2, 0, 0, "no audio device opened"},
        {"no input device", true, false, 2, 0, 0, "no input device available"},
        {"more than the device has", true, true, 2147483647, 1, 8, ""},
        {"the remembered count", true, true, -1, 1, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        if (c.devices) {
            rig.platform->addDevice(scripted("Speakers", 2, 0, kTransportBuiltIn));
            rig.platform->setDefaultOutput("Speakers");
        }
        if (c.desk) {
            rig.platform->addDevice(scripted("Desk 2", 8, 8, kTransportUsb, {44100, 48000, 96000}));
            rig.config.outputDevice = "Desk 2";
            rig.platform->setDefaultInput("Desk 2");
        }
        rig.start();
        rig.subscribe();
        rig.send(osc_test::message("/g_new", {1000, 0, 0}));
        ASSERT_TRUE(groupExists(rig));
        rig.send(osc_test::message("/auralith/inputs/enable", {c.count}));
        const auto reply = rig.waitFor("/auralith/inputs/enable.reply", 15000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(intArg(*reply, 0), c.ok);
        if (c.ok == 1) {
            EXPECT_EQ(intArg(*reply, 1), c.inUse);
            EXPECT_EQ(rig.engine.currentDevice().activeInputChannels, c.inUse);
            EXPECT_EQ(rig.engine.configuration().numInputChannels, c.inUse);
        } else {
            EXPECT_EQ(stringArg(*reply, 1), c.error);
            EXPECT_TRUE(groupExists(rig)) << "the World was not rebuilt";
            EXPECT_TRUE(rig.takeAll("/auralith/setup").empty());
            EXPECT_EQ(rig.engine.configuration().numInputChannels, 0);
        }
    }
}

// Without a device the watchdog looks for one every few seconds: the subscribers hear that the
// device is down once, not at every look, and hear once more when a device opens.
TEST(DeviceSwitching, ADeviceSearchIsToldOncePerOutageAndOnceWhenADeviceOpens) {
    SimulatedDeviceRig rig;
    startWatchedOnTheSpeakers(rig, 400);
    unplugTheSpeakers(rig, true);
    const auto down = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(down) << rig.stderrText();
    EXPECT_EQ(intArg(*down, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 2; }, 5000ms));
    // The next looks come 3 s apart (the recovery cool-down).
    std::this_thread::sleep_for(3500ms);
    unplugTheSpeakers(rig, false);
    const auto up = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(up) << rig.stderrText();
    EXPECT_EQ(intArg(*up, 0), 1) << "no other failure was told before: " << stringArg(*up, 4);
    EXPECT_EQ(stringArg(*up, 1), "Speakers");
    EXPECT_FALSE(rig.waitFor("/auralith/devices/reopen.done", 500ms));
}

TEST(DeviceSwitching, DeviceModesPinFollowAndRefuse) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.platform->addDevice(scripted("Lofi", 2, 0, kTransportUsb, {22050}));
    rig.start();
    rig.subscribe();
    const struct {
        const char* mode;
        int ok;
        const char* after;
        const char* error;
        const char* device;
    } cases[] = {
        {"Monitors", 1, "Monitors", "", "Monitors"},
        {"Lofi", 0, "Monitors", "device requires different sample rate \u2014 restart required", "Monitors"},
        // The "Driver : Device" label of the listing and the command line is not a device's name.
        {"Simulated : Speakers", 0, "Monitors", "unknown output device: 'Simulated : Speakers'", "Monitors"},
        {"Ghost", 0, "Monitors", "unknown output device: 'Ghost'", "Monitors"},
        // Only a switch takes "__system__" for the default; to the mode it is a name like any other.
        {"__system__", 0, "Monitors", "unknown output device: '__system__'", "Monitors"},
        {"Broken", 0, "Monitors", "device exploded", "Monitors"},
        {"system", 1, "", "", "Speakers"},
    };
    for (const auto& c : cases) {
        rig.send(osc_test::message("/auralith/devices/mode", {c.mode}));
        const auto reply = rig.waitFor("/auralith/devices/mode.reply", 15000ms);
        ASSERT_TRUE(reply) << c.mode;
        EXPECT_EQ(stringArg(*reply, 0), c.after) << c.mode;
        EXPECT_EQ(intArg(*reply, 1), c.ok) << c.mode;
        if (c.ok == 0) {
            EXPECT_EQ(stringArg(*reply, 2), c.error) << c.mode;
        }
        EXPECT_EQ(rig.engine.currentDevice().outputName, c.device) << c.mode;
    }
}

// Each cold switch tells its subscribers why the World was rebuilt, with "restarting" and again
// with "running": another rate, other channel counts, inputs, a reopen, another driver.
TEST(DeviceSwitching, EveryColdSwitchAnnouncesItsOwnCause) {
    SimulatedDeviceRig rig;
    rig.platform = std::make_shared<SimulatedDevicePlatform>(std::vector<std::string>{"Simulated", "Other"});
    addSwitchDevices(*rig.platform);
    rig.platform->setDefaultInput("Desk 2");
    SimulatedDevice far = scripted("Far", 2, 0, kTransportUsb);
    far.driver = "Other";
    rig.platform->addDevice(far);
    rig.start();
    rig.subscribe();
    ASSERT_TRUE(rig.waitFor("/auralith/statechange")) << "the snapshot";
    const auto ask = [&](const osc_test::Bytes& command, const std::string& answer) {
        rig.send(command);
        const auto reply = rig.waitFor(answer, 15000ms);
        ASSERT_TRUE(reply) << answer;
        EXPECT_EQ(intArg(*reply, 0), 1) << answer;
    };

    ASSERT_EQ(rig.engine.switchDevice("Monitors", 44100, 0, false, "", SwapOrigin::user).swapType, 1);
    expectColdSwitch(rig, "rate-change");
    ASSERT_EQ(rig.engine.switchDevice("Desk 2", 0, 0, false, "", SwapOrigin::user).swapType, 1);
    expectColdSwitch(rig, "channel-count-change");
    ask(osc_test::message("/auralith/inputs/enable", {2}), "/auralith/inputs/enable.reply");
    expectColdSwitch(rig, "input-change");
    ask(osc_test::message("/auralith/devices/switch", {"", 0.0f, 0, "__none__"}), "/auralith/devices/switch.reply");
    expectColdSwitch(rig, "input-change");
    ask(osc_test::message("/auralith/devices/reopen"), "/auralith/devices/reopen.reply");
    ASSERT_TRUE(rig.waitFor("/auralith/devices/reopen.done", 15000ms));
    expectColdSwitch(rig, "reopen");
    ask(osc_test::message("/auralith/drivers/switch", {"Other"}), "/auralith/drivers/switch.reply");
    expectColdSwitch(rig, "driver-change");
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Far");
}

// "/auralith/devices/switch" "__system__" is answered 1 before it runs and ends as every switch does,
// in "switch.done" to the subscribers, whether the default was followed already, had to be switched
// to, or did not open.
TEST(DeviceSwitching, FollowingTheSystemDefaultEndsInSwitchDoneAsEverySwitchDoes) {
    const struct {
        const char* name;
        const char* bootOutput;  // -H
        const char* request;
        const char* newDefault;  // set after the start; empty: the speakers stay the default
        int ok;
        const char* output;      // in "switch.done"
        const char* error;
    } cases[] = {
        {"already following", "", "__system__", "", 1, "Speakers", ""},
        {"from a pinned device", "Monitors", "__system__", "", 1, "Speakers", ""},
        {"the synthetic entry", "Monitors", "System Default", "", 1, "Speakers", ""},
        {"a default that does not open", "", "__system__", "Broken", 0, "Broken", "device exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        addSwitchDevices(*rig.platform);
        rig.config.outputDevice = c.bootOutput;
        rig.start();
        rig.subscribe();
        // Right after the start: the engine takes the new default for its own doing and ignores it.
        if (*c.newDefault != '\0') rig.platform->setDefaultOutput(c.newDefault);
        const auto done = switchTaken(rig, {c.request});
        ASSERT_TRUE(done) << rig.stderrText();
        EXPECT_EQ(intArg(*done, 0), c.ok);
        EXPECT_EQ(stringArg(*done, 1), c.request);
        EXPECT_EQ(stringArg(*done, 2), "");
        EXPECT_EQ(stringArg(*done, 3), c.output);
        EXPECT_EQ(stringArg(*done, 5), c.error);
        EXPECT_FALSE(rig.waitFor("/auralith/devices/switch.done", 300ms)) << "one request, one answer";
        EXPECT_EQ(rig.engine.currentDevice().outputName, c.ok == 1 ? c.output : c.bootOutput[0] ? c.bootOutput : "Speakers");
        EXPECT_EQ(rig.engine.deviceMode(), "");
    }
}

TEST(DeviceSwitching, APinnedDeviceThatComesBackIsFollowed) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.config.outputDevice = "Monitors";
    rig.start();
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Monitors");
    std::this_thread::sleep_for(1100ms);

    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.listed = false; });
    rig.platform->announceDeviceListChange();  // the device manager falls back to the default
    rig.engine.changeListenerCallback(rig.engine.deviceManager.get());
    EXPECT_TRUE(waitUntil([&] { return rig.engine.currentDevice().outputName == "Speakers"; }, 10000ms));

    std::this_thread::sleep_for(1100ms);
    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.listed = true; });
    rig.platform->announceDeviceListChange();
    rig.engine.changeListenerCallback(rig.engine.deviceManager.get());
    EXPECT_TRUE(waitUntil([&] { return rig.engine.currentDevice().outputName == "Monitors"; }, 15000ms));
    EXPECT_NE(rig.stderrText().find("[hotplug] preferred output 'Monitors' returned"), std::string::npos);
}

TEST(DeviceSwitching, TheDefaultOutputIsFollowedOnlyInSystemModeAndAfterTheQuietPeriod) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.platform->setDefaultOutput("Monitors");  // right after boot: caused by ourselves, ignored
    EXPECT_TRUE(waitUntil([&] { return rig.platform->notifier().installs == 1; }, 100ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");

    std::this_thread::sleep_for(2000ms);
    rig.platform->setDefaultOutput("Speakers");
    rig.platform->setDefaultOutput("Monitors");
    EXPECT_TRUE(waitUntil([&] { return rig.engine.currentDevice().outputName == "Monitors"; }, 15000ms));

    ASSERT_EQ(rig.engine.setDeviceMode("Desk 2"), "");
    std::this_thread::sleep_for(2100ms);
    rig.platform->setDefaultOutput("Speakers");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Desk 2");
    const std::string err = rig.stderrText();
    EXPECT_NE(err.find("[default-output-handler] bail: "), std::string::npos) << err;
    EXPECT_NE(err.find("since last self-triggered change (< 2 s)"), std::string::npos) << err;
    EXPECT_NE(err.find("[default-output-handler] bail: mDeviceMode='Desk 2'"), std::string::npos) << err;
}

// The switch devices under a watchdog that looks every 50 ms and calls a device stalled after
// 400 ms or skewed after two windows of 600 ms, started, with caller 1 subscribed.
void startWatched(SimulatedDeviceRig& rig) {
    addSwitchDevices(*rig.platform);
    rig.config.enableWatchdog = true;
    rig.config.watchdogStallMs = 400;
    rig.config.watchdogPollMs = 50;
    rig.config.skewWindowMs = 600;
    rig.start();
    rig.subscribe();
}

TEST(DeviceSwitching, AStalledDeviceIsReopenedAndReopenRequestsKeepACooldown) {
    SimulatedDeviceRig rig;
    startWatched(rig);
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = true; });
    ASSERT_TRUE(rig.sawDebugLine("[watchdog] audio device stalled (processCount=", 15000ms));
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = false; });
    const auto done = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 1);
    EXPECT_EQ(stringArg(*done, 1), "Speakers");

    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto refused = rig.waitFor("/auralith/devices/reopen.reply");
    ASSERT_TRUE(refused);
    EXPECT_EQ(intArg(*refused, 0), 0);
    EXPECT_EQ(stringArg(*refused, 1).rfind("cooldown (", 0), 0u) << stringArg(*refused, 1);
    std::this_thread::sleep_for(3000ms);
    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto accepted = rig.waitFor("/auralith/devices/reopen.reply");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(intArg(*accepted, 0), 1);
    EXPECT_EQ(stringArg(*accepted, 1), "started");
    EXPECT_TRUE(rig.waitFor("/auralith/devices/reopen.done", 15000ms));
}

TEST(DeviceSwitching, ASlowDeviceRateIsDetectedAsSkew) {
    SimulatedDeviceRig rig;
    startWatched(rig);
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.speed = 0.7; });
    EXPECT_TRUE(rig.sawDebugLine("[watchdog] rate skew detected: device delivering 0.", 15000ms));
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.speed = 1.0; });
    EXPECT_TRUE(rig.sawDebugLine("[watchdog] rate skew: recovering with a cold swap", 10000ms)) << rig.stderrText();
}

// A device that stops for moments (a JACK server stopped briefly) delivers nothing while it is
// stopped, and runs at its rate between the stops: that is no wrong rate, and the World is kept.
// Stops too short for a stand-in and stops the headless driver renders through, each window
// they fall in a third short of its frames.
TEST(DeviceSwitching, ADeviceThatStopsForMomentsIsNotTakenForASlowOne) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.config.enableWatchdog = true;
    rig.config.watchdogStallMs = 2500;  // a stand-in after 300 ms, given up never here
    rig.config.watchdogPollMs = 50;
    rig.config.skewWindowMs = 600;
    rig.start();
    rig.subscribe();
    ASSERT_TRUE(rig.waitFor("/auralith/statechange")) << "the snapshot";
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));
    const auto stopFor = [&](std::chrono::milliseconds stopped, std::chrono::milliseconds running) {
        rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = true; });
        std::this_thread::sleep_for(stopped);
        rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = false; });
        std::this_thread::sleep_for(running);
    };
    for (int i = 0; i < 4; ++i) stopFor(200ms, 400ms);
    for (int i = 0; i < 2; ++i) stopFor(400ms, 800ms);
    const std::string log = debugLog(rig);
    ASSERT_NE(log.find("rendering without it until it calls back"), std::string::npos) << log;
    ASSERT_NE(log.find("calls back again"), std::string::npos) << log;
    EXPECT_EQ(log.find("[watchdog] rate skew"), std::string::npos) << log;
    EXPECT_TRUE(rig.takeAll("/auralith/statechange").empty()) << "nothing rebuilt\n" << log;
    EXPECT_TRUE(groupExists(rig)) << "the World is kept";
}

// A device that stays slow after the watchdog's cold swap is not rebuilt again and again: the
// World is rebuilt once, with the cause "watchdog", then left alone (past the recovery's
// cool-down) while the log says once how slow the device keeps running; a reopen a client asks for
// still runs.
TEST(DeviceSwitching, ADeviceThatStaysSlowIsRebuiltOnceByTheWatchdog) {
    SimulatedDeviceRig rig;
    startWatched(rig);
    ASSERT_TRUE(rig.waitFor("/auralith/statechange")) << "the snapshot";
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.speed = 0.7; });

    const auto restarting = rig.waitFor("/auralith/statechange", 15000ms);
    ASSERT_TRUE(restarting) << rig.stderrText();
    EXPECT_EQ(stringArg(*restarting, 0), "restarting");
    EXPECT_EQ(stringArg(*restarting, 1), "watchdog");
    const auto running = rig.waitFor("/auralith/statechange", 10000ms);
    ASSERT_TRUE(running);
    EXPECT_EQ(stringArg(*running, 0), "running");
    EXPECT_EQ(stringArg(*running, 1), "watchdog");
    const auto done = rig.waitFor("/auralith/devices/reopen.done", 10000ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(intArg(*done, 0), 1);
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));

    ASSERT_TRUE(rig.sawDebugLine("[watchdog] rate skew persists after a cold swap: the device keeps running at 0.",
                                 15000ms))
        << debugLog(rig);
    std::this_thread::sleep_for(4000ms);  // past the 3 s cool-down that held a second rebuild back
    EXPECT_TRUE(rig.takeAll("/auralith/statechange").empty()) << "no second rebuild";
    EXPECT_TRUE(groupExists(rig)) << "the World was left alone";
    {
        const std::string log = debugLog(rig);
        EXPECT_EQ(count(log, "[watchdog] rate skew detected"), 1u) << log;
        EXPECT_EQ(count(log, "[watchdog] rate skew: recovering with a cold swap"), 1u) << log;
        EXPECT_EQ(count(log, "[watchdog] rate skew persists after a cold swap"), 1u) << log;
    }

    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto reply = rig.waitFor("/auralith/devices/reopen.reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ(intArg(*reply, 0), 1) << stringArg(*reply, 1);
    const auto asked = rig.waitFor("/auralith/statechange", 15000ms);
    ASSERT_TRUE(asked);
    EXPECT_EQ(stringArg(*asked, 0), "restarting");
    EXPECT_EQ(stringArg(*asked, 1), "reopen");
    EXPECT_TRUE(rig.waitFor("/auralith/devices/reopen.done", 15000ms));
}

// A machine whose load comes and goes: the device slowed for two windows and more, then at speed
// for more than a window, in turn. The watchdog rebuilds the World once; each later skew is told
// and left alone, the World keeping what it holds.
TEST(DeviceSwitching, ALoadThatComesAndGoesRebuildsTheWorldOnce) {
    SimulatedDeviceRig rig;
    startWatched(rig);
    ASSERT_TRUE(rig.waitFor("/auralith/statechange")) << "the snapshot";
    const auto slowFor = [&](double speed, std::chrono::milliseconds length) {
        rig.platform->update("Speakers", [speed](SimulatedDevice& d) { d.speed = speed; });
        std::this_thread::sleep_for(length);
    };
    slowFor(0.6, 2500ms);
    slowFor(1.0, 2000ms);
    ASSERT_TRUE(rig.waitFor("/auralith/devices/reopen.done", 10000ms)) << debugLog(rig);
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));
    for (int spell = 0; spell < 2; ++spell) {
        slowFor(0.6, 2500ms);  // past the 3 s cool-down of the first rebuild from the second spell on
        slowFor(1.0, 2000ms);
    }
    EXPECT_TRUE(groupExists(rig)) << "the World was left alone\n" << debugLog(rig);
    int restarts = 0;
    for (const auto& m : rig.takeAll("/auralith/statechange")) restarts += stringArg(m, 0) == "restarting" ? 1 : 0;
    EXPECT_EQ(restarts, 1) << debugLog(rig);
    const std::string log = debugLog(rig);
    EXPECT_EQ(count(log, "[watchdog] rate skew: recovering with a cold swap"), 1u) << log;
    EXPECT_GE(count(log, "[watchdog] rate skew persists after a cold swap"), 1u) << log;
    EXPECT_LE(count(log, "[watchdog] rate skew persists after a cold swap"), 3u) << "once per skew\n" << log;
    EXPECT_NE(log.find("leaving the World alone until it has run at speed for 5 minutes"), std::string::npos) << log;
}

// How many output buses the World has, as a synth in it reads them (NumOutputBuses written to
// control bus 0); -1 when the World did not answer.
int worldOutputs(SimulatedDeviceRig& rig) {
    synthdef_test::SynthDef def("world-outputs");
    const int outputs = def.addUnit("NumOutputBuses", synthdef_test::kScalar);
    def.addUnit("Out", synthdef_test::kControl, {def.constant(0.0f), synthdef_test::output(outputs)}, 0);
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    rig.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
    if (!rig.waitFor("/done")) return -1;
    rig.send(osc_test::message("/s_new", {"world-outputs", 2000, 0, 0}));
    rig.send(osc_test::message("/sync", {7}));
    if (!rig.waitFor("/synced")) return -1;
    rig.send(osc_test::message("/c_get", {0}));
    const auto value = rig.waitFor("/c_set");
    rig.send(osc_test::message("/n_free", {2000}));
    if (!value || value->args.size() < 2) return -1;
    return static_cast<int>(value->args[1].f());
}

// JUCE's JACK device makes its channels the ports that are connected and restarts its callback
// when they change. Under load a cold switch can open it before the connections it makes show:
// the World is built for one output and the device restarts a moment later with two. A cold
// switch follows at once ("channel-count-change") and the World plays on both. A device that
// restarts with fewer outputs than the World has (a port disconnected in a patchbay) loses
// nothing, and the World is kept.
TEST(DeviceSwitching, ADeviceThatRestartsItselfWithMoreOutputsIsFollowedByAColdSwitch) {
    SimulatedDeviceRig rig;
    ASSERT_TRUE(startListening(rig)) << "the snapshot";
    ASSERT_EQ(worldOutputs(rig), 2);

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.lateOutputs = 1; });
    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto done = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
    ASSERT_TRUE(done);
    ASSERT_EQ(intArg(*done, 0), 1);
    expectColdSwitch(rig, "reopen");
    ASSERT_EQ(rig.engine.currentDevice().activeOutputChannels, 1);
    ASSERT_EQ(worldOutputs(rig), 1) << "built for what the device opened with";

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.lateOutputs = 0; });
    rig.platform->restartWithOutputs("Speakers", 2);
    expectColdSwitch(rig, "channel-count-change");
    EXPECT_EQ(rig.engine.currentDevice().activeOutputChannels, 2);
    EXPECT_EQ(worldOutputs(rig), 2) << rig.stderrText();

    EXPECT_TRUE(rig.sawDebugLine("[device-setup] 'Speakers' restarted itself (activeOut=2 activeIn=0, World out=1 "
                                 "in=0) \u2014 cold switch so that the World plays every channel"))
        << debugLog(rig);

    // Each restart is looked at after it comes: the second waits until the first was, or the two
    // would be looked at as one, on the device as it plays after both.
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));
    rig.platform->restartWithOutputs("Speakers", 1);
    ASSERT_TRUE(rig.sawDebugLine("[device-setup] 'Speakers' restarted itself (activeOut=1 activeIn=0, World out=2 in=0)",
                                 10000ms))
        << debugLog(rig);
    rig.platform->restartWithOutputs("Speakers", 2);
    EXPECT_TRUE(groupExists(rig));
    EXPECT_EQ(worldOutputs(rig), 2);
    EXPECT_TRUE(rig.takeAll("/auralith/statechange").empty()) << "nothing rebuilt";
    EXPECT_EQ(count(debugLog(rig), "restarted itself (activeOut=1 activeIn=0, World out=2 in=0)\n"), 1u)
        << "fewer outputs than the World are only logged\n"
        << debugLog(rig);
}

// Waits for "/auralith/statechange" "running" with this cause, passing over the other changes.
bool runsAgainFor(SimulatedDeviceRig& rig, const std::string& cause) {
    const auto deadline = std::chrono::steady_clock::now() + 20000ms;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto change = rig.waitFor("/auralith/statechange", 1000ms);
        if (change && stringArg(*change, 0) == "running" && stringArg(*change, 1) == cause) return true;
    }
    return false;
}

// The device restarts itself with its second output while the switch, or the recovery, that
// opened it with one is still being finished (it has built the World for one output and waits
// for the device's first callback). The restart is looked at once that is over, and a cold switch
// follows so that the World plays both.
TEST(DeviceSwitching, ARestartDuringASwitchOrARecoveryIsFollowedOnceItIsOver) {
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "a recovery" : "a switch");
        SimulatedDeviceRig rig;
        ASSERT_TRUE(startListening(rig)) << "the snapshot";
        ASSERT_EQ(worldOutputs(rig), 2);

        // Opened with one output, and no callback until the restart.
        rig.platform->update("Speakers", [](SimulatedDevice& d) {
            d.lateOutputs = 1;
            d.stalled = true;
        });
        const int opensBefore = rig.platform->opens("Speakers");
        std::thread switching;
        if (!recovery) {
            switching = std::thread([&] {
                EXPECT_TRUE(rig.engine.switchDevice("Speakers", 0, 0, true, "", SwapOrigin::automatic).ok);
            });
        } else {
            std::string reason;
            ASSERT_TRUE(rig.engine.requestAudioRecovery(reason)) << reason;
        }
        // Attached to the device it opened, waiting for its first callback.
        const bool waiting = waitUntil(
            [&] {
                return rig.engine.swapInProgress.load() != 0 && rig.engine.audioSourceKind() == 1 &&
                       rig.platform->opens("Speakers") > opensBefore;
            },
            15000ms);
        if (waiting) rig.platform->restartWithOutputs("Speakers", 2);
        rig.platform->update("Speakers", [](SimulatedDevice& d) {
            d.lateOutputs = 0;
            d.stalled = false;
        });
        if (switching.joinable()) switching.join();
        ASSERT_TRUE(waiting) << rig.stderrText();

        EXPECT_TRUE(rig.sawDebugLine("[device-setup] 'Speakers' restarted itself (activeOut=2 activeIn=0, World out=1 "
                                     "in=0) \u2014 cold switch so that the World plays every channel",
                                     15000ms))
            << debugLog(rig);
        ASSERT_TRUE(runsAgainFor(rig, "channel-count-change")) << debugLog(rig);
        EXPECT_EQ(rig.engine.currentDevice().activeOutputChannels, 2);
        EXPECT_EQ(worldOutputs(rig), 2) << debugLog(rig);
    }
}

// Every output disconnected in a patchbay: JUCE's JACK device restarts with no channel and calls
// back no more. The World is kept and renders without the device (commands are answered, the
// watchdog finds nothing stalled) until the device plays again and takes the rendering back,
// the World still as it was.
TEST(DeviceSwitching, ADeviceThatPlaysNoChannelLeavesTheWorldRenderingWithoutItUntilItPlaysAgain) {
    SimulatedDeviceRig rig;
    rig.config.enableWatchdog = true;
    rig.config.watchdogStallMs = 1000;
    rig.config.watchdogPollMs = 50;
    ASSERT_TRUE(startListening(rig)) << "the snapshot";
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));

    rig.platform->restartWithOutputs("Speakers", 0);
    ASSERT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 2; }, 15000ms)) << debugLog(rig);
    // Past the watchdog's stall threshold, commands are still played.
    for (int i = 0; i < 15; ++i) {
        rig.send(osc_test::message("/sync", {i}));
        ASSERT_TRUE(rig.waitFor("/synced"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(groupExists(rig)) << "the World is kept\n" << debugLog(rig);
    EXPECT_EQ(rig.engine.audioSourceKind(), 2);
    const CurrentDeviceInfo silent = rig.engine.currentDevice();
    EXPECT_EQ(silent.outputName, "Speakers") << "the device stays open";
    EXPECT_EQ(silent.activeOutputChannels, 0);

    rig.platform->restartWithOutputs("Speakers", 2);
    ASSERT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 15000ms)) << debugLog(rig);
    EXPECT_TRUE(rig.sawDebugLine(
        "[device-setup] 'Speakers' plays again (activeOut=2 activeIn=0, World out=2 in=0) \u2014 rendering on it"))
        << debugLog(rig);
    rig.send(osc_test::message("/sync", {20}));
    EXPECT_TRUE(rig.waitFor("/synced")) << "played on the device";
    EXPECT_TRUE(groupExists(rig)) << "the World is still the one it was\n" << debugLog(rig);
    EXPECT_EQ(worldOutputs(rig), 2);
    EXPECT_TRUE(rig.takeAll("/auralith/statechange").empty()) << "nothing rebuilt";
    EXPECT_TRUE(rig.takeAll("/auralith/setup").empty());
    const std::string log = debugLog(rig);
    EXPECT_EQ(log.find("[watchdog]"), std::string::npos) << log;
    EXPECT_NE(rig.stderrText().find("[auralith] device 'Speakers' plays no channel: rendering without it until it "
                                    "plays one\n"),
              std::string::npos);
}

// A device that plays no channel, then goes away, and a reopen that finds no device: the engine
// renders for want of a device from then on, so the watchdog goes on looking, and moves onto the
// device when it comes back, the World kept.
TEST(DeviceSwitching, AReopenThatFindsNoDeviceAfterOneThatPlayedNoChannelKeepsLookingForOne) {
    SimulatedDeviceRig rig;
    startWatchedOnTheSpeakers(rig, 1000);
    rig.send(osc_test::message("/g_new", {1000, 0, 0}));
    ASSERT_TRUE(groupExists(rig));
    rig.platform->restartWithOutputs("Speakers", 0);
    ASSERT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 2; }, 15000ms)) << rig.stderrText();

    unplugTheSpeakers(rig, true);
    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto done = rig.waitFor("/auralith/devices/reopen.done", 30000ms);
    ASSERT_TRUE(done) << rig.stderrText();
    EXPECT_EQ(intArg(*done, 0), 0) << "no device to open";
    EXPECT_TRUE(waitUntil(
        [&] {
            return rig.stderrText().find("[auralith] no audio device: rendering without one until a device opens\n") !=
                   std::string::npos;
        },
        15000ms))
        << rig.stderrText();

    unplugTheSpeakers(rig, false);
    EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 30000ms)) << rig.stderrText();
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_TRUE(groupExists(rig)) << "the World played on throughout";
}

TEST(DeviceSwitching, DeviceQueriesDoNotHoldUpOtherReplies) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.start();
    rig.subscribe();
    rig.platform->setScanDelay(3000);  // drivers that take long to walk the system
    rig.send(osc_test::message("/auralith/devices/list"));
    const auto before = std::chrono::steady_clock::now();
    rig.send(osc_test::message("/auralith/notify"), 2);
    ASSERT_TRUE(rig.waitFor("/auralith/notify.reply", 3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms) << "the scan runs beside the gateway";
    EXPECT_TRUE(rig.waitFor("/auralith/devices/list.done", 15000ms));
    EXPECT_TRUE(rig.waitForDeviceWork());
}

// A cold switch whose device does not open (as asking a stopped JACK server for a client waits for
// as long as it is stopped) leaves the World down meanwhile, but not the server deaf: a synthesis
// command is answered "/fail" at once, control commands are answered, "/auralith/devices/current"
// telling the device as it was before the switch began, and a switch to the default and a reopen
// are answered at once (each is performed after the switch, and ends in its ".done").
TEST(DeviceSwitching, AColdSwitchWhoseDeviceDoesNotOpenLeavesEveryCommandAnswered) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.openHangs = true; });
    rig.start();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/devices/switch", {"Monitors", 44100.0f}));
    const auto accepted = rig.waitFor("/auralith/devices/switch.reply");
    ASSERT_TRUE(accepted);
    ASSERT_EQ(intArg(*accepted, 0), 1);
    // Commands are turned away from the World: the switch is at the open, which waits, or on its way.
    ASSERT_TRUE(waitUntil([&] { return rig.engine.swapInProgress.load() == 1 && !rig.engine.worldUp.load(); },
                          15000ms));

    // Alone: nothing else wakes the gateway that carries its answer out.
    rig.send(osc_test::message("/sync", {7}));
    const auto refused = rig.waitFor("/fail", 1000ms);
    ASSERT_TRUE(refused) << "answered while the device is opening";
    EXPECT_EQ(*refused, (osc_test::Message{"/fail", {"/sync", "no synthesis World is running", 7}}));
    rig.send(osc_test::message("/clock/tempo/get"));
    EXPECT_TRUE(rig.waitFor("/clock/tempo.reply", 1000ms)) << "the gateway is not held by the open";
    rig.send(osc_test::message("/auralith/devices/current"));
    const auto current = rig.waitFor("/auralith/devices/current.reply", 1000ms);
    ASSERT_TRUE(current);
    EXPECT_EQ(stringArg(*current, 0), "Speakers") << "the device as it was before the switch";
    EXPECT_EQ(current->args.at(2).f(), 48000.0f);
    rig.send(osc_test::message("/auralith/devices/switch", {"__system__"}));
    const auto followDefault = rig.waitFor("/auralith/devices/switch.reply", 1000ms);
    ASSERT_TRUE(followDefault);
    EXPECT_EQ(intArg(*followDefault, 0), 1);
    rig.send(osc_test::message("/auralith/devices/reopen"));
    const auto reopen = rig.waitFor("/auralith/devices/reopen.reply", 1000ms);
    ASSERT_TRUE(reopen);
    EXPECT_EQ(intArg(*reopen, 0), 1) << stringArg(*reopen, 1);
    EXPECT_EQ(rig.engine.swapInProgress.load(), 1) << "all of it while the device was opening";

    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.openHangs = false; });
    for (const char* output : {"Monitors", "Speakers"}) {
        const auto done = rig.waitFor("/auralith/devices/switch.done", 15000ms);
        ASSERT_TRUE(done) << rig.stderrText();
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
        EXPECT_EQ(stringArg(*done, 3), output);
    }
    const auto reopened = rig.waitFor("/auralith/devices/reopen.done", 30000ms);
    ASSERT_TRUE(reopened) << rig.stderrText();
    EXPECT_EQ(intArg(*reopened, 0), 1) << stringArg(*reopened, 4);
    rig.send(osc_test::message("/auralith/devices/current"));
    const auto after = rig.waitFor("/auralith/devices/current.reply", 15000ms);
    ASSERT_TRUE(after);
    EXPECT_EQ(stringArg(*after, 0), "Speakers");
}

// A switch whose probes wait (every driver scan as slow as asking a stopped JACK server for a
// client) while the device it would leave goes silent, as when that server stops just as a switch
// begins: the World is still up and takes every command in, so the watchdog renders in the
// device's place as at any other time, and commands are answered while the switch still plans.
// The switch then goes on as any does.
TEST(DeviceSwitching, ADeviceSilentWhileASwitchPlansIsRenderedForAndCommandsAreAnswered) {
    SimulatedDeviceRig rig;
    rig.platform->addDevice(scripted("Monitors", 2, 0, kTransportUsb));
    ASSERT_TRUE(startPlayingOnTheSpeakers(rig, 60000));  // never given up here
    rig.platform->setScanDelay(4000);
    rig.send(osc_test::message("/auralith/devices/switch", {"Monitors"}));
    const auto accepted = rig.waitFor("/auralith/devices/switch.reply", 15000ms);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(intArg(*accepted, 0), 1);
    ASSERT_TRUE(waitUntil([&] { return rig.engine.deviceWait.load() == DeviceWait::openDevice; }, 15000ms))
        << rig.stderrText();

    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.stalled = true; });
    rig.send(osc_test::message("/sync", {5}));
    EXPECT_TRUE(rig.waitFor("/synced", 1000ms)) << "answered while the switch plans\n" << rig.stderrText();
    rig.send(osc_test::message("/clock/tempo/get"));
    EXPECT_TRUE(rig.waitFor("/clock/tempo.reply", 1000ms));
    EXPECT_EQ(rig.engine.deviceWait.load(), DeviceWait::openDevice) << "all of it while the switch was planning";
    EXPECT_TRUE(rig.sawDebugLine("rendering without it until it calls back"));

    rig.platform->setScanDelay(0);
    const auto done = rig.waitFor("/auralith/devices/switch.done", 30000ms);
    ASSERT_TRUE(done) << rig.stderrText();
    EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, 5);
    EXPECT_EQ(stringArg(*done, 3), "Monitors");
    EXPECT_EQ(rig.engine.audioSourceKind(), 1) << "on the new device";
    EXPECT_TRUE(groupExists(rig)) << "a device change keeps the World";
}

// A JACK device whose server drops its client as it opens opens without a word and reads a rate
// and a buffer size of 0. It did not open: the switch or reopen fails as any failed open does
// (its ".done" says so), the World runs on at its own rate, never at 0 Hz, and commands are
// answered.
TEST(DeviceSwitching, ADeviceThatOpensWithoutARateIsAFailedOpenAndTheWorldKeepsItsRate) {
    const struct {
        const char* name;
        const char* losing;  // the device that loses its client at every open
        std::vector<osc_test::Arg> switchTo;  // empty: "/auralith/devices/reopen"
        bool worldRebuilt;
    } cases[] = {
        {"a switch at the World's rate", "Monitors", {"Monitors"}, false},
        {"a switch to another rate", "Monitors", {"Monitors", 44100.0f}, true},
        {"a reopen of the device in use", "Speakers", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        ASSERT_TRUE(startPlayingAGroup(rig));
        rig.platform->update(c.losing, [](SimulatedDevice& d) { d.losesClientOnOpen = true; });

        std::optional<osc_test::Message> done;
        if (c.switchTo.empty()) {
            rig.send(osc_test::message("/auralith/devices/reopen"));
            done = rig.waitFor("/auralith/devices/reopen.done", 15000ms);
            ASSERT_TRUE(done) << rig.stderrText();
            EXPECT_NE(stringArg(*done, 4), "");
            EXPECT_EQ(rig.engine.audioSourceKind(), 2) << "rendered without a device until one opens";
        } else {
            done = switchTaken(rig, c.switchTo);
            ASSERT_TRUE(done) << rig.stderrText();
            EXPECT_EQ(stringArg(*done, 5), AuralithEngine::kOpenedWithoutRate);
        }
        EXPECT_EQ(intArg(*done, 0), 0) << "a device without a rate did not open";
        EXPECT_EQ(rig.stderrText().find(" 0Hz"), std::string::npos) << rig.stderrText();

        expectWorldAfterAFailedOpen(rig, c.worldRebuilt);
        EXPECT_EQ(rig.engine.configuration().sampleRate, 48000);
        EXPECT_GT(rig.engine.configuration().hardwareBufferSize, 0);
        rig.send(osc_test::message("/status"));
        const auto status = rig.waitFor("/status.reply", 1000ms);
        ASSERT_TRUE(status) << "commands are answered";
        EXPECT_EQ(status->args.at(7).as<double>(), 48000.0);
    }
}

// One client's control commands, sent from a thread of their own every `interval` until `finish`:
// a tempo that rises with every step, and its read with the step. `finish` judges them:
// none refused, every read answered once and in the order sent, each giving the tempo set just
// before it (a rising tempo never reads lower), and the last tempo set is the one that stays.
class TempoStream {
public:
    TempoStream(SimulatedDeviceRig& rig, std::chrono::microseconds interval)
        : rig_(rig), interval_(interval), client_([this] { send(); }) {}
    ~TempoStream() { stop(); }

    void finish() {
        stop();
        std::vector<osc_test::Message> reads;
        waitUntil(
            [&] {
                for (auto& m : rig_.takeAll("/clock/tempo.reply")) reads.push_back(std::move(m));
                return reads.size() >= static_cast<size_t>(sent_.load());
            },
            10000ms);
        EXPECT_EQ(refused_.load(), 0) << "control commands refused";
        ASSERT_EQ(reads.size(), static_cast<size_t>(sent_.load())) << rig_.stderrText();
        size_t outOfOrder = 0;
        size_t another = 0;
        for (size_t i = 0; i < reads.size(); ++i) {
            const int32_t step = intArg(reads[i], 1);
            if (step != static_cast<int32_t>(i)) ++outOfOrder;
            if (std::abs(reads[i].args.at(0).as<double>() - tempoOf(step)) > 0.001) ++another;
        }
        EXPECT_EQ(outOfOrder, 0u) << "reads answered out of the order sent, of " << reads.size();
        EXPECT_EQ(another, 0u) << "reads of another tempo than the one set just before, of " << reads.size();
        const double last = tempoOf(sent_.load() - 1);
        EXPECT_TRUE(waitUntil(
            [&] {
                EXPECT_TRUE(ingest(osc_test::message("/clock/tempo/get", {-1})));
                const auto read = rig_.waitFor("/clock/tempo.reply");
                return read && std::abs(read->args.at(0).as<double>() - last) < 0.001;
            },
            2000ms))
            << "the last tempo set stays";
    }

private:
    static float tempoOf(int32_t step) { return 100.0f + 0.01f * static_cast<float>(step); }
    bool ingest(const osc_test::Bytes& packet) {
        return rig_.engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()),
                                  1);
    }
    void send() {
        for (int32_t step = 0; sending_.load(); ++step) {
            if (!ingest(osc_test::message("/clock/tempo/set", {tempoOf(step)}))) refused_.fetch_add(1);
            if (!ingest(osc_test::message("/clock/tempo/get", {step}))) refused_.fetch_add(1);
            sent_.store(step + 1);
            std::this_thread::sleep_for(interval_);
        }
    }
    void stop() {
        sending_.store(false);
        if (client_.joinable()) client_.join();
    }

    SimulatedDeviceRig& rig_;
    const std::chrono::microseconds interval_;
    std::atomic<bool> sending_{true};
    std::atomic<int32_t> sent_{0};
    std::atomic<int32_t> refused_{0};
    std::thread client_;
};

// One client's control commands reach the gateway in the order it sent them whatever the World's
// state: sent a few every millisecond across cold switches (the World taken down with commands
// still queued for it, none while the device opens, a new one built), every tempo read comes back
// once and in order, and reads the tempo set just before it, and the last tempo set is the one
// that stays.
TEST(DeviceSwitching, ControlCommandsSentAcrossColdSwitchesAreAnsweredInTheOrderSent) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.openDelayMs = 30; });  // a while without a World
    rig.start();
    TempoStream tempo(rig, 200us);
    for (int reopen = 0; reopen < 4; ++reopen) {
        const SwapResult result = rig.engine.switchDevice("Speakers", 0, 0, true, "", SwapOrigin::automatic);
        EXPECT_TRUE(result.ok) << result.error;
        std::this_thread::sleep_for(20ms);
    }
    tempo.finish();
}

// The first message received that `matches`, taken out of the queue; none within `timeout`.
std::optional<osc_test::Message> answerWithin(SimulatedDeviceRig& rig,
                                              const std::function<bool(const osc_test::Message&)>& matches,
                                              std::chrono::milliseconds timeout) {
    std::optional<osc_test::Message> found;
    waitUntil(
        [&] {
            const std::lock_guard<std::mutex> lock(rig.mutex);
            const auto it = std::find_if(rig.received.begin(), rig.received.end(), matches);
            if (it == rig.received.end()) return false;
            found = *it;
            rig.received.erase(it);
            return true;
        },
        timeout);
    return found;
}

// Another client's "/sync" and "/status", every 0.2 s for `span`, each answered within a second:
// "/synced" or, while no World runs, "/fail" with the id; the status or its "/fail".
void expectEachAnsweredWithinASecond(SimulatedDeviceRig& rig, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    for (int32_t id = 1; std::chrono::steady_clock::now() < end; ++id) {
        const auto sentAt = std::chrono::steady_clock::now();
        rig.send(osc_test::message("/sync", {id}), 2);
        rig.send(osc_test::message("/status"), 2);
        const auto synced = answerWithin(
            rig,
            [id](const osc_test::Message& m) {
                return (m.address == "/synced" && intArg(m, 0) == id) ||
                       (m.address == "/fail" && stringArg(m, 0) == "/sync" && intArg(m, 2) == id);
            },
            1000ms);
        EXPECT_TRUE(synced) << "\"/sync\" " << id << " unanswered for a second";
        const auto status = answerWithin(
            rig,
            [](const osc_test::Message& m) {
                return m.address == "/status.reply" || (m.address == "/fail" && stringArg(m, 0) == "/status");
            },
            1000ms);
        EXPECT_TRUE(status) << "\"/status\" sent with \"/sync\" " << id << " unanswered for a second";
        std::this_thread::sleep_until(sentAt + 200ms);
    }
}

// Device work that waits on a device holds no command up: a warm switch whose device left does not
// close (its JACK server stopped just before), whose next device does not open, or does not call
// back once started, a switch that follows the system default (with no default readable, as under
// JACK: the driver's first device) whose device does not open, and a reopen whose device does not
// call back once started (its server stopped meanwhile). The World is up and takes every command
// in; the stand-in renders for the device that does not answer, so that another client's "/sync"
// and "/status" are each answered within a second, and one client's control commands, sent
// throughout, in order and none refused. Once the device answers, the switch or reopen ends as
// any does, on the device.
TEST(DeviceSwitching, EveryCommandIsAnsweredWhileASwitchOrReopenWaitsOnADevice) {
    const auto hangs = [](SimulatedDevice& d, bool answers) { d.hangs = !answers; };
    const auto openHangs = [](SimulatedDevice& d, bool answers) { d.openHangs = !answers; };
    const auto stalled = [](SimulatedDevice& d, bool answers) { d.stalled = !answers; };
    const struct {
        const char* name;
        const char* device;                      // the device that does not answer
        void (*answer)(SimulatedDevice&, bool);  // it answers (true) or not
        std::vector<osc_test::Arg> switchTo;     // empty: "/auralith/devices/reopen"
        const char* endsOn;
        bool switchWaits;                        // the switch waits until it answers
    } cases[] = {
        {"closing the device left", "Speakers", hangs, {"Monitors"}, "Monitors", true},
        {"opening the next", "Monitors", openHangs, {"Monitors"}, "Monitors", true},
        {"the first callback of the next", "Monitors", stalled, {"Monitors"}, "Monitors", false},
        {"opening the default followed", "Monitors", openHangs, {"__system__"}, "Monitors", true},
        {"the first callback of a reopened device", "Speakers", stalled, {}, "Speakers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reopen = c.switchTo.empty();
        SimulatedDeviceRig rig;
        rig.platform->addDevice(scripted("Monitors", 2, 0, kTransportUsb));
        ASSERT_TRUE(startPlayingOnTheSpeakers(rig, 60000));  // never given up here
        if (!reopen && c.switchTo.front().s() == "__system__") rig.platform->setDefaultOutput("");
        rig.platform->update(c.device, [&](SimulatedDevice& d) { c.answer(d, false); });
        TempoStream tempo(rig, 1ms);
        rig.send(reopen ? osc_test::message("/auralith/devices/reopen")
                        : osc_test::message("/auralith/devices/switch", c.switchTo));
        ASSERT_TRUE(waitUntil([&] { return rig.engine.swapInProgress.load() != 0; }, 15000ms)) << rig.stderrText();

        expectEachAnsweredWithinASecond(rig, 1200ms);
        if (c.switchWaits) EXPECT_NE(rig.engine.swapInProgress.load(), 0) << "all of it while the switch waited";
        rig.platform->update(c.device, [&](SimulatedDevice& d) { c.answer(d, true); });
        const auto done =
            rig.waitFor(reopen ? "/auralith/devices/reopen.done" : "/auralith/devices/switch.done", 30000ms);
        ASSERT_TRUE(done) << rig.stderrText();
        EXPECT_EQ(intArg(*done, 0), 1) << stringArg(*done, reopen ? 4 : 5);
        tempo.finish();
        EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 15000ms))
            << "rendering on the device once it calls back\n"
            << rig.stderrText();
        EXPECT_EQ(rig.engine.currentDevice().outputName, c.endsOn);
        if (!reopen) EXPECT_TRUE(groupExists(rig)) << "a warm switch keeps the World";
    }
}

// A device whose JACK server stops as it starts (it never calls back) and drops its client soon
// after reads no rate once the wait for its first callback is over: it did not open. The switch
// goes back to the device it left (its ".done" says why), the World runs at its own rate, and
// commands are answered.
TEST(DeviceSwitching, ADeviceThatStartsWithoutARateIsAFailedOpen) {
    const struct {
        const char* name;
        std::vector<osc_test::Arg> switchTo;
        bool worldRebuilt;
    } cases[] = {
        {"a switch at the World's rate", {"Monitors"}, false},
        {"a switch to another rate", {"Monitors", 44100.0f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDeviceRig rig;
        rig.config.enableWatchdog = true;
        rig.config.watchdogStallMs = 60000;
        rig.config.watchdogPollMs = 50;
        ASSERT_TRUE(startPlayingAGroup(rig));
        // Lost after the opening is judged (the switch waits 150 ms for the device to settle),
        // and before the stand-in takes over from a device that has not called back for 300 ms.
        rig.platform->update("Monitors", [](SimulatedDevice& d) {
            d.stalled = true;
            d.losesClientAfterMs = 400;
        });

        const auto done = switchTaken(rig, c.switchTo);
        ASSERT_TRUE(done) << rig.stderrText();
        EXPECT_EQ(intArg(*done, 0), 0) << "a device that started without a rate did not open";
        EXPECT_EQ(stringArg(*done, 5), AuralithEngine::kOpenedWithoutRate);
        expectWorldAfterAFailedOpen(rig, c.worldRebuilt);
        EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers") << "back on the device it left";
        EXPECT_TRUE(waitUntil([&] { return rig.engine.audioSourceKind() == 1; }, 5000ms));
        rig.send(osc_test::message("/status"));
        const auto status = rig.waitFor("/status.reply", 1000ms);
        ASSERT_TRUE(status) << "commands are answered";
        EXPECT_EQ(status->args.at(7).as<double>(), 48000.0);
    }
}

// A shutdown that ended whole, after which nothing took the engine out of "stopped".
void expectStoppedForGood(SimulatedDeviceRig& rig) {
    EXPECT_TRUE(rig.engine.stoppedCleanly());
    EXPECT_EQ(rig.engine.getState(), stopped);
    const std::string log = rig.stderrText();
    const size_t stop = log.find("-> stopped (shutdown)");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_EQ(log.find("stopped -> ", stop), std::string::npos) << log;
}

// A recovery under way as the engine begins to stop (a stop signal while the watchdog reopens a
// device that fell silent, the reopening slow) does nothing more: no switch runs for it and the
// engine stays "stopped".
TEST(DeviceSwitching, ARecoveryThatFindsTheStopBegunDoesNothingMore) {
    SimulatedDeviceRig rig;
    startWatchedOnTheSpeakers(rig, 400);
    rig.platform->update("Speakers", [](SimulatedDevice& d) {
        d.stalled = true;
        d.openDelayMs = 500;
    });
    ASSERT_TRUE(waitUntil([&] { return rig.engine.swapInProgress.load() == 2; }, 15000ms)) << rig.stderrText();
    rig.engine.shutdown();
    expectStoppedForGood(rig);
}

// A switch whose device opens only after the engine began to stop (a stop signal while a cold
// switch waits on a JACK server) does nothing more once it has: the engine stays "stopped".
TEST(DeviceSwitching, ASwitchWhoseDeviceOpensAfterTheStopBeganDoesNothingMore) {
    SimulatedDeviceRig rig;
    addSwitchDevices(*rig.platform);
    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.openHangs = true; });
    rig.start();
    rig.send(osc_test::message("/auralith/devices/switch", {"Monitors", 44100.0f}));
    // The World is going: the switch is at the open, which waits, or on its way there.
    ASSERT_TRUE(waitUntil([&] { return rig.engine.swapInProgress.load() == 1 && !rig.engine.worldUp.load(); },
                          15000ms));
    std::thread stop([&] { rig.engine.shutdown(); });
    EXPECT_TRUE(waitUntil([&] { return rig.engine.getState() == stopped; }, 5000ms));
    rig.platform->update("Monitors", [](SimulatedDevice& d) { d.openHangs = false; });
    stop.join();
    expectStoppedForGood(rig);
}

}  // namespace
