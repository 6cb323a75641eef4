// "/clock/..." on the NRT gateway: the core clock commands first, then the Link and Link Audio
// commands (visibility, peer name, publishing, inputs and sinks, reset, peers, notifications);
// any other "/clock/" address is answered "/clock/unsupported".

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "BridgeEntryPoints.h"
#include "ClockCoreCommands.h"
#include "ControlArgs.h"
#include "native/clock/AuralithClock.h"
#include "native/control/EngineControl.h"
#include "native/transport/OscEgress.h"
#include "osc-codec/osc_number.h"
#include "synth/common/ReplyText.h"

namespace {

// Also keeps the seven-byte prefix comparison in handleLinkCommand inside the packet.
constexpr uint32_t kMinLinkCommandBytes = 16;

// Argument `index` when it has the wanted type; any number type serves for a number.
class PositionalArgs {
public:
    // Only a reference is kept, so the message must outlive this object and the string pointers
    // that s() hands out.
    explicit PositionalArgs(const ControlMessage& m) : args_(m.args) {}
    const char* s(size_t index) const {
        const auto* a = at<auralith_osc::osc::String>(index);
        return a != nullptr ? a->value.c_str() : nullptr;
    }
    // The index is checked first, so a missing argument and one that is no number both come back
    // as nullopt, and each command decides what that means.
    std::optional<int32_t> i(size_t index) const {
        return index < args_.size() ? auralith_osc::osc::number_as_int32(args_[index]) : std::nullopt;
    }
    std::optional<double> f(size_t index) const {
        return index < args_.size() ? auralith_osc::osc::number_value(args_[index]) : std::nullopt;
    }

private:
    template <class T>
    const T* at(size_t index) const {
        return index < args_.size() ? args_[index].get<T>() : nullptr;
    }
    const std::vector<ControlArg>& args_;
};

// The commands of this table that read numbers: where they stand, and the reply that carries a
// refusal (none: "/fail"). A subscription carries nothing but its token, a number.
constexpr size_t kEveryArgument = SIZE_MAX;
// `first` and `count` delimit the arguments that must be numbers; the strings before them are left
// to the command's own checks.
struct NumberArguments {
    std::string_view address;
    size_t first;
    size_t count;
    const char* okReply;
};
// "/clock/audio/sink/add" takes a name, a bus and a channel count, so its row starts at 1 and
// covers 2 arguments. A new command that reads numbers needs a row here to get its refusal reason
// to the client; without one, a bad argument shows up only as nullopt from PositionalArgs.
constexpr NumberArguments kNumberArguments[] = {
    {"/clock/visibility", 0, 1, nullptr},
    {"/clock/audio/publish/set", 0, 1, nullptr},
    {"/clock/audio/input/add", 2, 1, "/clock/audio/input/add.reply"},
    {"/clock/audio/input/latency/set", 2, 1, "/clock/audio/input/latency/set.reply"},
    {"/clock/audio/sink/add", 1, 2, "/clock/audio/sink/add.reply"},
    {"/clock/notify/subscribe", 0, kEveryArgument, nullptr},
};

// OSC integers are signed 32-bit, so a counter of 3000000000 is sent as 2147483647 instead of
// turning negative.
osc::int32 clampedInt(uint64_t value) {
    return static_cast<osc::int32>(std::min<uint64_t>(value, 2147483647u));
}

// One reply in a buffer of `capacity` bytes; a reply that does not fit throws and is not sent.
class LinkReply {
public:
    LinkReply(size_t capacity, const char* address)
        : buffer_(capacity), out_(buffer_.data(), buffer_.size()) {
        out_ << osc::BeginMessage(address);
    }
    osc::OutboundPacketStream& args() { return out_; }
    // Closes the message, so it is called once, after the last argument.
    void sendTo(OscEgress* egress, uint32_t caller, bool toCaller = false) {
        out_ << osc::EndMessage;
        const auto* data = reinterpret_cast<const uint8_t*>(out_.Data());
        const auto size = static_cast<uint32_t>(out_.Size());
        if (toCaller)
            egress->sendToCaller(caller, data, size);
        else
            egress->reply(caller, data, size);
    }

private:
    // Must stay declared before the stream: members are initialised in declaration order, and the
    // stream writes into this storage.
    std::vector<char> buffer_;
    osc::OutboundPacketStream out_;
};

}  // namespace

// Passes a packet through the core clock commands, then the number check, then the chain of Link
// addresses. False means that the packet is not for this handler or that a setter lacked a usable
// argument; in both cases nothing is sent from here. routeTo discards the result, so a client
// learns of a failure only through a reply.
bool EngineControl::handleLinkCommand(const DrainCallCtx& context, const uint8_t* data,
                                      uint32_t length) {
    if (clock == nullptr || data == nullptr || length < kMinLinkCommandBytes ||
        std::memcmp(data, "/clock/", 7) != 0) {
        return false;
    }
    const uint32_t caller = context.callerId;
    // The sink tests egress itself because the core commands run even without one.
    const ClockReplyFn replySink = [this, caller](const uint8_t* bytes, uint32_t size) {
        if (egress) egress->reply(caller, bytes, size);
    };
    // The core commands have first claim: an address they handle never reaches the chain below.
    if (handleClockCoreOsc(*clock, data, length, replySink)) return true;
    // Without an egress the Link commands are skipped altogether, setters included, and the packet
    // still counts as handled.
    if (egress == nullptr) return true;

    const std::optional<ControlMessage> message = decodeControlMessage(data, length);
    if (!message) return true;
    try {
        const std::string_view address = message->address;
        const PositionalArgs args(*message);
        const std::optional<int32_t> requestId = lastArgumentInt32(*message);

        // Runs before the chain, so a refused command changes no state. Each address has one row
        // at most, hence the break once its arguments pass.
        for (const NumberArguments& n : kNumberArguments) {
            if (address != n.address) continue;
            const auto refusal = auralith_osc::osc::refuse_non_numbers(message->args, n.first, n.count);
            if (!refusal) break;
            if (n.okReply != nullptr) {
                // The reply has the command's usual shape, with 0 for failure, and adds the reason
                // as a second argument.
                LinkReply r(1024, n.okReply);
                r.args() << static_cast<osc::int32>(0) << refusal->c_str();
                r.sendTo(egress, caller);
            } else {
                replyRefusal(egress, caller, address, *refusal, requestId);
            }
            return true;
        }

        if (address == "/clock/visibility") {
            const auto v = args.i(0);
            // A number outside 0 to 2 passes the table's check, which looks only at the type, and
            // is dropped here without a reply.
            if (!v || *v < 0 || *v > 2) return false;
            clock->setLinkVisibility(*v);
        } else if (address == "/clock/visibility/get") {
            LinkReply r(128, "/clock/visibility.reply");
            r.args() << static_cast<osc::int32>(clock->getLinkVisibility());
            // The request id goes last, so a client that sent 7 gets the visibility followed by 7
            // and can match the answer to its question.
            if (requestId) r.args() << static_cast<osc::int32>(*requestId);
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/publish/set") {
            const auto on = args.i(0);
            if (!on) return false;
            clock->setLinkAudioPublish(*on != 0);
        } else if (address == "/clock/audio/publish/get") {
            LinkReply r(64, "/clock/audio/publish.reply");
            r.args() << static_cast<osc::int32>(clock->isLinkAudioPublishEnabled() ? 1 : 0);
            if (requestId) r.args() << static_cast<osc::int32>(*requestId);
            r.sendTo(egress, caller);
        } else if (address == "/clock/peer_name/set") {
            const char* name = args.s(0);
            if (name == nullptr) return false;
            clock->setPeerName(name);
        } else if (address == "/clock/peer_name/get") {
            // The name is a client's, of any length: the reply's 512 bytes carry at most 400 of it.
            const std::string name = cutMiddleToFit(clock->peerName(), 400);
            LinkReply r(512, "/clock/peer_name.reply");
            r.args() << name.c_str();
            if (requestId) r.args() << static_cast<osc::int32>(*requestId);
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/channels/get") {
            const auto rows = clock->listLinkAudioChannels();
            LinkReply r(8192, "/clock/audio/channels.reply");
            // The row count leads, and each row then adds four strings, so a reader can step
            // through the flat argument list.
            r.args() << clampedInt(rows.size());
            for (const auto& c : rows) {
                r.args() << c.channelId.c_str() << c.channelName.c_str() << c.peerId.c_str()
                         << c.peerName.c_str();
            }
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/input/add") {
            const char* peer = args.s(0);
            const char* channel = args.s(1);
            // A missing bus becomes -1, which is below any real bus index and so ends in a reply
            // of 0.
            const int32_t bus = args.i(2).value_or(-1);
            // Both limits are widened to signed 64 bits so that `count - 2` can go negative
            // instead of wrapping. With 128 buses, 126 is the highest start of a pair (126 and
            // 127) and 127 is refused; with a single bus the limit is -1 and nothing fits.
            const int64_t first = get_audio_first_private_bus_idx();
            const int64_t count = get_audio_bus_count();
            // Both buses of the pair must be private audio buses.
            const bool ok = count > 0 && bus >= first && static_cast<int64_t>(bus) <= count - 2 &&
                            peer != nullptr && channel != nullptr &&
                            clock->addLinkAudioInput(peer, channel, static_cast<uint32_t>(bus));
            LinkReply r(64, "/clock/audio/input/add.reply");
            r.args() << static_cast<osc::int32>(ok ? 1 : 0);
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/input/remove") {
            const char* peer = args.s(0);
            const char* channel = args.s(1);
            // No reply is sent, whether or not both names were given.
            if (peer != nullptr && channel != nullptr) clock->removeLinkAudioInput(peer, channel);
        } else if (address == "/clock/audio/input/clear") {
            clock->clearLinkAudioInputs();
        } else if (address == "/clock/audio/input/latency/set") {
            const char* peer = args.s(0);
            const char* channel = args.s(1);
            const auto seconds = args.f(2);
            // The comparison with 0.0 also turns away NaN, for which it is false. The clock is
            // called only once every argument has passed, and its own result decides between 1 and
            // 0.
            const bool ok = peer != nullptr && channel != nullptr && seconds && *seconds >= 0.0 &&
                            clock->setLinkAudioInputLatencySeconds(peer, channel, *seconds);
            LinkReply r(64, "/clock/audio/input/latency/set.reply");
            r.args() << static_cast<osc::int32>(ok ? 1 : 0);
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/sink/add") {
            const char* name = args.s(0);
            const int32_t bus = args.i(1).value_or(-1);
            const auto channels = args.i(2);
            // The sign checks stand before the casts, where -1 would otherwise become 4294967295.
            const bool ok = name != nullptr && bus >= 0 && channels && *channels > 0 &&
                            clock->addLinkAudioSink(name, static_cast<uint32_t>(bus),
                                                    static_cast<uint32_t>(*channels));
            LinkReply r(64, "/clock/audio/sink/add.reply");
            r.args() << static_cast<osc::int32>(ok ? 1 : 0);
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/sink/remove") {
            if (const char* name = args.s(0)) clock->removeLinkAudioSink(name);
        } else if (address == "/clock/audio/sinks/get") {
            const auto rows = clock->listLinkAudioSinks();
            LinkReply r(4096, "/clock/audio/sinks.reply");
            // Four values follow for each sink: name, bus, channels and whether its buffer is
            // available.
            r.args() << clampedInt(rows.size());
            for (const auto& s : rows) {
                r.args() << s.name.c_str() << clampedInt(s.bus) << clampedInt(s.channels)
                         << static_cast<osc::int32>(s.bufferAvailable ? 1 : 0);
            }
            r.sendTo(egress, caller);
        } else if (address == "/clock/audio/inputs/get") {
            const auto rows = clock->listLinkAudioInputs();
            // The buffer grows with the list: 3 inputs get 2560 bytes. The ten numbers of a row
            // take 50 bytes with their type tags, which leaves the rest of its 512 for the two
            // names.
            LinkReply r(512 * rows.size() + 1024, "/clock/audio/inputs.reply");
            r.args() << clampedInt(rows.size());
            for (const auto& in : rows) {
                // Twelve values per input, whose order is the wire format. The buffered time goes
                // out in milliseconds (0.25 s as 250), the latency at the end in seconds.
                r.args() << in.peerName.c_str() << in.channelName.c_str() << clampedInt(in.bus)
                         << clampedInt(in.sourceSampleRate) << clampedInt(in.sourceChannels)
                         << static_cast<float>(in.bufferedSeconds * 1000.0f)
                         << static_cast<osc::int32>(in.state) << clampedInt(in.overruns)
                         << clampedInt(in.lost) << clampedInt(in.received) << clampedInt(in.duplicates)
                         << static_cast<float>(in.latencySeconds);
            }
            r.sendTo(egress, caller);
        } else if (address == "/clock/reset") {
            // The visibility is read before Link is switched off, as it could not be recovered
            // afterwards. If it was already Off, it stays so.
            const int v = clock->getLinkVisibility();
            clock->setLinkVisibility(AuralithClock::Off);
            if (v != AuralithClock::Off) clock->setLinkVisibility(v);
        } else if (address == "/clock/notify/subscribe") {
            // A subscription whose arguments are not numbers has already been refused through the
            // table. The caller then gets the acknowledgement, if it sent a token, followed by the
            // current tempo and peer count, so it need not wait for a change to learn them.
            egress->subscribe(SubscriptionCategory::Link, caller);
            ackSubscribeIfTokened(egress, caller, data, length, "/clock/notify/subscribe.reply");
            {
                // The notifications use the caller-only send, so this snapshot is not passed on to
                // the other subscribers.
                LinkReply r(64, "/clock/notify/tempo");
                r.args() << clock->getBpm();
                r.sendTo(egress, caller, true);
            }
            LinkReply r(64, "/clock/notify/peers");
            r.args() << clampedInt(clock->numPeers());
            r.sendTo(egress, caller, true);
        } else if (address == "/clock/notify/unsubscribe") {
            egress->unsubscribe(SubscriptionCategory::Link, caller);
        } else if (address == "/clock/peers/get") {
            const auto rows = clock->listPeers();
            LinkReply r(32768, "/clock/peers.reply");
            // Seven values follow for each peer, the loopback flag being 1 or 0.
            r.args() << clampedInt(rows.size());
            for (const auto& p : rows) {
                r.args() << p.nodeId.c_str() << p.gateway.c_str()
                         << static_cast<osc::int32>(p.loopback ? 1 : 0) << p.measurementAddress.c_str()
                         << static_cast<osc::int32>(p.measurementPort) << p.audioAddress.c_str()
                         << static_cast<osc::int32>(p.audioPort);
            }
            r.sendTo(egress, caller);
        } else {
            // Uses the same sink as the core commands, so the answer goes to this caller.
            replyClockUnsupported(data, length, replySink);
        }
    } catch (const std::exception&) {
        // A list that outgrew its reply: handled, nothing sent.
    }
    return true;
}
