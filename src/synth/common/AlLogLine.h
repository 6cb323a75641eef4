#pragma once

// A log line put together from pieces (a tree dump's indentation, node names and control values;
// a trace's port values) and emitted as one log line when its newline comes, so that a reader of
// the log sees one line per node or control list rather than one per piece. The text is held on
// the caller's stack: nothing is allocated, so the audio thread may use it. A line longer than
// one log message carries is emitted in parts, each a line of its own, so no text is lost.

#include <cstddef>

// The most text one log line carries to the engine's log sink.
inline constexpr size_t kAlLogLineMax = 960;

struct AlLogLine {
    AlLogLine() = default;
    AlLogLine(const AlLogLine&) = delete;
    AlLogLine& operator=(const AlLogLine&) = delete;
    // Emits what is left of an unfinished line.
    ~AlLogLine();

    char mText[kAlLogLineMax + 1];  // the text, and the newline that ends a full line
    size_t mLength = 0;
};

// Formats like al_log and adds the text to the line; each newline ends the line there (the newline
// included) and emits it through al_log_raw. A piece is cut at 1023 characters, as al_log cuts it.
void AlLogLine_Printf(AlLogLine* line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Emits the unfinished part of the line, if any, as a line of its own.
void AlLogLine_Flush(AlLogLine* line);
