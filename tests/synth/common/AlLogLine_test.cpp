/*
 * Exercises the line buffer that gathers formatted pieces and hands text to the log. A piece may
 * hold a newline anywhere, so the cases compare what was emitted line by line, newline included.
 * Text without a newline stays buffered until a flush or the end of the object's life.
 */
#include "synth/common/AlLogLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/synth/common/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

struct Case {
    const char* what;
    std::vector<std::string> pieces;  // each added with "%s"
    Lines emitted;                    // after the line went out of scope
};

TEST(AlLogLine, PiecesGoOutOneLinePerNewlineAndNothingIsLost) {
    // Exactly as many characters as one line holds. The newline comes on top of that limit, so a
    // full line still goes out together with it, while one more ordinary character starts a new
    // part.
    const std::string full(kAlLogLineMax, 'x');
    const Case cases[] = {
        {"pieces of one line", {"   ", "1000 sine", "\n"}, {"   1000 sine\n"}},
        {"a line and the start of the next in one piece", {"  unit 0 SinOsc\n    in ", " 440", " 0", "\n"},
         {"  unit 0 SinOsc\n", "    in  440 0\n"}},
        {"an empty line stays a line", {"\nTRACE 1000\n"}, {"\n", "TRACE 1000\n"}},
        {"an unfinished line goes out at the end", {"a", "b"}, {"ab"}},
        {"nothing, nothing emitted", {}, {}},
        {"a full line keeps its newline", {full, "\n"}, {full + "\n"}},
        {"a longer line goes out in parts", {full, "yz\n"}, {full, "yz\n"}},
        {"a piece longer than a line", {"ab", std::string(kAlLogLineMax, 'q') + "\n"},
         {"ab" + std::string(kAlLogLineMax - 2, 'q'), "qq\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        al_test::LogCapture log;
        {
            // The inner scope ends the line's life before the log is compared, since unfinished
            // text goes out only then.
            AlLogLine line;
            for (const std::string& piece : c.pieces) AlLogLine_Printf(&line, "%s", piece.c_str());
        }
        EXPECT_EQ(log.all(), c.emitted);
    }
}

TEST(AlLogLine, FormatsEachPieceAndFlushesOnDemand) {
    al_test::LogCapture log;
    AlLogLine line;
    AlLogLine_Printf(&line, " %s: %.14g", "freq", 440.0);
    AlLogLine_Printf(&line, " c%d", 3);
    EXPECT_TRUE(log.all().empty()) << "nothing goes out before the line ends";
    AlLogLine_Flush(&line);
    // The second flush finds an empty buffer and must not emit another entry.
    AlLogLine_Flush(&line);
    EXPECT_EQ(log.all(), (Lines{" freq: 440 c3"}));
}

}  // namespace
