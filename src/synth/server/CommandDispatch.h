#pragma once

// How a synthesis command reaches its handler: the server-command registry (by name, with or
// without the leading slash, or by number), the walk of bundles, and the command boundary that
// turns a handler's failure into "/fail" and a log line. Everything here runs on the audio thread.

#include <cstdint>

#include "synth/common/AlLog.h"
#include "synth/server/HashTable.h"
#include "synth/server/ReplyAddress.h"

struct World;

// One incoming packet with the address its answers go to.
struct OSC_Packet {
    char* mData;
    int32_t mSize;
    bool mIsBundle;
    ReplyAddress mReplyAddr;
};

// A registry item: its name key (32 bytes, "?" until named) and the name's hash.
struct AL_NamedObj {
    AL_NamedObj();
    virtual ~AL_NamedObj() = default;
    // Takes the name when it is shorter than 32 characters; otherwise the name stays as it was.
    void SetName(const char* name);

    int32_t mName[8];
    int32_t mHash;
};

// A command handler: (World, argument byte count, argument bytes, reply address) -> error code.
using AL_CommandFunc = int32_t (*)(World* world, int32_t size, char* args, ReplyAddress* reply);

struct AL_LibCmd : AL_NamedObj {
    explicit AL_LibCmd(AL_CommandFunc func) : mFunc(func) {}

    // Runs the handler and reports its failure; never lets an exception out.
    int32_t Perform(World* world, int32_t size, char* args, ReplyAddress* reply);

    AL_CommandFunc mFunc;
};

using CommandLibrary = HashTable<AL_LibCmd, HashTableMalloc>;

constexpr int kNumServerCommandSlots = 68;  // command numbers 0 to 67
constexpr int32_t kMaxOscMessageSize = 65536;
constexpr int kMaxBundleDepth = 8;       // levels of bundles below the top one
constexpr int kMaxBundleElements = 256;

// The registry; null until the command library is built.
extern CommandLibrary* gCmdLib;
// The slash-named entry of each command number, or null.
extern AL_LibCmd* gCmdArray[kNumServerCommandSlots];

// Registers the command under "/name" and "name" and files the slash-named entry under its number.
void NewCommand(const char* name, uint32_t number, AL_CommandFunc func);

// Answers a packet refused whole a few messages at a time. The walk that answers "/fail" for each
// message of a packet that does not run asks before each answer whether it may go on; one that is
// told no stops there and leaves the rest of the packet for a later walk of the same packet, which
// passes over the messages answered before (answering and logging none of them again) and goes on
// with the next. The bridge paces refusals this way by the room left for their answers: a bundle
// of thousands of messages refused whole is answered over several blocks. A packet that runs is
// never paced: a bundle is one event, and all of its messages run in one walk, whatever the room
// for their answers (the bridge takes a bundle only once the answers it may give can all be kept,
// see PacketAnswerBound). Audio thread only.
struct AL_WalkPace {
    // Asked before each message that would be answered; false stops the walk. Null: go on.
    bool (*mayTake)(void* user) = nullptr;
    void* user = nullptr;
    // Messages of the packet taken so far, by this walk and the earlier ones.
    int32_t taken = 0;
    // Set when a walk stopped before the end of the packet; a later walk clears it.
    bool stopped = false;
    // Within one walk: messages met so far, and whether the walk goes on from an earlier one that
    // stopped (it logs nothing again).
    int32_t met = 0;
    bool resumed = false;
};

// How deep PacketAnswerBound follows completion messages inside completion messages: a command's
// completion message is the first level.
constexpr int kMaxCompletionDepth = 4;

// The most a packet may answer while it runs, as a queue of answers keeps them: `answers` packets
// of `bytes` in all.
struct AL_AnswerBound {
    uint64_t answers = 0;
    uint64_t bytes = 0;
    // Set when a completion message lies deeper than kMaxCompletionDepth: what it answers is not
    // counted, and `bytes` is then past any limit.
    bool completionsTooDeep = false;
};

// A bound, never less, of what the packet (a bundle or one message) answers while it runs, from
// its bytes alone, counted as PerformOSCBundle walks it (past its 256th element, each message its
// "/fail"), reply by reply. Each message: the one "/fail" a command answers when it fails or is
// refused (its name and at most 255 bytes of text), and what the command answers besides: nothing
// for a command that answers only when it fails ("/c_set", "/n_set", "/s_new", "/g_new", ...); a
// reply of the values it asks for ("/c_get", "/c_getn", "/b_get", "/b_getn", "/s_get", "/s_getn":
// an index and value per index, a count of values per run, at most a query reply packet of 65,516
// bytes); a whole query reply packet for each (group, flag) pair of "/g_queryTree"; a whole query
// reply packet and two short replies for "/cmd" and "/u_cmd"; two short replies for any other
// command (a "/done", "/synced", "/status.reply", a command's own "/fail", at most 256 bytes and
// four times the message). Those that take completion messages (blob arguments, which run with
// the command) count what the packets in them answer, four levels deep at most; deeper, the bound
// is past any limit and says so (completionsTooDeep). What the World tells its subscribers
// ("/n_go", "/n_info", "/d_removed") is not an answer of the packet. Reads nothing outside
// [data, data + size).
AL_AnswerBound PacketAnswerBound(const char* data, int32_t size);

// Whether a whole message names a registered command: by its address, its name without the slash,
// or its number (a bundle names none).
bool NamesRegisteredCommand(const char* data, int32_t size);

// Whether one message (not a bundle) is cut short: its address ('/' and a name) without its end or
// zero fill (read as OSC reads it, up to its first zero byte), or its argument bytes fewer than its
// type tags announce (al_msg_iter::shorterThanTags). Then `reason` (of `reasonSize` bytes) says
// what it lacks ("message shorter than its address: the address has no end"). A message that names
// nothing (a command number cut inside its word), and bytes without an end that do not begin as an
// address, are never taken as cut: they cannot be answered by a name.
bool MessageCutShort(const char* data, int32_t size, char* reason, size_t reasonSize);

// Executes one message; returns the handler's error code, 6 when there is no such command, 1
// when the message is malformed. A message cut short (MessageCutShort) runs nothing and is
// answered "/fail" with what can be read of its name and the reason (when failures are
// answered): one cut inside its address whatever it names, one whose arguments are cut short when
// its command exists. A name without its end that is no address ('/') is only logged.
int32_t PerformOSCMessage(World* world, int32_t size, char* data, ReplyAddress* reply);

// Executes a bundle's elements in order, and the elements of the bundles inside it: at most 256
// elements of each bundle; every message past them is answered "/fail" with the reason
// "bundle message limit (256): not run" (when failures are answered), and the limit is logged.
// All of it runs in this one call. A bundle larger than a message may be is refused whole: each of
// its messages is answered "/fail" with its size, as far as the pace, when given, lets it.
void PerformOSCBundle(World* world, OSC_Packet* packet, AL_WalkPace* pace = nullptr);

// Runs the completion message of an asynchronous command: a bundle or one message.
int PerformCompletionMsg(World* world, const OSC_Packet& packet);

// Answers "/fail" for a packet refused or dropped whole, before any of it ran (too large, no room
// to wait for its time, dropped by a World rebuild, sent while there is no World): the message, or
// each message of a bundle and of the bundles inside it, on its own, named by its address (a
// numbered command by its name; a long address loses its middle); "#bundle" for a bundle that
// holds none. After the reason comes the number the command's own "/fail" would end with, when
// the message has one (the buffer number of the buffer commands that report it, the id of
// "/sync", the request id of a "/clock/" command): the client tells which of its loads, syncs or
// asks failed. Returns whether the packet named anything to answer (a message without an address
// names nothing, nor does one sent alone whose address is empty, four zero bytes), taken now or,
// with a pace, before or later. Never throws and allocates nothing, so the audio thread may call
// it.
bool SendPacketFailure(ReplyAddress* reply, const char* data, int32_t size, const char* reason,
                       AL_WalkPace* pace = nullptr);

// Answers "/fail" for a packet of `size` bytes, more than a command or a bundle may have, that runs
// nothing, as SendPacketFailure does, the reason naming the size and the limit ("bundle of N
// bytes: a bundle may have at most M" for a bundle, "message of N bytes: a command may have at most
// M" otherwise). `data` holds the first `readSize` bytes of it, all of it or less (a datagram larger
// than its transport reads whole): each message that lies whole in them is named, and nothing past
// them is read. Never throws and allocates nothing.
bool SendOversizeFailure(ReplyAddress* reply, const char* data, int32_t readSize, uint64_t size);
