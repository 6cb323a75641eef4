// Loaded into the program (LD_PRELOAD) by the end-to-end test of sanitizer reports, in builds with
// the undefined-behaviour sanitizer. As the program exits, long after its log relay took
// descriptor 2 over, this overflows a signed integer in instrumented code: the sanitizer reports
// it and ends the program, as it would for a fault of the program's own.

#include <climits>

namespace {

struct OverflowAtExit {
    ~OverflowAtExit()
    {
        volatile int largest = INT_MAX;
        volatile int past = largest + 1;
        (void)past;
    }
} gOverflowAtExit;

}  // namespace
