#include "ControlArgs.h"

#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"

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

const ControlArg* ControlArgCursor::takeNumberArg() {
    if (atEnd()) return nullptr;
    if (osc::number_value(args_[next_])) return &args_[next_++];
    if (!passedOver_) passedOver_ = next_;
    return nullptr;
}

std::optional<double> ControlArgCursor::takeNumber() {
    const ControlArg* arg = takeNumberArg();
    return arg != nullptr ? osc::number_value(*arg) : std::nullopt;
}

std::optional<int32_t> ControlArgCursor::takeInt() {
    const ControlArg* arg = takeNumberArg();
    return arg != nullptr ? osc::number_as_int32(*arg) : std::nullopt;
}

std::optional<std::string> ControlArgCursor::refusal() const {
    // An argument passed over is still unread while the cursor has not moved beyond it.
    std::optional<size_t> index = refused_;
    if (passedOver_ && next_ <= *passedOver_ && (!index || *passedOver_ < *index)) index = passedOver_;
    if (!index) return std::nullopt;
    return osc::not_a_number_reason(*index, args_[*index]);
}

const ControlArg* ControlArgCursor::nextNumber(bool flags) {
    const size_t index = next_;
    const ControlArg* arg = next();
    if (arg == nullptr || osc::number_value(*arg) || (flags && arg->is<osc::Bool>())) return arg;
    if (!refused_) refused_ = index;
    return nullptr;
}

int32_t argInt(ControlArgCursor& args, int32_t fallback) {
    const ControlArg* arg = args.nextNumber(false);
    return arg != nullptr ? *osc::number_as_int32(*arg) : fallback;
}

bool argBool(ControlArgCursor& args, bool fallback) {
    const ControlArg* arg = args.nextNumber(true);
    if (arg == nullptr) return fallback;
    if (const auto* b = arg->get<osc::Bool>()) return b->value;
    // Read as every whole number is: 0.5 and -0.5 are 0, and so is NaN, so neither turns a flag on.
    return *osc::number_as_int32(*arg) != 0;
}
