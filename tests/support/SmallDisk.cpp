#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/MountNamespace.h"

namespace al_test {

namespace {

// Where mke2fs is: on the search path, or in the system folders a user's path may lack.
std::string findProgram(const std::string& name) {
  std::string folders = ::getenv("PATH") ? ::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin";
  for (size_t from = 0; from <= folders.size();) {
    const size_t to = std::min(folders.find(':', from), folders.size());
    const std::string candidate = folders.substr(from, to - from) + "/" + name;
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return {};
}

// Runs a program to its end: empty when it exited with 0, else what it said.
std::string run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n > 0) said.append(chunk, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "cannot run " + args[0];
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return args[0] + " failed: " + (said.empty() ? "exit status " + std::to_string(status) : said);
}

// Attaches the image to a free loop device that detaches itself once nothing uses it (the file
// system unmounted, or this process gone with its mount namespace): its path, or empty with the
// reason in `why`. The descriptor returned in `loop` keeps it attached until the mount holds it.
std::string attachLoop(const std::filesystem::path& image, int* loop, std::string* why) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    *why = std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    return {};
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::string device;
  // Another process may take the free device first: then the next is asked for.
  for (int tries = 0; backing >= 0 && tries < 16 && device.empty(); ++tries) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      *why = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    *loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (*loop < 0) {
      *why = "cannot open " + path + ": " + std::strerror(errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(*loop, LOOP_CONFIGURE, &config) == 0) {
      device = path;
      break;
    }
    *why = "cannot attach " + path + ": " + std::strerror(errno);
    ::close(*loop);
    *loop = -1;
    if (errno != EBUSY) break;
  }
  if (backing >= 0) ::close(backing);
  ::close(control);
  return device;
}

}  // namespace

const char* nameOf(FileSystem kind) {
  switch (kind) {
    case FileSystem::Tmpfs: return "tmpfs";
    case FileSystem::Ext4: return "ext4";
    case FileSystem::Ext4WithoutExtents: return "ext4 without extents";
    case FileSystem::Ext3: return "ext3";
    case FileSystem::Ext2: return "ext2";
  }
  return "?";
}

SmallDisk::SmallDisk(std::size_t bytes, std::size_t inodes, FileSystem kind) {
  why_ = whyNoOwnMountNamespace();
  if (!why_.empty()) return;
  if (kind == FileSystem::Tmpfs) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("al-test-small-disk", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    return;
  }

  const std::string mke2fs = findProgram("mke2fs");
  if (mke2fs.empty()) {
    why_ = "no mke2fs (e2fsprogs) to make an ext file system with";
    return;
  }
  const std::filesystem::path image = image_.file("disk.img");
  std::error_code sized;
  { std::ofstream{image}; }
  std::filesystem::resize_file(image, bytes, sized);
  if (sized) {
    why_ = "cannot make the disk image: " + sized.message();
    return;
  }
  const char* type = kind == FileSystem::Ext2 ? "ext2" : kind == FileSystem::Ext3 ? "ext3" : "ext4";
  // Blocks of 1 KiB, as small disks have; no blocks kept for root; a journal where the kind has
  // one; extents on or off.
  std::vector<std::string> args = {mke2fs, "-q", "-F", "-t", type, "-b", "1024", "-m", "0", "-E", "nodiscard"};
  if (kind == FileSystem::Ext4WithoutExtents) args.insert(args.end(), {"-O", "^extent,^64bit,^flex_bg"});
  if (inodes > 0) args.insert(args.end(), {"-N", std::to_string(inodes)});
  args.push_back(image.string());
  why_ = run(args);
  if (!why_.empty()) return;

  int loop = -1;
  const std::string device = attachLoop(image, &loop, &why_);
  if (device.empty()) return;
  const int mountedHere = ::mount(device.c_str(), dir_.path().c_str(), type, MS_NOSUID | MS_NODEV, nullptr);
  const int error = errno;
  ::close(loop);
  if (mountedHere != 0) {
    why_ = std::string("cannot mount ") + type + " from " + device + ": " + std::strerror(error);
    return;
  }
  mounted_ = true;
  ::chmod(dir_.path().c_str(), 0777);
  ::rmdir(dir_.file("lost+found").c_str());
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallDisk::fillLeaving(std::size_t room) const {
  const int fd = ::open(dir_.file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> zeros(64 * 1024, 0);
  bool filled = true;
  // An ext4 file system keeps back room for the block lists of what it has not written out yet,
  // and gives it back once that is on the disk: the disk is filled again after each flush, until
  // no more room shows. (An ext2 one may keep a block or two the filler cannot use, for the list
  // of its blocks that one more would need; as good as full.)
  for (int round = 0; round < 8 && filled; ++round) {
    struct statvfs info;
    if (::statvfs(dir_.path().c_str(), &info) != 0) filled = false;
    const std::size_t free = static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
    if (!filled || free <= room) break;
    // Whole blocks only: a tmpfs counts pages, so the last partial one would take a page anyway.
    std::size_t fill = (free - room + info.f_frsize - 1) / info.f_frsize * info.f_frsize;
    while (fill > 0) {
      const ssize_t n = ::write(fd, zeros.data(), std::min(fill, zeros.size()));
      if (n > 0) {
        fill -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == ENOSPC) {
        break;
      } else if (!(n < 0 && errno == EINTR)) {
        filled = false;
        break;
      }
    }
    ::fsync(fd);
  }
  return ::close(fd) == 0 && filled;
}

bool SmallDisk::fillInodes() const {
  for (int made = 0;; ++made) {
    const std::string name = dir_.file("inode-" + std::to_string(made)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;  // made by an earlier call
    if (fd < 0) return errno == ENOSPC;
    ::close(fd);
  }
}

}  // namespace al_test
