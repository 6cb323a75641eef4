// "/auralith/..." on the NRT gateway, and the acknowledgements the control namespaces share.

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ControlArgs.h"
#include "native/ControlledEngine.h"
#include "native/devices/DeviceTransport.h"
#include "native/control/EngineControl.h"
#include "native/transport/OscEgress.h"
#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"
#include "synth/common/ReplyText.h"

namespace osc = auralith_osc::osc;

namespace {

constexpr const char* kAuralithPrefix = "/auralith/";
constexpr uint32_t kMinCommandBytes = 20;
constexpr int32_t kMaxUdpPort = 65535;

// Encodes one reply and frames it to the caller. A reply that carries a client's path, or a
// reason quoting one, can outgrow its buffer: its longest text then loses its middle (cutMiddleToFit)
// and the client waiting for the reply hears it. Only a reply with nothing to cut is abandoned.
void replyTo(OscEgress* egress, uint32_t callerId, size_t bufferBytes, std::string_view address,
             std::vector<osc::OscArg> args) {
    std::vector<uint8_t> packet = osc::encode(address, args);
    while (packet.size() > bufferBytes) {
        osc::String* longest = nullptr;
        for (osc::OscArg& arg : args) {
            auto* text = std::get_if<osc::String>(&arg.value);
            if (text != nullptr && (longest == nullptr || text->value.size() > longest->value.size())) longest = text;
        }
        if (longest == nullptr || longest->value.size() <= kCut.size()) return;
        // Four more bytes than the excess: the string's padding can grow by up to three.
        const size_t excess = packet.size() - bufferBytes + 4;
        longest->value = cutMiddleToFit(longest->value, longest->value.size() > excess ? longest->value.size() - excess : 0);
        packet = osc::encode(address, args);
    }
    if (packet.empty()) return;
    egress->reply(callerId, packet.data(), static_cast<uint32_t>(packet.size()));
}

constexpr const char* kSyntheticDefault = "System Default";

// Changing the inputs of the open output pins that output; when the change fails, the mode it
// had stays in force.
SwapResult enableInputsOnCurrentOutput(ControlledEngine* engine, int count) {
    const std::string previousMode = engine->deviceMode();
    const CurrentDeviceInfo current = engine->currentDevice();
    if (!current.outputName.empty()) engine->forceDeviceMode(current.outputName);
    SwapResult r = engine->enableInputChannels(count);
    if (!r.ok) engine->forceDeviceMode(previousMode);
    return r;
}

}  // namespace

void ackSubscribeIfTokened(OscEgress* egress, uint32_t callerId, const uint8_t* data,
                           uint32_t length, const char* replyAddress) {
    if (egress == nullptr) return;
    const auto message = decodeControlMessage(data, length);
    if (!message || message->args.empty()) return;
    if (const auto token = osc::number_as_int32(message->args.back())) {
        replyTo(egress, callerId, 96, replyAddress, {osc::Int{*token}});
    }
}

bool refuseSubscribeToken(OscEgress* egress, uint32_t callerId, const uint8_t* data, uint32_t length) {
    const auto message = decodeControlMessage(data, length);
    if (!message) return false;
    const auto refusal = osc::refuse_non_numbers(message->args, 0, message->args.size());
    if (!refusal) return false;
    replyRefusal(egress, callerId, message->address, *refusal);
    return true;
}

void replyRefusal(OscEgress* egress, uint32_t callerId, std::string_view address, const std::string& reason,
                  std::optional<int32_t> requestId) {
    if (egress == nullptr) return;
    const std::vector<uint8_t> packet = osc::encode_refusal(address, reason, requestId);
    egress->reply(callerId, packet.data(), static_cast<uint32_t>(packet.size()));
}

bool EngineControl::handleAuralithCommand(const DrainCallCtx& context, const uint8_t* data,
                                          uint32_t length) {
    if (length < kMinCommandBytes || engine == nullptr || egress == nullptr) return false;
    try {
        const auto message = decodeControlMessage(data, length);
        if (!message || message->address.rfind(kAuralithPrefix, 0) != 0) return false;
        const std::string& address = message->address;
        const uint32_t caller = context.callerId;
        ControlArgCursor args(*message);

        if (address == "/auralith/notify") {
            egress->subscribe(SubscriptionCategory::Notify, caller);
            replyTo(egress, caller, 128, "/auralith/notify.reply",
                    {osc::Int{1}, osc::String{"0.71.0"}});
            engine->snapshotStateTo(caller);
        } else if (address == "/auralith/notify/unregister") {
            egress->unsubscribe(SubscriptionCategory::Notify, caller);
        } else if (address == "/auralith/notify/clear") {
            egress->clearSubscribers();
        } else if (address == "/auralith/summary") {
            const std::string text = "\nv0.71 Ready...";
            egress->debug(text.data(), static_cast<uint32_t>(text.size()));
        } else if (address == "/auralith/devices/list") {
            // Scanning drivers can take long, and one that does not answer (a JACK server that is
            // stopped) as long as it likes: the scan runs beside the gateway, which keeps carrying
            // every other reply meanwhile, and the answer comes within a moment all the same.
            engine->listDevicesPromptly([egress = egress, caller](const std::vector<DeviceInfo>& devices) {
                for (const DeviceInfo& d : devices) {
                    if (corvel::device::isWirelessTransport(d.transportType)) continue;
                    std::vector<osc::OscArg> row = {osc::String{d.name}, osc::String{d.typeName},
                                                    osc::Int{d.outputChannels}, osc::Int{d.inputChannels}};
                    for (double rate : d.sampleRates) row.emplace_back(osc::Float{static_cast<float>(rate)});
                    replyTo(egress, caller, 4096, "/auralith/devices/list.reply", std::move(row));
                }
                replyTo(egress, caller, 256, "/auralith/devices/list.done", {});
            });
        } else if (address == "/auralith/devices/current") {
            // Answered here, at once: a switch or a recovery may wait long on a device that does
            // not answer (a JACK server that is stopped), and the device is then told as it was
            // before it began.
            const CurrentDeviceInfo d = engine->currentDeviceAtOnce();
            replyTo(egress, caller, 1024, "/auralith/devices/current.reply",
                    {osc::String{d.outputName}, osc::String{d.typeName},
                     osc::Float{static_cast<float>(d.sampleRate)}, osc::Int{d.bufferSize},
                     osc::Int{d.activeOutputChannels}, osc::Int{d.activeInputChannels}});
        } else if (address == "/auralith/devices/switch") {
            const std::string output = args.take<osc::String>().value_or("");
            const auto rate = static_cast<float>(args.takeNumber().value_or(0.0));
            const int32_t buffer = args.takeInt().value_or(0);
            const std::string input = args.take<osc::String>().value_or("");
            if (const auto refusal = args.refusal()) {
                replyTo(egress, caller, 1024, "/auralith/devices/switch.reply", {osc::Int{0}, osc::String{*refusal}});
                return true;
            }
            // Whatever waits on the device (the swap gate, a listing, a switch) runs on the device
            // worker, so that the gateway keeps carrying every other reply meanwhile; what the
            // request is refused for is known without waiting, and answered before anything is
            // scheduled. The worker may be busy for long (a recovery waiting on a JACK server that
            // is stopped), so every request is answered here: refused, or 1, and it ends in
            // "switch.done" as a scheduled switch does, also when the default is already followed.
            const auto refused = [engine = engine, egress = egress, caller](const std::string& out,
                                                                            const std::string& in, float r, int32_t b) {
                const std::string refusal = engine->refuseSwitchRequest(out, in, r, b);
                if (!refusal.empty()) {
                    replyTo(egress, caller, 1024, "/auralith/devices/switch.reply",
                            {osc::Int{0}, osc::String{refusal}});
                }
                return !refusal.empty();
            };
            const auto accepted = [egress = egress, caller] {
                replyTo(egress, caller, 128, "/auralith/devices/switch.reply", {osc::Int{1}});
            };
            const auto finished = [engine = engine, output, input](const SwapResult& r) {
                engine->sendSwitchDone(r, output, input);
                if (r.ok) engine->sendDeviceReport();
            };
            const auto followSystemDefault = [engine = engine, finished] { finished(engine->followSystemDefault()); };
            // The input "__none__" keeps (and pins) the current output and switches its inputs off.
            // Inputs already off need no switch, whose result would name the output: the answer
            // names the one in use all the same, as "/auralith/devices/current" does.
            const auto switchInputsOff = [engine = engine, finished] {
                SwapResult r = enableInputsOnCurrentOutput(engine, 0);
                if (r.ok && r.outputDevice.empty()) r.outputDevice = engine->currentDevice().outputName;
                finished(r);
            };
            const auto scheduleSwitch = [engine = engine, egress = egress, caller, output, input, rate, buffer] {
                const std::string refusal = engine->scheduleDeviceSwitch(output, input, rate, buffer);
                if (refusal.empty()) {
                    replyTo(egress, caller, 128, "/auralith/devices/switch.reply", {osc::Int{1}});
                } else {
                    replyTo(egress, caller, 1024, "/auralith/devices/switch.reply",
                            {osc::Int{0}, osc::String{refusal}});
                }
            };
            if (output == "__system__" || output == kSyntheticDefault) {
                // Only what any switch is refused for (a headless engine) is known here.
                if (refused({}, {}, 0.0f, 0)) return true;
                accepted();
                engine->postDeviceTask([engine = engine, followSystemDefault, switchInputsOff, finished, output,
                                        input, rate, buffer] {
                    // The synthetic entry, unless the current driver has a real device of that name.
                    if (output == "__system__" || engine->isSyntheticDefaultPick(kSyntheticDefault)) {
                        followSystemDefault();
                    } else if (const std::string refusal = engine->refuseSwitchRequest(output, input, rate, buffer);
                               !refusal.empty()) {
                        SwapResult r;
                        r.error = refusal;
                        finished(r);
                    } else if (input == "__none__") {
                        switchInputsOff();
                    } else {
                        // Performed as a switch to that device: it ends in its own "switch.done".
                        engine->scheduleDeviceSwitch(output, input, rate, buffer);
                    }
                });
            } else if (refused(output, input, rate, buffer)) {
                return true;
            } else if (input == "__none__") {
                accepted();
                engine->postDeviceTask(switchInputsOff);
            } else {
                scheduleSwitch();
            }
        } else if (address == "/auralith/devices/reopen") {
            std::string reason;
            const bool accepted = engine->requestAudioRecovery(reason);
            replyTo(egress, caller, 512, "/auralith/devices/reopen.reply",
                    {osc::Int{accepted ? 1 : 0}, osc::String{reason}});
        } else if (address == "/auralith/devices/report") {
            const int32_t port = args.takeInt().value_or(0);
            if (const auto refusal = args.refusal()) {
                replyTo(egress, caller, 1024, "/auralith/devices/report.reply", {osc::Int{0}, osc::String{*refusal}});
                return true;
            }
            if (port > kMaxUdpPort) {
                // No datagram can reach it: it would only hold one of the subscriber places.
                replyTo(egress, caller, 1024, "/auralith/devices/report.reply",
                        {osc::Int{0}, osc::String{"port " + std::to_string(port) + " out of range (1 to 65535)"}});
                return true;
            }
            if (port >= 1) {
                egress->subscribeNotifyPort(port);
            } else {
                egress->subscribe(SubscriptionCategory::Notify, caller);
            }
            engine->postDeviceTask([engine = engine] { engine->sendDeviceReport(); });
        } else if (address == "/auralith/devices/mode") {
            const std::string mode = args.take<osc::String>().value_or("");
            engine->postDeviceTask([engine = engine, egress = egress, caller, mode] {
                const std::string error = engine->setDeviceMode(mode);
                const std::string now = engine->deviceMode();
                if (error.empty()) {
                    replyTo(egress, caller, 1024, "/auralith/devices/mode.reply", {osc::String{now}, osc::Int{1}});
                } else {
                    replyTo(egress, caller, 1024, "/auralith/devices/mode.reply",
                            {osc::String{now}, osc::Int{0}, osc::String{error}});
                }
            });
        } else if (address == "/auralith/drivers/list") {
            engine->listDriversPromptly([egress = egress, caller](const std::string& current,
                                                                  const std::vector<std::string>& drivers) {
                std::vector<osc::OscArg> reply = {osc::String{current}};
                for (const std::string& d : drivers) reply.emplace_back(osc::String{d});
                replyTo(egress, caller, 4096, "/auralith/drivers/list.reply", std::move(reply));
            });
        } else if (address == "/auralith/drivers/switch") {
            const std::string driver = args.take<osc::String>().value_or("");
            engine->postDeviceTask([engine = engine, egress = egress, caller, driver] {
                const SwapResult r = engine->switchDriver(driver);
                if (r.ok) {
                    replyTo(egress, caller, 1024, "/auralith/drivers/switch.reply",
                            {osc::Int{1}, osc::String{engine->currentDriver()},
                             osc::Float{static_cast<float>(r.sampleRate)}, osc::Int{r.bufferSize}});
                    engine->sendDeviceReport();
                } else {
                    replyTo(egress, caller, 1024, "/auralith/drivers/switch.reply",
                            {osc::Int{0}, osc::String{r.error}});
                }
            });
        } else if (address == "/auralith/inputs/enable") {
            const int32_t count = args.takeInt().value_or(0);
            if (const auto refusal = args.refusal()) {
                replyTo(egress, caller, 1024, "/auralith/inputs/enable.reply", {osc::Int{0}, osc::String{*refusal}});
                return true;
            }
            engine->postDeviceTask([engine = engine, egress = egress, caller, count] {
                const SwapResult r = enableInputsOnCurrentOutput(engine, count);
                if (r.ok) {
                    // The count in use: a request beyond the device's inputs opens them all.
                    replyTo(egress, caller, 1024, "/auralith/inputs/enable.reply",
                            {osc::Int{1}, osc::Int{engine->currentDevice().activeInputChannels}});
                    engine->sendDeviceReport();
                } else {
                    replyTo(egress, caller, 1024, "/auralith/inputs/enable.reply",
                            {osc::Int{0}, osc::String{r.error}});
                }
            });
        } else if (address == "/auralith/record/start") {
            const std::string path = args.take<osc::String>().value_or("");
            const std::string format = args.take<osc::String>().value_or("wav");
            const int32_t bits = args.takeInt().value_or(24);
            if (const auto refusal = args.refusal()) {
                replyTo(egress, caller, 1024, "/auralith/record/start.reply", {osc::Int{0}, osc::String{*refusal}});
                return true;
            }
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
            const auto seconds = args.takeNumber();
            if (const auto refusal = args.refusal()) {
                replyRefusal(egress, caller, address, *refusal);
                return true;
            }
            if (seconds) engine->setClockOffset(*seconds);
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
