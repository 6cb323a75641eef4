#include "native/log/LogRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <system_error>

#include "native/log/SanitizerReports.h"

namespace {

// Most bytes handed to one write(): a batch this size still leaves room for lines that come
// meanwhile.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Reads of the pipe per turn of the reader before the writer gets the lock again.
constexpr int kReadsPerTurn = 16;
// Reader turns a flush takes at most: the largest pipe, read in chunks, several times over.
constexpr int kFlushTurns = 64;
// A pipe this large takes a burst of lines while the reader is not scheduled; the system may
// refuse (a lower pipe-max-size), and the default 64 KiB then serves.
constexpr int kPipeBytes = 1 << 20;
// Most bytes handed to one write(): a blocking write returns only once all it was given is taken,
// so a flush sees an output that takes bytes slowly move on at least this often.
constexpr std::size_t kWriteBytes = 4096;
// How often a flush looks whether the writer moved on, or the output takes bytes.
constexpr std::chrono::milliseconds kFlushLook{5};

// How often a stop of the writer looks whether its write under way has ended.
constexpr timespec kStopLook{0, 1000 * 1000};

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

LogRelay::~LogRelay() {
    if (!reader_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
    reader_.join();
    {
        // What the reader left in the pipe still goes out: the writer ends only once the buffer
        // is empty.
        const std::lock_guard<std::mutex> lock(mutex_);
        drainPipe();
        buffer_->endPartialLine();
        writerStopping_ = true;
    }
    work_.notify_all();
    writer_.join();
    ::close(wake_);
    ::close(pipeRead_);
    ::close(realOutput_.load());
}

bool LogRelay::start(int fd, std::size_t keptBytes) {
    if (reader_.joinable()) return false;
    const int real = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (real < 0) return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(real);
        return false;
    }
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(real);
        return false;
    }
    pipeRead_ = ends[0];
    struct stat output {};
    outputPolls_ = ::fstat(real, &output) == 0 && !S_ISREG(output.st_mode) && !S_ISBLK(output.st_mode);
    realOutput_.store(real, std::memory_order_release);
    buffer_ = std::make_unique<LogLineBuffer>(keptBytes);
    try {
        reader_ = std::thread([this] { readLoop(); });
        writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
        if (reader_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
            reader_.join();
        }
        ::close(wake_);
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(real);
        wake_ = pipeRead_ = -1;
        realOutput_.store(-1);
        return false;
    }
    // From here on a write to `fd` lands in the pipe: whole (a write of up to PIPE_BUF bytes to
    // a pipe is atomic) or, with the pipe full, not at all, and at once in both cases. dup2 gives
    // `fd` no close-on-exec flag, as a standard descriptor should have.
    ::dup2(ends[1], fd);
    ::close(ends[1]);
    return true;
}

bool LogRelay::writeAll(std::string_view text) {
    const int fd = realOutput();
    while (!text.empty()) {
        // A stop that finds the writer between two writes keeps it from the next.
        int mayWrite = kMayWrite;
        if (!writerState_.compare_exchange_strong(mayWrite, kWriting, std::memory_order_acq_rel)) return false;
        const ssize_t n = ::write(fd, text.data(), std::min(text.size(), kWriteBytes));
        const int err = errno;
        int writing = kWriting;
        if (!writerState_.compare_exchange_strong(writing, kMayWrite, std::memory_order_acq_rel)) {
            // Stopped during the write: the stop waits for this.
            writerState_.store(kStopped, std::memory_order_release);
            return false;
        }
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            bytesWritten_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            // An output its owner made non-blocking: wait until it takes more, as a blocking
            // one would.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

bool LogRelay::stopWriterFromSignal(int timeoutMs) {
    int state = kMayWrite;
    if (writerState_.compare_exchange_strong(state, kStopped, std::memory_order_acq_rel)) return true;
    if (::syscall(SYS_gettid) == writerThread_.load(std::memory_order_acquire)) {
        writerState_.store(kStopped, std::memory_order_release);
        return true;
    }
    if (state == kWriting) writerState_.compare_exchange_strong(state, kStopAfterWrite, std::memory_order_acq_rel);
    for (int waited = 0; waited < timeoutMs && writerState_.load(std::memory_order_acquire) != kStopped; ++waited) {
        ::nanosleep(&kStopLook, nullptr);
    }
    return writerState_.load(std::memory_order_acquire) == kStopped;
}

bool LogRelay::drainPipe() {
    char chunk[16 * 1024];
    bool open = true;
    // Lines taken out of the pipe count as pending before they leave it, so that idle() never
    // finds them in neither place.
    if (pending_.load(std::memory_order_relaxed) == 0) pending_.store(1, std::memory_order_seq_cst);
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t n = ::read(pipeRead_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_->append(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        open = n != 0;
        break;  // empty (EAGAIN), or ended
    }
    // Refused while the pipe was full, so after the lines just read from it.
    if (const std::uint64_t refused = refused_.exchange(0, std::memory_order_relaxed)) buffer_->countLost(refused);
    publishPending();
    return open;
}

void LogRelay::publishPending() {
    pending_.store(buffer_->heldBytes() + (writing_ ? 1 : 0) + (buffer_->hasWork() ? 1 : 0),
                   std::memory_order_release);
}

void LogRelay::readLoop() {
    nameThisThread("al-log-read");
    bool pipeOpen = true;
    for (;;) {
        // With every writing end closed the pipe reads as ended (and polls as ready for ever):
        // from then on only the stop is waited for.
        pollfd waits[2] = {{wake_, POLLIN, 0}, {pipeOpen ? pipeRead_ : -1, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        pipeOpen = drainPipe();
        if (buffer_->hasWork()) work_.notify_one();
    }
}

void LogRelay::writeLoop() {
    nameThisThread("al-log-write");
    writerThread_.store(::syscall(SYS_gettid), std::memory_order_release);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return writerStopping_ || buffer_->hasWork(); });
        if (writerStopping_ && !buffer_->hasWork()) break;
        const LogLineBuffer::Batch batch = buffer_->take(kBatchBytes);
        writing_ = true;
        publishPending();
        lock.unlock();
        // The only place that may wait on the real standard error, and it holds no lock here.
        inWrite_.store(true, std::memory_order_release);
        const bool written = batch.text.empty() || writeAll(batch.text);
        inWrite_.store(false, std::memory_order_release);
        lock.lock();
        buffer_->finished(batch, written);
        writing_ = false;
        publishPending();
        done_.notify_all();
        // Stopped for the program's last words: what it still holds is theirs to lose.
        if (writerState_.load(std::memory_order_acquire) == kStopped) break;
    }
}

bool LogRelay::flush(std::chrono::milliseconds refusedFor) {
    if (!reader_.joinable()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // Taken here rather than left to the reader: once the lock is ours, no byte is on its way
    // between the pipe and the buffer.
    // A program that logs without pause cannot keep the flush here: it takes what the pipe held
    // when it began, about.
    int bytesInPipe = 0;
    for (int turns = 0; turns < kFlushTurns && drainPipe(); ++turns) {
        if (::ioctl(pipeRead_, FIONREAD, &bytesInPipe) != 0 || bytesInPipe == 0) break;
    }
    buffer_->endPartialLine();
    publishPending();
    work_.notify_one();
    // A busy machine may leave the writer unscheduled for longer than any fixed time while the
    // real output would take the lines at once; the program's last words (why it ends) would then
    // be lost. So the wait ends only with the lines written or with an output that refuses them
    // for `refusedFor`: one the writer is blocked on (a reader that stopped reading, a terminal
    // stopped with Ctrl-S, a file system that hangs), which may never take them.
    using Clock = std::chrono::steady_clock;
    const auto allWritten = [this] { return !writing_ && !buffer_->hasWork(); };
    // A writer stopped for the program's last words writes nothing more.
    const auto done = [&] { return allWritten() || writerState_.load(std::memory_order_acquire) == kStopped; };
    std::uint64_t seenWritten = bytesWritten_.load(std::memory_order_acquire);
    Clock::time_point lastTaken = Clock::now();
    while (!done_.wait_for(lock, kFlushLook, done)) {
        const Clock::time_point now = Clock::now();
        const std::uint64_t written = bytesWritten_.load(std::memory_order_acquire);
        // A writer not inside a write is late, not refused.
        const bool refused = written == seenWritten && inWrite_.load(std::memory_order_acquire) && !outputTakesBytes();
        seenWritten = written;
        if (!refused) {
            lastTaken = now;
        } else if (now - lastTaken >= refusedFor) {
            return false;
        }
    }
    return allWritten();
}

bool LogRelay::outputTakesBytes() const {
    // A file or a disk is always "ready" to poll: a write to one blocks only when its file
    // system hangs, and then only the time spent in the write tells.
    if (!outputPolls_) return false;
    pollfd p{realOutput(), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
}

bool LogRelay::idle() const {
    // The pipe first: the reader marks what it takes out of it as pending before it reads.
    int bytesInPipe = 0;
    if (pipeRead_ >= 0 && (::ioctl(pipeRead_, FIONREAD, &bytesInPipe) != 0 || bytesInPipe != 0)) return false;
    return pending_.load(std::memory_order_seq_cst) == 0;
}

// ---- The program's relay ----

namespace {

std::atomic<LogRelay*> gStandardErrorRelay{nullptr};

// How long a sanitizer that ends the program waits for the lines before its end, as a crash does.
constexpr int kSanitizerDeathWaitMs = 500;

void carryLogOnBeforeSanitizerDeath() { endStandardErrorRelayFromSignal(kSanitizerDeathWaitMs); }

}  // namespace

bool startStandardErrorRelay() {
    if (gStandardErrorRelay.load() != nullptr) return true;
    // Never destroyed: its writer may be blocked on the real standard error when the program
    // ends, and the crash report reads it from a signal handler.
    auto* relay = new LogRelay();
    if (!relay->start(STDERR_FILENO)) {
        delete relay;
        return false;
    }
    gStandardErrorRelay.store(relay, std::memory_order_release);
    // A sanitizer's report goes straight to the real standard error: it ends the program, and
    // lines still in the relay would go with it. What a sanitizer writes to descriptor 2 all the
    // same is waited for before it ends the program.
    sendSanitizerReportsTo(relay->realOutput(), carryLogOnBeforeSanitizerDeath);
    return true;
}

bool flushStandardError(std::chrono::milliseconds refusedFor) {
    LogRelay* relay = gStandardErrorRelay.load(std::memory_order_acquire);
    return relay == nullptr || relay->flush(refusedFor);
}

void countRefusedStandardErrorLine() {
    if (LogRelay* relay = gStandardErrorRelay.load(std::memory_order_acquire)) relay->countRefusedLine();
}

int realStandardError() {
    LogRelay* relay = gStandardErrorRelay.load(std::memory_order_acquire);
    return relay != nullptr ? relay->realOutput() : STDERR_FILENO;
}

void awaitStandardErrorFromSignal(int timeoutMs) {
    LogRelay* relay = gStandardErrorRelay.load(std::memory_order_acquire);
    if (relay == nullptr) return;
    const timespec step{0, 5 * 1000 * 1000};
    for (int waited = 0; waited < timeoutMs && !relay->idle(); waited += 5) ::nanosleep(&step, nullptr);
}

void endStandardErrorRelayFromSignal(int waitMs) {
    awaitStandardErrorFromSignal(waitMs);
    if (LogRelay* relay = gStandardErrorRelay.load(std::memory_order_acquire)) relay->stopWriterFromSignal(waitMs);
}
