/*
 * Expands path patterns through the system's glob and decides by name which directories a tree
 * walk skips. makeGlob allocates a handle, globNext steps through its matches, and freeGlob must
 * end each successful makeGlob. The skip test lower-cases the last path component before comparing
 * it.
 */
#include "synth/server/AlFilesystem.h"

#include <cctype>
#include <utility>

namespace {

// Only the server runs here; no client environment has directories of its own.
constexpr const char* kClientEnvironment = "none";

std::string LowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsSkippedByName(const std::string& name)
{
    return name == "help" || name == "ignore" || name == ".svn" || name == ".git" || name == "_darcs";
}

} // namespace

AL_Filesystem& AL_Filesystem::instance()
{
    static AL_Filesystem service(kClientEnvironment);
    return service;
}

AL_Filesystem::AL_Filesystem(std::string clientEnvironment)
    : mClientEnvironment(std::move(clientEnvironment))
{
}

Glob* AL_Filesystem::makeGlob(const char* pattern) const
{
    // Value-initialising zeroes the handle and starts mEntry at 0, so globfree has defined fields
    // to work on after a failed match.
    auto* result = new Glob{};
    if (glob(pattern, GLOB_MARK | GLOB_TILDE, nullptr, &result->mHandle) != 0) {
        globfree(&result->mHandle);
        delete result;
        return nullptr;
    }
    return result;
}

std::filesystem::path AL_Filesystem::globNext(Glob* glob) const
{
    if (glob->mEntry >= glob->mHandle.gl_pathc)
        return {};
    // The path copies the text, so it stays valid after freeGlob.
    return glob->mHandle.gl_pathv[glob->mEntry++];
}

void AL_Filesystem::freeGlob(Glob* glob) const
{
    globfree(&glob->mHandle);
    delete glob;
}

bool AL_Filesystem::shouldNotCompileDirectory(const std::filesystem::path& dir) const
{
    std::filesystem::path last = dir.filename();
    if (last.empty())  // "name/" names the same directory as "name"
        last = dir.parent_path().filename();
    const std::string name = LowerCase(last.string());
    return IsSkippedByName(name) || isUnusedIdeDirectoryName(name) || isNonHostPlatformDirectoryName(name);
}

bool AL_Filesystem::isUnusedIdeDirectoryName(const std::string& name) const
{
    // At least one character must follow the prefix: with "none" as environment, "ide_qt" is
    // skipped, while "ide_none" and a bare "ide_" are kept.
    return name.size() >= 5 && name.compare(0, 4, "ide_") == 0 && name.compare(4, std::string::npos, mClientEnvironment) != 0;
}

bool AL_Filesystem::isNonHostPlatformDirectoryName(const std::string& name)
{
    return name == "linux" || name == "windows" || name == "iphone";
}
