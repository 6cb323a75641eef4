/*
 * Turns raw OSC bytes into one or two log lines. dumpOSCtoDebug turns away empty input and picks
 * the printouts by mode bit; each printout fills a Line on the stack and emits it once. The parsed
 * printout moves a byte offset from the address, past the type tags, to the arguments, checking it
 * against the size before reading there. Without tags, the rest is shown as 32-bit integers.
 */
#include "synth/common/OscDump.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "synth/common/AlLog.h"
#include "synth/common/MsgIter.h"

namespace {

constexpr size_t kParsedLineMax = 1023;
// No new argument starts at 960 characters or more; one begun earlier may still run on to 1020,
// where Line cuts it.
constexpr size_t kParsedArgsUntil = 960;
constexpr size_t kHexLineMax = 511;
constexpr size_t kHexBytesUntil = 508;
constexpr int kHexBytes = 64;

// A line that keeps room for its closing text however long its pieces are.
class Line {
public:
    Line(size_t max, size_t closingRoom) : mLimit(max - closingRoom), mMax(max) { mText[0] = 0; }

    // The format index is 2 because the implicit this counts as argument 1.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        va_list args;
        va_start(args, format);
        write(mLimit, format, args);
        va_end(args);
    }
    // Writes up to mMax rather than mLimit, so the reserved room is still free: after 1020 of 1023
    // characters, a three-character closing just fits.
    void close(const char* closing) { std::snprintf(mText + mLen, mMax + 1 - mLen, "%s", closing); finish(mMax); }

    size_t length() const { return mLen; }
    void emit() { al_log_raw(mText, mLen); }

private:
    void write(size_t limit, const char* format, va_list args) {
        if (mLen >= limit) return;
        std::vsnprintf(mText + mLen, limit + 1 - mLen, format, args);
        finish(limit);
    }
    void finish(size_t limit) {
        // vsnprintf returns the untruncated length, so the length is measured from the text that
        // was really written.
        mLen += std::strlen(mText + mLen);
        if (mLen > limit) mLen = limit;
    }

    char mText[1024];
    size_t mLen = 0;
    size_t mLimit;
    size_t mMax;
};

uint32_t Word(const char* p) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Length of the NUL-terminated text at `at` within `left` bytes, or -1 without a terminator.
long TextLength(const char* at, size_t left) {
    const void* nul = std::memchr(at, 0, left);
    return nul ? static_cast<const char*>(nul) - at : -1;
}

// Adds the typed arguments; stops at the first one that is cut short by the end.
void AddTypedArgs(Line& line, const char* tags, const char* data, size_t pos, size_t size) {
    // pos can end up past size when the last zero fill is missing; testing it first keeps size -
    // pos from wrapping around.
    for (; *tags && pos < size && line.length() < kParsedArgsUntil; ++tags) {
        size_t left = size - pos;
        switch (*tags) {
            case 'i':
                if (left < 4) return;
                line.add(", %d", static_cast<int32_t>(Word(data + pos)));
                pos += 4;
                break;
            case 'f': {
                if (left < 4) return;
                uint32_t bits = Word(data + pos);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                line.add(", %g", static_cast<double>(f));
                pos += 4;
                break;
            }
            case 'd': {
                if (left < 8) return;
                uint64_t bits = uint64_t{Word(data + pos)} << 32 | Word(data + pos + 4);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                line.add(", %g", d);
                pos += 8;
                break;
            }
            case 's': {
                long len = TextLength(data + pos, left);
                if (len < 0) return;
                line.add(", \"%.*s\"", static_cast<int>(len), data + pos);
                pos += Padded(static_cast<size_t>(len) + 1);
                break;
            }
            case 'b': {
                if (left < 4) return;
                uint64_t len = Word(data + pos);
                // Comparing with left - 4, which the check above keeps from wrapping, refuses a
                // huge length such as 0xFFFFFFFF before it moves pos.
                if (len > left - 4) return;
                line.add(", DATA[%zu]", static_cast<size_t>(len));
                pos += 4 + Padded(static_cast<size_t>(len));
                break;
            }
            case 'T': line.add(", true"); break;
            case 'F': line.add(", false"); break;
            case 'N': line.add(", nil"); break;
            case '[': line.add(", ["); break;
            case ']': line.add(" ]"); break;
            default: {
                // Shown as "?", its bytes passed over by its type so that the arguments after it
                // show as they are. A tag that is no OSC type has bytes of unknown length, after
                // which nothing can be shown.
                line.add(", ?");
                long bytes = al_msg_iter::fixedSize(*tags);
                // fixedSize gives -1 for 'S', whose length has to come from its terminator; other
                // tags with -1 end the walk below.
                if (*tags == 'S') {
                    long len = TextLength(data + pos, left);
                    if (len < 0) return;
                    bytes = static_cast<long>(Padded(static_cast<size_t>(len) + 1));
                }
                if (bytes < 0 || static_cast<size_t>(bytes) > left) return;
                pos += static_cast<size_t>(bytes);
                break;
            }
        }
    }
}

void DumpParsed(int size, const char* data, const char* prefix) {
    Line line(kParsedLineMax, 3);
    line.add("%s[ ", prefix);
    size_t total = static_cast<size_t>(size);
    size_t pos;
    // A command given as a number below 2^24 has a zero first byte in big-endian order, while an
    // address text does not, so this byte tells the two forms apart.
    if (data[0] != 0) {
        long len = TextLength(data, total);
        size_t shown = len < 0 ? total : static_cast<size_t>(len);
        line.add("\"%.*s\"", static_cast<int>(shown), data);
        pos = len < 0 ? total : Padded(shown + 1);
    } else {
        line.add("%d", total >= 4 ? static_cast<int32_t>(Word(data)) : 0);
        pos = 4;
    }

    if (pos < total && data[pos] == ',') {
        long tagLen = TextLength(data + pos, total - pos);
        // With address "/ab" and tags ",i", pos is 4, the tag text takes Padded(3) = 4 bytes and
        // the arguments start at 8.
        if (tagLen >= 0) AddTypedArgs(line, data + pos + 1, data, pos + Padded(static_cast<size_t>(tagLen) + 1), total);
    } else {
        for (; pos + 4 <= total && line.length() < kParsedArgsUntil; pos += 4)
            line.add(", %d", static_cast<int32_t>(Word(data + pos)));
    }
    line.close(" ]\n");
    line.emit();
}

void DumpHex(int size, const char* data) {
    Line line(kHexLineMax, 4);
    line.add("OSC HEX (%d bytes): ", size);
    int shown = size < kHexBytes ? size : kHexBytes;
    for (int i = 0; i < shown && line.length() < kHexBytesUntil; ++i)
        line.add("%02x ", static_cast<unsigned char>(data[i]));
    line.close(size > kHexBytes ? "...\n" : "\n");
    line.emit();
}

}  // namespace

void dumpOSCtoDebug(int mode, int size, const char* data, const char* prefix) {
    // Both printouts rely on at least one byte being there: DumpParsed reads data[0] at once.
    if (!data || size <= 0) return;
    if (mode & 1) DumpParsed(size, data, prefix ? prefix : "");
    if (mode & 2) DumpHex(size, data);
}
