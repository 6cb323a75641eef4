// How the control handlers read arguments: numbers of any type, the optional arguments of
// "/auralith/" commands that a string may pass over, and the refusal of a non-number left unread.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ControlArgs.h"

namespace codec = auralith_osc::osc;

TEST(ControlArgs, AStringWhereANumberCouldStandIsRefusedOnlyWhenNoLaterReadingTakesIt) {
    // The reading of "/auralith/devices/switch": s output, f rate, i buffer, s input.
    struct Case {
        const char* what;
        ControlMessage message;
        std::string input;
        float rate;
        int32_t buffer;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"every argument", {"/a", {codec::String{"Desk"}, codec::Float{44100}, codec::Int{256}, codec::String{"Mic"}}},
         "Mic", 44100, 256, std::nullopt},
        {"numbers of other types", {"/a", {codec::String{"Desk"}, codec::Int{44100}, codec::Double{256.0}}}, "", 44100, 256,
         std::nullopt},
        {"the input after the output", {"/a", {codec::String{""}, codec::String{"__none__"}}}, "__none__", 0, 0, std::nullopt},
        {"a buffer as a string, taken as the input", {"/a", {codec::String{"Desk"}, codec::Float{48000}, codec::String{"256"}}},
         "256", 48000, 0, std::nullopt},
        {"a blob where the rate stands", {"/a", {codec::String{"Desk"}, codec::Blob{{1}}, codec::String{"Mic"}}}, "", 0, 0,
         "argument 2 is a blob, not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlArgCursor args(c.message);
        args.take<codec::String>();
        const auto rate = static_cast<float>(args.takeNumber().value_or(0.0));
        const int32_t buffer = args.takeInt().value_or(0);
        const std::string input = args.take<codec::String>().value_or("");
        EXPECT_EQ(args.refusal(), c.refusal);
        if (c.refusal) continue;
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(buffer, c.buffer);
        EXPECT_EQ(input, c.input);
    }
    // One number alone: a string there is left unread.
    const ControlMessage enable{"/auralith/inputs/enable", {codec::String{"2"}}};
    ControlArgCursor args(enable);
    EXPECT_EQ(args.takeInt(), std::nullopt);
    EXPECT_EQ(args.refusal(), "argument 1 is a string, not a number");
}

TEST(ControlArgs, TheBridgesReadersTakeAnyNumberAndNameTheFirstArgumentThatIsNone) {
    const ControlMessage config{"/osc/cue-server/config",
                                {codec::Double{9000.0}, codec::Bool{false}, codec::Long{1}, codec::String{"x"}}};
    ControlArgCursor args(config);
    EXPECT_EQ(argInt(args, 0), 9000);
    EXPECT_FALSE(argBool(args, true));
    EXPECT_TRUE(argBool(args, false));
    EXPECT_EQ(args.refusal(), std::nullopt);
    EXPECT_EQ(argInt(args, 5), 5) << "a string gives the default";
    EXPECT_EQ(args.refusal(), "argument 4 is a string, not a number");
    EXPECT_EQ(argInt(args, 6), 6) << "at the end, the default";
    EXPECT_EQ(args.refusal(), "argument 4 is a string, not a number");
}

// A flag is a whole number as every other: 0.5, -0.5 and NaN read 0 and turn nothing on, while a
// value beyond the int32 range is held at its end rather than cut to its low bits.
TEST(ControlArgs, AFlagSentAsANumberIsReadAsAWholeNumber) {
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double nanD = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        ControlArg arg;
        bool on;
    } cases[] = {
        {"int32 1", codec::Int{1}, true},
        {"int32 0", codec::Int{0}, false},
        {"float32 0.5", codec::Float{0.5f}, false},
        {"float32 -0.5", codec::Float{-0.5f}, false},
        {"float32 NaN", codec::Float{nanF}, false},
        {"float32 1.5", codec::Float{1.5f}, true},
        {"float64 0.9", codec::Double{0.9}, false},
        {"float64 -0.9", codec::Double{-0.9}, false},
        {"float64 NaN", codec::Double{nanD}, false},
        {"float64 -1", codec::Double{-1.0}, true},
        {"int64 2^32", codec::Long{int64_t{1} << 32}, true},
        {"true", codec::Bool{true}, true},
        {"false", codec::Bool{false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool fallback : {false, true}) {
            const ControlMessage message{"/osc/cue-server/cues-on", {c.arg}};
            ControlArgCursor args(message);
            EXPECT_EQ(argBool(args, fallback), c.on);
            EXPECT_EQ(args.refusal(), std::nullopt);
        }
    }
}
