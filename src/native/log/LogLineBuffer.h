#pragma once

// The lines of the server's log on their way to the real standard error, held while it cannot
// take them. It holds whole lines only, never more than a fixed number of bytes of them: a line
// that does not fit is dropped and counted, and the log says once how many went, at the place
// where they went, as soon as lines can be written again. Not thread-safe: its owner (the log
// relay) guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class LogLineBuffer {
public:
    // Lines handed to the writer at once.
    struct Batch {
        std::string text;            // whole lines, each ending in a line feed
        std::uint64_t lines = 0;     // lines of the log in it, the drop notice not counted
        std::uint64_t reported = 0;  // lines its drop notices (its own and those it carries) say went missing
    };

    // `capacityBytes`: the most text held; `longestLine`: a text without a line feed is cut into
    // lines of this length, so a writer that never ends its line cannot fill the buffer unseen.
    explicit LogLineBuffer(std::size_t capacityBytes, std::size_t longestLine = 4096);

    // Bytes as they were written to the log, in order; a line is complete at its line feed, the
    // text after the last one waits for the rest of its line.
    void append(std::string_view bytes);
    // The text still waiting for its line feed, kept as a line of its own (the program is ending).
    void endPartialLine();

    // Lines are held, or a drop notice is due.
    bool hasWork() const;
    // Whole lines from the front, at most `maxBytes` of them but at least one; with no line held
    // and lines dropped since the last batch written, the drop notice alone. The batch counts
    // against the capacity until it is finished: while the real output blocks the writer, the
    // lines it holds are held all the same, and room comes back only once they are written.
    Batch take(std::size_t maxBytes);
    // What became of the batch last taken: a batch that could not be written counts as dropped,
    // and no drop notice is written until a batch goes through again (it would fail the same way).
    void finished(const Batch& batch, bool written);

    // Lines that never reached the buffer (a writer found the way to it full), reported with the
    // lines it dropped itself, where the next line kept goes.
    void countLost(std::uint64_t lines) { dropped_ += lines; }
    // Lines dropped and not yet reported.
    std::uint64_t dropped() const { return dropped_; }
    // Bytes held: whole lines, the batch being written and the unfinished line.
    std::size_t heldBytes() const { return heldBytes_ + inFlight_ + partial_.size(); }

    // Where this buffer's lines go missing.
    static constexpr std::string_view kNotTaken = "standard error was not taking them";
    // "[auralith] <n> log line(s) dropped: <where>", with its line feed.
    static std::string noticeText(std::uint64_t dropped, std::string_view where = kNotTaken);
    // The <n> of a line that noticeText made, wherever its lines went; 0 for any other line.
    static std::uint64_t reportedIn(std::string_view line);

private:
    struct Entry {
        std::string text;
        std::uint64_t reported = 0;  // nonzero for a drop notice, this buffer's or one it carries
    };

    void completeLine(std::string line);

    std::size_t capacity_;
    std::size_t longestLine_;
    std::deque<Entry> entries_;
    std::size_t heldBytes_ = 0;  // of the entries
    std::size_t inFlight_ = 0;   // of the batch taken and not yet finished
    std::string partial_;
    std::uint64_t dropped_ = 0;
    bool lastWriteFailed_ = false;
    bool droppingUntilWritten_ = false;  // a line was dropped and no write has gone through since
};
