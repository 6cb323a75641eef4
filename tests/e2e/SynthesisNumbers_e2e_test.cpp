// How the real program's synthesis commands read numbers sent in 64-bit types, as Java, Go and
// Rust clients send them: a double ('d') or an int64 ('h') where a command reads an integer names
// that integer, and an argument of 8 bytes (a double, an int64, a time tag) is taken whole, so the
// arguments after it are read as sent. A message shorter than its type tags (as Perl's
// Protocol::OSC sends every 64-bit number) runs nothing and is answered "/fail"; an argument of
// another type where a number stands (a flag, an array) is one argument read as 0; a value of a
// type OSC does not define sets no control.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;
using osc_test::Arg;
using osc_test::Bytes;
using osc_test::Message;

constexpr auto kReplyTimeout = 5000ms;

// "/address" with the type tags `tags` and the argument bytes `payload`, written out byte by byte,
// since no OSC library writes a message whose bytes disagree with its tags.
Bytes rawMessage(const std::string& address, const std::string& tags, const std::vector<uint8_t>& payload) {
    Bytes bytes;
    for (const std::string& text : {address, "," + tags}) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.resize((bytes.size() + 4) & ~size_t{3}, 0);
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A bundle due at once of the elements as they are, written by hand: the OSC builder reads its
// elements as whole messages.
Bytes rawBundle(const std::vector<Bytes>& elements) {
    Bytes bytes = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Bytes& element : elements) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(element.size() >> shift));
        bytes.insert(bytes.end(), element.begin(), element.end());
    }
    return bytes;
}

// A server with the definition "numbers" (controls freq 440 and amp 0.1) and a client.
class SynthesisNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
        client = std::make_unique<UdpOscClient>(server.port());
        synthdef_test::SynthDef def("numbers");
        def.addControls({{"freq", {440.f}}, {"amp", {0.1f}}});
        const synthdef_test::Bytes file = synthdef_test::writeFile({def});
        EXPECT_EQ(ask("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}, "/done"),
                  (Message{"/done", {"/d_recv"}}));
    }

    void TearDown() override {
        // Nothing but the answers asked for: no "/fail" for a number read wrong.
        if (client) {
            client->skipped.clear();
            client->send(osc_test::message("/sync", {77}));
            EXPECT_TRUE(client->waitFor("/synced", kReplyTimeout));
            for (const Message& m : client->skipped) ADD_FAILURE() << "unexpected " << m;
        }
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }

    void send(const std::string& address, const std::vector<Arg>& args) {
        ASSERT_TRUE(client->send(osc_test::message(address, args)));
    }

    // The reply with `answer` as its address to the command, or an empty message when none comes.
    Message ask(const std::string& address, const std::vector<Arg>& args, const std::string& answer) {
        return ask(osc_test::message(address, args), answer);
    }
    Message ask(const Bytes& packet, const std::string& answer) {
        client->send(packet);
        return next(answer);
    }
    // The next reply with `answer` as its address, or an empty message when none comes.
    Message next(const std::string& answer) {
        const auto reply = client->waitFor(answer, kReplyTimeout);
        EXPECT_TRUE(reply) << "no " << answer << "\n" << server.stderrText();
        return reply ? *reply : Message{};
    }

    // The root's tree without controls: flag 0, then for each group its ID, its child count and
    // its children, each synth as its ID, -1 and its definition's name.
    std::vector<Arg> tree() { return ask("/g_queryTree", {0, 0}, "/g_queryTree.reply").args; }

    ServerProcess server;
    std::unique_ptr<UdpOscClient> client;
};

// "/g_freeAll" with group 1 as a double or an int64 frees the children of group 1 and of no other
// group.
TEST_F(SynthesisNumbers, GroupFreeAllFreesTheChildrenOfTheGroupNamedOnly) {
    send("/g_new", {1, 1, 0, 2, 1, 0});
    send("/s_new", {"numbers", 2000, 1, 2});
    for (const Arg& group : {Arg{1.0}, Arg{int64_t{1}}}) {
        SCOPED_TRACE(::testing::PrintToString(group));
        send("/s_new", {"numbers", 1000, 1, 1});
        send("/s_new", {"numbers", 1001, 1, 1});
        ASSERT_EQ(tree(), (std::vector<Arg>{0, 0, 2, 1, 2, 1000, -1, "numbers", 1001, -1, "numbers", 2, 1, 2000, -1,
                                            "numbers"}));
        send("/g_freeAll", {group});
        EXPECT_EQ(tree(), (std::vector<Arg>{0, 0, 2, 1, 0, 2, 1, 2000, -1, "numbers"}));
    }
}

// "/b_free" with buffer 7 as a double or an int64 frees buffer 7, answers for 7, and keeps
// buffer 0.
TEST_F(SynthesisNumbers, BufferFreeFreesTheBufferNamedOnly) {
    EXPECT_EQ(ask("/b_alloc", {0, 16, 1}, "/done"), (Message{"/done", {"/b_alloc", 0}}));
    for (const Arg& buffer : {Arg{7.0}, Arg{int64_t{7}}}) {
        SCOPED_TRACE(::testing::PrintToString(buffer));
        EXPECT_EQ(ask("/b_alloc", {7, 32, 2}, "/done"), (Message{"/done", {"/b_alloc", 7}}));
        EXPECT_EQ(ask("/b_free", {buffer}, "/done"), (Message{"/done", {"/b_free", 7}}));
        const Message info = ask("/b_query", {0, 7}, "/b_info");
        ASSERT_EQ(info.args.size(), 8u) << info;
        EXPECT_EQ((std::vector<Arg>{info.args[0], info.args[1], info.args[2]}), (std::vector<Arg>{0, 16, 1}))
            << "buffer 0 kept";
        EXPECT_EQ((std::vector<Arg>{info.args[4], info.args[5], info.args[6]}), (std::vector<Arg>{7, 0, 0}))
            << "buffer 7 freed";
    }
}

// Numbers sent as doubles and int64s among other arguments, and a time tag before a node: each
// command reads every argument after them as sent.
TEST_F(SynthesisNumbers, A64BitArgumentBeforeOthersShiftsNoneOfThem) {
    // Bus 5 as a double, then bus 6 with its value as a double.
    send("/c_set", {5.0, 0.5f, 6, 0.75});
    EXPECT_EQ(ask("/c_get", {0, 5, 6}, "/c_set"), (Message{"/c_set", {0, 0.f, 5, 0.5f, 6, 0.75f}}));

    // The node ID, add action and target as 64-bit numbers, then control settings.
    send("/s_new", {"numbers", 2001.0, int64_t{0}, 0.0, "freq", 660.0, "amp", int64_t{1}});
    EXPECT_EQ(tree(), (std::vector<Arg>{0, 0, 1, 2001, -1, "numbers"}));
    EXPECT_EQ(ask("/s_get", {2001, "freq", "amp"}, "/n_set"), (Message{"/n_set", {2001, "freq", 660.f, "amp", 1.f}}));

    // A control index as a double before a float value; a named control's value as a double.
    send("/n_set", {2001, 0.0, 550.f, 1, 0.25f});
    EXPECT_EQ(ask("/s_get", {2001, 0, 1}, "/n_set"), (Message{"/n_set", {2001, 0, 550.f, 1, 0.25f}}));
    send("/n_set", {2001.0, "freq", 330.0, "amp", 0.5f});
    EXPECT_EQ(ask("/s_get", {2001, "freq", "amp"}, "/n_set"), (Message{"/n_set", {2001, "freq", 330.f, "amp", 0.5f}}));

    // A buffer allocated with every number 64 bits wide, its completion message after them.
    const osc_test::Blob completion{osc_test::message("/c_set", {9, 0.25f})};
    EXPECT_EQ(ask("/b_alloc", {3.0, 8.0, int64_t{2}, completion}, "/done"), (Message{"/done", {"/b_alloc", 3}}));
    const Message info = ask("/b_query", {3}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ((std::vector<Arg>{info.args[0], info.args[1], info.args[2]}), (std::vector<Arg>{3, 8, 2}));
    EXPECT_EQ(ask("/c_get", {9}, "/c_set"), (Message{"/c_set", {9, 0.25f}}));

    // A time tag where a node belongs reads as no node (the root, which "/n_free" leaves), and the
    // node after it is freed.
    send("/n_free", {osc_test::TimeTag{e2e_test::ntpIn(1.0)}, 2001});
    EXPECT_EQ(tree(), (std::vector<Arg>{0, 0, 0}));
}

// A message whose type tags need more bytes than it carries runs nothing: its sender hears
// "/fail" with its address and what it lacks, and the state it would have changed stays. Run on
// defaults for what it lacks, "/b_free" would free buffer 0 for the buffer 7 it meant and answer
// "/done", and "/g_freeAll" would empty the root.
TEST_F(SynthesisNumbers, AMessageShorterThanItsTypeTagsRunsNothingAndIsAnsweredFail) {
    const std::string shorter = "message shorter than its type tags: ";
    EXPECT_EQ(ask("/b_alloc", {0, 16, 1}, "/done"), (Message{"/done", {"/b_alloc", 0}}));
    EXPECT_EQ(ask("/b_alloc", {7, 32, 2}, "/done"), (Message{"/done", {"/b_alloc", 7}}));
    EXPECT_EQ(ask(rawMessage("/b_free", "h", {0, 0, 0, 7}), "/fail"),
              (Message{"/fail", {"/b_free", shorter + "tag 1 ('h') needs 8 bytes, 4 left"}}));
    const Message info = ask("/b_query", {0, 7}, "/b_info");
    ASSERT_EQ(info.args.size(), 8u) << info;
    EXPECT_EQ((std::vector<Arg>{info.args[0], info.args[1], info.args[2], info.args[4], info.args[5], info.args[6]}),
              (std::vector<Arg>{0, 16, 1, 7, 32, 2}))
        << "both buffers kept";

    send("/g_new", {1, 1, 0});
    send("/s_new", {"numbers", 1000, 1, 1});
    send("/s_new", {"numbers", 1001, 0, 0});
    const std::vector<Arg> before = tree();
    ASSERT_EQ(before, (std::vector<Arg>{0, 0, 2, 1001, -1, "numbers", 1, 1, 1000, -1, "numbers"}));
    EXPECT_EQ(ask(rawMessage("/g_freeAll", "d", {0x3f, 0xf0, 0, 0}), "/fail"),
              (Message{"/fail", {"/g_freeAll", shorter + "tag 1 ('d') needs 8 bytes, 4 left"}}));
    EXPECT_EQ(tree(), before) << "nothing freed";

    // Perl's "/c_set" 5 0.25 6 0.5 with its double sent without bytes.
    send("/c_set", {5, 0.75f, 6, 0.75f});
    EXPECT_EQ(ask(rawMessage("/c_set", "idif", {0, 0, 0, 5, 0, 0, 0, 6, 0x3f, 0, 0, 0}), "/fail"),
              (Message{"/fail", {"/c_set", shorter + "tag 3 ('i') needs 4 bytes, 0 left"}}));
    EXPECT_EQ(ask("/c_get", {5, 6}, "/c_set"), (Message{"/c_set", {5, 0.75f, 6, 0.75f}})) << "no bus set";
}

// A message without type tags is read in words: "/b_free" with 2 bytes after it is cut short, not
// buffer 0. It runs nothing and is answered "/fail" with the reason, as a typed one cut short is.
TEST_F(SynthesisNumbers, AnUntypedMessageWhoseBytesEndInsideAWordRunsNothingAndIsAnsweredFail) {
    EXPECT_EQ(ask("/b_alloc", {0, 16, 1}, "/done"), (Message{"/done", {"/b_alloc", 0}}));
    const Bytes cut = {'/', 'b', '_', 'f', 'r', 'e', 'e', 0, 0, 0};
    const Message failed = ask(cut, "/fail");
    ASSERT_GE(failed.args.size(), 2u) << failed;
    EXPECT_EQ((std::vector<Arg>{failed.args[0], failed.args[1]}),
              (std::vector<Arg>{"/b_free", "message without type tags ends inside an argument: word 1 needs 4 bytes, 2 left"}));
    const Message info = ask("/b_query", {0}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ((std::vector<Arg>{info.args[0], info.args[1]}), (std::vector<Arg>{0, 16})) << "buffer 0 kept";
}

// A message cut short runs nothing and is answered "/fail" with what can be read of its name and
// what it lacks, also where no route takes it: a command sent by its number outside a bundle, an
// address without its end or its zero fill, alone or in a bundle. A whole command sent by its
// number or bare name outside a bundle, which no route takes either, is answered that those forms
// run only inside one. Before, none of these was answered, and the log said "no backend for OSC
// /status".
TEST_F(SynthesisNumbers, AMessageCutShortIsAnsweredFailAlsoWhereNoRouteTakesIt) {
    EXPECT_EQ(ask("/b_alloc", {7, 32, 2}, "/done"), (Message{"/done", {"/b_alloc", 7}}));
    const std::string noEnd = "message shorter than its address: the address has no end";
    const Bytes statusWithoutEnd = {'/', 's', 't', 'a', 't', 'u', 's'};
    const Bytes setWithoutFill = {'/', 'c', '_', 's', 'e', 't', 0};
    const std::string onlyInABundle = "a command sent by its number or by its name without '/' runs only inside a bundle";
    const struct {
        const char* what;
        Bytes packet;
        Message answer;
    } cases[] = {
        {"\"/b_free\" 7 by its number, its int64 cut short", {0, 0, 0, 32, ',', 'h', 0, 0, 0, 0, 0, 7},
         {"/fail", {"/b_free", "message shorter than its type tags: tag 1 ('h') needs 8 bytes, 4 left"}}},
        {"an address without its end", statusWithoutEnd, {"/fail", {"/status", noEnd}}},
        {"an address without its zero fill", setWithoutFill,
         {"/fail", {"/c_set", "message shorter than its address: the address needs 8 bytes, 7 left"}}},
        {"an address without its end in a bundle", rawBundle({statusWithoutEnd}), {"/fail", {"/status", noEnd}}},
        {"\"/b_free\" 7 by its number, whole", {0, 0, 0, 32, ',', 'i', 0, 0, 0, 0, 0, 7},
         {"/fail", {"/b_free", onlyInABundle}}},
        {"\"b_free\" 7 by its bare name", osc_test::message("b_free", {7}), {"/fail", {"b_free", onlyInABundle}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.packet, "/fail"), c.answer);
    }
    const Message info = ask("/b_query", {7}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ(info.args[1], Arg{32}) << "buffer 7 kept";
}

// A "/schedule" cut short schedules and runs nothing, and is answered "/fail" with what it lacks,
// as every message cut short is: its time cut, its blob longer than the rest, an argument after
// the blob cut, two bytes without type tags. Each carries "/b_free" 7 due at once, which would have
// freed buffer 7. Before, the server looked such a message up as a synthesis command, found none
// ("Command not found") and answered nothing; the one cut after its blob ran what it carried.
TEST_F(SynthesisNumbers, AScheduleCutShortRunsNothingAndIsAnsweredFail) {
    EXPECT_EQ(ask("/b_alloc", {7, 32, 2}, "/done"), (Message{"/done", {"/b_alloc", 7}}));
    const Bytes carried = osc_test::message("/b_free", {7});
    const auto blob = [&](uint32_t length) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        bytes.insert(bytes.end(), carried.begin(), carried.end());
        return bytes;
    };
    const std::vector<uint8_t> dueAtOnce = {0, 0, 0, 0, 0, 0, 0, 1};
    const auto after = [](std::vector<uint8_t> bytes, const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    const std::string shorter = "message shorter than its type tags: ";
    const struct {
        const char* what;
        Bytes packet;
        std::string reason;
    } cases[] = {
        {"its int64 time cut", rawMessage("/schedule", "hb", {0, 0, 0, 0}), shorter + "tag 1 ('h') needs 8 bytes, 4 left"},
        {"its double time cut", rawMessage("/schedule", "db", {0x41, 0xe0, 0, 0}),
         shorter + "tag 1 ('d') needs 8 bytes, 4 left"},
        {"its blob longer than the rest", rawMessage("/schedule", "hb", after(dueAtOnce, blob(100))),
         shorter + "tag 2 ('b') needs " + std::to_string(4 + 100) + " bytes, " + std::to_string(4 + carried.size()) +
             " left"},
        {"an argument after its blob cut",
         rawMessage("/schedule", "hbi", after(after(dueAtOnce, blob(static_cast<uint32_t>(carried.size()))), {0, 0})),
         shorter + "tag 3 ('i') needs 4 bytes, 2 left"},
        {"two bytes without type tags", Bytes{'/', 's', 'c', 'h', 'e', 'd', 'u', 'l', 'e', 0, 0, 0, 0, 0},
         "message without type tags ends inside an argument: word 1 needs 4 bytes, 2 left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.packet, "/fail"), (Message{"/fail", {"/schedule", c.reason}}));
    }
    const Message info = ask("/b_query", {7}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ(info.args[1], Arg{32}) << "buffer 7 kept";
    EXPECT_TRUE(server.waitForStderr("WARNING: /schedule refused - " + shorter + "tag 1 ('h')", 1000ms))
        << server.stderrText();
    EXPECT_EQ(server.stderrText().find("Command not found"), std::string::npos) << server.stderrText();

    // Whole, an argument after the blob is passed over, as any command passes over what it does not
    // read, and what it carries runs at its time. Before, its time and blob were read where they lie
    // when the type tags end right after the 'b', from its tags.
    EXPECT_EQ(ask(osc_test::message("/schedule", {int64_t{1}, osc_test::Blob{carried}, 5}), "/done"),
              (Message{"/done", {"/b_free", 7}}));
}

// Every "/schedule" runs or is answered. One with an OSC time tag ('t', as a bundle carries its
// time) runs what it carries at that time, as one with an 'h' time does. One in a form it does not
// take (a time of another type, the blob first, no blob, no arguments, no type tags), one whose blob
// holds no packet, and one inside a bundle, a completion message or another "/schedule" runs nothing
// and is answered "/fail" "/schedule" with why; so is a control command inside a bundle or as a
// completion message, which runs only as a packet of its own. Each carries a "/sync" due at once,
// whose "/synced" would show it ran (TearDown finds none). Before, each was looked up as a synthesis
// command, not found ("Command not found") and answered nothing.
TEST_F(SynthesisNumbers, EveryScheduleRunsOrIsAnsweredFail) {
    const auto schedule = [](const std::vector<Arg>& args) { return osc_test::message("/schedule", args); };
    EXPECT_EQ(ask(schedule({osc_test::TimeTag{1}, osc_test::Blob{osc_test::message("/sync", {1})}}), "/synced"),
              (Message{"/synced", {1}}));

    const osc_test::Blob carried{osc_test::message("/sync", {2})};
    const std::string form = ": a /schedule takes a time (h or t: NTP; d or f: seconds since 1900), then b: one packet";
    const std::string alone =
        "a /schedule runs only as a packet of its own, not inside a bundle, a completion message or another /schedule";
    const std::string controlAlone =
        "runs only as a packet of its own, not inside a bundle or a completion message: send it alone, or time it "
        "with /schedule";
    const Bytes timed = schedule({int64_t{1}, carried});
    const struct {
        const char* what;
        Bytes packet;
        Message answer;
    } cases[] = {
        {"an int32 time", schedule({1, carried}), {"/fail", {"/schedule", "argument 1 is 'i', not a time" + form}}},
        {"the blob first", schedule({carried, int64_t{1}}),
         {"/fail", {"/schedule", "argument 1 is 'b', not a time" + form}}},
        {"no blob", schedule({int64_t{1}}), {"/fail", {"/schedule", "no packet after the time" + form}}},
        {"a number for the blob", schedule({int64_t{1}, 2}),
         {"/fail", {"/schedule", "argument 2 is 'i', not a blob" + form}}},
        {"no arguments", schedule({}), {"/fail", {"/schedule", "no arguments" + form}}},
        {"no type tags", Bytes{'/', 's', 'c', 'h', 'e', 'd', 'u', 'l', 'e', 0, 0, 0},
         {"/fail", {"/schedule", "no type tags" + form}}},
        {"an empty blob", schedule({int64_t{1}, osc_test::Blob{}}),
         {"/fail", {"/schedule", "a blob of 0 bytes holds no packet" + form}}},
        {"carried by a /schedule", schedule({int64_t{1}, osc_test::Blob{timed}}), {"/fail", {"/schedule", alone}}},
        {"inside a bundle", osc_test::bundle(1, {timed}), {"/fail", {"/schedule", alone}}},
        {"a control command inside a bundle", osc_test::bundle(1, {osc_test::message("/clock/tempo/get")}),
         {"/fail", {"/clock/tempo/get", controlAlone}}},
        {"/sched/flush inside a bundle", osc_test::bundle(1, {osc_test::message("/sched/flush")}),
         {"/fail", {"/sched/flush", controlAlone}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.packet, "/fail"), c.answer);
    }
    EXPECT_TRUE(server.waitForStderr("WARNING: /schedule refused - argument 1 is 'i', not a time", 1000ms))
        << server.stderrText();

    // As a completion message, which runs with the command that carries it.
    int32_t buffer = 7;
    for (const Bytes& completion : {timed, osc_test::message("/clock/tempo/get")}) {
        ASSERT_TRUE(client->send(osc_test::message("/b_alloc", {buffer, 32, 1, osc_test::Blob{completion}})));
        std::vector<Message> got;
        for (int i = 0; i < 2; ++i) {
            if (const auto m = client->receive(kReplyTimeout)) got.push_back(*m);
        }
        EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                             Message{"/done", {"/b_alloc", buffer}},
                             Message{"/fail", {completion == timed ? "/schedule" : "/clock/tempo/get",
                                               completion == timed ? alone : controlAlone}}));
        ++buffer;
    }
    EXPECT_EQ(server.stderrText().find("Command not found"), std::string::npos) << server.stderrText();
}

// Four zero bytes read as an empty address, or as command 0 ("none") sent by its number: alone,
// outside a bundle, they are bytes with no address, whole, with arguments or cut short, and are
// only logged, as other bytes with no address are. Before, they were answered "/fail" "/none".
TEST_F(SynthesisNumbers, AMessageWithAnEmptyAddressIsOnlyLogged) {
    const Bytes empty[] = {
        {0, 0, 0, 0},
        {0, 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 7},
        {0, 0, 0, 0, ',', 'h', 0, 0, 0, 0, 0, 7},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Bytes& packet : empty) ASSERT_TRUE(client->send(packet));
    // Sent after them, answered after them: nothing came before it (TearDown says so for what
    // comes later too).
    EXPECT_EQ(ask("/sync", {5}, "/synced"), (Message{"/synced", {5}}));
    for (const Message& m : client->skipped) ADD_FAILURE() << "unexpected " << m;
    client->skipped.clear();
    EXPECT_TRUE(server.waitForStderr("ERROR: no backend for OSC  \u2014 dropped", 1000ms)) << server.stderrText();
}

// Completion messages are followed four levels deep, where the most they may answer is counted
// before they run: a command whose completion messages nest deeper runs nothing, and its "/fail"
// says that the depth is why (before, it named some 281 TB the command could answer).
TEST_F(SynthesisNumbers, ACommandWhoseCompletionMessagesNestTooDeepIsRefusedForTheDepth) {
    // "/b_alloc" 0 whose completion allocates buffer 1, whose completion allocates buffer 2, ...
    const auto nested = [](int levels) {
        Bytes packet = osc_test::message("/b_alloc", {levels, 8});
        for (int buffer = levels - 1; buffer >= 0; --buffer) {
            packet = osc_test::message("/b_alloc", {buffer, 8, 1, osc_test::Blob{packet}});
        }
        return packet;
    };
    client->send(nested(4));
    for (int buffer = 4; buffer >= 0; --buffer) EXPECT_EQ(next("/done"), (Message{"/done", {"/b_alloc", buffer}}));

    const std::string tooDeep =
        " with completion messages nested more than 4 deep: completion messages may nest at most 4 deep";
    EXPECT_EQ(ask(nested(5), "/fail"), (Message{"/fail", {"/b_alloc", "command" + tooDeep, 0}}));
    EXPECT_EQ(ask(osc_test::bundle(1, {nested(5)}), "/fail"), (Message{"/fail", {"/b_alloc", "bundle" + tooDeep, 0}}));
    const Message info = ask("/b_query", {5}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ(info.args[1], Arg{0}) << "buffer 5 not allocated";
}

// Only a blob is a completion message. A MIDI argument (type 'm') there was once run as a message:
// 00 90 3C 03, a note-on, named command 3 and ended the server; 00 00 00 20 freed buffer 0. Any
// argument other than a blob in the slot is passed over, and the "/done" says so; a blob where the
// optional number before it stands is the completion message, and runs.
TEST_F(SynthesisNumbers, OnlyABlobInTheCompletionSlotRuns) {
    EXPECT_EQ(ask("/b_alloc", {0, 16, 1}, "/done"), (Message{"/done", {"/b_alloc", 0}}));
    const std::string passedOver = "tag 4 ('m') is no completion message (a blob): passed over";
    for (const uint32_t midi : {0x00903c03u, 0x00000020u}) {
        EXPECT_EQ(ask("/b_alloc", {9, 16, 1, osc_test::Midi{midi}}, "/done"),
                  (Message{"/done", {"/b_alloc", 9, passedOver}}));
    }
    // Every command with a completion slot says so, those that take nothing but a buffer too.
    for (const char* command : {"/b_zero", "/b_close", "/b_free"}) {
        EXPECT_EQ(ask(command, {9, osc_test::Midi{0x00000020u}}, "/done"),
                  (Message{"/done", {command, 9, "tag 2 ('m') is no completion message (a blob): passed over"}}));
    }
    const Message info = ask("/b_query", {0}, "/b_info");
    ASSERT_EQ(info.args.size(), 4u) << info;
    EXPECT_EQ((std::vector<Arg>{info.args[0], info.args[1]}), (std::vector<Arg>{0, 16})) << "buffer 0 kept";

    // The channels left out: the blob is the completion message.
    const osc_test::Blob allocate10{osc_test::message("/b_alloc", {10, 8})};
    EXPECT_EQ(ask("/b_alloc", {9, 16, allocate10}, "/done"), (Message{"/done", {"/b_alloc", 10}}));
    EXPECT_EQ(next("/done"), (Message{"/done", {"/b_alloc", 9}}));

    // The same through the loader that reads files for "/b_allocRead": first frame and count left out.
    const al_test::TempDir dir;
    const std::string sound = dir.file("in.wav").string();
    al_test::writeSoundFile(sound, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0.5f, 0.25f}});
    const osc_test::Blob allocate11{osc_test::message("/b_alloc", {11, 4})};
    EXPECT_EQ(ask("/b_allocRead", {8, sound, allocate11}, "/done"), (Message{"/done", {"/b_alloc", 11}}));
    EXPECT_EQ(next("/done"), (Message{"/done", {"/b_allocRead", 8}}));
    EXPECT_EQ(ask("/b_allocRead", {8, sound, 0, 0, osc_test::Midi{0x00000020u}}, "/done"),
              (Message{"/done", {"/b_allocRead", 8, "tag 5 ('m') is no completion message (a blob): passed over"}}));
    for (const int buffer : {10, 11}) {
        const Message allocated = ask("/b_query", {buffer}, "/b_info");
        ASSERT_GE(allocated.args.size(), 2u) << allocated;
        EXPECT_EQ(allocated.args[1], Arg{buffer == 10 ? 8 : 4}) << "the completion message ran";
    }
}

// A 'T', 'F', 'N' or 'I' where a number stands is read as 0, as the last argument too, where it
// has no bytes after it; an array there is one argument read so, its elements with it; a value
// of a type OSC does not define ends the reading and sets no control.
TEST_F(SynthesisNumbers, AnArgumentOfAnotherTypeWhereANumberStandsIsOneArgumentReadAsZero) {
    for (const Arg& flag : {Arg{true}, Arg{false}, Arg{osc_test::Nil{}}, Arg{osc_test::Infinitum{}}}) {
        SCOPED_TRACE(::testing::PrintToString(flag));
        send("/c_set", {5, 0.75f});
        send("/c_set", {5, flag});
        EXPECT_EQ(ask("/c_get", {5}, "/c_set"), (Message{"/c_set", {5, 0.f}}));
    }

    send("/c_setn", {0, 3, 7.f, 8.f, 9.f});
    send("/c_setn", {0, 3, osc_test::ArrayBegin{}, 1.f, 2.f, 3.f, osc_test::ArrayEnd{}});
    EXPECT_EQ(ask("/c_getn", {0, 3}, "/c_setn"), (Message{"/c_setn", {0, 3, 0.f, 8.f, 9.f}}));

    send("/s_new", {"numbers", 1000, 0, 0});
    send("/s_new", {"numbers", 1001, 0, 0});
    send("/n_free", {osc_test::ArrayBegin{}, 5, osc_test::ArrayEnd{}, 1001});
    EXPECT_EQ(tree(), (std::vector<Arg>{0, 0, 1, 1000, -1, "numbers"}));

    // A 4-byte argument whose tag is changed to 'x', which OSC does not define.
    send("/n_set", {1000, "freq", 660.f});
    Bytes undefined = osc_test::message("/n_set", {1000, "freq", osc_test::Midi{0x01020304}, "amp", 0.5f});
    *std::find(std::find(undefined.begin(), undefined.end(), ','), undefined.end(), 'm') = 'x';
    ASSERT_TRUE(client->send(undefined));
    EXPECT_EQ(ask("/s_get", {1000, "freq", "amp"}, "/n_set"), (Message{"/n_set", {1000, "freq", 660.f, "amp", 0.1f}}));
}

}  // namespace
