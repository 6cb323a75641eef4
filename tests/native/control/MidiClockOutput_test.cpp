// MIDI clock output through a running engine: "/midi/clock/beat" becomes 24 "/midi/clock/tick"
// deliveries spread over the beat, each reaching the MIDI bridge's clock sink at its time through
// the scheduler; a beat without a usable length sends nothing; "/sched/flush" "clock" drops every
// tick not yet sent, and a flush of another family leaves them.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/AuralithEngine.h"
#include "native/control/MidiClockSink.h"
#include "tests/support/OscBuilder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RecordingSink : public MidiClockSink {
public:
    struct Tick {
        std::string port;
        Clock::time_point at;
    };
    void sendClock(const std::string& port) override {
        const std::lock_guard<std::mutex> lock(mutex);
        ticks.push_back({port, Clock::now()});
    }
    std::vector<Tick> taken() {
        const std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }
    // Waits until `count` ticks have arrived; what has arrived by then.
    std::vector<Tick> waitFor(size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && taken().size() < count) std::this_thread::sleep_for(2ms);
        return taken();
    }

    std::mutex mutex;
    std::vector<Tick> ticks;
};

struct EngineWithSink {
    EngineWithSink() {
        AuralithEngine::Config c;
        c.headless = true;
        c.udpPort = 0;
        c.numBuffers = 16;
        c.maxNodes = 16;
        c.realTimeMemoryKB = 1024;
        c.blockSize = 64;
        engine.init(c);
        engine.midiControl.setClockSink(&sink);
    }
    ~EngineWithSink() {
        engine.shutdown();
        engine.midiControl.setClockSink(nullptr);
    }
    void send(const osc_test::Bytes& packet) {
        ASSERT_TRUE(engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()),
                                  static_cast<uint32_t>(packet.size()), 1));
    }

    RecordingSink sink;
    std::unique_ptr<AuralithEngine> enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
};

}  // namespace

TEST(MidiClockOutput, ABeatBecomesTwentyFourTicksSpreadOverItForItsPort) {
    EngineWithSink rig;
    rig.send(osc_test::message("/midi/clock/beat", {"Out 1", 240.0}));
    const auto ticks = rig.sink.waitFor(24, 5000ms);
    ASSERT_EQ(ticks.size(), 24u);
    for (const auto& t : ticks) EXPECT_EQ(t.port, "Out 1");
    // Ticks 10 ms apart: 230 ms from the first to the last. Each leaves the scheduler at its
    // sample and reaches the sink at the next drain of the control commands, a block or two
    // later (1.3 ms each); 50 ms covers a loaded machine's scheduling of those threads.
    const double span = std::chrono::duration<double, std::milli>(ticks.back().at - ticks.front().at).count();
    EXPECT_NEAR(span, 230.0, 50.0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.sink.taken().size(), 24u) << "one beat, not more";

    // Without a port: 24 ticks for every port ("*").
    rig.send(osc_test::message("/midi/clock/beat", {120.0f}));
    const auto all = rig.sink.waitFor(48, 5000ms);
    ASSERT_EQ(all.size(), 48u);
    EXPECT_EQ(all.back().port, "*");
}

// A beat without a length would send its 24 ticks in one block, and the device that follows would
// jump a beat: such a beat sends nothing at all.
TEST(MidiClockOutput, ABeatWithoutAUsableLengthSendsNoTick) {
    EngineWithSink rig;
    const osc_test::Bytes beats[] = {
        osc_test::message("/midi/clock/beat"),
        osc_test::message("/midi/clock/beat", {"Out"}),
        osc_test::message("/midi/clock/beat", {"Out", 0}),
        osc_test::message("/midi/clock/beat", {"Out", -500.0}),
        osc_test::message("/midi/clock/beat", {"Out", std::nanf("")}),
        osc_test::message("/midi/clock/beat", {"Out", HUGE_VAL}),
        osc_test::message("/midi/clock/beat", {"Out", -HUGE_VAL}),
        osc_test::message("/midi/clock/beat", {"Out", "500"}),
    };
    for (const osc_test::Bytes& beat : beats) rig.send(beat);
    // A beat sent after them plays alone: once its ticks are in, none of the others came.
    rig.send(osc_test::message("/midi/clock/beat", {"Last", 48}));
    const auto ticks = rig.sink.waitFor(24, 5000ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(rig.sink.taken().size(), 24u);
    for (const auto& t : ticks) EXPECT_EQ(t.port, "Last");
}

TEST(MidiClockOutput, AClockFlushLeavesNoTickToComeAndAnotherFamilyLeavesTheBeatPlaying) {
    struct Case {
        const char* family;
        bool dropsTicks;
    };
    for (const Case c : {Case{"clock", true}, Case{"synth", false}}) {
        SCOPED_TRACE(c.family);
        EngineWithSink rig;
        // Ticks 20 ms apart, handed to the scheduler 10 ms ahead: most of them still wait with
        // the clock output when the flush comes.
        rig.send(osc_test::message("/midi/clock/beat", {"Out", 480}));
        ASSERT_GE(rig.sink.waitFor(6, 5000ms).size(), 6u);
        const size_t atFlush = rig.sink.taken().size();
        rig.send(osc_test::message("/sched/flush", {c.family}));
        std::this_thread::sleep_for(600ms);
        const size_t count = rig.sink.taken().size();
        if (c.dropsTicks) {
            // A tick the scheduler let go of in the block before the flush ran may still arrive.
            EXPECT_LE(count, atFlush + 1) << "ticks came after the flush";
        } else {
            EXPECT_EQ(count, 24u);
        }
        // The output plays the next beat as usual.
        rig.send(osc_test::message("/midi/clock/beat", {"Next", 48}));
        EXPECT_EQ(rig.sink.waitFor(count + 24, 5000ms).size(), count + 24);
    }
}
