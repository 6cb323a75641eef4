#pragma once

// How every control handler ("/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/") reads the
// command it is given. The bytes come from outside, so they are decoded once, here, by the OSC
// codec, and the handlers read only what it decoded: a message whose type tags and payload do not
// agree (a tag without its argument, a blob or string running past the end, an unbalanced array,
// an unknown tag) is no command at all, and no reader ever looks past the end of the packet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "osc-codec/osc_value.h"

using ControlMessage = auralith_osc::osc::OscMessage;
using ControlArg = auralith_osc::osc::OscArg;

// The message in `data`; nothing when the codec refuses it (also for null data and bundles).
// A packet that holds only its padded address is a message without arguments (older clients
// leave out the empty type-tag string).
std::optional<ControlMessage> decodeControlMessage(const uint8_t* data, uint32_t length);

// The last argument when it is an int32 (the request id of the clock commands).
std::optional<int32_t> lastArgumentInt32(const ControlMessage& message);

// Reads a message's arguments in order.
class ControlArgCursor {
public:
    explicit ControlArgCursor(const ControlMessage& message) : args_(message.args) {}

    bool atEnd() const { return next_ >= args_.size(); }
    // The next argument, without moving; null at the end.
    const ControlArg* peek() const { return atEnd() ? nullptr : &args_[next_]; }
    // The next argument, moving past it; null at the end.
    const ControlArg* next() { return atEnd() ? nullptr : &args_[next_++]; }

    // The value of the next argument when it is a `T` (an osc-codec argument type such as
    // `auralith_osc::osc::Int`); the cursor moves past it only then.
    template <class T>
    auto take() -> std::optional<std::remove_cvref_t<decltype(T::value)>> {
        const T* arg = atEnd() ? nullptr : args_[next_].get<T>();
        if (arg == nullptr) return std::nullopt;
        ++next_;
        return arg->value;
    }

private:
    std::span<const ControlArg> args_;
    size_t next_ = 0;
};

// The readers of the bridges' own commands: each takes the next argument with a default and moves
// past it, whatever its type (at the end it gives the default and stays).
// 'i' as it is, 'h' its low 32 bits, 'f' truncated toward zero (out of range or NaN:
// -2147483648); any other type gives the default.
int32_t argInt(ControlArgCursor& args, int32_t fallback);
// 'T' and 'F', 'i' non-zero, 'f' non-zero (NaN counts as true); any other type gives the default.
bool argBool(ControlArgCursor& args, bool fallback);
