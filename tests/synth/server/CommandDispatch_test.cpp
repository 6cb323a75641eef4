/*
 * Feeds OSC messages and bundles, many built wrong on purpose, to the command dispatcher and
 * checks four things: the return code, which handlers ran, what was replied and what was logged.
 * SetUp registers small handlers that record their call, return a chosen code, throw or switch
 * error reports off. Handlers and the reply function are plain functions, so they leave their
 * results in the globals gCalls and gReplies, which the fixture reads back. SetUp empties both,
 * but a test that loops over cases has to clear them, and the log, between cases. Input goes
 * through Exact blocks, so that a read past its end shows under the address sanitizer.
 */
#include "synth/server/CommandDispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/World.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/FreshCommandLibrary.h"

namespace {

using osc_test::Bytes;

// One run of meth_record. The reply pointer is only compared after the call, not followed, because
// the address it points to may be gone by then.
struct Call {
    int32_t value;
    ReplyAddress* reply;
    ReplyFunc replyFunc;  // read during the call: the address may not outlive it
};
// Globals, because handlers and the reply function are plain function pointers with no place for a
// fixture pointer. They outlive each test, so SetUp has to empty them.
std::vector<Call> gCalls;
std::vector<Bytes> gReplies;

// Copies the bytes, since msg need only be valid during the call. They are stored raw, which lets
// a test compare replies byte for byte or parse them with Replies().
void CollectReply(ReplyAddress*, char* msg, int size) { gReplies.emplace_back(msg, msg + size); }

// A handler gets only the argument part of the message. The iterator reads it with or without type
// tags, so the same handlers serve both kinds of message.
int32_t FirstInt(int32_t size, char* args) {
    al_msg_iter msg(size, args);
    return msg.geti();
}

// Leaves its first int as a mark in gCalls: a test gives each message its own number and then
// reads off which ones ran and in what order.
int32_t meth_record(World*, int32_t size, char* args, ReplyAddress* reply) {
    gCalls.push_back({FirstInt(size, args), reply, reply->mReplyFunc});
    return 0;
}
// The message chooses the result: an argument of 8 makes the command fail with code 8, which is
// reported as "index out of range".
int32_t meth_fail_with(World*, int32_t size, char* args, ReplyAddress*) { return FirstInt(size, args); }
// The node number travels beside the return code, in gMissingNodeID, and has to be set before
// returning: the failure text "Node 1000 not found" is made from it.
int32_t meth_missing_node(World*, int32_t size, char* args, ReplyAddress*) {
    gMissingNodeID = FirstInt(size, args);
    return kAL_Err_NodeNotFound;
}
// A catch clause for int matches only that exact type, with no integer conversions, so the cast
// pins down what is thrown.
int32_t meth_throw_int(World*, int32_t size, char* args, ReplyAddress*) { throw static_cast<int>(FirstInt(size, args)); }
// The first string argument becomes the text of what(), so a test can choose the failure text,
// even one too long for a reply.
int32_t meth_throw_std(World*, int32_t size, char* args, ReplyAddress*) {
    al_msg_iter msg(size, args);
    throw std::runtime_error(msg.gets(""));
}
// A std::string is neither an int nor derived from std::exception, so only a catch-all can stop
// it.
int32_t meth_throw_other(World*, int32_t, char*, ReplyAddress*) { throw std::string("not a std::exception"); }
// Sets the switch that silences failure reports for the rest of the running bundle. The command
// itself succeeds.
int32_t meth_quiet_here(World* world, int32_t, char*, ReplyAddress*) {
    world->mLocalErrorNotification = 1;
    return 0;
}

// A message or bundle in a heap block of exactly its size, so that the address sanitizer sees
// every read past its end.
struct Exact {
    // size keeps the true length, 0 included, while the block has at least one byte. An empty
    // message therefore reaches the dispatcher as size 0 with a pointer that is not null, and it
    // is the size that gets refused.
    explicit Exact(const Bytes& b) : size(static_cast<int32_t>(b.size())), data(new char[b.size() ? b.size() : 1]) {
        // data() of an empty vector may be null, which memcpy must not be given even for 0 bytes.
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    int32_t size;
    std::unique_ptr<char[]> data;
};

// The length is passed because the literals hold zero bytes, at which a plain C string would end.
Bytes Raw(const char* text, size_t n) { return Bytes(text, text + n); }

// Appends the four bytes highest first, as OSC orders them. The value is made unsigned before the
// shift, so negative sizes come out bit for bit: -8 becomes ff ff ff f8.
void PutInt(Bytes& b, int32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(static_cast<uint32_t>(v) >> shift));
}

// A bundle written by hand, so that element sizes can lie.
struct RawElement {
    // Written into the bundle's size word as it stands. It may disagree with the number of bytes
    // that follow, which is how the tests make an element that is empty, negative or runs past the
    // end.
    int32_t declaredSize;
    Bytes bytes;
};
// The header is 16 bytes: "#bundle" with its zero, then an 8-byte time tag of 1, which in OSC
// means at once. Elements are appended without padding, so an element of odd length shifts
// whatever follows it.
Bytes RawBundle(const std::vector<RawElement>& elements) {
    Bytes b = Raw("#bundle\0\0\0\0\0\0\0\0\1", 16);
    for (const RawElement& e : elements) {
        PutInt(b, e.declaredSize);
        b.insert(b.end(), e.bytes.begin(), e.bytes.end());
    }
    return b;
}
// The honest case: the declared size is the real one.
RawElement Element(const Bytes& bytes) { return {static_cast<int32_t>(bytes.size()), bytes}; }

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Seven commands, each under a slash name and a bare name, make the 14 library entries
        // counted in the last test. The numbers 13, 68 and 255 have to stay free here, because the
        // test of unknown commands relies on them.
        NewCommand("record", 9, meth_record);
        NewCommand("fail_with", 20, meth_fail_with);
        NewCommand("n_free", 11, meth_missing_node);
        NewCommand("throw_int", 30, meth_throw_int);
        NewCommand("throw_std", 31, meth_throw_std);
        NewCommand("throw_other", 32, meth_throw_other);
        NewCommand("quiet_here", 58, meth_quiet_here);

        // All other World fields stay zero: dumping is off and the bundle-local error switch is
        // neutral. Only failure reports are turned on.
        std::memset(&world, 0, sizeof world);
        world.mErrorNotification = 1;
        std::memset(&reply, 0, sizeof reply);
        reply.mReplyFunc = CollectReply;
        gCalls.clear();
        gReplies.clear();
    }
    // Hands over one message and returns the dispatcher's code. The block is freed on return, so
    // anything a handler wants to keep from the message has to be copied.
    int32_t Perform(const Bytes& message) {
        Exact exact(message);
        return PerformOSCMessage(&world, exact.size, exact.data.get(), &reply);
    }
    // The packet takes its own copy of the reply address, so handlers run from a bundle see a
    // different pointer than those run through Perform. Nothing is returned: a bundle is judged by
    // its calls, replies and log lines.
    void PerformBundle(const Bytes& bundle) {
        Exact exact(bundle);
        OSC_Packet packet{exact.data.get(), exact.size, true, reply};
        PerformOSCBundle(&world, &packet);
    }
    // Parses the raw replies in the order they were sent. One that cannot be read fails the test
    // and is left out of the result, so the list may then be shorter than gReplies.
    std::vector<osc_test::Message> Replies() const {
        std::vector<osc_test::Message> out;
        for (const Bytes& b : gReplies) {
            osc_test::ReadResult r = osc_test::read(b);
            EXPECT_TRUE(r.ok()) << r.error;
            if (r.message()) out.push_back(*r.message());
        }
        return out;
    }
    // The marks of the recorded calls, in the order they ran.
    std::vector<int32_t> CallValues() const {
        std::vector<int32_t> values;
        for (const Call& c : gCalls) values.push_back(c.value);
        return values;
    }

    al_test::FreshCommandLibrary library;
    World world;
    ReplyAddress reply;
    al_test::LogCapture log;
};

// A command number takes the place of the address: a first byte of zero tells it from a name, and
// the last byte of the word is the number. With 0xab, 0xcd and 9 the message begins 00 ab cd 09.
// The tags and arguments after the 4-byte "/zz" are kept as built.
Bytes NumberedMessage(int b1, int b2, int number, const std::vector<osc_test::Arg>& args) {
    Bytes named = osc_test::message("/zz", args);  // 4-byte address, replaced by the number
    Bytes b = {0, static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(number)};
    b.insert(b.end(), named.begin() + 4, named.end());
    return b;
}

// Five ways to address one handler, told apart by the values 41 to 45.
TEST_F(DispatchTest, NameWithOrWithoutSlashAndNumberReachTheSameHandler) {
    const std::pair<const char*, Bytes> cases[] = {
        {"slash name", osc_test::message("/record", {41})},
        {"bare name", osc_test::message("record", {42})},
        {"number", NumberedMessage(0, 0, 9, {43})},
        {"number, middle bytes ignored", NumberedMessage(0xab, 0xcd, 9, {44})},
        {"untyped arguments", osc_test::untypedMessage("/record", {45})},
    };
    for (const auto& [what, message] : cases) EXPECT_EQ(Perform(message), 0) << what;
    ASSERT_EQ(CallValues(), (std::vector<int32_t>{41, 42, 43, 44, 45}));
    // A message performed on its own passes the caller's address straight through, unlike one in a
    // bundle.
    for (const Call& c : gCalls) EXPECT_EQ(c.reply, &reply);
    // Success is silent: the dispatcher itself neither replies nor logs.
    EXPECT_TRUE(gReplies.empty());
    EXPECT_TRUE(log.all().empty());
}

// A number carries no name, so command 20 is reported by its slash name. A command that came by
// its bare name is reported without the slash, so the client sees the name it sent.
TEST_F(DispatchTest, AFailureIsReportedUnderTheNameTheCommandCameBy) {
    const std::pair<Bytes, const char*> cases[] = {
        {osc_test::message("/fail_with", {8}), "/fail_with"},
        {NumberedMessage(0, 0, 20, {8}), "/fail_with"},
        {osc_test::message("fail_with", {8}), "fail_with"},
    };
    for (const auto& [message, name] : cases) {
        gReplies.clear();
        log.clear();
        EXPECT_EQ(Perform(message), 8);
        // Asserted, not expected, since the next line indexes the first reply.
        ASSERT_EQ(Replies().size(), 1u) << name;
        EXPECT_EQ(Replies()[0], (osc_test::Message{"/fail", {name, "index out of range"}}));
        ASSERT_EQ(log.all().size(), 1u);
        EXPECT_EQ(log.all()[0], std::string("WARNING: ") + name + " failed - index out of range");
    }
}

// An unknown command gives its own error code and one log line with the message, but no "/fail".
// "/record_" shows that a longer name does not match a registered one by its beginning. A number
// is logged as an unsigned byte, 255 and not -1.
TEST_F(DispatchTest, UnknownCommandsAnswerNothingAndLogTheMessage) {
    const std::pair<Bytes, const char*> cases[] = {
        {osc_test::message("/nonexistent"), "Command not found: [ \"/nonexistent\" ]\n"},
        {osc_test::message("/record_"), "Command not found: [ \"/record_\" ]\n"},
        {NumberedMessage(0, 0, 13, {}), "Command not found: [ 13 ]\n"},
        {NumberedMessage(0, 0, 68, {}), "Command not found: [ 68 ]\n"},
        {NumberedMessage(0, 0, 255, {}), "Command not found: [ 255 ]\n"},
    };
    for (const auto& [message, line] : cases) {
        log.clear();
        EXPECT_EQ(Perform(message), kAL_Err_NoSuchCommand) << line;
        ASSERT_EQ(log.all().size(), 1u) << line;
        EXPECT_EQ(log.all()[0], line);
    }
    EXPECT_TRUE(gReplies.empty());
    EXPECT_TRUE(gCalls.empty());
}

// A message that ends inside its address names no command that could be looked up: it is answered
// "/fail" with what can be read of its name and what it lacks, whatever that name is. A command
// number cut inside its word names nothing, and bytes that do not begin as an address ('/') may be
// anything: both are only logged.
TEST_F(DispatchTest, MalformedMessagesAreRefusedWithoutRunningAnything) {
    // The lengths in the log lines are what the address would take with its closing zero, rounded
    // up to whole words: "/rec" has 4 characters, needs a zero and so takes 8 bytes, while
    // "/recorder" takes 12. The missing zero is reported as an address with no end; a zero that is
    // there without its full padding is reported with both lengths.
    const std::string noEnd = "message shorter than its address: the address has no end";
    struct Case {
        const char* what;
        Bytes message;
        std::string line;
        std::vector<osc_test::Message> replies;
    };
    const Case cases[] = {
        {"size 0", {}, "ERROR: PerformOSCMessage invalid size: 0", {}},
        {"integer address cut short", Raw("\0\0\0", 3), "ERROR: Integer command too short: 3 bytes", {}},
        {"name without a terminating word", Raw("/record\x01", 8),
         "ERROR: Invalid command name length: 12 (data size: 8)", {{"/fail", {"/record\x01", noEnd}}}},
        {"name running to the end", Raw("/rec", 4), "ERROR: Invalid command name length: 8 (data size: 4)",
         {{"/fail", {"/rec", noEnd}}}},
        {"name shorter than a word", Raw("/r", 2), "ERROR: Invalid command name length: 4 (data size: 2)",
         {{"/fail", {"/r", noEnd}}}},
        {"name without its zero fill", Raw("/recorder\0", 10), "ERROR: Invalid command name length: 12 (data size: 10)",
         {{"/fail", {"/recorder", "message shorter than its address: the address needs 12 bytes, 10 left"}}}},
        {"bytes without an end that are no address", Raw("record", 6),
         "ERROR: Invalid command name length: 8 (data size: 6)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        gReplies.clear();
        // All of these give 1, whether or not anything is answered.
        EXPECT_EQ(Perform(c.message), 1);
        ASSERT_EQ(log.all().size(), 1u);
        EXPECT_EQ(log.all()[0], c.line);
        EXPECT_EQ(Replies(), c.replies);
    }
    log.clear();
    gReplies.clear();
    // One byte above the largest size a command may have. The size is refused before the address
    // is looked at, so this gets an answer although it does not begin with '/'.
    EXPECT_EQ(Perform(Bytes(65537, 'a')), 1);
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: PerformOSCMessage invalid size: 65537"}));
    EXPECT_EQ(gReplies.size(), 1u) << "a message too large is answered";
    gReplies.clear();
    world.mErrorNotification = 0;
    EXPECT_EQ(Perform(Raw("/rec", 4)), 1);
    EXPECT_TRUE(gReplies.empty()) << "failure answers switched off";
    world.mErrorNotification = 1;
    Bytes message = osc_test::message("/record", {1});
    log.clear();
    // From here on each call breaks one precondition: World, data, size, then the command library.
    // Each gets its own log line, and none is answered although a reply address is given.
    EXPECT_EQ(PerformOSCMessage(nullptr, static_cast<int32_t>(message.size()), message.data(), &reply), 1);
    EXPECT_EQ(PerformOSCMessage(&world, 8, nullptr, &reply), 1);
    EXPECT_EQ(PerformOSCMessage(&world, -4, message.data(), &reply), 1);
    // The global library is taken away for one call and put back at once, before anything else
    // needs it.
    CommandLibrary* lib = gCmdLib;
    gCmdLib = nullptr;
    EXPECT_EQ(PerformOSCMessage(&world, static_cast<int32_t>(message.size()), message.data(), &reply), 1);
    gCmdLib = lib;
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: PerformOSCMessage called with null World",
                                                   "ERROR: PerformOSCMessage called with null data",
                                                   "ERROR: PerformOSCMessage invalid size: -4",
                                                   "ERROR: gCmdLib not initialized"}));
    EXPECT_TRUE(gCalls.empty());
    EXPECT_TRUE(gReplies.empty());
}

// The message without its last `bytes` bytes.
Bytes CutShort(Bytes message, size_t bytes) {
    // The subtraction is unsigned, so bytes must not be larger than the message.
    message.resize(message.size() - bytes);
    return message;
}

// A message whose type tags announce more bytes than it holds would run on defaults for what it
// lacks: it runs nothing, and is answered "/fail" with the name it came by and the reason,
// however it arrives (alone, by number, in a bundle, as a completion message). In a bundle only
// that message is refused. With failure answers switched off only the log line remains.
TEST_F(DispatchTest, AMessageShorterThanItsTypeTagsRunsNothingAndIsAnsweredWhy) {
    // The int64 takes 8 bytes and loses 4, leaving 4. The reason counts tags from 1 and names the
    // type, here 'h'.
    const Bytes shortLong = CutShort(osc_test::message("/record", {int64_t{7}}), 4);
    const std::string reason = "message shorter than its type tags: tag 1 ('h') needs 8 bytes, 4 left";
    const osc_test::Message refused = {"/fail", {"/record", reason}};
    const std::string line = "WARNING: /record refused - " + reason;

    EXPECT_EQ(Perform(shortLong), 1);
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{refused}));
    EXPECT_EQ(log.all(), (std::vector<std::string>{line}));

    gReplies.clear();
    // The numbered message is answered as "/record", the bare one as "record", each with the same
    // reason.
    EXPECT_EQ(Perform(CutShort(NumberedMessage(0, 0, 9, {int64_t{7}}), 4)), 1);
    EXPECT_EQ(Perform(CutShort(osc_test::message("record", {int64_t{7}}), 4)), 1);
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{refused, {"/fail", {"record", reason}}}));

    gReplies.clear();
    // The short message stands between two whole ones, so its refusal must neither end the walk
    // nor shift the start of the next element.
    PerformBundle(RawBundle({Element(osc_test::message("/record", {1})), Element(shortLong),
                             Element(osc_test::message("/record", {3}))}));
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{refused}));

    gReplies.clear();
    Exact completion(shortLong);
    // A completion message returns 0 even when its command was refused. The refusal shows only in
    // the reply and the log.
    EXPECT_EQ(PerformCompletionMsg(&world, OSC_Packet{completion.data.get(), completion.size, false, reply}), 0);
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{refused}));

    gReplies.clear();
    log.clear();
    world.mErrorNotification = 0;
    EXPECT_EQ(Perform(shortLong), 1);
    EXPECT_TRUE(gReplies.empty());
    EXPECT_EQ(log.all(), (std::vector<std::string>{line}));

    // Both calls come from the bundle: the messages before and after the short one.
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{1, 3})) << "only the whole messages ran";
}

// A "/fail" quotes what can be read of a name cut short, and a byte past ASCII in it stands as '?':
// every client's reader takes the answer, whatever bytes the name held.
TEST_F(DispatchTest, ANameCutShortIsQuotedInASCII) {
    // The name has no zero and ends with the packet. The byte 0x90 in its middle becomes one '?',
    // so the length of the quoted name does not change.
    EXPECT_EQ(Perform(Raw("/st\x90tus", 7)), 1);
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{
                             {"/fail", {"/st?tus", "message shorter than its address: the address has no end"}}}));
}

// What the routes that run no World command (a control command, a message no route takes) ask of
// a message before they answer it "/fail": whether it is cut short, and what it lacks.
TEST_F(DispatchTest, AMessageIsCutShortWhereItsAddressOrItsArgumentsLackBytes) {
    // A null reason also covers bytes that name nothing, such as a number cut inside its word, and
    // a bundle, which is not judged as a message at all. Without type tags only whole words can be
    // checked: "/b_free" takes 8 of 10 bytes, so argument word 1 has 2 of the 4 it needs.
    const struct {
        const char* what;
        Bytes message;
        const char* reason;  // null: whole
    } cases[] = {
        {"whole", osc_test::message("/clock/tempo/set", {120.0}), nullptr},
        {"address alone", osc_test::untypedMessage("/clock/tempo/get", {}), nullptr},
        {"a double cut short", CutShort(osc_test::message("/clock/tempo/set", {120.0}), 4),
         "message shorter than its type tags: tag 1 ('d') needs 8 bytes, 4 left"},
        {"by number, an int64 cut short", CutShort(NumberedMessage(0, 0, 9, {int64_t{7}}), 4),
         "message shorter than its type tags: tag 1 ('h') needs 8 bytes, 4 left"},
        {"by number, whole", NumberedMessage(0, 0, 9, {7}), nullptr},
        {"a number cut inside its word: names nothing", Raw("\0\0\0", 3), nullptr},
        {"address without its end", Raw("/status", 7), "message shorter than its address: the address has no end"},
        {"bytes without an end that are no address", Raw("status", 6), nullptr},
        {"address without its zero fill", Raw("/clock/tempo/set\0", 17),
         "message shorter than its address: the address needs 20 bytes, 17 left"},
        {"untyped, ending inside a word", Raw("/b_free\0\0\0", 10),
         "message without type tags ends inside an argument: word 1 needs 4 bytes, 2 left"},
        {"a bundle is no message", osc_test::bundle(1, {osc_test::message("/record", {1})}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact exact(c.message);
        // Zeroed, so that it holds a valid empty string before the call. Its size goes along,
        // because the text is written into a buffer the caller owns.
        char reason[128] = {};
        EXPECT_EQ(MessageCutShort(exact.data.get(), exact.size, reason, sizeof reason), c.reason != nullptr);
        // The text is checked only where the message is cut short; otherwise the return value
        // alone counts.
        if (c.reason) EXPECT_EQ(std::string(reason), c.reason);
    }
}

// A thrown int is treated as a returned result code: 5 fails with the text of code 5, and 0 counts
// as success, though the throw is still logged. A std::exception gives 1 and puts its own text in
// the reply. Anything else gives 1 without a reply or a log line.
TEST_F(DispatchTest, HandlerExceptionsAreCaughtAtTheCommandBoundary) {
    struct Case {
        const char* what;
        Bytes message;
        int32_t result;
        std::vector<osc_test::Message> replies;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"int", osc_test::message("/throw_int", {5}), 5,
         {{"/fail", {"/throw_int", "SynthDef not found"}}},
         {"ERROR: /throw_int threw int exception: 5", "WARNING: /throw_int failed - SynthDef not found"}},
        {"int zero", osc_test::message("/throw_int", {0}), 0, {}, {"ERROR: /throw_int threw int exception: 0"}},
        {"std::exception", osc_test::message("/throw_std", {"buffer overflow"}), 1,
         {{"/fail", {"/throw_std", "buffer overflow"}}},
         {"ERROR: /throw_std threw std::exception: buffer overflow", "FAILURE IN SERVER /throw_std buffer overflow"}},
        {"anything else", osc_test::message("/throw_other"), 1, {}, {}},
    };
    for (const Case& c : cases) {
        gReplies.clear();
        log.clear();
        EXPECT_EQ(Perform(c.message), c.result) << c.what;
        EXPECT_EQ(Replies(), c.replies) << c.what;
        EXPECT_EQ(log.all(), c.lines) << c.what;
    }
}

// The reply still has to be a readable message, so only the text is shortened, with "..." where
// part of it was left out.
TEST_F(DispatchTest, AnExceptionTextTooLongForTheReplyIsStillHandled) {
    std::string text(9000, 'x');
    EXPECT_EQ(Perform(osc_test::message("/throw_std", {text})), 1);
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u) << "the failure is answered, its text cut to fit";
    // Argument 0 is the command name and argument 1 the failure text.
    const std::string sent = replies[0].args[1].s();
    EXPECT_LT(sent.size(), text.size());
    EXPECT_NE(sent.find("..."), std::string::npos);
}

// The handler returns only a code, so the number in the text has to come from gMissingNodeID. The
// log line does not have the usual "WARNING: ... failed" form.
TEST_F(DispatchTest, NodeNotFoundFromNFreeNamesTheNodeAndHasItsOwnLogLine) {
    EXPECT_EQ(Perform(osc_test::message("/n_free", {1000})), kAL_Err_NodeNotFound);
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{{"/fail", {"/n_free", "Node 1000 not found"}}}));
    EXPECT_EQ(log.all(), (std::vector<std::string>{"/n_free: Node 1000 not found - nothing to free"}));
}

// A failure is reported when the global switch is not 0 and the local one is not above 0. The
// local switch can only silence: with the global one at 0, a local -1 does not bring reports back.
TEST_F(DispatchTest, ErrorReportingFollowsTheGlobalAndBundleLocalSwitches) {
    struct Case {
        int32_t global, local;
        bool reported;
    };
    const Case cases[] = {{1, 0, true}, {1, -1, true}, {1, 1, false}, {0, 0, false}, {0, -1, false}, {5, 0, true}};
    for (const Case& c : cases) {
        gReplies.clear();
        log.clear();
        world.mErrorNotification = c.global;
        world.mLocalErrorNotification = c.local;
        // The switches change the reporting, not the result: the code is 1 in every case.
        EXPECT_EQ(Perform(osc_test::message("/fail_with", {1})), 1);
        EXPECT_EQ(gReplies.size(), c.reported ? 1u : 0u) << c.global << "/" << c.local;
        EXPECT_EQ(log.all().size(), c.reported ? 1u : 0u) << c.global << "/" << c.local;
    }
}

// Dumping adds a log line and changes nothing else: the command still runs and returns 0.
TEST_F(DispatchTest, DumpModeLogsEachMessageBeforeItRuns) {
    world.mDumpOsc = 1;
    EXPECT_EQ(Perform(osc_test::message("/record", {7})), 0);
    EXPECT_EQ(log.all(), (std::vector<std::string>{"dumpOSC: [ \"/record\", 7 ]\n"}));
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{7}));
}

TEST_F(DispatchTest, BundleElementsRunInOrderWithTheBundlesReplyAddress) {
    PerformBundle(osc_test::bundle(1, {osc_test::message("/record", {1}), osc_test::message("/fail_with", {1}),
                                       osc_test::message("/nonexistent"), osc_test::message("/record", {2})}));
    // Four elements, of which the second fails and the third is unknown, yet the last one still
    // runs.
    ASSERT_EQ(CallValues(), (std::vector<int32_t>{1, 2})) << "failing elements do not stop the walk";
    // Only the failing command is answered; the unknown one is just logged.
    EXPECT_EQ(Replies().size(), 1u);
    // The packet's copy of the address is used, not the caller's.
    EXPECT_NE(gCalls[0].reply, &reply);
    // The packet has ended by now, so the function is compared through the copy taken during the
    // call.
    EXPECT_EQ(gCalls[0].replyFunc, CollectReply);
}

// Builds bundles from depth to deepest, one inside the other. Each level holds its own depth as a
// "/record" before the next bundle, so the calls list the levels that were reached, from the
// outside in.
Bytes Nested(int depth, int deepest) {
    std::vector<Bytes> elements = {osc_test::message("/record", {depth})};
    if (depth < deepest) elements.push_back(Nested(depth + 1, deepest));
    return osc_test::bundle(1, elements);
}

TEST_F(DispatchTest, BundlesNestEightLevelsBelowTheTop) {
    // Nine bundles in all: the top one at depth 0 and eight below it.
    PerformBundle(Nested(0, 8));
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(log.all().empty());

    gCalls.clear();
    // Depth 9 is skipped with everything in it. Depth 10 lies inside it and is not reached, so
    // there is one log line and not two.
    PerformBundle(Nested(0, 10));
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: Bundle nesting too deep (9 > 8), skipping"}));
}

// A bundle runs at most 256 of its elements. Each message past them is answered on its own, with
// its name, the reason and its number (the messages of a bundle past the limit one by one), so a
// client waiting for a "/sync" at the end hears why; the limit is logged only when it cut
// something. With failure answers switched off, only the log line remains.
TEST_F(DispatchTest, ABundleRunsAtMost256ElementsAndAnswersEachMessagePastThem) {
    // The same text goes to every message that was not run.
    const std::string reason = "bundle message limit (256): not run";
    // "/record" is answered without a number although its messages carry one. "/sync" and the
    // "/b_" commands in the table get their first argument added, so a client can tell which
    // request was dropped.
    const osc_test::Message notRun = {"/fail", {"/record", reason}};
    // `count` "/record" elements, then `tail` (written by hand: the builder wraps no numbered message).
    const auto withTail = [](int count, const std::vector<Bytes>& tail, std::vector<RawElement> raw = {}) {
        // Each "/record" holds its position in the bundle, so the calls must read 0, 1, 2 and on
        // up to the limit. Elements in raw go last and keep their declared size, even a false one.
        std::vector<RawElement> elements;
        for (int i = 0; i < count; ++i) elements.push_back(Element(osc_test::message("/record", {i})));
        for (const Bytes& element : tail) elements.push_back(Element(element));
        elements.insert(elements.end(), raw.begin(), raw.end());
        return RawBundle(elements);
    };
    // Of 299 "/record" messages 256 run, which leaves 43, and the "/sync" after them is the 44th
    // answer.
    std::vector<osc_test::Message> fortyFour(43, notRun);
    fortyFour.push_back({"/fail", {"/sync", reason, 7}});
    struct Case {
        const char* what;
        Bytes bundle;
        int runs;  // the first "/record" elements, in order
        std::vector<osc_test::Message> answers;
        bool cut;  // the limit is logged
    };
    // Past the limit a number is converted as a handler would read it: an int64 5 gives 5 and a
    // double 6.9 gives 6, but a time tag or a missing argument adds none. In the last case the
    // element claims 64 bytes and has fewer, so the answers end with the "/sync" before it.
    const Case cases[] = {
        {"255 elements", withTail(255, {}), 255, {}, false},
        {"exactly 256: nothing cut", withTail(256, {}), 256, {}, false},
        {"300: 299 and a \"/sync\"", withTail(299, {osc_test::message("/sync", {7})}), 256, fortyFour, true},
        {"a bundle and a numbered command past the limit",
         withTail(256, {osc_test::bundle(1, {osc_test::message("/b_allocRead", {4, "a.wav"}),
                                             osc_test::message("/record", {1})}),
                        NumberedMessage(0, 0, 9, {2}), osc_test::message("/sync")}),
         256,
         {{"/fail", {"/b_allocRead", reason, 4}}, notRun, notRun, {"/fail", {"/sync", reason}}},
         true},
        {"numbers of 64-bit types", withTail(256, {osc_test::message("/b_alloc", {int64_t{5}, 16}),
                                                   osc_test::message("/sync", {6.9}),
                                                   osc_test::message("/sync", {osc_test::TimeTag{6}})}),
         256,
         {{"/fail", {"/b_alloc", reason, 5}}, {"/fail", {"/sync", reason, 6}}, {"/fail", {"/sync", reason}}}, true},
        // What lies past the limit is read no further than a walk would read it.
        {"a message, then an element running past the end",
         withTail(256, {osc_test::message("/sync", {8})}, {{64, osc_test::message("/sync", {9})}}), 256,
         {{"/fail", {"/sync", reason, 8}}}, true},
    };
    // The whole table runs twice, with failure answers on and then off. Calls and log lines must
    // be the same both times; only the replies go away.
    for (int32_t reporting : {1, 0}) {
        world.mErrorNotification = reporting;
        for (const Case& c : cases) {
            gCalls.clear();
            gReplies.clear();
            log.clear();
            PerformBundle(c.bundle);
            std::vector<int32_t> ran(static_cast<size_t>(c.runs));
            for (int i = 0; i < c.runs; ++i) ran[static_cast<size_t>(i)] = i;
            EXPECT_EQ(CallValues(), ran) << c.what;
            EXPECT_EQ(Replies(), reporting ? c.answers : std::vector<osc_test::Message>{}) << c.what;
            EXPECT_EQ(log.all(), c.cut ? std::vector<std::string>{"WARNING: Bundle hit message limit (256)"}
                                       : std::vector<std::string>{})
                << c.what;
        }
    }
}

// Elements before the bad one have already run and stay run; nothing after it does, because
// without a good size the next start is unknown. Elements are counted from 0 in the log lines.
TEST_F(DispatchTest, MalformedBundlesStopAtTheBadElement) {
    const Bytes one = osc_test::message("/record", {1});
    const Bytes two = osc_test::message("/record", {2});
    struct Case {
        const char* what;
        Bytes bundle;
        std::vector<int32_t> runs;
        std::string line;
    };
    // The upper limit is checked before the bytes left: 65537 is called too large, not an
    // overflow, though it also runs past the end. In the overflow case the size claims 4 bytes
    // more than the message has.
    const Case cases[] = {
        {"element of size 0", RawBundle({Element(one), Element(two), {0, {}}, Element(one)}), {1, 2},
         "ERROR: Invalid message size 0 at message 2"},
        {"negative size", RawBundle({Element(one), {-8, two}}), {1}, "ERROR: Invalid message size -8 at message 1"},
        {"size near 2^31", RawBundle({{0x7fffffff, one}}), {}, "ERROR: Message 0 too large: 2147483647 bytes"},
        {"size above 65536", RawBundle({Element(one), {65537, two}}), {1}, "ERROR: Message 1 too large: 65537 bytes"},
        {"size past the end", RawBundle({Element(one), {static_cast<int32_t>(two.size() + 4), two}}), {1},
         "ERROR: Message 1 overflows bundle (size=" + std::to_string(two.size() + 4) +
             ", avail=" + std::to_string(two.size()) + ")"},
        {"size word cut short", [&] {
             Bytes b = RawBundle({Element(one)});
             b.push_back(0);
             b.push_back(0);
             return b;
         }(),
         {1}, "ERROR: Bundle truncated at message 1 (need 4 bytes, have 2)"},
        {"too small", Raw("#bundle\0\0\0\0\0", 12), {}, "ERROR: Bundle too small: 12 bytes (min 16)"},
        {"too large", [] {
             Bytes b = RawBundle({});
             b.resize(65540, 0);
             return b;
         }(),
         {}, "ERROR: Bundle too large: 65540 bytes"},
    };
    for (const Case& c : cases) {
        gCalls.clear();
        log.clear();
        PerformBundle(c.bundle);
        EXPECT_EQ(CallValues(), c.runs) << c.what;
        ASSERT_EQ(log.all().size(), 1u) << c.what;
        EXPECT_EQ(log.all()[0], c.line) << c.what;
    }
    // The size of 16 would do for a bundle, so it is the null data that gets refused.
    OSC_Packet noData{nullptr, 16, true, reply};
    log.clear();
    PerformOSCBundle(&world, &noData);
    PerformOSCBundle(&world, nullptr);
    // This packet has null data too, and the log names the World: the World is checked first.
    PerformOSCBundle(nullptr, &noData);
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ERROR: PerformOSCBundle called with null packet/data",
                                                   "ERROR: PerformOSCBundle called with null packet/data",
                                                   "ERROR: PerformOSCBundle called with null World"}));
}

// A message or bundle larger than a command may be is refused whole, and its sender hears it: the
// message, or each message of the bundle on its own, by its address and with its number; with
// failure answers switched off, only the log line remains.
TEST_F(DispatchTest, AMessageOrBundleTooLargeAnswersFailForEachOfItsMessages) {
    // The blob alone is as large as the limit, so any message or bundle around it is over it.
    const Bytes filler(65536, 'x');
    const Bytes message = osc_test::message("/record", {1, osc_test::Blob{filler}});
    // The empty bundle in front names no command and adds no answer. Only the "/sync" and the
    // "/b_read" are heard, with their numbers 2 and 3.
    const Bytes bundle = osc_test::bundle(1, {osc_test::bundle(1, {}), osc_test::message("/sync", {2}),
                                             osc_test::message("/b_read", {3, osc_test::Blob{filler}})});
    const Bytes numbered = NumberedMessage(0, 0, 9, {osc_test::Blob{filler}});
    // A bundle whose only element is a bundle of nothing but an empty element names no command.
    Bytes empty = RawBundle({{0, Bytes(65536, 0)}});
    // With no message inside to name, the answer goes out once under "#bundle", so the sender is
    // not left without one.
    const Bytes nameless = RawBundle({Element(empty)});
    for (int32_t reporting : {1, 0}) {
        world.mErrorNotification = reporting;
        gReplies.clear();
        EXPECT_EQ(Perform(message), 1);
        PerformBundle(bundle);
        EXPECT_EQ(Perform(numbered), 1);
        PerformBundle(nameless);
        // Refused whole: even the small "/sync" in the large bundle does not run.
        EXPECT_TRUE(gCalls.empty());
        const std::string messageSize = std::to_string(message.size());
        const std::string bundleSize = std::to_string(bundle.size());
        const std::string numberedSize = std::to_string(numbered.size());
        const std::string namelessSize = std::to_string(nameless.size());
        // A message alone is told its own size, but a message in a bundle is told the size of the
        // bundle, since that is what was refused.
        const std::vector<osc_test::Message> expected = {
            {"/fail", {"/record", "message of " + messageSize + " bytes: a command may have at most 65536"}},
            {"/fail", {"/sync", "bundle of " + bundleSize + " bytes: a bundle may have at most 65536", 2}},
            {"/fail", {"/b_read", "bundle of " + bundleSize + " bytes: a bundle may have at most 65536", 3}},
            {"/fail", {"/record", "message of " + numberedSize + " bytes: a command may have at most 65536"}},
            {"/fail", {"#bundle", "bundle of " + namelessSize + " bytes: a bundle may have at most 65536"}},
        };
        EXPECT_EQ(Replies(), reporting ? expected : std::vector<osc_test::Message>{});
    }
}

// A "/clock/" command refused before it ran is answered, as every answer to it is, with its request
// id: its last argument when that is an 'i' (its own argument too, as the clock reads it), never
// from a message cut short.
TEST_F(DispatchTest, ARefusedClockCommandEndsWithItsRequestId) {
    // The 7 lies whole in the message, but the int64 after it lacks 4 bytes, so no id is taken.
    const Bytes cutAfterId = CutShort(osc_test::message("/clock/tempo/get", {7, int64_t{1}}), 4);
    const struct {
        const char* what;
        Bytes packet;
        std::vector<osc_test::Message> answers;
    } cases[] = {
        {"an ask with its id", osc_test::message("/clock/tempo/get", {7}), {{"/fail", {"/clock/tempo/get", "dropped", 7}}}},
        {"an id after a string and a blob", osc_test::message("/clock/tempo/get", {"x", osc_test::Blob{Bytes(5, 'y')}, 8}),
         {{"/fail", {"/clock/tempo/get", "dropped", 8}}}},
        {"a set whose own int is last", osc_test::message("/clock/visibility", {1}),
         {{"/fail", {"/clock/visibility", "dropped", 1}}}},
        {"a float last", osc_test::message("/clock/tempo/set", {7.0f}), {{"/fail", {"/clock/tempo/set", "dropped"}}}},
        {"an int before the last", osc_test::message("/clock/rpc/beat_at_time", {7, 4.0f}),
         {{"/fail", {"/clock/rpc/beat_at_time", "dropped"}}}},
        {"cut short after its id", cutAfterId, {{"/fail", {"/clock/tempo/get", "dropped"}}}},
        {"asks in a bundle", osc_test::bundle(1, {osc_test::message("/clock/tempo/get", {3}), osc_test::message("/sync", {4})}),
         {{"/fail", {"/clock/tempo/get", "dropped", 3}}, {"/fail", {"/sync", "dropped", 4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gReplies.clear();
        Exact exact(c.packet);
        // True means that at least one answer was sent.
        EXPECT_TRUE(SendPacketFailure(&reply, exact.data.get(), exact.size, "dropped"));
        EXPECT_EQ(Replies(), c.answers);
    }
}

// Four zero bytes are an empty address and command 0 alike. Sent alone they are bytes with no
// address, whole or cut, and name nothing to answer; in a bundle they are command 0, answered by
// its name.
TEST_F(DispatchTest, AMessageAloneWithAnEmptyAddressNamesNothingToAnswer) {
    // Command 0 has to exist: the bundle's answer takes the name "/none" from it, and the silence
    // for the lone messages then cannot come from a missing command.
    NewCommand("none", 0, meth_record);
    const Bytes alone[] = {Bytes(4, 0), NumberedMessage(0, 0, 0, {9}), CutShort(NumberedMessage(0, 0, 0, {int64_t{9}}), 4)};
    for (const Bytes& packet : alone) {
        Exact exact(packet);
        EXPECT_FALSE(SendPacketFailure(&reply, exact.data.get(), exact.size, "dropped"));
    }
    EXPECT_TRUE(gReplies.empty());
    // The same four zero bytes as the first lone packet, now as a bundle element.
    const Bytes bundle = RawBundle({Element(Bytes(4, 0))});
    Exact exact(bundle);
    EXPECT_TRUE(SendPacketFailure(&reply, exact.data.get(), exact.size, "dropped"));
    EXPECT_EQ(Replies(), (std::vector<osc_test::Message>{{"/fail", {"/none", "dropped"}}}));
}

// A packet larger than any transport reads whole is answered from the part that was read, with
// its real size: each message lying whole in that part, nothing past its end read (the head is
// held in a block of exactly its size), the element cut at its end not named.
TEST_F(DispatchTest, APacketReadOnlyInPartIsAnsweredForEachMessageWholeInWhatWasRead) {
    // Makes the large messages longer than every cut below, so a cut falls inside the blob and
    // leaves the messages before it whole.
    const Bytes filler(70000, 'x');
    const Bytes bundle = osc_test::bundle(1, {osc_test::message("/sync", {2}), osc_test::message("/b_read", {3}),
                                             osc_test::message("/record", {osc_test::Blob{filler}}),
                                             osc_test::message("/sync", {4})});
    const Bytes inner = osc_test::bundle(1, {osc_test::message("/record", {osc_test::Blob{filler}})});
    const Bytes nested = osc_test::bundle(1, {osc_test::message("/sync", {5}), inner});
    const Bytes message = osc_test::message("/b_read", {6, osc_test::Blob{filler}});
    // The offset just behind the second element: 16 bytes of header, then for each message a
    // 4-byte size and 16 bytes of content, 56 in all. Adding 2 cuts inside the next size word,
    // adding 100 inside the next message.
    const size_t wholeTwo =
        16 + 4 + osc_test::message("/sync", {2}).size() + 4 + osc_test::message("/b_read", {3}).size();
    // 300000 is the size passed to the call below, not the length of any packet here: the answer
    // must quote what the caller says.
    const std::string bundleReason = "bundle of 300000 bytes: a bundle may have at most 65536";
    const std::string messageReason = "message of 300000 bytes: a command may have at most 65536";
    const struct {
        const char* name;
        const Bytes& packet;
        size_t read;
        std::vector<osc_test::Message> expected;
    } cases[] = {
        {"cut inside an element", bundle, wholeTwo + 100,
         {{"/fail", {"/sync", bundleReason, 2}}, {"/fail", {"/b_read", bundleReason, 3}}}},
        {"cut inside an element's size", bundle, wholeTwo + 2,
         {{"/fail", {"/sync", bundleReason, 2}}, {"/fail", {"/b_read", bundleReason, 3}}}},
        {"cut after an element", bundle, wholeTwo,
         {{"/fail", {"/sync", bundleReason, 2}}, {"/fail", {"/b_read", bundleReason, 3}}}},
        {"cut inside a bundle inside it", nested, nested.size() - 100, {{"/fail", {"/sync", bundleReason, 5}}}},
        {"cut inside a bundle's header", bundle, 12, {{"/fail", {"#bundle", bundleReason}}}},
        {"a message cut in its arguments", message, 1000, {{"/fail", {"/b_read", messageReason, 6}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gReplies.clear();
        const Exact head(Bytes(c.packet.begin(), c.packet.begin() + static_cast<std::ptrdiff_t>(c.read)));
        EXPECT_TRUE(SendOversizeFailure(&reply, head.data.get(), head.size, 300000));
        EXPECT_EQ(Replies(), c.expected);
    }
    EXPECT_TRUE(gCalls.empty());
}

// A pace that lets a set number of messages through each walk.
struct Allowance {
    // Messages that may still pass in this walk. It has to be filled again before each walk, or
    // the walk gets nowhere.
    int left;
};
// Called through the pace with its user pointer. False stops the walk at the message that asked,
// and that message has not used up any of the allowance.
bool TakeFromAllowance(void* user) {
    auto* allowance = static_cast<Allowance*>(user);
    if (allowance->left == 0) return false;
    --allowance->left;
    return true;
}

// A refusal that may answer only a few messages at a time, walked again until it gets through,
// answers each message of the packet once, in order, and logs what it finds once: the same as one
// walk that is never stopped, wherever the packet is cut. A bundle that runs is one event: the
// pace never cuts it, all of it runs in one walk, as without a pace, whatever the pace says.
TEST_F(DispatchTest, APacedRefusalAnswersEachMessageOnceAndABundleThatRunsIsNeverCut) {
    // "/record" messages numbered from `from` on, so the order and any repeat show in the calls.
    const auto records = [](int32_t from, int32_t count) {
        std::vector<Bytes> messages;
        for (int32_t i = from; i < from + count; ++i) messages.push_back(osc_test::message("/record", {i}));
        return messages;
    };
    // Puts the parts one after another into a single list of bundle elements.
    const auto join = [](std::vector<std::vector<Bytes>> parts) {
        std::vector<Bytes> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // 300 elements: a nested bundle among the first 256, a "/sync" past the limit.
    const Bytes pastTheLimit = osc_test::bundle(
        1, join({records(0, 100), {osc_test::bundle(1, records(1000, 20))}, records(100, 198),
                 {osc_test::message("/sync", {7})}}));
    const Bytes quietHalfway = osc_test::bundle(
        1, join({{osc_test::message("/fail_with", {1}), osc_test::message("/quiet_here"),
                  osc_test::message("/fail_with", {2})},
                 records(0, 5), {osc_test::bundle(1, {osc_test::message("/fail_with", {3})})},
                 {osc_test::message("/fail_with", {4})}}));
    const Bytes tooLarge = osc_test::bundle(
        1, join({records(0, 40), {osc_test::message("/b_read", {3, osc_test::Blob{Bytes(65536, 'x')}})}}));
    // The bundle is captured by value, since the returned function is called after the argument's
    // scope. Each walk works on a new block that is freed at its end, so the pace cannot rely on a
    // pointer into the bytes to find its place again.
    const auto bundleWalk = [this](const Bytes& bundle) {
        return [this, bundle](AL_WalkPace* pace) {
            Exact exact(bundle);
            OSC_Packet packet{exact.data.get(), exact.size, true, reply};
            PerformOSCBundle(&world, &packet, pace);
        };
    };
    // The call must return true in every walk, also in one that the pace stops early.
    const auto refusal = [this](const Bytes& packet) {
        return [this, packet](AL_WalkPace* pace) {
            Exact exact(packet);
            EXPECT_TRUE(SendPacketFailure(&reply, exact.data.get(), exact.size, "dropped", pace));
        };
    };
    // paced says whether the allowance may cut the walk. Refusals are cut, and so is the bundle
    // that is refused as too large; its 41 messages are more than any allowance used below.
    const struct {
        const char* what;
        std::function<void(AL_WalkPace*)> walk;
        bool paced;
    } cases[] = {
        {"300 elements, nested, past the limit", bundleWalk(pastTheLimit), false},
        {"\"/error\" switched off halfway", bundleWalk(quietHalfway), false},
        {"too large, refused whole", bundleWalk(tooLarge), true},
        {"a packet refused message by message", refusal(pastTheLimit), true},
    };
    for (const auto& c : cases) {
        gCalls.clear();
        gReplies.clear();
        log.clear();
        // The walk without a pace sets the standard that every paced run is compared with.
        c.walk(nullptr);
        const std::vector<int32_t> calls = CallValues();
        const std::vector<Bytes> replies = gReplies;
        const std::vector<std::string> lines = log.all();
        // If nothing had run and nothing had been answered, the comparisons below would hold
        // without proving anything.
        ASSERT_FALSE(calls.empty() && replies.empty()) << c.what;
        for (int perWalk : {1, 3, 7}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(perWalk) + " a walk");
            gCalls.clear();
            gReplies.clear();
            log.clear();
            Allowance allowance{0};
            // Made once for all walks of a run, because it carries the place reached from one walk
            // to the next. A new one for each walk would start over and answer the first messages
            // again.
            AL_WalkPace pace;
            pace.mayTake = TakeFromAllowance;
            pace.user = &allowance;
            int walks = 0;
            do {
                allowance.left = perWalk;
                c.walk(&pace);
                // The switch belongs to a single bundle, so it must not be left on for whatever
                // runs before the next walk.
                EXPECT_EQ(world.mLocalErrorNotification, 0) << "another packet may run between two walks";
            } while (pace.stopped && ++walks < 10000);
            EXPECT_FALSE(pace.stopped);
            if (c.paced) {
                EXPECT_GT(walks, 0) << "the allowance cut the packet";
            } else {
                EXPECT_EQ(walks, 0) << "a bundle that runs is never cut";
            }
            EXPECT_EQ(CallValues(), calls);
            // Compared as raw bytes, so the order, the number and the content of the answers must
            // all match.
            EXPECT_EQ(gReplies, replies);
            EXPECT_EQ(log.all(), lines);
        }
    }
}

// The switch is cleared when the walk of a bundle ends, whether it was empty or stopped at a bad
// element. A bundle refused before its walk leaves the switch as it was.
TEST_F(DispatchTest, ErrorReportingSwitchedOffInABundleLastsToItsEnd) {
    PerformBundle(osc_test::bundle(1, {osc_test::message("/fail_with", {1}), osc_test::message("/quiet_here"),
                                       osc_test::message("/fail_with", {1})}));
    EXPECT_EQ(gReplies.size(), 1u) << "only the failure before the switch is reported";
    EXPECT_EQ(world.mLocalErrorNotification, 0);

    struct Case {
        const char* what;
        Bytes bundle;
        int32_t after;
    };
    const Case cases[] = {
        {"empty bundle", osc_test::bundle(1, {}), 0},
        {"stopped by a bad element", RawBundle({{0, {}}}), 0},
        {"too small: not walked", Raw("#bundle\0\0\0\0\0", 12), 1},
    };
    for (const Case& c : cases) {
        // Set by hand before each bundle, so that a 0 afterwards can only come from PerformBundle.
        world.mLocalErrorNotification = 1;
        PerformBundle(c.bundle);
        EXPECT_EQ(world.mLocalErrorNotification, c.after) << c.what;
    }
}

TEST_F(DispatchTest, CompletionMessagesAreBundlesOrSingleMessages) {
    const Bytes bundle = osc_test::bundle(1, {osc_test::message("/record", {1}), osc_test::message("/record", {2})});
    const Bytes message = osc_test::message("/record", {3});
    for (const Bytes* bytes : {&bundle, &message}) {
        Exact exact(*bytes);
        // The third field is false for the bundle too, so the kind is told from the bytes and not
        // from this field.
        OSC_Packet packet{exact.data.get(), exact.size, false, reply};
        EXPECT_EQ(PerformCompletionMsg(&world, packet), 0);
    }
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{1, 2, 3}));

    // Twelve bytes that begin like a bundle but are not one. As a message the address takes 8 of
    // them, and the last 4 are read as an untyped 0, which the log line shows.
    Exact shortBun(Raw("#bun\0\0\0\0\0\0\0\0", 12));
    OSC_Packet notABundle{shortBun.data.get(), shortBun.size, false, reply};
    OSC_Packet empty{nullptr, 0, false, reply};
    log.clear();
    // An unknown command in a completion message does not show in the result, which is 0 here and
    // for an empty packet alike.
    EXPECT_EQ(PerformCompletionMsg(&world, notABundle), 0);
    EXPECT_EQ(PerformCompletionMsg(&world, empty), 0);
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[0], "Command not found: [ \"#bun\", 0 ]\n") << "short packets run as one message";
    EXPECT_EQ(log.all()[1], "PerformCompletionMsg: empty completion message");
}

TEST_F(DispatchTest, NewCommandRegistersBothNamesAndTheNumber) {
    // The number leads to the entry with the slash name, which is why failures of numbered
    // commands are reported with a slash.
    AL_LibCmd* bySlash = gCmdArray[9];
    ASSERT_NE(bySlash, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(bySlash->mName), "/record");
    int32_t key[8];
    str4cpy(key, "record");
    // The bare name has an entry of its own with the same handler, so either name is found by one
    // lookup.
    AL_LibCmd* bare = gCmdLib->Get(key);
    ASSERT_NE(bare, nullptr);
    EXPECT_NE(bare, bySlash);
    EXPECT_EQ(bare->mFunc, bySlash->mFunc);
    EXPECT_EQ(gCmdLib->mNumItems, 14);

    NewCommand("record", 40, meth_fail_with);  // names taken: refused without a word
    EXPECT_EQ(gCmdLib->mNumItems, 14);
    // A result of 0 shows that the first handler is still in place: meth_fail_with would have
    // returned 5.
    EXPECT_EQ(Perform(osc_test::message("/record", {5})), 0);

    // 31 characters and their zero fill 32 bytes; the slash makes it 33. So only the slash name is
    // lost, and its entry carries "?" instead.
    std::string longName(31, 'n');  // "/" + 31 characters is too long for a name
    NewCommand(longName.c_str(), 41, meth_record);
    ASSERT_NE(gCmdArray[41], nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(gCmdArray[41]->mName), "?");
    EXPECT_EQ(Perform(NumberedMessage(0, 0, 41, {6})), 0) << "still reachable by number";
    EXPECT_EQ(Perform(osc_test::message(longName, {7})), 0) << "and by its bare name";
    EXPECT_EQ(CallValues(), (std::vector<int32_t>{5, 6, 7}));
}

}  // namespace
