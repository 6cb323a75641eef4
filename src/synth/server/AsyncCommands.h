#pragma once

// Asynchronous command objects: commands whose work is split into a preparation, the work proper,
// the installation of its result where the audio thread sees it, and a finish that frees what was
// replaced and answers "/done". This World has no audio driver, so a command runs all its stages
// at once, inside the handler that started it; when the handler returns the command is gone.
//
// Every command object and every copy it keeps lives in the World's real-time pool.

#include <cstddef>
#include <cstdint>
#include <new>

#include "synth/common/ErrorCodes.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"

struct Unit;
struct SndBuf;
struct al_msg_iter;

class AL_SequencedCommand {
public:
    // A null reply address gives a command whose replies go nowhere.
    AL_SequencedCommand(World* world, ReplyAddress* replyAddress);
    virtual ~AL_SequencedCommand();

    // Parses the argument bytes (type tags and arguments, or untyped words); 0 accepts.
    virtual int32_t Init(char* data, int32_t size);
    virtual bool Stage1();  // real-time preparation
    virtual bool Stage2();  // the work proper
    virtual bool Stage3();  // installs the result, runs the completion message
    virtual void Stage4();  // frees what was replaced, answers "/done"

    // Destroys the object in place without releasing its memory.
    void CallDestructor() { this->~AL_SequencedCommand(); }

    // Runs the stages from mNextStage on until one returns false or the last has run, then
    // destroys the object and returns it to the pool. If a stage throws, the object is released
    // all the same and the exception goes on to the caller.
    void CallEveryStage();

    // "/done" with the command's name (and a value); the completion slot's note last when an
    // argument there was passed over.
    void SendDone(const char* name);
    void SendDoneWithIntValue(const char* name, int32_t value);

protected:
    // Reads the completion slot that follows the fixed arguments (CompletionSlot_Read): a blob of
    // positive size is the completion message; an argument of another type is passed over and
    // named in the "/done". Returns 0, or 19 when the pool has no room for the copy.
    int32_t ReadCompletionMsg(al_msg_iter& msg);
    int32_t CopyCompletionMsg(const char* bytes, int32_t size);
    // Performs the completion message, if there is one, with this command's reply address.
    void RunCompletionMsg();
    bool HasReplyPort() const { return mReplyAddress.mReplyFunc != null_reply_func; }

    // A copy of the bytes in the pool, or null when the pool is full.
    char* CopyToPool(const char* bytes, size_t size);
    // A zero-terminated copy of the text in the pool, or null when the pool is full.
    char* CopyText(const char* text);

public:
    // The bytes of the next argument when it is a blob; null (size 0) for anything else, which is
    // not consumed.
    static const char* ReadMessageBytes(al_msg_iter& msg, int32_t* size);

    int32_t mNextStage;
    ReplyAddress mReplyAddress;
    World* mWorld;
    int32_t mMsgSize;
    char* mMsgData;
    int32_t mPassedOver = 0;  // what the completion slot passed over (CompletionSlot)
    char mPassedOverType = 0;
};

// Starts a command the way every handler does: takes it from the pool (none: 19), constructs it
// with the World and the reply address, lets it parse the arguments (a refusal destroys and
// releases it and is returned) and runs every stage. Returns 0 once the command has finished.
template <class Command>
int32_t SequencedCommand_Start(World* world, int32_t size, char* args, ReplyAddress* reply);

// Sends a finished reply packet through a command object, as the synchronous queries do.
// Returns 0, or 19 when the pool has no room for the object or the packet's copy.
int32_t SendReplyCmd_Send(World* world, ReplyAddress* reply, const char* packet, int32_t size);

// The asynchronous entries of the unit interface. Each runs the whole command before it returns
// 0; 19 when the pool has no room for the command (nothing of the caller's is called then).
// A completion message that can't be copied throws std::runtime_error; nothing is called then.
int32_t PerformAsynchronousCommand(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                   AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);
int32_t PerformAsynchronousCommandEx(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                     AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                     AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);
// As above for a unit; returns 1 (after a log line, calling nothing) when the unit's synth is
// being freed, as from a unit destructor. The synth's memory is held until the command ends.
int32_t PerformAsyncUnitCommand(Unit* unit, void* replyAddress, const char* cmdName, void* cmdData,
                                AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                                AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);

// Empties a buffer record; its sample rate and sample duration stay.
void SndBuf_Init(SndBuf* buf);

// Equal after lowering each character (POSIX locale), terminators included.
bool iequals(const char* a, const char* b);

// ---------------------------------------------------------------------------------------------

template <class Command>
int32_t SequencedCommand_Start(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    void* space = World_Alloc(world, sizeof(Command));
    if (!space)
        return kAL_Err_OutOfRealTimeMemory;
    AL_SequencedCommand* command = new (space) Command(world, reply);
    int32_t err;
    try {
        err = command->Init(args, size);
    } catch (...) {
        command->CallDestructor();
        World_Free(world, space);
        throw;
    }
    if (err) {
        command->CallDestructor();
        World_Free(world, space);
        return err;
    }
    command->CallEveryStage();
    return 0;
}
