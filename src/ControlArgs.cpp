#include "ControlArgs.h"

#include <cmath>
#include <limits>

#include "osc-codec/osc_codec.h"

namespace osc = auralith_osc::osc;

std::optional<ControlMessage> decodeControlMessage(const uint8_t* data, uint32_t length) {
    if (data == nullptr) return std::nullopt;
    if (auto message = osc::decode(data, length)) return message;
    // A message that ends with its padded address is one without arguments whose sender left
    // out the empty type-tag string, as older clients do.
    auto address = osc::read_string(osc::Bytes(data, length));
    if (!address || !address->rest.empty() || address->text.empty() || address->text[0] != '/') {
        return std::nullopt;
    }
    return ControlMessage{std::move(address->text), {}};
}

std::optional<int32_t> lastArgumentInt32(const ControlMessage& message) {
    if (message.args.empty()) return std::nullopt;
    if (const auto* i = message.args.back().get<osc::Int>()) return i->value;
    return std::nullopt;
}

int32_t argInt(ControlArgCursor& args, int32_t fallback) {
    const ControlArg* arg = args.next();
    if (arg == nullptr) return fallback;
    if (const auto* i = arg->get<osc::Int>()) return i->value;
    if (const auto* h = arg->get<osc::Long>()) return static_cast<int32_t>(static_cast<uint32_t>(h->value));
    if (const auto* f = arg->get<osc::Float>()) {
        const bool fits = std::isfinite(f->value) && f->value > -2147483904.0f && f->value < 2147483648.0f;
        return fits ? static_cast<int32_t>(f->value) : std::numeric_limits<int32_t>::min();
    }
    return fallback;
}

bool argBool(ControlArgCursor& args, bool fallback) {
    const ControlArg* arg = args.next();
    if (arg == nullptr) return fallback;
    if (const auto* b = arg->get<osc::Bool>()) return b->value;
    if (const auto* i = arg->get<osc::Int>()) return i->value != 0;
    if (const auto* f = arg->get<osc::Float>()) return f->value != 0.0f;  // NaN != 0
    return fallback;
}
