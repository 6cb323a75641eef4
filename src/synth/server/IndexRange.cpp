#include "synth/server/IndexRange.h"

#include <algorithm>

namespace {

// Client values are 32-bit; anything larger is held here so that first + count cannot overflow.
constexpr int64_t kLargest = int64_t{1} << 40;

int64_t Bounded(int64_t value) { return std::clamp(value, -kLargest, kLargest); }

}  // namespace

IndexRange IndexRange_Clip(int64_t first, int64_t count, int64_t limit)
{
    first = Bounded(first);
    count = Bounded(count);
    limit = std::max<int64_t>(Bounded(limit), 0);
    const int64_t begin = std::max<int64_t>(first, 0);
    const int64_t end = std::min(first + std::max<int64_t>(count, 0), limit);
    if (begin >= end)
        return {0, 0};
    return {begin, end};
}

bool IndexRange_Within(int64_t first, int64_t count, int64_t limit)
{
    first = Bounded(first);
    count = Bounded(count);
    return first >= 0 && count >= 1 && first + count <= Bounded(limit);
}
