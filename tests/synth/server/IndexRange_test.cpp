#include "synth/server/IndexRange.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

// Starts, counts and limits around the edges: 0, the ends of small arrays, and the ends of int32.
const std::vector<int64_t> kValues = {INT_MIN, INT_MIN + 1, -100, -5, -2, -1, 0, 1, 2, 3, 5, 7, 8, 9, 50, 100,
                                      INT_MAX - 1, INT_MAX};
const std::vector<int64_t> kLimits = {0, 1, 8, 50, INT_MAX};

// The indices of 0 .. limit - 1 that the run first .. first + count - 1 covers, counted one by one
// near the array and by exact arithmetic beyond it (first + count fits in 64 bits here).
struct Expected {
    int64_t begin = 0;
    int64_t end = 0;
};

Expected BruteForce(int64_t first, int64_t count, int64_t limit)
{
    Expected e;
    bool any = false;
    const int64_t last = first + count;  // one past the run
    for (int64_t i = 0; i < limit && i < 200; ++i) {
        if (i >= first && i < last) {
            if (!any)
                e.begin = i;
            any = true;
            e.end = i + 1;
        }
    }
    // The indices past those counted (only with the largest limit): from the later of 200 and
    // first up to the earlier of the run's end and the limit, when that holds any.
    const int64_t beyondBegin = first > 200 ? first : 200;
    const int64_t beyondEnd = last < limit ? last : limit;
    if (beyondBegin < beyondEnd) {
        if (!any)
            e.begin = beyondBegin;
        any = true;
        e.end = beyondEnd;
    }
    if (!any)
        return {};
    return e;
}

TEST(IndexRange, AClippedRunIsEmptyOrTheIndicesInsideThatItCovers)
{
    for (int64_t limit : kLimits) {
        for (int64_t first : kValues) {
            for (int64_t count : kValues) {
                const IndexRange run = IndexRange_Clip(first, count, limit);
                const Expected e = BruteForce(first, count, limit);
                ASSERT_EQ(run.begin, e.begin) << first << " " << count << " " << limit;
                ASSERT_EQ(run.end, e.end) << first << " " << count << " " << limit;
                // Whatever a caller writes between begin and end lies inside the array.
                ASSERT_LE(0, run.begin);
                ASSERT_LE(run.begin, run.end);
                ASSERT_LE(run.end, limit);
            }
        }
    }
}

TEST(IndexRange, ARunIsWithinOnlyWhenItIsNotEmptyAndWhollyInside)
{
    for (int64_t limit : kLimits) {
        for (int64_t first : kValues) {
            for (int64_t count : kValues) {
                const bool expected = first >= 0 && count >= 1 && first + count <= limit;
                ASSERT_EQ(IndexRange_Within(first, count, limit), expected) << first << " " << count << " " << limit;
            }
        }
    }
}

} // namespace
