#pragma once

// The server's log never holds the server up. Every log writer in the program, ours and the
// libraries' (JUCE, libjack), writes to descriptor 2; a standard error that nobody reads (a pipe
// its reader leaves alone, a terminal stopped with Ctrl-S) would block each of them in write(),
// the thread that sends replies among them. So descriptor 2 becomes the writing end of a pipe of
// our own that never blocks, and two threads carry its lines on: one takes them out of the pipe
// as they come, into a bounded buffer of whole lines (dropping and counting what does not fit),
// and one writes them to the real standard error, which may block that thread alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "native/log/LogLineBuffer.h"

class LogRelay {
public:
    // Bytes of log lines kept while the real standard error does not take them.
    static constexpr std::size_t kKeptBytes = 256 * 1024;

    LogRelay() = default;
    // Stops both threads. The writer must be able to finish its write: only a relay whose output
    // is read is ever destroyed (the program's own one lives until the process ends).
    ~LogRelay();
    LogRelay(const LogRelay&) = delete;
    LogRelay& operator=(const LogRelay&) = delete;

    // Takes descriptor `fd` over: what it was (the real output) is kept on a descriptor of its
    // own, and `fd` becomes the writing end of the relay's pipe. False, with `fd` untouched, when
    // the pipe or the threads cannot be made.
    bool start(int fd, std::size_t keptBytes = kKeptBytes);
    // Waits until every line written to `fd` so far has reached the real output (a text without
    // its line feed counts as a line), however late the writer comes to them, as long as the real
    // output takes bytes; gives up once it has refused them for `refusedFor` in a row (its reader
    // gone quiet, a terminal stopped with Ctrl-S). True when they all have.
    bool flush(std::chrono::milliseconds refusedFor);

    // A writer's line that the pipe refused (full: the reader was not scheduled in time, or the
    // system kept the pipe small). Counted with the lines the buffer drops, and reported in the
    // same line. Any thread; one atomic add.
    void countRefusedLine() { refused_.fetch_add(1, std::memory_order_relaxed); }

    // The real output, or -1 before `start`. Async-signal-safe.
    int realOutput() const { return realOutput_.load(std::memory_order_acquire); }
    // Nothing waits in the pipe or the buffer and the writer is not writing. Async-signal-safe:
    // reads atomics and asks the kernel how much the pipe holds.
    bool idle() const;
    // Stops the writer for good, so that another text (a crash report) can take the real output
    // whole: a write of the writer's under way is waited for, at most `timeoutMs` (an output that
    // takes nothing may hold it for ever), and the writer writes nothing after it. True once the
    // writer is stopped. Async-signal-safe: atomics and sleeps.
    bool stopWriterFromSignal(int timeoutMs);

private:
    void readLoop();
    void writeLoop();
    // Moves what the pipe holds into the buffer; false once every writing end is closed. Called
    // with the mutex held.
    bool drainPipe();
    // Keeps `pending_` up to date for idle(). Called with the mutex held.
    void publishPending();
    // The real output would take bytes now: a write to it would not block.
    bool outputTakesBytes() const;

    std::atomic<int> realOutput_{-1};
    int pipeRead_ = -1;
    int wake_ = -1;  // eventfd that ends the reader's wait
    std::mutex mutex_;
    std::condition_variable work_;  // lines came, or stop
    std::condition_variable done_;  // a batch was written
    std::unique_ptr<LogLineBuffer> buffer_;
    bool writing_ = false;
    // Whether the writer may write, is inside a write, or was stopped (stopWriterFromSignal).
    enum WriterState : int { kMayWrite, kWriting, kStopAfterWrite, kStopped };
    std::atomic<int> writerState_{kMayWrite};
    // The writer's thread (its kernel id): a stop on it (a crash of its own) waits for nothing.
    std::atomic<long> writerThread_{0};
    // Writes all of `text` to the real output, one part at a time, waiting as long as it needs;
    // false when the output refuses it for good (its reader gone, a disk full) or the writer was
    // stopped. Each part written is added to bytesWritten_.
    bool writeAll(std::string_view text);
    // The writer is inside a write to the real output, which has taken bytesWritten_ so far: a
    // flush tells a writer that is late from one the output holds up.
    std::atomic<bool> inWrite_{false};
    std::atomic<std::uint64_t> bytesWritten_{0};
    bool outputPolls_ = false;  // poll() says whether the real output would take bytes
    bool stopping_ = false;        // the reader ends
    bool writerStopping_ = false;  // the writer ends once the buffer is empty
    std::atomic<std::size_t> pending_{0};  // bytes held, being written or being read, for idle()
    std::atomic<std::uint64_t> refused_{0};  // lines the pipe refused, not yet in the buffer's count
    std::thread reader_;
    std::thread writer_;
};

// The program's relay of standard error, made once at start-up. A call before it, or when it
// could not be made, acts on descriptor 2 as it is.
bool startStandardErrorRelay();
// Waits for the log written so far to reach the real standard error while it takes bytes, giving
// up once it has refused them for `refusedFor` (LogRelay::flush); true at once without a relay.
// Only the end of the program waits here: a thread that handles commands or sends replies never
// waits on the log.
bool flushStandardError(std::chrono::milliseconds refusedFor);
// A line written to descriptor 2 that it refused: the relay counts it among the dropped lines.
// Nothing without a relay. Any thread.
void countRefusedStandardErrorLine();
// The real standard error (2 without a relay). Async-signal-safe: the crash report writes here.
int realStandardError();
// Waits at most `timeoutMs` for the log written so far to reach the real standard error, without
// locks or allocation. Async-signal-safe: the crash report lets the lines before it go first.
void awaitStandardErrorFromSignal(int timeoutMs);
// The program's last words are about to go straight to the real standard error (a crash report, a
// sanitizer's death): the log written so far goes first, for at most `waitMs`, and then the relay's
// writer is stopped, after a write under way (waited for at most `waitMs` more), so that no log
// line lands inside what follows nor takes the room the output has for it. Async-signal-safe.
void endStandardErrorRelayFromSignal(int waitMs);
