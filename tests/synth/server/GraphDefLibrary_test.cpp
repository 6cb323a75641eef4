/*
 * Tests the life of synth definitions, from the bytes or files they are read from to the moment
 * the last synth using them ends. Reading yields a linked list, which GraphDef_Define enters in
 * the World's table; the table and the playing synths each hold a reference, so a definition that
 * is replaced or removed lives on while it is played. Two registered clients record the
 * "/d_removed" notices. The second half loads files by path, pattern and directory walk, and
 * checks both the names read and the log lines for what was passed over.
 */
#include "synth/server/GraphDefLibrary.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/Fifo.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/GraphDefTestWorld.h"

namespace al_test {
namespace {

namespace fs = std::filesystem;

// A definition with one control named "level" (default as given) and `units` audio units.
sd::SynthDef Def(const std::string& name, int units = 1, float level = 0.25f)
{
    sd::SynthDef def(name);
    // The control has a unit of its own at index 0, so a definition has one unit more than asked
    // for: units = 3 gives 4 unit specs.
    const int control = def.addControls({{"level", {level}}}, sd::kControl, kTestConstUnit);
    sd::Input previous = sd::output(control);
    // Each audio unit takes the output of the one before, which makes a chain that starts at the
    // control.
    for (int i = 0; i < units; ++i)
        previous = sd::output(def.addUnit(kTestConstUnit, sd::kAudio, {previous}));
    return def;
}

class GraphDefLibraryTest : public GraphDefTestWorld {
protected:
    void SetUp() override
    {
        GraphDefTestWorld::SetUp();
        Register(first);
        Register(second);
    }

    // "/d_recv" of a file holding the definitions, then their definition.
    void Define(const std::vector<sd::SynthDef>& defs, int32_t version = 2)
    {
        const sd::Bytes bytes = sd::writeFile(defs, version);
        std::string error;
        GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
        // A failed assertion leaves this helper but not the test that called it, so the
        // definitions may then be missing further on.
        ASSERT_EQ(error, "");
        GraphDef_Define(world, list);
    }

    GraphDef* Find(const std::string& name) { return World_GetGraphDef(world, NameWords(name).words); }

    float Level(Graph* graph)
    {
        const NameWords level("level");
        // Starts at a value that no definition here uses, so a read that stored nothing can't pass
        // for a level.
        float value = -1.f;
        EXPECT_EQ(Graph_GetControl(graph, NameHash(level.words), level.words, 0, &value), 0);
        return value;
    }

    void RunBlocks(int count)
    {
        for (int i = 0; i < count; ++i)
            RunBlock();
    }

    std::vector<std::string> Removals(const CollectingClient& client)
    {
        std::vector<std::string> removals;
        for (const std::string& line : client.Lines())
            if (line.rfind("/d_removed", 0) == 0)
                removals.push_back(line);
        return removals;
    }

    CollectingClient first{11};
    CollectingClient second{12};
};

using Strings = std::vector<std::string>;

TEST_F(GraphDefLibraryTest, ReceivingBrokenBytesReportsWhyAndDefinesNothing)
{
    sd::SynthDef missing = Def("missing");
    // Unit 0 is the control's, so this renames the audio unit. The control unit stays known and
    // the reader fails on the second one.
    missing.units[1].name = "NoSuchUGen";
    sd::Bytes other = sd::writeFile({Def("x")}, 2);
    // Spoils the first byte of the file's "SCgf" mark, so the data is turned down before any
    // definition is read.
    other[0] = 'X';
    const struct {
        const char* what;
        sd::Bytes bytes;
        std::string error;
    } cases[] = {
        {"unregistered unit", sd::writeFile({Def("fine"), missing}, 2), "UGen 'NoSuchUGen' not installed."},
        {"not a synthdef", other, "not a synthdef"},
        {"unknown version", sd::writeFile({Def("x")}, 7), "version 7 not supported"},
    };
    // A list that already holds a definition shows that a failed read returns the list it was
    // given, with nothing added.
    GraphDef* list = ReadBytes(sd::writeFile({Def("earlier")}, 2));
    for (const auto& c : cases) {
        log.clear();
        std::string error;
        // In the first case "fine" is read before the unit of the next definition fails, yet it
        // must not be kept: a file is taken whole or not at all.
        EXPECT_EQ(GraphDef_Recv(world, c.bytes.data(), c.bytes.size(), list, &error), list) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(Logged("exception in GraphDef_Recv: " + c.error + "\n")) << c.what;
        // The error text is optional, and passing null for it changes nothing about the result.
        EXPECT_EQ(GraphDef_Recv(world, c.bytes.data(), c.bytes.size(), list, nullptr), list) << c.what;
    }
    EXPECT_EQ(list->mNext, nullptr);
    EXPECT_EQ(Find("fine"), nullptr);
}

TEST_F(GraphDefLibraryTest, ReplacingAnUnusedDefinitionTellsEveryClient)
{
    Define({Def("sine", 1)});
    EXPECT_EQ(Removals(first), Strings{});
    Define({Def("sine", 3)});
    // Three audio units and the control's unit, so the table now holds the second definition.
    EXPECT_EQ(Find("sine")->mNumUnitSpecs, 4u);
    EXPECT_EQ(Removals(first), Strings{"/d_removed sine"});
    EXPECT_EQ(Removals(second), Strings{"/d_removed sine"});
}

TEST_F(GraphDefLibraryTest, ReplacingWhileSynthsPlayKeepsThemAndFreesTheOldOneWithTheLast)
{
    Define({Def("sine", 1, 0.5f)});
    GraphDef* old = Find("sine");
    std::vector<Graph*> synths;
    for (int id = 1; id <= 3; ++id)
        synths.push_back(Start(old, id));
    // One reference is the table's and three belong to the synths.
    EXPECT_EQ(old->mRefCount, 4);

    Define({Def("sine", 2, 0.75f)});
    GraphDef* replacement = Find("sine");
    ASSERT_NE(replacement, old);
    // Replacing gives up the table's reference, and the three synths keep the old definition
    // alive.
    EXPECT_EQ(old->mRefCount, 3);
    Graph* fresh = Start(replacement, 4);
    EXPECT_EQ(Level(fresh), 0.75f);

    for (Graph* synth : synths) {
        RunBlocks(2);
        EXPECT_EQ(Level(synth), 0.5f);  // reads the old definition's parameters
        // Each deletion gives back one reference. The synths still to come are read in later
        // rounds, so the old definition must outlast all but the last of them.
        Node_Delete(&synth->mNode);
    }
    RunBlocks(1);
    // The old one went with its last synth, silently; the new one is untouched.
    EXPECT_EQ(Removals(first), Strings{});
    // The table's reference and that of synth 4.
    EXPECT_EQ(replacement->mRefCount, 2);
}

TEST_F(GraphDefLibraryTest, RemovingFollowsTheSameRules)
{
    sd::SynthDef withVariant = Def("pad");
    withVariant.variants = {{"pad.soft", {0.1f}}};
    Define({Def("idle"), Def("busy"), withVariant});
    Graph* synth = Start(Find("busy"), 1);

    // The cases run in this order on one World. "pad.soft" comes before "pad" to show that a
    // variant can be removed by itself, without a notice and without its parent; "busy" gives no
    // notice because a synth still plays it.
    const struct {
        const char* name;
        Strings removals;      // what the clients hear
        bool padStays;         // whether "pad" is still defined afterwards
    } cases[] = {
        {"unknown", {}, true},
        {"idle", {"/d_removed idle"}, true},
        {"busy", {}, true},
        {"pad.soft", {}, true},
        {"pad", {"/d_removed pad"}, false},
    };
    for (const auto& c : cases) {
        // Each case then sees its own notices alone.
        first.received.clear();
        // The result is 0 for an unknown name too.
        EXPECT_EQ(GraphDef_Remove(world, NameWords(c.name).words), 0) << c.name;
        EXPECT_EQ(Find(c.name), nullptr) << c.name;
        EXPECT_EQ(Removals(first), c.removals) << c.name;
        EXPECT_EQ(Find("pad") != nullptr, c.padStays) << c.name;
    }
    // The synth of the removed "busy" still plays and reads its definition.
    first.received.clear();
    RunBlocks(2);
    EXPECT_EQ(Level(synth), 0.25f);
    Node_Delete(&synth->mNode);
    EXPECT_EQ(Removals(first), Strings{});
}

TEST_F(GraphDefLibraryTest, CleanupFreesTheLibraryWithItsPlayingSynths)
{
    // A cold device change tears the World down while synths play; the leak checker fails this
    // test if the definitions, or a variant kept alive by its synth, outlive the World.
    sd::SynthDef withVariant = Def("pad", 2);
    withVariant.variants = {{"pad.soft", {0.1f}}};
    Define({Def("sine", 1), withVariant});
    Start(Find("sine"), 1);
    Start(Find("pad.soft"), 2);

    World_Cleanup(world, false);
    // The pointer would dangle after the clean-up, so it is set to null.
    world = nullptr;
}

TEST_F(GraphDefLibraryTest, TheFirstOfTwoSameNamedDefinitionsInOneFileWins)
{
    Define({Def("twin", 1), Def("twin", 3)});
    // Two unit specs are the control and a single audio unit, which identifies the definition
    // written first. Clients hear once that the other one gave way.
    EXPECT_EQ(Find("twin")->mNumUnitSpecs, 2u);
    EXPECT_EQ(Removals(first), Strings{"/d_removed twin"});
}

// A synth made from a variant shares its definition's units and parameters, so the definition
// must outlive its removal, its replacement and "/d_freeAll" while such a synth plays.
TEST_F(GraphDefLibraryTest, ASynthOfAVariantKeepsItsDefinitionUntilItEnds)
{
    // Three ways for "pad" to leave the table while synths of its variants play: by name, by a new
    // definition without variants, and with all the others.
    const std::function<void()> removals[] = {
        [this] { GraphDef_Remove(world, NameWords("pad").words); },
        [this] { Define({Def("pad", 3)}); },
        [this] { World_FreeAllGraphDefs(world); },
    };
    // The IDs run on through the rounds: 1 and 2, then 3 and 4, then 5 and 6.
    int32_t id = 1;
    for (const auto& remove : removals) {
        sd::SynthDef pad = Def("pad");
        pad.variants = {{"pad.soft", {0.125f}}, {"pad.loud", {0.5f}}};
        Define({pad});
        Graph* soft = Start(Find("pad.soft"), id++);
        Graph* loud = Start(Find("pad.loud"), id++);
        remove();
        // The names of the variants leave the table together with their definition.
        EXPECT_EQ(Find("pad.soft"), nullptr);
        RunBlocks(2);
        EXPECT_EQ(Level(soft), 0.125f);
        // The first synth to end must not take the shared definition with it, since the other
        // variant's synth goes on reading from it.
        Node_Delete(&soft->mNode);
        RunBlocks(1);
        EXPECT_EQ(Level(loud), 0.5f);
        Node_Delete(&loud->mNode);
        // Clears what the round left, such as the new "pad" of the second one, so the next starts
        // with an empty table.
        World_FreeAllGraphDefs(world);
    }
}

TEST_F(GraphDefLibraryTest, FreeingAllSparesOnlyWhatSynthsStillPlay)
{
    Define({Def("a", 1, 0.5f), Def("b")});
    Graph* synth = Start(Find("a"), 1);
    World_FreeAllGraphDefs(world);
    EXPECT_EQ(Find("a"), nullptr);
    EXPECT_EQ(Find("b"), nullptr);
    // The table counts nothing although "a" still exists, as it is now held by its synth alone.
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 0);
    RunBlocks(2);
    EXPECT_EQ(Level(synth), 0.5f);
    Node_Delete(&synth->mNode);
}

TEST_F(GraphDefLibraryTest, ADefinitionAFullTableRefusesIsFreedNotLost)
{
    std::vector<sd::SynthDef> defs;
    // Each definition has one name and no variants, so 1024 of them fill the table exactly.
    for (int i = 0; i < 1024; ++i)
        defs.push_back(Def("d" + std::to_string(i)));
    Define(defs);
    // Forgets anything logged while filling the table, so the refusal must be the only entry.
    log.clear();
    Define({Def("extra")});
    EXPECT_EQ(Find("extra"), nullptr);
    EXPECT_EQ(log.all(), Strings{"ERROR: Could not add SynthDef extra.\nThe SynthDef library is full (1024 names, "
                                 "variants included); its limit is fixed, so free SynthDefs (/d_free) to make room.\n"});
}

TEST_F(GraphDefLibraryTest, ARemovalNoticeWithoutPoolMemoryReportsIt)
{
    Define({Def("gone")});
    std::vector<void*> hog;
    // Takes blocks of 1 MiB until the pool refuses, then of half that size, and so on down to 8
    // bytes. Large blocks alone would leave gaps in which the notice might still fit.
    for (size_t size = 1 << 20; size >= 8; size /= 2)
        while (void* block = World_Alloc(world, size))
            hog.push_back(block);
    // The failure concerns the notice and not the removal: the definition is gone, but the client
    // has heard nothing.
    EXPECT_EQ(GraphDef_Remove(world, NameWords("gone").words), 19);
    EXPECT_EQ(Find("gone"), nullptr);
    EXPECT_EQ(Removals(first), Strings{});
    for (void* block : hog)
        World_Free(world, block);
}

// ---- loading files ----

void WriteFile(const fs::path& path, const sd::Bytes& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteDef(const fs::path& path, const std::string& name)
{
    WriteFile(path, sd::writeFile({Def(name)}, 2));
}

// The names of the list, sorted, and the list freed.
Strings Drain(GraphDef* list)
{
    Strings names;
    while (list) {
        // The link is read before the definition that contains it is freed.
        GraphDef* next = list->mNext;
        names.push_back(NameOf(list));
        GraphDef_Free(list);
        list = next;
    }
    // A directory is listed in no particular order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(GraphDefLibraryTest, ADirectoryWalkPassesOverHelpVersionControlAndOtherPlatforms)
{
    TempDir dir;
    const fs::path root = dir.path();
    WriteDef(root / "top.scsyndef", "top");
    // A file may be called help; the name is passed over for directories, at the top and further
    // down.
    WriteDef(root / "help.scsyndef", "help_file");
    // This directory is read, unlike "ide_vim" below.
    WriteDef(root / "ide_none" / "x.scsyndef", "in_ide_none");
    WriteDef(root / "sub" / "deeper" / "y.scsyndef", "deep");
    WriteDef(root / "sub" / "Help" / "z.scsyndef", "nested_help");
    for (const char* skipped : {"Help", "ide_vim", "Linux", ".git", "IGNORE", "_darcs", "windows"})
        WriteDef(root / skipped / "s.scsyndef", std::string("in_") + skipped);
    WriteDef(root / "def.txt", "wrong_extension");
    // The right extension with the wrong contents: it is logged, and the rest of the tree is still
    // read.
    WriteFile(root / "text.scsyndef", {'h', 'e', 'l', 'l', 'o', '\n'});

    EXPECT_EQ(Drain(GraphDef_LoadDir(world, root.c_str(), nullptr)), (Strings{"deep", "help_file", "in_ide_none", "top"}));
    EXPECT_TRUE(Logged("exception in GraphDef_Load: not a synthdef\n"));
}

TEST_F(GraphDefLibraryTest, ADirectoryWalkFollowsLinksButNotRoundACycleNorTooDeep)
{
    TempDir dir;
    const fs::path root = dir.path();
    WriteDef(root / "a" / "x.scsyndef", "x");
    // Both links lead back to a directory the walk is already inside, one by an absolute path and
    // one by a relative one. Followed blindly, they would yield "x" again and again.
    fs::create_directory_symlink(root, root / "a" / "up");
    fs::create_directory_symlink(".", root / "a" / "self");
    WriteDef(root / "elsewhere" / "y.scsyndef", "y");
    fs::create_directory_symlink(root / "elsewhere", root / "a" / "link");  // not a cycle: read again

    EXPECT_EQ(Drain(GraphDef_LoadDir(world, root.c_str(), nullptr)), (Strings{"x", "y", "y"}));

    TempDir deep;
    fs::path level = deep.path();
    // Goes three levels past the bound, with a file in each. The first level is the directory "d"
    // right under the top, so exactly as many files as the bound should be read.
    for (int i = 0; i < kMaxSynthDefDirDepth + 3; ++i) {
        level /= "d";
        WriteDef(level / "f.scsyndef", "level" + std::to_string(i));
    }
    log.clear();
    // Levels 1 to the bound are read.
    EXPECT_EQ(Drain(GraphDef_LoadDir(world, deep.path().c_str(), nullptr)).size(), static_cast<size_t>(kMaxSynthDefDirDepth));
    // One line, not three: the walk stops at the first directory that is too deep and never sees
    // those below it.
    EXPECT_EQ(log.all().size(), 1u);
}

TEST_F(GraphDefLibraryTest, ADirectoryThatCannotBeWalkedLeavesTheListAsItWas)
{
    GraphDef* list = ReadBytes(sd::writeFile({Def("kept")}, 2));
    TempDir dir;
    const std::string missing = (dir.path() / "absent").string();
    // The list comes back as it was passed in, so a caller can go on using it after a failure.
    EXPECT_EQ(GraphDef_LoadDir(world, missing.c_str(), list), list);
    EXPECT_TRUE(Logged("*** ERROR: open directory failed '" + missing + "'\n"));

    EXPECT_EQ(list->mNext, nullptr);
}

// Runs `read` as an unprivileged user, in a child process when this one is root (which reads
// every directory whatever its mode), and returns what it returned.
std::string ReadAsUnprivilegedUser(const std::function<std::string()>& read)
{
    if (::geteuid() != 0)
        return read();
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    // The child sends its result through the pipe and leaves by _exit, so the exit handlers and
    // buffered output inherited from the test process are not run a second time.
    if (child == 0) {
        ::close(channel[0]);
        constexpr uid_t kNobody = 65534;
        // The group has to change first, because a process that has given up root may no longer
        // change it.
        std::string result = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? read() : "setuid failed";
        for (size_t at = 0; at < result.size();) {
            // A write may take only part of the data, so it is repeated from where the last one
            // stopped.
            const ssize_t n = ::write(channel[1], result.data() + at, result.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char chunk[4096];
    // read returns 0 once all write ends are closed. That is why the parent closes its own before
    // this loop, which would otherwise wait for ever.
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    ::close(channel[0]);
    // The child is waited for after the pipe is drained; the other way round, a result larger than
    // the pipe holds would block both processes.
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

// What can't be read (a link round in a loop, a FIFO, a directory without permission) is passed
// over with a log line; everything else is still read.
TEST_F(GraphDefLibraryTest, ADirectoryWalkSkipsWhatItCannotReadAndGoesOn)
{
    TempDir dir;
    const fs::path root = dir.path();
    // The unprivileged user has to be able to list and enter the directory, whatever mode it was
    // created with.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // A link that names itself, so opening it fails with too many levels of symbolic links.
    fs::create_symlink("loop.scsyndef", root / "loop.scsyndef");
    Fifo fifo(root / "pipe.scsyndef");
    // Several of each, so that whatever order the directory lists them in, something readable
    // comes after something that is not.
    Strings expected;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        WriteDef(root / (std::string(name) + ".scsyndef"), name);
        expected.push_back(name);
        fs::create_directory(root / (std::string("locked_") + name));
        WriteDef(root / (std::string("locked_") + name) / "hidden.scsyndef", std::string("hidden_") + name);
        // The permissions go last, since the file inside could not be written afterwards by an
        // ordinary user.
        fs::permissions(root / (std::string("locked_") + name), fs::perms::none);
    }

    // The log is examined in here as well, because in a child process the lines are captured in
    // the child's memory and the parent sees just the returned string.
    const std::string seen = ReadAsUnprivilegedUser([&] {
        std::string result;
        for (const std::string& name : Drain(GraphDef_LoadDir(world, root.c_str(), nullptr)))
            result += name + " ";
        result += "|";
        for (const char* name : {"a", "b", "c", "d", "e"}) {
            const std::string locked = (root / (std::string("locked_") + name)).string();
            if (Logged("*** WARNING: skipping directory '" + locked + "': Permission denied\n"))
                result += std::string(" locked_") + name;
        }
        if (Logged("*** WARNING: skipping '" + (root / "loop.scsyndef").string() + "': Too many levels of symbolic links\n"))
            result += " loop";
        if (Logged("exception in GraphDef_Load: Could not open file: " + (root / "pipe.scsyndef").string() +
                   ": not a regular file\n"))
            result += " pipe";
        return result;
    });
    EXPECT_EQ(seen, "a b c d e | locked_a locked_b locked_c locked_d locked_e loop pipe");
    EXPECT_FALSE(fifo.released()) << "the walk waited on the FIFO";
    // Gives the permissions back so that the directories can be emptied and deleted.
    for (const char* name : {"a", "b", "c", "d", "e"})
        fs::permissions(root / (std::string("locked_") + name), fs::perms::owner_all);
}

TEST_F(GraphDefLibraryTest, APatternReadsOnlyTheSynthDefFilesItMatches)
{
    TempDir dir;
    const fs::path root = dir.path();
    WriteDef(root / "a.scsyndef", "a");
    WriteDef(root / "b.txt", "b");
    // A directory whose own name matches the pattern: it is not a definition file, and it isn't
    // searched either.
    WriteDef(root / "c.scsyndef" / "inside.scsyndef", "inside");
    WriteDef(root / "d.scsyndef", "d");

    // "[ab]*" matches a.scsyndef and b.txt, of which the second lacks the extension, and naming
    // b.txt outright doesn't help it. The backslash in the fourth pattern escapes the "a", so it
    // matches the plain file name.
    const struct {
        std::string pattern;
        Strings names;
    } cases[] = {
        {(root / "*").string(), {"a", "d"}},
        {(root / "a.scsyndef").string(), {"a"}},
        {(root / "[ab]*").string(), {"a"}},
        {(root / "\\a.scsyndef").string(), {"a"}},
        {(root / "*.none").string(), {}},
        {(root / "b.txt").string(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Drain(GraphDef_LoadGlob(world, c.pattern.c_str(), nullptr)), c.names) << c.pattern;
}

TEST_F(GraphDefLibraryTest, AFileThatCannotBeOpenedIsLoggedAndAddsNothing)
{
    TempDir dir;
    const std::string missing = (dir.path() / "none.scsyndef").string();
    // With no list passed in, a failed load returns null.
    EXPECT_EQ(GraphDef_Load(world, missing.c_str(), nullptr), nullptr);
    EXPECT_TRUE(Logged("exception in GraphDef_Load: Could not open file: " + missing + ": No such file or directory\n"));

    // Only a regular file is opened: a FIFO would hold the reader until someone wrote to it.
    Fifo fifo(dir.path() / "pipe");
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {missing, "No such file or directory"},
        {dir.path().string(), "not a regular file"},
        {fifo.path(), "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& c : cases) {
        try {
            load_file(c.path.c_str());
            // Reached when load_file returns instead of throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not open file: " + c.path + ": " + c.why);
        }
    }
    EXPECT_FALSE(fifo.released());
    // The zero at the end shows that the contents are returned by their length and not cut at a
    // zero byte.
    WriteFile(dir.path() / "bytes", {'S', 'C', 'g', 'f', 0});
    EXPECT_EQ(load_file((dir.path() / "bytes").c_str()), (sd::Bytes{'S', 'C', 'g', 'f', 0}));
}

}  // namespace
}  // namespace al_test
