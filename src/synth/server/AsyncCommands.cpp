/*
 * Runs server commands as up to four stages in a row on the calling thread, then destroys the
 * command and returns its memory to the world's pool. The base class holds a copy of the reply
 * address and of an optional completion message, which a later stage can perform. Finished reply
 * packets reuse that message copy as their payload. Plug-in and unit commands wrap the caller's
 * stage and clean-up functions in the same sequence, and the unit form also holds a reference on
 * the synth while it runs.
 */
#include "synth/server/AsyncCommands.h"

#include <cstring>
#include <stdexcept>

#include "synth/common/AlLog.h"
#include "synth/common/MsgIter.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/CompletionSlot.h"
#include "synth/server/Graph.h"
#include "synth/server/Replies.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"

AL_SequencedCommand::AL_SequencedCommand(World* world, ReplyAddress* replyAddress)
    : mNextStage(1), mReplyAddress{}, mWorld(world), mMsgSize(0), mMsgData(nullptr)
{
    // The address is copied, so the caller's may go away. Without one, null_reply_func takes its
    // place and stages can reply without testing for a null address.
    if (replyAddress)
        mReplyAddress = *replyAddress;
    else
        mReplyAddress.mReplyFunc = null_reply_func;
}

AL_SequencedCommand::~AL_SequencedCommand()
{
    if (mMsgData)
        World_Free(mWorld, mMsgData);
}

int32_t AL_SequencedCommand::Init(char*, int32_t) { return kAL_Err_None; }
// By default stage 1 passes and stage 2 stops the sequence, so a subclass that overrides Stage3 or
// Stage4 must also return true from each stage before it.
bool AL_SequencedCommand::Stage1() { return true; }
bool AL_SequencedCommand::Stage2() { return false; }
bool AL_SequencedCommand::Stage3() { return false; }
void AL_SequencedCommand::Stage4() {}

// Consumes the command: on return or on an exception the object is destroyed and its memory freed,
// so the caller must not touch it again. A stage that returns false ends the sequence early but
// still leads to this clean-up.
void AL_SequencedCommand::CallEveryStage()
{
    // Kept in a local because World_Free needs it after the destructor has ended the life of the
    // members.
    World* world = mWorld;
    try {
        bool more = true;
        while (more && mNextStage <= 4) {
            switch (mNextStage) {
                case 1: more = Stage1(); break;
                case 2: more = Stage2(); break;
                case 3: more = Stage3(); break;
                default: Stage4(); more = false; break;
            }
            if (more)
                ++mNextStage;
        }
    } catch (...) {
        CallDestructor();
        World_Free(world, this);
        throw;
    }
    CallDestructor();
    World_Free(world, this);
}

void AL_SequencedCommand::SendDone(const char* name)
{
    char note[96];
    // When the completion slot held something that was passed over, the done reply carries a note
    // about it as an extra string; otherwise the plain reply goes out.
    if (CompletionSlot_DescribePassedOver(mPassedOver, mPassedOverType, note, sizeof note))
        SendDoneWithVarArgs(&mReplyAddress, name, "s", note);
    else
        ::SendDone(&mReplyAddress, name);
}

void AL_SequencedCommand::SendDoneWithIntValue(const char* name, int32_t value)
{
    char note[96];
    // The integer stays the first value after the name, so the note only adds a trailing argument.
    if (CompletionSlot_DescribePassedOver(mPassedOver, mPassedOverType, note, sizeof note))
        SendDoneWithVarArgs(&mReplyAddress, name, "is", value, note);
    else
        ::SendDoneWithIntValue(&mReplyAddress, name, value);
}

const char* AL_SequencedCommand::ReadMessageBytes(al_msg_iter& msg, int32_t* size)
{
    *size = 0;
    // Only a tagged message whose next argument is a blob yields bytes; in the other cases the
    // result is null with *size left at 0.
    if (!msg.tags || msg.remain() <= 0 || msg.nextTag() != 'b')
        return nullptr;
    return msg.getb(size);
}

int32_t AL_SequencedCommand::ReadCompletionMsg(al_msg_iter& msg)
{
    const CompletionSlot slot = CompletionSlot_Read(msg);
    mPassedOver = slot.passedOver;
    mPassedOverType = slot.passedOverType;
    // A message without a completion blob is not an error. What was passed over is remembered
    // above for the done reply.
    return slot.bytes ? CopyCompletionMsg(slot.bytes, slot.size) : kAL_Err_None;
}

// The bytes are copied, so the caller's buffer may be reused at once. Call it at most once per
// command: it overwrites mMsgData without freeing an earlier copy, and the destructor frees only
// the last. On failure both fields keep their values.
int32_t AL_SequencedCommand::CopyCompletionMsg(const char* bytes, int32_t size)
{
    char* copy = CopyToPool(bytes, static_cast<size_t>(size));
    if (!copy)
        return kAL_Err_OutOfRealTimeMemory;
    mMsgData = copy;
    mMsgSize = size;
    return kAL_Err_None;
}

void AL_SequencedCommand::RunCompletionMsg()
{
    if (mMsgSize <= 0 || !mMsgData)
        return;
    OSC_Packet packet{};
    // The packet only borrows the copy, which stays owned by the command and is freed by its
    // destructor. Replies to the completion message go to the address of the command itself.
    packet.mData = mMsgData;
    packet.mSize = mMsgSize;
    packet.mIsBundle = false;
    packet.mReplyAddr = mReplyAddress;
    PerformCompletionMsg(mWorld, packet);
}

char* AL_SequencedCommand::CopyToPool(const char* bytes, size_t size)
{
    auto* copy = static_cast<char*>(World_Alloc(mWorld, size));
    if (copy)
        std::memcpy(copy, bytes, size);
    return copy;
}

// The + 1 takes the terminating zero along. The base destructor frees only mMsgData, so whoever
// stores this copy has to free it, and has to test for null when the pool is exhausted.
char* AL_SequencedCommand::CopyText(const char* text) { return CopyToPool(text, std::strlen(text) + 1); }

// --- Finished reply packets -------------------------------------------------------------------

namespace {

// The reply packet is held as the command's message copy, so the base destructor frees it.
class SendReplyCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    int32_t Init(char* data, int32_t size) override { return CopyCompletionMsg(data, size); }

    bool Stage2() override
    {
        SendReply(&mReplyAddress, mMsgData, mMsgSize);
        // Nothing is left to do after sending, so false skips stages 3 and 4.
        return false;
    }
};

}  // namespace

int32_t SendReplyCmd_Send(World* world, ReplyAddress* reply, const char* packet, int32_t size)
{
    if (size <= 0)
        return kAL_Err_None;
    // The cast only satisfies the signature of Init, which copies the packet and does not write to
    // it.
    return SequencedCommand_Start<SendReplyCmd>(world, size, const_cast<char*>(packet), reply);
}

// --- Commands started by unit generators and plug-in commands ---------------------------------

namespace {

constexpr const char* kCompletionAllocFailed =
    "alloc failed, increase server's memory allocation (e.g. with the -m option)";

// What the plug-in forms share: the caller's name, data, stage and clean-up functions.
template <class Stage>
class PlugInCmdBase : public AL_SequencedCommand {
public:
    PlugInCmdBase(World* world, ReplyAddress* reply, const char* name, void* data, Stage stage2, Stage stage3,
                  Stage stage4, AsyncFreeFn cleanup)
        : AL_SequencedCommand(world, reply), mCmdName(name), mCmdData(data), mStage2(stage2), mStage3(stage3),
          mStage4(stage4), mCleanup(cleanup)
    {
    }

    // The caller's clean-up hangs on destruction, so it runs after a full sequence, an early stop
    // or an exception alike. Clearing mCleanup beforehand is the way to suppress it.
    ~PlugInCmdBase() override
    {
        if (mCleanup)
            mCleanup(mWorld, mCmdData);
    }

    // The caller's completion message; on failure the caller gets the runtime error.
    void TakeCompletionMsg(int size, void* bytes)
    {
        // A size of 0 or less, or null bytes, means there is no completion message and is accepted
        // silently.
        if (size > 0 && bytes && CopyCompletionMsg(static_cast<const char*>(bytes), size) != kAL_Err_None)
            throw std::runtime_error(kCompletionAllocFailed);
    }

    void SendDoneWithName()
    {
        // No done reply is sent for a command without a name or when HasReplyPort reports false.
        if (mCmdName && HasReplyPort())
            SendDone(mCmdName);
    }

    // Name and data are kept as the caller's pointers. That suffices because all stages run before
    // the starting call returns.
    const char* mCmdName;
    void* mCmdData;
    Stage mStage2;
    Stage mStage3;
    Stage mStage4;
    AsyncFreeFn mCleanup;
};

// Calls a plug-in stage function with the arguments of its form.
inline bool CallStage(AsyncStageFn fn, World* world, void* data, ReplyAddress*) { return fn(world, data); }
// Overload resolution on the function pointer type picks the form, so one command template serves
// stage functions with and without a reply address.
inline bool CallStage(AsyncStageFnEx fn, World* world, void* data, ReplyAddress* reply)
{
    return fn(world, data, reply);
}

template <class Stage>
class AsyncPlugInCmd_ : public PlugInCmdBase<Stage> {
    using Base = PlugInCmdBase<Stage>;

public:
    using Base::Base;

    bool Stage2() override
    {
        // A missing stage function counts as success, so a caller may supply only stage 3 or 4 and
        // still reach it.
        return !this->mStage2 || CallStage(this->mStage2, this->mWorld, this->mCmdData, &this->mReplyAddress);
    }

    bool Stage3() override
    {
        // A stage 3 function that returns false also cancels the completion message, stage 4 and
        // the done reply.
        if (this->mStage3 && !CallStage(this->mStage3, this->mWorld, this->mCmdData, &this->mReplyAddress))
            return false;
        this->RunCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        // Without a stage 4 function the done reply is still sent; with one, its result decides.
        if (!this->mStage4 || CallStage(this->mStage4, this->mWorld, this->mCmdData, &this->mReplyAddress))
            this->SendDoneWithName();
    }
};

class AsyncUnitCmd : public PlugInCmdBase<AsyncUnitStageFn> {
public:
    AsyncUnitCmd(Unit* unit, ReplyAddress* reply, const char* name, void* data, AsyncUnitStageFn stage2,
                 AsyncUnitStageFn stage3, AsyncUnitStageFn stage4, AsyncFreeFn cleanup)
        : PlugInCmdBase(unit->mWorld, reply, name, data, stage2, stage3, stage4, cleanup), mUnit(unit),
          mSynthAlive(true)
    {
        // The reference keeps the synth's memory from being released while the stages run, even if
        // one of them removes the synth. The destructor gives it back.
        Graph_AddRef(unit->mParent);
    }

    ~AsyncUnitCmd() override
    {
        // The caller's clean-up runs first, while the synth's memory is still held.
        if (mCleanup)
            mCleanup(mWorld, mCmdData);
        // Cleared so that the base destructor, which runs next, does not call the clean-up a
        // second time.
        mCleanup = nullptr;
        Graph_Release(mUnit->mParent);
    }

    bool Stage2() override { return !mStage2 || mStage2(mUnit, mCmdData, &mReplyAddress); }

    bool Stage3() override
    {
        // Checked here rather than at construction because stage 2 may have run for a while or
        // changed the node tree. A synth without a parent group counts as gone: stage 3 then
        // receives a null unit, and the completion message and done reply are left out.
        mSynthAlive = Graph_HasParent(mUnit->mParent);
        if (mStage3 && !mStage3(mSynthAlive ? mUnit : nullptr, mCmdData, &mReplyAddress))
            return false;
        if (mSynthAlive)
            RunCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        if ((!mStage4 || mStage4(mUnit, mCmdData, &mReplyAddress)) && mSynthAlive)
            SendDoneWithName();
    }

    Unit* mUnit;
    bool mSynthAlive;
};

// Constructs a plug-in command in the pool and runs it. A failed copy of the completion message
// releases the object without calling anything of the caller's.
template <class Command, class Owner, class... Args>
int32_t RunPlugInCommand(World* world, Owner owner, int completionMsgSize, void* completionMsgData, Args... args)
{
    // Nothing of the caller's has been taken over yet, so when this allocation fails its clean-up
    // is not called and the data stays with the caller.
    void* space = World_Alloc(world, sizeof(Command));
    if (!space)
        return kAL_Err_OutOfRealTimeMemory;
    // The owner is the first constructor argument: the world for plug-in commands, the unit for
    // unit commands.
    auto* command = new (space) Command(owner, args...);
    try {
        command->TakeCompletionMsg(completionMsgSize, completionMsgData);
    } catch (...) {
        // The caller learns of the failure by the exception and keeps its data, so the clean-up
        // must not run. The destructor is still needed, since for a unit command it releases the
        // synth reference.
        command->mCleanup = nullptr;
        command->CallDestructor();
        World_Free(world, space);
        throw;
    }
    command->CallEveryStage();
    // Reports only that the command was started; a stage that returned false does not show in the
    // result.
    return kAL_Err_None;
}

}  // namespace

int32_t PerformAsynchronousCommand(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                   AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData)
{
    // The world is passed twice, first as the pool to allocate from and then as the owner handed
    // to the constructor.
    return RunPlugInCommand<AsyncPlugInCmd_<AsyncStageFn>>(world, world, completionMsgSize, completionMsgData,
                                                           static_cast<ReplyAddress*>(replyAddress), cmdName,
                                                           cmdData, stage2, stage3, stage4, cleanup);
}

int32_t PerformAsynchronousCommandEx(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                     AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                     AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData)
{
    return RunPlugInCommand<AsyncPlugInCmd_<AsyncStageFnEx>>(world, world, completionMsgSize, completionMsgData,
                                                             static_cast<ReplyAddress*>(replyAddress), cmdName,
                                                             cmdData, stage2, stage3, stage4, cleanup);
}

int32_t PerformAsyncUnitCommand(Unit* unit, void* replyAddress, const char* cmdName, void* cmdData,
                                AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                                AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData)
{
    // A synth being freed may still sit in its group while its units' destructors run, but it
    // holds no reference any more: a command taking and giving back one would free it twice.
    Graph* synth = unit->mParent;
    // Refused before anything is allocated, so the clean-up function is not called.
    if (!Graph_HasParent(synth) || synth->mRefCount < 1) {
        al_log("ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n");
        return kAL_Err_Failed;
    }
    return RunPlugInCommand<AsyncUnitCmd>(unit->mWorld, unit, completionMsgSize, completionMsgData,
                                          static_cast<ReplyAddress*>(replyAddress), cmdName, cmdData, stage2,
                                          stage3, stage4, cleanup);
}

// --- Small routines of the command family ------------------------------------------------------

void SndBuf_Init(SndBuf* buf)
{
    // Fields are overwritten without freeing, so sample data or an open file held by the buffer
    // must be released first.
    buf->data = nullptr;
    buf->channels = 0;
    buf->samples = 0;
    buf->frames = 0;
    buf->mask = 0;
    buf->mask1 = 0;
    buf->coord = 0;
    buf->sndFile = nullptr;
}

namespace {

// The lower-case mapping of the POSIX locale, whatever locale the process has set.
char PosixLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Both arguments must be zero-terminated and not null. Only A to Z are folded, so "Sine" equals
// "sINE", while bytes outside ASCII must match exactly.
bool iequals(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const char ca = PosixLower(*a);
        const char cb = PosixLower(*b);
        // Also handles unequal lengths: "ab" against "abc" compares 0 with 'c' and stops, so
        // neither string is read past its end.
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}
