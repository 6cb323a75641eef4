/*
 * Copies whole records into a circular byte buffer and checks them again on the way out. A write
 * finds a place, copies header, payload and zero fill there, and moves the head last, so a reader
 * meets no half-written record. A reader looks at the tail, follows at most one wrap marker to
 * offset 0, and gets the header fields only once the length agrees with the pending bytes. Moving
 * the tail past a record is left to the caller.
 */
#include "lanes/RingRecords.h"

#include <cstring>

#include "SharedWord.h"

namespace {

// Chooses where a record of `total` bytes goes, storing the wrap marker when it must go to 0.
// Wrapping happens only while tail <= head, so the bytes it overwrites are free, not pending.
RingReserve Ring_Reserve(uint8_t* ring, uint32_t size, uint32_t head, uint32_t tail, uint64_t total,
                         uint32_t* writeAt) {
  // A head that is not word-aligned could leave fewer than 4 bytes before the end, where even the
  // wrap marker would not fit.
  if (head >= size || tail >= size || (head & 3u) != 0) return RingReserve::BadCursor;
  const uint32_t usage = Ring_Usage(head, tail, size);
  if (total > uint64_t{size} - 1 - usage) return RingReserve::NoRoom;
  // Free bytes may be split between the end and the start. With size 64, head 48 and tail 24, 39
  // bytes are free but only 16 lie before the end: a 20-byte record goes to 0, while a 28-byte one
  // exceeds the 23 usable at the start and is refused for now.
  if (total > uint64_t{size} - head) {
    // One byte short of the tail, or the new head would equal it and a full ring would read as
    // empty. Tail 0 is tested first because 0 - 1 would wrap to a huge room.
    const uint32_t roomAtStart = tail == 0 ? 0 : tail - 1;
    if (total > roomAtStart) return RingReserve::NoRoom;
    const uint32_t marker = kWrapMarker;
    std::memcpy(ring + head, &marker, 4);
    if (size - head > 4) std::memset(ring + head + 4, 0, size - head - 4);
    head = 0;
  }
  *writeAt = head;
  return RingReserve::Ok;
}

uint32_t Ring_Put(uint8_t* ring, uint32_t size, uint32_t at, const uint32_t* header,
                  uint32_t headerWords, const void* data, size_t len) {
  uint8_t* p = ring + at;
  std::memcpy(p, header, size_t{headerWords} * 4);
  p += size_t{headerWords} * 4;
  if (len != 0) std::memcpy(p, data, len);
  const size_t used = size_t{headerWords} * 4 + len;
  const size_t total = align4(used);
  std::memset(p + len, 0, total - used);
  // A record that ends exactly at the ring's end gives head 0; a head equal to `size` would count
  // as outside the ring.
  return static_cast<uint32_t>((at + total) % size);
}

}  // namespace

RingReserve Ring_Append(uint8_t* ring, uint32_t size, uint32_t* headWord, uint32_t* tailWord,
                        uint32_t* sequenceWord, uint32_t* header, uint32_t headerWords,
                        const void* data, size_t len, uint32_t* usageAfter) {
  const uint32_t head = SharedWord_Load(*headWord);
  const uint32_t tail = SharedWord_Load(*tailWord);
  const uint64_t total = align4(uint64_t{headerWords} * 4 + len);
  uint32_t at = 0;
  const RingReserve room = Ring_Reserve(ring, size, head, tail, total, &at);
  if (room != RingReserve::Ok) return room;
  if (sequenceWord != nullptr) header[2] = SharedWord_Add(*sequenceWord, 1);
  const uint32_t newHead = Ring_Put(ring, size, at, header, headerWords, data, len);
  SharedWord_Store(*headWord, newHead);
  if (usageAfter != nullptr) *usageAfter = Ring_Usage(newHead, tail, size);
  return RingReserve::Ok;
}

uint32_t Ring_ReadWord(const uint8_t* ring, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, ring + offset, 4);
  return word;
}

RingPeek Ring_Peek(const uint8_t* ring, uint32_t size, uint32_t head, uint32_t* tail,
                   RingRecordView* record) {
  for (;;) {
    const uint32_t t = *tail;
    if (head == t) return RingPeek::Empty;
    if (head >= size) return RingPeek::BadHead;
    if (t >= size) return RingPeek::BadTail;
    const uint32_t pending = Ring_Usage(head, t, size);
    const uint32_t beforeEnd = size - t;
    if (beforeEnd < 4 || pending < 4) return RingPeek::BadMagic;
    const uint32_t magic = Ring_ReadWord(ring, t);
    if (magic == kWrapMarker) {
      // After the jump to 0 a second marker is refused here, so the loop ends by its second pass.
      if (t == 0 || head > t) return RingPeek::BadMagic;
      *tail = 0;
      continue;
    }
    if (magic != kRecordMagic) return RingPeek::BadMagic;
    if (beforeEnd < kRingHeaderSize) return RingPeek::BadLength;
    const uint32_t length = Ring_ReadWord(ring, t + 4);
    const uint64_t aligned = align4(length);
    // The zero fill must be pending too: a length of 21 takes 24 bytes, so 20 pending bytes refuse
    // it.
    if (length < kRingHeaderSize || aligned > pending || aligned > beforeEnd || aligned > size) {
      return RingPeek::BadLength;
    }
    record->length = length;
    record->sequence = Ring_ReadWord(ring, t + 8);
    record->callerId = Ring_ReadWord(ring, t + 12);
    return RingPeek::Record;
  }
}

uint32_t Ring_CountGap(int32_t* lastSeq, uint32_t sequence, uint32_t* gaps) {
  if (gaps == nullptr) return 0;
  uint32_t added = 0;
  if (*lastSeq >= 0 && sequence != static_cast<uint32_t>(*lastSeq) + 1) {
    // Counts the numbers skipped: 10 after 7 gives 2. A repeated 7 gives 2147483647, far above
    // 999, so it adds nothing.
    const uint32_t d = (sequence - static_cast<uint32_t>(*lastSeq) - 1) & 0x7FFFFFFFu;
    if (d >= 1 && d <= 999) {
      SharedWord_Add(*gaps, d);
      added = d;
    }
  }
  *lastSeq = static_cast<int32_t>(sequence);
  return added;
}
