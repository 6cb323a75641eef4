#include "lanes/HeldAnswers.h"

#include <cstring>

HeldAnswers g_out_held;

namespace {

// Each answer: its payload length, route and caller, then the payload padded to 4 bytes. An
// answer that does not fit before the end of the storage goes to its start, after this mark.
constexpr uint32_t kWrapMark = 0xFFFFFFFFu;
constexpr uint32_t kForgottenRoute = 0xFFFFFFFFu;

uint32_t Padded(size_t length) { return static_cast<uint32_t>((length + HeldAnswers::kHeaderBytes + 3) & ~size_t{3}); }

uint32_t WordAt(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

}  // namespace

uint32_t HeldAnswers::used() const { return head_ >= tail_ ? head_ - tail_ : kBytes - tail_ + head_; }

bool HeldAnswers::hasRoomFor(size_t length) const {
  if (length > kBytes) return false;
  // An answer that does not fit before the end leaves less than its own size unused there.
  return uint64_t{used()} + 2ull * Padded(length) + 8 <= kBytes;
}

bool HeldAnswers::hasRoomForAll(uint64_t bytes, size_t largest) const {
  // An empty storage is taken from its start, one answer after the other, and never wraps; one
  // that holds answers may leave unused, where it wraps, less than one answer.
  if (empty()) return bytes <= kMostKept;
  return uint64_t{used()} + bytes + Padded(largest) + 8 <= kBytes;
}

bool HeldAnswers::hold(uint32_t route, uint32_t callerId, const void* data, size_t length) {
  if (length > kBytes || (data == nullptr && length != 0)) return false;
  if (empty()) head_ = tail_ = 0;
  const uint32_t total = Padded(length);
  uint32_t at = head_;
  if (head_ >= tail_) {
    // One byte stays free, so that a full storage is never taken for an empty one.
    const uint32_t atEnd = kBytes - head_;
    if (atEnd < total || (atEnd == total && tail_ == 0)) {
      if (tail_ <= total) return false;
      const uint32_t mark = kWrapMark;
      std::memcpy(bytes_ + head_, &mark, 4);
      at = 0;
    }
  } else if (tail_ - head_ <= total) {
    return false;
  }
  const uint32_t header[3] = {static_cast<uint32_t>(length), route, callerId};
  std::memcpy(bytes_ + at, header, sizeof header);
  if (length != 0) std::memcpy(bytes_ + at + HeldAnswers::kHeaderBytes, data, length);
  head_ = (at + total) % kBytes;
  return true;
}

bool HeldAnswers::oldest(Answer* answer) {
  for (;;) {
    if (empty()) return false;
    const uint32_t length = WordAt(bytes_ + tail_);
    if (length == kWrapMark) {
      tail_ = 0;
      continue;
    }
    const uint32_t route = WordAt(bytes_ + tail_ + 4);
    if (route == kForgottenRoute) {
      tail_ = (tail_ + Padded(length)) % kBytes;
      continue;
    }
    *answer = Answer{route, WordAt(bytes_ + tail_ + 8), bytes_ + tail_ + HeldAnswers::kHeaderBytes, length};
    return true;
  }
}

void HeldAnswers::dropOldest() {
  if (empty()) return;
  tail_ = (tail_ + Padded(WordAt(bytes_ + tail_))) % kBytes;
}

void HeldAnswers::forgetRoute(uint32_t route, void (*forgotten)(uint32_t callerId, uint32_t length)) {
  uint32_t at = tail_;
  while (at != head_) {
    const uint32_t length = WordAt(bytes_ + at);
    if (length == kWrapMark) {
      at = 0;
      continue;
    }
    if (WordAt(bytes_ + at + 4) == route) {
      const uint32_t mark = kForgottenRoute;
      std::memcpy(bytes_ + at + 4, &mark, 4);
      if (forgotten != nullptr) forgotten(WordAt(bytes_ + at + 8), length);
    }
    at = (at + Padded(length)) % kBytes;
  }
  // Nothing but forgotten answers left: empty.
  Answer next{};
  oldest(&next);
}
