#pragma once

// Builds one OSC packet in a fixed buffer that lives where the builder lives (on the stack for
// replies). Anything that would not fit throws std::runtime_error("buffer overflow") before a
// byte is written, so a reply is either whole or not sent.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

template <size_t N>
struct al_packet {
    static_assert(N % 4 == 0, "OSC packets are made of 32-bit words");

    char* wrpos;
    char* endpos;
    char* tagwrpos;
    char* tagendpos;  // end of the room reserved by maketags
    char buf[N];

    al_packet() { reset(); }
    al_packet(const al_packet&) = delete;
    al_packet& operator=(const al_packet&) = delete;

    void reset() {
        wrpos = buf;
        endpos = buf + N;
        tagwrpos = nullptr;
        tagendpos = nullptr;
    }

    // Lowers the capacity to `bytes` (whole words, never above N): what would not fit the room
    // that is left overflows as it would past the end of the buffer.
    void limit(size_t bytes) {
        const size_t words = bytes & ~size_t{3};
        endpos = buf + (words < N ? words : N);
    }

    char* data() { return buf; }
    int size() const { return static_cast<int>(wrpos - buf); }

    // The text, NUL-terminated and zero-filled to a multiple of 4 bytes.
    void adds(const char* text) { adds(text, std::strlen(text)); }
    void adds(const char* text, size_t len) {
        size_t padded = (len + 4) & ~size_t{3};
        char* at = reserve(padded);
        std::memcpy(at, text, len);
        std::memset(at + len, 0, padded - len);
    }

    // Room for n tag letters (',' included) and at least one NUL, zero-filled.
    void maketags(int n) {
        if (n < 0) overflow();
        size_t padded = (static_cast<size_t>(n) + 4) & ~size_t{3};
        char* at = reserve(padded);
        std::memset(at, 0, padded);
        tagwrpos = at;
        tagendpos = at + n;
    }

    void addtag(char letter) {
        if (!tagwrpos || tagwrpos >= tagendpos) overflow();
        *tagwrpos++ = letter;
    }

    void addi(int32_t value) { putWord(static_cast<uint32_t>(value)); }

    void addf(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        putWord(bits);
    }

    void addd(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        addh(bits);
    }

    // A 64-bit value, high word first.
    void addh(uint64_t value) {
        if (static_cast<size_t>(endpos - wrpos) < 8) overflow();
        putWord(static_cast<uint32_t>(value >> 32));
        putWord(static_cast<uint32_t>(value));
    }

    // Length, the bytes, zero fill to a multiple of 4 bytes.
    void addb(const void* bytes, int32_t length) {
        if (length < 0) overflow();
        size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
        if (static_cast<size_t>(endpos - wrpos) < 4 + padded) overflow();
        putWord(static_cast<uint32_t>(length));
        char* at = reserve(padded);
        if (length) std::memcpy(at, bytes, static_cast<size_t>(length));
        std::memset(at + length, 0, padded - static_cast<size_t>(length));
    }

private:
    [[noreturn]] static void overflow() { throw std::runtime_error("buffer overflow"); }

    char* reserve(size_t bytes) {
        if (static_cast<size_t>(endpos - wrpos) < bytes) overflow();
        char* at = wrpos;
        wrpos += bytes;
        return at;
    }

    void putWord(uint32_t word) {
        char* at = reserve(4);
        at[0] = static_cast<char>(word >> 24);
        at[1] = static_cast<char>(word >> 16);
        at[2] = static_cast<char>(word >> 8);
        at[3] = static_cast<char>(word);
    }
};

// Capacities of the core's reply packets.
constexpr size_t kReplyPacketSize = 8192;
constexpr size_t kQueryReplyPacketSize = 65516;
