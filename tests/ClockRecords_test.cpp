// The clock records of the storage block: the tempo pair under its sequence, the flag bits
// beside it, the sample-clock record's sequence, the metrics words and the beat arithmetic.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ClockRecords.h"
#include "StorageLayout.h"

TEST(ClockRecords, TheTempoPairIsNeverSeenTorn) {
    AuralithClockState state{120.0, 1200.0, 0.0, 0, kClockFlagLinkEnabled};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> flips{0};
    // Every pair the writer stores satisfies origin == bpm * 10; a torn read would not.
    std::thread writer([&] {
        for (int i = 1; !stop.load(); i = i % 1000 + 1) {
            ClockState_WritePair(&state, i, i * 10.0);
            writes.fetch_add(1);
        }
    });
    std::thread flipper([&] {
        while (!stop.load()) {
            ClockState_SetFlags(&state, kClockFlagStartStopSync, flips.load() % 2 == 0);
            flips.fetch_add(1);
        }
    });
    // Reads go on until both writers have been busy for a while, however loaded the machine.
    uint64_t reads = 0;
    while (reads < 200000 || writes.load() < 20000 || flips.load() < 20000) {
        double bpm, origin;
        ClockState_ReadPair(&state, &bpm, &origin);
        ASSERT_EQ(origin, bpm * 10.0);
        ++reads;
    }
    stop = true;
    writer.join();
    flipper.join();
    // The flag bits survive the sequence's counting and vice versa.
    ClockState_SetFlags(&state, kClockFlagStartStopSync, true);
    const uint32_t flags = ClockState_Flags(&state);
    EXPECT_EQ(flags & 0xFFFFu, kClockFlagLinkEnabled | kClockFlagStartStopSync);
    EXPECT_EQ((flags >> kClockPairSeqShift) % 2, 0u);
}

TEST(ClockRecords, TheSampleClockAdvancesItsSequenceByTwoPerPublish) {
    SampleClockRecord record{};
    SampleClock_Publish(&record, 1024.0, 48000.0, 100.0, 96);
    SampleClock_Publish(&record, 1152.0, 48000.0, 100.5, 96);
    EXPECT_EQ(record.seq, 4u);
    EXPECT_EQ(record.sampleRate, 48000);
    EXPECT_EQ(record.engineFrames, 1152u);
    EXPECT_EQ(record.ntpSeconds, 100.5 + 96 / 48000.0);
    EXPECT_EQ(record.latencyFrames, 96u);
    EXPECT_EQ(g_engine_frames.load(), 1152u);
    // A rate of 0 moves the frame counter only.
    SampleClock_Publish(&record, 2048.0, 0.0, 200.0, 0);
    EXPECT_EQ(record.seq, 4u);
    EXPECT_EQ(record.engineFrames, 1152u);
    EXPECT_EQ(g_engine_frames.load(), 2048u);
    SampleClock_Publish(nullptr, 4096.0, 48000.0, 200.0, 0);
    EXPECT_EQ(g_engine_frames.load(), 4096u);
}

TEST(ClockRecords, MetricsWordsHoldTheirRangeAndPhaseStaysWithinTheQuantum) {
    struct Case {
        double bpm, origin, now;
        uint32_t tempo, beat, phase;
    };
    const Case cases[] = {
        {120.0, 100.0, 110.5, 120000, 2100, 100},  // beat 21, phase 1 (quantum 4)
        {90.0, 100.0, 98.0, 90000, 0, 100},        // beat -3: word 0, phase 1 in [0, 4)
        // The default origin of 1900: a beat of ~7.8e9 is held at the word's top, not converted.
        {120.0, 0.0, 3.9e9, 120000, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        AuralithClockState state{c.bpm, c.origin, 0.0, 1, 0};
        PerformanceMetrics m{};
        ClockState_PublishMetrics(&state, &m, c.now, 4.0);
        EXPECT_EQ(m.clockTempoMilli, c.tempo);
        EXPECT_EQ(m.clockBeatCenti, c.beat);
        EXPECT_EQ(m.clockPhaseCenti, c.phase);
        EXPECT_EQ(m.clockPlaying, 1u);
    }
    ClockState_PublishMetrics(nullptr, nullptr, 0.0, 4.0);  // nothing, no crash
}

TEST(ClockRecords, BeatArithmeticFollowsTheRecord) {
    AuralithClockState state{120.0, 1000.0, 0.0, 0, 0};
    EXPECT_EQ(ClockState_BeatAtTime(&state, 1003.0), 6.0);
    EXPECT_EQ(ClockState_TimeAtBeat(&state, 6.0), 1003.0);
    EXPECT_EQ(ClockState_PhaseAtTime(&state, 1003.0, 4.0), 2.0);
    EXPECT_EQ(ClockState_PhaseAtTime(&state, 999.0, 4.0), 2.0);  // beat -2
    EXPECT_EQ(ClockState_PhaseAtTime(&state, 1003.0, 0.0), 0.0);
    EXPECT_EQ(ClockState_PhaseAtTime(&state, 1003.0, -1.0), 0.0);
}
