#include "synth/server/GraphDefLibrary.h"

#include "synth/common/AlLog.h"
#include "synth/server/AlFilesystem.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/RegularFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSynthDefExtension = ".scsyndef";

bool IsSynthDefFile(const fs::path& path)
{
    return path.extension() == kSynthDefExtension;
}

[[noreturn]] void CouldNotOpen(const char* path, const char* why = nullptr)
{
    std::string text = std::string("Could not open file: ") + path;
    if (why)
        text += std::string(": ") + why;
    throw std::runtime_error(text);
}

// Who a directory is, whatever link led to it.
struct DirIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const DirIdentity&) const = default;
};

bool IdentityOf(const fs::path& dir, DirIdentity* identity)
{
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0)
        return false;
    *identity = {info.st_dev, info.st_ino};
    return true;
}

// Directory links are followed, so a link to a directory above it would lead the walk round in
// circles; the directories on the way down from the starting one are kept to stop that, and a
// bound on the depth stops a tree without end.
class DescentGuard {
public:
    explicit DescentGuard(const fs::path& root) {
        DirIdentity identity{};
        if (IdentityOf(root, &identity))
            mPath.push_back(identity);
    }

    // depth: the walk's depth of the directory's entry (0 for the starting directory's own), so
    // descending into it reads level depth + 1 below the start.
    bool MayDescend(const fs::path& dir, int depth) {
        mPath.resize(std::min(mPath.size(), static_cast<size_t>(depth) + 1));
        if (depth >= kMaxSynthDefDirDepth) {
            al_log("*** WARNING: not descending into '%s': more than %d levels deep\n", dir.c_str(), kMaxSynthDefDirDepth);
            return false;
        }
        DirIdentity identity{};
        if (!IdentityOf(dir, &identity))
            return true;  // the walk itself reports a directory it can't open
        if (std::find(mPath.begin(), mPath.end(), identity) != mPath.end()) {
            al_log("*** WARNING: not descending into '%s': it leads back to a directory above it\n", dir.c_str());
            return false;
        }
        mPath.push_back(identity);
        return true;
    }

private:
    std::vector<DirIdentity> mPath;
};

// A directory the walk can't open would end the whole walk when it tries to descend into it, so
// it is tried first and, when it can't be read, passed over with a log line.
bool CanList(const fs::path& dir)
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        al_log("*** WARNING: skipping directory '%s': %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    ::closedir(listing);
    return true;
}

void NoteFailure(GraphDefLoadReport* report, std::string why)
{
    if (!report)
        return;
    if (report->failed++ == 0)
        report->firstFailure = std::move(why);
}

// Adds to list as it reads, so that a caller whose walk is cut short by an exception still
// holds everything read so far.
void WalkDirectory(World* world, fs::recursive_directory_iterator& walk, const fs::path& root, GraphDef*& list,
                   GraphDefLoadReport* report)
{
    const AL_Filesystem& filesystem = AL_Filesystem::instance();
    DescentGuard guard(root);
    for (const fs::recursive_directory_iterator end; walk != end;) {
        const fs::path entry = walk->path();
        std::error_code statusError;
        const fs::file_status status = fs::status(entry, statusError);
        if (status.type() == fs::file_type::none) {
            // A link round in a loop, say: the entry is passed over, the walk goes on.
            al_log("*** WARNING: skipping '%s': %s\n", entry.c_str(), statusError.message().c_str());
            walk.disable_recursion_pending();
        } else if (fs::is_directory(status)) {
            if (filesystem.shouldNotCompileDirectory(entry) || !guard.MayDescend(entry, walk.depth()) ||
                !CanList(entry))
                walk.disable_recursion_pending();
        } else if (IsSynthDefFile(entry)) {
            list = GraphDef_Load(world, entry.c_str(), list, report);
        }
        std::error_code error;
        walk.increment(error);
        if (error) {
            al_log("*** ERROR: Could not iterate on '%s': %s\n", entry.c_str(), error.message().c_str());
            return;
        }
    }
}

} // namespace

std::vector<char> load_file(const char* path)
{
    // A FIFO or device found under a SynthDef name would hold the audio thread in open or read.
    char why[256];
    const int fd = RegularFile_Open(path, FileAccess::Read, why, sizeof why);
    if (fd < 0)
        CouldNotOpen(path, why);
    std::vector<char> bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            CouldNotOpen(path);
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

GraphDef* GraphDef_Recv(World* world, const char* bytes, size_t size, GraphDef* list, std::string* errorText)
{
    g_lastGraphDefError[0] = '\0';
    try {
        return GraphDefLib_Read(world, bytes, size, list);
    } catch (const std::exception& e) {
        const char* text = e.what()[0] ? e.what() : g_lastGraphDefError;
        al_log("exception in GraphDef_Recv: %s\n", text);
        if (errorText)
            *errorText = text;
    } catch (...) {
        if (g_lastGraphDefError[0]) {
            al_log("exception in GraphDef_Recv: %s\n", g_lastGraphDefError);
            if (errorText)
                *errorText = g_lastGraphDefError;
        } else {
            al_log("unknown exception in GraphDef_Recv\n");
            if (errorText)
                *errorText = "unknown exception";
        }
    }
    return list;
}

GraphDef* GraphDef_Load(World* world, const char* path, GraphDef* list, GraphDefLoadReport* report)
{
    if (report)
        ++report->synthDefFiles;
    std::vector<char> bytes;
    try {
        bytes = load_file(path);
    } catch (const std::exception& e) {
        // The text names the file and the reason it could not be read.
        al_log("exception in GraphDef_Load: %s\n", e.what());
        NoteFailure(report, e.what());
        return list;
    }
    // The file opened: what is wrong from here on is its content, and the reason says so.
    const std::string asSynthDef = std::string("'") + path + "' could not be read as a SynthDef";
    try {
        GraphDef* read = GraphDefLib_Read(world, bytes.data(), bytes.size(), list);
        if (read == list)
            NoteFailure(report, std::string("'") + path + "' holds no SynthDef");
        return read;
    } catch (const std::exception& e) {
        al_log("exception in GraphDef_Load: %s\n", e.what());
        NoteFailure(report, asSynthDef + ": " + e.what());
    } catch (...) {
        al_log("unknown exception in GraphDef_Load\n");
        NoteFailure(report, asSynthDef);
    }
    return list;
}

GraphDef* GraphDef_LoadGlob(World* world, const char* pattern, GraphDef* list, GraphDefLoadReport* report)
{
    const AL_Filesystem& filesystem = AL_Filesystem::instance();
    Glob* matches = filesystem.makeGlob(pattern);
    if (!matches)
        return list;
    for (fs::path path = filesystem.globNext(matches); !path.empty(); path = filesystem.globNext(matches)) {
        if (report)
            ++report->matched;
        if (IsSynthDefFile(path))
            list = GraphDef_Load(world, path.c_str(), list, report);
    }
    filesystem.freeGlob(matches);
    return list;
}

GraphDef* GraphDef_LoadDir(World* world, const char* dir, GraphDef* list, GraphDefLoadReport* report)
{
    std::error_code error;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::follow_directory_symlink, error);
    if (error) {
        al_log("*** ERROR: open directory failed '%s'\n", dir);
        return list;
    }
    GraphDef* const handedIn = list;
    try {
        WalkDirectory(world, walk, dir, list, report);
        return list;
    } catch (...) {
        // The walk is abandoned, so nobody else would ever free what it read.
        GraphDef_FreeList(list, handedIn);
        throw;
    }
}

std::string GraphDefLoadReport_Reason(const GraphDefLoadReport& report)
{
    if (report.synthDefFiles == 0)
        return report.matched == 0 ? "no file matches the path"
                                   : std::string("no file it matches has the extension ") + kSynthDefExtension;
    if (report.failed <= 1)
        return report.firstFailure;
    return report.firstFailure + " (and " + std::to_string(report.failed - 1) + " more files failed)";
}
