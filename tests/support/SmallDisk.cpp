#include "tests/support/SmallDisk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace al_test {

namespace {

std::string namespaceOf(const char* process) {
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink(std::string("/proc/") + process + "/ns/mnt", error);
  return error ? std::string() : link.string();
}

}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string own = namespaceOf("self");
  if (own.empty() || own == namespaceOf("1")) {
    why_ = "needs a mount namespace of its own (run the test program under own_shm, as CTest does)";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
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

}  // namespace al_test
