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
#include <string>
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
//
// Numbers: wherever a command reads a number it takes one of any number type ('i', 'h', 'f',
// 'd'), since clients differ in the type they send for it. An argument of another type there is
// a mistake, and the command refuses itself with refusal() before it changes anything; only an
// absent argument takes the command's default.
class ControlArgCursor {
public:
    explicit ControlArgCursor(const ControlMessage& message) : args_(message.args) {}

    bool atEnd() const { return next_ >= args_.size(); }
    // The next argument, without moving; null at the end.
    const ControlArg* peek() const { return atEnd() ? nullptr : &args_[next_]; }
    // The next argument, moving past it; null at the end.
    const ControlArg* next() { return atEnd() ? nullptr : &args_[next_++]; }

    // The value of the next argument when it is a `T` (an osc-codec argument type such as
    // `auralith_osc::osc::String`); the cursor moves past it only then.
    template <class T>
    auto take() -> std::optional<std::remove_cvref_t<decltype(T::value)>> {
        const T* arg = atEnd() ? nullptr : args_[next_].get<T>();
        if (arg == nullptr) return std::nullopt;
        ++next_;
        return arg->value;
    }

    // The next argument as a number, moving past it only when it is one; nothing otherwise.
    // The optional arguments of "/auralith/" commands are read this way: a string where a
    // number could stand is left for the string the command reads after it ("/auralith/devices/
    // switch" "" "__none__"), and it is refused only when nothing takes it.
    std::optional<double> takeNumber();
    // The same, as a whole number (truncated toward zero, held within the int32 range).
    std::optional<int32_t> takeInt();

    // Why the command is refused: a non-number where a number belongs that no later reading took.
    std::optional<std::string> refusal() const;

private:
    friend int32_t argInt(ControlArgCursor& args, int32_t fallback);
    friend bool argBool(ControlArgCursor& args, bool fallback);
    // Moves past the next argument as one that must be a number, or T/F when `flags` allows them.
    const ControlArg* nextNumber(bool flags);
    // The next argument when it is a number, moving past it; otherwise it stays, passed over.
    const ControlArg* takeNumberArg();

    std::span<const ControlArg> args_;
    size_t next_ = 0;
    // The first non-number met where a number belongs: `refused_` when the reader moved past it,
    // `passedOver_` when it left it for a later reading.
    std::optional<size_t> refused_;
    std::optional<size_t> passedOver_;
};

// The readers of the bridges' own commands: each takes the next argument with a default and moves
// past it, whatever its type (at the end it gives the default and stays). Any number type reads
// (as auralith_osc::osc::number_as_int32 converts it); an argument of another type gives the
// default and makes refusal() name it.
int32_t argInt(ControlArgCursor& args, int32_t fallback);
// 'T' and 'F', or a number read as a whole number (a fraction truncated toward zero, NaN 0):
// non-zero is true.
bool argBool(ControlArgCursor& args, bool fallback);
