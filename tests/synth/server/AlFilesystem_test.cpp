/*
 * Checks two things about AL_Filesystem: which directory names it skips, and how its globs are
 * handed out. The name rules are tried on the shared instance, whose client environment is "none",
 * and on a second object built for "qt". The glob tests make real files in a temporary directory
 * and follow one glob from makeGlob through repeated globNext calls to freeGlob.
 */
#include "synth/server/AlFilesystem.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

TEST(AlFilesystem, DirectoryRulesLookOnlyAtTheLastComponentInAnyCase)
{
    const AL_Filesystem& fs = AL_Filesystem::instance();
    ASSERT_EQ(fs.clientEnvironment(), "none");
    // The suffix after "ide_" is compared whole, so "ide_nonex" is skipped although it begins with
    // the kept "ide_none", and a bare "ide_" is kept.
    const struct {
        const char* dir;
        bool skipped;
    } cases[] = {
        {"defs/help", true},        {"defs/Help", true},        {"defs/HELP/", true},
        {"ignore", true},           {"a/.svn", true},           {"a/.git", true},
        {"a/_darcs", true},         {"a/ide_vim", true},        {"a/IDE_Qt", true},
        {"a/ide_x", true},          {"a/Linux", true},          {"a/windows", true},
        {"a/iPhone", true},         {"a/ide_none", false},      {"a/IDE_None", false},
        {"a/ide_", false},          {"a/ide", false},           {"a/helpers", false},
        {"a/help/sub", false},      {"a/osx", false},           {"a/linux64", false},
        {"a/git", false},           {"a/ide_nonex", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs.shouldNotCompileDirectory(c.dir), c.skipped) << c.dir;
}

TEST(AlFilesystem, AnIdeDirectoryOfTheClientsOwnEnvironmentIsKept)
{
    const AL_Filesystem other("qt");
    EXPECT_FALSE(other.isUnusedIdeDirectoryName("ide_qt"));
    EXPECT_TRUE(other.isUnusedIdeDirectoryName("ide_none"));
}

TEST(AlFilesystem, AGlobHandsOutEveryMatchOnceAndMarksDirectories)
{
    al_test::TempDir dir;
    std::ofstream(dir.file("one.scsyndef")) << "x";
    std::ofstream(dir.file("two.txt")) << "x";
    std::filesystem::create_directory(dir.file("sub"));

    const AL_Filesystem& fs = AL_Filesystem::instance();
    Glob* glob = fs.makeGlob((dir.path() / "*").c_str());
    ASSERT_NE(glob, nullptr);
    std::vector<std::string> paths;
    // An empty path marks the end of the matches; the further call below checks that an exhausted
    // glob stays at its end.
    for (auto path = fs.globNext(glob); !path.empty(); path = fs.globNext(glob))
        paths.push_back(path.string());
    EXPECT_TRUE(fs.globNext(glob).empty());
    fs.freeGlob(glob);
    const std::string root = dir.path().string();
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/one.scsyndef", root + "/sub/", root + "/two.txt"}));

    // A pattern without a match gives null, not an empty glob, so there is nothing to free.
    EXPECT_EQ(fs.makeGlob((dir.path() / "nothing*").c_str()), nullptr);
}

TEST(AlFilesystem, AGlobExpandsTheHomeDirectory)
{
    const char* home = std::getenv("HOME");
    if (!home || !std::filesystem::is_directory(home))
        GTEST_SKIP() << "no home directory";
    const AL_Filesystem& fs = AL_Filesystem::instance();
    Glob* glob = fs.makeGlob("~");
    ASSERT_NE(glob, nullptr);
    // Joining with an empty path adds the trailing separator that marks a directory match.
    EXPECT_EQ(std::filesystem::path(fs.globNext(glob)), std::filesystem::path(home) / "");
    fs.freeGlob(glob);
}

}  // namespace
