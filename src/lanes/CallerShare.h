// Fair use of a ring that many callers fill: the command records of every client in the IN ring,
// the replies to every client in the OUT ring. When one caller fills a ring faster than it drains
// (a client flooding commands, or asking for large replies), whoever writes next finds it full;
// without a rule, that is as often another client as the one at fault. Here the last part of each
// ring is kept for callers that hold little of it: a record that would reach into that part is
// refused when its caller already holds more than its light share, and so only the records of the
// caller at fault are lost.
//
// A ring's records may be answered through another ring (commands in the IN ring, their answers
// in the OUT ring), and what a record is answered with is known only once it has run. Every
// record a caller adds stands in front of the records added after it, for as long as the answers
// of all of them take to go out; a caller whose commands ask for more answers than go out would
// keep everybody else waiting. So a caller may hold more than its light share of such a ring only
// while the last of its records that ran left it holding no more than its light share of the
// answers. Until then (a caller new to the ring, one whose records were all taken and who may come
// back with other commands, one whose answers back up) it holds at most its light share, reserve
// or not, and waits while the others still get in: a caller asking for more answers than go out
// is slowed alone.
#pragma once

#include <atomic>
#include <cstdint>

class CallerShare {
 public:
  // Callers are told apart by their id modulo this: two live callers share a count only when
  // their ids are a multiple of it apart.
  static constexpr uint32_t kSlots = 1024;

  // reserveBytes: the room at the end of the ring kept for light callers; lightBytes: the most a
  // caller may hold and still use that room; answers: the shares of the ring its records are
  // answered through, or none.
  constexpr CallerShare(uint32_t reserveBytes, uint32_t lightBytes, const CallerShare* answers = nullptr)
      : reserve_(reserveBytes), light_(lightBytes), answers_(answers) {}

  // Whether `callerId` may add a record of `bytes` to a ring of `size` bytes of which `used` are
  // pending. When it may, the bytes count as the caller's until released. One writer at a time.
  bool admit(uint32_t callerId, uint32_t bytes, uint32_t used, uint32_t size);
  // Counts `bytes` as the caller's until released, with no check: an answer, from the moment it
  // is given, whether the ring takes it at once or it is held until the ring has room.
  void count(uint32_t callerId, uint32_t bytes);
  // Whether a record of `bytes` that already counts as the caller's may be added now, as admit
  // would decide for it before it was counted.
  bool mayAdd(uint32_t callerId, uint32_t bytes, uint32_t used, uint32_t size) const;
  // Whether `bytes` more still leave the reserved room free, so that any caller may add them.
  bool clearOfReserve(uint32_t bytes, uint32_t used, uint32_t size) const {
    return uint64_t{used} + bytes + reserve_ <= size;
  }
  // The record's bytes left the ring (drained), or never entered it after all. Any thread, lock
  // free; a count never goes below 0.
  void release(uint32_t callerId, uint32_t bytes);
  // The reader took a record of the caller's and has run it, giving whatever answers it gives:
  // its bytes are released, and whether the caller may hold more than its light share is judged
  // anew from the answers it holds now. The ring's one reader.
  void taken(uint32_t callerId, uint32_t bytes);
  uint32_t held(uint32_t callerId) const;
  // Whether the caller holds no more than its light share.
  bool light(uint32_t callerId) const { return held(callerId) <= light_; }
  // Forgets every count and judgement (the ring was emptied or reset).
  void clear();

 private:
  bool allowed(uint32_t callerId, uint32_t heldBefore, uint32_t bytes, uint32_t used, uint32_t size) const;

  std::atomic<uint32_t> held_[kSlots] = {};
  // With `answers_`: whether the caller's last record that ran left its answers light.
  std::atomic<bool> answeredLight_[kSlots] = {};
  uint32_t reserve_;
  uint32_t light_;
  const CallerShare* answers_;
};

// The IN ring's shares: writers are the transport threads under the ingest lock, the audio
// thread's drain takes. The last eighth of the ring (96 KiB, some 1,500 commands) is kept for
// callers holding at most 16 KiB; a caller may hold more than 16 KiB only while its answers are
// light (at most 2 KiB of them not yet drained, g_out_shares) when its last command has run.
extern CallerShare g_in_shares;
// The OUT ring's shares: a caller's answers count from the moment the audio thread gives them,
// held or written, until the gateway's drain takes them. The last 8 KiB of the ring is kept for
// callers holding at most 2 KiB of answers.
extern CallerShare g_out_shares;
