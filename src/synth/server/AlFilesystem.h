#pragma once

// The file-system service of SynthDef loading: path patterns, and the rules by which a walk over
// a directory tree passes over directories that hold nothing for this program (help, version
// control, other editors' and platforms' files).

#include <glob.h>

#include <cstddef>
#include <filesystem>
#include <string>

// One pattern match and the index of the next path to hand out.
struct Glob {
    glob_t mHandle;
    size_t mEntry;
};

class AL_Filesystem {
public:
    // The process-wide service, made on first use.
    static AL_Filesystem& instance();

    explicit AL_Filesystem(std::string clientEnvironment);

    // The system's pattern match with a trailing "/" on matched directories, "~" expanded and
    // backslashes quoting. Null when the pattern fails or matches nothing.
    Glob* makeGlob(const char* pattern) const;
    // The next matched path, or an empty path when all were handed out.
    std::filesystem::path globNext(Glob* glob) const;
    void freeGlob(Glob* glob) const;

    // Whether a tree walk leaves out this directory (decided by its last path component).
    bool shouldNotCompileDirectory(const std::filesystem::path& dir) const;
    // For lower-case directory names: "ide_" followed by another client environment's name.
    bool isUnusedIdeDirectoryName(const std::string& name) const;
    // For lower-case directory names: a directory of files for another platform.
    static bool isNonHostPlatformDirectoryName(const std::string& name);

    const std::string& clientEnvironment() const { return mClientEnvironment; }

private:
    std::string mClientEnvironment;
};
