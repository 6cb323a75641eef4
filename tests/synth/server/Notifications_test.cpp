/*
 * Checks how trigger, reply and node event records become OSC messages when the notification
 * queues are flushed. Most tests create a group, flush once so that they start from empty queues,
 * write records directly with Node_SendTrigger, Node_SendReply or Node_StateMsg, and compare the
 * decoded messages of the next flush. The three kinds wait in separate queues under the World's
 * hw, each a ring with an overflow array behind it, so the order between kinds comes from the
 * flush and not from the order of writing. Where the number of refused records matters, a test
 * calls Notifications_Flush itself and decodes the packets by hand. Replies also own pool memory,
 * which is checked by comparing World_TotalFree before and after.
 */
#include "synth/server/Notifications.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/server/NodeTreeFixture.h"

namespace {

using al_test::NodeTreeFixture;
using osc_test::Arg;
using osc_test::Message;

class NotificationsTest : public NodeTreeFixture {
protected:
    // A synth as the notifications see it: only its node head matters to them.
    Node* LinkFakeSynth(Node* node, int32_t id, Group* parent)
    {
        *node = Node{};
        // The caller owns the storage, and the group's links point into it. The node must
        // therefore stay at its address until Node_Remove has unlinked it.
        node->mID = id;
        node->mWorld = world;
        // Borrowing the group def does not make the node a group: its events still carry 0 in the
        // place where a group's carry 1.
        node->mDef = &gGroupNodeDef;
        node->mCalcFunc = Node_NullCalc;
        // An ASSERT would not compile here, because it returns no value and this helper returns a
        // pointer.
        EXPECT_TRUE(Group_AddTail(parent, node));
        return node;
    }

    size_t LogLinesStartingWith(const std::string& prefix) const
    {
        size_t count = 0;
        // With a start position of 0, rfind can match only at the very beginning of the line, so a
        // prefix found further in does not count.
        for (const auto& line : log.all())
            if (line.rfind(prefix, 0) == 0)
                ++count;
        return count;
    }
};

TEST_F(NotificationsTest, TriggersLeaveBeforeRepliesAndRepliesBeforeNodeEventsEachOldestFirst)
{
    Group* g = NewGroup(1000);
    Flush();
    const float one = 1.f;
    // The kinds are mixed on purpose. Sent as written, the addresses would be /n_off, /r1, /tr,
    // /n_on, /r2, /tr; the flush has to sort them by kind and keep the two of each kind in
    // sequence.
    Node_StateMsg(&g->mNode, kNode_Off);
    Node_SendReply(&g->mNode, 1, "/r1", 1, &one);
    Node_SendTrigger(&g->mNode, 7, 0.5f);
    Node_StateMsg(&g->mNode, kNode_On);
    Node_SendReply(&g->mNode, 2, "/r2", 1, &one);
    Node_SendTrigger(&g->mNode, 8, 0.25f);

    const auto messages = Flush();
    ASSERT_EQ(Addresses(messages), (std::vector<std::string>{"/tr", "/tr", "/r1", "/r2", "/n_off", "/n_on"}));
    EXPECT_EQ(messages[0].args, (std::vector<Arg>{1000, 7, 0.5f}));
    EXPECT_EQ(messages[1].args, (std::vector<Arg>{1000, 8, 0.25f}));
    EXPECT_TRUE(Flush().empty()) << "a flush empties every queue";
}

TEST_F(NotificationsTest, ASynthThatTriggersAndEndsInOneBlockSendsTheTriggerFirst)
{
    synthdef_test::SynthDef def("triggerAndEnd");
    // The unit that ends the synth comes before the one that triggers, so the order of the units
    // cannot be what puts "/tr" ahead of "/n_end".
    def.addUnit(al_test::kTestDoneActionUnit, synthdef_test::kControl, {def.constant(2.f)});
    def.addUnit(al_test::kTestTriggerUnit, synthdef_test::kControl, {def.constant(5.f), def.constant(0.5f)});
    NewSynth(ReadDef(def), 1001);
    Flush();
    RunBlock();  // the trigger, and the end of the synth
    RunBlock();  // the synth is freed
    EXPECT_EQ(Addresses(Flush()), (std::vector<std::string>{"/tr", "/n_end"}));
}

TEST_F(NotificationsTest, NodeEventsCarryTheirLayoutForSynthsAndGroups)
{
    Group* g = NewGroup(1000);
    // These nodes live on the stack, so they are unlinked at the end of the test, before the group
    // could be left pointing at dead storage.
    Node before;
    Node synth;
    Node after;
    LinkFakeSynth(&before, 1001, g);
    LinkFakeSynth(&synth, 1002, g);
    LinkFakeSynth(&after, 1003, g);
    // The empty group is added last, so g's children run 1001, 1002, 1003, 2000. That gives the
    // middle synth a neighbour on both sides, and the empty group only a previous one.
    Group* lone = NewGroup(2000, g);
    Flush();

    struct Case {
        int32_t state;
        const char* address;
    };
    const Case states[] = {{kNode_Go, "/n_go"},   {kNode_End, "/n_end"},   {kNode_On, "/n_on"},
                           {kNode_Off, "/n_off"}, {kNode_Move, "/n_move"}, {kNode_Info, "/n_info"}};
    for (const Case& c : states) {
        Node_StateMsg(&synth, c.state);
        Node_StateMsg(&g->mNode, c.state);
        Node_StateMsg(&lone->mNode, c.state);
        const auto messages = Flush();
        ASSERT_EQ(messages.size(), 3u) << c.address;
        // The arguments are the node, its parent, the previous and next sibling, and 0 for a
        // synth. Synth 1002 thus reports parent 1000 between 1001 and 1003.
        EXPECT_EQ(messages[0], (Message{c.address, {1002, 1000, 1001, 1003, 0}}));
        // A group sends 1 and then two more values, its first and last child: 1001 and 2000 here.
        // A missing neighbour or child is -1, as the empty group's last two values show.
        EXPECT_EQ(messages[1], (Message{c.address, {1000, 0, -1, -1, 1, 1001, 2000}}));
        EXPECT_EQ(messages[2], (Message{c.address, {2000, 1000, 1003, -1, 1, -1, -1}}));
    }
    for (Node* node : {&before, &synth, &after})
        Node_Remove(node);
}

TEST_F(NotificationsTest, NodesWithServerChosenIdsOnlyAnswerQueriesButAlwaysReachTheMirror)
{
    // Static, so that the lambda below can reach it without a capture and still convert to a plain
    // function pointer. It outlives the test body, hence the clear before use.
    static std::vector<std::pair<int32_t, int32_t>> mirrored;
    mirrored.clear();
    gNodeMirrorHook = [](Node* node, int32_t state) { mirrored.emplace_back(node->mID, state); };
    Group* hidden = NewGroup(-1);
    Group* shown = NewGroup(5);
    // Stepping through the states by adding one relies on kNode_Go to kNode_Info being consecutive
    // values.
    for (int32_t state = kNode_Go; state <= kNode_Info; ++state) {
        Node_StateMsg(&hidden->mNode, state);
        Node_StateMsg(&shown->mNode, state);
    }
    const auto messages = Flush();
    EXPECT_EQ(Addresses(messages),
              (std::vector<std::string>{"/n_go", "/n_end", "/n_on", "/n_off", "/n_move", "/n_info", "/n_info"}));
    // The hidden group's record was written first, so its "/n_info" precedes the shown group's.
    // Asking for ID -1 made the server choose, and -16 is what it chose.
    EXPECT_EQ(messages[5].args.at(0).i(), -16);
    // The mirror hears of go, end and move for both groups, whatever their IDs, but not of on, off
    // or info.
    EXPECT_EQ(mirrored, (std::vector<std::pair<int32_t, int32_t>>{
                            {-16, kNode_Go}, {5, kNode_Go}, {-16, kNode_End}, {5, kNode_End},
                            {-16, kNode_Move}, {5, kNode_Move}}));
}

TEST_F(NotificationsTest, TriggersBeyondTheQueueWaitInItsOverflowAndLeaveInOrder)
{
    Group* hidden = NewGroup(-1);
    constexpr int32_t kTriggers = 5000;  // more than four rings' worth
    for (int32_t i = 0; i < kTriggers; ++i)
        Node_SendTrigger(&hidden->mNode, i, static_cast<float>(i));
    // Called directly because the refused count is its result, which the Flush helper does not
    // pass on. The packets are therefore cleared and decoded here.
    packets.clear();
    EXPECT_EQ(Notifications_Flush(world), 0u) << "nothing was lost";
    std::vector<Message> messages;
    for (const auto& packet : packets)
        messages.push_back(*osc_test::read(packet.data(), packet.size()).message());
    ASSERT_EQ(messages.size(), static_cast<size_t>(kTriggers));
    for (int32_t i = 0; i < kTriggers; ++i)
        ASSERT_EQ(messages[static_cast<size_t>(i)].args, (std::vector<Arg>{-16, i, static_cast<float>(i)})) << i;
    EXPECT_TRUE(log.all().empty());

    // The next block starts in the ring again, which keeps its order across its wrap.
    for (int32_t i = 0; i < 5; ++i)
        Node_SendTrigger(&hidden->mNode, i, 0.f);
    // The earlier flush drained the overflow as well, so five new triggers fit in the ring and
    // none spills over.
    EXPECT_EQ(world->hw->mTriggerMsgs.mOverflowCount, 0);
    EXPECT_EQ(Flush().size(), 5u);
}

// Fake nodes, each an "/n_go" and then an "/n_end" in one block, three times what the ring holds:
// every "/n_go" leaves before every "/n_end", each kind in the order of its nodes.
TEST_F(NotificationsTest, ABlocksNodeEventsPastTheRingLeaveInTheOrderTheyCameIn)
{
    Group* g = NewGroup(1000);
    Flush();
    constexpr int32_t kNodes = 1500;
    // Sized once and never grown: a reallocation would move nodes that the group already links to.
    std::vector<Node> nodes(kNodes);
    for (int32_t i = 0; i < kNodes; ++i)
        LinkFakeSynth(&nodes[static_cast<size_t>(i)], 2000 + i, g);
    for (Node& node : nodes)
        Node_StateMsg(&node, kNode_Go);
    for (Node& node : nodes)
        Node_StateMsg(&node, kNode_End);
    const auto messages = Flush();
    ASSERT_EQ(messages.size(), 2u * kNodes);
    for (size_t i = 0; i < messages.size(); ++i) {
        const char* address = i < kNodes ? "/n_go" : "/n_end";
        // Message 1499 is the "/n_go" of node 3499, and message 1500 starts over with the "/n_end"
        // of node 2000.
        const int32_t id = 2000 + static_cast<int32_t>(i % kNodes);
        ASSERT_EQ(messages[i].address, address) << i;
        ASSERT_EQ(messages[i].args.at(0).i(), id) << i;
    }
    for (Node& node : nodes)
        Node_Remove(&node);
}

TEST_F(NotificationsTest, RepliesBeyondTheQueueWaitInItsOverflowWithTheirPoolBlocks)
{
    Group* g = NewGroup(1000);
    Flush();
    const size_t freeBefore = World_TotalFree(world);
    constexpr int32_t kReplies = 3000;
    for (int32_t i = 0; i < kReplies; ++i) {
        // The variable is gone after each pass, so the values expected below can arrive only if
        // every reply took its own copy.
        const auto value = static_cast<float>(i);
        Node_SendReply(&g->mNode, i, "/many", 1, &value);
    }
    const auto messages = Flush();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kReplies));
    for (int32_t i = 0; i < kReplies; ++i)
        ASSERT_EQ(messages[static_cast<size_t>(i)], (Message{"/many", {1000, i, static_cast<float>(i)}})) << i;
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(NotificationsTest, AReplyCarriesItsTextIdAndValuesAndGivesItsPoolBlockBack)
{
    Group* g = NewGroup(1000);
    Flush();
    const size_t freeBefore = World_TotalFree(world);
    const float values[] = {1.5f, -2.f, 3.25f};
    Node_SendReply(&g->mNode, 42, "/level", 3, values);
    Node_SendReply(&g->mNode, 43, "/abcd", 0, nullptr);  // text of a whole number of words
    // The pool block is taken when the reply is queued, and it stays taken until the flush has
    // sent the message.
    EXPECT_LT(World_TotalFree(world), freeBefore);

    const auto messages = Flush();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].typeTags(), "iifff");
    EXPECT_EQ(messages[0], (Message{"/level", {1000, 42, 1.5f, -2.f, 3.25f}}));
    EXPECT_EQ(messages[1], (Message{"/abcd", {1000, 43}}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(NotificationsTest, EveryClientReceivesEveryNotification)
{
    std::vector<std::vector<char>> second;
    AddClient(&second);
    Group* g = NewGroup(1000);
    Node_SendTrigger(&g->mNode, 1, 2.f);
    const auto messages = Flush();
    ASSERT_EQ(second.size(), packets.size());
    // Both clients must get the same bytes, not merely equivalent messages.
    for (size_t i = 0; i < second.size(); ++i)
        EXPECT_EQ(second[i], packets[i]);
    EXPECT_EQ(Addresses(messages), (std::vector<std::string>{"/tr"}));
}

// The last resort: records that find the ring and the overflow full are refused, and the flush
// counts them once for every client they would have reached. A queue's overflow here is made
// small, so that the test fills it quickly; the World's is put back before it goes.
template <class Msg>
class SmallOverflow {
public:
    SmallOverflow(NotificationFifo<Msg>& queue, int32_t capacity)
        : queue_(queue), saved_(queue.mOverflow), savedCapacity_(queue.mOverflowCapacity),
          storage_(static_cast<size_t>(capacity))
    {
        // Swap only while the queue is empty, as the tests do by flushing first: records waiting
        // in the old overflow array would not move to the new one.
        queue_.SetOverflow(storage_.data(), capacity);
    }
    // The body runs before storage_ is destroyed, so the queue never points at freed memory. A
    // copy would restore the queue a second time, which is why copying is deleted.
    ~SmallOverflow() { queue_.SetOverflow(saved_, savedCapacity_); }
    SmallOverflow(const SmallOverflow&) = delete;
    SmallOverflow& operator=(const SmallOverflow&) = delete;

private:
    NotificationFifo<Msg>& queue_;
    Msg* saved_;
    int32_t savedCapacity_;
    std::vector<Msg> storage_;
};

constexpr int32_t kSmallOverflow = 10;

TEST_F(NotificationsTest, RecordsPastTheOverflowAreRefusedAndCountedOncePerClient)
{
    std::vector<std::vector<char>> second;
    AddClient(&second);
    Group* g = NewGroup(1000);
    Flush();
    constexpr int32_t kOverflow = kSmallOverflow;
    // The ring takes kSize - 1 records and the overflow ten more; whatever follows is refused.
    constexpr int32_t kKept = NotificationFifo<TriggerMsg>::kSize - 1 + kOverflow;
    constexpr int32_t kRefused = 7;
    const float value = 1.f;
    const struct {
        const char* kind;
        std::function<void(int32_t)> write;
        const char* address;
    } cases[] = {
        {"trigger", [&](int32_t i) { Node_SendTrigger(&g->mNode, i, value); }, "/tr"},
        {"node event", [&](int32_t) { Node_StateMsg(&g->mNode, kNode_Info); }, "/n_info"},
    };
    SmallOverflow<TriggerMsg> triggers(world->hw->mTriggerMsgs, kOverflow);
    SmallOverflow<NodeEndMsg> events(world->hw->mNodeEndMsgs, kOverflow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        log.clear();
        for (int32_t i = 0; i < kKept + kRefused; ++i)
            c.write(i);
        packets.clear();
        second.clear();
        // Seven records refused for two clients make 14.
        EXPECT_EQ(Notifications_Flush(world), 2u * kRefused) << "each refused record, for each of two clients";
        ASSERT_EQ(packets.size(), static_cast<size_t>(kKept));
        EXPECT_EQ(second, packets);
        const auto last = osc_test::read(packets.back().data(), packets.back().size());
        ASSERT_TRUE(last.message());
        EXPECT_EQ(last.message()->address, c.address);
        // A trigger carries its index as the second argument, so the last one sent tells which
        // were kept. The "/n_info" events are all alike and cannot show it.
        if (std::string(c.address) != "/n_info") {
            EXPECT_EQ(last.message()->args.at(1).i(), kKept - 1) << "the oldest are kept, the newest refused";
        }
        EXPECT_EQ(Notifications_Flush(world), 0u) << "counted once";
        EXPECT_TRUE(log.all().empty()) << "the bridge logs the count; nothing is logged per record";
    }
}

// Replies are refused as the others are, and besides say so themselves, for the first five in the
// life of the process (so this is the one test that fills their queue).
TEST_F(NotificationsTest, RepliesToAFullQueueAreDroppedLoggingOnlyTheFirstFive)
{
    Group* g = NewGroup(1000);
    Flush();
    const size_t freeBefore = World_TotalFree(world);
    SmallOverflow<NodeReplyMsg> replies(world->hw->mNodeMsgs, kSmallOverflow);
    constexpr int32_t kKept = NotificationFifo<NodeReplyMsg>::kSize - 1 + kSmallOverflow;
    const float value = 1.f;
    for (int32_t i = 0; i < kKept + 8; ++i)
        Node_SendReply(&g->mNode, i, "/full", 1, &value);
    EXPECT_EQ(LogLinesStartingWith("[Node_SendReply]"), 5u);
    EXPECT_EQ(log.all().front(), "[Node_SendReply] ERROR: mNodeMsgs FIFO full — dropped /full for node 1000");

    packets.clear();
    // With a single client, the eight refused replies count as eight, though only five of them
    // were logged.
    EXPECT_EQ(Notifications_Flush(world), 8u);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kKept));
    const auto last = osc_test::read(packets.back().data(), packets.back().size());
    ASSERT_TRUE(last.message());
    EXPECT_EQ(*last.message(), (Message{"/full", {1000, kKept - 1, 1.f}}));
    EXPECT_EQ(World_TotalFree(world), freeBefore) << "refused and sent replies both give their blocks back";
}

TEST_F(NotificationsTest, RepliesWithoutPoolMemoryAreDroppedLoggingOnlyTheFirstFive)
{
    Group* g = NewGroup(1000);
    Flush();
    std::vector<void*> taken;
    // Large blocks go first and smaller ones then use up the remains, until not even the 12 bytes
    // a reply needs here can be found: 8 for the text and 4 for its one float.
    for (size_t size : {4096, 64, 8})
        for (void* block; (block = World_Alloc(world, size)) != nullptr;)
            taken.push_back(block);
    const float value = 1.f;
    for (int32_t i = 0; i < 8; ++i)
        Node_SendReply(&g->mNode, i, "/starved", 1, &value);
    // The pool is given back before the flush, so the empty result below shows that the replies
    // were dropped when written and not held for later.
    for (void* block : taken)
        World_Free(world, block);

    EXPECT_EQ(LogLinesStartingWith("[Node_SendReply]"), 5u);
    EXPECT_EQ(log.all().front(),
              "[Node_SendReply] ERROR: World_Alloc(12) failed — dropped /starved for node 1000 (RT pool exhausted)");
    EXPECT_TRUE(Flush().empty());
}

TEST_F(NotificationsTest, AReplyTooLargeForAPacketIsDroppedWhenQueued)
{
    Group* g = NewGroup(1000);
    Flush();
    const size_t freeBefore = World_TotalFree(world);
    // 1024 bytes of address, 1436 of tags (",ii" and 1431 'f' with a terminator), 8 bytes of IDs
    // and 1431 values fill the packet to its last byte.
    const std::string text = "/" + std::string(1022, 'x');
    // 1024 + 1436 + 8 + 4 * 1431 = 8192. One more value takes the last padding byte of the tags
    // and adds 4 bytes of data, which makes 8196.
    const int32_t fitting = 1431;
    std::vector<float> values(static_cast<size_t>(fitting) + 1, 0.5f);

    Node_SendReply(&g->mNode, 1, text.c_str(), fitting + 1, values.data());
    // Checked before any flush: the oversized reply must not hold a pool block even while the
    // queue waits.
    EXPECT_EQ(World_TotalFree(world), freeBefore);
    ASSERT_EQ(LogLinesStartingWith("[Node_SendReply]"), 1u);
    EXPECT_TRUE(Flush().empty());

    Node_SendReply(&g->mNode, 2, text.c_str(), fitting, values.data());
    const auto messages = Flush();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].args.size(), static_cast<size_t>(fitting) + 2);
    EXPECT_EQ(packets[0].size(), 8192u);

    // A negative count must queue nothing and leave no block behind.
    Node_SendReply(&g->mNode, 3, "/negative", -1, values.data());
    EXPECT_TRUE(Flush().empty());
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(NotificationsTest, ARecordThatCannotBeBuiltIsDroppedAndTheFlushGoesOn)
{
    Group* g = NewGroup(1000);
    Flush();
    const size_t freeBefore = World_TotalFree(world);
    // A record written past Node_SendReply's size check, as a faulty writer would leave it.
    const int32_t length = 9000;
    auto* block = static_cast<char*>(World_Alloc(world, length));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'y', length);
    // Written straight into the queue, with the one block serving both as the text and as the
    // memory to give back. Its 9000 bytes exceed the 8192 a packet can hold.
    ASSERT_TRUE(world->hw->mNodeMsgs.Write(NodeReplyMsg{world, 1000, 1, 0, nullptr, length, block, block}));
    Node_SendTrigger(&g->mNode, 1, 1.f);
    Node_StateMsg(&g->mNode, kNode_Info);

    std::vector<Message> messages;
    EXPECT_NO_THROW(messages = Flush());
    // The bad reply's turn comes between the trigger and the node event, so "/n_info" arriving
    // shows that the flush went on past it. Its block is still returned to the pool.
    EXPECT_EQ(Addresses(messages), (std::vector<std::string>{"/tr", "/n_info"}));
    EXPECT_EQ(log.all(), std::vector<std::string>{"[Notifications] ERROR: buffer overflow - notification dropped"});
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

}  // namespace
