// The file functions the World reaches (open, opendir, glob), wrapped in this program so that a
// fuzzed path cannot touch files outside the scratch folder while a run is in progress.

#include "fuzz/FileSandbox.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Sends each path given to the wrapped calls through confine(), then hands the result to the
// kernel or the C library, or reports "not found" when it is null. This count of live FileSandbox
// objects on the current thread switches the confinement on, and nested ones keep it on until the
// last is gone.
thread_local int gDepth = 0;

struct Scratch {
  std::string path;
  Scratch() {
    char name[] = "/tmp/al-fuzz-XXXXXX";
    const char* made = mkdtemp(name);
    // The fallback must not be empty: a zero-length prefix in confine() would match every absolute
    // path.
    path = made != nullptr ? made : "/tmp/al-fuzz-unmade";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The path to use instead of `path`, or null to refuse it.
const char* confine(const char* path, char* buffer, size_t size) {
  if (gDepth == 0 || path == nullptr) return path;
  const std::string& folder = scratch().path;
  if (strstr(path, "..") != nullptr) return nullptr;
  if (path[0] == '/') {
    const size_t n = folder.size();
    // The character after the prefix must end the folder's name, or a sibling such as
    // "/tmp/al-fuzz-abc123x" would pass for "/tmp/al-fuzz-abc123".
    return strncmp(path, folder.c_str(), n) == 0 && (path[n] == '/' || path[n] == '\0') ? path : nullptr;
  }
  if (path[0] == '~') return nullptr;
  // snprintf returns the length it wanted, so a result of 4096 or more means the path was cut
  // short.
  if (snprintf(buffer, size, "%s/%s", folder.c_str(), path) >= static_cast<int>(size)) return nullptr;
  return buffer;
}

template <class Fn>
Fn next(const char* name) {
  // RTLD_NEXT skips this program's own wrapper, which would otherwise call itself.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

const char* FileSandbox_Folder() { return scratch().path.c_str(); }

FileSandbox::FileSandbox() {
  // Made before the count rises, so that creating the folder is not itself confined.
  scratch();
  ++gDepth;
}
FileSandbox::~FileSandbox() { --gDepth; }

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  char buffer[4096];
  const char* use = confine(path, buffer, sizeof buffer);
  if (use == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, use, flags, mode));
}

// On this platform open64 is open: one definition serves both names.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

DIR* opendir(const char* path) {
  static auto real = next<DIR* (*)(const char*)>("opendir");
  char buffer[4096];
  const char* use = confine(path, buffer, sizeof buffer);
  if (use == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return real(use);
}

int glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* result) {
  static auto real = next<int (*)(const char*, int, int (*)(const char*, int), glob_t*)>("glob");
  char buffer[4096];
  const char* use = confine(pattern, buffer, sizeof buffer);
  if (use == nullptr) {
    // Emptied so that a caller looping over the matches finds none.
    result->gl_pathc = 0;
    result->gl_pathv = nullptr;
    return GLOB_NOMATCH;
  }
  return real(use, flags & ~GLOB_TILDE, onError, result);
}

int stat(const char* path, struct stat* info) {
  char buffer[4096];
  const char* use = confine(path, buffer, sizeof buffer);
  if (use == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, use, info, 0));
}

}  // extern "C"
