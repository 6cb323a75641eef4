#include "synth/server/BufferFileCommands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sndfile.h>
#include <unistd.h>

#include "synth/common/AlLog.h"
#include "synth/common/ReplyText.h"
#include "synth/server/BufferCommand.h"
#include "synth/server/CompletionSlot.h"
#include "synth/server/HeldFiles.h"
#include "synth/server/KeptSoundFiles.h"
#include "synth/server/RegularFile.h"
#include "synth/server/SoundFileOutput.h"

std::atomic<NativeSampleLoadFunc> gNativeSampleLoad{nullptr};

namespace {

constexpr int kMaxChannelList = 32;

constexpr const char* kChannelMismatch = "Channel mismatch. File '%s' has %d channels. Buffer has %d channels.\n";
constexpr const char* kChannelOutOfRange = "Channel index out of range.\n";
constexpr const char* kBufferStartOutOfRange = "Buffer start frame %d out of range.\n";
constexpr const char* kBufferWithoutData = "Buffer %d has no sample memory.\n";
// Logged after a "/b_write" failure: what the file holds of what was asked.
constexpr const char* kBufferFileKeeps = "File '%s' keeps the %lld bytes written before the failure.\n";
constexpr const char* kBufferFileUntouched = "File '%s' is left as it was before the write.\n";

// A path as a failure text quotes it. One too long to name any file (PATH_MAX) loses its middle,
// so that the text, with the reason after the path, fits one reply.
struct QuotedPath {
    char text[PATH_MAX];
};

// What a file command reads first: the buffer number and the path, which must be a string.
class FileCommand : public BufferCommand {
public:
    FileCommand(World* world, ReplyAddress* reply, const char* name) : BufferCommand(world, reply), mName(name) {}

    ~FileCommand() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
    }

protected:
    int32_t ReadBufIndexAndPath(al_msg_iter& msg)
    {
        if (int32_t err = ReadBufIndex(msg))
            return err;
        const char* path = Msg_GetText(msg);
        if (!path)
            return kAL_Err_WrongArgType;
        mFilename = CopyText(path);
        return mFilename ? kAL_Err_None : kAL_Err_OutOfRealTimeMemory;
    }

    // Answers "/fail" with the formatted text and the buffer number, logs it, and ends the command.
    template <class... Args>
    bool Fail(const char* format, Args... args)
    {
        Buffer_SendFailure(&mReplyAddress, mName, mBufIndex, format, args...);
        return false;
    }

    // Keeps the file open in the buffer's record, or closes it; a file the record held before is
    // closed either way.
    void KeepOrClose(SNDFILE* file, bool keep)
    {
        World_CloseBufferFile(mWorld, mBufIndex);
        if (keep)
            Nrt()->sndFile = file;
        else
            sf_close(file);
    }

    const char* Quote(QuotedPath& room) const
    {
        cutMiddleToFit(mFilename, sizeof room.text - 1, room.text);
        return room.text;
    }

public:
    const char* mName;
    char* mFilename = nullptr;
};

// The channel list of the channel commands: which file channel goes into each buffer channel.
class AL_BufReadCommand : public FileCommand {
public:
    // Only the channel forms of the commands take a channel list.
    AL_BufReadCommand(World* world, ReplyAddress* reply, const char* name, bool takesChannels)
        : FileCommand(world, reply, name), mTakesChannels(takesChannels)
    {
    }

protected:
    // The last arguments: the channel list of a channel form, then the completion message.
    int32_t ReadChannelsAndCompletion(al_msg_iter& msg)
    {
        if (mTakesChannels)
            InitChannels(msg);
        return ReadCompletionMsg(msg);
    }

    // The run of number arguments that follows, each read as an int; indices beyond the first 32
    // are read and dropped.
    void InitChannels(al_msg_iter& msg)
    {
        mNumChannels = 0;
        while (msg.tags && msg.remain() > 0 && msg.nextIsNumber()) {
            const int32_t channel = msg.geti();
            if (mNumChannels < kMaxChannelList)
                mChannels[mNumChannels++] = channel;
        }
    }

    // Opens the file for reading; null, after answering "/fail", when it can't be opened or the
    // channel list names a channel the file lacks.
    SNDFILE* OpenForReading(SF_INFO* info)
    {
        *info = SF_INFO{};
        char why[256];
        SNDFILE* file = RegularFile_OpenSound(mFilename, FileAccess::Read, info, why, sizeof why);
        if (!file) {
            QuotedPath quoted;
            Fail(kBufferFileOpenFailed, Quote(quoted), why);
            return nullptr;
        }
        if (!CheckChannels(info->channels)) {
            sf_close(file);
            Fail(kChannelOutOfRange);
            return nullptr;
        }
        return file;
    }

    // A negative index passes: it reads as a silent channel.
    bool CheckChannels(int32_t fileChannels) const
    {
        return std::all_of(mChannels, mChannels + mNumChannels, [&](int32_t c) { return c < fileChannels; });
    }

    // Reads frames of the file and copies the listed channels into dest, one frame every
    // mNumChannels samples. The file's frames pass through a scratch block; without one nothing
    // is read.
    void ReadChannels(SNDFILE* file, float* dest, int32_t fileChannels, int64_t frames)
    {
        const size_t scratchSamples = static_cast<size_t>(frames) * static_cast<size_t>(fileChannels);
        auto* scratch = static_cast<float*>(std::malloc(scratchSamples * sizeof(float)));
        if (!scratch)
            return;
        sf_readf_float(file, scratch, frames);
        CopyChannels(dest, scratch, fileChannels, frames);
        std::free(scratch);
    }

    void CopyChannels(float* dest, const float* scratch, int32_t fileChannels, int64_t frames) const
    {
        for (int64_t f = 0; f < frames; ++f) {
            const float* in = scratch + f * fileChannels;
            float* out = dest + f * mNumChannels;
            for (int32_t i = 0; i < mNumChannels; ++i)
                out[i] = mChannels[i] >= 0 ? in[mChannels[i]] : 0.f;
        }
    }

    // Channels each frame of the buffer receives: the list's length, or every channel of the file.
    int32_t ChannelsPerFrame(int32_t fileChannels) const { return mNumChannels > 0 ? mNumChannels : fileChannels; }

    // Reads frames into dest, directly or through the channel list.
    void ReadFrames(SNDFILE* file, float* dest, int32_t fileChannels, int64_t frames)
    {
        if (mNumChannels > 0)
            ReadChannels(file, dest, fileChannels, frames);
        else
            sf_readf_float(file, dest, frames);
    }

public:
    int32_t mNumChannels = 0;
    int32_t mChannels[kMaxChannelList]{};
    bool mTakesChannels;
};

// First frame of the file to read: within 0 .. the file's frames.
int64_t ClampFileStart(int32_t start, int64_t fileFrames) { return std::clamp<int64_t>(start, 0, fileFrames); }

// "/b_allocRead" and "/b_allocReadChannel": a buffer sized to the file (or a part of it) and
// filled from it. Only the channel form takes a channel list.
class BufAllocReadChannelCmd : public AL_BufReadCommand {
public:
    BufAllocReadChannelCmd(World* world, ReplyAddress* reply, const char* name = "/b_allocReadChannel",
                           bool takesChannels = true)
        : AL_BufReadCommand(world, reply, name, takesChannels)
    {
    }

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (int32_t err = ReadBufIndexAndPath(msg))
            return err;
        mFileOffset = CompletionSlot_OptionalInt(msg, 0);
        mNumFrames = CompletionSlot_OptionalInt(msg, 0);
        return ReadChannelsAndCompletion(msg);
    }

    bool Stage2() override
    {
        SF_INFO info;
        SNDFILE* file = OpenForReading(&info);
        if (!file)
            return false;
        const int64_t start = ClampFileStart(mFileOffset, info.frames);
        int64_t frames = mNumFrames;
        if (frames <= 0 || start + frames > info.frames)
            frames = info.frames - start;

        SndBuf* buf = Nrt();
        const auto bufFrames = static_cast<int32_t>(std::min<int64_t>(frames, std::numeric_limits<int32_t>::max()));
        if (!AllocNewSamples(buf, ChannelsPerFrame(info.channels), bufFrames, info.samplerate)) {
            // Nothing to read, or no room for it: the buffer stays as it was and the client is
            // told, since a "/done" would announce contents that are not there.
            sf_close(file);
            return Fail("%s", kBufferAllocationFailed);
        }
        sf_seek(file, start, SEEK_SET);
        ReadFrames(file, buf->data, info.channels, bufFrames);
        mSndBuf = *buf;
        sf_close(file);
        return true;
    }

    bool Stage3() override { return InstallAndComplete(mSndBuf); }

    void Stage4() override { ReleaseOldSamplesAndAnswer(mName); }

    SndBuf mSndBuf{};
    int32_t mFileOffset = 0;
    int32_t mNumFrames = 0;
};

class BufAllocReadCmd : public BufAllocReadChannelCmd {
public:
    BufAllocReadCmd(World* world, ReplyAddress* reply) : BufAllocReadChannelCmd(world, reply, "/b_allocRead", false) {}
};

// "/b_read" and "/b_readChannel": frames of a file into an existing buffer, from a buffer start
// frame on. The buffer's channels must match what each frame receives, so no frame is written
// past the buffer's samples.
class BufReadChannelCmd : public AL_BufReadCommand {
public:
    BufReadChannelCmd(World* world, ReplyAddress* reply, const char* name = "/b_readChannel", bool takesChannels = true)
        : AL_BufReadCommand(world, reply, name, takesChannels)
    {
    }

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (int32_t err = ReadBufIndexAndPath(msg))
            return err;
        mFileOffset = CompletionSlot_OptionalInt(msg, 0);
        mNumFrames = CompletionSlot_OptionalInt(msg, -1);
        mBufOffset = CompletionSlot_OptionalInt(msg, 0);
        mLeaveFileOpen = CompletionSlot_OptionalInt(msg, 0) != 0;
        return ReadChannelsAndCompletion(msg);
    }

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        if (mBufOffset < 0)
            return Fail(kBufferStartOutOfRange, mBufOffset);
        const int64_t room = int64_t{buf->frames} - mBufOffset;
        if (room <= 0)
            return true;
        if (!buf->data)
            return Fail(kBufferWithoutData, mBufIndex);

        SF_INFO info;
        SNDFILE* file = OpenForReading(&info);
        if (!file)
            return false;
        // The text names the file's own channel count, also when a channel list is what differs.
        const int32_t perFrame = ChannelsPerFrame(info.channels);
        if (perFrame != buf->channels) {
            sf_close(file);
            QuotedPath quoted;
            return Fail(kChannelMismatch, Quote(quoted), info.channels, buf->channels);
        }

        const int64_t start = ClampFileStart(mFileOffset, info.frames);
        int64_t frames = mNumFrames;
        if (frames < 0 || start + frames > info.frames)
            frames = info.frames - start;
        frames = std::min(frames, room);
        sf_seek(file, start, SEEK_SET);
        if (frames > 0)
            ReadFrames(file, buf->data + int64_t{mBufOffset} * perFrame, info.channels, frames);

        KeepOrClose(file, mLeaveFileOpen);
        mFileSampleRate = info.samplerate;
        mOpened = true;
        return true;
    }

    bool Stage3() override
    {
        SndBuf* rt = Rt();
        if (mOpened)
            rt->sampleRate = mFileSampleRate;
        if (mLeaveFileOpen) {
            rt->mask = -1;
            rt->mask1 = -1;
        }
        return CountWriteAndComplete();
    }

    void Stage4() override { SendDoneWithIntValue(mName, mBufIndex); }

    int32_t mFileOffset = 0;
    int32_t mNumFrames = -1;
    int32_t mBufOffset = 0;
    bool mLeaveFileOpen = false;
    double mFileSampleRate = 0.0;
    bool mOpened = false;
};

class BufReadCmd : public BufReadChannelCmd {
public:
    BufReadCmd(World* world, ReplyAddress* reply) : BufReadChannelCmd(world, reply, "/b_read", false) {}
};

// A buffer's sample rate as the whole number a file header holds; one outside int's range,
// or not a number, is no rate a file can carry.
int SampleRateForFile(double sampleRate)
{
    if (!(sampleRate >= 0.0) || sampleRate >= static_cast<double>(std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(sampleRate);
}

class BufWriteCmd : public FileCommand {
public:
    BufWriteCmd(World* world, ReplyAddress* reply) : FileCommand(world, reply, "/b_write") {}

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (int32_t err = ReadBufIndexAndPath(msg))
            return err;
        const char* header = Msg_GetText(msg);
        const char* sampleFormat = Msg_GetText(msg);
        if (sndfileFormatInfoFromStrings(&mFileInfo, header ? header : "aiff", sampleFormat ? sampleFormat : "int16") != 0)
            return kAL_Err_Failed;
        mNumFrames = CompletionSlot_OptionalInt(msg, -1);
        mBufOffset = CompletionSlot_OptionalInt(msg, 0);
        mLeaveFileOpen = CompletionSlot_OptionalInt(msg, 0) != 0;
        return ReadCompletionMsg(msg);
    }

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        if (mBufOffset < 0)
            return Fail(kBufferStartOutOfRange, mBufOffset);
        // A buffer never allocated (or freed) has no channels, which no file can have: refused
        // here rather than by libsndfile's "Format not recognised".
        if ((!buf->data && buf->frames > 0) || buf->channels <= 0)
            return Fail(kBufferWithoutData, mBufIndex);
        // A first frame at or past the end names no frame of the buffer: refused before the path is
        // touched, as a negative one is. Frames 0 from a first frame within it write a file of none.
        if (mBufOffset >= buf->frames)
            return Fail(kBufferStartOutOfRange, mBufOffset);

        mFileInfo.samplerate = SampleRateForFile(buf->sampleRate);
        mFileInfo.channels = buf->channels;
        int64_t frames = mNumFrames;
        if (frames < 0 || frames > buf->frames)
            frames = buf->frames;
        frames = std::max<int64_t>(0, std::min<int64_t>(frames, int64_t{buf->frames} - mBufOffset));
        const float* samples = frames > 0 ? buf->data + int64_t{mBufOffset} * buf->channels : nullptr;
        // Put in its place, or written over, the file another write holds open (the recording, a
        // buffer's "/b_write" left open) would go on into a file no longer at the path, lost when
        // it is closed, or break. The file this buffer holds is its own to write again: closed
        // first, whole, so that nothing its closing writes lands in the new file.
        int32_t holder = 0;
        if (HeldFiles_HolderOf(mFilename, &holder)) {
            if (holder != mBufIndex) {
                char why[128];
                HeldFiles_DescribeHolder(holder, why, sizeof why);
                QuotedPath quoted;
                return Fail(kBufferFileOpenFailed, Quote(quoted), why);
            }
            World_CloseBufferFile(mWorld, mBufIndex);
        }
        return mLeaveFileOpen ? WriteKeepingOpen(samples, frames) : WriteWhole(samples, frames);
    }

    // Opens the sound file on fd (-1: only measures) with clipping on, and writes its header at
    // once: libsndfile writes a FLAC file's only with its first frames, and a file of none would
    // be left empty, which no reader opens. False, with libsndfile's reason, when it refuses.
    bool OpenOutput(SoundFileOutput* out, int fd, char* why, size_t whyCapacity)
    {
        SF_INFO info = mFileInfo;
        if (!SoundFileOutput_Open(out, fd, &info, why, whyCapacity))
            return false;
        sf_command(out->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        SoundFileOutput_WriteHeader(out);
        return true;
    }

    // Reserves the room for the whole new file, what libsndfile writes as it is closed included (its
    // length found by writing it once to nowhere) into `room`: before a write in place touches a
    // byte of the file, so that a disk without it leaves the file whole; and for a file kept open,
    // so that its closing finds the room. False, with the descriptor closed and "/fail"
    // answered, when it is not there.
    bool ReserveRoom(int fd, const float* samples, int64_t frames, QuotedPath& quoted, int64_t* room)
    {
        char why[256];
        SoundFileOutput measure;
        if (!OpenOutput(&measure, -1, why, sizeof why)) {
            ::close(fd);
            return Fail(kBufferFileOpenFailed, Quote(quoted), why);
        }
        SoundFileOutput_Write(&measure, samples, frames);
        SoundFileOutput_Close(&measure);
        *room = measure.bytesKept;
        const int refused = RegularFile_Reserve(fd, measure.bytesKept);
        if (refused == 0)
            return true;
        ::close(fd);
        Fail(kBufferFileWriteFailed, Quote(quoted), std::strerror(refused));
        al_log(kBufferFileUntouched, quoted.text);
        return false;
    }

    // Answers a write that failed once the file was open, and logs what the file at the path holds:
    // only a file written in place holds part of the write.
    bool FailWriting(const char* why, bool inPlace, int64_t bytesKept, QuotedPath& quoted)
    {
        Fail(kBufferFileWriteFailed, Quote(quoted), why);
        if (inPlace)
            al_log(kBufferFileKeeps, quoted.text, static_cast<long long>(bytesKept));
        else
            al_log(kBufferFileUntouched, quoted.text);
        return false;
    }

    // The file is written and closed here, and only a file the disk took whole is answered
    // "/done": libsndfile writes a FLAC file's last block only while closing it. It is written
    // beside the file it replaces and takes its place only then, so a write that fails leaves
    // what was at the path as it was.
    bool WriteWhole(const float* samples, int64_t frames)
    {
        char why[256];
        QuotedPath quoted;
        const auto write = [&](int fd, bool inPlace) {
            int64_t room = 0;
            if (inPlace && !ReserveRoom(fd, samples, frames, quoted, &room))
                return false;
            SoundFileOutput out;
            if (!OpenOutput(&out, fd, why, sizeof why))
                return Fail(kBufferFileOpenFailed, Quote(quoted), why);
            // The file the buffer kept open went with what the buffer held before.
            World_CloseBufferFile(mWorld, mBufIndex);
            SoundFileOutput_Write(&out, samples, frames);
            if (SoundFileOutput_Close(&out))
                return true;
            return FailWriting(SoundFileOutput_Failure(&out), inPlace, out.bytesKept, quoted);
        };
        // The write closes its file before it returns: nothing is left to abandon.
        const ReplacingWrite result =
            RegularFile_WriteReplacing(mFilename, ReasonWording::Sound, why, sizeof why, write, [] {});
        return AnswerReplacingWrite(result, why, quoted);
    }

    // A file kept open in the buffer's record is closed by a later command, which writes what
    // libsndfile still holds (KeptSoundFiles.h); this one answers for the frames it handed over,
    // which the header counts by then. The file takes the place of the one at the path once they
    // are handed over, and is held (HeldFiles.h) until it is closed, so that no other write takes
    // its place meanwhile: its slot is claimed first, and a file that could not be held is not
    // written. Its room, closing included, is reserved before a byte is written; older bytes past
    // the frames of a file written in place are cut off or written over with zeros (the room the
    // closing is to take), so that they never read as the new file's.
    bool WriteKeepingOpen(const float* samples, int64_t frames)
    {
        QuotedPath quoted;
        SoundFileOutput* out = KeptSoundFile_Claim(mBufIndex);
        // The file this buffer keeps open would be closed once the new one is written; with every
        // slot taken it is closed first, whole, and gives its slot to the new one.
        if (!out && Nrt()->sndFile) {
            World_CloseBufferFile(mWorld, mBufIndex);
            out = KeptSoundFile_Claim(mBufIndex);
        }
        if (!out)
            return Fail(kBufferFileOpenFailed, Quote(quoted), kHeldFilesFull);
        char why[256];
        const auto write = [&](int fd, bool inPlace) {
            int64_t room = 0;
            if (!ReserveRoom(fd, samples, frames, quoted, &room))
                return false;
            if (!OpenOutput(out, fd, why, sizeof why))
                return Fail(kBufferFileOpenFailed, Quote(quoted), why);
            SoundFileOutput_Write(out, samples, frames);
            if (!SoundFileOutput_Failure(out) && SoundFileOutput_WriteHeader(out) &&
                SoundFileOutput_ClearPastEnd(out, room))
                return true;
            // Its text lives in the record, which the closing keeps.
            SoundFileOutput_Close(out);
            return FailWriting(SoundFileOutput_Failure(out), inPlace, out->bytesKept, quoted);
        };
        const auto abandon = [&] { SoundFileOutput_Close(out); };
        const ReplacingWrite result =
            RegularFile_WriteReplacing(mFilename, ReasonWording::Sound, why, sizeof why, write, abandon);
        if (!AnswerReplacingWrite(result, why, quoted)) {
            KeptSoundFile_Abandon(out);
            return false;
        }
        KeepOrClose(out->file, true);
        KeptSoundFile_Hold(out);
        return true;
    }

    // Answers a replacing write that did not reach the file's writing; a write that did has
    // answered its own failure.
    bool AnswerReplacingWrite(ReplacingWrite result, const char* why, QuotedPath& quoted)
    {
        switch (result) {
        case ReplacingWrite::Written:
            return true;
        case ReplacingWrite::NotOpened:
            return Fail(kBufferFileOpenFailed, Quote(quoted), why);
        case ReplacingWrite::NotPlaced:
            return Fail(kBufferFileWriteFailed, Quote(quoted), why);
        case ReplacingWrite::NotWritten:
            break;
        }
        return false;
    }

    bool Stage3() override
    {
        RunCompletionMsg();
        return true;
    }

    void Stage4() override { SendDoneWithIntValue(mName, mBufIndex); }

    SF_INFO mFileInfo{};
    int32_t mNumFrames = -1;
    int32_t mBufOffset = 0;
    bool mLeaveFileOpen = false;
};

} // namespace

int32_t meth_b_allocRead(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    // The arguments as the command object reads them, the completion slot last.
    al_msg_iter msg(size, args);
    const int32_t bufnum = msg.geti();
    const char* path = Msg_GetText(msg);
    const int32_t startFrame = CompletionSlot_OptionalInt(msg, 0);
    const int32_t numFrames = CompletionSlot_OptionalInt(msg, 0);
    const CompletionSlot completion = CompletionSlot_Read(msg);
    // The loader reads the file on its own thread and answers for the buffer itself, performing
    // the completion message once the buffer holds the file; only without a loader (or a path)
    // does the audio thread read the file.
    const NativeSampleLoadFunc load = gNativeSampleLoad.load(std::memory_order_acquire);
    if (path && load && load(world, bufnum, path, startFrame, numFrames, reply, completion))
        return kAL_Err_None;
    return SequencedCommand_Start<BufAllocReadCmd>(world, size, args, reply);
}

int32_t meth_b_allocReadChannel(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufAllocReadChannelCmd>(world, size, args, reply);
}

int32_t meth_b_read(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufReadCmd>(world, size, args, reply);
}

int32_t meth_b_readChannel(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufReadChannelCmd>(world, size, args, reply);
}

int32_t meth_b_write(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufWriteCmd>(world, size, args, reply);
}
