// libFuzzer target for ring records and the drains that trust none of a peer's bytes. The first
// byte chooses what the rest of the input is:
//   0: a small ring's bytes, head and tail, walked with Ring_Peek; every record it accepts must lie
//      inside the ring and the pending bytes.
//   1: a sequence of appends and takes on a small ring; what is taken must be what was appended,
//      in order, byte for byte.
//   2: bytes laid into the IN ring of a running bridge with the head and tail chosen, then blocks
//      run (the IN drain hands what it accepts to the World).
//   3: the same for the OUT ring and the NRT lane, then drained as the gateway drains them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzWorld.h"
#include "lanes/RingRecords.h"

namespace {

constexpr uint32_t Align4(uint32_t n) { return (n + 3u) & ~3u; }

void Require(bool holds) {
  if (!holds) abort();
}

uint32_t SmallRingSize(FuzzInput& in) { return 4u * (8u + in.u16() % 1024u); }

// A cursor that is often a plausible one (word-aligned, inside the ring) and sometimes anything.
uint32_t Cursor(FuzzInput& in, uint32_t size) {
  const uint8_t kind = in.u8();
  const uint32_t raw = in.u32();
  if (kind % 4 == 0) return raw;
  return (raw % size) & ~3u;
}

void PeekWalk(FuzzInput& in) {
  const uint32_t size = SmallRingSize(in);
  const uint32_t head = Cursor(in, size);
  uint32_t tail = Cursor(in, size);
  std::vector<uint8_t> ring = in.bytes(size);
  ring.resize(size);
  for (int records = 0; records < 256; ++records) {
    RingRecordView record{};
    const uint32_t before = tail;
    const RingPeek peek = Ring_Peek(ring.data(), size, head, &tail, &record);
    if (peek != RingPeek::Record) {
      Require(peek != RingPeek::Empty || head == tail);
      return;
    }
    Require(head < size && tail < size && (tail == before || tail == 0));
    Require(record.length >= kRingHeaderSize);
    Require(tail + record.length <= size);
    Require(record.length <= Ring_Usage(head, tail, size));
    // Every byte of the accepted record can be read.
    for (uint32_t at = tail; at + 4 <= tail + record.length; at += 4) (void)Ring_ReadWord(ring.data(), at);
    tail = (tail + Align4(record.length)) % size;
  }
}

void RoundTrip(FuzzInput& in) {
  const uint32_t size = SmallRingSize(in);
  std::vector<uint8_t> ring(size, 0);
  uint32_t head = 0, tail = 0, sequence = 0;
  std::deque<std::vector<uint8_t>> queued;
  while (!in.empty()) {
    const uint8_t op = in.u8();
    if (op % 3 != 0) {
      std::vector<uint8_t> payload = in.bytes(in.u16() % (size + 16));
      uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(kRingHeaderSize + payload.size()), 0, 7};
      const RingReserve r = Ring_Append(ring.data(), size, &head, &tail, &sequence, header, 4, payload.data(),
                                        payload.size(), nullptr);
      Require(r != RingReserve::BadCursor);
      if (r == RingReserve::Ok) queued.push_back(std::move(payload));
    } else {
      RingRecordView record{};
      const RingPeek peek = Ring_Peek(ring.data(), size, head, &tail, &record);
      if (queued.empty()) {
        Require(peek == RingPeek::Empty);
        continue;
      }
      Require(peek == RingPeek::Record);
      const std::vector<uint8_t>& expected = queued.front();
      Require(record.length == kRingHeaderSize + expected.size());
      Require(expected.empty() || std::memcmp(ring.data() + tail + kRingHeaderSize, expected.data(), expected.size()) == 0);
      tail = (tail + Align4(record.length)) % size;
      queued.pop_front();
    }
  }
}

// Lays `bytes` into the ring at `at` (wrapping at the end) and sets its cursors.
void Lay(uint8_t* ring, uint32_t size, uint32_t at, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size() && i < size; ++i) ring[(at + i) % size] = bytes[i];
}

void InRing(FuzzInput& in) {
  FuzzWorld bridge;
  const uint32_t at = Cursor(in, kInRingSize);
  const uint32_t head = Cursor(in, kInRingSize);
  const bool headAfterBytes = in.u8() % 2;
  const std::vector<uint8_t> bytes = in.rest();
  Lay(shared_memory + kInRingOffset, kInRingSize, at, bytes);
  control->inTail = at;
  control->inHead = headAfterBytes ? (at + Align4(static_cast<uint32_t>(bytes.size()))) % kInRingSize : head;
  for (int blocks = 0; blocks < 3; ++blocks) bridge.Tick();
}

void OutRings(FuzzInput& in) {
  FuzzWorld bridge;
  const bool nrt = in.u8() % 2;
  const uint32_t ringSize = nrt ? kNrtLaneSize : kOutRingSize;
  const uint32_t at = Cursor(in, ringSize);
  const uint32_t head = Cursor(in, ringSize);
  const bool headAfterBytes = in.u8() % 2;
  const std::vector<uint8_t> bytes = in.rest();
  Lay(shared_memory + (nrt ? kNrtLaneOffset : kOutRingOffset), ringSize, at, bytes);
  const uint32_t laidHead = headAfterBytes ? (at + Align4(static_cast<uint32_t>(bytes.size()))) % ringSize : head;
  if (nrt) {
    control->nrtTail = at;
    control->nrtHead = laidHead;
  } else {
    control->outTail = at;
    control->outHead = laidHead;
  }
  FuzzWorld::Drain();
  bridge.Tick();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.u8() % 4) {
    case 0: PeekWalk(in); break;
    case 1: RoundTrip(in); break;
    case 2: InRing(in); break;
    default: OutRings(in); break;
  }
  return 0;
}
