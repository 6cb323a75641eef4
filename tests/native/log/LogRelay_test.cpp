#include "native/log/LogRelay.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/log/LogLineBuffer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe of one page standing for the real standard error, which the test reads only when it
// says so, and a relay that takes its writing end over.
class RelayRig {
public:
    explicit RelayRig(std::size_t keptBytes) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        realRead_ = ends[0];
        logFd = ends[1];
        started = relay->start(logFd, keptBytes);
    }

    ~RelayRig() {
        // The relay ends once its writer has written what it holds: the output is read meanwhile.
        startReading();
        relay.reset();
        stopReading();
        ::close(logFd);
        ::close(realRead_);
    }

    // What reached the real output so far, read from now on.
    void startReading() {
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char chunk[8192];
            while (!stopReading_.load()) {
                pollfd p{realRead_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::read(realRead_, chunk, sizeof chunk);
                if (n <= 0) break;
                const std::lock_guard<std::mutex> lock(mutex_);
                read_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }

    // Stops reading once what the output holds now is read.
    void stopReading() {
        stopReading_.store(true);
        if (reader_.joinable()) reader_.join();
        ::fcntl(realRead_, F_SETFL, O_NONBLOCK);
        char chunk[8192];
        for (ssize_t n; (n = ::read(realRead_, chunk, sizeof chunk)) > 0;) {
            const std::lock_guard<std::mutex> lock(mutex_);
            read_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string readText() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return read_;
    }

    std::unique_ptr<LogRelay> relay = std::make_unique<LogRelay>();
    int logFd = -1;  // the descriptor the relay took over: what the program writes its log to
    bool started = false;

private:
    int realRead_ = -1;
    std::thread reader_;
    std::atomic<bool> stopReading_{false};
    std::mutex mutex_;
    std::string read_;
};

// Holds a thread of this process, found by its name, inside a signal handler until released: a
// thread the system does not schedule, as a busy machine may leave one. It is taken while it
// sleeps in a wait of its own, so that it holds no lock meanwhile.
class HeldThread {
public:
    explicit HeldThread(const std::string& name) {
        const pid_t tid = sleepingThreadNamed(name);
        if (tid <= 0) return;
        sHeld.store(false);
        sReleased.store(false);
        struct sigaction action {};
        action.sa_handler = [](int) {
            sInside.store(true);
            sHeld.store(true);
            const timespec step{0, 1000 * 1000};
            while (!sReleased.load()) ::nanosleep(&step, nullptr);
            sInside.store(false);
        };
        ::sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(kSignal, &action, &previous_) == 0;
        if (!installed_ || ::syscall(SYS_tgkill, ::getpid(), tid, kSignal) != 0) return;
        while (!sHeld.load()) std::this_thread::sleep_for(1ms);
    }
    ~HeldThread() {
        release();
        // The next one may hold a thread only once this one's has left the handler.
        while (sInside.load()) std::this_thread::sleep_for(1ms);
        if (installed_) ::sigaction(kSignal, &previous_, nullptr);
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool held() const { return sHeld.load(); }
    void release() { sReleased.store(true); }

private:
    static constexpr int kSignal = SIGUSR2;
    static inline std::atomic<bool> sHeld{false};
    static inline std::atomic<bool> sReleased{false};
    static inline std::atomic<bool> sInside{false};

    // The one thread of this process named `name`, once it has named itself and sleeps; 0 when
    // there are several, or none within a time no thread takes to start.
    static pid_t sleepingThreadNamed(const std::string& name) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            std::vector<std::pair<pid_t, char>> named;  // id and state
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string taskName;
                if (!std::getline(comm, taskName) || taskName != name) continue;
                std::ifstream stat(task.path() / "stat");
                const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                // "<id> (<name>) <state> ...": the name may hold spaces and parentheses.
                const std::size_t nameEnd = text.rfind(')');
                const char state = nameEnd != std::string::npos && nameEnd + 2 < text.size() ? text[nameEnd + 2] : '?';
                named.emplace_back(static_cast<pid_t>(std::stol(task.path().filename().string())), state);
            }
            if (named.size() > 1) return 0;
            if (named.size() == 1 && named.front().second == 'S') return named.front().first;
            std::this_thread::sleep_for(1ms);
        }
        return 0;
    }

    struct sigaction previous_ {};
    bool installed_ = false;
};

// Line `seq` of writer `writer`, `length` bytes with its line feed, saying its own length so that
// a line joined from two halves shows.
std::string numberedLine(int writer, int seq, std::size_t length) {
    std::string text = "w" + std::to_string(writer) + " " + std::to_string(seq) + " " + std::to_string(length) + " ";
    text.resize(length - 1, static_cast<char>('a' + writer));
    return text + "\n";
}

bool isNumberedLine(const std::string& lineWithoutEnd) {
    std::istringstream in(lineWithoutEnd);
    std::string writer;
    int seq = 0;
    std::size_t length = 0;
    if (!(in >> writer >> seq >> length) || writer.size() < 2 || writer[0] != 'w') return false;
    const char fill = static_cast<char>('a' + std::stoi(writer.substr(1)));
    const auto fillStart = static_cast<std::size_t>(in.tellg()) + 1;
    return lineWithoutEnd.size() + 1 == length &&
           lineWithoutEnd.find_first_not_of(fill, fillStart) == std::string::npos;
}

// Four threads log while nobody reads the real output: none of them waits, and what comes out
// once it is read again is whole lines, with every line not kept counted in the one notice.
TEST(LogRelay, WritersNeverWaitOnAnUnreadOutputAndEveryLineIsKeptOrCounted) {
    RelayRig rig(64 * 1024);
    ASSERT_TRUE(rig.started);
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 3000;
    std::atomic<int> finished{0};
    std::atomic<long long> accepted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int seq = 0; seq < kLinesEach; ++seq) {
                const std::string text = numberedLine(w, seq, 20 + (seq * 37 + w * 101) % 2000);
                // The program's writers make one write() per line; a full pipe refuses it whole,
                // and the writer tells the relay.
                if (::write(rig.logFd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                    ++accepted;
                } else {
                    rig.relay->countRefusedLine();
                }
            }
            ++finished;
        });
    }
    const auto deadline = Clock::now() + 20s;
    while (finished.load() < kWriters && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished.load(), kWriters) << "a writer waited on the unread output";
    rig.startReading();  // lets a blocked writer go on too, so the threads can be joined
    for (std::thread& t : writers) t.join();

    ASSERT_TRUE(rig.relay->flush(20s));
    rig.stopReading();
    long long kept = 0;
    long long reported = 0;
    int notices = 0;
    std::istringstream in(rig.readText());
    for (std::string line; std::getline(in, line);) {
        const std::string prefix = "[auralith] ";
        if (line.rfind(prefix, 0) == 0 && line.find(" dropped: ") != std::string::npos) {
            ++notices;
            reported += std::stoll(line.substr(prefix.size()));
            continue;
        }
        EXPECT_TRUE(isNumberedLine(line)) << line.substr(0, 200);
        ++kept;
    }
    EXPECT_GT(reported, 0) << "six megabytes cannot all be kept in 64 KiB";
    EXPECT_GE(notices, 1);
    EXPECT_EQ(kept + reported, kWriters * kLinesEach) << "each line logged is either out or counted";
}

// The end of the program waits for its last lines only as long as it says: a standard error that
// takes nothing costs the stop that time and no more.
TEST(LogRelay, AFlushGivesUpAfterItsTimeWhenTheOutputTakesNothing) {
    RelayRig rig(256 * 1024);
    ASSERT_TRUE(rig.started);
    const std::string text = numberedLine(0, 0, 1000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(::write(rig.logFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto before = Clock::now();
    EXPECT_FALSE(rig.relay->flush(200ms));
    EXPECT_LT(Clock::now() - before, 5s);

    rig.startReading();
    EXPECT_TRUE(rig.relay->flush(20s)) << "once read, everything goes out";
    rig.stopReading();
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += text;
    EXPECT_EQ(rig.readText(), expected);
}

// The program's last words before it ends (a mistyped option, say) while the relay's writer is
// not scheduled, as on a busy machine: the end waits for it, since the output would take them at
// once, for longer than it waits for an output that takes nothing.
TEST(LogRelay, AFlushWaitsForALateWriterWhileTheOutputTakesBytes) {
    RelayRig rig(4096);
    ASSERT_TRUE(rig.started);
    rig.startReading();
    HeldThread writer("al-log-write");
    ASSERT_TRUE(writer.held());
    const std::string text = "[auralith] ERROR: unknown option '--bogus'\n";
    ASSERT_EQ(::write(rig.logFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Late by ten times what the flush allows an output that takes nothing.
    std::thread release([&writer] {
        std::this_thread::sleep_for(500ms);
        writer.release();
    });
    EXPECT_TRUE(rig.relay->flush(50ms));
    release.join();
    rig.stopReading();
    EXPECT_EQ(rig.readText(), text);
}

// The program's last words (a crash report) take the real output alone: a stop of the writer waits
// for its write under way, as long as it is told to, and after that write the writer writes nothing
// more, whatever is logged.
TEST(LogRelay, AStoppedWriterWritesNothingAfterItsWriteUnderWay) {
    RelayRig rig(256 * 1024);
    ASSERT_TRUE(rig.started);
    const std::string text = numberedLine(0, 0, 1000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(::write(rig.logFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Once a flush gives up, the writer is inside a write the unread output holds up.
    ASSERT_FALSE(rig.relay->flush(100ms));
    EXPECT_FALSE(rig.relay->stopWriterFromSignal(50));
    rig.startReading();
    EXPECT_TRUE(rig.relay->stopWriterFromSignal(20000));
    const std::string after = "[auralith] after the stop\n";
    ASSERT_EQ(::write(rig.logFd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    EXPECT_FALSE(rig.relay->flush(20s)) << "lines are left unwritten";
    rig.stopReading();
    // What filled the page of the output, and the write that waited for it to be read.
    EXPECT_LE(rig.readText().size(), 2u * 4096u);
    EXPECT_EQ(rig.readText().find(after), std::string::npos);
}

// A text the program wrote without its line feed (its last words before ending) still goes out.
TEST(LogRelay, AFlushWritesTheUnfinishedLastLineToo) {
    RelayRig rig(4096);
    ASSERT_TRUE(rig.started);
    rig.startReading();
    const std::string text = "[auralith] one\n[auralith] no end";
    ASSERT_EQ(::write(rig.logFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(rig.relay->flush(20s));
    rig.stopReading();
    EXPECT_EQ(rig.readText(), text + "\n");
}

// Lines the relay's pipe refused (its reader was not scheduled in time) are counted by their
// writers and reported in the relay's drop line, after the lines the pipe held when the relay
// read it next.
TEST(LogRelay, LinesThePipeRefusedAreReportedInTheDropLine) {
    RelayRig rig(4096);
    ASSERT_TRUE(rig.started);
    rig.startReading();
    // Counted first: the relay takes the count when it reads the pipe, and the pipe is empty yet.
    for (int i = 0; i < 3; ++i) rig.relay->countRefusedLine();
    const std::string before = "[synth] before\n";
    ASSERT_EQ(::write(rig.logFd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    EXPECT_TRUE(rig.relay->flush(20s));
    const std::string after = "[synth] after\n";
    ASSERT_EQ(::write(rig.logFd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    EXPECT_TRUE(rig.relay->flush(20s));
    rig.stopReading();
    EXPECT_EQ(rig.readText(), before + LogLineBuffer::noticeText(3) + after);
}

}  // namespace
