/*
 * Registers and removes notification clients, reports counts and free memory, and answers sync and
 * quit requests. Each meth_ function starts one command object through SequencedCommand_Start; its
 * Init reads the arguments and its stages do the work. The notify and report commands end in
 * Stage2 by returning false, while sync and quit return true up to Stage4 and reply there. The
 * client registry is three containers in WorldInternals that must change together: the registered
 * addresses, the ID each one holds, and the queue of free IDs.
 */
#include "synth/server/StatusCommands.h"

#include <algorithm>
#include <climits>

#include "SharedMemorySegment.h"
#include "synth/common/AlLog.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

std::atomic<NotifyClientGoneFn> gNotifyClientGone{nullptr};

namespace {

bool ClientGone(const ReplyAddress& address)
{
    // Loaded once into a local, so the null test and the call use the same function even when
    // another thread replaces it in between.
    const NotifyClientGoneFn gone = gNotifyClientGone.load(std::memory_order_acquire);
    return gone != nullptr && gone(address);
}

// An int argument that may come as a number of any type; any other type, or none, gives the
// default.
int32_t IntArgOr(al_msg_iter& msg, int32_t defaultValue)
{
    return msg.nextIsNumber() ? msg.geti(defaultValue) : defaultValue;
}

// Keeps a large byte count from turning negative in a 32-bit reply: 3221225472 free bytes are
// reported as 2147483647.
int32_t ClampToInt32(size_t value) { return static_cast<int32_t>(std::min<size_t>(value, INT32_MAX)); }

class NotifyCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        // Any non-zero value registers; 0 unregisters.
        mOnOff = msg.geti(0);
        // -1 stands for no particular ID wanted, and popAvailableClientID then takes the front of
        // the queue.
        mClientId = IntArgOr(msg, -1);
        return kAL_Err_None;
    }

    bool Stage2() override
    {
        if (mOnOff)
            Register();
        else
            Unregister();
        return false;
    }

private:
    void Register()
    {
        WorldInternals* hw = mWorld->hw;
        // A client that is already registered gets its present ID again, whatever ID it asks for
        // now, so a repeated request uses up no second one.
        if (hw->mClients.count(mReplyAddress)) {
            const auto id = hw->mClientIds.find(mReplyAddress);
            SendDoneWithVarArgs(&mReplyAddress, "/notify", "ii", id != hw->mClientIds.end() ? id->second : 0,
                                hw->mMaxClients);
            return;
        }
        // A client whose connection ended would hold its place for good, and hears nothing.
        if (ClientGone(mReplyAddress))
            return;
        // An empty queue of free IDs means the same as a full registry.
        if (static_cast<int64_t>(hw->mClients.size()) >= hw->mMaxClients || hw->mAvailableClientIds.empty()) {
            SendFailure(&mReplyAddress, "/notify", "too many users\n");
            al_log("too many users\n");
            return;
        }
        // Both have room: neither holds more than mClients, which holds fewer than mMaxClients.
        const int32_t id = popAvailableClientID(mClientId, hw->mAvailableClientIds);
        // The ID has already left the free queue, so both inserts must follow: the map entry is
        // what lets World_RemoveNotifyClient give it back.
        hw->mClientIds.insert({mReplyAddress, id});
        hw->mClients.insert(mReplyAddress);
        SendDoneWithVarArgs(&mReplyAddress, "/notify", "ii", id, hw->mMaxClients);
    }

    void Unregister()
    {
        if (!World_RemoveNotifyClient(mWorld, mReplyAddress)) {
            SendFailure(&mReplyAddress, "/notify", "not registered\n");
            al_log("not registered\n");
            return;
        }
        SendDone("/notify");
    }

    int32_t mOnOff = 0;
    int32_t mClientId = -1;
};

using ReplyPacket = al_packet<kReplyPacketSize>;

// The reports of "/status" and "/rtMemoryStatus": silent once the World is terminating.
class ReportCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    // The shared frame of both reports: the packet lives on the stack, the subclass fills it
    // through Build, and it is sent before this returns.
    bool Stage2() override
    {
        if (mWorld->hw->mTerminating)
            return false;
        ReplyPacket packet;
        Build(packet);
        SendReply(&mReplyAddress, packet.data(), packet.size());
        return false;
    }

protected:
    virtual void Build(ReplyPacket& packet) = 0;

    // The tag string includes its leading comma, which is counted and added like a tag: ",ii"
    // makes three. The caller must then add the values in exactly the order and types of the tags.
    static void Begin(ReplyPacket& packet, const char* address, const char* tags)
    {
        packet.adds(address);
        const int count = static_cast<int>(std::char_traits<char>::length(tags));
        packet.maketags(count);
        for (int i = 0; i < count; ++i)
            packet.addtag(tags[i]);
    }
};

class AudioStatusCmd : public ReportCmd {
public:
    using ReportCmd::ReportCmd;

private:
    void Build(ReplyPacket& packet) override
    {
        // Without an audio driver there is no processor load to report, and the actual sample
        // rate is the nominal one.
        Begin(packet, "/status.reply", ",iiiiiffdd");
        // Five ints, two floats and two doubles follow, matching ",iiiiiffdd"; a change here needs
        // the same change in the tags.
        packet.addi(1);
        packet.addi(static_cast<int32_t>(mWorld->mNumUnits));
        packet.addi(static_cast<int32_t>(mWorld->mNumSynths));
        packet.addi(static_cast<int32_t>(mWorld->mNumGroups));
        packet.addi(mWorld->hw->mGraphDefTable->mNumItems);
        packet.addf(0.f);
        packet.addf(0.f);
        packet.addd(mWorld->mSampleRate);
        packet.addd(mWorld->mSampleRate);
    }
};

class RTMemStatusCmd : public ReportCmd {
public:
    using ReportCmd::ReportCmd;

private:
    void Build(ReplyPacket& packet) override
    {
        Begin(packet, "/rtMemoryStatus.reply", ",ii");
        packet.addi(ClampToInt32(World_TotalFree(mWorld)));
        packet.addi(ClampToInt32(World_LargestFreeChunk(mWorld)));
    }
};

class SyncCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        mID = IntArgOr(msg, 0);
        return kAL_Err_None;
    }

    // Nothing is done in these two stages; passing through them puts the reply in Stage4, the same
    // stage in which "/quit" answers.
    bool Stage2() override { return true; }
    bool Stage3() override { return true; }

    void Stage4() override
    {
        // A sound file that the host reads on its own thread for an earlier command has not
        // answered yet: the host sends "/synced" after that answer.
        if (ServerHooks_HoldSyncReply(&mReplyAddress, mID))
            return;
        SendSynced(&mReplyAddress, mID);
    }

private:
    int32_t mID = 0;
};

class AudioQuitCmd : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    bool Stage2() override
    {
        // From here on ReportCmd::Stage2 sends no more reports.
        mWorld->hw->mTerminating = true;
        return true;
    }

    bool Stage3() override
    {
        // Only a segment the World made itself is the World's to remove.
        WorldInternals* hw = mWorld->hw;
        if (hw->mShmemCreator && hw->mShmemOwned)
            hw->mShmemCreator->destroy();
        return true;
    }

    void Stage4() override
    {
        // The client's answer goes out before the quit hook is called.
        SendDone("/quit");
        ServerHooks_Quit();
    }
};

}  // namespace

bool World_RemoveNotifyClient(World* world, const ReplyAddress& client)
{
    WorldInternals* hw = world->hw;
    if (!hw->mClients.count(client))
        return false;
    // A registered client without an ID entry is still removed; there is just no ID to give back.
    const auto id = hw->mClientIds.find(client);
    if (id != hw->mClientIds.end()) {
        // The ID is read before the erase, which invalidates the iterator. It joins the back of
        // the queue while unrequested IDs come from the front, so a freed ID is handed out again
        // after those already waiting.
        hw->mAvailableClientIds.push_back(id->second);
        hw->mClientIds.erase(client);
    }
    hw->mClients.erase(client);
    return true;
}

int32_t popAvailableClientID(int32_t requested, FixedArray<int32_t>& available)
{
    // With 0, 1 and 2 free, a request for 1 returns 1 and leaves 0 and 2; a request for 7, or -1,
    // returns 0.
    if (requested != -1) {
        int32_t* const found = std::find(available.begin(), available.end(), requested);
        if (found != available.end()) {
            available.erase(found);
            return requested;
        }
    }
    // Nothing checks for an empty queue here: NotifyCmd::Register does so before it calls.
    const int32_t front = available.front();
    available.pop_front();
    return front;
}

int32_t meth_notify(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<NotifyCmd>(world, size, args, reply);
}

int32_t meth_status(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    // Neither AudioStatusCmd nor ReportCmd has an Init of its own, so the report does not depend
    // on the arguments.
    return SequencedCommand_Start<AudioStatusCmd>(world, size, args, reply);
}

int32_t meth_rtMemoryStatus(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<RTMemStatusCmd>(world, size, args, reply);
}

int32_t meth_sync(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<SyncCmd>(world, size, args, reply);
}

int32_t meth_quit(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<AudioQuitCmd>(world, size, args, reply);
}
