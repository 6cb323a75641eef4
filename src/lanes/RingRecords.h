// The byte-ring rules shared by every ring and lane: room and wrap on the writer side, record
// checks on the reader side, and sequence-gap counting.
//
// Heads and tails come from memory that a peer process can write, so nothing here trusts them:
// a writer refuses a head or tail outside the ring, and a reader validates every header field
// against the ring and the pending bytes before it touches a payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StorageLayout.h"

enum class RingReserve {
  Ok,         // the record was written and the head published
  NoRoom,     // the ring is too full, or the record cannot wrap past the tail yet
  BadCursor,  // head or tail is outside the ring (or head is not word-aligned): nothing written
};

// Appends one record: `headerWords` header words, the payload, zeros up to the next multiple of 4.
// The writer keeps one byte free so that head == tail always means empty, and never splits a
// record: when it does not fit before the end, the wrap marker is stored at the head, the rest of
// the ring after it is zeroed, and the record goes to offset 0 (which needs the reader's tail past
// it). With `sequenceWord`, header[2] is set from it by an atomic increment once the room is
// found, so refused records consume no number. The head is published (release) only after the
// record is complete. `usageAfter`, when given, receives the pending bytes after the write.
// The caller serialises writers of the same ring.
RingReserve Ring_Append(uint8_t* ring, uint32_t size, uint32_t* headWord, uint32_t* tailWord,
                        uint32_t* sequenceWord, uint32_t* header, uint32_t headerWords,
                        const void* data, size_t len, uint32_t* usageAfter);

// Bytes pending between tail and head; both must already be below `size`.
inline uint32_t Ring_Usage(uint32_t head, uint32_t tail, uint32_t size) {
  return head >= tail ? head - tail : size - tail + head;
}

enum class RingPeek {
  Empty,      // head == tail
  Record,     // a well-formed record starts at the (possibly moved) tail
  BadHead,    // head is outside the ring: leave the tail, nothing can be trusted
  BadTail,    // tail is outside the ring
  BadMagic,   // too few bytes for a header word, or neither magic nor a valid wrap marker
  BadLength,  // the length field does not fit the ring or the pending bytes
};

struct RingRecordView {
  uint32_t length;  // header + payload bytes, without the zero fill (>= 16)
  uint32_t sequence;
  uint32_t callerId;
};

// Examines the record at `*tail`. A wrap marker at a tail other than 0 moves `*tail` to 0 and the
// examination continues there; the caller stores `*tail` back whatever the result. A wrap marker
// is accepted only while the pending region wraps (head < tail): a writer cannot wrap otherwise,
// and accepting one would let a forged marker send the reader round the ring forever.
RingPeek Ring_Peek(const uint8_t* ring, uint32_t size, uint32_t head, uint32_t* tail,
                   RingRecordView* record);

// Reads the 32-bit word at `offset` (which the caller has checked lies inside the ring).
uint32_t Ring_ReadWord(const uint8_t* ring, uint32_t offset);

// Sequence bookkeeping of a drain: with `lastSeq` >= 0, a jump of 1..999 numbers is added to
// `*gaps`; larger jumps (or the first record) only resynchronise. Without a gaps counter
// (`gaps` null) `lastSeq` is left alone. Returns the amount added.
uint32_t Ring_CountGap(int32_t* lastSeq, uint32_t sequence, uint32_t* gaps);
