#include "native/SampleLoader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineHeap.h"
#include "SharedWord.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "lanes/EgressRing.h"
#include "lanes/Lanes.h"
#include "lanes/OutRing.h"
#include "native/transport/OscEgress.h"
#include "synth/common/AlLog.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/support/Fifo.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

std::mutex gAlLogMutex;
std::vector<std::string> gAlLog;

bool CaptureAlLog(const char* text, size_t len) {
    std::lock_guard<std::mutex> lock(gAlLogMutex);
    gAlLog.emplace_back(text, len);
    return true;
}

struct Completion {
    uint32_t senderCallerId;
    osc_test::Message message;
};

// 1000 frames whose samples are multiples of 1/32768, so that a 16-bit file gives them back exactly;
// every sample differs, so a wrong start frame or channel order shows.
al_test::SoundFile TestSound(int channels, int format) {
    al_test::SoundFile sound;
    sound.channels = channels;
    sound.sampleRate = 44100;
    sound.format = format;
    for (int f = 0; f < 1000; ++f)
        for (int c = 0; c < channels; ++c) sound.samples.push_back(static_cast<float>(f * 8 + c * 4 - 4000) / 32768.0f);
    return sound;
}

// A World reduced to its buffer arrays, which is all the loader touches; the engine heap the
// loader takes sample memory from; and the loader, whose answers and log lines are collected.
class SampleLoaderTest : public ::testing::Test {
protected:
    static constexpr int kBuffers = 8;

    void SetUp() override {
        auralith_heap_init(32u << 20);
        {
            std::lock_guard<std::mutex> lock(gAlLogMutex);
            gAlLog.clear();
        }
        al_log_set_sink(CaptureAlLog);
        world.mNumBuffers = kBuffers;
        world.mBuffers = rt.data();
        world.mBuffersNrt = nrt.data();
        world.mBufferUpdates = updates.data();
        loader = std::make_unique<SampleLoader>();
        loader->setLogSink([this](const char* text, uint32_t length) {
            std::lock_guard<std::mutex> lock(logMutex);
            loaderLog.emplace_back(text, length);
        });
        loader->setCompletionSink(&SampleLoaderTest::Collect, this);
    }

    void TearDown() override {
        loader.reset();
        al_log_set_sink(nullptr);
        auralith_heap_destroy();
    }

    static void Collect(void* self, uint32_t sender, const uint8_t* message, uint32_t length) {
        auto read = osc_test::read(reinterpret_cast<const char*>(message), length);
        ASSERT_TRUE(read.ok()) << read.error;
        static_cast<SampleLoaderTest*>(self)->completions.push_back({sender, *read.message()});
    }

    std::string Write(const std::string& name, const al_test::SoundFile& sound) {
        const std::string path = dir.file(name).string();
        al_test::writeSoundFile(path, sound);
        return path;
    }

    // Plays the audio thread: installs pending loads (and runs `step`) until `done` holds, or gives
    // up after a while so that a lost answer fails the test instead of hanging it.
    template <typename Done, typename Step>
    bool InstallUntil(Done done, Step step) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            loader->installPendingBuffers();
            step();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    template <typename Done>
    bool InstallUntil(Done done) {
        return InstallUntil(done, [] {});
    }
    bool InstallUntilAnswers(size_t n) {
        return InstallUntil([&] { return completions.size() >= n; });
    }

    bool LoaderLogged(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex);
        for (const std::string& line : loaderLog)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Waits for the loader thread without installing anything.
    bool WaitForLoaderLog(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!LoaderLogged(text)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    static bool AlLogged(const std::string& text) {
        std::lock_guard<std::mutex> lock(gAlLogMutex);
        for (const std::string& line : gAlLog)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    static osc_test::Message Answer(const char* address, int bufnum) { return {address, {"/b_allocRead", bufnum}}; }
    // A failure carries its text before the buffer number, as the core's "/b_allocRead" does.
    static osc_test::Message Failure(int bufnum, const std::string& text) {
        return {"/fail", {"/b_allocRead", text, bufnum}};
    }
    static std::string OpenFailure(const std::string& path, const std::string& why) {
        return "File '" + path + "' could not be opened: " + why + "\n";
    }
    static constexpr const char* kRebuilt = "The World was rebuilt by a device switch: the file is not loaded.\n";

    al_test::TempDir dir;
    World world{};
    std::vector<SndBuf> rt = std::vector<SndBuf>(kBuffers);
    std::vector<SndBuf> nrt = std::vector<SndBuf>(kBuffers);
    std::vector<SndBufUpdateCounter> updates = std::vector<SndBufUpdateCounter>(kBuffers);
    std::unique_ptr<SampleLoader> loader;
    std::vector<Completion> completions;  // touched only by the test thread (the audio side)
    std::mutex logMutex;
    std::vector<std::string> loaderLog;
};

struct RangeCase {
    const char* name;
    int channels;
    int format;
    int startFrame;
    int numFrames;
    int expectedFirst;
    int expectedFrames;
};

class SampleLoaderRanges : public SampleLoaderTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SampleLoaderRanges, ReadsTheClippedRangeOnItsThreadAndInstallsItOnlyAtTheInstallPoint) {
    const RangeCase& c = GetParam();
    const al_test::SoundFile sound = TestSound(c.channels, c.format);
    const std::string path = Write(std::string(c.name) + ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac" : ".wav"), sound);
    loader->startThread();

    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), c.startFrame, c.numFrames, 41));
    ASSERT_TRUE(WaitForLoaderLog("[SampleLoader] loaded "));
    EXPECT_EQ(rt[3].data, nullptr) << "nothing reaches the World before the audio side installs it";
    EXPECT_EQ(updates[3].writes, 0u);

    ASSERT_TRUE(InstallUntilAnswers(1));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, Answer("/done", 3));
    EXPECT_EQ(completions[0].senderCallerId, 41u);

    const SndBuf& b = rt[3];
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.frames, c.expectedFrames);
    EXPECT_EQ(b.channels, c.channels);
    EXPECT_EQ(b.sampleRate, 44100.0);
    EXPECT_EQ(0, std::memcmp(&rt[3], &nrt[3], sizeof(SndBuf)));
    for (int f = 0; f < c.expectedFrames; ++f)
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(b.data[f * c.channels + ch], sound.at(static_cast<size_t>(c.expectedFirst + f), ch))
                << "frame " << f << " channel " << ch;

    const std::string expectedLine = "[SampleLoader] loaded " + std::filesystem::path(path).filename().string() +
                                     " - buf 3, [" + std::to_string(c.expectedFrames) + " frames, " +
                                     std::to_string(c.channels) + " ch, 44100 Hz], path: " + path;
    EXPECT_TRUE(LoaderLogged(expectedLine)) << expectedLine;
}

INSTANTIATE_TEST_SUITE_P(
    Files, SampleLoaderRanges,
    ::testing::Values(RangeCase{"WavWhole", 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0, 0, 1000},
                      RangeCase{"FlacPart", 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 100, 50, 100, 50},
                      RangeCase{"Wav24NegativeStart", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, -5, 10, 0, 10},
                      RangeCase{"CountPastTheEnd", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 900, 500, 900, 100},
                      RangeCase{"NegativeCount", 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 10, -1, 10, 990},
                      RangeCase{"LastFrameOnly", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 999, 0, 999, 1}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(SampleLoaderTest, FailuresAnswerFailAndLeaveTheBufferAlone) {
    const std::string path = Write("short.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string missing = dir.file("missing.wav").string();
    loader->startThread();

    ASSERT_TRUE(loader->load(&world, 1, missing.c_str(), 0, 0, 5));
    ASSERT_TRUE(loader->load(&world, 2, path.c_str(), 1000, 0, 0));  // starts at the end: nothing to read
    ASSERT_TRUE(InstallUntilAnswers(2));

    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].message, Failure(1, OpenFailure(missing, "System error : No such file or directory.")));
    EXPECT_EQ(completions[0].senderCallerId, 5u);
    EXPECT_EQ(completions[1].message, Failure(2, "Buffer allocation failed"));
    EXPECT_TRUE(LoaderLogged("[SampleLoader] sf_open failed: " + missing + " — "));
    EXPECT_TRUE(LoaderLogged("[SampleLoader] zalloc failed for 0 samples"));
    EXPECT_EQ(rt[1].data, nullptr);
    EXPECT_EQ(rt[2].data, nullptr);
    EXPECT_EQ(updates[1].writes + updates[2].writes, 0u);
}

// The loader serves every "/b_allocRead" in turn, and a "/sync" waits for the loads before it: a
// FIFO (which opening waits on) or any other file that is not a regular one is refused at once.
TEST_F(SampleLoaderTest, APathThatIsNotARegularFileIsRefusedWithoutHoldingTheLoadsBehindIt) {
    al_test::Fifo fifo(dir.file("pipe.wav"));
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    loader->startThread();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loader->load(&world, 1, fifo.path().c_str(), 0, 0, 5));
    ASSERT_TRUE(loader->load(&world, 2, dir.path().c_str(), 0, 0, 5));
    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0, 5));
    ASSERT_TRUE(InstallUntilAnswers(3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(fifo.released()) << "the loader waited on the FIFO";

    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[0].message, Failure(1, OpenFailure(fifo.path(), "not a regular file")));
    EXPECT_EQ(completions[1].message, Failure(2, OpenFailure(dir.path().string(), "not a regular file")));
    EXPECT_EQ(completions[2].message, Answer("/done", 3));
    EXPECT_TRUE(LoaderLogged("[SampleLoader] sf_open failed: " + fifo.path() + " — not a regular file"));
    EXPECT_TRUE(LoaderLogged("[SampleLoader] sf_open failed: " + dir.path().string() + " — not a regular file"));
    EXPECT_EQ(rt[1].data, nullptr);
    EXPECT_NE(rt[3].data, nullptr);
}

// "/b_read" with leave-open keeps the file in the buffer's record; the load that replaces the
// buffer must close it, since no record names it afterwards.
TEST_F(SampleLoaderTest, InstallingALoadClosesTheFileTheBufferKeptOpen) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const auto openDescriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const size_t before = openDescriptors();
    SF_INFO info{};
    SNDFILE* kept = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(kept, nullptr);
    nrt[3].sndFile = rt[3].sndFile = kept;
    ASSERT_EQ(openDescriptors(), before + 1);

    loader->startThread();
    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0, 5));
    ASSERT_TRUE(InstallUntilAnswers(1));
    EXPECT_EQ(completions[0].message, Answer("/done", 3));
    EXPECT_EQ(nrt[3].sndFile, nullptr);
    EXPECT_EQ(rt[3].sndFile, nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

// Loads beyond the loader thread's queue wait in order and go to it as it frees places; a load
// beyond the waiting ones is answered "/fail" at once with the reason, and never left to the
// caller, which would read the file on the audio thread.
TEST_F(SampleLoaderTest, LoadsBeyondTheLoadersQueueWaitInOrderAndTheOnesBeyondThatFail) {
    const std::string missing = dir.file("missing.wav").string();
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    constexpr int kTaken = SampleLoader::kMaxPending;
    static_assert(SampleLoader::kMaxInFlight == 63 && SampleLoader::kMaxWaiting >= 1024);
    // The last load of each buffer reads a file; every other fails to open.
    for (int i = 0; i < kTaken; ++i) {
        const bool last = i >= kTaken - kBuffers;
        ASSERT_TRUE(loader->load(&world, i % kBuffers, last ? path.c_str() : missing.c_str(), 0, 0,
                                 static_cast<uint32_t>(i + 1)))
            << i;
    }
    EXPECT_TRUE(completions.empty());
    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0, 99)) << "taken, and answered";
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, Failure(3, "Too many loads under way (1087): the file is not read.\n"));
    EXPECT_EQ(completions[0].senderCallerId, 99u);
    EXPECT_TRUE(AlLogged("[SampleLoader] 1087 loads under way: refusing more until one answers"));
    EXPECT_FALSE(native_sample_load(&world, 0, missing.c_str(), 0, 0)) << "no loader is published yet";

    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(1 + kTaken));
    for (int i = 0; i < kTaken; ++i) {
        const Completion& c = completions[static_cast<size_t>(1 + i)];
        ASSERT_EQ(c.senderCallerId, static_cast<uint32_t>(i + 1)) << "in the order asked for";
        const bool last = i >= kTaken - kBuffers;
        EXPECT_EQ(c.message, last ? Answer("/done", i % kBuffers)
                                  : Failure(i % kBuffers, OpenFailure(missing, "System error : No such file or directory.")))
            << i;
    }
    for (int b = 0; b < kBuffers; ++b) EXPECT_EQ(rt[b].frames, 1000) << b;

    loader->initialise();
    EXPECT_TRUE(native_sample_load(&world, 4, missing.c_str(), 0, 0, 9)) << "room again once the loader caught up";
    ASSERT_TRUE(InstallUntilAnswers(2 + kTaken));
    EXPECT_EQ(completions.back().message, Failure(4, OpenFailure(missing, "System error : No such file or directory.")));
    EXPECT_EQ(completions.back().senderCallerId, 9u);
}

// A command that changes a buffer counts in its update counter; a load asked for before such a
// change, or before a later load of the same buffer, would undo what that command answered for.
// It is dropped at installation, with the reason.
TEST_F(SampleLoaderTest, ALoadALaterCommandOnItsBufferOvertookIsDroppedAndAnswersFail) {
    const std::string stereo = Write("stereo.wav", TestSound(2, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string mono = Write("mono.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const auto overtaken = [](int bufnum) {
        return Failure(bufnum, "A later command on buffer " + std::to_string(bufnum) +
                                   " overtook the load: the file is not installed.\n");
    };

    ASSERT_TRUE(loader->load(&world, 1, stereo.c_str(), 0, 0));
    ++updates[1].writes;  // e.g. "/b_alloc 1 ..." after the load was asked for
    ++updates[3].writes;  // a change before the load of buffer 3: nothing overtaken
    ASSERT_TRUE(loader->load(&world, 2, stereo.c_str(), 0, 0));
    ASSERT_TRUE(loader->load(&world, 3, stereo.c_str(), 0, 0));
    ASSERT_TRUE(loader->load(&world, 2, mono.c_str(), 0, 0));  // the later load wins
    ASSERT_TRUE(loader->load(&world, 4, mono.c_str(), 0, 0));  // other buffers are not concerned
    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(5));

    // The first load of buffer 2 is read before the later one, and is dropped once that one is.
    EXPECT_EQ(completions[0].message, overtaken(1));
    EXPECT_EQ(completions[1].message, Answer("/done", 3));
    EXPECT_EQ(completions[2].message, overtaken(2));
    EXPECT_EQ(completions[3].message, Answer("/done", 2));
    EXPECT_EQ(completions[4].message, Answer("/done", 4));
    EXPECT_EQ(rt[1].data, nullptr);
    EXPECT_EQ(updates[1].writes, 1u) << "nothing installed";
    EXPECT_EQ(rt[2].channels, 1);
    EXPECT_EQ(rt[3].channels, 2);
    EXPECT_TRUE(AlLogged("A later command on buffer 1 overtook the load"));
}

// A load that fails changes nothing, so it overtakes nothing: an earlier load of the same buffer
// still installs, unless a later load that did read its file, or another command, changed the
// buffer after it. A load read before a later one of its buffer answers once that one's outcome is
// known. Each buffer's answers come in the order listed.
TEST_F(SampleLoaderTest, ALaterLoadThatFailsOvertakesNothing) {
    const std::string stereo = Write("stereo.wav", TestSound(2, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string mono = Write("mono.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string missing = dir.file("missing.wav").string();
    const std::string notOpened = OpenFailure(missing, "System error : No such file or directory.");
    const auto overtaken = [](int bufnum) {
        return "A later command on buffer " + std::to_string(bufnum) + " overtook the load: the file is not installed.\n";
    };
    constexpr const char* kChange = "";  // another command changes the buffer at this point
    struct Case {
        const char* what;
        std::vector<std::string> steps;      // files to load, or kChange
        std::vector<std::string> answers;    // "/done", or the failure's text, in this order
        int channels;                        // what the buffer holds at the end; 0: nothing
    };
    const Case cases[] = {
        {"a good load, then a failing one", {stereo, missing}, {"/done", notOpened}, 2},
        // The first answers once the last has failed.
        {"a good load, then two failing ones", {stereo, missing, missing}, {notOpened, "/done", notOpened}, 2},
        {"a failing load between two good ones", {stereo, missing, mono}, {notOpened, "overtaken", "/done"}, 1},
        {"a good load, then another", {stereo, mono}, {"overtaken", "/done"}, 1},
        {"a good load, a failing one, then a change", {stereo, missing, kChange}, {"overtaken", notOpened}, 0},
        {"a failing load, then a good one", {missing, mono}, {notOpened, "/done"}, 1},
    };
    int bufnum = 1;
    for (const Case& c : cases) {
        for (const std::string& step : c.steps) {
            if (step.empty())
                ++updates[bufnum].writes;
            else
                ASSERT_TRUE(loader->load(&world, bufnum, step.c_str(), 0, 0));
        }
        ++bufnum;
    }
    size_t expected = 0;
    for (const Case& c : cases) expected += c.answers.size();
    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(expected));

    bufnum = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> answers;
        for (const Completion& done : completions) {
            if (done.message.args.back() != osc_test::Arg(bufnum)) continue;
            answers.push_back(done.message.address == "/done" ? "/done" : done.message.args.at(1).s());
        }
        std::vector<std::string> wanted = c.answers;
        for (std::string& w : wanted)
            if (w == "overtaken") w = overtaken(bufnum);
        EXPECT_EQ(answers, wanted);
        EXPECT_EQ(rt[bufnum].channels, c.channels);
        EXPECT_EQ(rt[bufnum].frames, c.channels ? 1000 : 0);
        ++bufnum;
    }
}

// The thread sleeps until a request comes; asking it to exit must wake it, or stopping the
// engine would wait out the stop timeout and then kill the thread.
TEST_F(SampleLoaderTest, AskingTheIdleThreadToExitWakesIt) {
    loader->startThread();
    std::this_thread::sleep_for(10ms);
    loader->signalThreadShouldExit();
    EXPECT_TRUE(loader->waitForThreadToExit(10000));
}

// A path cut to fit the request would name another file, or none: a path longer than any the
// system opens fails in its turn as its open would, the answer quoting it with its middle cut out.
// A load without a path is left to the caller, which refuses it.
TEST_F(SampleLoaderTest, APathLongerThanAnyTheSystemOpensFailsAsItsOpenWould) {
    const std::string fits = "/" + std::string(SampleLoader::kPathCapacity - 2, 'x');
    const std::string tooLong = "/" + std::string(3 * SampleLoader::kPathCapacity, 'y') + ".wav";
    ASSERT_TRUE(loader->load(&world, 0, fits.c_str(), 0, 0));
    ASSERT_TRUE(loader->load(&world, 1, tooLong.c_str(), 0, 0, 4));
    EXPECT_FALSE(loader->load(&world, 0, nullptr, 0, 0));
    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(2));
    EXPECT_TRUE(LoaderLogged("[SampleLoader] sf_open failed: " + fits.substr(0, 900)));
    EXPECT_EQ(completions[0].message.args.at(1).s().rfind("File '" + fits + "' could not be opened: ", 0), 0u);

    const std::string whole = OpenFailure(tooLong, "System error : File name too long.");
    const std::string sent = completions[1].message.args.at(1).s();
    const size_t cut = sent.find("...");
    ASSERT_NE(cut, std::string::npos) << sent;
    EXPECT_LT(sent.size(), static_cast<size_t>(SampleLoader::kReasonCapacity));
    EXPECT_EQ(whole.substr(0, cut), sent.substr(0, cut)) << "the start stays";
    EXPECT_EQ(whole.substr(whole.size() - (sent.size() - cut - 3)), sent.substr(cut + 3)) << "the end stays";
    EXPECT_EQ(completions[1].message.args.back(), osc_test::Arg(1));
    EXPECT_EQ(completions[1].senderCallerId, 4u);
}

// A World rebuild takes the buffers a load was for with it: every load asked for before the
// pause is answered "/fail" with that reason once loading resumes, whether it was waiting, with
// the loader thread or read; one asked for while paused is answered at once. None installs.
TEST_F(SampleLoaderTest, LoadsFromBeforeAPauseNeverInstallAndAnswerFailWithTheReason) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const osc_test::Message rebuilt1 = Failure(1, kRebuilt);

    // Queued, then the World is rebuilt before the loader thread reads it.
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    loader->pauseLoading();
    loader->resumeLoading();
    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(1));
    EXPECT_EQ(completions[0].message, rebuilt1);
    EXPECT_TRUE(AlLogged("[SampleLoader] discarded stale buf 1 (gen 0 != 1)"));

    // Read completely, then the World is rebuilt before the audio side installs it.
    ASSERT_TRUE(loader->load(&world, 2, path.c_str(), 0, 0, 6));
    ASSERT_TRUE(WaitForLoaderLog("buf 2,"));
    loader->pauseLoading();
    loader->installPendingBuffers();
    EXPECT_FALSE(AlLogged("discarded stale buf 2")) << "nothing is installed or discarded while paused";
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0, 7)) << "a paused loader answers for the load";
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].message, Failure(3, kRebuilt)) << "at once";
    EXPECT_EQ(completions[1].senderCallerId, 7u);
    loader->resumeLoading();
    loader->installPendingBuffers();
    EXPECT_TRUE(AlLogged("[SampleLoader] discarded stale buf 2 (gen 1 != 2)"));
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[2].message, Failure(2, kRebuilt));
    EXPECT_EQ(completions[2].senderCallerId, 6u);

    EXPECT_EQ(rt[1].data, nullptr);
    EXPECT_EQ(rt[2].data, nullptr);
    EXPECT_EQ(rt[3].data, nullptr);

    // After the rebuild the loader works as before.
    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0));
    ASSERT_TRUE(InstallUntilAnswers(4));
    EXPECT_EQ(completions[3].message, Answer("/done", 3));
    EXPECT_NE(rt[3].data, nullptr);
}

// Loads waiting for the loader thread, and one read and kept for the outcome of a later load of
// its buffer, are answered across a rebuild too; none is installed.
TEST_F(SampleLoaderTest, EveryLoadUnderWayAtARebuildAnswersFail) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    al_test::SoundFile longSound;
    longSound.samples.assign(1u << 21, 0.25f);
    const std::string longPath = Write("long.wav", longSound);
    constexpr int kLoads = 200;
    // Buffer 5's first load is read and kept while two long files are read ahead of its second.
    ASSERT_TRUE(loader->load(&world, 5, path.c_str(), 0, 0, 1));
    ASSERT_TRUE(loader->load(&world, 6, longPath.c_str(), 0, 0, 2));
    ASSERT_TRUE(loader->load(&world, 7, longPath.c_str(), 0, 0, 3));
    ASSERT_TRUE(loader->load(&world, 5, path.c_str(), 0, 0, 4));
    for (int i = 4; i < kLoads; ++i) ASSERT_TRUE(loader->load(&world, i % 4, path.c_str(), 0, 0, static_cast<uint32_t>(i + 1)));
    loader->startThread();
    ASSERT_TRUE(WaitForLoaderLog("loaded a.wav - buf 5,"));
    loader->installPendingBuffers();
    const auto answeredFor = [&](uint32_t sender) {
        return std::count_if(completions.begin(), completions.end(),
                             [&](const Completion& c) { return c.senderCallerId == sender; });
    };
    ASSERT_EQ(answeredFor(1), 0) << "the first load of buffer 5 waits for the second";
    loader->pauseLoading();
    loader->resumeLoading();
    ASSERT_TRUE(InstallUntilAnswers(kLoads));
    std::this_thread::sleep_for(20ms);
    loader->installPendingBuffers();
    ASSERT_EQ(completions.size(), static_cast<size_t>(kLoads));
    uint32_t previous = 0;
    for (const Completion& c : completions) {
        ASSERT_EQ(answeredFor(c.senderCallerId), 1) << c.senderCallerId;
        if (c.senderCallerId == 2 || c.senderCallerId == 3) continue;  // read before the pause, or not
        EXPECT_EQ(c.message.args.at(1), osc_test::Arg(kRebuilt)) << c.senderCallerId;
        EXPECT_GT(c.senderCallerId, previous) << "in the order asked for";
        previous = c.senderCallerId;
    }
    for (int b = 0; b <= 5; ++b) EXPECT_EQ(rt[b].data, nullptr) << b;
}

// A World rebuild destroys the engine heap right after pausing the loader. A read in progress at
// that moment must be over (or abandoned) by the time pauseLoading returns, or it would write
// into freed memory. The pauses fall at different points of the read.
TEST_F(SampleLoaderTest, PauseWaitsForAReadInProgressSoTheHeapCanBeReplaced) {
    al_test::SoundFile sound;
    sound.samples.assign(1u << 21, 0.25f);
    const std::string path = Write("long.wav", sound);
    loader->startThread();
    for (int round = 0; round < 8; ++round) {
        ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
        std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
        loader->pauseLoading();
        auralith_heap_destroy();
        auralith_heap_init(32u << 20);
        loader->resumeLoading();
    }
    ASSERT_TRUE(InstallUntilAnswers(8));
    EXPECT_TRUE(AlLogged("discarded stale buf 1 (gen 7 != 8)"));
    for (const Completion& c : completions) EXPECT_EQ(c.message, Failure(1, kRebuilt));
    EXPECT_EQ(rt[1].data, nullptr);
}

TEST_F(SampleLoaderTest, ReplacingABufferKeepsTheOldMemoryUntilTheNewIsInPlace) {
    const std::string path = Write("a.wav", TestSound(2, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    auto* old = static_cast<float*>(zalloc(64, sizeof(float)));
    ASSERT_NE(old, nullptr);
    rt[5].data = nrt[5].data = old;
    rt[5].frames = nrt[5].frames = 32;
    rt[5].channels = nrt[5].channels = 2;

    loader->startThread();
    ASSERT_TRUE(loader->load(&world, 5, path.c_str(), 0, 0));
    ASSERT_TRUE(InstallUntilAnswers(1));
    EXPECT_EQ(completions[0].message, Answer("/done", 5));
    EXPECT_NE(rt[5].data, old);
    EXPECT_EQ(rt[5].frames, 1000);
}

// A buffer number the World does not have must not cost another buffer its memory.
TEST_F(SampleLoaderTest, ABufferNumberOutOfRangeIsRefusedWithoutFreeingAnything) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    constexpr size_t kSamples = 256;
    auto* kept = static_cast<float*>(zalloc(kSamples, sizeof(float)));
    ASSERT_NE(kept, nullptr);
    for (size_t i = 0; i < kSamples; ++i) kept[i] = static_cast<float>(i) + 0.5f;
    rt[0].data = nrt[0].data = kept;
    rt[0].frames = nrt[0].frames = static_cast<int32_t>(kSamples);
    rt[0].channels = nrt[0].channels = 1;
    const std::vector<SndBuf> before = rt;

    loader->startThread();
    for (int bufnum : {kBuffers, -1, 1 << 30}) ASSERT_TRUE(loader->load(&world, bufnum, path.c_str(), 0, 0, 3));
    ASSERT_TRUE(InstallUntilAnswers(3));

    EXPECT_EQ(completions[0].message, Failure(kBuffers, "Buffer number 8 out of range.\n"));
    EXPECT_EQ(completions[1].message, Failure(-1, "Buffer number -1 out of range.\n"));
    EXPECT_EQ(completions[2].message, Failure(1 << 30, "Buffer number 1073741824 out of range.\n"));
    EXPECT_EQ(0, std::memcmp(before.data(), rt.data(), sizeof(SndBuf) * rt.size()));
    for (size_t i = 0; i < kSamples; ++i) ASSERT_EQ(kept[i], static_cast<float>(i) + 0.5f) << i;
    // Memory given back would be handed out again by the next request of the same size.
    void* next = zalloc(kSamples, sizeof(float));
    EXPECT_NE(next, kept);
    zfree(next);
}

// A WAV header that claims more frames than a buffer can describe; the file is sparse, so it
// takes no disk space. 8-bit samples: one byte per sample.
std::string WriteClaimingWav(const std::filesystem::path& path, int channels, uint64_t frames) {
    const uint32_t dataBytes = static_cast<uint32_t>(frames * static_cast<uint64_t>(channels));
    auto le32 = [](std::ofstream& out, uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out.write(b, 4);
    };
    auto le16 = [](std::ofstream& out, uint16_t v) {
        const char b[2] = {char(v), char(v >> 8)};
        out.write(b, 2);
    };
    {
        std::ofstream out(path, std::ios::binary);
        out.write("RIFF", 4);
        le32(out, 36 + dataBytes);
        out.write("WAVEfmt ", 8);
        le32(out, 16);
        le16(out, 1);  // PCM
        le16(out, static_cast<uint16_t>(channels));
        le32(out, 8000);
        le32(out, 8000u * static_cast<uint32_t>(channels));
        le16(out, static_cast<uint16_t>(channels));
        le16(out, 8);
        out.write("data", 4);
        le32(out, dataBytes);
    }
    std::filesystem::resize_file(path, 44 + static_cast<uint64_t>(dataBytes));
    return path.string();
}

TEST_F(SampleLoaderTest, AFileTooLargeForABufferIsRefusedBeforeAnyAllocation) {
    struct Case {
        int channels;
        uint64_t frames;
    };
    // Just past the largest buffer, and a count whose 32-bit sample product would wrap negative.
    const Case cases[] = {{1, kMaxSndBufSamples + 1}, {2, 0x50000000}};
    loader->startThread();
    int bufnum = 0;
    for (const Case& c : cases) {
        const std::string path = WriteClaimingWav(dir.file("huge" + std::to_string(bufnum) + ".wav"), c.channels, c.frames);
        ASSERT_TRUE(loader->load(&world, bufnum, path.c_str(), 0, 0));
        ASSERT_TRUE(InstallUntilAnswers(static_cast<size_t>(bufnum) + 1));
        EXPECT_EQ(completions.back().message, Failure(bufnum, "Buffer allocation failed"));
        EXPECT_TRUE(LoaderLogged("[SampleLoader] too many samples for one buffer: " + std::to_string(c.frames) +
                                 " frames, " + std::to_string(c.channels) + " ch"));
        ++bufnum;
    }
    EXPECT_FALSE(LoaderLogged("zalloc failed"));
}

// The default delivery, through the OUT ring of an in-process storage block.
class SampleLoaderOutRing : public SampleLoaderTest {
protected:
    void SetUp() override {
        SampleLoaderTest::SetUp();
        std::memset(ring_buffer_storage, 0, sizeof ring_buffer_storage);
        StorageBlock_Bind(ring_buffer_storage);
        al_lanes_reset_rings();
        al_lanes_reset_drains();
        memory_initialized.store(true);
    }
    void TearDown() override {
        memory_initialized.store(false);
        StorageBlock_Unbind();
        SampleLoaderTest::TearDown();
    }

    struct Record {
        uint32_t callerId;
        uint32_t route;
        osc_test::Message message;
    };

    static void Drained(void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len, uint32_t) {
        auto read = osc_test::read(reinterpret_cast<const char*>(data), len);
        ASSERT_TRUE(read.ok()) << read.error;
        static_cast<std::vector<Record>*>(user)->push_back({callerId, route, *read.message()});
    }
};

TEST_F(SampleLoaderOutRing, AnswersReachTheSubscribersAndTheSenderWhenItIsKnown) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string missing = dir.file("missing.wav").string();
    loader->setCompletionSink(SampleLoader_WriteCompletionToOutRing, nullptr);
    loader->startThread();

    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0, 0x1234));
    ASSERT_TRUE(loader->load(&world, 2, missing.c_str(), 0, 0, 0));
    std::vector<Record> records;
    const auto drain = [&] { al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records); };
    ASSERT_TRUE(InstallUntil([&] { return records.size() >= 2; }, drain));
    std::this_thread::sleep_for(20ms);
    loader->installPendingBuffers();
    drain();

    // One record per answer: the egress reaches the sender through the broadcast when it
    // subscribed, and directly only when it did not, so it never hears an answer twice.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].route, uint32_t{OscEgress::NotifyAndCaller});
    EXPECT_EQ(records[0].callerId, 0x1234u);
    EXPECT_EQ(records[0].message, Answer("/done", 1));
    EXPECT_EQ(records[1].route, uint32_t{OscEgress::NotifyTargets}) << "an unknown sender leaves only the broadcast";
    EXPECT_EQ(records[1].callerId, 0u);
    EXPECT_EQ(records[1].message, Failure(2, OpenFailure(missing, "System error : No such file or directory.")));
}

// The OUT ring is drained once a block and takes only a few thousand "/synced" at once: held ones
// beyond its room wait for the blocks after, in order, and none is refused. A "/sync" whose loads
// have answered still waits behind the ones held for want of room.
TEST_F(SampleLoaderOutRing, HeldSyncedBeyondTheRingsRoomWaitForLaterBlocksAndAllArriveInOrder) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    constexpr uint32_t kClient = 0x77;
    constexpr int kSyncs = 5000;
    ReplyAddress reply;
    ring_reply(&reply, kClient);
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    for (int i = 0; i < kSyncs; ++i) ASSERT_TRUE(loader->holdSyncReply(&reply, i)) << i;
    loader->startThread();
    ASSERT_TRUE(InstallUntilAnswers(1));
    EXPECT_TRUE(loader->holdSyncReply(&reply, kSyncs)) << "behind the held ones, though nothing is pending";

    std::vector<Record> records;
    al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records);
    EXPECT_GT(records.size(), 0u);
    EXPECT_LT(records.size(), static_cast<size_t>(kSyncs)) << "the ring took them all in one block";
    for (int block = 0; block < 20 && records.size() < kSyncs + 1u; ++block) {
        loader->installPendingBuffers();
        al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records);
    }
    ASSERT_EQ(records.size(), kSyncs + 1u);
    for (int i = 0; i <= kSyncs; ++i) {
        ASSERT_EQ(records[static_cast<size_t>(i)].message, (osc_test::Message{"/synced", {i}})) << i;
        ASSERT_EQ(records[static_cast<size_t>(i)].callerId, kClient) << i;
    }
    EXPECT_EQ(SharedWord_Load(metrics->messagesDropped), 0u) << "a held reply was refused";
}

// Loads refused at once (more than the loads under way) in a burst larger than the OUT ring holds
// answer "/fail" over the blocks after, in the order they were refused; the ring refuses none.
TEST_F(SampleLoaderOutRing, RefusalsBeyondTheRingsRoomWaitForLaterBlocksAndAllArriveInOrder) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    loader->setCompletionSink(SampleLoader_WriteCompletionToOutRing, nullptr);
    constexpr uint32_t kClient = 0x55;
    constexpr int32_t kRefused = 3000;
    // The loader thread is not started: every load stays under way.
    for (int32_t i = 0; i < SampleLoader::kMaxPending; ++i) ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0, kClient));
    for (int32_t b = 0; b < kRefused; ++b) ASSERT_TRUE(loader->load(&world, b, path.c_str(), 0, 0, kClient));

    std::vector<Record> records;
    al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records);
    EXPECT_LT(records.size(), static_cast<size_t>(kRefused)) << "the ring took them all in one block";
    for (int block = 0; block < 20 && records.size() < static_cast<size_t>(kRefused); ++block) {
        loader->installPendingBuffers();
        al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records);
    }
    ASSERT_EQ(records.size(), static_cast<size_t>(kRefused));
    for (int32_t b = 0; b < kRefused; ++b) {
        ASSERT_EQ(records[static_cast<size_t>(b)].message,
                  Failure(b, "Too many loads under way (1087): the file is not read.\n")) << b;
    }
    EXPECT_EQ(SharedWord_Load(metrics->messagesDropped), 0u) << "a refusal was refused by the ring";
}

// A finished load whose answer the OUT ring has no room for waits, neither installed nor answered,
// until a later block finds the room: its answer is never refused.
TEST_F(SampleLoaderOutRing, ALoadWhoseAnswerFindsNoRoomWaitsForALaterBlock) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    loader->setCompletionSink(SampleLoader_WriteCompletionToOutRing, nullptr);
    const osc_test::Bytes filler = osc_test::message("/filler", {osc_test::Blob{osc_test::Bytes(960, 0)}});
    while (al_egress_rt_reply_fits(SampleLoader::kReasonCapacity + 64))
        ASSERT_TRUE(al_egress_rt_write(OscEgress::NotifyTargets, 0x99, filler.data(), filler.size()));
    loader->startThread();
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0, 0x1234));
    ASSERT_TRUE(WaitForLoaderLog("buf 1,"));
    std::this_thread::sleep_for(50ms);  // the result is queued just after its log line
    for (int block = 0; block < 3; ++block) loader->installPendingBuffers();
    EXPECT_EQ(rt[1].data, nullptr) << "installed with no room for its answer";

    std::vector<Record> records;
    const auto drain = [&] { al_egress_rt_drain(&SampleLoaderOutRing::Drained, &records); };
    ASSERT_TRUE(InstallUntil([&] { return !records.empty() && records.back().callerId == 0x1234; }, drain));
    EXPECT_EQ(records.back().message, Answer("/done", 1));
    EXPECT_NE(rt[1].data, nullptr);
    EXPECT_EQ(SharedWord_Load(metrics->messagesDropped), 0u) << "an answer was refused";
}

TEST_F(SampleLoaderTest, WithoutABoundStorageBlockTheDefaultDeliveryWritesNothingAndInstallsAnyway) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    loader->setCompletionSink(SampleLoader_WriteCompletionToOutRing, nullptr);
    loader->startThread();
    ASSERT_TRUE(loader->load(&world, 6, path.c_str(), 0, 0, 7));
    ASSERT_TRUE(WaitForLoaderLog("buf 6,"));
    EXPECT_TRUE(InstallUntil([&] { return rt[6].data != nullptr; }));
    EXPECT_EQ(rt[6].frames, 1000);
}

// --- "/sync" after loads ------------------------------------------------------------------------

// A "/sync" that follows loads must be answered after them: its "/synced" is held by the loader
// and sent through the command's reply address once they have answered.
class SampleLoaderSync : public SampleLoaderTest {
protected:
    void SetUp() override {
        SampleLoaderTest::SetUp();
        reply.mReplyFunc = &SampleLoaderSync::Synced;
        reply.mReplyData = this;
    }

    static void Synced(ReplyAddress* address, char* packet, int size) {
        auto read = osc_test::read(packet, static_cast<size_t>(size));
        ASSERT_TRUE(read.ok()) << read.error;
        // "/synced", or the refusal of a "/sync".
        static_cast<SampleLoaderSync*>(address->mReplyData)->synced.push_back(*read.message());
    }

    // Offers the answer of "/sync id" as the command would; true when the loader takes it over.
    bool Hold(int32_t id) { return loader->holdSyncReply(&reply, id); }

    // Everything the audio side handed out, in order: loader answers and held "/synced".
    std::vector<std::string> Events() const { return events; }

    void Record() {
        for (; seenCompletions < completions.size(); ++seenCompletions) {
            const osc_test::Message& m = completions[seenCompletions].message;
            events.push_back(m.address + " " + std::to_string(m.args.back().i()));
        }
        for (; seenSynced < synced.size(); ++seenSynced)
            events.push_back("/synced " + std::to_string(synced[seenSynced].args[0].i()));
    }

    ReplyAddress reply{};
    std::vector<osc_test::Message> synced;
    std::vector<std::string> events;
    size_t seenCompletions = 0;
    size_t seenSynced = 0;
};

// Position of `event` in `events`, or the size when it is missing.
size_t PositionOf(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

TEST_F(SampleLoaderSync, WithNothingPendingTheCommandAnswersItself) {
    EXPECT_FALSE(Hold(1));
    loader->startThread();
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    ASSERT_TRUE(InstallUntilAnswers(1));
    EXPECT_FALSE(Hold(2)) << "the load has answered";
    EXPECT_TRUE(synced.empty());
}

TEST_F(SampleLoaderSync, EachSyncAnswersAfterTheLoadsBeforeItAndInTheOrderOfTheSyncs) {
    const std::string path = Write("a.wav", TestSound(2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const std::string missing = dir.file("missing.wav").string();
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    EXPECT_TRUE(Hold(10));
    ASSERT_TRUE(loader->load(&world, 2, missing.c_str(), 0, 0));
    ASSERT_TRUE(loader->load(&world, 3, path.c_str(), 0, 0));
    EXPECT_TRUE(Hold(11));
    EXPECT_TRUE(Hold(12)) << "behind a held sync, even with nothing new queued";

    loader->installPendingBuffers();
    EXPECT_TRUE(synced.empty()) << "nothing is answered before the loader thread has read";
    loader->startThread();
    ASSERT_TRUE(InstallUntil([&] { return synced.size() >= 3; }, [&] { Record(); }));

    const std::vector<std::string> e = Events();
    ASSERT_EQ(e.size(), 6u) << ::testing::PrintToString(e);
    EXPECT_LT(PositionOf(e, "/done 1"), PositionOf(e, "/synced 10"));
    EXPECT_LT(PositionOf(e, "/fail 2"), PositionOf(e, "/synced 11")) << "a failed load answers too";
    EXPECT_LT(PositionOf(e, "/done 3"), PositionOf(e, "/synced 11"));
    EXPECT_LT(PositionOf(e, "/synced 10"), PositionOf(e, "/synced 11"));
    EXPECT_LT(PositionOf(e, "/synced 11"), PositionOf(e, "/synced 12"));
    EXPECT_NE(rt[3].data, nullptr) << "installed before the sync answered";
}

TEST_F(SampleLoaderSync, LoadsMadeStaleByARebuildStillReleaseTheSyncsBehindThem) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    EXPECT_TRUE(Hold(20));
    loader->pauseLoading();
    loader->resumeLoading();
    loader->startThread();
    ASSERT_TRUE(InstallUntil([&] { return !synced.empty(); }, [&] { Record(); }));
    EXPECT_TRUE(AlLogged("discarded stale buf 1"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"/fail 1", "/synced 20"}));
}

// However many "/sync" a client sends behind a load, none answers before it: a ring full of them
// is held, and one beyond that is refused with "/fail" and its id, never answered early.
TEST_F(SampleLoaderSync, AsManySyncsAsTheInRingHoldsWaitAndOneMoreIsRefusedNotAnsweredEarly) {
    const std::string path = Write("a.wav", TestSound(1, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    static_assert(SampleLoader::kHeldSyncs >= kInRingSize / 16);
    ASSERT_TRUE(loader->load(&world, 1, path.c_str(), 0, 0));
    for (int i = 0; i < SampleLoader::kHeldSyncs; ++i) ASSERT_TRUE(Hold(i)) << i;
    EXPECT_TRUE(Hold(-1)) << "taken over";
    ASSERT_EQ(synced.size(), 1u) << "only the refusal is answered";
    EXPECT_EQ(synced[0], (osc_test::Message{"/fail", {"/sync", "Too many /sync waiting for loads (49152): this one is not answered in order.\n", -1}}));
    EXPECT_TRUE(Hold(-2));
    EXPECT_TRUE(AlLogged("[SampleLoader] 49152 /sync already wait for loads: answering /fail"));
    loader->startThread();
    ASSERT_TRUE(InstallUntil([&] { return synced.size() >= 2 + static_cast<size_t>(SampleLoader::kHeldSyncs); }));
    for (int i = 0; i < SampleLoader::kHeldSyncs; ++i)
        ASSERT_EQ(synced[static_cast<size_t>(2 + i)], (osc_test::Message{"/synced", {i}})) << i;
    EXPECT_EQ(completions.size(), 1u);
}

}  // namespace
