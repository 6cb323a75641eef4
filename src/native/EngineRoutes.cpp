// What the engine installs around the road of a command: the IN-ring ingest, the real-time sinks
// that move control commands to the gateway and flush scheduled families, the synthesis route's
// answer while there is no World, the egress hook, and the clock notifiers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "InRingDrain.h"
#include "OpenConnections.h"
#include "PacketDispatch.h"
#include "Scheduler.h"
#include "SharedWord.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "lanes/CallerEnds.h"
#include "lanes/IngressRing.h"
#include "lanes/Lanes.h"
#include "lanes/RingRecords.h"
#include "native/AuralithEngine.h"
#include "native/transport/ShmTransport.h"
#include "osc-codec/osc_codec.h"
#include "synth/common/AlLog.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

namespace osc = auralith_osc::osc;

namespace {

constexpr uint32_t kBufferFreedMinBytes = 28;
constexpr const char* kBufferFreedAddress = "/auralith/buffer/freed";

// The address of an OSC message (up to its first zero byte within the packet), or empty.
std::pair<const char*, size_t> addressOf(const uint8_t* data, size_t length) {
    if (length < 4 || data[0] != '/') return {nullptr, 0};
    const void* end = std::memchr(data, 0, length);
    if (end == nullptr) return {nullptr, 0};
    return {reinterpret_cast<const char*>(data),
            static_cast<size_t>(static_cast<const uint8_t*>(end) - data)};
}

uint32_t readBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr char kNoWorldReason[] = "no synthesis World is running";

// Ended callers waiting for room in the queue of ends (no World takes them); beyond this many the
// oldest are given up, and their notification places stay taken.
constexpr size_t kMostClosedCallersWaiting = 4096;

// The largest control command. An empty forward ring takes one this large wherever its reader
// stands: in front of the ring's end or, when the room there is too short, from the ring's start
// up to the reader.
constexpr uint32_t kLargestControlCommand = AuralithEngine::ForwardRing::kLargestCommand;
static_assert(AuralithEngine::ForwardRing::kSize >= 2 * (kLargestControlCommand + kRingHeaderSize) + 4,
              "an empty forward ring must take the largest control command wherever its reader stands");

bool isControlAddress(const char* address, size_t length) {
    static constexpr std::string_view kControlPrefixes[] = {"/auralith/", "/clock/", "/midi/",
                                                            "/gamepad/", "/osc/", "/sched/flush"};
    const std::string_view a(address, length);
    for (std::string_view prefix : kControlPrefixes) {
        if (a.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

using Messages = AuralithEngine::Messages;

// Calls `fail` with every message of a packet (its bytes and size): the message itself, or each
// element of a bundle, nested ones to a bounded depth. With Messages::Synthesis a control message
// sent alone is passed over (the gateway takes it); one inside a bundle is the World's, which
// refuses it.
template <typename Fail>
void forEachMessage(const uint8_t* data, size_t length, Messages which, int depth, Fail&& fail) {
    if (length >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
        if (depth >= 8) return;
        size_t at = 16;
        while (at + 4 <= length) {
            const uint32_t size = readBigEndian32(data + at);
            at += 4;
            if (size == 0 || size > length - at) return;
            forEachMessage(data + at, size, which, depth + 1, fail);
            at += size;
        }
        return;
    }
    // A command sent by its number (a zero byte, then the number) is a synthesis command too.
    const bool numbered = length >= 4 && data[0] == 0;
    const auto [address, addressLength] = addressOf(data, length);
    if (numbered ||
        (address != nullptr && (which == Messages::All || depth > 0 || !isControlAddress(address, addressLength)))) {
        fail(data, length);
    }
}

// How long a command waits for room in the IN ring. The audio thread takes 32 records a block, so
// a ring that a fast sender keeps full frees room within a block or two; a ring that stays full
// this long has an audio thread that takes nothing (stuck, or stopped by a device switch), and
// waiting longer would leave the connection, or every UDP client, unheard for as long.
constexpr auto kIngressWaitLimit = std::chrono::seconds(2);
constexpr char kIngressFullReason[] = "the command queue stayed full for 2 s";

}  // namespace

bool AuralithEngine::ingest(const uint8_t* data, uint32_t length, uint32_t callerId) {
    // Before the packet: a caller that left earlier must not hold a place this packet asks for.
    if (closedCallersWaiting.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(closedCallersLock);
        writeClosedCallers();
    }
    Taken taken = takeCommand(data, length, callerId);
    if (taken == Taken::NotWritten) taken = waitForIngressRoom(data, length, callerId);
    if (taken == Taken::AnswerWithoutWorld) {
        // Synthesis commands cannot wait for a World that may not come back soon (a failed
        // rebuild): the sender hears "/fail" at once.
        answerEachMessage(data, length, callerId, Messages::Synthesis, kNoWorldReason);
        return true;
    }
    if (taken == Taken::Forwarded) return true;
    const bool written = taken == Taken::IntoRing;
    if (metrics != nullptr) {
        if (written) {
            SharedWord_Add(metrics->packetsIn, 1);
            SharedWord_Add(metrics->bytesIn, length);
        } else {
            SharedWord_Add(metrics->messagesDropped, 1);
        }
    }
    if (!written) answerEachMessage(data, length, callerId, Messages::All, kIngressFullReason);
    return written;
}

void AuralithEngine::callerOpened(uint32_t callerId) { connection_opened(callerId); }

bool AuralithEngine::callerHasTimedPackets(uint32_t callerId) const { return g_scheduler.holdsEventsOf(callerId); }

AuralithEngine::Taken AuralithEngine::takeCommand(const uint8_t* data, uint32_t length, uint32_t callerId) {
    // The way is decided and the packet put on it in one hold of the lock that the switch holds
    // while it turns commands away from the World or back to it: a packet that found the World
    // taking commands is in the IN ring before the switch hands the ring on, and one that found
    // none is on the gateway's ring before the new World's audio thread forwards anything.
    const std::lock_guard<std::mutex> way(commandWayLock);
    if (!worldUp.load(std::memory_order_acquire)) {
        if (holdsSynthesisMessage(data, length)) return Taken::AnswerWithoutWorld;
        if (forwardWithoutWorld(data, length, callerId)) return Taken::Forwarded;
    }
    return al_ingress_write(data, length, callerId) ? Taken::IntoRing : Taken::NotWritten;
}

AuralithEngine::Taken AuralithEngine::waitForIngressRoom(const uint8_t* data, uint32_t length, uint32_t callerId) {
    // Only a full ring is waited for: a packet larger than the ring never fits, and one refused
    // for any other reason (no storage block, a damaged cursor) is not helped by waiting.
    if (::control == nullptr || data == nullptr || length == 0 ||
        length > kInRingSize - kRingHeaderSize - 4) {
        return Taken::NotWritten;
    }
    // The transport thread holds its reads while it waits here: a stream's sender is slowed by
    // its own flow control, datagrams wait in the socket's receive buffer. Once a wait has run out
    // with the ring's reader standing still, later packets do not wait again until it moves.
    const uint32_t tail = SharedWord_Load(::control->inTail);
    if (ingressStalledAtTail.load(std::memory_order_acquire) == static_cast<int64_t>(tail)) return Taken::NotWritten;
    const auto deadline = std::chrono::steady_clock::now() + kIngressWaitLimit;
    // A stop ends the wait: the transports are stopped first, and the stop waits for this thread.
    while (std::chrono::steady_clock::now() < deadline && !stopping.load()) {
        const uint32_t blocks = audioCallback.callbackCounter.load(std::memory_order_acquire);
        if (const Taken taken = takeCommand(data, length, callerId); taken != Taken::NotWritten) {
            ingressStalledAtTail.store(-1, std::memory_order_release);
            return taken;
        }
        audioCallback.waitForCallbackCounterChange(blocks, 10);
    }
    if (const Taken taken = takeCommand(data, length, callerId); taken != Taken::NotWritten) return taken;
    const uint32_t stillAt = SharedWord_Load(::control->inTail);
    ingressStalledAtTail.store(stillAt == tail ? static_cast<int64_t>(stillAt) : -1, std::memory_order_release);
    return Taken::NotWritten;
}

void AuralithEngine::callerClosed(uint32_t callerId) {
    // Once: a client found gone is found so by every notice and answer on its way to it. Told at
    // once, not when the audio thread takes the end, which may wait or be given up: a "/notify 1"
    // of it, however late it runs, registers nothing.
    if (!caller_ended(callerId)) return;
    std::lock_guard<std::mutex> lock(closedCallersLock);
    if (closedCallers.size() >= kMostClosedCallersWaiting) closedCallers.erase(closedCallers.begin());
    closedCallers.push_back(callerId);
    writeClosedCallers();
}

void AuralithEngine::writeClosedCallers() {
    // Also while a World is rebuilt: the queue keeps what it holds for the next World.
    size_t written = 0;
    while (written < closedCallers.size() && al_caller_end_write(closedCallers[written])) ++written;
    closedCallers.erase(closedCallers.begin(), closedCallers.begin() + static_cast<std::ptrdiff_t>(written));
    closedCallersWaiting.store(!closedCallers.empty(), std::memory_order_release);
}

namespace {

// Why a control command larger than the gateway takes is not run (`reason` holds 96 bytes).
void controlCommandTooLarge(char* reason, uint64_t length) {
    std::snprintf(reason, 96, "control command of %llu bytes: at most %u", static_cast<unsigned long long>(length),
                  kLargestControlCommand);
}

// Queues one control command for the gateway.
void appendForGateway(AuralithEngine* engine, AuralithEngine::ForwardRing& ring, uint32_t callerId,
                      const uint8_t* data, size_t length) {
    uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(length + kRingHeaderSize), 0, callerId};
    RingReserve result = RingReserve::NoRoom;
    if (length <= kLargestControlCommand) {
        AlSpinLockGuard guard(ring.lock);
        result = Ring_Append(ring.data, AuralithEngine::ForwardRing::kSize, &ring.head, &ring.tail,
                             &ring.sequence, header, 4, data, length, nullptr);
    }
    // A full ring drops the command but still reports it taken: it must not fall through to the
    // synthesis side, which would answer a control command it does not know. Its sender hears
    // that it was dropped.
    if (result != RingReserve::Ok) {
        if (engine->metrics != nullptr) SharedWord_Add(engine->metrics->messagesDropped, 1);
        if (callerId != 0) {
            char reason[96];
            if (length > kLargestControlCommand) {
                controlCommandTooLarge(reason, length);
            } else {
                std::snprintf(reason, sizeof reason, "control command queue full");
            }
            ReplyAddress reply;
            ring_reply(&reply, callerId);
            SendPacketFailure(&reply, reinterpret_cast<const char*>(data), static_cast<int32_t>(length), reason);
        }
    }
}

}  // namespace

bool nrtForwardSink(void* user, const void* ctx, const uint8_t* data, size_t length) {
    auto* engine = static_cast<AuralithEngine*>(user);
    const uint32_t callerId = ctx ? static_cast<const DrainCallCtx*>(ctx)->callerId : 0;
    appendForGateway(engine, engine->nrtForwardRing, callerId, data, length);
    return true;
}

bool schedFlushSink(void*, const void* ctx, const uint8_t* data, size_t length) {
    // A flush cut short flushes nothing, and its sender hears why, as for any command cut short.
    char reason[128];
    const auto* message = reinterpret_cast<const char*>(data);
    if (MessageCutShort(message, static_cast<int32_t>(length), reason, sizeof reason)) {
        const uint32_t callerId = ctx ? static_cast<const DrainCallCtx*>(ctx)->callerId : 0;
        if (callerId != 0) {
            ReplyAddress reply;
            ring_reply(&reply, callerId);
            SendPacketFailure(&reply, message, static_cast<int32_t>(length), reason);
        }
        return true;
    }
    al_sched_flush(data, length);
    return true;
}

bool AuralithEngine::holdsSynthesisMessage(const uint8_t* data, uint32_t length) {
    bool synthesis = false;
    forEachMessage(data, length, Messages::Synthesis, 0, [&](const uint8_t*, size_t) { synthesis = true; });
    return synthesis;
}

bool AuralithEngine::forwardWithoutWorld(const uint8_t* data, uint32_t length, uint32_t callerId) {
    if (!isForwardedControlCommand(data, length) || !initialised.load(std::memory_order_acquire)) return false;
    appendForGateway(this, nrtForwardRing, callerId, data, length);
    if (metrics != nullptr) {
        SharedWord_Add(metrics->packetsIn, 1);
        SharedWord_Add(metrics->bytesIn, length);
    }
    nrtGateway.wake();
    return true;
}

bool AuralithEngine::isForwardedControlCommand(const uint8_t* data, uint32_t length) const {
    const OscIngress::Route* route = rtIngress.routeFor(data, length);
    return route != nullptr && route->fn == nrtForwardSink;
}

void AuralithEngine::turnCommandsAwayFromWorld() {
    // Held across the hand-over: a packet sent later waits for it, and then goes the way without
    // a World, behind what was queued before it.
    const std::lock_guard<std::mutex> way(commandWayLock);
    worldUp.store(false, std::memory_order_release);
    if (::control == nullptr || shared_memory == nullptr) return;
    struct HandOver {
        AuralithEngine* engine;
        // What neither the gateway nor a "/fail" takes ("/sched/flush") waits for the next World,
        // as it did before.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> kept;
    } handOver{this, {}};
    InRingDrain_HandOver(
        ::control, shared_memory,
        [](void* user, const uint8_t* data, uint32_t size, uint32_t callerId, int32_t answered) {
            auto* h = static_cast<HandOver*>(user);
            AuralithEngine& engine = *h->engine;
            if (answered > 0) {
                // The World had begun to answer it "/fail" message by message: each message is
                // answered once, those it did not reach here.
                engine.answerRestOfPacket(data, size, callerId, answered, kDroppedWorldRebuilt);
            } else if (engine.isForwardedControlCommand(data, size)) {
                appendForGateway(&engine, engine.nrtForwardRing, callerId, data, size);
            } else if (engine.holdsSynthesisMessage(data, size)) {
                // As the World's own drain answers what a rebuild drops.
                engine.answerEachMessage(data, size, callerId, Messages::Synthesis, kDroppedWorldRebuilt);
            } else {
                h->kept.emplace_back(callerId, std::vector<uint8_t>(data, data + size));
            }
        },
        &handOver);
    for (const auto& [callerId, packet] : handOver.kept) {
        al_ingress_write(packet.data(), packet.size(), callerId);
    }
    nrtGateway.wake();
}

namespace {

// Hands `answer` a reply address that sends through the egress to `callerId`: answers given on a
// thread other than the audio thread. On a transport thread an answer that finds the NRT lane full
// waits for room (a cold switch parks the gateway that empties it) rather than be lost.
template <typename Answer>
void answerThroughEgress(OscEgress& egress, uint32_t callerId, Answer&& answer) {
    struct Sender {
        OscEgress* egress;
        uint32_t callerId;
    } sender{&egress, callerId};
    ReplyAddress reply{};
    reply.mReplyData = &sender;
    reply.mReplyFunc = [](ReplyAddress* address, char* packet, int size) {
        const auto* to = static_cast<const Sender*>(address->mReplyData);
        to->egress->reply(to->callerId, reinterpret_cast<const uint8_t*>(packet), static_cast<uint32_t>(size));
    };
    answer(&reply);
}

}  // namespace

void AuralithEngine::answerEachMessage(const uint8_t* data, uint32_t length, uint32_t callerId, Messages which,
                                       const char* reason) {
    if (callerId == 0) return;
    answerThroughEgress(egress, callerId, [&](ReplyAddress* reply) {
        // What "/schedule" carries is answered as that packet itself would be: its sender waits for
        // those answers, as for a timed bundle's.
        if (al_parse_schedule(data, length).ok) {
            PacketDispatch_AnswerRefused(reply, data, length, reason);
            return;
        }
        forEachMessage(data, length, which, 0, [&](const uint8_t* message, size_t size) {
            SendPacketFailure(reply, reinterpret_cast<const char*>(message), static_cast<int32_t>(size), reason);
        });
    });
    // No audio thread may run to wake the gateway (a switch that waits for its device to open).
    nrtGateway.wake();
}

void AuralithEngine::refuseTooLarge(const uint8_t* head, uint32_t headLength, uint64_t size, uint32_t callerId) {
    if (callerId == 0) return;
    // Nothing of it reaches the IN ring: a World would take what was read for the whole packet.
    // It is answered as it would be if it had been read whole: a control command as the gateway's
    // queue refuses one too large for it, anything else as the World refuses a packet over its limit.
    const char* const read = reinterpret_cast<const char*>(head);
    const auto readLength = static_cast<int32_t>(headLength);
    answerThroughEgress(egress, callerId, [&](ReplyAddress* reply) {
        if (isForwardedControlCommand(head, headLength)) {
            char reason[96];
            controlCommandTooLarge(reason, size);
            SendPacketFailure(reply, read, readLength, reason);
        } else {
            SendOversizeFailure(reply, read, readLength, size);
        }
    });
    nrtGateway.wake();
}

void AuralithEngine::answerRestOfPacket(const uint8_t* data, uint32_t length, uint32_t callerId, int32_t answered,
                                        const char* reason) {
    if (callerId == 0) return;
    // The walk goes on from where the World's stopped, counting the messages as that one did (each
    // message of the bundles inside it, control commands among them, "/schedule" by what it
    // carries): those it answered are passed over, every other one is answered.
    AL_WalkPace rest;
    rest.taken = answered;
    rest.stopped = true;
    answerThroughEgress(egress, callerId, [&](ReplyAddress* reply) {
        PacketDispatch_AnswerRefused(reply, data, length, reason, &rest);
    });
    nrtGateway.wake();
}

void AuralithEngine::noteInFlightCommand(const uint8_t* data, uint32_t length) {
    inFlightCommand[0] = '\0';
    if (length == 0 || data == nullptr || data[0] != '/') return;
    size_t n = 0;
    const size_t limit = std::min<size_t>(length, sizeof inFlightCommand - 1);
    while (n < limit && data[n] != 0) {
        inFlightCommand[n] = static_cast<char>(data[n]);
        ++n;
    }
    inFlightCommand[n] = '\0';
}

void AuralithEngine::forwardToControlHandlers(uint32_t callerId, const uint8_t* data,
                                              uint32_t length) {
    // A command cut short (its type tags announce more bytes than it holds, its address has no zero
    // fill) is no command its handler could read: it runs nothing, and its sender hears what it
    // lacks, as for a synthesis command cut short.
    const auto* message = reinterpret_cast<const char*>(data);
    char reason[128];
    if (length <= static_cast<uint32_t>(kMaxOscMessageSize) &&
        MessageCutShort(message, static_cast<int32_t>(length), reason, sizeof reason)) {
        al_log("WARNING: %.*s refused - %s", static_cast<int>(strnlen(message, std::min<size_t>(length, 256))), message,
               reason);
        if (callerId != 0) {
            answerThroughEgress(egress, callerId, [&](ReplyAddress* reply) {
                SendPacketFailure(reply, message, static_cast<int32_t>(length), reason);
            });
        }
        return;
    }
    noteInFlightCommand(data, length);
    const DrainCallCtx context{callerId, 0, 0};
    nrtIngress.ingest(data, length, &context);
    inFlightCommand[0] = '\0';
}

void AuralithEngine::logGatewayStall(uint32_t passUs) {
    const bool named = inFlightCommand[0] != '\0';
    al_log("[nrt] control drain blocked %.1fs%s%s\n", passUs / 1e6, named ? " handling " : "",
           named ? inFlightCommand : "");
}

void AuralithEngine::drainCommandPlane() {
    // The plane is written by another process, so it goes through the one drain that checks
    // every cursor and length it reads; counted in the same metrics block as `ingest`.
    ShmCommandPlane_Drain(shmCommandPlane, metrics);
}

bool AuralithEngine::gatewayHasWork() {
    return al_lanes_egress_pending() ||
           SharedWord_Load(nrtForwardRing.head) != SharedWord_Load(nrtForwardRing.tail) ||
           ShmCommandPlane_Pending(shmCommandPlane) ||
           (quitRequested.load(std::memory_order_acquire) && !quitAnnounced.load(std::memory_order_acquire));
}

void AuralithEngine::announceQuitOnce() {
    // Runs after the pass's OUT-ring drain, so the "/done" of "/quit" has gone out by now.
    if (!quitRequested.load(std::memory_order_acquire) || quitAnnounced.exchange(true)) return;
    if (onQuitRequested) onQuitRequested();
}

bool AuralithEngine::interceptBufferFreed(const uint8_t* data, uint32_t length) {
    const auto [address, addressLength] = addressOf(data, length);
    if (address == nullptr) return false;
    if (length < kBufferFreedMinBytes ||
        std::string_view(address, addressLength) != kBufferFreedAddress) {
        return false;
    }
    const auto message = osc::decode(data, length);
    if (!message) return false;
    if (message->args.size() >= 2) {
        if (auto* pointer = message->args[1].get<osc::Long>(); pointer && pointer->value != 0) {
            zfree(reinterpret_cast<void*>(static_cast<uintptr_t>(pointer->value)));
        }
    }
    return true;
}

void AuralithEngine::setClockOffset(double seconds) {
    uint8_t* base = get_shared_memory_base();
    // The value comes from a client: a NaN is ignored and anything beyond the word's range is
    // held at its ends, since converting it would be undefined.
    if (base == nullptr || std::isnan(seconds)) return;
    const double wanted = std::trunc(seconds * 1000.0);
    const int32_t millis =
        wanted >= static_cast<double>(INT32_MAX)   ? INT32_MAX
        : wanted <= static_cast<double>(INT32_MIN) ? INT32_MIN
                                                   : static_cast<int32_t>(wanted);
    std::memcpy(base + kGlobalOffsetOffset, &millis, sizeof millis);
}

namespace {
std::atomic<int64_t> g_lastTempoLogSecond{-1};
}

void AuralithEngine::installClockNotifiers() {
    clock.setTempoChangedCallback([this](double bpm) {
        if (!notifyLive.load()) return;
        const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        int64_t last = g_lastTempoLogSecond.load();
        if (last != second && g_lastTempoLogSecond.compare_exchange_strong(last, second)) {
            std::fprintf(stderr, "[link] tempo -> %.2f bpm\n", bpm);
        }
        const std::vector<osc::OscArg> args = {osc::Double{bpm}};
        const auto packet = osc::encode("/clock/notify/tempo", args);
        egress.broadcast(SubscriptionCategory::Link, packet.data(), static_cast<uint32_t>(packet.size()));
    });
    clock.setNumPeersChangedCallback([this](std::size_t peers) {
        if (!notifyLive.load()) return;
        std::fprintf(stderr, "[link] peers -> %zu\n", peers);
        const std::vector<osc::OscArg> args = {osc::Int{static_cast<int32_t>(peers)}};
        const auto packet = osc::encode("/clock/notify/peers", args);
        egress.broadcast(SubscriptionCategory::Link, packet.data(), static_cast<uint32_t>(packet.size()));
    });
    clock.setStartStopChangedCallback([this](bool playing, int64_t linkMicros) {
        if (!notifyLive.load()) return;
        std::fprintf(stderr, "[link] transport -> %s\n", playing ? "playing" : "stopped");
        const std::vector<osc::OscArg> args = {osc::Int{playing ? 1 : 0},
                                               osc::Long{clock.linkMicrosToNtpMicros(linkMicros)}};
        const auto packet = osc::encode("/clock/notify/transport", args);
        egress.broadcast(SubscriptionCategory::Link, packet.data(), static_cast<uint32_t>(packet.size()));
    });
}

bool AuralithEngine::removeClockNotifiers(std::chrono::milliseconds wait) {
    return clock.clearChangeCallbacks(wait);
}
