#include "synth/server/CommandDispatch.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscDump.h"
#include "synth/common/ReplyText.h"
#include "synth/server/NameKey.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"

CommandLibrary* gCmdLib = nullptr;
AL_LibCmd* gCmdArray[kNumServerCommandSlots] = {};

namespace {

constexpr size_t kMaxNameLength = 31;
// The longest text a command's "/fail" from this boundary quotes: an error code's text, the reason
// a message shorter than its tags is refused, or what an exception says, cut in the middle.
constexpr size_t kMostFailureText = 255;
constexpr int kSlashedNameCapacity = 257;  // "/" and the name, at most 256 characters
constexpr int kBundleHeaderSize = 16;      // "#bundle\0" and the time tag
const char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

bool ReportsFailures(const World* world) {
    return world->mLocalErrorNotification <= 0 && world->mErrorNotification != 0;
}

// A failure text too long for the reply packet must not turn a handled failure into a crash.
// `value`, when given, follows the text, as in a buffer command's own failure.
void SendFailureQuietly(ReplyAddress* reply, const char* command, const char* text, const int32_t* value = nullptr) {
    try {
        if (value) {
            SendFailureWithIntValue(reply, command, text, *value);
        } else {
            SendFailure(reply, command, text);
        }
    } catch (...) {
    }
}

int32_t BigEndianInt(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]});
}

bool IsBundle(const char* data, int32_t size) {
    return size >= static_cast<int32_t>(sizeof kBundleTag) && std::memcmp(data, kBundleTag, sizeof kBundleTag) == 0;
}

// How much of a refused packet's address its "/fail" quotes at most.
constexpr size_t kMaxQuotedAddress = 1024;

// A message too short to hold an address or a command number names nothing: it is run (and
// logged as malformed) but never answered, so no pace counts it.
bool NamesNothing(const char* data, int32_t size) { return size <= 0 || (data[0] == 0 && size < 4); }

// A message whose first word reads as the number 0: an empty address, four zero bytes. Inside a
// bundle that is command 0, "none", which does nothing; alone it is bytes with no address, as
// zeroed or padding bytes are, and names nothing its sender could be answered about.
bool HasEmptyAddress(const char* data, int32_t size) { return size >= 4 && data[0] == 0 && data[3] == 0; }

// The bytes of a named message's address with its zero fill: the name runs to the first 4-byte word
// whose fourth byte is 0. More than `size` when the message ends inside it.
int32_t AddressLength(const char* data, int32_t size) {
    int32_t length = 4;
    while (length <= size && data[length - 1] != 0) length += 4;
    return length;
}

// Whether a message that ends inside its name (of `addressLength` bytes, more than its `size`) is
// answered as cut short, and why (`reason` holds `reasonSize` bytes). Only an address, which
// begins with '/', is: other bytes without an end may be anything at all, and name nothing a
// client would know.
bool AddressCutShort(const char* data, int32_t size, int32_t addressLength, char* reason, size_t reasonSize) {
    if (data[0] != '/') return false;
    constexpr const char* kShorter = "message shorter than its address";
    if (!std::memchr(data, 0, static_cast<size_t>(size))) {
        std::snprintf(reason, reasonSize, "%s: the address has no end", kShorter);
    } else {
        std::snprintf(reason, reasonSize, "%s: the address needs %d bytes, %d left", kShorter, addressLength, size);
    }
    return true;
}

// The longest reason MessageCutShort gives, as a command's "/fail" quotes it.
constexpr size_t kCutShortReasonCapacity = 128;

template <typename Visit>
bool ForEachElementMessage(const char* pos, const char* end, int depth, Visit& visit);

// Calls `visit(message, size)` for each message of a packet, in order: the packet itself, or every
// message of a bundle and of the bundles inside it, as deep as a bundle is walked. A malformed
// element ends its bundle's list; a message too short to hold an address, and a packet that is a
// message with an empty address, are passed over. A visit that returns false ends the whole walk,
// and so does this function then.
template <typename Visit>
bool ForEachMessage(const char* data, int32_t size, int depth, Visit& visit) {
    if (IsBundle(data, size)) {
        if (depth > kMaxBundleDepth || size < kBundleHeaderSize) return true;
        return ForEachElementMessage(data + kBundleHeaderSize, data + size, depth, visit);
    }
    if (NamesNothing(data, size) || (depth == 0 && HasEmptyAddress(data, size))) return true;
    return visit(data, size);
}

// The same for the elements of a bundle at `depth` that lie between `pos` and `end`.
template <typename Visit>
bool ForEachElementMessage(const char* pos, const char* end, int depth, Visit& visit) {
    while (end - pos >= 4) {
        const int32_t elementSize = BigEndianInt(pos);
        pos += 4;
        if (elementSize <= 0 || elementSize > end - pos) return true;
        if (!ForEachMessage(pos, elementSize, depth + 1, visit)) return false;
        pos += elementSize;
    }
    return true;
}

// What a paced walk does with the next message of its packet.
enum class Turn { Take, PassOver, Stop };

void BeginWalk(AL_WalkPace* pace) {
    if (!pace) return;
    pace->resumed = pace->stopped;
    pace->stopped = false;
    pace->met = 0;
}

Turn NextMessage(AL_WalkPace* pace) {
    if (!pace) return Turn::Take;
    if (pace->stopped) return Turn::Stop;
    if (pace->met < pace->taken) {
        ++pace->met;
        return Turn::PassOver;
    }
    if (pace->mayTake && !pace->mayTake(pace->user)) {
        pace->stopped = true;
        return Turn::Stop;
    }
    ++pace->met;
    ++pace->taken;
    return Turn::Take;
}

// The registered command a numbered message runs, or null.
const AL_LibCmd* NumberedCommand(const char* message) {
    const auto number = static_cast<unsigned char>(message[3]);
    return number < kNumServerCommandSlots ? gCmdArray[number] : nullptr;
}

// Writes the name of a message that ForEachMessage found into `out` (kMaxQuotedAddress bytes and a
// terminator): its address, a numbered command by its name. An address is ASCII; a byte past it in
// what a client sent stands as '?', so that the answer quoting it is a message every reader reads.
void WriteMessageName(const char* message, int32_t size, char* out) {
    if (message[0] != 0) {
        const size_t length = cutMiddleToFit(std::string_view(message, strnlen(message, static_cast<size_t>(size))),
                                             kMaxQuotedAddress, out);
        std::replace_if(out, out + length, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
    } else if (const AL_LibCmd* command = NumberedCommand(message)) {
        std::snprintf(out, kMaxQuotedAddress + 1, "%s", reinterpret_cast<const char*>(command->mName));
    } else {
        std::snprintf(out, kMaxQuotedAddress + 1, "%u", static_cast<unsigned>(static_cast<unsigned char>(message[3])));
    }
}

// The commands whose own "/fail" ends with the number they were given first: the buffer number of
// the buffer commands that report it, the id of "/sync" (refused when too many wait for loads).
constexpr std::string_view kCommandsFailingWithTheirNumber[] = {
    "b_alloc", "b_allocPtr", "b_allocRead", "b_allocReadChannel", "b_read", "b_readChannel", "b_write", "sync"};

// The request id of a "/clock/" command: its last argument when that is an 'i', as the clock's own
// handlers take it. Every answer to such a command ends with it, a refusal too, so that a client
// matching answers to its asks by the id hears which ask was not run. A message cut short has no
// last argument to trust (`args` holds its argument bytes, from its type tags on).
bool ClockRequestId(int32_t size, const char* args, int32_t* id) {
    char unused[kCutShortReasonCapacity];
    if (al_msg_iter::shorterThanTags(size, args, unused, sizeof unused)) return false;
    al_msg_iter reader(size, args);
    if (!reader.tags) return false;
    while (reader.hasArgs(2)) reader.geti();
    if (!reader.hasArgs() || reader.nextTag() != 'i') return false;
    *id = reader.geti();
    return true;
}

// The number a command's own "/fail" ends with, read from one message (not a bundle), the command
// named with or without the slash, or by its number: a "/clock/" command's request id, or the first
// argument of a command of kCommandsFailingWithTheirNumber. False for any other command and for one
// without that number.
bool FailureNumber(const char* message, int32_t size, int32_t* number) {
    if (!message || size < 4 || IsBundle(message, size)) return false;
    std::string_view name;
    int32_t addressLength = 4;
    if (message[0] != 0) {
        name = std::string_view(message, strnlen(message, static_cast<size_t>(size)));
        addressLength = static_cast<int32_t>((name.size() + 4) & ~size_t{3});
        if (addressLength > size) return false;
    } else if (const AL_LibCmd* command = NumberedCommand(message)) {
        name = reinterpret_cast<const char*>(command->mName);
    }
    if (name.starts_with("/clock/")) return ClockRequestId(size - addressLength, message + addressLength, number);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (std::find(std::begin(kCommandsFailingWithTheirNumber), std::end(kCommandsFailingWithTheirNumber), name) ==
        std::end(kCommandsFailingWithTheirNumber)) {
        return false;
    }
    // Read as the command reads it (a number of any type as an int); a command given none names nothing.
    al_msg_iter args(size - addressLength, message + addressLength);
    if (!args.nextIsNumber() || !args.hasArgs()) return false;
    *number = args.geti();
    return true;
}

// "/fail" for one message that does not run: its name, the reason and, when the command's own
// failure would carry one, its number.
void SendMessageFailure(ReplyAddress* reply, const char* message, int32_t size, const char* reason) {
    char name[kMaxQuotedAddress + 1];
    WriteMessageName(message, size, name);
    int32_t number = 0;
    SendFailureQuietly(reply, name, reason, FailureNumber(message, size, &number) ? &number : nullptr);
}

// Answers "/fail" for each message of a packet that does not run, as far as the pace lets it;
// without a reply address the messages are only counted by the pace, so that every walk of the
// packet counts them alike. Returns whether the packet named anything to answer.
bool RefuseEachMessage(ReplyAddress* reply, const char* data, int32_t size, const char* reason, AL_WalkPace* pace) {
    bool named = false;
    auto answer = [&](const char* message, int32_t messageSize) {
        named = true;
        const Turn turn = NextMessage(pace);
        if (turn == Turn::Take && reply) SendMessageFailure(reply, message, messageSize, reason);
        return turn != Turn::Stop;
    };
    ForEachMessage(data, size, 0, answer);
    if (!named && IsBundle(data, size)) {
        named = true;
        if (NextMessage(pace) == Turn::Take && reply) SendFailureQuietly(reply, kBundleTag, reason);
    }
    return named;
}

// Answers "/fail" for each message of a packet larger than a command or a bundle may be, naming its
// `size` and the limit, as RefuseEachMessage does. `data` holds `readSize` bytes of it: all of it,
// or only the head of a datagram larger than its transport reads whole; the walk never leaves those
// bytes, so an element cut off at their end is not named.
bool RefuseOversize(ReplyAddress* reply, const char* data, int32_t readSize, uint64_t size, AL_WalkPace* pace) {
    char reason[96];
    const auto shown = static_cast<unsigned long long>(size);
    if (IsBundle(data, readSize)) {
        std::snprintf(reason, sizeof reason, "bundle of %llu bytes: a bundle may have at most %d", shown,
                      kMaxOscMessageSize);
    } else {
        std::snprintf(reason, sizeof reason, "message of %llu bytes: a command may have at most %d", shown,
                      kMaxOscMessageSize);
    }
    return RefuseEachMessage(reply, data, readSize, reason, pace);
}

// Logs what a walk finds wrong in a bundle, once: not again while a later walk of the same packet
// goes on answering it.
__attribute__((format(printf, 2, 3))) void WalkLog(const AL_WalkPace* pace, const char* format, ...) {
    if (pace && pace->resumed) return;
    va_list args;
    va_start(args, format);
    al_log_va(format, args);
    va_end(args);
}

// Why a message past a bundle's limit is not run (`reason` holds 64 bytes); its length.
size_t PastTheLimitReason(char* reason) {
    return static_cast<size_t>(
        std::snprintf(reason, 64, "bundle message limit (%d): not run", kMaxBundleElements));
}

// What a bundle holds past its message limit is not run. Each message of it is answered, so that
// a client waiting for one (a "/sync" at the end of a long bundle) hears why.
void RefusePastTheLimit(World* world, const char* pos, const char* end, int depth, ReplyAddress* reply) {
    al_log("WARNING: Bundle hit message limit (%d)", kMaxBundleElements);
    if (!ReportsFailures(world)) return;
    char reason[64];
    PastTheLimitReason(reason);
    auto answer = [&](const char* message, int32_t size) {
        SendMessageFailure(reply, message, size, reason);
        return true;
    };
    ForEachElementMessage(pos, end, depth, answer);
}

// Runs the elements of a bundle, all of them, in order. `pace` only paces the answers of a bundle
// refused whole for its size.
void WalkBundle(World* world, OSC_Packet* packet, int depth, AL_WalkPace* pace) {
    if (depth > kMaxBundleDepth) {
        al_log("ERROR: Bundle nesting too deep (%d > %d), skipping", depth, kMaxBundleDepth);
        return;
    }
    if (!world) {
        al_log("ERROR: PerformOSCBundle called with null World");
        return;
    }
    if (!packet || !packet->mData) {
        al_log("ERROR: PerformOSCBundle called with null packet/data");
        return;
    }
    if (packet->mSize < kBundleHeaderSize) {
        al_log("ERROR: Bundle too small: %d bytes (min 16)", packet->mSize);
        return;
    }
    if (packet->mSize > kMaxOscMessageSize) {
        WalkLog(pace, "ERROR: Bundle too large: %d bytes", packet->mSize);
        RefuseOversize(ReportsFailures(world) ? &packet->mReplyAddr : nullptr, packet->mData, packet->mSize,
                       static_cast<uint64_t>(packet->mSize), pace);
        return;
    }

    char* pos = packet->mData + kBundleHeaderSize;
    char* const end = packet->mData + packet->mSize;
    for (int k = 0; pos < end; ++k) {
        long left = end - pos;
        if (left < 4) {
            al_log("ERROR: Bundle truncated at message %d (need 4 bytes, have %ld)", k, left);
            break;
        }
        int32_t size = BigEndianInt(pos);
        pos += 4;
        long avail = end - pos;
        if (size <= 0) {
            al_log("ERROR: Invalid message size %d at message %d", size, k);
            break;
        }
        if (size > kMaxOscMessageSize) {
            al_log("ERROR: Message %d too large: %d bytes", k, size);
            break;
        }
        if (size > avail) {
            al_log("ERROR: Message %d overflows bundle (size=%d, avail=%ld)", k, size, avail);
            break;
        }
        if (IsBundle(pos, size)) {
            OSC_Packet inner{pos, size, true, packet->mReplyAddr};
            WalkBundle(world, &inner, depth + 1, nullptr);
        } else {
            PerformOSCMessage(world, size, pos, &packet->mReplyAddr);
        }
        pos += size;
        if (k + 1 == kMaxBundleElements) {
            if (pos < end) RefusePastTheLimit(world, pos, end, depth, &packet->mReplyAddr);
            break;
        }
    }
    // "/error" inside a bundle lasts to the end of that bundle.
    world->mLocalErrorNotification = 0;
}

}  // namespace

AL_NamedObj::AL_NamedObj() {
    std::memset(mName, 0, sizeof mName);
    str4cpy(mName, "?");
    mHash = NameHash(mName);
}

void AL_NamedObj::SetName(const char* name) {
    if (std::strlen(name) > kMaxNameLength) return;
    std::memset(mName, 0, sizeof mName);
    str4cpy(mName, name);
    mHash = NameHash(mName);
}

int32_t AL_LibCmd::Perform(World* world, int32_t size, char* args, ReplyAddress* reply) {
    const char* name = reinterpret_cast<const char*>(mName);
    int32_t err;
    try {
        err = mFunc(world, size, args, reply);
    } catch (int thrown) {
        al_log("ERROR: %s threw int exception: %d", name, thrown);
        err = thrown;
    } catch (const std::exception& e) {
        al_log("ERROR: %s threw std::exception: %s", name, e.what());
        if (ReportsFailures(world)) {
            // Quoted whole, a text that names what the message carried could outgrow the room
            // counted for this answer before the command ran (PacketAnswerBound).
            char text[kMostFailureText + 1];
            cutMiddleToFit(std::string_view(e.what()), kMostFailureText, text);
            SendFailureQuietly(reply, name, text);
            al_log("FAILURE IN SERVER %s %s", name, e.what());
        }
        return 1;
    } catch (...) {
        return 1;
    }
    if (err == 0) return 0;
    if (ReportsFailures(world)) {
        char text[kAL_ErrorStringSize];
        AL_ErrorString(err, text);
        SendFailureQuietly(reply, name, text);
        if (err == kAL_Err_NodeNotFound && std::strcmp(name, "/n_free") == 0) {
            al_log("/n_free: %s - nothing to free", text);
        } else {
            al_log("WARNING: %s failed - %s", name, text);
        }
    }
    return err;
}

void NewCommand(const char* name, uint32_t number, AL_CommandFunc func) {
    if (!gCmdLib) {
        al_log("ERROR: gCmdLib not initialized");
        return;
    }
    char slashed[kSlashedNameCapacity];
    std::snprintf(slashed, sizeof slashed, "/%s", name);

    auto* withSlash = new AL_LibCmd(func);
    withSlash->SetName(slashed);
    bool slashStored = gCmdLib->Add(withSlash);

    auto* plain = new AL_LibCmd(func);
    plain->SetName(name);
    if (!gCmdLib->Add(plain)) delete plain;

    if (number < kNumServerCommandSlots) {
        gCmdArray[number] = withSlash;
    } else if (!slashStored) {
        delete withSlash;
    }
}

int32_t PerformOSCMessage(World* world, int32_t size, char* data, ReplyAddress* reply) {
    if (!world) {
        al_log("ERROR: PerformOSCMessage called with null World");
        return 1;
    }
    if (!data) {
        al_log("ERROR: PerformOSCMessage called with null data");
        return 1;
    }
    if (size < 1 || size > kMaxOscMessageSize) {
        al_log("ERROR: PerformOSCMessage invalid size: %d", size);
        // A stream transport carries more than a command may have: its sender must hear why
        // nothing happened, not learn it from a "/sync" answered as if all went well.
        if (size > kMaxOscMessageSize && ReportsFailures(world)) {
            SendOversizeFailure(reply, data, size, static_cast<uint64_t>(size));
        }
        return 1;
    }
    if (!gCmdLib) {
        al_log("ERROR: gCmdLib not initialized");
        return 1;
    }
    if (world->mDumpOsc) dumpOSCtoDebug(world->mDumpOsc, size, data, "dumpOSC: ");

    AL_LibCmd* cmd = nullptr;
    int32_t addressLength;
    if (data[0] != 0) {
        // The name ends with the first word whose fourth byte is zero: the name key's last word.
        addressLength = AddressLength(data, size);
        if (addressLength > size) {
            al_log("ERROR: Invalid command name length: %d (data size: %d)", addressLength, size);
            // No command can be looked up by a name cut short, and none runs; the sender of an
            // address hears what can be read of it, as for any message cut short.
            char reason[kCutShortReasonCapacity];
            if (ReportsFailures(world) && AddressCutShort(data, size, addressLength, reason, sizeof reason)) {
                SendMessageFailure(reply, data, size, reason);
            }
            return 1;
        }
        cmd = gCmdLib->Get(reinterpret_cast<const int32_t*>(data));
    } else {
        if (size < 4) {
            al_log("ERROR: Integer command too short: %d bytes", size);
            return 1;
        }
        addressLength = 4;
        auto number = static_cast<unsigned char>(data[3]);
        if (number < kNumServerCommandSlots) cmd = gCmdArray[number];
    }
    if (!cmd) {
        // A command of the server that runs only as a packet of its own (inside a bundle here, or a
        // completion message): its sender may wait for its answer, and hears why none comes.
        if (const char* reason = ServerHooks_ForeignCommand(data, size)) {
            const size_t nameLength = std::min<size_t>(std::strlen(data), kMaxQuotedAddress);
            al_log("WARNING: %.*s refused - %s", static_cast<int>(nameLength), data, reason);
            if (ReportsFailures(world)) SendMessageFailure(reply, data, size, reason);
        } else {
            dumpOSCtoDebug(1, size, data, "Command not found: ");
        }
        return kAL_Err_NoSuchCommand;
    }
    // Run, such a message would read defaults for what it lacks and act on them (a "/b_free" with
    // an int64 cut short frees buffer 0): it runs nothing, and its sender hears why. Only this
    // message: the rest of its bundle runs, as it does after any other message that fails.
    char reason[kCutShortReasonCapacity];
    static_assert(sizeof reason <= kMostFailureText + 1, "counted as a command's /fail in PacketAnswerBound");
    if (al_msg_iter::shorterThanTags(size - addressLength, data + addressLength, reason, sizeof reason)) {
        al_log("WARNING: %s refused - %s", reinterpret_cast<const char*>(cmd->mName), reason);
        if (ReportsFailures(world)) SendMessageFailure(reply, data, size, reason);
        return 1;
    }
    return cmd->Perform(world, size - addressLength, data + addressLength, reply);
}

bool NamesRegisteredCommand(const char* data, int32_t size) {
    if (!data || size < 4 || IsBundle(data, size)) return false;
    if (data[0] == 0) return NumberedCommand(data) != nullptr;
    if (!gCmdLib || AddressLength(data, size) > size) return false;
    return gCmdLib->Get(reinterpret_cast<const int32_t*>(data)) != nullptr;
}

bool MessageCutShort(const char* data, int32_t size, char* reason, size_t reasonSize) {
    if (!data || NamesNothing(data, size) || IsBundle(data, size)) return false;
    int32_t addressLength = 4;
    if (data[0] != 0) {
        // Read as OSC reads it, as the control handlers' codec does: the first zero byte ends the
        // address, and what its zero fill holds is not looked at.
        const auto* end = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(size)));
        addressLength = end ? static_cast<int32_t>((end - data + 4) & ~intptr_t{3}) : size + 1;
        if (addressLength > size) return AddressCutShort(data, size, addressLength, reason, reasonSize);
    }
    return al_msg_iter::shorterThanTags(size - addressLength, data + addressLength, reason, reasonSize);
}

void PerformOSCBundle(World* world, OSC_Packet* packet, AL_WalkPace* pace) {
    BeginWalk(pace);
    WalkBundle(world, packet, 0, pace);
}

int PerformCompletionMsg(World* world, const OSC_Packet& packet) {
    if (!packet.mData || packet.mSize <= 0) {
        al_log("PerformCompletionMsg: empty completion message");
        return 0;
    }
    OSC_Packet copy = packet;
    if (packet.mSize >= kBundleHeaderSize && std::memcmp(packet.mData, "#bun", 4) == 0) {
        WalkBundle(world, &copy, 0, nullptr);
    } else {
        PerformOSCMessage(world, copy.mSize, copy.mData, &copy.mReplyAddr);
    }
    return 0;
}

bool SendPacketFailure(ReplyAddress* reply, const char* data, int32_t size, const char* reason, AL_WalkPace* pace) {
    if (!reply || !data) return false;
    BeginWalk(pace);
    return RefuseEachMessage(reply, data, size, reason, pace);
}

bool SendOversizeFailure(ReplyAddress* reply, const char* data, int32_t readSize, uint64_t size) {
    if (!reply || !data || readSize <= 0) return false;
    return RefuseOversize(reply, data, readSize, size, nullptr);
}

namespace {

// What a packet whose completion messages nest deeper than kMaxCompletionDepth is taken to
// answer: more than any queue keeps.
constexpr uint64_t kPastAnyLimit = uint64_t{1} << 48;

// "/fail", its type tags and a number: what every "/fail" holds besides its texts.
constexpr uint64_t kFailFrame = 20;

// The "/fail" a registered command is answered with when it fails or is refused for its tags: its
// registered name and a text of at most kMostFailureText bytes, each with its zero fill.
static_assert(kAL_ErrorStringSize - 1 <= static_cast<int>(kMostFailureText));
constexpr uint64_t kCommandFailure = kFailFrame + ((kMaxNameLength + 4) & ~size_t{3}) + ((kMostFailureText + 4) & ~size_t{3});

// What a command answers its sender besides that "/fail". The notices the World sends its
// subscribers ("/n_go", "/d_removed", ...) are none of its answers.
enum class Answers {
    FailureOnly,  // nothing when it succeeds
    Values,       // one reply of the values it asks for
    TreePerPair,  // one whole query reply packet for each (group, flag) pair
    PlugIn,       // a whole query reply packet, two short replies, its completion messages
    Short,        // two short replies ("/done", a notice after it, its own "/fail"), its completion messages
};

// The commands that answer anything but two short replies, by name; any other (one registered by a
// test, one no table knows) is taken to answer two, with its completion messages.
struct CommandAnswers {
    std::string_view name;
    Answers answers;
    // For a value query, the position of its first count argument (each second one after it is a
    // count too), or -1 when it asks for one value per index.
    int firstCount = -1;
};
constexpr CommandAnswers kCommandAnswers[] = {
    {"c_get", Answers::Values},     {"c_getn", Answers::Values, 1}, {"b_get", Answers::Values},
    {"b_getn", Answers::Values, 2}, {"s_get", Answers::Values},     {"s_getn", Answers::Values, 2},
    {"cmd", Answers::PlugIn},       {"u_cmd", Answers::PlugIn},     {"g_queryTree", Answers::TreePerPair},
};
// The commands that answer nothing of their own (what they change, the World tells its
// subscribers, or the log shows).
constexpr std::string_view kAnswerOnlyWhenFailing[] = {
    "s_new", "s_newargs", "s_noid", "g_new", "p_new", "g_head", "g_tail", "g_freeAll", "g_deepFree", "g_dumpTree",
    "n_free", "n_run", "n_set", "n_setn", "n_fill", "n_map", "n_mapn", "n_mapa", "n_mapan", "n_before", "n_after",
    "n_order", "n_query", "n_trace", "c_set", "c_setn", "c_fill", "b_set", "b_setn", "b_fill", "d_free", "d_freeAll",
    "clearSched", "dumpOSC", "error", "none",
};

// What the command of that name answers.
CommandAnswers AnswersOf(std::string_view name) {
    const auto known = std::find_if(std::begin(kCommandAnswers), std::end(kCommandAnswers),
                                    [&](const CommandAnswers& c) { return c.name == name; });
    if (known != std::end(kCommandAnswers)) return *known;
    const bool failureOnly = std::find(std::begin(kAnswerOnlyWhenFailing), std::end(kAnswerOnlyWhenFailing), name) !=
                             std::end(kAnswerOnlyWhenFailing);
    return {name, failureOnly ? Answers::FailureOnly : Answers::Short};
}

void AddAnswer(AL_AnswerBound* bound, uint64_t bytes) {
    ++bound->answers;
    bound->bytes += (bytes + 3) & ~uint64_t{3};
}

// The length of the name a refused message is answered with (WriteMessageName): its address, cut
// to kMaxQuotedAddress; a numbered command's registered name, or its number.
uint64_t NameLength(const char* message, int32_t size) {
    if (message[0] != 0) return std::min(strnlen(message, static_cast<size_t>(size)), kMaxQuotedAddress);
    if (const AL_LibCmd* command = NumberedCommand(message)) {
        return strnlen(reinterpret_cast<const char*>(command->mName), sizeof command->mName);
    }
    return 3;
}

// The "/fail" a refused message is answered with: its name, the reason (`reasonLength` bytes), its
// number.
void AddRefusal(AL_AnswerBound* bound, const char* message, int32_t size, size_t reasonLength) {
    AddAnswer(bound, kFailFrame + ((NameLength(message, size) + 4) & ~uint64_t{3}) + ((reasonLength + 4) & ~size_t{3}));
}

void AddBundleBound(const char* data, int32_t size, int depth, int completionDepth, AL_AnswerBound* bound);

// What one message may answer when it runs (see PacketAnswerBound).
void AddMessageBound(const char* message, int32_t size, int completionDepth, AL_AnswerBound* bound) {
    if (NamesNothing(message, size)) return;
    if (size > kMaxOscMessageSize) {
        // Refused for its size before it runs (PerformOSCMessage), with a reason of under 96 bytes.
        AddRefusal(bound, message, size, 95);
        return;
    }
    int32_t addressLength = 4;
    if (message[0] != 0) {
        addressLength = AddressLength(message, size);
        if (addressLength > size) {
            // Cut inside its address: refused, named by what can be read of it, whatever it names
            // (counted also where it is not answered).
            AddRefusal(bound, message, size, kCutShortReasonCapacity - 1);
            return;
        }
    }
    const auto bytes = static_cast<uint64_t>(size);
    // Its "/fail": a command that fails or is refused answers one, and nothing else of its own.
    AddAnswer(bound, kCommandFailure);

    std::string_view name;
    if (message[0] != 0) {
        name = std::string_view(message, strnlen(message, static_cast<size_t>(addressLength)));
    } else if (const AL_LibCmd* command = NumberedCommand(message)) {
        name = reinterpret_cast<const char*>(command->mName);
    }
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    const CommandAnswers command = AnswersOf(name);
    // Such a command runs no packet its arguments carry either.
    if (command.answers == Answers::FailureOnly) return;

    // The arguments: the counts a value query asks for, and the packets carried as blobs, which
    // run with a command that may take them (completion messages).
    const bool runsCarriedPackets = command.answers == Answers::Short || command.answers == Answers::PlugIn;
    uint64_t values = 0;
    int arguments = 0;
    al_msg_iter args(size - addressLength, message + addressLength);
    for (int position = 0; args.remain() > 0 && args.nextTag('i') != 0; ++position) {
        const char* before = args.readPos;
        const int32_t tagBefore = args.tagIndex;
        ++arguments;
        if (args.nextTag('i') == 'b') {
            int32_t blobSize = 0;
            const char* blob = args.getb(&blobSize);
            if (runsCarriedPackets && blob && blobSize > 0) {
                if (completionDepth >= kMaxCompletionDepth) {
                    bound->bytes += kPastAnyLimit;
                    bound->completionsTooDeep = true;
                } else if (IsBundle(blob, blobSize)) {
                    AddBundleBound(blob, blobSize, 0, completionDepth + 1, bound);
                } else {
                    AddMessageBound(blob, blobSize, completionDepth + 1, bound);
                }
            }
        } else if (args.nextTag('i') == 's') {
            args.gets();
        } else {
            const int32_t value = args.geti();
            if (command.answers == Answers::Values && command.firstCount >= 0 && position >= command.firstCount &&
                (position - command.firstCount) % 2 == 0) {
                constexpr auto kMostValues = static_cast<int32_t>(kQueryReplyPacketSize);
                values += static_cast<uint64_t>(std::clamp<int32_t>(value, 0, kMostValues));
            }
        }
        if (args.readPos == before && args.tagIndex == tagBefore) break;
    }

    switch (command.answers) {
        case Answers::Values:
            // The reply's address and tags, each argument echoed (an index or name with a value is
            // twice its request), and a tag and four bytes for each value of a run.
            AddAnswer(bound, std::min<uint64_t>(kQueryReplyPacketSize, 32 + 2 * bytes + 5 * values));
            return;
        case Answers::TreePerPair:
            // A group and its flag each reply; a last group without its flag replies too.
            for (int pair = 0; pair < (arguments + 1) / 2; ++pair) AddAnswer(bound, kQueryReplyPacketSize);
            return;
        case Answers::PlugIn:
            AddAnswer(bound, kQueryReplyPacketSize);
            break;
        default:
            break;
    }
    // Two short replies: "/done" and a notice that follows it, or a command's own "/fail" with a
    // text that quotes at most the message.
    for (int i = 0; i < 2; ++i) AddAnswer(bound, std::min<uint64_t>(kReplyPacketSize, 256 + 4 * bytes));
}

// What a bundle at `depth` may answer as WalkBundle runs it: its first 256 elements run, each
// message past them is refused, a bundle too large is refused whole.
void AddBundleBound(const char* data, int32_t size, int depth, int completionDepth, AL_AnswerBound* bound) {
    if (depth > kMaxBundleDepth || size < kBundleHeaderSize) return;
    // A bundle too large is refused with a reason of under 96 bytes, one past the limit with its own.
    size_t reasonLength = 95;
    auto refusal = [&](const char* message, int32_t messageSize) {
        AddRefusal(bound, message, messageSize, reasonLength);
        return true;
    };
    if (size > kMaxOscMessageSize) {
        ForEachMessage(data, size, depth, refusal);
        AddRefusal(bound, kBundleTag, kBundleHeaderSize, reasonLength);  // "#bundle" when it names nothing
        return;
    }
    char pastTheLimit[64];
    reasonLength = PastTheLimitReason(pastTheLimit);
    const char* pos = data + kBundleHeaderSize;
    const char* const end = data + size;
    for (int k = 0; end - pos >= 4; ++k) {
        const int32_t elementSize = BigEndianInt(pos);
        pos += 4;
        if (elementSize <= 0 || elementSize > kMaxOscMessageSize || elementSize > end - pos) break;
        if (IsBundle(pos, elementSize)) {
            AddBundleBound(pos, elementSize, depth + 1, completionDepth, bound);
        } else {
            AddMessageBound(pos, elementSize, completionDepth, bound);
        }
        pos += elementSize;
        if (k + 1 == kMaxBundleElements) {
            ForEachElementMessage(pos, end, depth, refusal);
            break;
        }
    }
}

}  // namespace

AL_AnswerBound PacketAnswerBound(const char* data, int32_t size) {
    AL_AnswerBound bound;
    if (!data || size <= 0) return bound;
    if (IsBundle(data, size)) {
        AddBundleBound(data, size, 0, 0, &bound);
    } else {
        AddMessageBound(data, size, 0, &bound);
    }
    return bound;
}
