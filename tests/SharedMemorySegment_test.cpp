#include "SharedMemorySegment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using detail_server_shm::make_shmem_name;
using detail_server_shm::server_shared_memory_creator;
using detail_server_shm::shm_remove;

constexpr size_t kSegmentBytes = 7182144;

// Runs `body` in a child process (a peer, or a second server) and returns its exit status.
int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool NameExists(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class SharedMemorySegment : public ::testing::Test {
 protected:
  // Numbers far above any UDP port, distinct per process and per test, so that no real server's
  // segment and no parallel test is touched.
  int port(int k) {
    const int p = 10'000'000 + static_cast<int>(getpid()) * 8 + k;
    used_.push_back(make_shmem_name(p));
    return p;
  }
  void TearDown() override {
    for (const std::string& name : used_) shm_unlink(("/" + name).c_str());
  }

 private:
  std::vector<std::string> used_;
};

TEST_F(SharedMemorySegment, NameIsThePrefixAndTheDecimalPort) {
  EXPECT_EQ(make_shmem_name(57110), "Auralith_57110");
  EXPECT_EQ(make_shmem_name(1), "Auralith_1");
}

// A peer process maps the segment read-only by name and finds the documented size, mode, header
// and command region words, and what the server has written into the storage block.
TEST_F(SharedMemorySegment, PeerMapsTheDocumentedLayoutByName) {
  const int p = port(0);
  server_shared_memory_creator segment(p, 4096);
  ASSERT_NE(segment.segment(), nullptr);
  EXPECT_EQ(segment.storage_block(), segment.segment() + 0x80);
  EXPECT_EQ(segment.command_region(), segment.segment() + 0x679700);
  const uint32_t stamp = 0xC0FFEE01;
  std::memcpy(segment.storage_block() + 0xF0030, &stamp, 4);  // processCount, as the bridge would

  const std::string object = "/" + make_shmem_name(p);
  const int peer = RunInChild([&object, stamp]() -> int {
    const int fd = shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return 10;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != kSegmentBytes) return 11;
    if ((st.st_mode & 0777) != 0600) return 12;
    void* m = mmap(nullptr, kSegmentBytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return 13;
    const auto* base = static_cast<const uint8_t*>(m);
    auto word = [base](size_t offset) {
      uint32_t w;
      std::memcpy(&w, base + offset, 4);
      return w;
    };
    static const uint32_t header[32] = {
        0,        0x80,     0x679680, 0,        0xC0000,  0xC0000, 0x20000, 0xE0000,
        0x10000,  0xF0000,  0xF0030,  52,       0xF0100,  16,      72,      1024,
        0x102140, 4,        0x5DC20,  0x279210, 32,       32,      0x20020, 32,
        0x4000,   2,        0x679630, 0x679660, 0x679700, 0x40,    0x40000, 0x20000};
    int result = 0;
    for (int i = 0; i < 32 && result == 0; ++i) {
      if (word(4 * static_cast<size_t>(i)) != header[i]) result = 20 + i;
    }
    if (result == 0 && word(0x679700 + 0x28) != 0x40000) result = 60;
    if (result == 0 && word(0x679700 + 0x2C) != 0x20000) result = 61;
    if (result == 0 && word(0x80 + 0xF0030) != stamp) result = 62;
    munmap(m, kSegmentBytes);
    return result;
  });
  EXPECT_EQ(peer, 0) << "10-13: open/size/mode/map, 20+i: header word i, 60-62: region words";
}

TEST_F(SharedMemorySegment, FreshSegmentIsZeroExceptHeaderAndRegionSizes) {
  server_shared_memory_creator segment(port(0), 0);
  const uint8_t* base = segment.segment();
  for (size_t i = 0; i < kSegmentBytes; ++i) {
    const bool described = i < 0x80 || (i >= 0x679728 && i < 0x679730);  // header, two size words
    if (!described && base[i] != 0) FAIL() << "byte " << i << " is " << int(base[i]);
  }
  uint32_t ready;
  std::memcpy(&ready, base, 4);
  EXPECT_EQ(ready, 0u) << "the ready magic is written by the engine host later";
}

TEST_F(SharedMemorySegment, DestroyRemovesTheNameAndASecondDestroyIsHarmless) {
  server_shared_memory_creator segment(port(0), 0);
  const std::string name = segment.name();
  ASSERT_TRUE(NameExists(name));
  segment.destroy();
  EXPECT_FALSE(NameExists(name));
  EXPECT_EQ(segment.segment(), nullptr);
  segment.destroy();
  EXPECT_EQ(segment.storage_block(), nullptr);
}

// A second server started on the same port must fail to create its segment and must not remove
// the first one's, neither by creating nor by the stale-segment removal that precedes creation.
TEST_F(SharedMemorySegment, SecondServerOnTheSamePortLeavesTheLiveSegment) {
  const int p = port(0);
  server_shared_memory_creator first(p, 0);
  const uint32_t stamp = 0x5EC0;
  std::memcpy(first.storage_block(), &stamp, 4);

  const int second = RunInChild([p]() -> int {
    shm_remove(make_shmem_name(p));
    try {
      server_shared_memory_creator again(p, 0);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "shm_open(create) failed for " + make_shmem_name(p) ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(second, 0) << "1: the second server created a segment, 2: wrong error text";

  // Same process, another handle: the owner lock still tells it apart.
  EXPECT_THROW(server_shared_memory_creator(p, 0), std::runtime_error);

  ASSERT_TRUE(NameExists(first.name()));
  const int fd = shm_open(("/" + first.name()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  uint32_t seen = 0;
  ASSERT_EQ(pread(fd, &seen, 4, 0x80), 4);
  close(fd);
  EXPECT_EQ(seen, stamp) << "the name still leads to the first server's segment";
}

// A server that died without cleaning up leaves its segment behind; the next server on the port
// removes it and starts with a fresh one.
TEST_F(SharedMemorySegment, SegmentOfADeadOwnerIsReplaced) {
  const int p = port(0);
  const int crashed = RunInChild([p]() -> int {
    auto* leaked = new server_shared_memory_creator(p, 0);  // never destroyed: the process dies
    leaked->storage_block()[0] = 0x77;
    return 0;
  });
  ASSERT_EQ(crashed, 0);
  ASSERT_TRUE(NameExists(make_shmem_name(p)));

  server_shared_memory_creator next(p, 0);
  EXPECT_EQ(next.storage_block()[0], 0) << "a fresh segment, not the dead owner's";
  next.destroy();
  EXPECT_FALSE(NameExists(make_shmem_name(p)));
}

TEST_F(SharedMemorySegment, RemoveDeletesOnlyStaleSegments) {
  const int stale = port(0);
  ASSERT_EQ(RunInChild([stale]() -> int {
              new server_shared_memory_creator(stale, 0);
              return 0;
            }),
            0);
  shm_remove(make_shmem_name(stale));
  EXPECT_FALSE(NameExists(make_shmem_name(stale)));

  server_shared_memory_creator live(port(1), 0);
  shm_remove(live.name());
  EXPECT_TRUE(NameExists(live.name()));

  shm_remove(make_shmem_name(port(2)));  // nothing there: ignored
}

// A /dev/shm with less room than a segment (a container's is often 64 MB, shared with everyone):
// writing the segment's pages would end the server with SIGBUS, so creating it is an error.
TEST_F(SharedMemorySegment, ASegmentThatDoesNotFitInDevShmIsRefusedNotWrittenInto) {
  constexpr int kNoRightToMount = 77;
  const int port = this->port(0);
  const int status = RunInChild([port] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("al-test-small-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") != 0) {
      return kNoRightToMount;
    }
    try {
      server_shared_memory_creator segment(port, 0);
      return 1;
    } catch (const std::runtime_error& e) {
      if (std::strstr(e.what(), "reserving the memory") == nullptr) return 2;
      return NameExists(make_shmem_name(port)) ? 3 : 0;
    }
  });
  if (status == kNoRightToMount) GTEST_SKIP() << "no right to mount a /dev/shm of its own here";
  EXPECT_EQ(status, 0) << "1: created, 2: another error, 3: the name was left behind, -1: the child died (SIGBUS)";
}

}  // namespace
