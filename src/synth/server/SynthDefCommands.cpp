#include "synth/server/SynthDefCommands.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "synth/common/AlLog.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/common/ReplyText.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefLibrary.h"
#include "synth/server/NameKey.h"
#include "synth/server/Replies.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

namespace {

// Room in a "/fail" reply for everything but its reason and a path it quotes: the address, the
// type tags and the command's name.
constexpr size_t kFailureOverhead = 64;

// Holds the definitions read in the work stage until the real-time stage defines them; a
// command that ends before that frees what it read.
class DefineSynthDefsCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;
    ~DefineSynthDefsCmd() override { GraphDef_FreeList(mDefs, nullptr); }

    // A load that the library could not take whole is no success: the sender hears which names
    // are missing and why, instead of a "/done" that the synths made afterwards would belie.
    // What was defined stays defined; the completion message does not run.
    bool Stage3() override
    {
        GraphDef* defs = mDefs;
        mDefs = nullptr;
        GraphDefRefusals refused;
        GraphDef_Define(mWorld, defs, &refused);
        if (!refused.empty()) {
            Refuse(refused);
            return false;
        }
        RunCompletionMsg();
        return true;
    }

protected:
    // "/fail" for the names the library refused.
    virtual void Refuse(const GraphDefRefusals& refused) = 0;

    std::string RefusalReason(const GraphDefRefusals& refused, size_t quotedBytes) const
    {
        const size_t room = kReplyPacketSize - kFailureOverhead;
        return GraphDefRefusals_Reason(refused, mWorld->hw->mGraphDefTable->mMaxItems,
                                       quotedBytes < room - kCut.size() ? room - quotedBytes : kCut.size());
    }

    GraphDef* mDefs = nullptr;
};

class RecvSynthDefCmd : public DefineSynthDefsCmd {
public:
    using DefineSynthDefsCmd::DefineSynthDefsCmd;
    ~RecvSynthDefCmd() override
    {
        if (mBuffer)
            World_Free(mWorld, mBuffer);
    }

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        int32_t length = 0;
        const char* bytes = ReadMessageBytes(msg, &length);
        if (!bytes || length <= 0) {
            al_log("ERROR /d_recv: synthdef data is empty");
            return kAL_Err_WrongArgType;
        }
        mBuffer = CopyToPool(bytes, static_cast<size_t>(length));
        if (!mBuffer)
            return kAL_Err_OutOfRealTimeMemory;
        mSize = length;
        return ReadCompletionMsg(msg);
    }

    bool Stage2() override
    {
        mDefs = GraphDef_Recv(mWorld, mBuffer, static_cast<size_t>(mSize), nullptr, &mErrorText);
        if (!mDefs) {
            SendFailure(&mReplyAddress, "/d_recv", mErrorText.empty() ? "failed to load synthdef" : mErrorText.c_str());
            return false;
        }
        return true;
    }

    void Stage4() override { SendDone("/d_recv"); }

protected:
    void Refuse(const GraphDefRefusals& refused) override
    {
        SendFailure(&mReplyAddress, "/d_recv", RefusalReason(refused, 0).c_str());
    }

private:
    char* mBuffer = nullptr;
    int32_t mSize = 0;
    std::string mErrorText;
};

// "/d_load" and "/d_loadDir": a path, then the completion message.
class LoadSynthDefPathCmd : public DefineSynthDefsCmd {
public:
    using DefineSynthDefsCmd::DefineSynthDefsCmd;
    ~LoadSynthDefPathCmd() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
    }

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        const char* path = msg.gets();
        if (!path)
            return kAL_Err_WrongArgType;
        mFilename = CopyText(path);
        if (!mFilename)
            return kAL_Err_OutOfRealTimeMemory;
        return ReadCompletionMsg(msg);
    }

protected:
    // "/fail" with the path itself and the reason, and the log line, whose format takes the path
    // and may take the reason after it.
    bool Fail(const char* command, const std::string& reason, const char* logFormat)
    {
        SendFailureWithReason(&mReplyAddress, command, mFilename, reason.c_str());
        al_log(logFormat, mFilename, reason.c_str());
        return false;
    }

    // The refused names were logged one by one as the library refused them.
    void Refuse(const GraphDefRefusals& refused) override
    {
        const std::string reason = RefusalReason(refused, std::strlen(mFilename));
        SendFailureWithReason(&mReplyAddress, Command(), mFilename, reason.c_str());
    }

    virtual const char* Command() const = 0;

    char* mFilename = nullptr;
};

// A load that found SynthDef files and read none of them says what was wrong with them.
constexpr const char* kNoneLoaded = "Could not load SynthDefs from '%s': %s\n";

class LoadSynthDefCmd : public LoadSynthDefPathCmd {
public:
    using LoadSynthDefPathCmd::LoadSynthDefPathCmd;

    bool Stage2() override
    {
        GraphDefLoadReport report;
        mDefs = GraphDef_LoadGlob(mWorld, mFilename, nullptr, &report);
        if (mDefs)
            return true;
        // Nothing under the path at all: there was nothing to open.
        const char* log = report.matched == 0 ? "File '%s' could not be opened\n" : kNoneLoaded;
        return Fail("/d_load", GraphDefLoadReport_Reason(report), log);
    }

    void Stage4() override { SendDone("/d_load"); }

protected:
    const char* Command() const override { return "/d_load"; }
};

class LoadSynthDefDirCmd : public LoadSynthDefPathCmd {
public:
    using LoadSynthDefPathCmd::LoadSynthDefPathCmd;

    bool Stage2() override
    {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(mFilename, error);
        if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none)
            return Fail("/d_loadDir", "directory does not exist",
                        "Could not load synthdefs. Directory '%s' does not exist\n");
        GraphDefLoadReport report;
        mDefs = GraphDef_LoadDir(mWorld, mFilename, nullptr, &report);
        if (mDefs)
            return true;
        if (report.synthDefFiles == 0)
            return Fail("/d_loadDir", "no SynthDef file in the directory",
                        "No synthdefs found in directory: '%s'\n");
        return Fail("/d_loadDir", GraphDefLoadReport_Reason(report), kNoneLoaded);
    }

    void Stage4() override { SendDone("/d_loadDir"); }

protected:
    const char* Command() const override { return "/d_loadDir"; }
};

// A SynthDef's name in key form: up to 255 characters and the zero fill.
using DefNameKey = int32_t[sizeof(NodeDef::mName) / sizeof(int32_t)];

}  // namespace

int32_t meth_d_recv(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<RecvSynthDefCmd>(world, size, args, reply);
}

int32_t meth_d_load(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<LoadSynthDefCmd>(world, size, args, reply);
}

int32_t meth_d_loadDir(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<LoadSynthDefDirCmd>(world, size, args, reply);
}

int32_t meth_d_free(World* world, int32_t size, char* args, ReplyAddress*)
{
    al_msg_iter msg(size, args);
    while (msg.remain() > 0) {
        if (msg.tags && msg.nextTag() == 0)
            break;  // bytes that no tag describes
        if (msg.tags && msg.nextTag() != 's')
            return kAL_Err_SynthDefNotFound;
        const char* name = msg.gets();
        if (!name)
            break;  // a text without its end: nothing more can be read
        DefNameKey key = {};
        if (std::strlen(name) >= sizeof key)
            continue;  // longer than any definition's name
        str4cpy(key, name);
        if (int32_t err = GraphDef_Remove(world, key))
            return err;
    }
    return kAL_Err_None;
}

int32_t meth_d_freeAll(World* world, int32_t, char*, ReplyAddress*)
{
    World_FreeAllGraphDefs(world);
    return kAL_Err_None;
}
