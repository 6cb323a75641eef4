#include "native/recording/RecordWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/BindMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

struct FormatCase {
    const char* format;
    int bits;
    int expected;  // libsndfile format, 0 when refused
};

TEST(RecordWriter, FormatNamesAndDepths) {
    const FormatCase cases[] = {
        {"wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},  {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT},   {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}, {"flac", 32, 0},
        {"wav", 8, 0},                                   {"wav", 0, 0},
        {"flac", -16, 0},
        // Any name but "flac" means WAV.
        {"aiff", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24}, {"", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"FLAC", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(RecordWriter::fileFormatFor(c.format, c.bits), c.expected) << c.format << "/" << c.bits;
}

TEST(RecordWriter, OpensNoFileForARefusedSetupAndSaysWhy) {
    al_test::TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* format;
        int bits;
        double rate;
        int channels;
        std::string error;
    };
    const std::string unwritable = dir.file("no/such/dir/e.wav").string();
    const Case cases[] = {
        {"depth", dir.file("a.flac").string(), "flac", 32, 48000, 2, "unsupported bitDepth (flac takes 16 or 24): flac/32"},
        {"no channels", dir.file("b.wav").string(), "wav", 24, 48000, 0, "no output channels to record"},
        {"no rate", dir.file("c.wav").string(), "wav", 24, 0, 2, "no sample rate to record at"},
        {"NaN rate", dir.file("d.wav").string(), "wav", 24, std::numeric_limits<double>::quiet_NaN(), 2,
         "no sample rate to record at"},
        {"unwritable", unwritable, "wav", 24, 48000, 2,
         "File '" + unwritable + "' could not be opened for writing: No such file or directory"},
    };
    for (const Case& c : cases) {
        RecordWriter writer(c.path, c.format, c.bits, c.rate, c.channels, nullptr, 4800);
        EXPECT_FALSE(writer.isOpen()) << c.name;
        EXPECT_EQ(writer.error(), c.error) << c.name;
        const float* none[] = {nullptr, nullptr};
        EXPECT_FALSE(writer.write(none, 2, 16)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
    }
}

// A start refused once the path is known leaves the file there as it was: the new file is made
// beside it and takes its place only once libsndfile has opened it (FLAC takes no rate past
// 655,350 Hz). One that opens replaces the file, keeping its permissions.
TEST(RecordWriter, ARefusedStartLeavesTheFileAtThePathAsItWas) {
    al_test::TempDir dir;
    const std::string path = dir.file("take.flac").string();
    const std::string before = al_test::writeFileBytes(path, 1400);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        RecordWriter refused(path, "flac", 24, 1000000.0, 2, nullptr, 4800);
        EXPECT_FALSE(refused.isOpen());
        EXPECT_EQ(refused.error().rfind("File '" + path + "' could not be opened for writing: ", 0), 0u)
            << refused.error();
    }
    EXPECT_EQ(al_test::readFileBytes(path), before);
    EXPECT_EQ(al_test::namesIn(dir.path()), std::vector<std::string>{"take.flac"}) << "nothing left beside it";

    {
        RecordWriter opened(path, "flac", 24, 48000.0, 2, nullptr, 4800);
        EXPECT_TRUE(opened.isOpen()) << opened.error();
        const std::vector<float> silence(64, 0.f);
        const float* channels[] = {silence.data(), silence.data()};
        EXPECT_TRUE(opened.write(channels, 2, 64));
        EXPECT_EQ(opened.close(), "");
    }
    EXPECT_EQ(al_test::readFileBytes(path).rfind("fLaC", 0), 0u) << "a FLAC file took the old one's place";
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(al_test::namesIn(dir.path()), std::vector<std::string>{"take.flac"});
}

// A header the disk refuses (here a file size limit, which fails the write the same way without a
// full disk) refuses the start: libsndfile opens the file whatever its header write did (a FLAC
// file's it writes only with the first frames), and the start once answered success and put the
// headless file in the old one's place.
TEST(RecordWriter, AStartWhoseHeaderTheDiskRefusesLeavesTheFile) {
    al_test::TempDir dir;
    for (const char* format : {"wav", "flac"}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("take.") + format).string();
        const std::string before = al_test::writeFileBytes(path, 1400);
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{16, 16};
            setrlimit(RLIMIT_FSIZE, &limit);
            RecordWriter writer(path, format, 24, 48000, 2, nullptr, 4800);
            const std::string reason = "File '" + path + "' could not be opened for writing: File too large";
            const bool refused = !writer.isOpen() && writer.error() == reason;
            _exit(refused ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the start was not refused with the system's reason";
        EXPECT_EQ(al_test::readFileBytes(path), before);
        std::filesystem::remove(path);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing left beside it";
    }
}

// A symbolic link at the path stays a link: the file it names is recorded, made where the link
// points when missing; a link loop is refused. A file mounted onto the path, which nothing can be
// renamed onto, is recorded in place (as before the recording was made beside it).
TEST(RecordWriter, ALinkAtThePathStaysALinkAndAMountedFileIsRecordedInPlace) {
    namespace fs = std::filesystem;
    al_test::TempDir dir;
    const auto record = [](const std::string& path) {
        RecordWriter writer(path, "wav", 16, 1000, 1, nullptr, 1024);
        const float half[] = {0.5f};
        const float* ch[] = {half};
        if (writer.isOpen()) writer.write(ch, 1, 1);
        return writer.isOpen() ? writer.close() : writer.error();
    };
    fs::create_symlink("made.wav", dir.file("link.wav"));
    EXPECT_EQ(record(dir.file("link.wav").string()), "");
    EXPECT_TRUE(fs::is_symlink(dir.file("link.wav")));
    EXPECT_EQ(al_test::readSoundFile(dir.file("made.wav")).samples, std::vector<float>{0.5f});

    fs::create_symlink("loop.wav", dir.file("loop.wav"));
    const std::string loop = dir.file("loop.wav").string();
    EXPECT_EQ(record(loop), "File '" + loop + "' could not be opened for writing: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(loop));
    EXPECT_EQ(al_test::namesIn(dir.path()), (std::vector<std::string>{"link.wav", "loop.wav", "made.wav"}));

    const std::string host = dir.file("host.wav").string();
    const std::string mounted = dir.file("mounted.wav").string();
    al_test::writeFileBytes(host, 1400);
    al_test::writeFileBytes(mounted, 0);
    al_test::BindMount mount(host, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    EXPECT_EQ(record(mounted), "");
    EXPECT_EQ(al_test::readSoundFile(host).samples, std::vector<float>{0.5f});
}

// The header takes the file's sizes again each time another second of frames has reached the
// file, wherever that second ends within what is drained at once: a file never closed (the
// process killed) reads up to its last whole second. It once kept the sizes of the start, and
// such a file read as none. Read here while the writer still has it open.
TEST(RecordWriter, TheHeaderTakesTheFileSizesAfterEachSecondOfFrames) {
    al_test::TempDir dir;
    for (const int bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        const std::string path = dir.file("open" + std::to_string(bits) + ".wav").string();
        RecordWriter writer(path, "wav", bits, 1000, 2, nullptr, 4096);
        ASSERT_TRUE(writer.isOpen()) << writer.error();
        std::vector<float> left(300, 0.25f), right(300, -0.25f);
        const float* ch[] = {left.data(), right.data()};
        const struct {
            int fed;          // frames handed over so far
            size_t readable;  // frames a reader finds
        } steps[] = {{300, 0}, {900, 0}, {1200, 1000}, {2100, 2000}, {2700, 2000}};
        int fed = 0;
        for (const auto& step : steps) {
            while (fed < step.fed) {
                ASSERT_TRUE(writer.write(ch, 2, 300));
                fed += 300;
            }
            writer.drain(false);
            EXPECT_EQ(al_test::readSoundFile(path).frames(), step.readable) << fed << " frames fed";
        }
        EXPECT_EQ(writer.close(), "");
        EXPECT_EQ(al_test::readSoundFile(path).frames(), 2700u);
    }
}

// Without a time-slice thread nothing drains the FIFO until the writer is destroyed, which makes
// the FIFO's limit and the final drain visible.
TEST(RecordWriter, DropsABufferThatDoesNotFitAndWritesEverythingElseWhenDestroyed) {
    al_test::TempDir dir;
    const std::string path = dir.file("r.wav").string();
    std::vector<float> ramp(3000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f;
    {
        RecordWriter writer(path, "wav", 32, 1000, 1, nullptr, 100);  // raised to 1024 frames
        ASSERT_TRUE(writer.isOpen());
        const float* first[] = {ramp.data()};
        const float* second[] = {ramp.data() + 1000};
        EXPECT_TRUE(writer.write(first, 1, 1000));
        EXPECT_FALSE(writer.write(second, 1, 1000)) << "the whole buffer is dropped, not a part";
        EXPECT_TRUE(writer.write(second, 1, 23));
        EXPECT_FALSE(writer.write(second, 1, 1));
    }
    const al_test::SoundFile file = al_test::readSoundFile(path);
    EXPECT_EQ(file.sampleRate, 1000);
    EXPECT_EQ(file.samples, std::vector<float>(ramp.begin(), ramp.begin() + 1023));
}

// An integer file limits a mix that goes past full scale instead of wrapping it to the other sign.
TEST(RecordWriter, IntegerFilesClipAtFullScale) {
    al_test::TempDir dir;
    const float loud[] = {1.5f, -1.5f, 4.0f, 0.5f};
    for (const auto& [format, bits] : {std::pair{"wav", 16}, {"wav", 24}, {"flac", 16}, {"flac", 24}}) {
        const std::string path = dir.file(std::string(format) + std::to_string(bits)).string();
        {
            RecordWriter writer(path, format, bits, 48000, 1, nullptr, 1024);
            const float* ch[] = {loud};
            ASSERT_TRUE(writer.write(ch, 1, 4));
        }
        const al_test::SoundFile file = al_test::readSoundFile(path);
        ASSERT_EQ(file.samples.size(), 4u) << format << bits;
        EXPECT_GT(file.samples[0], 0.99f) << format << bits;
        EXPECT_LE(file.samples[1], -0.99f) << format << bits;
        EXPECT_GT(file.samples[2], 0.99f) << format << bits;
        EXPECT_EQ(file.samples[3], 0.5f) << format << bits;
    }
}

// A disk that fills up in the middle of a recording (here a file size limit, which fails the
// write the same way without a full disk): the closing says so, with the system's reason, and the
// file stays readable with what was written before.
TEST(RecordWriter, AWriteTheDiskRefusesIsReportedAtCloseAndTheFileKeepsWhatCameBefore) {
    al_test::TempDir dir;
    const std::string path = dir.file("full.wav").string();
    constexpr int kFrames = 40000;  // 80 kB of 16-bit mono, past the 64 kB limit
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        RecordWriter writer(path, "wav", 16, 1000, 1, nullptr, kFrames);
        std::vector<float> quiet(1000, 0.25f);
        const float* ch[] = {quiet.data()};
        for (int i = 0; i < kFrames / 1000; ++i) writer.write(ch, 1, 1000);
        const std::string error = writer.close();
        const bool named = error.find("writing '" + path + "' failed after 3") == 0 &&
                           error.find("File too large") != std::string::npos;
        _exit(named ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer died instead of reporting the failed write";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "close() did not name the file, the time and the system's reason";
    const al_test::SoundFile file = al_test::readSoundFile(path);
    EXPECT_GT(file.samples.size(), 30000u);
    EXPECT_LT(file.samples.size(), static_cast<size_t>(kFrames));

    for (const char* format : {"wav", "flac"}) {
        RecordWriter whole(dir.file(std::string("whole.") + format).string(), format, 16, 1000, 1, nullptr, 1024);
        const float one[] = {0.5f};
        const float* ch[] = {one};
        ASSERT_TRUE(whole.write(ch, 1, 1));
        EXPECT_EQ(whole.close(), "") << format << ": a file written whole closes without a reason";
    }
}

// libsndfile's FLAC encoder writes its last block while the file is closed, and the closing
// reports success when the disk refused that block. The recording must still be reported as not
// whole, with the system's reason. Here all of it is that last block: less than one block of
// noise, with room left for little more than the header.
TEST(RecordWriter, AFlacBlockTheDiskRefusesWhileClosingIsReported) {
    al_test::TempDir dir;
    const std::string path = dir.file("full.flac").string();
    constexpr int kFrames = 4000;  // under the encoder's 4096-frame block; 8 kB as 16-bit noise
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        RecordWriter writer(path, "flac", 16, 48000, 1, nullptr, 2 * kFrames);
        std::vector<float> noise(kFrames);
        uint32_t seed = 1;
        for (float& s : noise) s = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
        const float* ch[] = {noise.data()};
        if (!writer.write(ch, 1, kFrames)) _exit(2);
        writer.drain(true);
        const rlimit limit{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string error = writer.close();
        const bool named = error.find("writing '" + path + "' failed while closing it") == 0 &&
                           error.find("File too large") != std::string::npos;
        _exit(named ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer died instead of reporting the failed write";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "close() did not name the file, the closing and the system's reason";
    EXPECT_LE(std::filesystem::file_size(path), 2048u);
}

}  // namespace
