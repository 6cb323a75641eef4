// "/auralith/..." on the NRT gateway, and the acknowledgements the control namespaces share.

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "native/AuralithEngine.h"
#include "native/EngineControl.h"
#include "native/OscEgress.h"
#include "osc-codec/osc_codec.h"

namespace osc = auralith_osc::osc;

namespace {

constexpr const char* kAuralithPrefix = "/auralith/";
constexpr uint32_t kMinCommandBytes = 20;
constexpr const char* kNoDeviceManagement =
    "device management is not available in this build of the server";

// Reads arguments in order by type: an expectation takes the next argument only when its type
// matches, otherwise it keeps its default and the next expectation meets the same argument.
class ArgCursor {
public:
    explicit ArgCursor(const osc::OscMessage& m) : args_(m.args) {}
    std::string string(std::string fallback) {
        if (auto* s = peek<osc::String>()) return advance(s->value);
        return fallback;
    }
    int32_t int32(int32_t fallback) {
        if (auto* i = peek<osc::Int>()) return advance(i->value);
        return fallback;
    }
    std::optional<float> float32() {
        if (auto* f = peek<osc::Float>()) return advance(f->value);
        return std::nullopt;
    }

private:
    template <class T>
    const T* peek() const {
        return next_ < args_.size() ? args_[next_].get<T>() : nullptr;
    }
    template <class V>
    V advance(V value) {
        ++next_;
        return value;
    }
    const std::vector<osc::OscArg>& args_;
    size_t next_ = 0;
};

// Encodes one reply and frames it to the caller; a reply larger than its buffer is abandoned.
void replyTo(OscEgress* egress, uint32_t callerId, size_t bufferBytes, std::string_view address,
             std::vector<osc::OscArg> args) {
    const std::vector<uint8_t> packet = osc::encode(address, args);
    if (packet.empty() || packet.size() > bufferBytes) return;
    egress->reply(callerId, packet.data(), static_cast<uint32_t>(packet.size()));
}

std::optional<osc::OscMessage> decodeMessage(const uint8_t* data, uint32_t length) {
    if (data == nullptr) return std::nullopt;
    return osc::decode(data, length);
}

}  // namespace

void ackSubscribeIfTokened(OscEgress* egress, uint32_t callerId, const uint8_t* data,
                           uint32_t length, const char* replyAddress) {
    if (egress == nullptr) return;
    const auto message = decodeMessage(data, length);
    if (!message) return;
    std::optional<int32_t> token;
    for (const osc::OscArg& arg : message->args) {
        if (auto* i = arg.get<osc::Int>()) token = i->value;
    }
    if (token) replyTo(egress, callerId, 96, replyAddress, {osc::Int{*token}});
}

void replyControlUnavailable(OscEgress* egress, uint32_t callerId, const uint8_t* data,
                             uint32_t length, const char* reason) {
    if (egress == nullptr) return;
    const auto message = decodeMessage(data, length);
    if (!message) return;
    replyTo(egress, callerId, 1024, "/fail", {osc::String{message->address}, osc::String{reason}});
}

bool EngineControl::handleAuralithCommand(const DrainCallCtx& context, const uint8_t* data,
                                          uint32_t length) {
    if (length < kMinCommandBytes || engine == nullptr || egress == nullptr) return false;
    try {
        const auto message = decodeMessage(data, length);
        if (!message || message->address.rfind(kAuralithPrefix, 0) != 0) return false;
        const std::string& address = message->address;
        const uint32_t caller = context.callerId;
        ArgCursor args(*message);

        if (address == "/auralith/notify") {
            egress->subscribeCaller(caller);
            replyTo(egress, caller, 128, "/auralith/notify.reply",
                    {osc::Int{1}, osc::String{"0.71.0"}});
            engine->snapshotStateTo(caller);
        } else if (address == "/auralith/notify/unregister") {
            egress->unsubscribeCaller(caller);
        } else if (address == "/auralith/notify/clear") {
            egress->clearSubscribers();
        } else if (address == "/auralith/summary") {
            const std::string text = "\nv0.71 Ready...";
            egress->debug(text.data(), static_cast<uint32_t>(text.size()));
        } else if (address == "/auralith/devices/list" || address == "/auralith/devices/current" ||
                   address == "/auralith/devices/switch" ||
                   address == "/auralith/devices/reopen" ||
                   address == "/auralith/devices/report" || address == "/auralith/devices/mode" ||
                   address == "/auralith/drivers/list" || address == "/auralith/drivers/switch" ||
                   address == "/auralith/inputs/enable") {
            replyTo(egress, caller, 1024, "/fail",
                    {osc::String{address}, osc::String{kNoDeviceManagement}});
        } else if (address == "/auralith/record/start") {
            const std::string path = args.string("");
            const std::string format = args.string("wav");
            const int32_t bits = args.int32(24);
            const RecordResult r = engine->startRecording(path, format, bits);
            if (r.ok)
                replyTo(egress, caller, 1024, "/auralith/record/start.reply",
                        {osc::Int{1}, osc::String{r.path}});
            else
                replyTo(egress, caller, 1024, "/auralith/record/start.reply",
                        {osc::Int{0}, osc::String{r.error}});
        } else if (address == "/auralith/record/stop") {
            const RecordResult r = engine->stopRecording();
            if (r.ok)
                replyTo(egress, caller, 1024, "/auralith/record/stop.reply",
                        {osc::Int{1}, osc::String{r.path}});
            else
                replyTo(egress, caller, 1024, "/auralith/record/stop.reply",
                        {osc::Int{0}, osc::String{r.error}});
        } else if (address == "/auralith/clock/offset") {
            if (auto seconds = args.float32()) engine->setClockOffset(*seconds);
        } else {
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return false;
    }
}

bool EngineControl::handleLinkCommand(const DrainCallCtx& context, const uint8_t* data,
                                      uint32_t length) {
    const auto message = decodeMessage(data, length);
    if (!message) return false;
    if (message->address == "/clock/notify/subscribe") {
        if (egress) egress->subscribeCallerToLinkNotify(context.callerId);
        ackSubscribeIfTokened(egress, context.callerId, data, length,
                              "/clock/notify/subscribe.reply");
        return true;
    }
    replyControlUnavailable(egress, context.callerId, data, length,
                            "clock commands are not available in this build of the server");
    return true;
}

bool answerUnavailableNamespace(OscEgress* egress, const DrainCallCtx& context, const uint8_t* data,
                                uint32_t length, const char* prefix, const char* reason) {
    const auto message = decodeMessage(data, length);
    if (!message) return false;
    const std::string subscribe = std::string(prefix) + "notify/subscribe";
    if (message->address == subscribe) {
        ackSubscribeIfTokened(egress, context.callerId, data, length,
                              (subscribe + ".reply").c_str());
        return true;
    }
    replyControlUnavailable(egress, context.callerId, data, length, reason);
    return true;
}
