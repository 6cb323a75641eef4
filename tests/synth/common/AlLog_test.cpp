/*
 * Checks how formatted and raw text reach the installed sink and what the log calls return.
 * Formatted text is cut to 1023 characters on its way out, yet the result is the full formatted
 * length unless the sink reports that it emitted nothing.
 */
#include "synth/common/AlLog.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/synth/common/LogCapture.h"

namespace {

bool gRefuse = false;
std::string gLast;
// Returning false tells the logger that nothing was emitted. The text comes with a length, so it
// is copied by that length.
bool MaybeRefuse(const char* text, size_t len) {
    if (gRefuse) return false;
    gLast.assign(text, len);
    return true;
}

TEST(AlLog, FormatsIntoOneLineOfAtMost1023Characters) {
    al_test::LogCapture log;
    EXPECT_EQ(al_log("node %d: %s", 7, "gone"), 12);
    EXPECT_EQ(scprintf("%s %.1f", "x", 0.5), 5);
    std::string huge(3000, 'a');
    EXPECT_EQ(al_log("%s", huge.c_str()), 3000) << "the formatted length, as printf reports it";
    ASSERT_EQ(log.all().size(), 3u);
    EXPECT_EQ(log.all()[0], "node 7: gone");
    EXPECT_EQ(log.all()[1], "x 0.5");
    EXPECT_EQ(log.all()[2], std::string(1023, 'a'));
}

TEST(AlLog, RawTextGoesOutAsItIsAndEmptyTextNotAtAll) {
    al_test::LogCapture log;
    // The zero byte in the middle proves that raw text goes by its length: all 5 characters
    // arrive, not just "ab".
    const char text[] = "ab\0cd";
    EXPECT_EQ(al_log_raw(text, 5), 5);
    EXPECT_EQ(al_log_raw("", 0), 0);
    EXPECT_EQ(al_log_raw(nullptr, 3), 0);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0], std::string(text, 5));
}

TEST(AlLog, ASinkThatEmitsNothingMakesTheResultZero) {
    al_log_set_sink(MaybeRefuse);
    gRefuse = true;
    EXPECT_EQ(al_log("%d", 12345), 0);
    EXPECT_EQ(al_log_raw("abc", 3), 0);
    gRefuse = false;
    EXPECT_EQ(al_log("%d", 12345), 5);
    EXPECT_EQ(gLast, "12345");
    // The sink is global and would otherwise stay installed after this test.
    al_log_set_sink(nullptr);
}

}  // namespace
