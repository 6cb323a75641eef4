/*
 * Gathers printf-style pieces into whole lines, so that a line built by several calls reaches the
 * log in one. Append copies text into the line's buffer and flushes at each newline or when more
 * text meets a full buffer. Text without a newline stays in the object until a later call
 * completes it or the destructor sends it.
 */
#include "synth/common/AlLogLine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "synth/common/AlLog.h"

namespace {

// As al_log formats one call.
constexpr size_t kPieceCapacity = 1024;

void Append(AlLogLine* line, const char* text, size_t length)
{
    while (length > 0) {
        if (line->mLength == kAlLogLineMax) {
            // A full line goes out as it is; a newline right after it still belongs to it.
            if (*text == '\n') {
                // This writes at index kAlLogLineMax, so mText needs one byte beyond that limit.
                line->mText[line->mLength++] = '\n';
                ++text;
                --length;
            }
            AlLogLine_Flush(line);
            continue;
        }
        const size_t room = kAlLogLineMax - line->mLength;
        const auto* newline = static_cast<const char*>(std::memchr(text, '\n', std::min(length, room)));
        // Takes text up to and including the newline: "a\nb" sends "a\n" and keeps "b" for the
        // next piece.
        const size_t take = newline ? static_cast<size_t>(newline - text) + 1 : std::min(length, room);
        std::memcpy(line->mText + line->mLength, text, take);
        line->mLength += take;
        text += take;
        length -= take;
        if (newline)
            AlLogLine_Flush(line);
    }
}

} // namespace

AlLogLine::~AlLogLine() { AlLogLine_Flush(this); }

void AlLogLine_Printf(AlLogLine* line, const char* format, ...)
{
    char piece[kPieceCapacity];
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (formatted <= 0)
        return;
    // Measured with strlen because formatted is the untruncated length, which can exceed the
    // buffer; a piece is cut at 1023 characters.
    Append(line, piece, std::strlen(piece));
}

void AlLogLine_Flush(AlLogLine* line)
{
    if (line->mLength == 0)
        return;
    al_log_raw(line->mText, line->mLength);
    line->mLength = 0;
}
