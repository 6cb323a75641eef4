// The real program with "--shm-commands": a co-located peer drives it through the command plane
// of the shared-memory segment and reads its replies from the reply ring, written here from the
// segment's published layout only. Also how the program creates the segment: owner-only, never
// reusing an object that someone else made under its name, and leaving a live owner's one alone.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/ShmPeer.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::ShmPeer;

constexpr std::size_t kSegmentBytes = 7182144;

ServerProcess::Options serverOptions(std::uint16_t port, std::vector<std::string> extra) {
    ServerProcess::Options o = e2e_test::smallServerOptions(std::move(extra));
    o.port = port;
    return o;
}

osc_test::Message messageOf(const ShmPeer::Reply& reply) {
    const osc_test::ReadResult read = osc_test::read(reply.payload);
    const osc_test::Message* m = read.message();
    return m != nullptr ? *m : osc_test::Message{"<unreadable: " + read.error + ">", {}};
}

osc_test::Bytes sync(std::int32_t id) { return osc_test::message("/sync", {id}); }

// A UDP port kept bound by the test while the server, which opens no UDP socket with
// "--shm-commands", uses its number only to name the segment: no test running alongside is handed
// the same number and so the same segment name.
class HeldPort {
public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A server on a port of its own, driven only through the command plane.
class ShmCommands : public testing::Test {
protected:
    void SetUp() override {
        port_ = held_.port();
        ASSERT_NE(port_, 0);
        shm_unlink(ShmPeer::objectName(port_).c_str());  // nothing left from an earlier run
        ServerProcess::Options o = serverOptions(port_, {"--shm-commands"});
        o.waitUntilReady = false;  // there is no UDP port to ask
        ASSERT_TRUE(server_.start(o));
        ASSERT_TRUE(peer_.open(port_, 30s)) << peer_.error() << "\n" << server_.stderrText();
        // Replies flow once the transport's start hook has run, which precedes the banner line.
        ASSERT_TRUE(server_.waitForStderr("SHM command plane (segment Auralith_" + std::to_string(port_) + ")",
                                          30s))
            << server_.stderrText();
    }
    void TearDown() override {
        if (server_.running()) {
            EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
        }
    }

    // Sends "/sync" `id` and returns every reply up to and including its "/synced".
    std::vector<ShmPeer::Reply> syncThrough(std::int32_t id) {
        std::vector<ShmPeer::Reply> got;
        EXPECT_TRUE(peer_.writeCommand(sync(id)));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (ShmPeer::Reply& r : peer_.readReplies()) {
                got.push_back(std::move(r));
                const osc_test::Message m = messageOf(got.back());
                if (m.address == "/synced" && !m.args.empty() && m.args[0] == osc_test::Arg(id)) return got;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no /synced " << id << "\n" << server_.stderrText();
        return got;
    }

    HeldPort held_;
    std::uint16_t port_ = 0;
    ServerProcess server_;
    ShmPeer peer_;
};

// A peer may write as soon as the segment shows it is ready, before the program has printed
// anything: the engine drains the plane from then on, and its replies must not be dropped.
TEST(ShmCommandsAtStart, ACommandWrittenTheMomentTheSegmentIsReadyIsAnswered) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    shm_unlink(ShmPeer::objectName(held.port()).c_str());
    ServerProcess server;
    ServerProcess::Options o = serverOptions(held.port(), {"--shm-commands"});
    o.waitUntilReady = false;
    ASSERT_TRUE(server.start(o));
    ShmPeer peer;
    ASSERT_TRUE(peer.open(held.port(), 30s)) << peer.error() << "\n" << server.stderrText();
    ASSERT_TRUE(peer.writeCommand(sync(7)));
    bool synced = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!synced && std::chrono::steady_clock::now() < deadline) {
        for (const ShmPeer::Reply& r : peer.readReplies()) {
            const osc_test::Message m = messageOf(r);
            synced = synced || (m.address == "/synced" && !m.args.empty() && m.args[0] == osc_test::Arg(7));
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(synced) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

TEST_F(ShmCommands, StatusIsAnsweredInTheReplyRingUnderThePeersCallerId) {
    ASSERT_TRUE(peer_.writeCommand(osc_test::message("/status")));
    const std::vector<ShmPeer::Reply> replies = peer_.waitForReplies(1, 10s);
    ASSERT_EQ(replies.size(), 1u) << peer_.error() << "\n" << server_.stderrText();
    EXPECT_EQ(replies[0].tag, ShmPeer::kPeerCallerId);
    EXPECT_EQ(replies[0].sequence, 0u);
    const osc_test::Message m = messageOf(replies[0]);
    EXPECT_EQ(m.address, "/status.reply");
    EXPECT_EQ(m.typeTags(), "iiiiiffdd");
    EXPECT_EQ(peer_.metric(ShmPeer::PacketsIn), 1u);
    EXPECT_EQ(peer_.metric(ShmPeer::BytesIn), osc_test::message("/status").size());
    EXPECT_EQ(peer_.word(ShmPeer::PlaneTail), peer_.word(ShmPeer::PlaneHead));
    EXPECT_EQ(peer_.word(ShmPeer::ReplyDrops), 0u);
}

TEST_F(ShmCommands, ThreeHundredRecordsInARowAreAllAnsweredInOrder) {
    constexpr int kRecords = 300;
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(peer_.writeCommand(sync(i))) << i;
    const std::vector<ShmPeer::Reply> replies = peer_.waitForReplies(kRecords, 20s);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRecords)) << peer_.error() << "\n" << server_.stderrText();
    for (int i = 0; i < kRecords; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].sequence, static_cast<std::uint32_t>(i));
        EXPECT_EQ(replies[i].tag, ShmPeer::kPeerCallerId);
        EXPECT_EQ(messageOf(replies[i]), (osc_test::Message{"/synced", {i}}));
    }
    EXPECT_EQ(peer_.metric(ShmPeer::PacketsIn), static_cast<std::uint32_t>(kRecords));
    EXPECT_EQ(peer_.metric(ShmPeer::CorruptEvents), 0u);
}

// A peer that stops reading loses replies, counted, and gets them again once it has read.
TEST_F(ShmCommands, AFullReplyRingCountsDropsAndRepliesResumeAfterThePeerReads) {
    // 2000 "/status.reply" records of 88 bytes are more than the 128 KiB ring holds.
    constexpr std::uint32_t kRecords = 2000;
    const osc_test::Bytes status = osc_test::message("/status");
    for (std::uint32_t i = 0; i < kRecords; ++i) ASSERT_TRUE(peer_.writeCommand(status)) << i;
    ASSERT_TRUE(peer_.waitForMetric(ShmPeer::PacketsIn, kRecords, 20s)) << server_.stderrText();
    // Every command ends as a written reply (one sequence number each) or a counted drop.
    const auto settled = [&] {
        return peer_.word(ShmPeer::ReplySequence) + peer_.word(ShmPeer::ReplyDrops) >= kRecords;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !settled() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    const std::uint32_t written = peer_.word(ShmPeer::ReplySequence);
    const std::uint32_t dropped = peer_.word(ShmPeer::ReplyDrops);
    EXPECT_EQ(written + dropped, kRecords);
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(written, kRecords);

    const std::vector<ShmPeer::Reply> held = peer_.readReplies();
    EXPECT_TRUE(peer_.error().empty()) << peer_.error();
    EXPECT_EQ(held.size(), written);
    for (const ShmPeer::Reply& r : held) EXPECT_EQ(messageOf(r).address, "/status.reply");

    const std::vector<ShmPeer::Reply> after = syncThrough(77);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sequence, written) << "a dropped reply takes no sequence number";
    EXPECT_EQ(peer_.word(ShmPeer::ReplyDrops), dropped);
    EXPECT_TRUE(server_.running());
}

// A head outside the plane cannot be trusted: counted on every pass it is seen, nothing read,
// the tail left alone; once the peer puts a sound head back, commands flow again.
TEST_F(ShmCommands, AHeadBeyondThePlaneIsCountedAndSkipped) {
    ASSERT_EQ(syncThrough(1).size(), 1u);
    const std::uint32_t tail = peer_.word(ShmPeer::PlaneTail);
    const std::uint32_t packets = peer_.metric(ShmPeer::PacketsIn);
    peer_.setWord(ShmPeer::PlaneHead, peer_.planeSize() + 64);
    ASSERT_TRUE(peer_.waitForMetric(ShmPeer::CorruptEvents, 2, 10s)) << server_.stderrText();
    EXPECT_EQ(peer_.word(ShmPeer::PlaneTail), tail);
    EXPECT_EQ(peer_.metric(ShmPeer::PacketsIn), packets);
    EXPECT_TRUE(peer_.readReplies().empty());

    peer_.setWord(ShmPeer::PlaneHead, tail);
    const std::vector<ShmPeer::Reply> after = syncThrough(2);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(server_.running());
}

// Malformed records are counted once and dropped with everything pending; nothing read before is
// replayed, and the next sound record is served.
TEST_F(ShmCommands, CorruptRecordsAreCountedOnceAndDropped) {
    const struct {
        const char* name;
        std::uint32_t magic;
        std::uint32_t length;
        std::uint32_t pending;
    } cases[] = {
        {"bad magic", 0x12345678, 32, 32},
        {"wrap marker where the writer could not have wrapped", ShmPeer::kWrapMarker, 0, 4},
        {"length below a header", ShmPeer::kRecordMagic, 8, 16},
        {"length past the pending bytes", ShmPeer::kRecordMagic, 64, 32},
        {"length that wraps 32-bit alignment", ShmPeer::kRecordMagic, 0xFFFFFFFE, 32},
        {"length beyond the plane", ShmPeer::kRecordMagic, 0x40010, 32},
    };
    std::int32_t id = 100;
    ASSERT_EQ(syncThrough(id).size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t corrupt = peer_.metric(ShmPeer::CorruptEvents);
        const std::uint32_t packets = peer_.metric(ShmPeer::PacketsIn);
        peer_.writeForgedRecord(c.magic, c.length, c.pending);
        ASSERT_TRUE(peer_.waitForMetric(ShmPeer::CorruptEvents, corrupt + 1, 10s)) << server_.stderrText();
        EXPECT_EQ(peer_.word(ShmPeer::PlaneTail), peer_.word(ShmPeer::PlaneHead));
        const std::vector<ShmPeer::Reply> after = syncThrough(++id);
        ASSERT_EQ(after.size(), 1u) << "no earlier command answered again";
        EXPECT_EQ(peer_.metric(ShmPeer::CorruptEvents), corrupt + 1);
        EXPECT_EQ(peer_.metric(ShmPeer::PacketsIn), packets + 1);
    }
    EXPECT_TRUE(server_.running());
}

TEST_F(ShmCommands, TheSegmentIsTheOwnersAlone) {
    const int fd = shm_open(ShmPeer::objectName(port_).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kSegmentBytes);
}

// An object someone made under the segment's name before the server started.
class PlantedSegment : public testing::Test {
protected:
    void SetUp() override {
        port_ = al_test::freeUdpPort();
        object_ = ShmPeer::objectName(port_);
        shm_unlink(object_.c_str());
        fd_ = shm_open(object_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd_, 0);
        fchmod(fd_, 0666);
        ASSERT_EQ(ftruncate(fd_, kSegmentBytes), 0);
        void* map = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(map, MAP_FAILED);
        planted_ = static_cast<std::uint8_t*>(map);
        std::memset(planted_, 0xA5, 4096);
    }
    void TearDown() override {
        if (server_.running()) server_.stop(SIGTERM);
        if (planted_ != nullptr) munmap(planted_, kSegmentBytes);
        if (fd_ >= 0) close(fd_);
        shm_unlink(object_.c_str());
    }

    bool plantedUntouched() const {
        for (std::size_t i = 0; i < 4096; ++i) {
            if (planted_[i] != 0xA5) return false;
        }
        return true;
    }

    std::uint16_t port_ = 0;
    std::string object_;
    int fd_ = -1;
    std::uint8_t* planted_ = nullptr;
    ServerProcess server_;
};

// Nobody holds the planted object (its maker may still have it mapped): the server replaces it
// with a fresh owner-only object, so what it writes never reaches the old mapping.
TEST_F(PlantedSegment, AnUnownedObjectIsReplacedNotReused) {
    ASSERT_TRUE(server_.start(serverOptions(port_, {}))) << server_.stderrText();
    ShmPeer peer;
    ASSERT_TRUE(peer.open(port_, 30s)) << peer.error();
    const int now = shm_open(object_.c_str(), O_RDONLY, 0);
    ASSERT_GE(now, 0);
    struct stat current {};
    struct stat old {};
    ASSERT_EQ(fstat(now, &current), 0);
    ASSERT_EQ(fstat(fd_, &old), 0);
    close(now);
    EXPECT_NE(current.st_ino, old.st_ino);
    EXPECT_EQ(current.st_mode & 07777, 0600u);
    EXPECT_TRUE(plantedUntouched());
}

// A live owner holds its lock on the object: whatever else happens, the server neither removes
// nor writes into it, and the name stays the owner's. A UDP server goes on without a segment; a
// command plane that needs the segment cannot start.
TEST_F(PlantedSegment, ALiveOwnersObjectIsLeftAlone) {
    ASSERT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    struct stat owned {};
    ASSERT_EQ(fstat(fd_, &owned), 0);
    const std::string refusal =
        "[auralith] shared memory creation failed: shm_open(create) failed for Auralith_" + std::to_string(port_);
    for (const bool shmCommands : {false, true}) {
        SCOPED_TRACE(shmCommands ? "--shm-commands" : "UDP");
        ServerProcess::Options o = serverOptions(port_, {});
        if (shmCommands) o.extraArgs.push_back("--shm-commands");
        o.waitUntilReady = false;
        ServerProcess server;
        ASSERT_TRUE(server.start(o));
        EXPECT_TRUE(server.waitForStderr(refusal, 30s)) << server.stderrText();
        if (shmCommands) {
            EXPECT_EQ(server.waitForExit(30s), 1) << server.stderrText();
            EXPECT_NE(server.stderrText().find("[auralith] ERROR: "), std::string::npos);
        } else {
            // Without a segment the server runs on its in-process storage and serves UDP.
            al_test::UdpOscClient client(port_);
            std::optional<osc_test::Message> status;
            for (int attempt = 0; attempt < 100 && !status; ++attempt) {
                client.send(osc_test::message("/status"));
                status = client.waitFor("/status.reply", 300ms);
            }
            EXPECT_TRUE(status.has_value()) << server.stderrText();
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
        }
        EXPECT_TRUE(plantedUntouched());
        const int named = shm_open(object_.c_str(), O_RDONLY, 0);
        ASSERT_GE(named, 0) << "the name was removed";
        struct stat now {};
        fstat(named, &now);
        close(named);
        EXPECT_EQ(now.st_ino, owned.st_ino) << "the name passed to another object";
    }
}

// Shared-memory names live in /dev/shm here; a symbolic link planted there under the segment's
// name must not lead the server into writing (or truncating) the file it points at.
TEST(PlantedLink, ALinkUnderTheSegmentNameIsNeverFollowed) {
    const std::filesystem::path shmDir = "/dev/shm";
    if (!std::filesystem::is_directory(shmDir)) GTEST_SKIP() << "no /dev/shm";
    char targetName[] = "/tmp/auralith-shm-target-XXXXXX";
    const int targetFd = mkstemp(targetName);
    ASSERT_GE(targetFd, 0);
    close(targetFd);
    const std::filesystem::path target = targetName;
    const std::string original(4096, '\xA5');
    {
        std::ofstream out(target, std::ios::binary);
        out << original;
    }
    const std::uint16_t port = al_test::freeUdpPort();
    const std::filesystem::path link = shmDir / ("Auralith_" + std::to_string(port));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);

    ServerProcess::Options o = serverOptions(port, {});
    o.waitUntilReady = false;
    ServerProcess server;
    ASSERT_TRUE(server.start(o));
    EXPECT_TRUE(server.waitForStderr("[auralith] shared memory creation failed: ", 30s)) << server.stderrText();
    if (server.running()) server.stop(SIGTERM);

    std::ifstream in(target, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, original);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::filesystem::remove(link);
    std::filesystem::remove(target);
}

}  // namespace
