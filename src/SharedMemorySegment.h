// The shared-memory segment a co-located peer maps: a 128-byte header describing the layout, the
// storage block, and the command region of the shared-memory command plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "StorageLayout.h"

namespace detail_server_shm {

inline constexpr uint32_t kSegmentHeaderSize = 0x80;
inline constexpr uint32_t kSegmentHeaderWords = kSegmentHeaderSize / 4;
inline constexpr uint32_t kSegmentStorageOffset = 0x80;
inline constexpr uint32_t kCommandRegionOffset = kSegmentStorageOffset + kStorageBlockSize;
inline constexpr uint32_t kCommandControlSize = 0x40;
inline constexpr uint32_t kCommandPlaneOffset = kCommandControlSize;  // inside the region
inline constexpr uint32_t kCommandPlaneSize = 0x40000;
inline constexpr uint32_t kReplyRingOffset = kCommandPlaneOffset + kCommandPlaneSize;
inline constexpr uint32_t kReplyRingSize = 0x20000;
inline constexpr uint32_t kCommandRegionSize = kReplyRingOffset + kReplyRingSize;
inline constexpr uint32_t kSegmentSize = kCommandRegionOffset + kCommandRegionSize;
static_assert(kCommandRegionOffset == 0x679700 && kSegmentSize == 7182144);

// Command region control words written at creation (byte offsets inside the region).
inline constexpr uint32_t kCommandPlaneSizeWord = 0x28;
inline constexpr uint32_t kReplyRingSizeWord = 0x2C;

// Header word 0 once the engine host has bound the World and the clock to the storage block.
inline constexpr uint32_t kSegmentReadyMagic = 0x5C09E008;

// The header words 1 to 31 (word 0, the ready magic, starts at 0).
inline constexpr uint32_t kSegmentHeader[kSegmentHeaderWords] = {
    0,
    kSegmentStorageOffset, kStorageBlockSize,
    kInRingOffset, kInRingSize,
    kOutRingOffset, kOutRingSize,
    kNrtLaneOffset, kNrtLaneSize,
    kControlBlockOffset,
    kMetricsOffset, kMetricsWordCount,
    kNodeTreeOffset, kNodeTreeHeaderSize, kNodeTreeEntrySize, kNodeTreeEntryCount,
    kAudioStreamOffset, kAudioStreamSlotCount, kAudioStreamSlotSize,
    kScopeOffset, kScopeSlotCount, kScopeSlotHeaderSize, kScopeSlotSize, kScopeHeaderSize,
    kScopeFramesPerSlot, kScopeChannelsPerSlot,
    kNativeStatsOffset,
    kSampleClockOffset,
    kCommandRegionOffset, kCommandPlaneOffset, kCommandPlaneSize, kReplyRingSize,
};

// "Auralith_" followed by the port in decimal; the POSIX object is "/" followed by it.
std::string make_shmem_name(int port);

struct shm_mapping {
  void* address = nullptr;
  int fd = -1;
  size_t length = 0;
};

// Creates the object exclusively (mode 0600), sizes and maps it shared read-write. The returned
// descriptor holds an exclusive advisory lock on the object for as long as it stays open: that
// lock is how a later process tells a live segment from one left by a process that died. An
// existing object is removed first only when it is stale (see shm_remove). Throws
// std::runtime_error; after a failure nothing is left behind.
shm_mapping shm_create(const std::string& name, size_t size);

// Removes a segment left by an earlier run: unlinks the name only when no live process holds the
// segment's owner lock, so a second server on the same port never removes the first one's live
// segment. Errors are ignored.
void shm_remove(const std::string& name);

struct segment_pointers {
  uint8_t* segment;
  uint8_t* storage;        // segment + 0x80
  uint8_t* commandRegion;  // segment + 0x679700
};

class server_shared_memory_creator {
 public:
  // Creates "/Auralith_<port>", zero-filled, with the header words and the command region sizes.
  // The second argument is accepted for the engine's call and changes nothing.
  server_shared_memory_creator(int port, unsigned int controlBusCount);
  ~server_shared_memory_creator();
  server_shared_memory_creator(const server_shared_memory_creator&) = delete;
  server_shared_memory_creator& operator=(const server_shared_memory_creator&) = delete;

  // Unlinks the name, unmaps and closes; harmless when already destroyed.
  void destroy();

  const std::string& name() const { return name_; }
  uint8_t* segment() const { return pointers_ ? pointers_->segment : nullptr; }
  uint8_t* storage_block() const { return pointers_ ? pointers_->storage : nullptr; }
  uint8_t* command_region() const { return pointers_ ? pointers_->commandRegion : nullptr; }

 private:
  std::string name_;
  shm_mapping mapping_;
  std::unique_ptr<segment_pointers> pointers_;
};

}  // namespace detail_server_shm
