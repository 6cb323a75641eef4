#include "native/log/LogLineBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Everything the buffer hands out, batch after batch, each written as `written` says.
std::string takeAll(LogLineBuffer& buffer, std::size_t maxBytes = 1 << 20, bool written = true) {
    std::string out;
    while (buffer.hasWork()) {
        const LogLineBuffer::Batch batch = buffer.take(maxBytes);
        out += batch.text;
        buffer.finished(batch, written);
        if (!written) break;
    }
    return out;
}

std::string line(int number, std::size_t length = 20) {
    std::string text = "line " + std::to_string(number) + " ";
    text.resize(length - 1, '.');
    return text + "\n";
}

TEST(LogLineBuffer, LinesComeOutWholeAndInOrderHoweverTheBytesArrive) {
    const std::string text = line(1) + line(2, 50) + "\n" + line(3, 7);
    // The pipe gives the bytes in pieces of any size: one byte, a line and a half, all at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{31}, text.size()}) {
        SCOPED_TRACE(piece);
        LogLineBuffer buffer(4096);
        for (std::size_t at = 0; at < text.size(); at += piece) buffer.append(std::string_view(text).substr(at, piece));
        EXPECT_EQ(takeAll(buffer), text);
    }
}

TEST(LogLineBuffer, AnUnfinishedLineWaitsForItsEndOrTheEndOfTheProgram) {
    LogLineBuffer buffer(4096);
    buffer.append("[a] first\n[b] sec");
    EXPECT_EQ(takeAll(buffer), "[a] first\n");
    EXPECT_FALSE(buffer.hasWork()) << "half a line is not handed out";
    buffer.append("ond\n[c] no end");
    EXPECT_EQ(takeAll(buffer), "[b] second\n");
    buffer.endPartialLine();
    EXPECT_EQ(takeAll(buffer), "[c] no end\n");
}

TEST(LogLineBuffer, ATextThatNeverEndsItsLineIsCutIntoLinesOfTheLongestLength) {
    LogLineBuffer buffer(4096, 10);
    buffer.append(std::string(25, 'x'));
    buffer.append("yy\n");
    EXPECT_EQ(takeAll(buffer), std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n" +
                                   std::string(5, 'x') + "yy\n");
}

TEST(LogLineBuffer, ABatchHoldsWholeLinesUpToItsSizeAndAtLeastOne) {
    LogLineBuffer buffer(4096);
    buffer.append(line(1) + line(2) + line(3) + line(4, 100));
    EXPECT_EQ(buffer.take(45).text, line(1) + line(2)) << "a third line would pass 45 bytes";
    EXPECT_EQ(buffer.take(45).text, line(3));
    const LogLineBuffer::Batch big = buffer.take(45);
    EXPECT_EQ(big.text, line(4, 100)) << "a line longer than a batch still goes out whole";
    EXPECT_EQ(big.lines, 1u);
}

// The real standard error takes nothing for a while: the buffer keeps what fits, never more than
// its capacity, drops the rest whole and counts it, and says how many went where they went.
TEST(LogLineBuffer, LinesThatDoNotFitAreDroppedCountedAndReportedWhereTheyWent) {
    constexpr std::size_t kCapacity = 200;
    const auto l = [](int number) { return line(number, 40); };
    LogLineBuffer buffer(kCapacity);
    for (int i = 0; i < 10; ++i) {
        buffer.append(l(i));
        EXPECT_LE(buffer.heldBytes(), kCapacity);
    }
    EXPECT_EQ(buffer.dropped(), 5u) << "five 40-byte lines fill 200 bytes";

    // The writer is stuck writing the first two lines: they still take their room.
    const LogLineBuffer::Batch stuck = buffer.take(80);
    buffer.append(l(10));
    EXPECT_EQ(buffer.dropped(), 6u);
    EXPECT_LE(buffer.heldBytes(), kCapacity);

    // Writing works again: the kept lines go out, and with nothing held the notice follows.
    buffer.finished(stuck, true);
    EXPECT_EQ(takeAll(buffer), l(2) + l(3) + l(4) + LogLineBuffer::noticeText(6));
    EXPECT_EQ(buffer.dropped(), 0u);
    EXPECT_FALSE(buffer.hasWork()) << "the notice is given once";

    // Dropped again, and lines come before the writer has taken everything: the notice goes
    // before the first line kept after the gap, and needs room with it.
    for (int i = 11; i < 17; ++i) buffer.append(l(i));
    EXPECT_EQ(buffer.dropped(), 1u);
    buffer.finished(buffer.take(80), true);
    buffer.append(l(17));
    EXPECT_EQ(buffer.dropped(), 2u) << "80 bytes free: the line fits, but not with its notice";
    buffer.finished(buffer.take(80), true);
    buffer.append(l(18));
    EXPECT_LE(buffer.heldBytes(), kCapacity);
    EXPECT_EQ(takeAll(buffer), l(15) + LogLineBuffer::noticeText(2) + l(18));
}

// One gap while the output takes nothing gives one notice: a short line that would still fit
// after a long one was dropped is dropped too, until a write goes through.
TEST(LogLineBuffer, AfterADropEveryLineIsDroppedUntilAWriteGoesThrough) {
    LogLineBuffer buffer(300);
    for (int i = 0; i < 5; ++i) buffer.append(line(i, 40));
    const LogLineBuffer::Batch stuck = buffer.take(40);
    buffer.append(line(5, 150));
    buffer.append(line(6, 10));
    EXPECT_EQ(buffer.dropped(), 2u) << "there was room for the short line and its notice";
    buffer.finished(stuck, true);
    buffer.append(line(7, 10));
    EXPECT_EQ(takeAll(buffer), line(1, 40) + line(2, 40) + line(3, 40) + line(4, 40) +
                                   LogLineBuffer::noticeText(2) + line(7, 10));
}

// Another part of the log reports lines it lost in a line of its own (the lanes'). That line
// dropped here, or not written, hands its count on to the next notice instead of counting as one.
TEST(LogLineBuffer, ADropLineThatIsItselfLostHandsItsCountOn) {
    const std::string lanes = LogLineBuffer::noticeText(500, "the lanes to the log were full");
    {
        SCOPED_TRACE("dropped: no room");
        LogLineBuffer buffer(200);
        for (int i = 0; i < 5; ++i) buffer.append(line(i, 40));
        buffer.append(lanes);
        buffer.append(line(5, 40));
        EXPECT_EQ(buffer.dropped(), 501u);
        EXPECT_EQ(takeAll(buffer), line(0, 40) + line(1, 40) + line(2, 40) + line(3, 40) + line(4, 40) +
                                       LogLineBuffer::noticeText(501));
    }
    {
        SCOPED_TRACE("kept, and its write failed");
        LogLineBuffer buffer(4096);
        buffer.append(line(1) + lanes);
        takeAll(buffer, 1 << 20, false);
        EXPECT_EQ(buffer.dropped(), 501u);
    }
}

// Only a line the notice text made carries a count; any other line that looks like one is a line.
TEST(LogLineBuffer, OnlyADropLineCarriesACount) {
    const struct {
        std::string text;
        std::uint64_t count;
    } cases[] = {
        {LogLineBuffer::noticeText(1), 1},
        {LogLineBuffer::noticeText(4300, "the lanes to the log were full"), 4300},
        {"[synth] [auralith] 12 log lines dropped: quoted by a command\n", 0},
        {"[auralith] 12 log lines were fine\n", 0},
        {"[auralith] many log lines dropped: x\n", 0},
        {"[auralith] 99999999999999999999999 log lines dropped: x\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LogLineBuffer::reportedIn(c.text), c.count) << c.text;
}

TEST(LogLineBuffer, TheNoticeSaysHowManyInWordsForOneAndMany) {
    EXPECT_EQ(LogLineBuffer::noticeText(1), "[auralith] 1 log line dropped: standard error was not taking them\n");
    EXPECT_EQ(LogLineBuffer::noticeText(1234),
              "[auralith] 1234 log lines dropped: standard error was not taking them\n");
}

// A batch the real standard error refused (its reader gone, a full disk) is lost like a dropped
// one; the notice waits for a write that goes through instead of failing in a loop.
TEST(LogLineBuffer, ABatchThatCouldNotBeWrittenCountsAsDroppedUntilWritingWorksAgain) {
    LogLineBuffer buffer(4096);
    buffer.append(line(1) + line(2));
    EXPECT_EQ(takeAll(buffer, 1 << 20, false), line(1) + line(2));
    EXPECT_EQ(buffer.dropped(), 2u);
    EXPECT_FALSE(buffer.hasWork()) << "no notice is due while writes fail";

    buffer.append(line(3));
    const LogLineBuffer::Batch retry = buffer.take(1 << 20);
    EXPECT_EQ(retry.text, LogLineBuffer::noticeText(2) + line(3));
    buffer.finished(retry, false);
    EXPECT_EQ(buffer.dropped(), 3u) << "the notice's lines and the new one";

    buffer.append(line(4));
    EXPECT_EQ(takeAll(buffer), LogLineBuffer::noticeText(3) + line(4));
    EXPECT_EQ(buffer.dropped(), 0u);
}

}  // namespace
