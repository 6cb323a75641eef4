// The real program, headless, driven over UDP on loopback: start-up, the engine's own commands,
// the synthesis road end to end, early packets, real-time rendering, and how it ends.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SharedMemorySegment.h"
#include "StorageLayout.h"
#include "tests/support/BindMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FreePort.h"
#include "tests/support/MalformedOsc.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/FileWrites.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;

ServerProcess::Options serverOptions(std::vector<std::string> extra = {}) {
    return e2e_test::smallServerOptions(std::move(extra));
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using al_test::intArg;
using al_test::stringArg;

// The segment's sample clock, read as a co-located peer reads it.
class SampleClockReader {
public:
    explicit SampleClockReader(uint16_t port) {
        const std::string name = "/" + detail_server_shm::make_shmem_name(port);
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) return;
        void* map = mmap(nullptr, detail_server_shm::kSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map != MAP_FAILED) base_ = static_cast<const uint8_t*>(map);
    }
    ~SampleClockReader() {
        if (base_) munmap(const_cast<uint8_t*>(base_), detail_server_shm::kSegmentSize);
    }
    bool mapped() const { return base_ != nullptr; }

    // Engine frames and sample rate from one consistent record.
    std::optional<std::pair<uint64_t, int32_t>> read() const {
        const uint8_t* record =
            base_ + detail_server_shm::kSegmentStorageOffset + kSampleClockOffset;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const uint32_t before =
                std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(record))
                    .load(std::memory_order_acquire);
            int32_t rate;
            uint64_t frames;
            std::memcpy(&rate, record + 4, 4);
            std::memcpy(&frames, record + 8, 8);
            std::atomic_thread_fence(std::memory_order_acquire);
            const uint32_t after =
                std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(record))
                    .load(std::memory_order_relaxed);
            if (before == after && before % 2 == 0 && before != 0) return std::make_pair(frames, rate);
        }
        return std::nullopt;
    }

private:
    const uint8_t* base_ = nullptr;
};

TEST(Server, NotifyAnswersTheVersionThenTheRunningState) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/auralith/notify"));
    auto reply = client.receive(3000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address, "/auralith/notify.reply");
    EXPECT_EQ(intArg(*reply, 0), 1);
    EXPECT_EQ(stringArg(*reply, 1), "0.71.0");
    auto state = client.receive(3000ms);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->address, "/auralith/statechange");
    EXPECT_EQ(stringArg(*state, 0), "running");
    EXPECT_EQ(stringArg(*state, 1), "snapshot");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Server, StatusAndSyncAnswer) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/status"));
    auto status = client.waitFor("/status.reply", 3000ms);
    client.send(osc_test::message("/sync", {7}));
    auto synced = client.waitFor("/synced", 3000ms);
    ASSERT_TRUE(status) << server.stderrText();
    ASSERT_TRUE(synced) << server.stderrText();
    EXPECT_EQ(intArg(*synced, 0), 7);
}

TEST(Server, ControlCommandsWithBrokenBytesRunNothingAndTheServerGoesOnAnswering) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    // The datagram that once ended the server: read as the OSC it is, it asks for the Link
    // timeline's transport.
    client.send(osc_test::clockArrayTagsDatagram());
    const auto transport = client.receive(3000ms);
    ASSERT_TRUE(transport) << server.stderrText();
    EXPECT_EQ(transport->address, "/clock/link/transport.reply");

    // None runs. Each one cut short is answered "/fail" with what can be read of its address and
    // what it lacks; one whose bytes are whole but do not decode (an unknown tag, an array
    // unbalanced) gets no answer.
    const std::vector<std::string> whole = {"an array never closed", "an array closed twice",
                                            "an array closed before it opens", "an unknown tag"};
    std::vector<std::string> cutAddresses;
    for (const char* address : {"/clock/link/transport/get", "/clock/audio/sink/add", "/auralith/record/start",
                                "/midi/clock/beat", "/midi/out/note_on", "/gamepad/enable", "/osc/send",
                                "/osc/cue-server/config"}) {
        for (const osc_test::Malformed& m : osc_test::malformedMessages(address)) {
            client.send(m.packet);
            if (std::find(whole.begin(), whole.end(), m.what) == whole.end()) cutAddresses.push_back(address);
        }
    }
    std::vector<std::string> failed;
    while (failed.size() < cutAddresses.size()) {
        const auto fail = client.waitFor("/fail", 3000ms);
        if (!fail) break;
        ASSERT_EQ(fail->args.size(), 2u) << *fail;
        EXPECT_EQ(stringArg(*fail, 1).rfind("message ", 0), 0u) << *fail;
        // The address without its end is named with the bytes that stand for its padding.
        const std::string name = stringArg(*fail, 0);
        failed.push_back(name.substr(0, name.find_last_not_of('x') + 1));
    }
    std::sort(cutAddresses.begin(), cutAddresses.end());
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, cutAddresses);
    client.send(osc_test::message("/status"));
    ASSERT_TRUE(client.waitFor("/status.reply", 3000ms)) << server.stderrText();
    EXPECT_TRUE(client.skipped.empty()) << "broken commands get no other answer; first: "
                                        << client.skipped.front().address;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Server, ASynthIsDefinedStartedSeenInTheTreeAndFreedWithNotifications) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient subscriber(server.port());
    UdpOscClient client(server.port());
    subscriber.send(osc_test::message("/notify", {1}));
    ASSERT_TRUE(subscriber.waitFor("/done", 3000ms)) << "/notify was not acknowledged\n" << server.stderrText();

    synthdef_test::SynthDef def("e2e-silent");
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    client.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
    auto done = client.waitFor("/done", 3000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(stringArg(*done, 0), "/d_recv");

    client.send(osc_test::message("/s_new", {"e2e-silent", 1000, 0, 0}));
    auto go = subscriber.waitFor("/n_go", 3000ms);
    ASSERT_TRUE(go) << server.stderrText();
    EXPECT_EQ(intArg(*go, 0), 1000);

    client.send(osc_test::message("/g_queryTree", {0}));
    auto tree = client.waitFor("/g_queryTree.reply", 3000ms);
    ASSERT_TRUE(tree) << server.stderrText();
    bool listed = false;
    for (size_t i = 0; i < tree->args.size(); ++i) listed = listed || intArg(*tree, i) == 1000;
    EXPECT_TRUE(listed) << "node 1000 in the tree";

    client.send(osc_test::message("/n_free", {1000}));
    auto end = subscriber.waitFor("/n_end", 3000ms);
    ASSERT_TRUE(end) << server.stderrText();
    EXPECT_EQ(intArg(*end, 0), 1000);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The lines of standard error from the first that begins with `first` to the first after it that
// begins with `last`, both included; empty when there is no such block.
std::vector<std::string> linesBetween(const std::string& text, const std::string& first, const std::string& last) {
    std::vector<std::string> lines;
    size_t at = 0;
    bool inside = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!inside && line.rfind(first, 0) == 0) inside = true;
        if (!inside) continue;
        lines.push_back(line);
        if (line.rfind(last, 0) == 0) return lines;
    }
    return {};
}

// A tree dump and a trace as whoever reads the server's log sees them: one tagged line per node,
// per control list, per trace line.
TEST(Server, TreeDumpsAndTracesReachTheLogAsWholeLines) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    synthdef_test::SynthDef def("e2e-dump");
    def.addControls({{"freq", {440.0f}}, {"amp", {0.25f}}});
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    client.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    client.send(osc_test::message("/g_new", {10, 0, 0}));
    client.send(osc_test::message("/s_new", {"e2e-dump", 1000, 0, 10, "freq", 660.0f}));
    client.send(osc_test::message("/sync", {1}));
    ASSERT_TRUE(client.waitFor("/synced", 3000ms)) << server.stderrText();

    client.send(osc_test::message("/g_dumpTree", {0, 1}));
    ASSERT_TRUE(server.waitForStderr("[synth] END NODE TREE Group 0", 5000ms)) << server.stderrText();
    EXPECT_EQ(linesBetween(server.stderrText(), "[synth] NODE TREE Group 0", "[synth] END NODE TREE Group 0"),
              (std::vector<std::string>{
                  "[synth] NODE TREE Group 0",
                  "[synth]    10 group",
                  "[synth]       1000 e2e-dump",
                  "[synth]         freq: 660 amp: 0.25",
                  "[synth] END NODE TREE Group 0",
              }))
        << server.stderrText();

    client.send(osc_test::message("/n_trace", {1000}));
    ASSERT_TRUE(server.waitForStderr("    out 660", 5000ms)) << server.stderrText();
    EXPECT_EQ(linesBetween(server.stderrText(), "[synth] TRACE 1000", "[synth]     out"),
              (std::vector<std::string>{
                  "[synth] TRACE 1000  e2e-dump    #units: 1",
                  "[synth]   unit 0 Control",
                  "[synth]     in ",
                  "[synth]     out 660 0.25",
              }))
        << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// "/d_load" of files that open but hold no usable SynthDef says what is wrong with them, in its
// "/fail" (after the path) and in the log; only a path that names no file "could not be opened".
TEST(Server, ALoadOfAFileThatIsNoSynthDefSaysWhatIsWrongWithIt) {
    al_test::TempDir dir;
    const std::string notes = dir.file("notes.scsyndef").string();
    std::ofstream(notes) << "these are words, not a SynthDef\n";
    const std::string future = dir.file("future.scsyndef").string();
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile({synthdef_test::SynthDef("later")}, 9);
        std::ofstream(future, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string missing = dir.file("missing.scsyndef").string();
    const struct {
        std::string path;
        std::string reason;
        std::string logLine;
    } cases[] = {
        {notes, "'" + notes + "' could not be read as a SynthDef: not a synthdef",
         "[synth] Could not load SynthDefs from '" + notes + "': '" + notes +
             "' could not be read as a SynthDef: not a synthdef\n"},
        {future, "'" + future + "' could not be read as a SynthDef: version 9 not supported",
         "[synth] Could not load SynthDefs from '" + future + "': '" + future +
             "' could not be read as a SynthDef: version 9 not supported\n"},
        {missing, "no file matches the path", "[synth] File '" + missing + "' could not be opened\n"},
    };

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        client.send(osc_test::message("/d_load", {c.path}));
        auto failed = client.waitFor("/fail", 3000ms);
        ASSERT_TRUE(failed) << server.stderrText();
        EXPECT_EQ(*failed, (osc_test::Message{"/fail", {"/d_load", c.path, c.reason}}));
        EXPECT_TRUE(server.waitForStderr(c.logLine, 3000ms)) << server.stderrText();
    }
    for (const std::string& opened : {notes, future})
        EXPECT_EQ(server.stderrText().find("File '" + opened + "' could not be opened"), std::string::npos);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Whether `sent` is `whole`, or `whole` with its middle given way to "...".
bool isWholeOrMiddleCut(const std::string& sent, const std::string& whole) {
    if (sent == whole) return true;
    const size_t cut = sent.find("...");
    if (cut == std::string::npos || sent.size() >= whole.size()) return false;
    const std::string tail = sent.substr(cut + 3);
    return whole.compare(0, cut, sent, 0, cut) == 0 &&
           whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0;
}

// A failure that quotes a long path (one a file can have, or one too long for any file) is
// answered with the reason's middle cut to fit the reply, not with "buffer overflow": the path
// the client sent, and the end of the reason that says what went wrong, stay.
TEST(Server, AFailureQuotingALongPathIsAnsweredWithTheReasonsMiddleCut) {
    al_test::TempDir dir;
    // A file that is no SynthDef, under a path of 4,070 bytes (directories of 200 characters).
    std::filesystem::path deep = dir.path();
    while (deep.string().size() + 201 < 4000) deep /= std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const std::string notes = (deep / (std::string(4070 - deep.string().size() - 1 - 9, 'n') + ".scsyndef")).string();
    ASSERT_EQ(notes.size(), 4070u);
    std::ofstream(notes) << "these are words, not a SynthDef\n";
    ASSERT_TRUE(std::filesystem::exists(notes));
    const std::string tooLong = "/" + std::string(9000, 'x') + ".wav";

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    client.send(osc_test::message("/d_load", {notes}));
    auto failed = client.waitFor("/fail", 3000ms);
    ASSERT_TRUE(failed) << server.stderrText();
    ASSERT_EQ(failed->args.size(), 3u) << ::testing::PrintToString(*failed);
    EXPECT_EQ(failed->args[0], osc_test::Arg("/d_load"));
    EXPECT_EQ(failed->args[1], osc_test::Arg(notes)) << "the path as sent";
    const std::string reason = "'" + notes + "' could not be read as a SynthDef: not a synthdef";
    EXPECT_NE(failed->args[2].s(), reason) << "a reply holds no two copies of the path";
    EXPECT_TRUE(isWholeOrMiddleCut(failed->args[2].s(), reason)) << failed->args[2].s();

    client.send(osc_test::message("/b_alloc", {5, 8, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    const std::vector<std::pair<std::string, std::vector<osc_test::Arg>>> commands = {
        {"/b_read", {5, tooLong}},
        {"/b_allocRead", {5, tooLong}},
        {"/b_write", {5, tooLong, "wav", "float"}},
    };
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        client.send(osc_test::message(command, args));
        failed = client.waitFor("/fail", 3000ms);
        ASSERT_TRUE(failed) << server.stderrText();
        ASSERT_EQ(failed->args.size(), 3u) << ::testing::PrintToString(*failed);
        EXPECT_EQ(failed->args[0], osc_test::Arg(command));
        const std::string whole = "File '" + tooLong + "' could not be opened: System error : File name too long.\n";
        EXPECT_TRUE(isWholeOrMiddleCut(failed->args[1].s(), whole)) << failed->args[1].s();
        EXPECT_EQ(failed->args[2], osc_test::Arg(5));
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Server, PacketsSentDuringStartUpAreAnsweredInTheOrderSent) {
    ServerProcess server;
    auto options = serverOptions();
    options.waitUntilReady = false;
    ASSERT_TRUE(server.start(options));
    UdpOscClient client(server.port());
    // Numbered subscribe requests every two milliseconds until the first answer: those sent
    // after the port was bound and before the engine ran wait in the boot queue (well below its
    // 1024 places unless start-up takes two seconds).
    int32_t sent = 0;
    std::optional<osc_test::Message> first;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The "/osc/" subscription is answered by its acknowledgement alone (a MIDI or gamepad
    // subscriber also hears the port or device lists).
    while (!first && std::chrono::steady_clock::now() < deadline) {
        client.send(osc_test::message("/osc/notify/subscribe", {++sent}));
        const auto next = std::chrono::steady_clock::now() + 2ms;
        while (!first && std::chrono::steady_clock::now() < next) first = client.receive(1ms);
    }
    ASSERT_TRUE(first) << server.stderrText();
    std::vector<int32_t> answers = {intArg(*first, 0)};
    while (auto m = client.receive(1000ms)) answers.push_back(intArg(*m, 0));
    ASSERT_FALSE(answers.empty());
    for (size_t i = 1; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i], answers[i - 1] + 1) << "answers come in the order sent, none lost";
    }
    EXPECT_EQ(answers.back(), sent);
    if (answers.front() < sent) {
        EXPECT_TRUE(server.waitForStderr("command packet(s) queued during boot", 5000ms))
            << server.stderrText();
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Server, HeadlessRenderingKeepsRealTimeWhateverThePeriod) {
    for (const char* period : {"0", "64", "256", "100"}) {
        SCOPED_TRACE(std::string("-Z ") + period);
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions({"-Z", period}))) << server.stderrText();
        SampleClockReader clock(server.port());
        ASSERT_TRUE(clock.mapped());
        // The driver's own tests count the frames of every period exactly; here the real program
        // is shown to keep time at all: a period taken for a block, or blocks rendered per wake
        // instead of per period, is off by 2 times or more at -Z 64 and 256. 30% is the margin.
        // A sanitized build starved on a loaded machine drops the time it lost beyond 8 periods
        // and so renders slower, never faster, for a while: the rate is measured over 2 s again
        // until one measurement comes within the margin, and none may come out faster.
        double rate = 0.0;
        for (int window = 0; window < 5 && std::abs(rate - 48000.0) > 14400.0; ++window) {
            auto first = clock.read();
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(first);
            std::this_thread::sleep_for(2s);
            auto second = clock.read();
            const auto t1 = std::chrono::steady_clock::now();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->second, 48000);
            const double seconds = std::chrono::duration<double>(t1 - t0).count();
            rate = static_cast<double>(second->first - first->first) / seconds;
            EXPECT_LT(rate, 48000.0 + 14400.0) << "window " << window;
        }
        EXPECT_NEAR(rate, 48000.0, 14400.0);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(Server, SigtermStopsCleanlyLogsTheStateOnceAndRemovesTheSegment) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    const std::string segment = "/" + detail_server_shm::make_shmem_name(server.port());
    const int fd = shm_open(segment.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << "the segment exists while the server runs";
    close(fd);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(count(server.stderrText(), "[auralith] state: running -> stopped (shutdown)"), 1u)
        << server.stderrText();
    EXPECT_LT(shm_open(segment.c_str(), O_RDONLY, 0), 0) << "the segment is removed";
}

// Ctrl-C, and the hang-up a closed terminal sends, stop the server the same clean way.
TEST(Server, SigintAndSighupStopLikeSigterm) {
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
        const std::string segment = "/" + detail_server_shm::make_shmem_name(server.port());
        EXPECT_EQ(server.stop(signal), 0) << server.stderrText();
        EXPECT_NE(server.stderrText().find("shutting down..."), std::string::npos);
        EXPECT_EQ(count(server.stderrText(), "[auralith] state: running -> stopped (shutdown)"), 1u)
            << server.stderrText();
        EXPECT_LT(shm_open(segment.c_str(), O_RDONLY, 0), 0) << "the segment is removed";
    }
}

// Whether the process `pid` ignores `signal`, as its /proc status says.
bool ignores(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// A signal from the first moment the program's own code runs stops it as at any later moment,
// with status 0: the moment it ignores SIGXFSZ (a file-size limit), which it does before any
// library is initialised. Until then only the dynamic loader has run.
TEST(Server, ASignalAsTheProgramBeginsStopsItWithStatusZero) {
    ASSERT_FALSE(ignores(getpid(), SIGXFSZ)) << "the program would inherit it ignored";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess::Options options = serverOptions();
        options.waitUntilReady = false;
        ServerProcess server;
        ASSERT_TRUE(server.start(options));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ignores(server.pid(), SIGXFSZ) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50us);
        }
        ASSERT_TRUE(ignores(server.pid(), SIGXFSZ)) << server.stderrText();
        EXPECT_EQ(server.stop(signal), 0) << server.stderrText();
    }
}

TEST(Server, QuitEndsTheProgramAsSigtermDoes) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    // Both wait in the same queue, so "/status" is performed after "/quit" and before the exit.
    client.send(osc_test::message("/quit"));
    client.send(osc_test::message("/status"));
    auto done = client.waitFor("/done", 3000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(stringArg(*done, 0), "/quit");
    EXPECT_EQ(server.waitForExit(10s), 0) << server.stderrText();
    EXPECT_EQ(count(server.stderrText(), "[auralith] state: running -> stopped (shutdown)"), 1u);
    EXPECT_FALSE(client.waitFor("/status.reply", 300ms)) << "reports stop once the server quits";
}

TEST(Server, ACrashPrintsTheFatalReportAndExitsWith128PlusTheSignal) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    EXPECT_EQ(server.stop(SIGSEGV), 139);
    const std::string err = server.stderrText();
    EXPECT_NE(err.find("\n[auralith] FATAL: SIGSEGV (signal 11) fault addr=0x"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[auralith] Backtrace:\n"), std::string::npos);
    EXPECT_NE(err.find("[auralith] Exiting due to crash.\n"), std::string::npos);
}

// A host that stops reading the log (its end of the pipe closed), or a file-size limit the server
// runs under, makes one write fail; the server plays on and says what failed where a reply can.
TEST(Server, AWriteThatCannotBeMadeFailsThatWriteAndTheServerPlaysOn) {
    {
        SCOPED_TRACE("nobody reads standard error");
        al_test::ServerProcess::Options options = serverOptions();
        options.stderrMode = ServerProcess::Stderr::ReaderGone;
        ServerProcess server;
        ASSERT_TRUE(server.start(options)) << "the banner's write must not end the program";
        UdpOscClient client(server.port());
        client.send(osc_test::message("/auralith/summary"));  // a log line
        client.send(osc_test::message("/g_dumpTree", {0, 0}));  // synthesis log lines
        client.send(osc_test::message("/status"));
        EXPECT_TRUE(client.waitFor("/status.reply", 3000ms));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        SCOPED_TRACE("a file-size limit");
        al_test::TempDir dir;
        const std::string path = dir.file("big.wav").string();
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
        const rlimit limit{16384, 16384};
        ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << strerror(errno);
        UdpOscClient client(server.port());
        client.send(osc_test::message("/b_alloc", {0, 48000, 1}));
        ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
        client.send(osc_test::message("/b_write", {0, path, "wav", "float"}));
        auto failed = client.waitFor("/fail", 3000ms);
        ASSERT_TRUE(failed) << server.stderrText();
        EXPECT_EQ(stringArg(*failed, 0), "/b_write");
        EXPECT_NE(stringArg(*failed, 1).find("File too large"), std::string::npos) << stringArg(*failed, 1);
        client.send(osc_test::message("/status"));
        EXPECT_TRUE(client.waitFor("/status.reply", 3000ms));
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
    }
}

// A "/b_write" that fails leaves the file at its path as it was. A buffer with no samples (never
// allocated) once emptied a 1,400-byte file before libsndfile refused to write it, and a first
// frame at the buffer's end once replaced it with a file of no frames; a write of a buffer that
// has samples replaces the file, as before, also when the name of its first new file is taken by
// one a killed server with the same process id left (a container's first process), which once
// failed it with "File exists".
TEST(Server, AFailedBufferWriteLeavesTheFileAtItsPathAsItWas) {
    al_test::TempDir dir;
    const std::string path = dir.file("kept.wav").string();
    const std::string before = al_test::writeFileBytes(path, 1400);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    const std::string left = ".kept.wav." + std::to_string(server.pid()) + "-1.part";
    al_test::writeFileBytes(dir.file(left), 100);
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_write", {3, path, "wav", "int16"}));
    auto failed = client.waitFor("/fail", 3000ms);
    ASSERT_TRUE(failed) << server.stderrText();
    EXPECT_EQ(*failed, (osc_test::Message{"/fail", {"/b_write", "Buffer 3 has no sample memory.\n", 3}}));
    EXPECT_EQ(al_test::readFileBytes(path), before);

    client.send(osc_test::message("/b_alloc", {3, 100, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    client.send(osc_test::message("/b_write", {3, path, "wav", "int16", -1, 100}));
    failed = client.waitFor("/fail", 3000ms);
    ASSERT_TRUE(failed) << server.stderrText();
    EXPECT_EQ(*failed, (osc_test::Message{"/fail", {"/b_write", "Buffer start frame 100 out of range.\n", 3}}));
    EXPECT_EQ(al_test::readFileBytes(path), before);

    client.send(osc_test::message("/b_write", {3, path, "wav", "int16"}));
    auto done = client.waitFor("/done", 3000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(*done, (osc_test::Message{"/done", {"/b_write", 3}}));
    EXPECT_EQ(al_test::readSoundFile(path).frames(), 100u);
    EXPECT_EQ(al_test::namesIn(dir.path()), (std::vector<std::string>{left, "kept.wav"}));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// What is at the path stays what it is: a "/b_write" through a symbolic link naming no file yet
// makes the file where the link points and keeps the link (the link once became the file), and a
// file mounted onto the path (as a container mounts a host's file) is written through the mount,
// in place, since nothing can be renamed onto it (it once failed with "Device or resource busy").
TEST(Server, ABufferWriteKeepsALinkAtItsPathAndWritesAMountedFileInPlace) {
    al_test::TempDir dir;
    const std::string link = dir.file("link.wav").string();
    std::filesystem::create_symlink("named.wav", link);
    const std::string host = dir.file("host.wav").string();
    const std::string mounted = dir.file("mounted.wav").string();
    al_test::writeFileBytes(host, 1400);
    al_test::writeFileBytes(mounted, 0);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {3, 100, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();

    client.send(osc_test::message("/b_write", {3, link, "wav", "int16"}));
    auto answer = client.receive(3000ms);
    ASSERT_TRUE(answer) << server.stderrText();
    EXPECT_EQ(*answer, (osc_test::Message{"/done", {"/b_write", 3}}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(al_test::readSoundFile(dir.file("named.wav")).frames(), 100u);

    al_test::BindMount mount(host, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    client.send(osc_test::message("/b_write", {3, mounted, "wav", "int16"}));
    answer = client.receive(3000ms);
    ASSERT_TRUE(answer) << server.stderrText();
    EXPECT_EQ(*answer, (osc_test::Message{"/done", {"/b_write", 3}}));
    EXPECT_EQ(al_test::readSoundFile(host).frames(), 100u);
    EXPECT_EQ(al_test::namesIn(dir.path()),
              (std::vector<std::string>{"host.wav", "link.wav", "mounted.wav", "named.wav"}));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A container with a read-only root and a writable file mounted into it: no new file can be made
// beside the file, but the file takes the write, so "/b_write" (closed at once or kept open) and a
// recording write it in place. They once answered "/fail ... Read-only file system" and 0.
TEST(Server, AWritableFileMountedIntoAReadOnlyFolderIsWrittenInPlace) {
    al_test::TempDir dir;
    const std::filesystem::path folder = dir.file("read-only");
    std::filesystem::create_directory(folder);
    const std::string path = (folder / "take.wav").string();
    const std::string host = dir.file("host.wav").string();
    al_test::writeFileBytes(path, 0);
    al_test::writeFileBytes(host, 1400);
    al_test::BindMount readOnly(folder, folder, true);
    if (!readOnly.mounted()) GTEST_SKIP() << readOnly.why();
    al_test::BindMount file(host, path);
    if (!file.mounted()) GTEST_SKIP() << file.why();
    e2e_test::expectEveryWriteTakes(path, host);
}

// "/b_write" of no frames in FLAC makes a file every reader opens, in each sample format FLAC
// takes, closed at once or kept open and closed by "/b_close": libsndfile writes a FLAC file's
// stream header only with its first frames, and the file at the path (1,100 bytes) was once
// replaced by an empty one that no reader opens, answered "/done".
TEST(Server, ABufferWriteOfNoFramesInFlacMakesAFileThatOpens) {
    al_test::TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {3, 100, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    const struct {
        const char* sampleFormat;
        int subtype;
    } formats[] = {{"int8", SF_FORMAT_PCM_S8}, {"int16", SF_FORMAT_PCM_16}, {"int24", SF_FORMAT_PCM_24}};
    for (const auto& f : formats) {
        for (const int leaveOpen : {0, 1}) {
            SCOPED_TRACE(testing::Message() << f.sampleFormat << (leaveOpen ? ", kept open" : ""));
            const std::string path = dir.file(std::string("none.") + f.sampleFormat + ".flac").string();
            al_test::writeFileBytes(path, 1100);
            client.send(osc_test::message("/b_write", {3, path, "flac", f.sampleFormat, 0, 0, leaveOpen}));
            auto answer = client.receive(3000ms);
            ASSERT_TRUE(answer) << server.stderrText();
            EXPECT_EQ(*answer, (osc_test::Message{"/done", {"/b_write", 3}}));
            client.send(osc_test::message("/b_close", {3}));
            ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
            al_test::SoundFile file;
            ASSERT_NO_THROW(file = al_test::readSoundFile(path));
            EXPECT_EQ(file.format, SF_FORMAT_FLAC | f.subtype);
            EXPECT_EQ(file.channels, 1);
            EXPECT_EQ(file.frames(), 0u);
            EXPECT_EQ(al_test::readFileBytes(path).substr(0, 4), "fLaC");
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// What a sound file `path` holds, compared with what was written: the samples (for raw data, which
// says nothing of itself, its length), or why it does not open.
std::string soundOf(const std::filesystem::path& path, const std::string& header) {
    if (header == "raw") return std::to_string(std::filesystem::file_size(path) / 2) + " frames";
    try {
        const al_test::SoundFile file = al_test::readSoundFile(path);
        std::string text = std::to_string(file.frames()) + " frames:";
        for (const float sample : file.samples) text += " " + std::to_string(static_cast<int>(sample * 64));
        return text;
    } catch (const std::exception& e) {
        return std::string("does not open: ") + e.what();
    }
}

std::string soundOf(const std::vector<float>& samples, size_t frames, const std::string& header) {
    std::string text = std::to_string(frames) + " frames";
    if (header == "raw") return text;
    text += ":";
    for (size_t i = 0; i < frames; ++i) text += " " + std::to_string(static_cast<int>(samples[i] * 64));
    return text;
}

// "/done" means a file every reader opens, with the frames written and nothing else: in every
// header format "/b_write" takes, written in place (a file mounted onto the path) over a longer
// file, closed at once or kept open, with frames and with none, the file holds what a new file
// written beside holds. Kept open, it reads so from "/done" on (the header counts the frames
// handed over; a FLAC file's last partial block comes only with its closing), and whichever
// command closes it leaves it whole. A kept-open CAF file once kept the length of the file it was
// written over in its header (a data chunk of 1,195,908 bytes in a 100,096-byte file), answered
// "/done", and no reader opened it; kept open, a file's header counted no frame until it was closed.
TEST(Server, ABufferWriteInPlaceOverALongerFileReadsAsWrittenInEveryHeaderFormat) {
    al_test::TempDir dir;
    const std::string host = dir.file("host").string();
    const std::string mounted = dir.file("mounted").string();
    const std::string fresh = dir.file("fresh").string();
    al_test::writeFileBytes(host, 0);
    al_test::writeFileBytes(mounted, 0);
    al_test::BindMount mount(host, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    // 120 frames: whole packets of an SDS file, whose last part-filled one libsndfile's reader
    // loses (of a file it wrote whole).
    const std::vector<float> samples = e2e_test::fillBuffer(client, 3, 120);

    for (const char* header : {"aiff", "wav", "wavex", "sun", "ircam", "raw", "mat4", "mat5", "paf", "svx", "nist",
                               "voc", "w64", "pvf", "htk", "sds", "avr", "flac", "caf", "rf64"}) {
        for (const int frames : {120, 0}) {
            for (const int leaveOpen : {0, 1}) {
                SCOPED_TRACE(testing::Message() << header << ", " << frames << " frames" << (leaveOpen ? ", kept open" : ""));
                std::filesystem::remove(fresh);
                al_test::writeFileBytes(host, 100000);
                for (const std::string& path : {fresh, mounted}) {
                    const osc_test::Message answer = e2e_test::answerTo(
                        client, osc_test::message("/b_write", {3, path, header, "int16", frames, 0, leaveOpen}));
                    ASSERT_EQ(answer, (osc_test::Message{"/done", {"/b_write", 3}})) << path << "\n" << server.stderrText();
                    if (leaveOpen && path == mounted && std::string(header) != "flac") {
                        EXPECT_EQ(soundOf(host, header), soundOf(samples, frames, header)) << "kept open, before its closing";
                    }
                    client.send(osc_test::message("/b_close", {3}));
                    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
                }
                EXPECT_EQ(soundOf(host, header), soundOf(samples, frames, header));
                EXPECT_EQ(std::filesystem::file_size(host), std::filesystem::file_size(fresh)) << "bytes past the file";
            }
        }
    }

    // Whichever command closes a file kept open (here FLAC, whose closing writes its last block),
    // the file is whole, written in place over a longer one.
    const std::string other = dir.file("other.wav").string();
    al_test::writeSoundFile(other, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {0.25f, 0.5f}});
    const struct {
        const char* address;
        std::vector<osc_test::Arg> args;
    } closings[] = {
        {"/b_close", {4}}, {"/b_free", {4}}, {"/b_alloc", {4, 10}}, {"/b_write", {4, other, "wav"}},
        {"/b_read", {4, other}}, {"/b_allocRead", {4, other}}, {"/b_allocReadChannel", {4, other, 0, 0, 0}},
        {"/b_write", {4, mounted, "wav", "int16"}},
    };
    for (const auto& c : closings) {
        SCOPED_TRACE(testing::Message() << "closed by " << c.address << " " << testing::PrintToString(c.args));
        const std::vector<float> written = e2e_test::fillBuffer(client, 4, 5000);
        al_test::writeFileBytes(host, 100000);
        ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {4, mounted, "flac", "int16", -1, 0, 1})),
                  (osc_test::Message{"/done", {"/b_write", 4}})) << server.stderrText();
        ASSERT_EQ(e2e_test::answerTo(client, osc_test::message(c.address, c.args)).address, "/done") << server.stderrText();
        // A write of its own file writes it anew, the older one closed first.
        if (c.args.size() > 1 && c.args[1] == osc_test::Arg(mounted)) {
            EXPECT_EQ(al_test::readSoundFile(host).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
            EXPECT_EQ(al_test::readSoundFile(host).samples, written);
            continue;
        }
        EXPECT_EQ(al_test::readSoundFile(host).samples, written);
    }
    // The server's end closes it too.
    const std::vector<float> written = e2e_test::fillBuffer(client, 4, 5000);
    al_test::writeFileBytes(host, 100000);
    ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {4, mounted, "flac", "int16", -1, 0, 1})),
              (osc_test::Message{"/done", {"/b_write", 4}})) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(al_test::readSoundFile(host).samples, written) << "closed by the server's end";
}

TEST(Server, ACommandPortInUseEndsTheProgramWithTheReason) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    ServerProcess server;
    auto options = serverOptions();
    options.port = ntohs(address.sin_port);
    options.waitUntilReady = false;
    ASSERT_TRUE(server.start(options));
    EXPECT_EQ(server.waitForExit(20s), 1);
    close(holder);
    EXPECT_NE(server.stderrText().find("[auralith] ERROR: UDP port " +
                                       std::to_string(options.port) + " cannot be bound"),
              std::string::npos)
        << server.stderrText();
}

// Settings no World could be built from are refused before anything is created, naming the
// cause; the engine's own bring-up failure is covered by the engine's tests.
TEST(Server, SettingsNoWorldCanHoldEndTheProgramWithTheReason) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-n", "-1"}, "[auralith] ERROR: -n -1 is negative\n"},
        {{"-m", "2000000000"}, "[auralith] ERROR: real-time memory of 2048000000000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ServerProcess server;
        auto options = serverOptions();
        options.extraArgs.insert(options.extraArgs.end(), c.args.begin(), c.args.end());
        options.waitUntilReady = false;
        ASSERT_TRUE(server.start(options));
        EXPECT_EQ(server.waitForExit(30s), 1) << server.stderrText();
        EXPECT_NE(server.stderrText().find(c.line), std::string::npos) << server.stderrText();
    }
}

}  // namespace
