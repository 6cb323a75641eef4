#pragma once

// Reader of the arguments of one OSC message, as command handlers see them. A message whose
// first byte is ',' is typed: its tags say what each argument is. Otherwise every argument is a
// 32-bit word. All values are big-endian.
//
// The bytes come from clients, so no read goes past endPos: a string without its terminator, a
// blob whose length runs past the end, or a value cut short reads as the default and ends the
// reading (readPos = endPos, no tag left); so do argument bytes that no tag describes. A tag
// string without its terminator leaves the message without readable arguments. Such a message is
// refused before any command reads it (shorterThanTags); the reader stays safe without that.
//
// Clients send a number in whichever of the four number types their language has ('i', 'f',
// 'd', 'h'), so both number reads take all four. An argument a read does not take is passed over
// whole, its bytes consumed by its type (an array with all its elements), so that it never shifts
// the arguments after it; a tag that is no OSC type has bytes of unknown length and ends the
// reading.

#include <cstddef>
#include <cstdint>

struct al_msg_iter {
    const char* data;     // start of the argument bytes
    const char* readPos;
    const char* endPos;   // data + size
    const char* tags;     // the letters after ',', or null for an untyped message
    int32_t size;
    int32_t tagIndex;

    al_msg_iter();
    al_msg_iter(int32_t size, const char* data);
    void init(int32_t size, const char* data);

    // Bytes not yet read.
    int32_t remain() const { return static_cast<int32_t>(endPos - readPos); }

    // Whether `count` more arguments are left to read: in a typed message, that many before the
    // end of the tags, each of an OSC type and with all its bytes (an array, brackets and elements,
    // is one argument); in an untyped message, that many words. Handlers loop on this, not on the
    // bytes left: a 'T', 'F', 'N' or 'I' has no bytes, yet is an argument like any other, and an
    // argument of unknown length ends the reading.
    bool hasArgs(int32_t count = 1) const;

    // The tag of the next argument; defaultTag for an untyped message, 0 after the last tag.
    char nextTag(char defaultTag = 'f') const;

    // 'i' as it is; 'f' and 'd' truncated toward zero and 'h' as it is, each held within the
    // int32 range (NaN reads 0); any other argument (a 'T', 'F', 'N' or 'I' too, also as the last
    // one) is passed over and gives the default.
    int32_t geti(int32_t defaultValue = 0);

    // 'f' as it is, 'i', 'd' and 'h' converted; any other argument is passed over and gives the
    // default.
    float getf(float defaultValue = 0.f);

    // Whether the next argument is a number that geti and getf read by its value ('i', 'f', 'd',
    // 'h'); true for every word of an untyped message.
    bool nextIsNumber() const {
        const char tag = nextTag('i');
        return tag == 'i' || tag == 'f' || tag == 'd' || tag == 'h';
    }

    // The bytes an argument of this type takes when they do not depend on its value: 4 for 'i',
    // 'f', 'c', 'r', 'm'; 8 for 'd', 'h', 't'; 0 for 'T', 'F', 'N', 'I', '[', ']'. -1 for a
    // string, a blob, and a tag that is no OSC type.
    static int32_t fixedSize(char tag);

    // Whether a message's argument bytes (`size` bytes at `data`, from its type tags on) hold less
    // than its type tags announce: a tag string without its end, a value cut short, a string
    // without its terminator or zero fill, a blob longer than what is left. Then `reason` (of
    // `reasonSize` bytes) says which argument lacks what. The tags are checked up to the first that
    // is no OSC type, whose length is unknown (the reading ends there). An untyped message is read
    // in words: one whose bytes end inside a word is taken as shorter too.
    static bool shorterThanTags(int32_t size, const char* data, char* reason, size_t reasonSize);

    // The text of an 's' argument (or of the next word group of an untyped message), and
    // readPos past its zero fill; null when the next argument is not a string or is malformed.
    const char* gets(const char* defaultValue = nullptr);

    // The bytes of a 'b' argument and their count in *outSize; null (and 0) when the next
    // argument is not a blob or is malformed.
    const char* getb(int32_t* outSize);

private:
    char currentTag() const { return tags ? tags[tagIndex] : 0; }
    void advanceTag() {
        if (tags && tags[tagIndex]) ++tagIndex;
    }
    bool takeWord(uint32_t* out);
    bool takeLong(uint64_t* out);
    const char* takeString();
    const char* takeBlob(int32_t* outSize);
    // Ends the reading: no byte and no tag is left.
    void giveUp();
    // Passes over an argument that a number reader gives the default for, its tags and bytes;
    // false when no tag is left, its length is unknown or its bytes are cut short, which ends the
    // reading.
    bool passOverOther();
};
