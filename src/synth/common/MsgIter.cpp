#include "synth/common/MsgIter.h"

#include <cstdio>
#include <cstring>

namespace {

const char kNoTags[] = "";

inline size_t PaddedLength(size_t bytesWithTerminator) { return (bytesWithTerminator + 3) & ~size_t{3}; }

inline uint32_t BigEndianWord(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

inline float WordAsFloat(uint32_t word) {
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
}

inline double BitsAsDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The one rule by which a number of any type becomes an int32: truncated toward zero and held
// within the range, NaN 0; a value beyond the range has no int32 of its own, and converting it
// as it is would be undefined. A float or an int64 within the range is exact as a double, and
// one beyond it is held at the limit however the double rounds it.
int32_t NumberAsInt32(double value) {
    if (value != value) return 0;
    if (value >= 2147483648.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// How one argument lies in the bytes: whole, cut short (its bytes run past the end), or of unknown
// length (a tag that is no OSC type).
enum class Fit { kWhole, kCutShort, kUnknown };

struct Extent {
    Fit fit = Fit::kWhole;
    int32_t tags = 0;   // whole: the tags it takes; otherwise how far its tags go up to the one at fault
    int32_t bytes = 0;  // whole: the bytes it takes; otherwise those before the one at fault
    int64_t needed = 0; // cut short: the bytes the argument at fault needs; -1 for a string without its end
};

// The argument of one tag that is not an array bracket: its bytes, or why it has none.
Fit FitOne(char tag, const char* pos, const char* end, int32_t* bytes, int64_t* needed) {
    const auto left = static_cast<size_t>(end - pos);
    switch (tag) {
        case 's': case 'S': {
            const void* terminator = std::memchr(pos, 0, left);
            if (!terminator) {
                *needed = -1;
                return Fit::kCutShort;
            }
            const size_t padded = PaddedLength(static_cast<size_t>(static_cast<const char*>(terminator) - pos) + 1);
            if (padded > left) {
                *needed = static_cast<int64_t>(padded);
                return Fit::kCutShort;
            }
            *bytes = static_cast<int32_t>(padded);
            return Fit::kWhole;
        }
        case 'b': {
            if (left < 4) {
                *needed = 4;
                return Fit::kCutShort;
            }
            // 64-bit arithmetic: a length near 2^32 must not wrap around when padded.
            const uint64_t padded = 4 + ((uint64_t{BigEndianWord(pos)} + 3) & ~uint64_t{3});
            if (padded > left) {
                *needed = static_cast<int64_t>(padded);
                return Fit::kCutShort;
            }
            *bytes = static_cast<int32_t>(padded);
            return Fit::kWhole;
        }
        default: {
            const int32_t size = al_msg_iter::fixedSize(tag);
            if (size < 0) return Fit::kUnknown;
            if (static_cast<size_t>(size) > left) {
                *needed = size;
                return Fit::kCutShort;
            }
            *bytes = size;
            return Fit::kWhole;
        }
    }
}

// The argument whose first tag is tags[0] (not the end of the tags), its bytes from pos on. An
// array is one argument: its brackets take no bytes, its elements what their types take; one
// without its ']' runs to the end of the tags.
Extent Measure(const char* tags, const char* pos, const char* end) {
    Extent extent;
    int32_t depth = 0;
    do {
        const char tag = tags[extent.tags];
        if (tag == 0) return extent;
        if (tag == '[') {
            ++depth;
        } else if (tag == ']' && depth > 0) {
            --depth;
        } else {
            int32_t bytes = 0;
            const Fit fit = FitOne(tag, pos + extent.bytes, end, &bytes, &extent.needed);
            if (fit != Fit::kWhole) {
                extent.fit = fit;
                return extent;
            }
            extent.bytes += bytes;
        }
        ++extent.tags;
    } while (depth > 0);
    return extent;
}

}  // namespace

int32_t al_msg_iter::fixedSize(char tag) {
    switch (tag) {
        case 'i': case 'f': case 'c': case 'r': case 'm': return 4;
        case 'd': case 'h': case 't': return 8;
        case 'T': case 'F': case 'N': case 'I': case '[': case ']': return 0;
        default: return -1;
    }
}

al_msg_iter::al_msg_iter() { init(0, nullptr); }

al_msg_iter::al_msg_iter(int32_t inSize, const char* inData) { init(inSize, inData); }

void al_msg_iter::init(int32_t inSize, const char* inData) {
    if (!inData || inSize < 0) inSize = 0;
    data = inData;
    size = inSize;
    readPos = inData;
    endPos = inData ? inData + inSize : inData;
    tagIndex = 0;
    tags = nullptr;
    if (inSize == 0 || inData[0] != ',') return;

    const void* terminator = std::memchr(inData, 0, static_cast<size_t>(inSize));
    if (!terminator) {
        tags = kNoTags;
        readPos = endPos;
        return;
    }
    tags = inData + 1;
    size_t tagBytes = PaddedLength(static_cast<size_t>(static_cast<const char*>(terminator) - inData) + 1);
    readPos = tagBytes < static_cast<size_t>(inSize) ? inData + tagBytes : endPos;
}

char al_msg_iter::nextTag(char defaultTag) const { return tags ? currentTag() : defaultTag; }

bool al_msg_iter::hasArgs(int32_t count) const {
    if (!tags) return remain() >= int64_t{4} * count;
    const char* pos = readPos;
    int32_t index = tagIndex;
    for (int32_t found = 0; found < count; ++found) {
        if (tags[index] == 0) return false;
        const Extent extent = Measure(tags + index, pos, endPos);
        if (extent.fit != Fit::kWhole) return false;
        index += extent.tags;
        pos += extent.bytes;
    }
    return true;
}

bool al_msg_iter::shorterThanTags(int32_t size, const char* data, char* reason, size_t reasonSize) {
    const al_msg_iter msg(size, data);
    if (!msg.tags) {
        // Every argument of a message without type tags is a word (a string is whole words):
        // bytes that end inside one are a message cut short, not an argument of 0.
        if (size <= 0 || size % 4 == 0) return false;
        std::snprintf(reason, reasonSize,
                      "message without type tags ends inside an argument: word %d needs 4 bytes, %d left",
                      size / 4 + 1, size % 4);
        return true;
    }
    constexpr const char* kShorter = "message shorter than its type tags";
    if (msg.tags == kNoTags) {
        std::snprintf(reason, reasonSize, "%s: the tags have no end", kShorter);
        return true;
    }
    const char* pos = msg.readPos;
    for (int32_t index = 0; msg.tags[index] != 0;) {
        const Extent extent = Measure(msg.tags + index, pos, msg.endPos);
        if (extent.fit == Fit::kUnknown) return false;
        if (extent.fit == Fit::kCutShort) {
            const int32_t at = index + extent.tags;
            const long long left = msg.endPos - (pos + extent.bytes);
            if (extent.needed < 0) {
                std::snprintf(reason, reasonSize, "%s: tag %d ('%c') has no end", kShorter, at + 1, msg.tags[at]);
            } else {
                std::snprintf(reason, reasonSize, "%s: tag %d ('%c') needs %lld bytes, %lld left", kShorter, at + 1,
                              msg.tags[at], static_cast<long long>(extent.needed), left);
            }
            return true;
        }
        index += extent.tags;
        pos += extent.bytes;
    }
    return false;
}

void al_msg_iter::giveUp() {
    readPos = endPos;
    if (tags) {
        tags = kNoTags;
        tagIndex = 0;
    }
}

bool al_msg_iter::takeWord(uint32_t* out) {
    if (remain() < 4) {
        giveUp();
        return false;
    }
    *out = BigEndianWord(readPos);
    readPos += 4;
    return true;
}

bool al_msg_iter::takeLong(uint64_t* out) {
    uint32_t high, low;
    if (remain() < 8) {
        giveUp();
        return false;
    }
    takeWord(&high);
    takeWord(&low);
    *out = uint64_t{high} << 32 | low;
    return true;
}

const char* al_msg_iter::takeString() {
    const char* text = readPos;
    const void* terminator = std::memchr(text, 0, static_cast<size_t>(remain()));
    if (!terminator) {
        giveUp();
        return nullptr;
    }
    size_t padded = PaddedLength(static_cast<size_t>(static_cast<const char*>(terminator) - text) + 1);
    readPos = padded < static_cast<size_t>(remain()) ? readPos + padded : endPos;
    return text;
}

const char* al_msg_iter::takeBlob(int32_t* outSize) {
    *outSize = 0;
    uint32_t length;
    if (!takeWord(&length)) return nullptr;
    // 64-bit arithmetic: a length near 2^32 must not wrap around when padded.
    uint64_t padded = (uint64_t{length} + 3) & ~uint64_t{3};
    if (length > 0x7fffffffu || uint64_t{length} > static_cast<uint64_t>(remain())) {
        giveUp();
        return nullptr;
    }
    const char* bytes = readPos;
    readPos = padded < static_cast<uint64_t>(remain()) ? readPos + padded : endPos;
    *outSize = static_cast<int32_t>(length);
    return bytes;
}

bool al_msg_iter::passOverOther() {
    if (currentTag() == 0) {
        giveUp();
        return false;
    }
    const Extent extent = Measure(tags + tagIndex, readPos, endPos);
    if (extent.fit != Fit::kWhole) {
        // No OSC type, so where the next argument begins is unknown; or a value cut short.
        giveUp();
        return false;
    }
    readPos += extent.bytes;
    tagIndex += extent.tags;
    return true;
}

int32_t al_msg_iter::geti(int32_t defaultValue) {
    // A typed message goes by its tags, not its bytes: a 'T' as the last argument has none left.
    if (!tags) {
        uint32_t word;
        return takeWord(&word) ? static_cast<int32_t>(word) : defaultValue;
    }
    int32_t value = defaultValue;
    uint32_t word;
    uint64_t bits;
    switch (currentTag()) {
        case 'i':
            if (takeWord(&word)) value = static_cast<int32_t>(word);
            break;
        case 'f':
            if (takeWord(&word)) value = NumberAsInt32(WordAsFloat(word));
            break;
        case 'd':
            if (takeLong(&bits)) value = NumberAsInt32(BitsAsDouble(bits));
            break;
        case 'h':
            if (takeLong(&bits)) value = NumberAsInt32(static_cast<double>(static_cast<int64_t>(bits)));
            break;
        default:
            passOverOther();
            return defaultValue;
    }
    advanceTag();
    return value;
}

float al_msg_iter::getf(float defaultValue) {
    if (!tags) {
        uint32_t word;
        return takeWord(&word) ? WordAsFloat(word) : defaultValue;
    }
    float value = defaultValue;
    uint32_t word;
    uint64_t bits;
    switch (currentTag()) {
        case 'f':
            if (takeWord(&word)) value = WordAsFloat(word);
            break;
        case 'i':
            if (takeWord(&word)) value = static_cast<float>(static_cast<int32_t>(word));
            break;
        case 'd':
            if (takeLong(&bits)) value = static_cast<float>(BitsAsDouble(bits));
            break;
        case 'h':
            if (takeLong(&bits)) value = static_cast<float>(static_cast<int64_t>(bits));
            break;
        default:
            passOverOther();
            return defaultValue;
    }
    advanceTag();
    return value;
}

const char* al_msg_iter::gets(const char* defaultValue) {
    if (remain() <= 0) return defaultValue;
    if (!tags) return takeString();
    if (currentTag() == 0) {
        giveUp();
        return defaultValue;
    }
    if (currentTag() != 's') return defaultValue;
    const char* text = takeString();
    advanceTag();
    return text;
}

const char* al_msg_iter::getb(int32_t* outSize) {
    *outSize = 0;
    if (remain() <= 0 || !tags) return nullptr;
    if (currentTag() == 0) {
        giveUp();
        return nullptr;
    }
    if (currentTag() != 'b') return nullptr;
    const char* bytes = takeBlob(outSize);
    advanceTag();
    return bytes;
}
