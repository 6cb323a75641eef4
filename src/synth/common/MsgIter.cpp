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

}  // namespace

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
    switch (currentTag()) {
        case 's': takeString(); return true;
        case 'b': takeBlob(&blobSize); return true;
        case 0: giveUp(); return false;
        default: return true;  // a tag without a value for this reader: no bytes consumed
    }
}

int32_t al_msg_iter::geti(int32_t defaultValue) {
    if (remain() <= 0) return defaultValue;
    if (!tags) {
        uint32_t word;
        return takeWord(&word) ? static_cast<int32_t>(word) : defaultValue;
    }
    int32_t value = defaultValue;
    uint32_t word;
    switch (currentTag()) {
        case 'i':
            if (takeWord(&word)) value = static_cast<int32_t>(word);
            break;
        case 'f':
            if (takeWord(&word)) {
                float f = WordAsFloat(word);
                // Out-of-range floats have no int32 value; clamp rather than convert undefinedly.
                if (f != f) value = 0;
                else if (f >= 2147483648.f) value = INT32_MAX;
                else if (f <= -2147483648.f) value = INT32_MIN;
                else value = static_cast<int32_t>(f);
            }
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
    uint32_t word, low;
    switch (currentTag()) {
        case 'f':
            if (takeWord(&word)) value = WordAsFloat(word);
            break;
        case 'i':
            if (takeWord(&word)) value = static_cast<float>(static_cast<int32_t>(word));
            break;
        case 'd':
            if (remain() < 8) {
                giveUp();
            } else if (takeWord(&word) && takeWord(&low)) {
                uint64_t bits = uint64_t{word} << 32 | low;
                double d;
                std::memcpy(&d, &bits, sizeof d);
                value = static_cast<float>(d);
            }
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
