#include "synth/common/MsgIter.h"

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
    int32_t blobSize;
    const char tag = currentTag();
    switch (tag) {
        case 's': case 'S': takeString(); return true;
        case 'b': takeBlob(&blobSize); return true;
        case 0: giveUp(); return false;
        default: break;
    }
    const int32_t bytes = fixedSize(tag);
    if (bytes < 0 || bytes > remain()) {
        // No OSC type, so where the next argument begins is unknown; or a value cut short.
        giveUp();
        return false;
    }
    readPos += bytes;
    return true;
}

int32_t al_msg_iter::geti(int32_t defaultValue) {
    if (remain() <= 0) return defaultValue;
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
            if (!passOverOther()) return defaultValue;
            break;
    }
    advanceTag();
    return value;
}

float al_msg_iter::getf(float defaultValue) {
    if (remain() <= 0) return defaultValue;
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
            if (!passOverOther()) return defaultValue;
            break;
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
