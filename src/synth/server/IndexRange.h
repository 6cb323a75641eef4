#pragma once

// Runs of consecutive indices that clients name by a first index and a count ("/b_fill",
// "/c_getn", "/n_fill" and the rest). Every command that takes a start and a count reduces it
// here, in 64-bit arithmetic, so that no 32-bit sum can wrap and a negative count can never put
// the end before the start: a run is either empty or wholly inside 0 .. limit - 1.

#include <cstdint>

// The indices begin .. end - 1; empty when begin == end.
struct IndexRange {
    int64_t begin;
    int64_t end;

    bool empty() const { return begin == end; }
    int64_t size() const { return end - begin; }
};

// The part of the run first .. first + count - 1 that lies within 0 .. limit - 1. A count of 0
// or less, or a run wholly outside, gives an empty range (at 0).
IndexRange IndexRange_Clip(int64_t first, int64_t count, int64_t limit);

// Whether the run first .. first + count - 1 holds at least one index and lies wholly within
// 0 .. limit - 1: the test of the commands that refuse a run instead of clipping it.
bool IndexRange_Within(int64_t first, int64_t count, int64_t limit);
