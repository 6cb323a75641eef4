#include "synth/server/BufferFileCommands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "EngineHeapBlocks.h"
#include "synth/server/CompletionSlot.h"
#include "synth/server/World.h"
#include "tests/support/BindMount.h"
#include "tests/support/Fifo.h"
#include "tests/support/FileBytes.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/BufferFixture.h"

namespace {

using al_test::SoundFile;
using osc_test::Arg;
using osc_test::Blob;
using osc_test::Message;
using osc_test::message;
using Replies = std::vector<Message>;

// Samples that are multiples of 1/128, so every integer format holds them exactly.
SoundFile MakeSound(int channels, int frames, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, int sampleRate = 44100)
{
    SoundFile sound;
    sound.channels = channels;
    sound.sampleRate = sampleRate;
    sound.format = format;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c)
            sound.samples.push_back(static_cast<float>((f * 7 + c * 31) % 255 - 127) / 128.f);
    }
    return sound;
}

// Frames start .. start + count - 1 of the sound, with the channels listed (-1: silence).
std::vector<float> FramesOf(const SoundFile& sound, int start, int count, std::vector<int> channels = {})
{
    if (channels.empty()) {
        for (int c = 0; c < sound.channels; ++c)
            channels.push_back(c);
    }
    std::vector<float> out;
    for (int f = start; f < start + count; ++f) {
        for (int c : channels)
            out.push_back(c < 0 ? 0.f : sound.at(static_cast<size_t>(f), c));
    }
    return out;
}

// libsndfile's reason for a failed open of the path, as the failure texts carry it.
std::string OpenFailure(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file)
        sf_close(file);
    return "File '" + path + "' could not be opened: " + sf_strerror(nullptr) + "\n";
}

// This process's open descriptors, from /proc.
size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class BufferFileCommands : public al_test::BufferFixture {
protected:
    std::string Write(const std::string& name, const SoundFile& sound)
    {
        const std::string path = dir.file(name).string();
        al_test::writeSoundFile(path, sound);
        return path;
    }

    al_test::TempDir dir;
};

struct AllocReadCase {
    std::string what;
    int format;
    int channels;
    std::vector<Arg> args;  // after bufnum and path
    int expectedStart;
    int expectedFrames;
    std::vector<int> expectedChannels = {};
};

TEST_F(BufferFileCommands, AllocReadSizesTheBufferToTheFramesReadInEveryFormat)
{
    const int wav = SF_FORMAT_WAV | SF_FORMAT_FLOAT, aiff = SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
              flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    const std::vector<AllocReadCase> cases = {
        {"whole wav", wav, 2, {}, 0, 1000},
        {"from frame 200 to the end", wav, 2, {200, 0}, 200, 800},
        {"aiff part", aiff, 1, {10, 100}, 10, 100},
        {"flac count past the end", flac, 2, {900, 500}, 900, 100},
        {"negative start reads from 0", flac, 1, {-50, 20}, 0, 20},
        {"float start and count", wav, 1, {2.9f, 3.9f}, 2, 3},
    };
    for (const AllocReadCase& c : cases) {
        const SoundFile sound = MakeSound(c.channels, 1000, c.format);
        const std::string path = Write("in", sound);
        std::vector<Arg> args = {5, path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const float* old = MakeBuffer(5, 1, 4).data;

        EXPECT_EQ(Perform("/b_allocRead", args), 0) << c.what;
        EXPECT_EQ(Take(), (Replies{{"/done", {"/b_allocRead", 5}}})) << c.what;
        const SndBuf& buf = world->mBuffers[5];
        EXPECT_EQ(buf.channels, c.channels) << c.what;
        EXPECT_EQ(buf.frames, c.expectedFrames) << c.what;
        EXPECT_EQ(buf.sampleRate, 44100.0) << c.what;
        EXPECT_EQ(Samples(5), FramesOf(sound, c.expectedStart, c.expectedFrames)) << c.what;
        EXPECT_EQ(auralith_heap_live_block_size(old), 0u) << c.what << ": the old block is released";
    }
}

TEST_F(BufferFileCommands, AllocReadThatCannotReadAnswersFailAndKeepsTheBuffer)
{
    const std::string path = Write("in.wav", MakeSound(2, 1000));
    const std::string missing = dir.file("missing.wav").string();
    const Message wrongType{"/fail", {"/b_allocRead", "wrong argument type"}};
    struct Case {
        std::string what;
        std::vector<Arg> args;
        int32_t result;
        Replies replies;
    };
    const std::vector<Case> cases = {
        {"start beyond the end", {5, path, 5000}, 0, {{"/fail", {"/b_allocRead", "Buffer allocation failed", 5}}}},
        {"missing file", {5, missing}, 0, {{"/fail", {"/b_allocRead", OpenFailure(missing), 5}}}},
        {"no path", {5}, 7, {wrongType}},
        {"no arguments", {}, 7, {wrongType}},
        {"path that is not a string", {5, 3, 0}, 7, {wrongType}},
    };
    for (const Case& c : cases) {
        const SndBuf before = MakeBuffer(5, 1, 4, 2.f);
        EXPECT_EQ(Perform("/b_allocRead", c.args), c.result) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
        EXPECT_EQ(world->mBuffers[5].data, before.data) << c.what;
        EXPECT_EQ(world->mBuffersNrt[5].data, before.data) << c.what;
        EXPECT_EQ(Samples(5), std::vector<float>(4, 2.f)) << c.what;
    }
}

struct LoaderCall {
    int32_t bufnum = 0;
    std::string path;
    int32_t start = 0;
    int32_t frames = 0;
    bool hasReply = false;
    osc_test::Bytes completion;
    int calls = 0;
};
LoaderCall gLoaderCall;
bool gLoaderTakes = true;

bool FakeLoader(World*, int32_t bufnum, const char* path, int32_t start, int32_t frames, const ReplyAddress* reply,
                const CompletionSlot& completion)
{
    gLoaderCall = {bufnum,
                   path,
                   start,
                   frames,
                   reply != nullptr,
                   completion.bytes ? osc_test::Bytes(completion.bytes, completion.bytes + completion.size)
                                    : osc_test::Bytes{},
                   gLoaderCall.calls + 1};
    return gLoaderTakes;
}

TEST_F(BufferFileCommands, AllocReadIsOfferedToTheHostLoaderFirst)
{
    const std::string path = Write("in.wav", MakeSound(1, 10));
    gNativeSampleLoad = FakeLoader;
    gLoaderCall = {};

    gLoaderTakes = true;
    const osc_test::Bytes completion = message("/b_query", {6});
    EXPECT_EQ(Perform("/b_allocRead", {6, path, 2, 5, Blob{completion}}), 0);
    EXPECT_EQ(Take(), Replies{}) << "the loader answers later, and performs the completion message then";
    EXPECT_EQ(gLoaderCall.completion, completion);
    EXPECT_EQ(gLoaderCall.calls, 1);
    EXPECT_EQ(gLoaderCall.bufnum, 6);
    EXPECT_EQ(gLoaderCall.path, path);
    EXPECT_EQ(gLoaderCall.start, 2);
    EXPECT_EQ(gLoaderCall.frames, 5);
    EXPECT_TRUE(gLoaderCall.hasReply) << "the loader must be able to answer the sender too";
    EXPECT_EQ(world->mBuffers[6].data, nullptr);

    gLoaderTakes = false;
    EXPECT_EQ(Perform("/b_allocRead", {6, path}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_allocRead", 6}}})) << "a full queue: the command reads the file";
    EXPECT_EQ(world->mBuffers[6].frames, 10);

    EXPECT_EQ(Perform("/b_allocRead", {6}), 7);
    EXPECT_EQ(gLoaderCall.calls, 2) << "no path is offered";
    gNativeSampleLoad = nullptr;
}

TEST_F(BufferFileCommands, AllocReadChannelPicksFileChannelsInBufferOrder)
{
    const SoundFile sound = MakeSound(4, 50);
    const std::string path = Write("four.wav", sound);
    const Blob completion{message("/b_query", {7})};
    std::vector<Arg> forty = {7, path, 0, 0};
    for (int i = 0; i < 40; ++i)
        forty.push_back(i < 32 ? (i % 2 ? 0 : 2) : 3);
    forty.push_back(completion);

    struct Case {
        std::string what;
        std::vector<Arg> args;
        std::vector<int> channels;
        Replies replies;
    };
    const Message done{"/done", {"/b_allocReadChannel", 7}};
    const std::vector<Case> cases = {
        {"two channels swapped", {7, path, 0, 0, 3, 0}, {3, 0}, {done}},
        {"a negative channel is silent", {7, path, 0, 0, 1, -1}, {1, -1}, {done}},
        {"no list: every channel", {7, path}, {0, 1, 2, 3}, {done}},
        {"first 32 of 40, completion found after them", forty, {}, {{"/b_info", {7, 50, 32, 44100.f}}, done}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Perform("/b_allocReadChannel", c.args), 0) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
        if (!c.channels.empty()) {
            EXPECT_EQ(Samples(7), FramesOf(sound, 0, 50, c.channels)) << c.what;
        }
    }
    std::vector<int> alternating;
    for (int i = 0; i < 32; ++i)
        alternating.push_back(i % 2 ? 0 : 2);
    EXPECT_EQ(Samples(7), FramesOf(sound, 0, 50, alternating));

    const float* before = world->mBuffers[7].data;
    EXPECT_EQ(Perform("/b_allocReadChannel", {7, path, 0, 0, 1, 4}), 0);
    EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_allocReadChannel", "Channel index out of range.\n", 7}}}));
    EXPECT_EQ(world->mBuffers[7].data, before);
}

struct ReadCase {
    std::string what;
    std::string command;
    std::string path;
    std::vector<Arg> args;  // after bufnum and path
    Replies replies;
    std::vector<float> samples;
    bool opensFile;  // the buffer then takes the file's sample rate
};

TEST_F(BufferFileCommands, ReadFillsAnExistingBufferFromItsStartFrameWithinItsEnd)
{
    const SoundFile sound = MakeSound(2, 100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050);
    const std::string path = Write("in.flac", sound);
    const std::string monoPath = Write("mono.wav", MakeSound(1, 100));
    const std::string missing = dir.file("missing.wav").string();

    auto with = [](std::vector<float> head, size_t total) {
        head.resize(total, 9.f);
        return head;
    };
    auto after = [](size_t count, std::vector<float> tail) {
        std::vector<float> out(count, 9.f);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const std::vector<float> untouched(20, 9.f);
    auto done = [](const char* command) { return Replies{{"/done", {command, 1}}}; };
    auto fail = [](const char* command, const std::string& text) {
        return Replies{{"/fail", {command, text, 1}}};
    };
    auto mismatchOf = [&](const std::string& file, int fileChannels = 1) {
        return "Channel mismatch. File '" + file + "' has " + std::to_string(fileChannels) +
               " channels. Buffer has 2 channels.\n";
    };
    const std::vector<ReadCase> cases = {
        {"whole file cut at the buffer's end", "/b_read", path, {}, done("/b_read"), FramesOf(sound, 0, 10), true},
        {"file part into the buffer's middle", "/b_read", path, {5, 3, 4}, done("/b_read"),
         with(after(8, FramesOf(sound, 5, 3)), 20), true},
        {"from the buffer start frame to its end", "/b_read", path, {0, -1, 7}, done("/b_read"),
         after(14, FramesOf(sound, 0, 3)), true},
        {"frames 0 reads nothing", "/b_read", path, {0, 0}, done("/b_read"), untouched, true},
        {"buffer start at its end opens nothing", "/b_read", missing, {0, -1, 10}, done("/b_read"), untouched, false},
        {"mono file into stereo buffer", "/b_read", monoPath, {}, fail("/b_read", mismatchOf(monoPath)), untouched, false},
        {"missing file", "/b_read", missing, {}, fail("/b_read", OpenFailure(missing)), untouched, false},
        {"negative buffer start", "/b_read", path, {0, -1, -1}, fail("/b_read", "Buffer start frame -1 out of range.\n"),
         untouched, false},
        {"channel list", "/b_readChannel", path, {0, 2, 0, 0, 1, 0}, done("/b_readChannel"),
         with(FramesOf(sound, 0, 2, {1, 0}), 20), true},
        {"channel list of the wrong length", "/b_readChannel", path, {0, 2, 0, 0, 1},
         fail("/b_readChannel", mismatchOf(path, 2)), untouched, false},
        {"channel beyond the file", "/b_readChannel", path, {0, 2, 0, 0, 2, 0},
         fail("/b_readChannel", "Channel index out of range.\n"), untouched, false},
        {"no list reads every channel", "/b_readChannel", path, {0, 2}, done("/b_readChannel"),
         with(FramesOf(sound, 0, 2), 20), true},
        {"no list, file with other channels", "/b_readChannel", monoPath, {}, fail("/b_readChannel", mismatchOf(monoPath)),
         untouched, false},
        {"negative buffer start with a list", "/b_readChannel", path, {0, 2, -3, 0, 1, 0},
         fail("/b_readChannel", "Buffer start frame -3 out of range.\n"), untouched, false},
    };
    for (const ReadCase& c : cases) {
        MakeBuffer(1, 2, 10, 9.f);
        std::vector<Arg> args = {1, c.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Perform(c.command, args), 0) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
        EXPECT_EQ(Samples(1), c.samples) << c.what;
        EXPECT_EQ(world->mBuffers[1].sampleRate, c.opensFile ? 22050.0 : kSampleRate) << c.what;
    }
}

TEST_F(BufferFileCommands, ReadOfABufferWithoutItsBlockIsRefused)
{
    const std::string path = Write("in.wav", MakeSound(1, 10));
    for (SndBuf* buf : {&world->mBuffers[2], &world->mBuffersNrt[2]}) {
        buf->channels = 1;
        buf->frames = buf->samples = 10;
        buf->data = nullptr;
    }
    for (const char* command : {"/b_read", "/b_readChannel"}) {
        EXPECT_EQ(Perform(command, {2, path}), 0);
        EXPECT_EQ(Take(), (Replies{{"/fail", {command, "Buffer 2 has no sample memory.\n", 2}}}));
    }
    EXPECT_EQ(Perform("/b_write", {2, dir.file("out.wav").string(), "wav", "float"}), 0);
    EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_write", "Buffer 2 has no sample memory.\n", 2}}}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

TEST_F(BufferFileCommands, AFileLeftOpenStaysWithTheBufferUntilClosed)
{
    const std::string path = Write("in.wav", MakeSound(1, 10));
    MakeBuffer(3, 1, 10);
    EXPECT_EQ(Perform("/b_read", {3, path, 0, -1, 0, 1}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_read", 3}}}));
    EXPECT_NE(world->mBuffersNrt[3].sndFile, nullptr);
    EXPECT_EQ(world->mBuffers[3].mask, -1);
    EXPECT_EQ(world->mBuffers[3].mask1, -1);

    // "/b_close" closes it, leaving neither record naming it, or the World's clean-up would close
    // it a second time.
    EXPECT_EQ(Perform("/b_close", {3}), 0);
    EXPECT_EQ(world->mBuffersNrt[3].sndFile, nullptr);
    EXPECT_EQ(world->mBuffers[3].sndFile, nullptr);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_close", 3}}}));

    // Whatever replaces the buffer closes the file it held: the file went with the old contents,
    // and no record would name it any more.
    const std::string other = Write("other.wav", MakeSound(1, 20));
    const struct {
        const char* command;
        std::vector<Arg> args;
    } replacements[] = {
        {"/b_alloc", {3, 10}},
        {"/b_allocRead", {3, other}},
        {"/b_allocReadChannel", {3, other, 0, 0, 0}},
    };
    for (const auto& r : replacements) {
        MakeBuffer(3, 1, 10);
        EXPECT_EQ(Perform("/b_read", {3, path, 0, -1, 0, 1}), 0) << r.command;
        ASSERT_NE(world->mBuffersNrt[3].sndFile, nullptr) << r.command;
        const size_t before = OpenDescriptors();
        EXPECT_EQ(Perform(r.command, r.args), 0) << r.command;
        EXPECT_EQ(Take(), (Replies{{"/done", {"/b_read", 3}}, {"/done", {r.command, 3}}})) << r.command;
        EXPECT_EQ(world->mBuffersNrt[3].sndFile, nullptr) << r.command;
        EXPECT_EQ(world->mBuffers[3].sndFile, nullptr) << r.command;
        EXPECT_EQ(OpenDescriptors(), before - 1) << r.command;
    }

    // A later read closes the file that the record still holds.
    EXPECT_EQ(Perform("/b_read", {3, path, 0, -1, 0, 1}), 0);
    EXPECT_EQ(Perform("/b_read", {3, path, 0, -1, 0, 1}), 0);
    EXPECT_EQ(Perform("/b_free", {3}), 0);
    EXPECT_EQ(world->mBuffersNrt[3].sndFile, nullptr);
}

struct WriteCase {
    std::string what;
    std::vector<Arg> args;  // after bufnum and path
    int format;
    int frames;
    int firstFrame = 0;
};

TEST_F(BufferFileCommands, WriteSavesTheBufferInTheNamedFormat)
{
    const SoundFile source = MakeSound(2, 30);
    const std::vector<WriteCase> cases = {
        {"wav float", {"WAV", "float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 30},
        {"default aiff int16", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 30},
        {"flac int24 part", {"flac", "int24", 10, 5}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 10, 5},
        {"frames beyond the buffer: all of it", {"wav", "int16", 100}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 30},
        {"from a start frame to the end", {"wav", "float", -1, 25}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 5, 25},
        {"no frames from a first frame within it", {"wav", "float", 0, 29}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 29},
        // libsndfile writes a FLAC file's stream header only with its first frames: a file of none
        // was once left empty, which no reader opens.
        {"flac int8, no frames", {"flac", "int8", 0}, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 0},
        {"flac int16, no frames, kept open", {"flac", "int16", 0, 0, 1}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0},
        {"flac int24, no frames", {"flac", "int24", 0, 3}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0, 3},
    };
    for (const WriteCase& c : cases) {
        SndBuf& buf = MakeBuffer(4, 2, 30);
        std::copy(source.samples.begin(), source.samples.end(), buf.data);
        buf.sampleRate = 32000.0;
        world->mBuffersNrt[4] = buf;
        const std::string path = dir.file("out").string();
        std::filesystem::remove(path);
        std::vector<Arg> args = {4, path};
        args.insert(args.end(), c.args.begin(), c.args.end());

        EXPECT_EQ(Perform("/b_write", args), 0) << c.what;
        EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}})) << c.what;
        Perform("/b_close", {4});
        Take();
        SoundFile written;
        ASSERT_NO_THROW(written = al_test::readSoundFile(path)) << c.what;
        EXPECT_EQ(written.format, c.format) << c.what;
        EXPECT_EQ(written.channels, 2) << c.what;
        EXPECT_EQ(written.sampleRate, 32000) << c.what;
        EXPECT_EQ(written.samples, FramesOf(source, c.firstFrame, c.frames)) << c.what;
    }
}

// libsndfile's A-law and µ-law encoders ignore its clipping flag and look up their table with the
// sample as it is: a sample past full scale came out as another value, and a large or non-finite
// one read outside the table and ended the server. Such samples are written clipped, as the
// integer encodings clip them (not a number as silence), kept open or not.
TEST_F(BufferFileCommands, WriteClipsSamplesPastFullScaleInTheLogEncodings)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> loud = {nan, inf, -inf, 1e30f, -1e30f, 1.5f, -1.5f, 0.5f};
    const std::vector<float> clipped = {0.f, 1.f, -1.f, 1.f, -1.f, 1.f, -1.f, 0.5f};
    const struct {
        const char* header;
        const char* sampleFormat;
        int format;
    } cases[] = {
        {"wav", "ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW},
        {"wav", "alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW},
        {"Sun", "mulaw", SF_FORMAT_AU | SF_FORMAT_ULAW},
        {"caf", "alaw", SF_FORMAT_CAF | SF_FORMAT_ALAW},
    };
    for (const auto& c : cases) {
        for (const int leaveOpen : {0, 1}) {
            const std::string what = std::string(c.header) + " " + c.sampleFormat + (leaveOpen ? " kept open" : "");
            SndBuf& buf = MakeBuffer(4, 1, static_cast<int32_t>(loud.size()));
            std::copy(loud.begin(), loud.end(), buf.data);
            const std::string path = dir.file("loud").string();
            EXPECT_EQ(Perform("/b_write", {4, path, c.header, c.sampleFormat, -1, 0, leaveOpen}), 0) << what;
            EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}})) << what;
            EXPECT_EQ(Perform("/b_close", {4}), 0);
            Take();
            // What the encoding makes of the clipped samples.
            const std::string reference = dir.file("reference").string();
            al_test::writeSoundFile(reference, SoundFile{1, 48000, c.format, clipped});
            EXPECT_EQ(al_test::readSoundFile(path).samples, al_test::readSoundFile(reference).samples) << what;
        }
    }
}

TEST_F(BufferFileCommands, WriteRefusals)
{
    MakeBuffer(4, 1, 10);
    const std::string nowhere = dir.file("no-such-dir/out.wav").string();
    SF_INFO info{44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0, 0};
    EXPECT_EQ(sf_open(nowhere.c_str(), SFM_WRITE, &info), nullptr);
    const std::string openFailure = "File '" + nowhere + "' could not be opened: " + sf_strerror(nullptr) + "\n";
    const std::string out = dir.file("out.wav").string();
    struct Case {
        std::string what;
        std::vector<Arg> args;
        int32_t result;
        Replies replies;
    };
    const std::vector<Case> cases = {
        {"unknown sample format", {4, out, "wav", "int12"}, 1, {{"/fail", {"/b_write", "failed"}}}},
        {"unknown header format", {4, out, "wave64", "float"}, 1, {{"/fail", {"/b_write", "failed"}}}},
        {"empty sample format", {4, out, "wav", ""}, 1, {{"/fail", {"/b_write", "failed"}}}},
        {"no path", {4}, 7, {{"/fail", {"/b_write", "wrong argument type"}}}},
        {"negative buffer start", {4, out, "wav", "float", -1, -2}, 0,
         {{"/fail", {"/b_write", "Buffer start frame -2 out of range.\n", 4}}}},
        {"directory missing", {4, nowhere, "wav", "float"}, 0, {{"/fail", {"/b_write", openFailure, 4}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Perform("/b_write", c.args), c.result) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
    }

    // No file has the empty name: nothing is made in the working folder.
    const std::filesystem::path working = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(Perform("/b_write", {4, "", "wav", "float"}), 0);
    std::filesystem::current_path(working);
    EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_write", "File '' could not be opened: System error : No such file or "
                                                      "directory.\n", 4}}}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // libsndfile writes an SD2 file's resource fork only beside a file it opened by name.
    const std::string sd2 = dir.file("out.sd2").string();
    EXPECT_EQ(Perform("/b_write", {4, sd2, "sd2", "int16"}), 0);
    EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_write", "File '" + sd2 +
                                                          "' could not be opened: Error : cannot open SD2 file "
                                                          "without a file name.\n", 4}}}));
}

// A "/b_write" that fails leaves the file at its path as it was: the new file is written beside
// it and takes its place only once whole. A buffer with no samples once emptied the file before
// libsndfile refused to write no channels; a first frame past the end once replaced it with a
// file of no frames.
TEST_F(BufferFileCommands, AFailedWriteLeavesTheFileAtItsPathAsItWas)
{
    MakeBuffer(4, 1, 10);
    const std::string path = dir.file("kept.wav").string();
    const std::string openFailure = "File '" + path + "' could not be opened: ";
    const struct {
        const char* what;
        std::vector<Arg> args;
        Replies replies;
    } cases[] = {
        {"a buffer with no samples", {5, path, "wav", "int16"},
         {{"/fail", {"/b_write", "Buffer 5 has no sample memory.\n", 5}}}},
        {"a format libsndfile refuses", {4, path, "flac", "float"},
         {{"/fail", {"/b_write", openFailure + "Format not recognised.\n", 4}}}},
        {"kept open, a format libsndfile refuses", {4, path, "flac", "float", -1, 0, 1},
         {{"/fail", {"/b_write", openFailure + "Format not recognised.\n", 4}}}},
        {"a negative start", {4, path, "wav", "int16", -1, -3},
         {{"/fail", {"/b_write", "Buffer start frame -3 out of range.\n", 4}}}},
        {"a first frame past the end", {4, path, "wav", "int16", -1, 100},
         {{"/fail", {"/b_write", "Buffer start frame 100 out of range.\n", 4}}}},
        {"a first frame at the end", {4, path, "wav", "int16", 0, 10},
         {{"/fail", {"/b_write", "Buffer start frame 10 out of range.\n", 4}}}},
        {"an unknown sample format", {4, path, "wav", "int12"}, {{"/fail", {"/b_write", "failed"}}}},
    };
    const std::string before = al_test::writeFileBytes(path, 1400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Perform("/b_write", c.args);
        EXPECT_EQ(Take(), c.replies);
        EXPECT_EQ(al_test::readFileBytes(path), before);
        EXPECT_EQ(al_test::namesIn(dir.path()), std::vector<std::string>{"kept.wav"}) << "nothing left beside it";
    }
}

// A write that succeeds replaces the file as before, whether closed at once or kept open; the new
// file keeps the old one's permissions, and a symbolic link at the path stays, the file it names
// replaced.
TEST_F(BufferFileCommands, AWriteReplacesTheFileKeepingItsPermissionsAndALinkToIt)
{
    MakeBuffer(4, 1, 10, 0.25f);
    const std::string target = dir.file("target.wav").string();
    const std::string link = dir.file("link.wav").string();
    for (const int leaveOpen : {0, 1}) {
        SCOPED_TRACE(leaveOpen ? "kept open" : "closed at once");
        al_test::writeFileBytes(target, 1400);
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);

        Perform("/b_write", {4, link, "wav", "float", -1, 0, leaveOpen});
        EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}}));
        Perform("/b_close", {4});
        Take();
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(al_test::readSoundFile(target).samples, std::vector<float>(10, 0.25f));
        EXPECT_EQ(std::filesystem::status(target).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read);
        EXPECT_EQ(al_test::namesIn(dir.path()), (std::vector<std::string>{"link.wav", "target.wav"}));
    }
}

// A symbolic link at the path stays a link, closed at once or kept open: the file it names is
// written, and a missing one is made where the link points, as a write through the link makes it;
// a link loop is refused with the system's reason. The rename once put the new file in the link's
// place whenever the link named no file.
TEST_F(BufferFileCommands, ALinkAtThePathStaysALinkAndItsFileIsWritten)
{
    namespace fs = std::filesystem;
    MakeBuffer(4, 1, 10, 0.25f);
    fs::create_directory(dir.file("sub"));
    for (const int leaveOpen : {0, 1}) {
        SCOPED_TRACE(leaveOpen ? "kept open" : "closed at once");
        // link.wav -> chain -> sub/made.wav (missing; relative links, each from its own folder), and
        // a link to a link to a missing file by a full path.
        fs::create_symlink("chain", dir.file("link.wav"));
        fs::create_symlink("sub/made.wav", dir.file("chain"));
        fs::create_symlink(dir.file("sub/full.wav"), dir.file("full-link.wav"));
        fs::create_symlink("loop-b", dir.file("loop-a"));
        fs::create_symlink("loop-a", dir.file("loop-b"));
        for (const char* link : {"link.wav", "full-link.wav"}) {
            Perform("/b_write", {4, dir.file(link).string(), "wav", "float", -1, 0, leaveOpen});
            EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}})) << link;
            Perform("/b_close", {4});
            Take();
        }
        EXPECT_TRUE(fs::is_symlink(dir.file("link.wav")));
        EXPECT_TRUE(fs::is_symlink(dir.file("chain")));
        EXPECT_TRUE(fs::is_symlink(dir.file("full-link.wav")));
        EXPECT_EQ(al_test::readSoundFile(dir.file("sub/made.wav")).samples, std::vector<float>(10, 0.25f));
        EXPECT_EQ(al_test::readSoundFile(dir.file("sub/full.wav")).samples, std::vector<float>(10, 0.25f));

        const std::string loop = dir.file("loop-a").string();
        Perform("/b_write", {4, loop, "wav", "float", -1, 0, leaveOpen});
        EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_write", "File '" + loop +
                                                              "' could not be opened: System error : Too many "
                                                              "levels of symbolic links.\n", 4}}}));
        EXPECT_EQ(fs::read_symlink(loop), "loop-b");
        EXPECT_EQ(al_test::namesIn(dir.path()),
                  (std::vector<std::string>{"chain", "full-link.wav", "link.wav", "loop-a", "loop-b", "sub"}));
        EXPECT_EQ(al_test::namesIn(dir.file("sub")), (std::vector<std::string>{"full.wav", "made.wav"}));
        for (const char* name :
             {"link.wav", "chain", "full-link.wav", "loop-a", "loop-b", "sub/made.wav", "sub/full.wav"})
            fs::remove(dir.file(name));
    }
}

// The new file's name (".NAME.PID-N.part") may be taken: by a part file that a killed process
// left, whose id a later process can have again (a container's first process). Another name is
// taken then, and the file that is there stays, not being this write's. The name this process
// gives next is learned by watching a first write make its file.
TEST_F(BufferFileCommands, ANewFileWhoseNameIsTakenTakesAnother)
{
    MakeBuffer(4, 1, 10, 0.25f);
    const std::string path = dir.file("taken.wav").string();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    EXPECT_EQ(Perform("/b_write", {4, path, "wav", "float"}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}}));
    alignas(inotify_event) char events[4096];
    const ssize_t length = read(watch, events, sizeof events);
    close(watch);
    ASSERT_GT(length, static_cast<ssize_t>(sizeof(inotify_event)));
    const std::string made = reinterpret_cast<const inotify_event*>(events)->name;
    const std::string prefix = ".taken.wav." + std::to_string(getpid()) + "-";
    ASSERT_EQ(made.rfind(prefix, 0), 0u) << made;
    const unsigned next = static_cast<unsigned>(std::stoul(made.substr(prefix.size()))) + 1;

    std::vector<std::string> names = {"taken.wav"};
    for (unsigned n = next; n < next + 3; ++n) {
        names.push_back(prefix + std::to_string(n) + ".part");
        al_test::writeFileBytes(dir.file(names.back()), 100);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Perform("/b_write", {4, path, "wav", "int16", -1, 0, 1}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}}));
    Perform("/b_close", {4});
    EXPECT_EQ(al_test::readSoundFile(path).samples, std::vector<float>(10, 0.25f));
    EXPECT_EQ(al_test::namesIn(dir.path()), names);
}

// Where the system refuses the rename, the write goes in place, as it always could: a file
// mounted onto the path (as a container mounts a host's file) is written through the mount,
// closed at once or kept open. The rename once failed such a write after the whole new file was
// written. Written in place, the file holds the same bytes as a new file would, whether it held
// more or fewer before: its old bytes are written over, not emptied first, and what lies past the
// new end is cut off (the sizes in its header are the new file's).
TEST_F(BufferFileCommands, AFileMountedAtThePathIsWrittenInPlace)
{
    SndBuf& buf = MakeBuffer(4, 2, 300);
    const SoundFile sound = MakeSound(2, 300);
    std::copy(sound.samples.begin(), sound.samples.end(), buf.data);
    const std::string host = dir.file("host").string();
    const std::string path = dir.file("mounted").string();
    const std::string fresh = dir.file("fresh").string();
    al_test::writeFileBytes(host, 1400);
    al_test::writeFileBytes(path, 0);
    al_test::BindMount mount(host, path);
    if (!mount.mounted())
        GTEST_SKIP() << mount.why();
    const struct {
        const char* header;
        const char* sampleFormat;
    } formats[] = {{"wav", "int24"}, {"aiff", "int16"}, {"flac", "int16"}, {"wav", "float"}};
    for (const auto& f : formats) {
        for (const int leaveOpen : {0, 1}) {
            for (const size_t before : {size_t{10}, size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << f.header << " " << f.sampleFormat << (leaveOpen ? ", kept open" : "")
                                                << ", over " << before << " bytes");
                std::filesystem::remove(fresh);
                al_test::writeFileBytes(host, before);
                for (const std::string& to : {fresh, path}) {
                    Perform("/b_write", {4, to, f.header, f.sampleFormat, -1, 0, leaveOpen});
                    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_write", 4}}}));
                    Perform("/b_close", {4});
                    Take();
                }
                const std::string expected = al_test::readFileBytes(fresh);
                // A float WAV file's peak chunk carries the second it was written in.
                if (std::string(f.sampleFormat) != "float") {
                    EXPECT_TRUE(al_test::readFileBytes(host) == expected) << "not the bytes of a new file";
                }
                EXPECT_EQ(std::filesystem::file_size(host), expected.size());
                EXPECT_EQ(al_test::readSoundFile(host).samples, sound.samples);
                EXPECT_EQ(al_test::namesIn(dir.path()), (std::vector<std::string>{"fresh", "host", "mounted"}));
            }
        }
    }
}

// Another user's file that anyone may write, in a folder with the sticky bit (as /tmp): the
// system lets no other user rename onto it, so it is written in place, as before. Run as an
// unprivileged user in a child process, the file another's.
TEST_F(BufferFileCommands, AnotherUsersFileInAStickyFolderIsWrittenInPlace)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root, to write as one user into another user's file";
    namespace fs = std::filesystem;
    MakeBuffer(4, 1, 10, 0.25f);
    const fs::path sticky = dir.file("sticky");
    const std::string path = (sticky / "theirs.wav").string();
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    al_test::writeFileBytes(path, 1400);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    ASSERT_EQ(chown(path.c_str(), 65533, 65533), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const bool written =
            Perform("/b_write", {4, path, "wav", "float"}) == 0 && Take() == Replies{{"/done", {"/b_write", 4}}};
        _exit(written ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no unprivileged user, 3: not answered /done";
    EXPECT_EQ(al_test::readSoundFile(path).samples, std::vector<float>(10, 0.25f));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65533u) << "the file itself was written, still its owner's";
    EXPECT_EQ(al_test::namesIn(sticky), std::vector<std::string>{"theirs.wav"});
}

// Where the folder takes no new file but its file may be written, the file is written in place,
// as before; a file the server's user may not write is refused as before, not replaced. Run as an
// unprivileged user (root may write anything), in a child process.
TEST_F(BufferFileCommands, AFolderThatTakesNoNewFileHasItsFileWrittenInPlaceAndAReadOnlyFileIsKept)
{
    MakeBuffer(4, 1, 10, 0.25f);
    namespace fs = std::filesystem;
    const fs::path closed = dir.file("closed");
    const fs::path open = dir.file("open");
    fs::create_directory(closed);
    fs::create_directory(open);
    const std::string inPlace = (closed / "in.wav").string();
    const std::string readOnly = (open / "ro.wav").string();
    al_test::writeFileBytes(inPlace, 1400);
    const std::string kept = al_test::writeFileBytes(readOnly, 1400);
    fs::permissions(inPlace, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(closed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open, fs::perms::all);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        if (::access(closed.c_str(), W_OK) == 0)
            _exit(3);  // the folder would take a new file after all
        const bool written = Perform("/b_write", {4, inPlace, "wav", "float"}) == 0 &&
                             Take() == Replies{{"/done", {"/b_write", 4}}} &&
                             al_test::readSoundFile(inPlace).samples == std::vector<float>(10, 0.25f);
        const Replies refused = {{"/fail", {"/b_write", "File '" + readOnly +
                                                            "' could not be opened: System error : Permission denied.\n", 4}}};
        const bool refusedAsBefore = Perform("/b_write", {4, readOnly, "wav", "float"}) == 0 && Take() == refused &&
                                     al_test::namesIn(open) == std::vector<std::string>{"ro.wav"};
        _exit(written ? (refusedAsBefore ? 0 : 5) : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no unprivileged user, 3: the folder takes new files, 4: not written in "
                                         "place, 5: the read-only file not refused as before";
    EXPECT_EQ(al_test::readFileBytes(readOnly), kept);
    fs::permissions(closed, fs::perms::owner_all);
}

// A disk that fills up during the write (here a file size limit, which fails it the same way):
// the client hears that the file is not whole, with the system's reason, not "/done", and the file
// that was at the path stays as it was, which the log says. In every format: libsndfile's FLAC
// encoder writes its last block only while the file is closed, and the closing does not report
// that write failing.
TEST_F(BufferFileCommands, AWriteTheDiskCannotHoldAnswersFailWithTheSystemsReasonAndKeepsTheFile)
{
    const struct {
        const char* what;
        const char* header;
        const char* sampleFormat;
        int32_t frames;
        rlim_t limit;
    } cases[] = {
        {"wav: 80 kB of float samples", "wav", "float", 20000, 16 * 1024},
        {"flac: blocks written during the write", "flac", "int16", 20000, 16 * 1024},
        {"flac: its only block, written while closing", "flac", "int16", 4000, 2048},
    };
    for (const auto& c : cases) {
        SndBuf& buf = MakeBuffer(4, 1, c.frames);
        // Noise: FLAC keeps it at nearly its 16-bit size.
        uint32_t seed = 1;
        for (int32_t i = 0; i < c.frames; ++i)
            buf.data[i] = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
        const std::string path = dir.file(std::string("full.") + c.header).string();
        const std::string before = al_test::writeFileBytes(path, 1400);
        const Replies expected = {{"/fail", {"/b_write", "File '" + path + "' could not be written: File too large\n", 4}}};
        const std::string untouched = "File '" + path + "' is left as it was before the write.\n";
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            const bool answered = Perform("/b_write", {4, path, c.header, c.sampleFormat}) == 0 && Take() == expected;
            const bool logged = std::find(log.all().begin(), log.all().end(), untouched) != log.all().end();
            _exit(answered && logged ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child) << c.what;
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the write killed the process";
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": answered other than " << ::testing::PrintToString(expected)
                                          << ", or logged nothing of the file";
        EXPECT_EQ(al_test::readFileBytes(path), before) << c.what;
        EXPECT_EQ(al_test::namesIn(dir.path()), std::vector<std::string>{std::filesystem::path(path).filename().string()})
            << c.what << ": the new file is not left behind";
        std::filesystem::remove(path);
    }
}

// Every file command runs on the audio thread: a path that is a FIFO must be refused at once
// (opening one waits for a writer, holding every client), as must a directory or a device.
TEST_F(BufferFileCommands, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting)
{
    al_test::Fifo fifo(dir.file("pipe.wav"));
    const std::string directory = dir.path().string();
    const std::string wav = Write("in.wav", MakeSound(1, 10));
    for (const std::string& path : {fifo.path(), directory, std::string("/dev/null")}) {
        const std::string text = "File '" + path + "' could not be opened: not a regular file\n";
        const struct {
            const char* command;
            std::vector<Arg> args;
        } cases[] = {
            {"/b_allocRead", {6, path}},
            {"/b_allocReadChannel", {6, path, 0, 0, 0}},
            {"/b_read", {6, path}},
            {"/b_readChannel", {6, path, 0, -1, 0, 0, 0}},
            {"/b_write", {6, path, "wav", "float"}},
        };
        for (const auto& c : cases) {
            MakeBuffer(6, 1, 10, 3.f);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Perform(c.command, c.args), 0) << c.command << " " << path;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.command << " " << path;
            EXPECT_EQ(Take(), (Replies{{"/fail", {c.command, text, 6}}})) << c.command << " " << path;
            EXPECT_EQ(Samples(6), std::vector<float>(10, 3.f)) << c.command << " " << path;
        }
    }
    EXPECT_FALSE(fifo.released()) << "a command waited on the FIFO";
    EXPECT_EQ(std::filesystem::status(fifo.path()).type(), std::filesystem::file_type::fifo);

    // A regular file is still read, and written over.
    MakeBuffer(6, 1, 10);
    EXPECT_EQ(Perform("/b_read", {6, wav}), 0);
    EXPECT_EQ(Perform("/b_write", {6, wav, "wav", "float"}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_read", 6}}, {"/done", {"/b_write", 6}}}));
    EXPECT_EQ(al_test::readSoundFile(wav).samples, FramesOf(MakeSound(1, 10), 0, 10));
}

} // namespace
