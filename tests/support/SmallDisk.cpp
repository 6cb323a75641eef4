#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/MountNamespace.h"

namespace al_test {

SmallDisk::SmallDisk(std::size_t bytes, std::size_t inodes) {
  why_ = whyNoOwnMountNamespace();
  if (!why_.empty()) return;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (::mount("al-test-small-disk", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallDisk::fillLeaving(std::size_t room) const {
  struct statvfs info;
  if (::statvfs(dir_.path().c_str(), &info) != 0) return false;
  const std::size_t free = static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
  if (free < room) return true;
  // Whole blocks only: a tmpfs counts pages, so the last partial one would take a page anyway.
  const std::size_t fill = (free - room + info.f_frsize - 1) / info.f_frsize * info.f_frsize;
  std::ofstream out(dir_.file("filler"), std::ios::binary);
  const std::vector<char> zeros(fill, 0);
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  out.close();
  return static_cast<bool>(out);
}

bool SmallDisk::fillInodes() const {
  for (int made = 0;; ++made) {
    const std::string name = dir_.file("inode-" + std::to_string(made)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOSPC;
    ::close(fd);
  }
}

}  // namespace al_test
