#pragma once
// A file system with little room, for tests of what the program does when the disk fills up: a
// tmpfs of a given size (and, when asked, number of files) mounted on a fresh directory,
// unmounted when the test is over.
//
// Mounting needs root, and a mount namespace of the test program's own (MountNamespace.h).
// Anywhere else `mounted()` is false and `why()` says what is missing; the test then skips itself.

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace al_test {

class SmallDisk {
 public:
  // `inodes`: at most that many files (0: as many as tmpfs gives).
  explicit SmallDisk(std::size_t bytes, std::size_t inodes = 0);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path file(std::string_view name) const { return dir_.file(name); }

  // Fills the disk with a file of zeros until at most `room` bytes are left.
  bool fillLeaving(std::size_t room) const;
  // Makes empty files until the disk takes no more: no file can be made on it afterwards.
  bool fillInodes() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace al_test
