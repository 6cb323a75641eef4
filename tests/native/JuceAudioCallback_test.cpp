// The device callback: cutting device buffers into engine blocks, carrying what does not fit,
// the silent start, pausing, input to the input buses, and the counter every waiter relies on.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FakeAudioBridge.h"
#include "native/clock/AuralithClock.h"
#include "native/JuceAudioCallback.h"
#include "native/platform/TestDeviceType.h"

namespace {

using auralith::platform::TestAudioDevice;

// Wires a test device to the callback with the fake bridge behind it. The bridge's state is one
// object for the whole process and is reset here, so only one rig may be in use at a time, and a
// test must change that state after building its rig.
struct Rig {
    Rig(int bufferSize, int blockSize, int deviceOutputs = 2, int deviceInputs = 2,
        int worldOutputs = 2, int worldInputs = 2)
        : callback(fakebridge::reset(blockSize, worldOutputs, worldInputs)),
          device("Rig", "Test", shape(bufferSize, deviceOutputs, deviceInputs)) {
        callback.initialiseWorld(nullptr, 48000, worldOutputs, worldInputs, 1024, 1024, 512, 64,
                                 1024, 16384, 8192, 64, 0, blockSize);
        // The clock and the World are set up before the device starts, so no callback can run
        // against a half-built rig.
        callback.setClock(&clock);
        juce::BigInteger ins, outs;
        ins.setRange(0, deviceInputs, true);
        outs.setRange(0, deviceOutputs, true);
        device.open(ins, outs, 48000.0, bufferSize);
        device.start(&callback);
    }
    // Stops the device while the callback and clock it uses still exist; the members are destroyed
    // only after this body.
    ~Rig() { device.stop(); }

    static TestAudioDevice::Shape shape(int bufferSize, int outputs, int inputs) {
        TestAudioDevice::Shape s;
        s.bufferSize = bufferSize;
        s.outputChannels = outputs;
        s.inputChannels = inputs;
        // Without a device thread, callbacks run only inside pumpOnce, on the test's own thread,
        // which is what lets the tests compare exact block and ring counts.
        s.runThread = false;
        return s;
    }

    // Silent callbacks render no blocks, so the fake bridge's count is untouched and the first
    // sample heard after this is 1.
    void skipSilentStart() {
        for (int i = 0; i < JuceAudioCallback::kSilentCallbacksAfterStart; ++i) device.pumpOnce();
    }

    // Output channel 0 of `callbacks` further callbacks, end to end.
    std::vector<float> collect(int callbacks, int channel = 0) {
        // Each pump replaces the device's last output, so the chosen channel is appended before
        // the next one.
        std::vector<float> all;
        for (int i = 0; i < callbacks; ++i) {
            device.pumpOnce();
            const auto out = device.lastOutput();
            all.insert(all.end(), out[channel].begin(), out[channel].end());
        }
        return all;
    }

    AuralithClock clock;
    JuceAudioCallback callback;
    TestAudioDevice device;
};

TEST(JuceAudioCallback, EveryRenderedSampleReachesTheDeviceOnceAndInOrder) {
    // The pairs cover buffers that are a multiple of the block, equal to it, shorter than it, and
    // longer without being a multiple, so the carry between callbacks takes many different sizes.
    const struct {
        int buffer;
        int block;
    } cases[] = {{512, 128}, {100, 128}, {128, 128}, {64, 128}, {200, 64}, {1000, 256}, {33, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << " block " << c.block);
        Rig rig(c.buffer, c.block);
        rig.skipSilentStart();
        const int callbacks = 9;
        const std::vector<float> left = rig.collect(callbacks, 0);
        ASSERT_EQ(left.size(), static_cast<size_t>(callbacks * c.buffer));
        for (size_t i = 0; i < left.size(); ++i) {
            // The bridge counts from 1 with no gaps, so a lost, repeated or swapped sample shows
            // up as the first index whose value is not i + 1.
            ASSERT_EQ(left[i], static_cast<float>(i + 1)) << "sample " << i;
        }
        // Only the last buffer is still available for channel 1, so its first sample is checked:
        // with 512-frame buffers that is frame 4096, value 1,004,097.
        const auto right = rig.device.lastOutput()[1];
        const size_t lastStart = static_cast<size_t>((callbacks - 1) * c.buffer);
        EXPECT_EQ(right[0], static_cast<float>(1'000'000 + lastStart + 1));
        // Blocks rendered: just enough to cover the frames the device took.
        const int frames = callbacks * c.buffer;
        // Rounded up to whole blocks: 9 buffers of 100 are 900 frames, which take 8 blocks of 128,
        // or 1024 frames.
        EXPECT_EQ(fakebridge::state().ticks, (frames + c.block - 1) / c.block);
        // What was rendered but not yet taken: in the same case 900 % 128 is 4, leaving 124
        // frames. The outer modulo turns a full block into 0 when the frames divide evenly.
        EXPECT_EQ(rig.callback.stageFill, (c.block - frames % c.block) % c.block);
    }
}

TEST(JuceAudioCallback, BufferOfFourBlocksRendersFourBlocksAndKeepsNothing) {
    Rig rig(512, 128);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    EXPECT_EQ(fakebridge::state().ticks, 4);
    EXPECT_EQ(rig.callback.stageFill, 0);
}

TEST(JuceAudioCallback, ShortBufferKeepsTheRestOfTheBlockForTheNextCallback) {
    Rig rig(100, 128);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    EXPECT_EQ(fakebridge::state().ticks, 1);
    EXPECT_EQ(rig.callback.stageFill, 28);
    rig.device.pumpOnce();
    const auto out = rig.device.lastOutput()[0];
    EXPECT_EQ(out[0], 101.0f) << "the second buffer starts with the 28 kept samples";
    EXPECT_EQ(out[27], 128.0f);
    // The second block starts right after the kept samples, so the join has neither a gap nor a
    // repeat.
    EXPECT_EQ(out[28], 129.0f);
}

// libjack ends the thread of a JACK device by cancelling it asynchronously, wherever it is (its
// client deactivated, or freed with every client of the process). A cancel that comes while the
// callback renders lets the block end, and is acted on as the callback returns.
TEST(JuceAudioCallback, ACancelThatComesWhileTheCallbackRendersIsActedOnAsItReturns) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer does not follow the unwinding of a cancelled thread: the frames it unwinds
    // keep their stack redzones, and the thread's end is then reported as a stack overflow.
    GTEST_SKIP() << "a cancelled thread's end is misreported by AddressSanitizer";
#endif
    Rig rig(128, 128);
    rig.skipSilentStart();
    // Handshake between the test and the thread to be cancelled: the block reports that it is
    // running, then holds on until the cancel has been sent.
    struct Shared {
        JuceAudioCallback* callback;
        std::atomic<bool> inside{false};
        std::atomic<bool> cancelSent{false};
        std::atomic<bool> returned{false};
    } shared;
    shared.callback = &rig.callback;
    fakebridge::state().duringTick = [&shared] {
        shared.inside.store(true);
        // No cancellation point in here: only an asynchronous cancel stops it.
        while (!shared.cancelSent.load()) {
        }
        // pthread_cancel only requests the cancel, so the block keeps spinning for 20 ms to give
        // it time to arrive mid-block. Sleeping instead would add a cancellation point.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    const int ticksBefore = fakebridge::state().ticks;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* argument) -> void* {
                      auto& s = *static_cast<Shared*>(argument);
                      // The cancel type belongs to each thread and starts as deferred, so it has
                      // to be set from inside this one.
                      pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);  // as libjack's threads
                      std::vector<float> left(128, 0.0f), right(128, 0.0f);
                      const float* inputs[2] = {left.data(), right.data()};
                      float* outputs[2] = {left.data(), right.data()};
                      s.callback->audioDeviceIOCallbackWithContext(inputs, 2, outputs, 2, 128, {});
                      // Reached only if the callback returned and the pending cancel did not end
                      // the thread there.
                      s.returned.store(true);
                      return nullptr;
                  },
                  &shared),
              0);
    while (!shared.inside.load()) std::this_thread::yield();
    // Sent only once the block is running, and cancelSent is set afterwards, so the block cannot
    // finish before the cancel has been requested.
    pthread_cancel(thread);
    shared.cancelSent.store(true);
    // The thread uses variables on this stack frame, so it must have ended before they are read or
    // go away.
    pthread_join(thread, nullptr);
    // The hook refers to a local but sits in state that outlives this test, so it is removed here.
    fakebridge::state().duringTick = nullptr;
    // The fake bridge raises its tick count as the last step of a block, so one more tick means
    // the block ran to its end.
    EXPECT_EQ(fakebridge::state().ticks, ticksBefore + 1) << "the block was cut short";
    // The running count must be back to zero even though the thread never got past the callback.
    EXPECT_EQ(rig.callback.callbacksRunning.load(), 0);
    EXPECT_FALSE(shared.returned.load()) << "the cancel was not acted on as the callback returned";
}

TEST(JuceAudioCallback, FirstFourCallbacksAreSilentAndStillRingTheCounter) {
    Rig rig(256, 128);
    for (int i = 0; i < JuceAudioCallback::kSilentCallbacksAfterStart; ++i) {
        rig.device.pumpOnce();
        for (const auto& channel : rig.device.lastOutput()) {
            for (float v : channel) ASSERT_EQ(v, 0.0f);
        }
    }
    EXPECT_EQ(fakebridge::state().ticks, 0);
    // Written as a plain number, so changing the constant for the silent start makes this fail as
    // well.
    EXPECT_EQ(rig.callback.callbackCounter.load(), 4u);
    rig.device.pumpOnce();
    EXPECT_EQ(fakebridge::state().ticks, 2);
    EXPECT_EQ(rig.callback.callbackCounter.load(), 5u);
}

// The gateway sleeps on its own bell: a working callback always moves the counter the watchdog
// and start-up watch, but rings the gateway only when its blocks left the gateway work; a ring
// from outside the audio thread always reaches it.
TEST(JuceAudioCallback, WorkingCallbacksRingTheGatewayOnlyWhenTheirBlocksLeftItWork) {
    Rig rig(256, 128);
    rig.skipSilentStart();
    bool pending = false;
    int asked = 0;
    // Counts its calls as well as answering, so the test can tell one question per callback from
    // one per block.
    rig.callback.gatewayWorkPending = [&] {
        ++asked;
        return pending;
    };
    const struct {
        bool pending;
        uint32_t gatewayRings;
    } cases[] = {{false, 0}, {true, 1}, {false, 0}, {true, 1}};
    // The answer alternates, so a result carried over from the previous callback would be noticed.
    for (const auto& c : cases) {
        pending = c.pending;
        const uint32_t counter = rig.callback.callbackCounter.load();
        const uint32_t bell = rig.callback.gatewayBell.load();
        const int asksBefore = asked;
        rig.device.pumpOnce();
        EXPECT_EQ(rig.callback.callbackCounter.load(), counter + 1) << "pending " << c.pending;
        EXPECT_EQ(rig.callback.gatewayBell.load(), bell + c.gatewayRings) << "pending " << c.pending;
        EXPECT_EQ(asked, asksBefore + 1) << "asked once per callback, after both blocks";
    }
    EXPECT_EQ(fakebridge::state().ticks, 8);

    // With no work pending, the ring that follows can only come from the direct call.
    pending = false;
    const uint32_t bell = rig.callback.gatewayBell.load();
    rig.callback.ringCallbackCounter();
    EXPECT_EQ(rig.callback.gatewayBell.load(), bell + 1) << "a ring from another thread always reaches it";

    rig.callback.gatewayWorkPending = nullptr;
    rig.device.pumpOnce();
    // Two rings since the bell was read: the direct one and this callback's.
    EXPECT_EQ(rig.callback.gatewayBell.load(), bell + 2) << "without the test every callback rings";
}

TEST(JuceAudioCallback, DeviceRestartWithoutResumeRendersAtOnceButResumeSilencesAgain) {
    Rig rig(128, 128);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    rig.device.stop();
    rig.device.start(&rig.callback);
    rig.device.pumpOnce();
    // One block before the restart and one after it; a new silent start would have left this at 1.
    EXPECT_EQ(fakebridge::state().ticks, 2) << "a device restart alone keeps the count";
    EXPECT_EQ(rig.callback.engineFrames, 128.0) << "the frame count restarts with the device";

    rig.callback.pause();
    rig.callback.resume();
    rig.device.pumpOnce();
    EXPECT_EQ(fakebridge::state().ticks, 2) << "resume starts a new silent start";
}

TEST(JuceAudioCallback, PausedCallbackZeroesEveryOutputAndRingsTheCounter) {
    Rig rig(128, 128, 4, 2);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    rig.callback.pause();
    const uint32_t before = rig.callback.callbackCounter.load();
    rig.device.pumpOnce();
    for (const auto& channel : rig.device.lastOutput()) {
        for (float v : channel) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(rig.callback.callbackCounter.load(), before + 1);
    // Still the one block from before the pause, so the paused callback rendered nothing.
    EXPECT_EQ(fakebridge::state().ticks, 1);
}

TEST(JuceAudioCallback, DeviceChannelsBeyondTheWorldOutputsAreZeroed) {
    Rig rig(128, 128, 4, 0);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    const auto out = rig.device.lastOutput();
    EXPECT_EQ(out[0][0], 1.0f);
    // Channel 1 carries the bridge's offset of 1,000,000, which shows that the two outputs are not
    // swapped or copied from one another.
    EXPECT_EQ(out[1][0], 1'000'001.0f);
    for (int c : {2, 3}) {
        for (float v : out[c]) ASSERT_EQ(v, 0.0f) << "channel " << c;
    }
}

TEST(JuceAudioCallback, DeviceInputReachesTheInputBusesBlockByBlock) {
    Rig rig(256, 128);
    rig.skipSilentStart();
    rig.device.pumpOnce();
    const auto& seen = fakebridge::state().inputSeenPerTick;
    // Two blocks from one 256-frame buffer; the silent callbacks ran no blocks and so recorded no
    // input.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& block : seen) {
        // One eighth is exact in binary floating point, so equality is a fair test.
        for (float v : block) ASSERT_EQ(v, 1.0f / 8.0f) << "the rig's input channel 0";
    }
}

TEST(JuceAudioCallback, WithoutAWorldTheOutputsAreSilent) {
    Rig rig(256, 128);
    rig.skipSilentStart();
    // Has to follow the rig's construction, which resets the flag to true. From here the bridge
    // returns null buffers and reports no buses.
    fakebridge::state().hasWorld = false;
    rig.device.pumpOnce();
    for (const auto& channel : rig.device.lastOutput()) {
        for (float v : channel) ASSERT_EQ(v, 0.0f);
    }
}

TEST(JuceAudioCallback, SampleClockFollowsTheRenderedFrames) {
    Rig rig(512, 128);
    std::vector<uint8_t> record(sizeof(SampleClockRecord), 0);
    rig.clock.bindSampleClockToShm(record.data());
    rig.skipSilentStart();
    for (int i = 0; i < 3; ++i) rig.device.pumpOnce();
    SampleClockRecord r;
    std::memcpy(&r, record.data(), sizeof r);
    // Two buffers of 512 had been rendered by then; the clock itself, checked below, already
    // includes the third.
    EXPECT_EQ(r.engineFrames, 1024u) << "published at the start of the third callback";
    EXPECT_EQ(r.sampleRate, 48000);
    // Two steps for each of the three rendering callbacks; the silent ones added none, although
    // the record was already bound.
    EXPECT_EQ(r.seq, 6u);
    EXPECT_EQ(rig.clock.engineFrames(), 1536u);
    // The record is declared after the rig and so is freed first; unbinding keeps the clock from
    // holding a pointer to it.
    rig.clock.bindSampleClockToShm(nullptr);
}

TEST(JuceAudioCallback, InitialiseWorldPassesTheOptionsRecordWithTheBlockHeldInRange) {
    // Zero and negative requests fall back to 128, while other sizes are held between 32 and 1024.
    const struct {
        int requested;
        int used;
    } cases[] = {{0, 128}, {-5, 128}, {16, 32}, {64, 64}, {2000, 1024}};
    for (const auto& c : cases) {
        JuceAudioCallback callback(fakebridge::reset(128));
        // Nearly every argument has its own value, so an option written to the wrong slot shows up
        // in the comparison.
        callback.initialiseWorld(nullptr, 44100, 6, 4, 11, 12, 13, 14, 15, 16, 17, 18, 57999,
                                 c.requested);
        EXPECT_EQ(callback.blockSize, c.used) << c.requested;
        // The record's order differs from the argument order: inputs (4) come before outputs (6),
        // and the block size actually used sits between 16 and 17.
        const std::vector<uint32_t> expected = {11, 12, 13, 14, 15, 4, 6, 16,
                                                static_cast<uint32_t>(c.used),
                                                17, 18, 1, 0, 57999};
        EXPECT_EQ(fakebridge::state().initOptions, expected);
        EXPECT_EQ(fakebridge::state().initRate, 44100.0);
    }
}

}  // namespace
