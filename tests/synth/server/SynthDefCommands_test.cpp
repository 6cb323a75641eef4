/*
 * Sends definitions to a World as blobs, files and directories, then checks the replies, the log
 * and which names the library holds. Def and DefBlob make the input, WriteDefFile puts it on disk,
 * and Defined and DefCount look straight into the library, so a wrong reply and a wrong result can
 * be told apart. A load has one outcome for its caller: either the completion message runs and
 * "/done" follows, or a single "/fail" arrives and the completion message is skipped. Most tests
 * share one library across several commands, so earlier steps decide what later ones find.
 */
#include "synth/server/SynthDefCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "synth/server/GraphDef.h"
#include "synth/server/NameKey.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/support/Fifo.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using al_test::CommandFixture;
using osc_test::Arg;
using osc_test::Blob;
using Texts = std::vector<std::string>;

// The value lets a test send a different definition under a name already in use.
synthdef_test::SynthDef Def(const std::string& name, float value = 1.f)
{
    synthdef_test::SynthDef def(name);
    def.addUnit("TestConst", synthdef_test::kAudio, {def.constant(value)});
    return def;
}

class SynthDefCommandsTest : public CommandFixture {
protected:
    bool Defined(const char* name)
    {
        // Eight words hold 32 bytes, terminator included, so this helper suits short names; the
        // test of a 255-character name relies on "/d_removed" instead.
        int32_t key[8];
        str4cpy(key, name);
        return World_GetGraphDef(world, key) != nullptr;
    }
    // Counts names, not definitions received: a variant takes an entry of its own.
    int32_t DefCount() { return world->hw->mGraphDefTable->mNumItems; }

    void WriteDefFile(const std::filesystem::path& path, const std::vector<synthdef_test::SynthDef>& defs)
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile(defs, 2);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a command reads it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(SynthDefCommandsTest, RecvDefinesEveryDefinitionOfTheFileInEachVersion)
{
    for (int32_t version : {0, 1, 2, 3}) {
        SCOPED_TRACE(version);
        // The version is part of the names; with the same two names each round, definitions left
        // by version 0 would satisfy the checks for the others.
        const std::string a = "a" + std::to_string(version), b = "b" + std::to_string(version);
        EXPECT_EQ(Perform("/d_recv", {DefBlob({Def(a), Def(b)}, version)}), 0);
        EXPECT_EQ(TakeText(), Texts{R"(/done "/d_recv")"});
        EXPECT_TRUE(Defined(a.c_str()));
        EXPECT_TRUE(Defined(b.c_str()));
    }
}

TEST_F(SynthDefCommandsTest, TheCompletionMessageSeesTheNewDefinitionsAndRunsBeforeDone)
{
    EXPECT_EQ(Perform("/d_recv", {DefBlob({Def("x")}), Blob{osc_test::message("/status")}}), 0);
    // The fourth and fifth numbers are the groups and definitions. The 1 for definitions shows
    // that x was already in the library when the completion message ran.
    EXPECT_EQ(TakeText(), (Texts{"/status.reply 1 0 0 1 1 0f 0f 48000d 48000d", R"(/done "/d_recv")"}));

    // A bundle, every element with the command's caller.
    const osc_test::Bytes bundle =
        osc_test::bundle(1, {osc_test::message("/sync", {1}), osc_test::message("/sync", {2})});
    // Sent as caller 5, so that replies going to the default caller by mistake would be missed
    // here.
    EXPECT_EQ(Perform("/d_recv", {DefBlob({Def("y")}), Blob{bundle}}, 5), 0);
    EXPECT_EQ(TakeText(5), (Texts{"/synced 1", "/synced 2", R"(/done "/d_recv")"}));
}

TEST_F(SynthDefCommandsTest, ACompletionMessageCanStartASynthOfTheReceivedDefinition)
{
    Perform("/notify", {1});
    Take();
    // The synth can be made only if "played" is defined by the time "/s_new" runs inside the load.
    EXPECT_EQ(Perform("/d_recv", {DefBlob({Def("played")}), Blob{osc_test::message("/s_new", {"played", 1000, 0, 0})}}),
              0);
    EXPECT_NE(World_GetNode(world, 1000), nullptr);
    // The synth exists before "/done" is sent, yet its "/n_go" comes after it: node notifications
    // are not delivered at the point where the node is made.
    EXPECT_EQ(TakeText(), (Texts{R"(/done "/d_recv")", "/n_go 1000 0 -1 -1 0"}));
}

TEST_F(SynthDefCommandsTest, ABrokenFileFailsWithTheReadersTextAndDefinesNothing)
{
    synthdef_test::Bytes broken = synthdef_test::writeFile({Def("broken")}, 2);
    // Cutting the end off leaves a valid beginning, so the reader gets started and fails part of
    // the way through.
    broken.resize(broken.size() - 6);
    // Compared again at the end, to show that a failed load gives back the pool memory it took.
    const size_t freeBefore = World_TotalFree(world);
    EXPECT_EQ(Perform("/d_recv", {Blob{broken}, Blob{osc_test::message("/sync", {1})}}), 0);

    const std::vector<osc_test::Message> replies = Take();
    ASSERT_EQ(replies.size(), 1u) << "neither the completion message nor /done";
    EXPECT_EQ(replies[0].address, "/fail");
    ASSERT_EQ(replies[0].typeTags(), "ss");
    EXPECT_EQ(replies[0].args[0].s(), "/d_recv");
    const std::string text = replies[0].args[1].s();
    EXPECT_FALSE(text.empty());
    bool logged = false;
    // A substring search, because the log line may hold more than the text sent to the client.
    for (const std::string& line : log.all())
        logged |= line.find(text) != std::string::npos;
    EXPECT_TRUE(logged) << "the /fail text is the reader's: " << text;
    EXPECT_FALSE(Defined("broken"));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

TEST_F(SynthDefCommandsTest, RecvWithoutDefinitionBytesIsAWrongArgument)
{
    struct Case {
        const char* name;
        osc_test::Bytes message;
    };
    // None of these offers a blob with bytes in it. They are refused as wrong arguments, with
    // return code 7, unlike a blob that holds a damaged file, where the command returns 0 and the
    // failure is told by the reply alone.
    const Case cases[] = {
        {"empty blob", osc_test::message("/d_recv", {Blob{}})},
        {"no argument", osc_test::message("/d_recv")},
        {"a string", osc_test::message("/d_recv", {"SCgf"})},
        {"an int", osc_test::message("/d_recv", {4})},
        {"untyped", osc_test::untypedMessage("/d_recv", {4, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because the check below looks at the first line logged.
        log.clear();
        const size_t freeBefore = World_TotalFree(world);
        EXPECT_EQ(Perform(c.message), 7);
        EXPECT_EQ(TakeText(), Texts{R"(/fail "/d_recv" "wrong argument type")"});
        ASSERT_FALSE(log.all().empty());
        EXPECT_EQ(log.all().front(), "ERROR /d_recv: synthdef data is empty");
        EXPECT_EQ(World_TotalFree(world), freeBefore);
    }
    // Checked once after the loop, since a definition made by any of the cases would still be
    // there.
    EXPECT_EQ(DefCount(), 0);
}

TEST_F(SynthDefCommandsTest, LoadReadsTheMatchingFilesAndFailsWithThePattern)
{
    al_test::TempDir dir;
    WriteDefFile(dir.file("one.scsyndef"), {Def("one")});
    WriteDefFile(dir.file("two.scsyndef"), {Def("two"), Def("three")});
    WriteDefFile(dir.file("other.txt"), {Def("other")});

    // The pattern matches other.txt as well; its definition must stay out because the extension
    // decides what is read.
    const std::string all = (dir.path() / "*").string();
    EXPECT_EQ(Perform("/d_load", {all.c_str(), Blob{osc_test::message("/sync", {4})}}), 0);
    EXPECT_EQ(TakeText(), (Texts{"/synced 4", R"(/done "/d_load")"}));
    EXPECT_TRUE(Defined("one"));
    EXPECT_TRUE(Defined("two"));
    EXPECT_TRUE(Defined("three"));
    EXPECT_FALSE(Defined("other"));

    const std::string none = (dir.path() / "nothing*.scsyndef").string();
    log.clear();
    EXPECT_EQ(Perform("/d_load", {none.c_str()}), 0);
    // The pattern stands between the command and the reason, so "/fail" has three arguments here
    // and two for "/d_recv".
    EXPECT_EQ(TakeText(), Texts{"/fail \"/d_load\" \"" + none + "\" \"no file matches the path\""});
    EXPECT_EQ(log.all().back(), "File '" + none + "' could not be opened\n");

    // A number is no path and is refused at once with 7, whereas a path that matches nothing
    // returns 0 and fails in its reply.
    EXPECT_EQ(Perform("/d_load", {3}), 7);
    EXPECT_EQ(TakeText(), Texts{R"(/fail "/d_load" "wrong argument type")"});
    EXPECT_EQ(Perform("/d_load"), 7);
    Take();

    // An untyped message reads its path as text.
    const std::string one = (dir.path() / "one.scsyndef").string();
    osc_test::Bytes untyped = osc_test::message("/d_load", {one.c_str()});
    // An OSC string is padded to a multiple of four bytes: seven characters and a terminator make
    // 8, so the type tags start there. Removing their four bytes leaves the address followed
    // directly by the path.
    const size_t tagAt = 8;  // after "/d_load\0"
    untyped.erase(untyped.begin() + tagAt, untyped.begin() + tagAt + 4);  // drop ",s\0\0"
    EXPECT_EQ(Perform(untyped), 0);
    // The name "one" is already defined by now; loading it again replaces it and counts as
    // success.
    EXPECT_EQ(TakeText(), Texts{R"(/done "/d_load")"});
}

// A load that finds files but defines nothing says what was wrong with what it found, in its
// "/fail" after the path and in the log, instead of claiming the file could not be opened.
TEST_F(SynthDefCommandsTest, ALoadThatDefinesNothingSaysWhatWasWrong)
{
    al_test::TempDir dir;
    const auto path = [&](const char* name) { return dir.file(name).string(); };
    std::ofstream(path("notes.scsyndef")) << "these are words\n";
    // The definition itself is sound; only the version number in the file keeps it from being
    // read.
    const synthdef_test::Bytes v9 = synthdef_test::writeFile({Def("later")}, 9);
    std::ofstream(path("v9.scsyndef"), std::ios::binary).write(v9.data(), static_cast<std::streamsize>(v9.size()));
    WriteDefFile(dir.file("none.scsyndef"), {});
    WriteDefFile(dir.file("good.txt"), {Def("good")});
    std::filesystem::create_directory(dir.file("bad"));
    std::ofstream(dir.file("bad") / "a.scsyndef") << "first words\n";
    std::ofstream(dir.file("bad") / "b.scsyndef") << "more words\n";
    // Opening a FIFO for reading normally blocks until a writer appears, so the loader has to
    // notice the file type before it opens the path.
    al_test::Fifo fifo(dir.file("pipe.scsyndef"));

    // Of the two bad files, a.scsyndef is the one named in the reason; b.scsyndef appears just in
    // the count.
    const std::string a = (dir.file("bad") / "a.scsyndef").string();
    struct Case {
        std::string pattern;
        std::string reason;
    };
    // Each reason tells one cause from another: unreadable content, unknown version, a valid file
    // without definitions, a wrong extension, something that is not a regular file, and several
    // failures at once.
    const Case cases[] = {
        {path("notes.scsyndef"), "'" + path("notes.scsyndef") + "' could not be read as a SynthDef: not a synthdef"},
        {path("v9.scsyndef"), "'" + path("v9.scsyndef") + "' could not be read as a SynthDef: version 9 not supported"},
        {path("none.scsyndef"), "'" + path("none.scsyndef") + "' holds no SynthDef"},
        {path("good.txt"), "no file it matches has the extension .scsyndef"},
        {fifo.path(), "Could not open file: " + fifo.path() + ": not a regular file"},
        {(dir.file("bad") / "*").string(),
         "'" + a + "' could not be read as a SynthDef: not a synthdef (and 1 more files failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        log.clear();
        EXPECT_EQ(Perform("/d_load", {c.pattern.c_str()}), 0);
        EXPECT_EQ(TakeText(), Texts{"/fail \"/d_load\" \"" + c.pattern + "\" \"" + c.reason + "\""});
        ASSERT_FALSE(log.all().empty());
        // The log repeats the reason given to the client, so the two cannot drift apart unnoticed.
        EXPECT_EQ(log.all().back(), "Could not load SynthDefs from '" + c.pattern + "': " + c.reason + "\n");
    }
    EXPECT_FALSE(fifo.released()) << "the load waited on the FIFO";
    // Neither good.txt nor the version 9 file may have added its definition along the way.
    EXPECT_EQ(DefCount(), 0);

    // One good file among bad ones is a load that worked.
    WriteDefFile(dir.file("bad") / "c.scsyndef", {Def("c")});
    // The two bad files in the directory still fail, but c is defined, and one definition is
    // enough for "/done".
    EXPECT_EQ(Perform("/d_load", {(dir.file("bad") / "*").string().c_str()}), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/d_load")"});
    EXPECT_TRUE(Defined("c"));
}

TEST_F(SynthDefCommandsTest, LoadDirReadsADirectoryAndTellsAMissingOneFromAnEmptyOne)
{
    al_test::TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    // One level down, to show that the search goes into subdirectories.
    WriteDefFile(dir.file("sub") / "deep.scsyndef", {Def("deep")});
    WriteDefFile(dir.file("top.scsyndef"), {Def("top")});
    std::filesystem::create_directory(dir.file("empty"));

    // Runs before the directory "broken" is made, so this load meets no bad file; "empty" is there
    // and does no harm.
    EXPECT_EQ(Perform("/d_loadDir", {dir.path().c_str()}), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/d_loadDir")"});
    EXPECT_TRUE(Defined("deep"));
    EXPECT_TRUE(Defined("top"));

    std::filesystem::create_directory(dir.file("broken"));
    const std::string notADef = (dir.file("broken") / "notes.scsyndef").string();
    std::ofstream(notADef) << "words\n";

    struct Case {
        std::string path;
        std::string reason;
        std::string logLine;
    };
    const std::string missing = dir.file("missing").string();
    const std::string empty = dir.file("empty").string();
    const std::string broken = dir.file("broken").string();
    const std::string brokenReason = "'" + notADef + "' could not be read as a SynthDef: not a synthdef";
    const Case cases[] = {
        {missing, "directory does not exist", "Could not load synthdefs. Directory '" + missing + "' does not exist\n"},
        {empty, "no SynthDef file in the directory", "No synthdefs found in directory: '" + empty + "'\n"},
        {broken, brokenReason, "Could not load SynthDefs from '" + broken + "': " + brokenReason + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        log.clear();
        // Each case carries a completion message, and the single reply expected below proves that
        // it did not run.
        EXPECT_EQ(Perform("/d_loadDir", {c.path.c_str(), Blob{osc_test::message("/sync")}}), 0);
        EXPECT_EQ(TakeText(), Texts{"/fail \"/d_loadDir\" \"" + c.path + "\" \"" + c.reason + "\""});
        EXPECT_EQ(log.all().back(), c.logLine);
    }
}

// The library holds 256 names here (the fixture's settings). A load it cannot take whole
// answers "/fail" naming what is missing, in the order the file holds it, instead of "/done";
// what fitted is defined, and the completion message does not run.
TEST_F(SynthDefCommandsTest, ALoadTheLibraryCannotHoldWholeFailsNamingWhatIsMissing)
{
    // 300 names for a library of 256, so 44 must be left out.
    std::vector<synthdef_test::SynthDef> defs;
    for (int i = 0; i < 300; ++i)
        defs.push_back(Def("d" + std::to_string(i)));
    // The list is defined from its end, so the first 44 of the file find the library full.
    std::string missing;
    // Builds "d0, d1, ..., d43", the order of the file, although the loader reaches these names in
    // the opposite order.
    for (int i = 0; i < 44; ++i)
        missing += (i ? ", d" : "d") + std::to_string(i);
    const std::string reason =
        "44 names not defined, the SynthDef library is full (256 names, variants included): " + missing;

    EXPECT_EQ(Perform("/d_recv", {DefBlob(defs), Blob{osc_test::message("/sync", {1})}}), 0);
    EXPECT_EQ(TakeText(), Texts{"/fail \"/d_recv\" \"" + reason + "\""});
    // Filling runs from d299 down to d44, which makes 256 names; d43 is the first to find no room.
    EXPECT_EQ(DefCount(), 256);
    EXPECT_TRUE(Defined("d299"));
    EXPECT_TRUE(Defined("d44"));
    EXPECT_FALSE(Defined("d43"));

    // A definition that replaces one of the same name needs no room of its own.
    EXPECT_EQ(Perform("/d_recv", {DefBlob({Def("d299", 2.f)})}), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/d_recv")"});

    // "/d_load" and "/d_loadDir" answer as they do for their other failures: the path, then the
    // reason.
    al_test::TempDir dir;
    WriteDefFile(dir.file("more.scsyndef"), {Def("more")});
    const std::string file = dir.file("more.scsyndef").string();
    // A single missing name changes the wording to "1 name".
    const std::string one = "1 name not defined, the SynthDef library is full (256 names, variants included): more";
    EXPECT_EQ(Perform("/d_load", {file.c_str()}), 0);
    EXPECT_EQ(TakeText(), Texts{"/fail \"/d_load\" \"" + file + "\" \"" + one + "\""});
    EXPECT_EQ(Perform("/d_loadDir", {dir.path().c_str()}), 0);
    EXPECT_EQ(TakeText(), Texts{"/fail \"/d_loadDir\" \"" + dir.path().string() + "\" \"" + one + "\""});
    EXPECT_FALSE(Defined("more"));
}

// Names the reply cannot hold all lose the middle of the list; the count, the reason and the last
// name stay. A variant whose name another definition holds is named with that reason.
TEST_F(SynthDefCommandsTest, ARefusalTooLongForItsReplyKeepsTheCountAndTheLastName)
{
    // With 100 characters in each name, the 96 missing ones come to well over 9000 characters,
    // more than the reason may hold.
    const std::string longName(100, 'n');
    std::vector<synthdef_test::SynthDef> defs;
    for (int i = 0; i < 350; ++i)
        defs.push_back(Def(longName + std::to_string(i)));
    // Defined first, while the library has room: only its variant's name is taken.
    synthdef_test::SynthDef clash = Def("clash");
    clash.variants = {{"d_taken", {0.f}}};
    defs.push_back(clash);
    // Takes the variant's name and one of the 256 places. The next load then adds clash and 254 of
    // the long names, from 349 down to 96, which leaves 0 to 95 undefined: the 96 in the expected
    // text.
    EXPECT_EQ(Perform("/d_recv", {DefBlob({Def("d_taken")})}), 0);
    Take();

    EXPECT_EQ(Perform("/d_recv", {DefBlob(defs, 1)}), 0);
    const std::vector<osc_test::Message> replies = Take();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].address, "/fail");
    ASSERT_EQ(replies[0].args.size(), 2u);
    const std::string reason = std::get<std::string>(replies[0].args[1].value);
    // The text may have at most 8128 characters, so the list has to be shortened.
    EXPECT_LE(reason.size(), 8192u - 64u);
    const std::string head =
        "96 names not defined, the SynthDef library is full (256 names, variants included): " + longName + "0, ";
    EXPECT_EQ(reason.substr(0, head.size()), head);
    EXPECT_NE(reason.find("..."), std::string::npos);
    // The two reasons are joined by a semicolon. Name 95 closes the first list, so the cut must
    // fall before it and must not touch the second reason.
    const std::string tail = longName + "95; 1 name not defined, another SynthDef holds the name: d_taken";
    ASSERT_GE(reason.size(), tail.size());
    EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail);
    // Losing a variant to a name clash does not cost the definition itself its place.
    EXPECT_TRUE(Defined("clash"));
}

TEST_F(SynthDefCommandsTest, FreeRemovesNamedDefinitionsUntilAnArgumentIsNoName)
{
    // Caller 1 registers for notifications while the commands come from the default caller, which
    // keeps "/d_removed" apart from the replies to the command.
    Perform("/notify", {1}, 1);
    Perform("/d_recv", {DefBlob({Def("a"), Def("b"), Def("c"), Def("d")})});
    Take(1);
    Take();

    // A name that is not in the library is passed over without a reply or an error, and the names
    // after it are still removed.
    EXPECT_EQ(Perform("/d_free", {"a", "unknown", "b"}), 0);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(TakeText(1), (Texts{R"(/d_removed "a")", R"(/d_removed "b")"}));
    EXPECT_FALSE(Defined("a"));
    EXPECT_FALSE(Defined("b"));

    // Arguments are handled one by one and nothing is undone: c goes, the number stops the command
    // with 5, and d is never reached.
    EXPECT_EQ(Perform("/d_free", {"c", 4, "d"}), 5);
    EXPECT_EQ(TakeText(), Texts{R"(/fail "/d_free" "SynthDef not found")"});
    EXPECT_FALSE(Defined("c")) << "removed before the failing argument";
    EXPECT_TRUE(Defined("d"));

    // A definition's name may be 255 characters long; one longer names none.
    const std::string longName(255, 'l');
    Perform("/d_recv", {DefBlob({Def(longName)})});
    Take();
    // Discards the "/d_removed" for c, which would otherwise make the empty check below fail.
    Take(1);
    // Were the name cut to 255 characters, it would match the definition just received and remove
    // it.
    EXPECT_EQ(Perform("/d_free", {std::string(256, 'l')}), 0);
    EXPECT_TRUE(Take(1).empty());
    EXPECT_EQ(Perform("/d_free", {longName}), 0);
    EXPECT_EQ(TakeText(1), Texts{"/d_removed \"" + longName + "\""});
    // Written in big-endian order the word is the byte 0x64 and three zeros, the same bytes as a
    // padded OSC string, so without type tags it reads as a name.
    EXPECT_EQ(Perform(osc_test::untypedMessage("/d_free", {0x64000000})), 0);  // "d"
    EXPECT_FALSE(Defined("d"));
}

TEST_F(SynthDefCommandsTest, FreeAllEmptiesTheLibrary)
{
    Perform("/d_recv", {DefBlob({Def("a"), Def("b")})});
    Take();
    EXPECT_EQ(Perform("/d_freeAll"), 0);
    EXPECT_EQ(DefCount(), 0);
    // Success is silent: the sender gets no "/done", so the count is what shows the effect.
    EXPECT_TRUE(Take().empty());
}

}  // namespace
