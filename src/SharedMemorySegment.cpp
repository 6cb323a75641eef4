#include "SharedMemorySegment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace detail_server_shm {

namespace {

std::string ObjectName(const std::string& name) { return "/" + name; }

// Unlinks "/name" only while it still names the object open on `fd`.
void UnlinkIfSameObject(const std::string& object, int fd) {
  const int named = shm_open(object.c_str(), O_RDONLY, 0);
  if (named < 0) return;
  struct stat a {};
  struct stat b {};
  if (fstat(fd, &a) == 0 && fstat(named, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    shm_unlink(object.c_str());
  }
  close(named);
}

// Opens "/name" exclusively and takes its owner lock. -1 with errno EEXIST when the name exists.
int CreateOwned(const std::string& name) {
  const int fd = shm_open(ObjectName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  // A process that checks a segment for staleness between our open and our lock takes the lock
  // first and unlinks the name; then we must not claim the object.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  fchmod(fd, 0600);  // the creation mode is filtered by the umask
  return fd;
}

}  // namespace

std::string make_shmem_name(int port) { return "Auralith_" + std::to_string(port); }

void shm_remove(const std::string& name) {
  const std::string object = ObjectName(name);
  const int fd = shm_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) return;
  // The owner holds an exclusive lock for its whole life, and the kernel drops it when the owner
  // dies, however it dies. A pid recorded in the segment could not tell a dead owner from a new
  // process that reused its pid, nor see across pid namespaces sharing the same /dev/shm.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Holding the lock of a dead owner's object. Another process may have removed that object and
    // created a live one under the same name since we opened it; that one must stay.
    UnlinkIfSameObject(object, fd);
  }
  close(fd);
}

shm_mapping shm_create(const std::string& name, size_t size) {
  int fd = CreateOwned(name);
  if (fd < 0 && errno == EEXIST) {
    shm_remove(name);
    fd = CreateOwned(name);
  }
  if (fd < 0) throw std::runtime_error("shm_open(create) failed for " + name);
  // Unlink while still holding the owner lock, so the name cannot have passed to another server.
  const auto fail = [&](const char* step, int error) {
    shm_unlink(ObjectName(name).c_str());
    close(fd);
    throw std::runtime_error(std::string(step) + " failed for " + name + ": " + std::strerror(error));
  };
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) fail("ftruncate", errno);
  // The size alone takes no memory: a page is taken when it is first written, and one that a full
  // /dev/shm cannot give ends the process with SIGBUS. Every page is taken here, where a lack of
  // room is an error the caller can report.
  if (const int error = posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    fail("reserving the memory", error);
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) fail("mmap", errno);
  return shm_mapping{address, fd, size};
}

server_shared_memory_creator::server_shared_memory_creator(int port, unsigned int /*controlBusCount*/)
    : name_(make_shmem_name(port)), mapping_(shm_create(name_, kSegmentSize)) {
  auto* base = static_cast<uint8_t*>(mapping_.address);
  std::memset(base, 0, kSegmentSize);
  std::memcpy(base + 4, kSegmentHeader + 1, (kSegmentHeaderWords - 1) * 4);
  uint8_t* region = base + kCommandRegionOffset;
  std::memcpy(region + kCommandPlaneSizeWord, &kCommandPlaneSize, 4);
  std::memcpy(region + kReplyRingSizeWord, &kReplyRingSize, 4);
  pointers_ = std::make_unique<segment_pointers>(
      segment_pointers{base, base + kSegmentStorageOffset, region});
}

server_shared_memory_creator::~server_shared_memory_creator() { destroy(); }

void server_shared_memory_creator::destroy() {
  if (!pointers_) return;
  // Not shm_remove: its staleness check would see our own lock and keep the name. The name is
  // ours unless something outside this program removed it and another server took it over.
  if (mapping_.fd >= 0) UnlinkIfSameObject(ObjectName(name_), mapping_.fd);
  if (mapping_.address != nullptr) munmap(mapping_.address, mapping_.length);
  if (mapping_.fd >= 0) close(mapping_.fd);
  mapping_ = shm_mapping{};
  pointers_.reset();
}

}  // namespace detail_server_shm
