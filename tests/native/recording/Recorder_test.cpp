/*
 * Drives a Recorder through start, feed and stop, then reads the finished file back to check its
 * format and its samples. Sample computes the value expected at a given frame and channel, Feed
 * sends such values in as the audio thread would, and ExpectFrames recomputes them for the file,
 * so no test has to store what it sent. The other tests cover refused starts, calls made in the
 * wrong state, a stop that races a feed, and destruction while recording. A file is read only
 * after stop() or the destructor has finished it.
 */
#include "native/recording/Recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Fifo.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

// Rate, channel count, and whether the source feeds audio; a start with false in the last place is
// refused.
constexpr RecordSource kStereo48k{48000.0, 2, true};

// Channel c of frame f: distinct per frame and channel, and a multiple of 2^-15, so every
// supported depth stores it exactly.
float Sample(int64_t frame, int channel) {
    // Values run from -10000/32768 to 9999/32768, about -0.31 to 0.31, so integer files never clip
    // them. Frame 0 gives -10000 on channel 0 and -9993 on channel 1, before the division. The
    // pattern repeats after 20000 frames, so in longer takes a loss of exactly that many shows
    // only in the frame count.
    return static_cast<float>((frame * 3 + channel * 7) % 20000 - 10000) / 32768.0f;
}

// Plays the audio thread: feeds frames [first, first + frames) of Sample() in one buffer.
void Feed(Recorder& recorder, int channels, int64_t first, int frames) {
    // These buffers live only until Feed returns, so the samples a test later finds in the file
    // must have been copied out during feed().
    std::vector<std::vector<float>> data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    std::vector<const float*> pointers;
    for (int c = 0; c < channels; ++c) {
        for (int f = 0; f < frames; ++f) data[static_cast<size_t>(c)][static_cast<size_t>(f)] = Sample(first + f, c);
        pointers.push_back(data[static_cast<size_t>(c)].data());
    }
    recorder.feed(pointers.data(), channels, frames);
}

// The file must hold Sample() from frame 0 on without a gap, so a test that uses this has to feed
// contiguous ranges starting at 0. A failed ASSERT leaves only this helper, not the calling test.
// The count is checked first, which keeps the loop from reading past the end of a short file.
void ExpectFrames(const al_test::SoundFile& file, int64_t frames, const std::string& what) {
    ASSERT_EQ(static_cast<int64_t>(file.frames()), frames) << what;
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < file.channels; ++c)
            ASSERT_EQ(file.at(static_cast<size_t>(f), c), Sample(f, c)) << what << " frame " << f << " channel " << c;
}

// The unnamed namespace keeps this type apart from the one of the same name in the RecordWriter
// tests.
struct FormatCase {
    const char* format;
    int bits;
    int expectedFormat;
};

TEST(Recorder, RecordsEachSupportedFormatFromFeedToStop) {
    const FormatCase cases[] = {
        {"wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT},    {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    al_test::TempDir dir;
    // One recorder serves all the cases, so each start after the first also shows that the stop
    // before it left the recorder ready for use.
    Recorder recorder;
    for (const FormatCase& c : cases) {
        const std::string what = std::string(c.format) + "/" + std::to_string(c.bits);
        const std::string path = dir.file("take-" + std::to_string(c.bits) + "." + c.format).string();
        const RecordResult started = recorder.start(path, c.format, c.bits, kStereo48k);
        ASSERT_TRUE(started.ok) << what << ": " << started.error;
        EXPECT_EQ(started.path, path);
        EXPECT_TRUE(recorder.isRecording());
        // Each block starts where the last one ended: 10 blocks of 512 give frames 0 to 5119, the
        // 5120 expected below.
        for (int block = 0; block < 10; ++block) Feed(recorder, 2, block * 512, 512);

        const RecordResult stopped = recorder.stop();
        ASSERT_TRUE(stopped.ok) << what << ": " << stopped.error;
        EXPECT_EQ(stopped.path, path);
        EXPECT_FALSE(recorder.isRecording());

        const al_test::SoundFile file = al_test::readSoundFile(path);
        EXPECT_EQ(file.format, c.expectedFormat) << what;
        EXPECT_EQ(file.sampleRate, 48000) << what;
        EXPECT_EQ(file.channels, 2) << what;
        ExpectFrames(file, 5120, what);
    }
}

// A refused start says why: what was asked for, or what the system said about the path. None of
// them leaves a file behind or waits on what the path names.
TEST(Recorder, ARefusedStartSaysWhy) {
    al_test::TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    std::ofstream(dir.file("plain.txt")) << "a file\n";
    // A plain blocking open of a FIFO for writing waits until something opens it for reading, so a
    // start that tried one here would wait.
    al_test::Fifo fifo(dir.file("pipe.wav"));
    const std::string folder = dir.file("folder").string();
    // plain.txt is a regular file, so no directory can be made below it and the start fails before
    // it gets to the recording itself.
    const std::string underFile = (dir.file("plain.txt") / "sub" / "x.wav").string();
    struct Case {
        const char* what;
        std::string path;
        const char* format;
        int bits;
        RecordSource source;
        std::string error;
        bool systemReasonFollows = false;  // the error is this text and then the system's reason
    };
    const Case cases[] = {
        {"no path", "", "wav", 24, kStereo48k, "no path given"},
        {"flac depth", dir.file("x.flac").string(), "flac", 32, kStereo48k,
         "unsupported bitDepth (flac takes 16 or 24): flac/32"},
        {"wav depth", dir.file("x.wav").string(), "wav", 8, kStereo48k, "unsupported bitDepth (wav takes 16, 24 or 32): wav/8"},
        {"negative depth", dir.file("y.flac").string(), "flac", -24, kStereo48k,
         "unsupported bitDepth (flac takes 16 or 24): flac/-24"},
        {"a WAV depth under another name", dir.file("z.aiff").string(), "aiff", 8, kStereo48k,
         "unsupported bitDepth (wav takes 16, 24 or 32): aiff/8"},
        {"no channels", dir.file("y.wav").string(), "wav", 24, {48000.0, 0, true}, "no output channels to record"},
        {"no rate", dir.file("z.wav").string(), "wav", 24, {0.0, 2, true}, "no sample rate to record at"},
        {"a directory", folder, "wav", 24, kStereo48k,
         "File '" + folder + "' could not be opened for writing: not a regular file"},
        {"a FIFO", fifo.path(), "wav", 24, kStereo48k,
         "File '" + fifo.path() + "' could not be opened for writing: not a regular file"},
        {"under a file", underFile, "wav", 24, kStereo48k,
         "Directory '" + (dir.file("plain.txt") / "sub").string() + "' could not be created: ", true},
    };
    // Shared by all the cases: a refusal that left state behind would turn the next error into
    // "already recording".
    Recorder recorder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RecordResult r = recorder.start(c.path, c.format, c.bits, c.source);
        EXPECT_FALSE(r.ok);
        if (c.systemReasonFollows) {
            // rfind with position 0 finds the text only at the very start, which makes this a
            // prefix test. The size check then proves that something follows the prefix.
            EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
            EXPECT_GT(r.error.size(), c.error.size()) << r.error;
        } else {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(r.path, c.path);
        EXPECT_FALSE(recorder.isRecording());
    }
    // These names did not exist before the starts, so finding one would mean a refused start had
    // created it. The folder and the FIFO were there already and are checked on their own.
    for (const char* left : {"x.flac", "x.wav", "y.flac", "z.aiff", "y.wav", "z.wav"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(left))) << left;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(fifo.released()) << "the start waited on the FIFO";
}

TEST(Recorder, StartAndStopRefuseTheWrongState) {
    al_test::TempDir dir;
    Recorder recorder;
    const RecordResult idleStop = recorder.stop();
    EXPECT_FALSE(idleStop.ok);
    EXPECT_EQ(idleStop.error, "not recording");
    EXPECT_EQ(idleStop.path, "");

    const std::string first = dir.file("first.wav").string();
    ASSERT_TRUE(recorder.start(first, "wav", 24, kStereo48k).ok);
    Feed(recorder, 2, 0, 100);
    // Refused in the middle of a recording. The frames fed before and after it, 0 to 99 and 100 to
    // 199, must still join up in the first file.
    const RecordResult second = recorder.start(dir.file("second.wav").string(), "wav", 24, kStereo48k);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "already recording");
    EXPECT_FALSE(std::filesystem::exists(dir.file("second.wav")));
    Feed(recorder, 2, 100, 100);

    const RecordResult stopped = recorder.stop();
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.path, first) << "the running recording went on";
    ExpectFrames(al_test::readSoundFile(first), 200, "first");
    EXPECT_EQ(recorder.stop().error, "not recording");
}

// A source that never calls feed() would leave an empty file behind a reported success.
TEST(Recorder, ASourceThatFeedsNothingIsRefused) {
    al_test::TempDir dir;
    Recorder recorder;
    // The parent directory is missing on purpose: the check at the end shows that the refusal
    // comes before any directory is created.
    const std::string path = dir.file("headless/take.wav").string();
    const RecordResult r = recorder.start(path, "wav", 24, {48000.0, 2, false});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no audio source to record from");
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(std::filesystem::exists(dir.file("headless")));
}

TEST(Recorder, KeepsAtMostTwoChannelsAndCreatesMissingDirectories) {
    struct Case {
        int sourceChannels;
        int fileChannels;
    };
    al_test::TempDir dir;
    Recorder recorder;
    // With 8 source channels the file keeps the first two: ExpectFrames compares file channels 0
    // and 1 with Sample() for those same channels. Only the first case has to create the nested
    // directories, the later ones find them there.
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{8, 2}}) {
        const std::string path = dir.file("nested/deeper/" + std::to_string(c.sourceChannels) + ".wav").string();
        ASSERT_TRUE(recorder.start(path, "wav", 32, {44100.0, c.sourceChannels, true}).ok);
        Feed(recorder, c.sourceChannels, 0, 300);
        ASSERT_TRUE(recorder.stop().ok);
        const al_test::SoundFile file = al_test::readSoundFile(path);
        EXPECT_EQ(file.channels, c.fileChannels);
        EXPECT_EQ(file.sampleRate, 44100);
        ExpectFrames(file, 300, std::to_string(c.sourceChannels) + " source channels");
    }
}

TEST(Recorder, FeedingWhileIdleDoesNothing) {
    al_test::TempDir dir;
    Recorder recorder;
    Feed(recorder, 2, 0, 64);
    const std::string path = dir.file("later.wav").string();
    ASSERT_TRUE(recorder.start(path, "wav", 32, kStereo48k).ok);
    ASSERT_TRUE(recorder.stop().ok);
    // A feed after stop() must be as harmless as the one before start(). The file stays at 0
    // frames, so neither of them reached it.
    Feed(recorder, 2, 0, 64);
    EXPECT_EQ(al_test::readSoundFile(path).frames(), 0u);
}

// The audio thread may be inside feed() when the recording is stopped. stop() must wait for that
// feed rather than free the writer under it; every frame fed before stop() is in the file, in
// order, and a buffer is either whole in the file or absent.
TEST(Recorder, StopWaitsForAFeedInProgressAndKeepsEveryFrameFedBeforeIt) {
    // A small buffer, then one of eight seconds whose copy into the FIFO takes long enough that
    // the stop, made the moment that feed begins, meets it in progress. Both fit the FIFO's ten
    // seconds, so nothing is dropped for want of room.
    constexpr int kSmall = 1024;
    // 384000 frames, which with the small buffer makes 385024. The assertion below stops the build
    // if kFifoSeconds is ever lowered so far that this no longer fits.
    constexpr int kLarge = 48000 * 8;
    constexpr int64_t kTotal = kSmall + kLarge;
    static_assert(kTotal < 48000 * Recorder::kFifoSeconds);
    std::vector<float> left(kTotal), right(kTotal);
    for (int64_t f = 0; f < kTotal; ++f) {
        left[static_cast<size_t>(f)] = Sample(f, 0);
        right[static_cast<size_t>(f)] = Sample(f, 1);
    }

    al_test::TempDir dir;
    // Where the stop lands depends on thread timing, so several rounds give it more chances to
    // meet the feed in progress.
    for (int round = 0; round < 5; ++round) {
        Recorder recorder;
        const std::string path = dir.file("race" + std::to_string(round) + ".wav").string();
        ASSERT_TRUE(recorder.start(path, "wav", 32, kStereo48k).ok);

        std::atomic<bool> largeBegun{false};
        std::thread audio([&] {
            const float* small[] = {left.data(), right.data()};
            recorder.feed(small, 2, kSmall);
            const float* large[] = {left.data() + kSmall, right.data() + kSmall};
            // Set after the small feed has returned and before the large one starts. Once the main
            // thread sees it, the small buffer has been fed before stop() and must be in the file.
            largeBegun.store(true);
            recorder.feed(large, 2, kLarge);
        });
        // Spins without yielding, so that stop() follows the flag as closely as possible.
        while (!largeBegun.load()) {
        }
        const bool stopped = recorder.stop().ok;
        // The join comes before the assertion because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process.
        audio.join();
        ASSERT_TRUE(stopped);

        const al_test::SoundFile file = al_test::readSoundFile(path);
        const int64_t frames = static_cast<int64_t>(file.frames());
        // 1024 frames when stop() got in before the large feed, 385024 when that feed was let
        // finish. A number in between would mean a buffer was cut.
        EXPECT_TRUE(frames == kSmall || frames == kTotal) << frames;
        ExpectFrames(file, frames, "round " + std::to_string(round));
    }
}

TEST(Recorder, DestroyingTheRecorderFinishesTheRecording) {
    al_test::TempDir dir;
    const std::string path = dir.file("left-running.flac").string();
    {
        Recorder recorder;
        ASSERT_TRUE(recorder.start(path, "flac", 24, kStereo48k).ok);
        // 240000 frames against the FIFO's 480000. No stop() follows, so the destructor at the end
        // of this block has to write out what still waits and close the file before it is read.
        Feed(recorder, 2, 0, 48000 * 5);  // five seconds in one go: half the FIFO
    }
    ExpectFrames(al_test::readSoundFile(path), 48000 * 5, "after destruction");
}

}  // namespace
