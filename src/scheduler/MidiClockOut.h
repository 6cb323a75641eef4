#pragma once

// MIDI clock output: one "/midi/clock/beat" becomes 24 "/midi/clock/tick" messages spread evenly
// over the beat; each is handed to the engine's time-tag scheduler shortly before it is due, so
// the ticks leave on the audio clock's schedule with the scheduler's sample accuracy. The
// scheduler delivers each tick back through the command path to the MIDI bridge, which sends the
// clock byte. "/sched/flush" with the family "clock" removes the ticks already scheduled.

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

    // The packet is held inline so that the audio thread, which drops ticks once they are
    // handed over, never returns memory to the system.
    struct Pending {
        double ntpSeconds;
        uint32_t length;
        uint8_t packet[kTickPacketBytes];
    };

    // "/midi/clock/tick" s:port; empty when the port name does not fit 128 bytes.
    static std::vector<uint8_t> encodeClockTick(const std::string& port);

    // Control thread: queues 24 ticks from the clock's last block time over `beatSeconds`.
    void onBeat(const ClockOperations& clock, const std::string& port, double beatSeconds);
    // Audio thread: hands every tick due by ntpNow + 10 ms to the scheduler; a busy lock waits
    // for the next block.
    void generate(double ntpNow);
    // Drops every pending tick.
    void reset();

    size_t pendingCount();

private:
    std::mutex mutex_;
    std::vector<Pending> pending_;
};

// The process-wide MIDI clock output.
MidiClockOut* get_midi_clock_out();
