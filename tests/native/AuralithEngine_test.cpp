// The engine host in process: start-up order and what it leaves behind (segment, World, audio
// source), the route of control commands to the gateway and their answers, what happens when the
// World cannot come up or is gone, and the ordered shutdown.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "SharedMemorySegment.h"
#include "StorageBlock.h"
#include "lanes/EgressRing.h"
#include "lanes/IngressRing.h"
#include "lanes/NrtEgressLane.h"
#include "native/AuralithEngine.h"
#include "native/log/LogLineBuffer.h"
#include "native/platform/TestDeviceType.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/vu3-plugins/MdaUGens.h"
#include "tests/support/DroppedCommands.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// An engine with the embedded callback transport: everything it sends lands in `received`.
struct EngineRig {
    EngineRig() {
        engine.replyCallback = [this](const uint8_t* data, uint32_t length) {
            const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
            if (!r.ok()) return;
            const std::lock_guard<std::mutex> lock(mutex);
            for (auto& m : osc_test::flatten(r.packet)) received.push_back(m);
        };
        engine.debugSink = [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex);
            debugLines.push_back(line);
        };
    }
    ~EngineRig() { engine.shutdown(); }

    static AuralithEngine::Config headlessConfig(int udpPort = 0) {
        AuralithEngine::Config c;
        c.headless = true;
        c.udpPort = udpPort;
        c.numBuffers = 64;
        c.maxNodes = 64;
        c.realTimeMemoryKB = 1024;
        c.numAudioBusChannels = 128;
        c.numControlBusChannels = 256;
        return c;
    }

    // Starts the engine headless without an audio thread: blocks run only when the test pumps them,
    // and the World may go away safely. What the start logs is not shown.
    void initPumpedByHand() {
        auto config = headlessConfig();
        config.manualPump = true;
        testing::internal::CaptureStderr();
        engine.init(config);
        testing::internal::GetCapturedStderr();
    }

    void send(const osc_test::Bytes& packet, uint32_t callerId = 1) {
        ASSERT_TRUE(engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()),
                                  static_cast<uint32_t>(packet.size()), callerId));
    }

    std::optional<osc_test::Message> waitFor(const std::string& address,
                                             std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < received.size(); ++i) {
                    if (received[i].address == address) {
                        osc_test::Message m = received[i];
                        received.erase(received.begin() + static_cast<long>(i));
                        return m;
                    }
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    // Whether blocks keep coming: another callback within a time no loaded machine takes.
    bool blocksKeepComing() {
        const uint32_t before = engine.audioCallback.callbackCounter.load();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (engine.audioCallback.callbackCounter.load() == before) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    bool waitForDebugLine(const std::string& text, std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (const auto& line : debugLines) {
                    if (line.find(text) != std::string::npos) return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::mutex mutex;
    std::vector<osc_test::Message> received;
    std::vector<std::string> debugLines;
    // About 110 KB with its rings; kept off the test's stack like the program keeps it.
    std::unique_ptr<AuralithEngine> enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
};

using al_test::intArg;
using al_test::stringArg;

// A segment port no server of the test run uses.
int segmentPort() { return 30000 + static_cast<int>(getpid() % 20000); }

bool segmentExists(int port) {
    const std::string name = "/" + detail_server_shm::make_shmem_name(port);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A stop while the audio thread is stuck (in a file access that does not return, say) must not
// kill the thread: killing cancels it, the cancellation unwinds through the audio code, and the
// process aborts. The thread is left running, nothing it may use is torn down, and once it comes
// back a second shutdown finishes the work.
std::atomic<bool> gHoldAudioThread{false};
std::atomic<bool> gAudioThreadHeld{false};

bool HoldTheAudioThread(void*, const void*, const uint8_t*, size_t) {
    gAudioThreadHeld.store(true);
    while (gHoldAudioThread.load()) std::this_thread::sleep_for(1ms);
    return true;
}

// Holds the headless audio thread inside a block (a "/test/hold" command) until `release`, or
// until the end of its scope: declared after the rig, a failing assertion never leaves the thread
// stuck under the rig's teardown.
struct HeldAudioThread {
    ~HeldAudioThread() { release(); }
    // Starts the engine with the hold route and sends the hold; true once the thread is held.
    bool start(EngineRig& rig, const AuralithEngine::Config& config) {
        gHoldAudioThread.store(true);
        gAudioThreadHeld.store(false);
        if (!rig.engine.rtIngress.registerRoute("/test/hold", HoldTheAudioThread, nullptr)) return false;
        rig.engine.init(config);
        const osc_test::Bytes hold = osc_test::message("/test/hold");
        if (!rig.engine.sendOSC(reinterpret_cast<const uint8_t*>(hold.data()), static_cast<uint32_t>(hold.size()))) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!gAudioThreadHeld.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return gAudioThreadHeld.load();
    }
    void release() { gHoldAudioThread.store(false); }
};

// The line that names `thread` as left running, and the time it says the stop had taken then
// (-1 when there is no such line).
long long stopTimeNamedFor(const std::string& err, const std::string& thread) {
    const std::string head = "[auralith] " + thread + " thread did not stop within 2000 ms (the stop has taken ";
    const size_t at = err.find(head);
    if (at == std::string::npos) return -1;
    size_t end = 0;
    const long long took = std::stoll(err.substr(at + head.size()), &end);
    const std::string tail = " ms); it is left running and nothing it may use is torn down\n";
    return err.compare(at + head.size() + end, tail.size(), tail) == 0 ? took : -1;
}

TEST(AuralithEngine, AStopWhileTheAudioThreadIsStuckLeavesItRunningInsteadOfKillingIt) {
    EngineRig rig;
    HeldAudioThread held;
    ASSERT_TRUE(held.start(rig, EngineRig::headlessConfig()));

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    rig.engine.shutdown();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig.engine.stoppedCleanly());
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 10s);
    // The allowance, and the time the stop took until it left the thread: what it waited.
    const long long took = stopTimeNamedFor(err, "headless audio");
    EXPECT_GE(took, 1900) << err;
    EXPECT_LE(took, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) << err;
    EXPECT_EQ(err.find("killing thread by force"), std::string::npos) << err;
    EXPECT_TRUE(rig.engine.headlessDriver.isThreadRunning());

    // The thread comes back to a World that is still there, sees the stop and ends.
    held.release();
    rig.engine.shutdown();
    EXPECT_TRUE(rig.engine.stoppedCleanly());
    EXPECT_FALSE(rig.engine.headlessDriver.isThreadRunning());
}

// Link's thread tells the Link subscribers of each tempo change through the lanes, and may be on
// its way in when the server quits (a peer's tempo, or a synth's, at that moment). The shutdown
// keeps the lanes' memory until such a notifier has left them: one that leaves within the stop
// limit lets the shutdown end as usual; one stuck past it is left running with everything it may
// use, said in the log, and a later shutdown finishes. The notifier is held at the lanes' lock.
TEST(AuralithEngine, ShutdownKeepsTheLanesUntilALinkNotifierInThemHasLeft) {
    struct Case {
        const char* what;
        std::chrono::milliseconds held;  // at most; released earlier once the shutdown returns
        bool stopsInOneCall;
    };
    const Case cases[] = {{"a notifier that leaves within the limit", 300ms, true},
                          {"a notifier stuck past the limit", 10s, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto config = EngineRig::headlessConfig();
        config.manualPump = true;  // the test is the audio thread, the one that sets Link's tempo
        rig.engine.init(config);

        AlSpinLock_Lock(g_nrt_egress_lock);
        // As a Link unit does: only Link's callback writes this tempo into the clock's record, just
        // before it runs the engine's notifier.
        rig.engine.clock.audioThreadLinkAudioPtr()->audioSetTempo(150.0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (rig.engine.clock.getBpm() != 150.0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (rig.engine.clock.getBpm() != 150.0) AlSpinLock_Unlock(g_nrt_egress_lock);
        ASSERT_EQ(rig.engine.clock.getBpm(), 150.0);
        std::this_thread::sleep_for(100ms);  // the notifier goes on to the lanes' lock

        testing::internal::CaptureStderr();
        std::atomic<bool> returned{false};
        std::thread quitting([&] {
            rig.engine.shutdown();
            returned.store(true);
        });
        const auto start = std::chrono::steady_clock::now();
        while (!returned.load() && std::chrono::steady_clock::now() - start < c.held) std::this_thread::sleep_for(1ms);
        const bool boundWhileHeld = get_shared_memory_base() != nullptr;
        const bool returnedWhileHeld = returned.load();
        AlSpinLock_Unlock(g_nrt_egress_lock);
        quitting.join();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(boundWhileHeld) << "the lanes' memory went under the notifier";
        EXPECT_EQ(returnedWhileHeld, !c.stopsInOneCall);
        EXPECT_EQ(rig.engine.stoppedCleanly(), c.stopsInOneCall);
        EXPECT_EQ(stopTimeNamedFor(err, "Link") >= 0, !c.stopsInOneCall) << err;
        if (!c.stopsInOneCall) rig.engine.shutdown();
        EXPECT_TRUE(rig.engine.stoppedCleanly());
        EXPECT_EQ(get_shared_memory_base(), nullptr);
    }
}

// A headless block stuck for longer than the watchdog waits for it: the watchdog asks the driver
// to end and starts it again only once that block has returned, so nothing the block reads is
// reconfigured under it and the watchdog is never held for good; rendering then resumes by itself,
// and the stall is reported once.
TEST(AuralithEngine, TheWatchdogRestartsAStalledHeadlessDriverOnlyOnceItsBlockHasReturned) {
    EngineRig rig;
    auto config = EngineRig::headlessConfig();
    config.enableWatchdog = true;
    config.watchdogStallMs = 200;
    config.watchdogPollMs = 50;
    HeldAudioThread held;
    ASSERT_TRUE(held.start(rig, config));

    ASSERT_TRUE(rig.waitForDebugLine("[watchdog] headless driver stalled", 5s));
    std::this_thread::sleep_for(2500ms);  // past the watchdog's 2 s wait for the thread to end
    EXPECT_TRUE(rig.engine.headlessDriver.isThreadRunning()) << "the stuck thread is left to finish its block";
    const uint64_t framesWhileHeld = rig.engine.clock.engineFrames();

    held.release();
    const auto resumedBy = std::chrono::steady_clock::now() + 10s;
    while (rig.engine.clock.engineFrames() < framesWhileHeld + 4800 && std::chrono::steady_clock::now() < resumedBy) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(rig.engine.clock.engineFrames(), framesWhileHeld + 4800) << "the driver renders again";
    EXPECT_TRUE(rig.engine.headlessDriver.isThreadRunning());
    std::this_thread::sleep_for(300ms);  // longer than a stall: a second report would be out by now
    const std::lock_guard<std::mutex> lock(rig.mutex);
    const auto reports = std::count_if(rig.debugLines.begin(), rig.debugLines.end(), [](const std::string& line) {
        return line.find("[watchdog] headless driver stalled") != std::string::npos;
    });
    EXPECT_EQ(reports, 1);
}

TEST(AuralithEngine, HeadlessStartUpRunsTheTimerOnTwoOutputsAndNoInputs) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    EXPECT_EQ(rig.engine.getState(), running);
    EXPECT_EQ(rig.engine.audioSourceKind(), 2);
    EXPECT_EQ(rig.engine.configuration().numOutputChannels, 2);
    EXPECT_EQ(rig.engine.configuration().numInputChannels, 0);
    ASSERT_NE(g_world, nullptr);
    EXPECT_TRUE(rig.blocksKeepComing());
    EXPECT_EQ(g_active_auralithclock.load(), &rig.engine.clock);

    rig.engine.shutdown();
    EXPECT_EQ(rig.engine.getState(), stopped);
    EXPECT_EQ(g_world, nullptr);
    EXPECT_EQ(g_active_auralithclock.load(), nullptr);
    rig.engine.shutdown();  // a second shutdown is harmless
    EXPECT_EQ(rig.engine.getState(), stopped);
}

// Waits until the gateway has run no pass for `quiet`; false when it kept passing for 3 s.
bool waitForIdleGateway(AuralithEngine& engine, std::chrono::milliseconds quiet) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        const uint32_t passes = engine.gatewayPasses.load();
        std::this_thread::sleep_for(quiet);
        if (engine.gatewayPasses.load() == passes) return true;
    }
    return false;
}

// The audio thread wakes the gateway only after a period that left it work, so an idle server
// wakes once per period; everything a lane receives still goes out at the next period.
TEST(AuralithEngine, AnIdleGatewaySleepsAndEveryLaneStillWakesIt) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    ASSERT_TRUE(waitForIdleGateway(rig.engine, 100ms)) << "an idle gateway stops passing";
    const uint32_t counter = rig.engine.audioCallback.callbackCounter.load();
    const uint32_t passes = rig.engine.gatewayPasses.load();
    std::this_thread::sleep_for(100ms);
    const uint32_t blocks = rig.engine.audioCallback.callbackCounter.load() - counter;
    EXPECT_GE(blocks, 10u) << "blocks keep coming";
    // Idle, a pass needs work: on a loaded machine the clock's drift report or a late-block line
    // can still leave the odd log line for the gateway, but never one pass a block.
    EXPECT_LE(rig.engine.gatewayPasses.load() - passes, blocks / 4) << "no pass without work";

    const struct {
        const char* lane;
        std::function<void()> write;
        std::function<bool()> arrived;
    } lanes[] = {
        {"OUT ring (a synthesis reply)", [&] { rig.send(osc_test::message("/sync", {7})); },
         [&] { return rig.waitFor("/synced").has_value(); }},
        {"control forward ring and egress lane (a control reply)",
         [&] { rig.send(osc_test::message("/auralith/notify")); },
         [&] { return rig.waitFor("/auralith/notify.reply").has_value(); }},
        {"egress lane written by another thread (a log line)", [] { al_log("[test] from another thread"); },
         [&] { return rig.waitForDebugLine("[test] from another thread"); }},
    };
    for (const auto& lane : lanes) {
        ASSERT_TRUE(waitForIdleGateway(rig.engine, 30ms)) << lane.lane;
        lane.write();
        EXPECT_TRUE(lane.arrived()) << lane.lane;
    }
}

TEST(AuralithEngine, ShutdownEndsTheWatchdogsSleepBetweenPollsAtOnce) {
    EngineRig rig;
    auto config = EngineRig::headlessConfig();
    config.enableWatchdog = true;
    config.watchdogPollMs = 600'000;
    rig.engine.init(config);
    std::this_thread::sleep_for(50ms);  // the watchdog is asleep in its first poll
    const auto start = std::chrono::steady_clock::now();
    rig.engine.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(rig.engine.getState(), stopped);
}

TEST(AuralithEngine, APortNamesASegmentThatIsReadyWhileRunningAndGoneAfterShutdown) {
    const int port = segmentPort();
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig(port));
    ASSERT_TRUE(segmentExists(port));
    ASSERT_NE(g_external_segment, nullptr);
    const uint8_t* segment = g_external_segment - detail_server_shm::kSegmentStorageOffset;
    uint32_t magic;
    std::memcpy(&magic, segment, 4);
    EXPECT_EQ(magic, detail_server_shm::kSegmentReadyMagic);
    EXPECT_EQ(get_shared_memory_base(), g_external_segment) << "the World lives in the segment";
    rig.engine.shutdown();
    EXPECT_FALSE(segmentExists(port));
    EXPECT_EQ(g_external_segment, nullptr);
}

TEST(AuralithEngine, WithoutAPortThereIsNoSegmentAndTheCommandPlaneOnlyWarns) {
    EngineRig rig;
    auto config = EngineRig::headlessConfig(0);
    config.shmCommands = true;
    testing::internal::CaptureStderr();
    rig.engine.init(config);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_external_segment, nullptr);
    EXPECT_EQ(get_shared_memory_base(), ring_buffer_storage);
    EXPECT_NE(err.find("[auralith] WARNING: shmCommands requested but there is no SHM segment"),
              std::string::npos)
        << err;
}

TEST(AuralithEngine, NotifyAnswersWithTheVersionAndThenTheStateSnapshot) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    for (int round = 0; round < 2; ++round) {  // also when already subscribed
        rig.send(osc_test::message("/auralith/notify"), 9);
        auto reply = rig.waitFor("/auralith/notify.reply");
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(intArg(*reply, 0), 1);
        EXPECT_EQ(stringArg(*reply, 1), "0.71.0");
        auto state = rig.waitFor("/auralith/statechange");
        ASSERT_TRUE(state);
        EXPECT_EQ(stringArg(*state, 0), "running");
        EXPECT_EQ(stringArg(*state, 1), "snapshot");
    }
}

TEST(AuralithEngine, ControlCommandsOfEveryNamespaceGetAnAnswer) {
    constexpr int32_t kNoArgument = INT32_MIN;  // the reply carries no argument
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    const struct {
        osc_test::Bytes packet;
        const char* replyAddress;
        const char* firstString;  // null: first argument is the int32 below
        int32_t firstInt;
    } cases[] = {
        {osc_test::message("/clock/notify/subscribe", {42}), "/clock/notify/subscribe.reply",
         nullptr, 42},
        {osc_test::message("/midi/notify/subscribe", {7, 8.0}), "/midi/notify/subscribe.reply",
         nullptr, 8},
        {osc_test::message("/gamepad/notify/subscribe", {3}), "/gamepad/notify/subscribe.reply",
         nullptr, 3},
        {osc_test::message("/osc/notify/subscribe", {5}), "/osc/notify/subscribe.reply", nullptr, 5},
        // Headless: no device is listed, and there is no driver to switch to.
        {osc_test::message("/auralith/devices/list"), "/auralith/devices/list.done", nullptr, kNoArgument},
        {osc_test::message("/auralith/drivers/switch", {"JACK"}), "/auralith/drivers/switch.reply", nullptr, 0},
        {osc_test::message("/auralith/devices/mode", {"system"}), "/auralith/devices/mode.reply", "", 0},
        {osc_test::message("/midi/ports/list"), "/midi/ports.reply", nullptr, 0},
        {osc_test::message("/clock/xyz", {3.0f}), "/clock/unsupported", "/clock/xyz", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replyAddress);
        rig.send(c.packet, 4);
        auto reply = rig.waitFor(c.replyAddress);
        ASSERT_TRUE(reply);
        if (c.firstString != nullptr) {
            EXPECT_EQ(stringArg(*reply, 0), c.firstString);
        } else if (c.firstInt == kNoArgument) {
            EXPECT_TRUE(reply->args.empty());
        } else {
            EXPECT_EQ(intArg(*reply, 0), c.firstInt);
        }
    }
}

TEST(AuralithEngine, UnknownAuralithAddressesAndTokenlessSubscribesGetNoAnswer) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    rig.send(osc_test::message("/auralith/no/such/command"));
    rig.send(osc_test::message("/clock/notify/subscribe"));
    rig.send(osc_test::message("/auralith/notify"));  // a marker that does answer
    ASSERT_TRUE(rig.waitFor("/auralith/notify.reply"));
    const std::lock_guard<std::mutex> lock(rig.mutex);
    // A subscription without a token is not acknowledged; the subscriber is only told the
    // current tempo and peer count.
    for (const auto& m : rig.received) {
        EXPECT_TRUE(m.address == "/auralith/statechange" || m.address == "/clock/notify/tempo" ||
                    m.address == "/clock/notify/peers")
            << "unexpected answer " << m.address;
    }
}

TEST(AuralithEngine, ClockOffsetIsStoredInMillisecondsAndSummaryReachesTheLogSink) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    rig.send(osc_test::message("/auralith/clock/offset", {1.25f}));
    rig.send(osc_test::message("/auralith/summary"));
    ASSERT_TRUE(rig.waitForDebugLine("v0.71 Ready..."));
    int32_t offset = 0;
    std::memcpy(&offset, get_shared_memory_base() + kGlobalOffsetOffset, 4);
    EXPECT_EQ(offset, 1250);
    rig.send(osc_test::message("/auralith/clock/offset", {"soon"}));  // no float: nothing
    rig.send(osc_test::message("/auralith/summary"));
    std::this_thread::sleep_for(50ms);
    std::memcpy(&offset, get_shared_memory_base() + kGlobalOffsetOffset, 4);
    EXPECT_EQ(offset, 1250);
}

TEST(AuralithEngine, ClockOffsetsFromClientsAreHeldToTheWordsRange) {
    EngineRig rig;
    rig.engine.init(EngineRig::headlessConfig());
    const struct {
        double seconds;
        int32_t stored;
    } cases[] = {
        {-0.5, -500},
        {0.0009, 0},
        {1e30, INT32_MAX},
        {-1e30, INT32_MIN},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
        {std::numeric_limits<double>::quiet_NaN(), INT32_MAX},  // ignored: the last value stays
    };
    for (const auto& c : cases) {
        rig.engine.setClockOffset(c.seconds);
        int32_t offset = 0;
        std::memcpy(&offset, get_shared_memory_base() + kGlobalOffsetOffset, 4);
        EXPECT_EQ(offset, c.stored) << c.seconds;
    }
}

TEST(AuralithEngine, AWorldThatCannotComeUpFailsInitWithTheReasonAndLeavesNothingRunning) {
    const struct {
        const char* what;
        void (*apply)(AuralithEngine::Config&);
    } cases[] = {
        {"negative node count", [](AuralithEngine::Config& c) { c.maxNodes = -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto config = EngineRig::headlessConfig();
        c.apply(config);
        try {
            rig.engine.init(config);
            ADD_FAILURE() << "init succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("could not be brought up"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(rig.engine.isInitialised());
        EXPECT_EQ(rig.engine.audioSourceKind(), 0);
        EXPECT_EQ(g_active_auralithclock.load(), nullptr);
        EXPECT_TRUE(rig.waitForDebugLine("ERROR", 10ms)) << "the bridge's reason reached the log";
    }
}

TEST(AuralithEngine, WithoutAWorldSynthesisCommandsAnswerFail) {
    EngineRig rig;
    rig.initPumpedByHand();
    rig.engine.destroyWorld();  // as a device swap does while it rebuilds
    rig.send(osc_test::message("/s_new", {"sine", 1000, 0, 1}), 5);
    rig.send(osc_test::bundle(1, {osc_test::message("/n_free", {1000}),
                                  osc_test::message("/auralith/notify"),
                                  osc_test::message("/sync", {3})}),
             5);
    // A "/schedule" packet is answered for what it carries, as a timed bundle is.
    rig.send(osc_test::message("/schedule", {int64_t{1} << 32, osc_test::Blob{osc_test::bundle(1, {
                                                 osc_test::message("/b_allocRead", {9, "a.wav"}),
                                                 osc_test::message("/sync", {4})})}}),
             5);
    // A command sent by its number is answered too, named as the core names it.
    const osc_test::Bytes namedSync = osc_test::message("/sync", {6});
    osc_test::Bytes numberedSync = {0, 0, 0, 52};  // the number of "/sync"
    numberedSync.insert(numberedSync.end(), namedSync.begin() + 8, namedSync.end());  // past "/sync" and its padding
    // By hand: the test's bundle builder reads its elements as named messages.
    osc_test::Bytes bundleOfNumbered = osc_test::bundle(1, {});
    const auto elementSize = static_cast<uint32_t>(numberedSync.size());
    for (int shift = 24; shift >= 0; shift -= 8) bundleOfNumbered.push_back(static_cast<uint8_t>(elementSize >> shift));
    bundleOfNumbered.insert(bundleOfNumbered.end(), numberedSync.begin(), numberedSync.end());
    rig.send(bundleOfNumbered, 5);
    // Each message of a bundle is answered on its own, with its own number; a control command in a
    // bundle too, which the World would not run either.
    std::vector<osc_test::DroppedCommand> expected = {
        {{}, "/s_new", std::nullopt}, {{}, "/n_free", std::nullopt}, {{}, "/auralith/notify", std::nullopt},
        {{}, "/sync", 3},             {{}, "/b_allocRead", 9},       {{}, "/sync", 4},
        {{}, "/sync", 6}};
    for (const osc_test::DroppedCommand& refused : osc_test::droppedCommands()) {
        rig.send(refused.packet, 5);
        expected.push_back(refused);
    }
    rig.engine.pumpAudioBlock();  // rings the gateway's doorbell
    for (const osc_test::DroppedCommand& refused : expected) {
        auto fail = rig.waitFor("/fail");
        ASSERT_TRUE(fail) << refused.name;
        EXPECT_EQ(stringArg(*fail, 0), refused.name);
        EXPECT_EQ(stringArg(*fail, 1), "no synthesis World is running");
        if (refused.number) {
            ASSERT_EQ(fail->args.size(), 3u) << refused.name;
            EXPECT_EQ(intArg(*fail, 2), *refused.number) << refused.name;
        } else {
            EXPECT_EQ(fail->args.size(), 2u) << refused.name;
        }
    }
    ASSERT_TRUE(rig.engine.rebuildWorld(48000.0));
    rig.send(osc_test::message("/auralith/notify"), 5);
    rig.engine.pumpAudioBlock();
    rig.engine.pumpAudioBlock();
    EXPECT_TRUE(rig.waitFor("/auralith/notify.reply")) << "control commands flow again";
}

// A control command cut short is no command its handler could read: it runs nothing, and its sender
// hears what it lacks, from the gateway or, for "/sched/flush", from the audio thread; also while
// there is no World, when control commands go to the gateway straight away.
TEST(AuralithEngine, AControlCommandCutShortRunsNothingAndIsAnsweredFail) {
    EngineRig rig;
    rig.initPumpedByHand();
    osc_test::Bytes tempo = osc_test::message("/clock/tempo/set", {90.0});
    tempo.resize(tempo.size() - 4);
    const std::string tempoCut = "message shorter than its type tags: tag 1 ('d') needs 8 bytes, 4 left";
    osc_test::Bytes flush = osc_test::message("/sched/flush", {"default"});
    flush.resize(flush.size() - 4);  // "default" without its end
    const auto expectFail = [&](const std::string& address, const std::string& reason) {
        const auto fail = rig.waitFor("/fail");
        ASSERT_TRUE(fail) << address;
        EXPECT_EQ(*fail, (osc_test::Message{"/fail", {address, reason}}));
    };
    rig.send(flush, 5);
    rig.engine.pumpAudioBlock();
    expectFail("/sched/flush", "message shorter than its type tags: tag 1 ('s') has no end");
    rig.send(tempo, 5);
    rig.engine.pumpAudioBlock();
    expectFail("/clock/tempo/set", tempoCut);

    rig.engine.destroyWorld();
    rig.send(tempo, 5);
    expectFail("/clock/tempo/set", tempoCut);
}

// A bundle refused whole (too large to run) is answered "/fail" message by message as the room for
// the answers allows, over several blocks. A cold switch that takes the World down part way answers
// the rest: every message of it, those of the bundles inside it and the control commands among them
// too, is answered once and in order, the World's answers first, and before what is sent after it.
TEST(AuralithEngine, ABundleTheWorldLeftHalfAnsweredIsAnsweredOnceAsTheWorldGoes) {
    EngineRig rig;
    rig.initPumpedByHand();

    // Over 64 KB; each message as its "/fail" names it.
    std::vector<osc_test::Bytes> elements;
    std::vector<std::string> expected;
    for (int32_t id = 0; id < 4000; ++id) {
        if (id % 9 == 4) {
            elements.push_back(osc_test::message("/clock/tempo/get"));
            expected.push_back("/clock/tempo/get");
        } else if (id % 50 == 7) {
            elements.push_back(
                osc_test::bundle(1, {osc_test::message("/sync", {id}), osc_test::message("/auralith/notify")}));
            expected.push_back("/sync " + std::to_string(id));
            expected.push_back("/auralith/notify");
        } else {
            elements.push_back(osc_test::message("/sync", {id}));
            expected.push_back("/sync " + std::to_string(id));
        }
    }
    const osc_test::Bytes bundle = osc_test::bundle(1, elements);
    ASSERT_GT(bundle.size(), 65536u);
    const std::string tooLarge =
        "bundle of " + std::to_string(bundle.size()) + " bytes: a bundle may have at most 65536";

    std::vector<std::string> answered;
    std::vector<std::string> reasons;
    const auto takeAnswers = [&] {
        const std::lock_guard<std::mutex> lock(rig.mutex);
        for (const osc_test::Message& m : rig.received) {
            if (m.address != "/fail") continue;
            std::string name = stringArg(m, 0);
            if (m.args.size() > 2) name += ' ' + std::to_string(intArg(m, 2));
            answered.push_back(std::move(name));
            reasons.push_back(stringArg(m, 1));
        }
        rig.received.clear();
    };
    // The gateway carries out nothing while a block runs: each block answers as much as the OUT
    // ring has room for, and the gateway empties it before the next.
    rig.engine.nrtGateway.pause();
    rig.send(bundle);
    std::vector<size_t> answeredAfterBlock;
    for (int block = 0; block < 2; ++block) {
        rig.engine.pumpAudioBlock();
        rig.engine.nrtGateway.resume();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (SharedWord_Load(::control->outHead) != SharedWord_Load(::control->outTail) &&
               std::chrono::steady_clock::now() < deadline) {
            rig.engine.nrtGateway.wake();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(waitForIdleGateway(rig.engine, 20ms));
        rig.engine.nrtGateway.pause();
        takeAnswers();
        answeredAfterBlock.push_back(answered.size());
    }
    rig.engine.nrtGateway.resume();
    ASSERT_GT(answeredAfterBlock[0], 0u);
    ASSERT_GT(answeredAfterBlock[1], answeredAfterBlock[0]) << "answered over more than one block";
    ASSERT_LT(answeredAfterBlock[1], expected.size()) << "left half answered";

    rig.engine.turnCommandsAwayFromWorld();
    rig.send(osc_test::message("/sync", {4001}));  // answered at once, without a World
    expected.push_back("/sync 4001");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((answered.empty() || answered.back() != expected.back()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        takeAnswers();
    }
    const size_t firstDifference =
        static_cast<size_t>(std::mismatch(answered.begin(), answered.end(), expected.begin(), expected.end()).first -
                            answered.begin());
    EXPECT_EQ(answered, expected) << "first difference at answer " << firstDifference << " of " << answered.size()
                                  << "; the World answered " << answeredAfterBlock[1];
    ASSERT_EQ(reasons.size(), answered.size());
    for (size_t i = 0; i + 1 < reasons.size(); ++i) {
        EXPECT_EQ(reasons[i], i < answeredAfterBlock[1] ? tooLarge : std::string(kDroppedWorldRebuilt)) << answered[i];
    }
}

// A command that finds the IN ring full waits, on the thread that took it in, for the audio thread
// to make room, and then runs. When no block runs (a stuck audio thread; here nothing pumps), the
// wait ends after 2 s and the sender hears "/fail" with the command's name, the reason and its id,
// instead of nothing.
TEST(AuralithEngine, ACommandWaitsForRoomInAFullInRingAndPastTheBoundAnswersFail) {
    EngineRig rig;
    rig.initPumpedByHand();
    // Large records first, then ones as small as the commands sent after them, from as many
    // clients as it takes: one holds no more than its light share before a command of it has run.
    const osc_test::Bytes fillers[] = {osc_test::message("/sync", {0, osc_test::Blob{osc_test::Bytes(60000, 'x')}}),
                                       osc_test::message("/sync", {0})};
    uint32_t filler = 100;
    const auto fillRing = [&] {
        int written = 0;
        for (const osc_test::Bytes& packet : fillers) {
            for (int before = -1; before != written; ++filler) {
                before = written;
                while (al_ingress_write(packet.data(), packet.size(), filler)) ++written;
            }
        }
        return written;
    };
    const auto ingest = [&](const osc_test::Bytes& packet) {
        return rig.engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), 1);
    };

    const int filled = fillRing();
    ASSERT_GT(filled, 10);
    std::atomic<int> taken{-1};
    std::thread sender([&] { taken = ingest(osc_test::message("/sync", {5})) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);  // a sender that does not wait has given up by now
    EXPECT_EQ(taken.load(), -1) << "the command waits for room";
    while (taken.load() == -1) {
        rig.engine.pumpAudioBlock();
        std::this_thread::sleep_for(1ms);
    }
    sender.join();
    EXPECT_EQ(taken.load(), 1);
    // It runs after every command that was in the ring before it.
    int ranBefore = 0;
    bool ran = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        rig.engine.pumpAudioBlock();
        for (auto m = rig.waitFor("/synced", 2ms); m && !ran; m = rig.waitFor("/synced", 2ms)) {
            ran = intArg(*m, 0) == 5;
            ranBefore += !ran;
        }
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranBefore, filled);

    ASSERT_GT(fillRing(), 10);
    EXPECT_FALSE(ingest(osc_test::message("/sync", {9})));
    rig.engine.audioCallback.ringCallbackCounter();  // a gateway pass, without a block
    const auto refused = rig.waitFor("/fail");
    ASSERT_TRUE(refused) << [&] { std::string all; for (auto& m : rig.received) all += m.address + " "; return all; }();
    ASSERT_EQ(refused->args.size(), 3u);
    EXPECT_EQ(stringArg(*refused, 0), "/sync");
    EXPECT_EQ(stringArg(*refused, 1), "the command queue stayed full for 2 s");
    EXPECT_EQ(intArg(*refused, 2), 9);
}

TEST(AuralithEngine, AFullForwardRingDropsTheCommandCountsItAndStillTakesIt) {
    auto enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
    PerformanceMetrics counters{};
    engine.metrics = &counters;
    const std::vector<uint8_t> packet(1000, 0x2F);
    const DrainCallCtx context{77, 0, 0};
    int accepted = 0;
    while (counters.messagesDropped == 0 && accepted < 1000) {
        ASSERT_TRUE(nrtForwardSink(&engine, &context, packet.data(), packet.size()));
        if (counters.messagesDropped == 0) ++accepted;
    }
    EXPECT_EQ(accepted, 129) << "131,072 bytes hold 129 records of 1016 bytes, one byte kept free";
    EXPECT_EQ(counters.messagesDropped, 1u);
    engine.metrics = nullptr;
}

// An idle gateway leaves the forward ring empty wherever its last command ended. A record is
// never split at the ring's end, so an empty ring must take a command of the largest size from
// any place its reader stands; and a run of large commands, each drained before the next, is
// taken every time (a 64 KiB ring took a 59 KB command once and then never again).
TEST(AuralithEngine, AnEmptyForwardRingTakesTheLargestControlCommandWhereverItsReaderStands) {
    auto enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
    PerformanceMetrics counters{};
    engine.metrics = &counters;
    AuralithEngine::ForwardRing& ring = engine.nrtForwardRing;
    std::vector<size_t> drained;
    RingReader::Drain drain;
    drain.ring = ring.data;
    drain.size = AuralithEngine::ForwardRing::kSize;
    drain.head = &ring.head;
    drain.tail = &ring.tail;
    drain.callback = [&](uint32_t, const uint8_t*, uint32_t length, uint32_t) { drained.push_back(length); };

    const std::vector<uint8_t> largest(65516, 0x2F);
    std::vector<uint32_t> places;
    for (uint32_t at = 0; at < AuralithEngine::ForwardRing::kSize; at += 1020) places.push_back(at);
    // Around the place where a record of the largest size (65,532 bytes with its header) stops
    // fitting in front of the end, and the last word.
    for (uint32_t at : {65536u, 65540u, 65544u, AuralithEngine::ForwardRing::kSize - 4}) places.push_back(at);
    for (uint32_t at : places) {
        SCOPED_TRACE(at);
        ring.head = ring.tail = at;
        drained.clear();
        ASSERT_TRUE(nrtForwardSink(&engine, nullptr, largest.data(), largest.size()));
        EXPECT_EQ(counters.messagesDropped, 0u);
        RingReader::drainOne(drain);
        EXPECT_EQ(drained, std::vector<size_t>{largest.size()});
    }

    // Five commands of 59,000 bytes, the gateway draining each before the next comes.
    const std::vector<uint8_t> large(59000, 0x2F);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        drained.clear();
        ASSERT_TRUE(nrtForwardSink(&engine, nullptr, large.data(), large.size()));
        RingReader::drainOne(drain);
        EXPECT_EQ(drained, std::vector<size_t>{large.size()});
    }
    EXPECT_EQ(counters.messagesDropped, 0u);

    // One byte more than the largest command is refused even by an empty ring.
    const std::vector<uint8_t> tooLarge(65517, 0x2F);
    ASSERT_TRUE(nrtForwardSink(&engine, nullptr, tooLarge.data(), tooLarge.size()));
    EXPECT_EQ(counters.messagesDropped, 1u);
    EXPECT_EQ(ring.head, ring.tail) << "nothing was written";
    engine.metrics = nullptr;
}

TEST(AuralithEngine, AForwardRecordThatDoesNotFitBeforeTheEndWrapsToTheStart) {
    auto enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
    AuralithEngine::ForwardRing& ring = engine.nrtForwardRing;
    ring.head = ring.tail = AuralithEngine::ForwardRing::kSize - 100;  // a reader at the same place
    const std::vector<uint8_t> packet(200, 0x2F);
    ASSERT_TRUE(nrtForwardSink(&engine, nullptr, packet.data(), packet.size()));
    uint32_t marker;
    std::memcpy(&marker, ring.data + AuralithEngine::ForwardRing::kSize - 100, 4);
    EXPECT_EQ(marker, kWrapMarker);
    uint32_t magic;
    std::memcpy(&magic, ring.data, 4);
    EXPECT_EQ(magic, kRecordMagic);
    EXPECT_EQ(ring.head, 216u);
}

TEST(AuralithEngine, PianoTableFilesAreInstalledOnlyAtTheirFullSize) {
    // Odd or empty files are refused by the engine; a readable table shorter than the piano's
    // keygroups is refused by the unit, and the log says so; the full size is installed until the
    // engine goes.
    al_test::TempDir dir;
    const size_t full = 2 * kPianoTableSamples;
    const struct {
        size_t bytes;
        const char* line;
        bool installed;
    } cases[] = {
        {0, "[piano] bad wavetable size (0 bytes)", false},
        {3, "[piano] bad wavetable size (3 bytes)", false},
        {8, "[piano] wavetable too small (4 samples, at least 586348 needed); MdaPiano stays silent", false},
        {full - 2, "[piano] wavetable too small (586347 samples, at least 586348 needed)", false},
        {full, "[piano] wavetable loaded: 586348 samples", true},
        {full + 2, "[piano] wavetable loaded: 586349 samples", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string path = dir.path().string() + "/piano" + std::to_string(c.bytes) + ".raw";
        std::ofstream(path, std::ios::binary) << std::string(c.bytes, '\x01');
        auto engine = std::make_unique<AuralithEngine>();
        testing::internal::CaptureStderr();
        engine->loadPianoWavetable(path);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!alLifecycleQuiet()) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        const int16_t* table = auralith_piano_wavetable();
        EXPECT_EQ(table != nullptr, c.installed);
        if (c.installed) {
            EXPECT_EQ(table[0], 0x0101);
            EXPECT_EQ(table[kPianoTableSamples - 1], 0x0101);
        }
        engine.reset();
        EXPECT_EQ(auralith_piano_wavetable(), nullptr) << "taken back before the samples are freed";
    }
}

TEST(AuralithEngine, ADeviceFromTheFactoryDrivesTheEngineThroughTheCallback) {
    EngineRig rig;
    auto config = EngineRig::headlessConfig();
    config.headless = false;
    config.deviceManagerFactory = [] {
        auralith::platform::TestAudioDevice::Shape shape;
        shape.bufferSize = 256;
        shape.inputChannels = 0;
        return auralith::platform::makeTestDeviceManager("Test Device", shape);
    };
    rig.engine.init(config);
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
    const CurrentDeviceInfo device = rig.engine.currentDevice();
    EXPECT_EQ(device.outputName, "Test Device");
    EXPECT_EQ(device.bufferSize, 256);
    EXPECT_EQ(device.blockSize, 128) << "a device buffer above 128 gives the preferred block";
    EXPECT_TRUE(rig.blocksKeepComing());
    rig.send(osc_test::message("/auralith/notify"));
    EXPECT_TRUE(rig.waitFor("/auralith/notify.reply")) << "the gateway follows the device's callbacks";
}

TEST(AuralithEngine, ManualPumpStartsNoAudioSourceAndRunsBlocksOnRequest) {
    EngineRig rig;
    rig.initPumpedByHand();
    EXPECT_EQ(rig.engine.audioSourceKind(), 0);
    const uint64_t frames = rig.engine.clock.engineFrames();
    for (int i = 0; i < 3; ++i) rig.engine.pumpAudioBlock();
    EXPECT_EQ(rig.engine.clock.engineFrames(), frames + 3 * 128);
}

// The loader's log lines reach the gateway on the NRT lane. A burst of them while the gateway
// does not drain it (here: no block rings it) fills the half of the lane log lines may take; the
// lines it refuses are counted, and once the gateway has drained the lane one line says how many
// went. Every line either reaches the log sink or is in that count.
TEST(AuralithEngine, LogLinesTheLanesHadNoRoomForAreCountedAndReportedOnceLinesFlowAgain) {
    EngineRig rig;
    auto config = EngineRig::headlessConfig();
    config.manualPump = true;
    testing::internal::CaptureStderr();
    rig.engine.init(config);
    egress_log_lines_lost_take();  // lines an earlier engine left uncounted

    constexpr int kLines = 300;
    const std::string line = "[SampleLoader] loaded " + std::string(900, 'p');
    int taken = 0;
    for (int i = 0; i < kLines; ++i) taken += rig.engine.egress.debug(line.data(), line.size()) ? 1 : 0;
    EXPECT_LT(taken, kLines) << "the lane must have refused some for this test to show anything";

    const auto delivered = [&] {
        const std::lock_guard<std::mutex> lock(rig.mutex);
        return std::count(rig.debugLines.begin(), rig.debugLines.end(), line);
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (delivered() < taken && std::chrono::steady_clock::now() < deadline) {
        rig.engine.pumpAudioBlock();
        std::this_thread::sleep_for(2ms);
    }
    rig.engine.shutdown();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivered(), taken);
    const std::string notice = LogLineBuffer::noticeText(kLines - taken, "the lanes to the log were full");
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    EXPECT_EQ(log.find(" dropped: "), log.rfind(" dropped: ")) << "one line for the one burst\n" << log;
}

}  // namespace
