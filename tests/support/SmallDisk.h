#pragma once
// A file system with little room, for tests of what the program does when the disk fills up: a
// tmpfs of a given size (and, when asked, number of files), or an ext2, ext3 or ext4 file system
// (ext4 also without extents) made on an image file of that size and mounted through a loop
// device, on a fresh directory, unmounted when the test is over. The ext kinds matter because
// they differ in what tmpfs gives: ext2, ext3 and ext4 without extents reserve no room ahead of a
// file's end (fallocate answers EOPNOTSUPP). Each is made with no blocks kept for root (the tests
// run as root) and without lost+found, so that the test sees only its own files there.
//
// Mounting needs root, and a mount namespace of the test program's own (MountNamespace.h); the
// ext kinds also need a loop device and mke2fs. Anywhere else `mounted()` is false and `why()`
// says what is missing; the test then skips itself.

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace al_test {

enum class FileSystem { Tmpfs, Ext4, Ext4WithoutExtents, Ext3, Ext2 };

// "tmpfs", "ext4", "ext4 without extents", "ext3", "ext2".
const char* nameOf(FileSystem kind);

class SmallDisk {
 public:
  // `inodes`: at most that many files (0: as many as the file system gives by default).
  explicit SmallDisk(std::size_t bytes, std::size_t inodes = 0, FileSystem kind = FileSystem::Tmpfs);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path file(std::string_view name) const { return dir_.file(name); }

  // Fills the disk with a file of zeros ("filler") until at most `room` bytes are left.
  bool fillLeaving(std::size_t room) const;
  // Makes empty files until the disk takes no more: no file can be made on it afterwards. Again
  // after files were removed, to take the inodes they gave back.
  bool fillInodes() const;

 private:
  TempDir image_;  // holds the image file of an ext kind
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace al_test
