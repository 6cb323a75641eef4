// Answers of the audio thread that found no room in the OUT ring, kept in order until it has room.
// The audio thread takes a command only while the ring has room for what the command commonly
// answers; what a command answers beyond that (a reply of many values, the "/fail" of a long
// bundle's messages, the node notifications of a block) waits here, and every answer given after
// it waits behind it, so that each caller hears its answers in the order they were given. The
// storage is taken once, with the program: the audio thread never asks the system for memory.
#pragma once

#include <cstddef>
#include <cstdint>

class HeldAnswers {
 public:
  // Room for the answers of several blocks at the most a command may answer in one packet, and
  // for all that a bundle may answer: one that may answer more is refused whole.
  static constexpr uint32_t kBytes = 1u << 20;

  // One answer as it was given: the egress route, its caller and the packet.
  struct Answer {
    uint32_t route;
    uint32_t callerId;
    const uint8_t* data;
    uint32_t length;
  };

  // Kept with each answer: its length, route and caller.
  static constexpr uint32_t kHeaderBytes = 12;
  // What `count` answers of `bytes` in all (each a whole number of 4-byte words) take here.
  static constexpr uint64_t bytesFor(uint64_t count, uint64_t bytes) { return bytes + count * kHeaderBytes; }
  // The most that answers can take at once: all that an empty storage keeps.
  static constexpr uint64_t kMostKept = kBytes - 4;

  bool empty() const { return head_ == tail_; }
  // Whether answers that take `bytes` here (bytesFor), each at most `largest` bytes long, would all
  // be kept if they were given now, one after the other, with nothing taken out between them.
  bool hasRoomForAll(uint64_t bytes, size_t largest) const;
  // Whether an answer of `length` bytes would now be kept, wherever the storage is taken up to.
  bool hasRoomFor(size_t length) const;

  // Keeps one answer behind the others; false when the storage has no room for it.
  bool hold(uint32_t route, uint32_t callerId, const void* data, size_t length);

  // Offers the oldest answer to `write` (a callable taking an Answer and returning whether it was
  // written), and forgets it when it was. False when nothing is held or `write` refused.
  template <typename Write>
  bool releaseOldest(Write&& write) {
    Answer answer{};
    if (!oldest(&answer)) return false;
    if (!write(answer)) return false;
    dropOldest();
    return true;
  }

  // Forgets every answer on `route` (answers that name memory about to go), telling `forgotten`,
  // when given, the caller and length of each.
  void forgetRoute(uint32_t route, void (*forgotten)(uint32_t callerId, uint32_t length) = nullptr);
  void clear() { head_ = tail_ = 0; }

 private:
  // Bytes taken, for the records and their headers.
  uint32_t used() const;
  bool oldest(Answer* answer);
  void dropOldest();

  alignas(4) uint8_t bytes_[kBytes] = {};
  uint32_t head_ = 0;  // where the next answer goes
  uint32_t tail_ = 0;  // the oldest answer; head_ == tail_ when none is held
};

// The answers the OUT ring's writer holds back. Audio thread only (and, while no audio thread
// runs, the thread that builds or tears down the World).
extern HeldAnswers g_out_held;
