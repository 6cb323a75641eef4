#pragma once

// MIDI clock output: one "/midi/clock/beat" becomes 24 "/midi/clock/tick" messages spread evenly
// over the beat; each is handed to the engine's time-tag scheduler shortly before it is due, so
// the ticks leave on the audio clock's schedule with the scheduler's sample accuracy. The
// scheduler delivers each tick back through the command path to the MIDI bridge, which sends the
// clock byte. "/sched/flush" with the family "clock" removes the ticks already scheduled and
// those still waiting here.
//
// The beats waiting here are held in fixed storage, at most kMaxPendingBeats of them, so the
// audio thread's work per block is bounded whatever clients send: it looks at each waiting beat
// once and hands over only the ticks that fall due.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ClockOperations;

class MidiClockOut {
public:
    static constexpr uint32_t kSchedulerTag = 0x15A40F5D;  // the family "clock"
    static constexpr int kTicksPerBeat = 24;
    static constexpr double kLookAheadSeconds = 0.010;
    static constexpr size_t kTickPacketBytes = 128;
    // Beats whose ticks have not all been handed over yet (1,536 ticks): room for every port of a
    // machine to run several beats ahead.
    static constexpr size_t kMaxPendingBeats = 64;

    enum class BeatResult {
        Queued,
        Ignored,  // no usable length (none, 0, negative, NaN, infinite), or a port name too long
        Refused,  // kMaxPendingBeats beats are already waiting
    };

    // "/midi/clock/tick" s:port; empty when the port name does not fit 128 bytes.
    static std::vector<uint8_t> encodeClockTick(const std::string& port);

    // Control thread: queues 24 ticks from the clock's last block time over `beatSeconds`.
    BeatResult onBeat(const ClockOperations& clock, const std::string& port, double beatSeconds);
    // Audio thread: hands every tick due by ntpNow + 10 ms to the scheduler; a busy lock waits
    // for the next block.
    void generate(double ntpNow);
    // Audio thread ("/sched/flush" "clock"): the ticks waiting here when it is called are dropped
    // before any of them is handed over; beats queued after it play. Takes no lock.
    void flush();
    // Drops every pending tick.
    void reset();

    // Ticks not yet handed over (flushed ones included until the next block drops them).
    size_t pendingCount();

private:
    // One beat whose ticks are handed over one by one. The packet is held inline so that the
    // audio thread never touches memory of the system.
    struct Beat {
        double startSeconds;
        double beatSeconds;
        uint32_t nextTick;
        uint32_t flushes;  // flushCount_ when the beat was queued
        uint32_t length;
        uint8_t packet[kTickPacketBytes];
    };

    std::mutex mutex_;
    std::array<Beat, kMaxPendingBeats> beats_{};
    size_t beatCount_ = 0;
    // Raised by every flush; a beat queued before the latest flush is dropped at the next block.
    std::atomic<uint32_t> flushCount_{0};
};

// The process-wide MIDI clock output.
MidiClockOut* get_midi_clock_out();
