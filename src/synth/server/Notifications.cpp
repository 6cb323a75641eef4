/*
 * Node events, triggers and unit replies become small records in three queues of the World, and
 * OSC messages only at the flush. The Node_ functions copy what a message needs into a record and
 * write it to its queue. Notifications_Flush later drains the queues one after another; each
 * record's Perform builds a packet on the stack and passes it to SendToClients. A queued reply
 * also owns a pool block, which its Perform gives back.
 */
#include "synth/server/Notifications.h"

#include "synth/common/AlLog.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

NodeMirrorHook gNodeMirrorHook = nullptr;
NoticeToClientsFn gNoticeToClients = nullptr;

namespace {

using NotificationPacket = al_packet<kNotificationPacketSize>;

// Each kind of dropped reply is logged for its first five occurrences in the life of the process,
// so a unit that keeps replying into a full queue cannot flood the log.
std::atomic<int32_t> allocFailCount{0};
std::atomic<int32_t> fifoFullCount{0};
std::atomic<int32_t> oversizeCount{0};
constexpr int32_t kLoggedDrops = 5;

// fetch_add returns the count before this call, so the calls that see 0 to 4 log and the sixth,
// seeing 5, stays quiet.
bool ShouldLogDrop(std::atomic<int32_t>& counter)
{
    return counter.fetch_add(1, std::memory_order_relaxed) < kLoggedDrops;
}

int32_t IdOrNone(const Node* node)
{
    return node ? node->mID : -1;
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t Padded4(size_t bytes)
{
    return (bytes + 3) & ~size_t{3};
}

// Bytes of the reply message: the address and the tags each with at least one terminating zero,
// the node ID, the reply ID and the values.
size_t ReplyMessageSize(size_t textLength, int32_t numArgs)
{
    const size_t numTags = 3 + static_cast<size_t>(numArgs);  // ',' 'i' 'i' and one 'f' per value
    // For "/abc" with two values: 8 for the text, 8 for the five tags, 8 for the two IDs and 8 for
    // the values make 32 bytes.
    return Padded4(textLength + 1) + Padded4(numTags + 1) + 8 + 4 * static_cast<size_t>(numArgs);
}

void SendToClients(World* world, NotificationPacket& packet)
{
    // An installed function reaches all clients by itself, so going on to the loop would send the
    // notice twice.
    if (gNoticeToClients) {
        gNoticeToClients(world, packet.data(), static_cast<int32_t>(packet.size()));
        return;
    }
    for (const ReplyAddress& client : world->hw->mClients) {
        ReplyAddress address = client;
        SendReply(&address, packet.data(), packet.size());
    }
}

// Indexed by a record's mState, so the order must follow the values of NodeState.
const char* const kStateAddresses[] = {"/n_go", "/n_end", "/n_on", "/n_off", "/n_move", "/n_info"};
constexpr int32_t kNumStates = static_cast<int32_t>(sizeof kStateAddresses / sizeof kStateAddresses[0]);

constexpr int64_t kLeastOverflowRecords = 15 * 1024;

template <class Msg>
void PerformQueue(NotificationFifo<Msg>& queue)
{
    queue.Drain([](Msg& msg) {
        // Caught for each record, inside Drain's callback: an exception that left Drain would skip
        // the advance of the read position, and the next flush would perform the same ring record
        // again, for a reply with a block already returned.
        try {
            msg.Perform();
        } catch (const std::exception& e) {
            al_log("[Notifications] ERROR: %s - notification dropped", e.what());
        } catch (...) {
            al_log("[Notifications] ERROR: unknown failure - notification dropped");
        }
    });
}

} // namespace

void Node_StateMsg(Node* node, int32_t state)
{
    // Comes before the ID test, so the mirror also hears of nodes whose events are not queued for
    // clients.
    if (gNodeMirrorHook && (state == kNode_Go || state == kNode_End || state == kNode_Move))
        gNodeMirrorHook(node, state);
    if (node->mID < 0 && state != kNode_Info)
        return;

    NodeEndMsg msg{};
    msg.mWorld = node->mWorld;
    msg.mNodeID = node->mID;
    // Neighbours are stored as IDs, not pointers, because the tree can change before the flush; -1
    // means there is none.
    msg.mGroupID = node->mParent ? node->mParent->mNode.mID : -1;
    msg.mPrevNodeID = IdOrNone(node->mPrev);
    msg.mNextNodeID = IdOrNone(node->mNext);
    msg.mIsGroup = node->mIsGroup;
    msg.mHeadID = -1;
    msg.mTailID = -1;
    if (node->mIsGroup) {
        // The cast relies on a Group beginning with its Node.
        const Group* group = reinterpret_cast<const Group*>(node);
        msg.mHeadID = IdOrNone(group->mHead);
        msg.mTailID = IdOrNone(group->mTail);
    }
    msg.mState = state;
    node->mWorld->hw->mNodeEndMsgs.Write(msg);
}

void Node_SendTrigger(Node* node, int triggerID, float value)
{
    World* world = node->mWorld;
    world->hw->mTriggerMsgs.Write(TriggerMsg{world, node->mID, triggerID, value});
}

void Node_SendReply(Node* node, int replyID, const char* cmdName, int numArgs, const float* values)
{
    World* world = node->mWorld;
    const size_t textLength = std::strlen(cmdName);
    // Refused here rather than at the flush: the unit learns nothing either way, but this way no
    // pool block is taken for a message that can never be built.
    if (numArgs < 0 || ReplyMessageSize(textLength, numArgs) > kNotificationPacketSize) {
        if (ShouldLogDrop(oversizeCount))
            al_log("[Node_SendReply] ERROR: reply %s with %d values does not fit in a packet — dropped for node %d",
                   cmdName, numArgs, node->mID);
        return;
    }

    // Padding the text keeps the floats behind it on a four-byte offset: a text of 6 bytes puts
    // them at 8, and three values make the block 20 bytes.
    const size_t textBytes = Padded4(textLength);
    const size_t size = textBytes + 4 * static_cast<size_t>(numArgs);
    auto* block = static_cast<char*>(World_Alloc(world, size));
    if (!block) {
        if (ShouldLogDrop(allocFailCount))
            al_log("[Node_SendReply] ERROR: World_Alloc(%zu) failed — dropped %s for node %d (RT pool exhausted)", size,
                   cmdName, node->mID);
        return;
    }
    auto* storedValues = reinterpret_cast<float*>(block + textBytes);
    if (numArgs > 0)
        std::memcpy(storedValues, values, 4 * static_cast<size_t>(numArgs));
    // Copied without its terminator; Perform relies on the stored length instead.
    std::memcpy(block, cmdName, textLength);

    NodeReplyMsg msg{world, node->mID, replyID, numArgs, storedValues, static_cast<int32_t>(textLength), block, block};
    if (!world->hw->mNodeMsgs.Write(msg)) {
        if (ShouldLogDrop(fifoFullCount))
            al_log("[Node_SendReply] ERROR: mNodeMsgs FIFO full — dropped %s for node %d", cmdName, node->mID);
        // A refused record never reaches Perform, so its block has to be returned here.
        World_Free(world, block);
    }
}

void TriggerMsg::Perform()
{
    NotificationPacket packet;
    packet.adds("/tr");
    // The count includes the comma: one comma and three arguments.
    packet.maketags(4);
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(mNodeID);
    packet.addtag('i');
    packet.addi(mTriggerID);
    packet.addtag('f');
    packet.addf(mValue);
    SendToClients(mWorld, packet);
}

void NodeReplyMsg::Perform()
{
    // The block goes back to the pool whatever happens to the message.
    struct BlockReturn {
        World* world;
        void* block;
        // Runs when Perform returns or throws. The address text and the values lie in this block,
        // so it must stay allocated until the packet has been built.
        ~BlockReturn() { World_Free(world, block); }
    } blockReturn{mWorld, mRTMemory};

    NotificationPacket packet;
    packet.adds(mCmdName, static_cast<size_t>(mCmdNameSize));
    packet.maketags(3 + mNumArgs);
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(mNodeID);
    packet.addtag('i');
    packet.addi(mID);
    for (int32_t i = 0; i < mNumArgs; ++i) {
        packet.addtag('f');
        packet.addf(mValues[i]);
    }
    SendToClients(mWorld, packet);
}

void NodeEndMsg::Perform()
{
    // Keeps the table index in range; a state without an address, such as kNode_MirrorUnlink,
    // sends nothing.
    if (mState < 0 || mState >= kNumStates)
        return;
    NotificationPacket packet;
    packet.adds(kStateAddresses[mState]);
    // The comma and five integers make 6; a group adds its head and tail for 8.
    packet.maketags(mIsGroup ? 8 : 6);
    packet.addtag(',');
    const int32_t synthArgs[] = {mNodeID, mGroupID, mPrevNodeID, mNextNodeID, mIsGroup};
    for (int32_t value : synthArgs) {
        packet.addtag('i');
        packet.addi(value);
    }
    if (mIsGroup) {
        packet.addtag('i');
        packet.addi(mHeadID);
        packet.addtag('i');
        packet.addi(mTailID);
    }
    SendToClients(mWorld, packet);
}

int64_t Notifications_OverflowRecords(uint32_t maxNodes)
{
    // Widened before doubling, so a large node count cannot overflow 32 bits. 1,000 nodes give
    // 2,000, below the floor, so 15,360 is returned; 10,000 nodes give 20,000.
    return std::max(kLeastOverflowRecords, 2 * int64_t{maxNodes});
}

uint64_t Notifications_OverflowBytes(uint32_t maxNodes)
{
    // Each queue gets the same number of records, so one record of each kind is summed and
    // multiplied by that number.
    constexpr uint64_t recordBytes = sizeof(TriggerMsg) + sizeof(NodeReplyMsg) + sizeof(NodeEndMsg);
    return static_cast<uint64_t>(Notifications_OverflowRecords(maxNodes)) * recordBytes;
}

uint64_t Notifications_Flush(World* world)
{
    WorldInternals* hw = world->hw;
    PerformQueue(hw->mTriggerMsgs);
    PerformQueue(hw->mNodeMsgs);
    PerformQueue(hw->mNodeEndMsgs);
    const uint64_t refused = static_cast<uint64_t>(hw->mTriggerMsgs.TakeRefused()) +
                             static_cast<uint64_t>(hw->mNodeMsgs.TakeRefused()) +
                             static_cast<uint64_t>(hw->mNodeEndMsgs.TakeRefused());
    // Three refused records with two clients count as 6 lost messages, and with no clients as 0.
    // TakeRefused has reset the counters, so the next flush starts from zero.
    return refused * hw->mClients.size();
}
