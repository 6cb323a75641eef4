#include "synth/server/BufferCommands.h"

#include <algorithm>
#include <cstring>

#include "BufferData.h"
#include "EngineHeapBlocks.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/BufferRecords.h"
#include "synth/server/IndexRange.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Replies.h"
#include "synth/server/ValueQueries.h"
#include "synth/server/World.h"

namespace {

using InfoPacket = al_packet<kReplyPacketSize>;

// The buffer a synchronous command names; a number outside the World's buffers selects buffer 0.
// A buffer without a sample block has no samples to read or write.
struct NamedBuffer {
    int32_t bufnum;
    SndBuf* buf;
    int32_t samples;
};

NamedBuffer ReadBuffer(World* world, al_msg_iter& msg)
{
    const int32_t bufnum = msg.geti();
    SndBuf* buf = World_RtBuffer(world, bufnum);
    return {bufnum, buf, SndBuf_UsableSamples(buf)};
}

// "/b_set" or "/b_setn": the buffer number as it was sent, then the values.
void BeginBufferValues(QueryReplyPacket& packet, const char* address, int64_t tags, int32_t bufnum)
{
    BeginValuesReply(packet, address, 2 + tags);
    packet.addtag('i');
    packet.addi(bufnum);
}

} // namespace

int32_t meth_b_set(World* world, int32_t size, char* args, ReplyAddress*)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    al_msg_iter msg(size, args);
    const NamedBuffer named = ReadBuffer(world, msg);
    while (msg.hasArgs(2)) {
        const int32_t index = msg.geti();
        const float value = msg.getf();
        if (!IndexRange_Within(index, 1, named.samples))
            return kAL_Err_IndexOutOfRange;
        named.buf->data[index] = value;
    }
    return kAL_Err_None;
}

int32_t meth_b_setn(World* world, int32_t size, char* args, ReplyAddress*)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    al_msg_iter msg(size, args);
    const NamedBuffer named = ReadBuffer(world, msg);
    while (msg.hasArgs()) {
        const int32_t first = msg.geti();
        const int32_t count = msg.geti();
        // A run outside the buffer takes no values: what follows is the next run.
        const IndexRange run = IndexRange_Clip(first, count, named.samples);
        for (int64_t i = run.begin; i < run.end && msg.hasArgs(); ++i)
            named.buf->data[i] = msg.getf();
    }
    return kAL_Err_None;
}

int32_t meth_b_fill(World* world, int32_t size, char* args, ReplyAddress*)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    al_msg_iter msg(size, args);
    const NamedBuffer named = ReadBuffer(world, msg);
    while (msg.hasArgs(3)) {
        const int32_t first = msg.geti();
        const int32_t count = msg.geti();
        const float value = msg.getf();
        const IndexRange run = IndexRange_Clip(first, count, named.samples);
        std::fill(named.buf->data + run.begin, named.buf->data + run.end, value);
    }
    return kAL_Err_None;
}

int32_t meth_b_get(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    al_msg_iter msg(size, args);
    const NamedBuffer named = ReadBuffer(world, msg);
    int64_t count;
    if (int32_t err = CheckIndices(msg, named.samples, &count))
        return err;
    QueryReplyPacket packet;
    BeginBufferValues(packet, "/b_set", 2 * count, named.bufnum);
    AppendIndexedValues(packet, msg, named.buf->data);
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

int32_t meth_b_getn(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    al_msg_iter msg(size, args);
    const NamedBuffer named = ReadBuffer(world, msg);
    int64_t tags;
    if (int32_t err = CheckRuns(msg, named.samples, &tags))
        return err;
    QueryReplyPacket packet;
    BeginBufferValues(packet, "/b_setn", tags, named.bufnum);
    AppendRuns(packet, msg, named.buf->data);
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

int32_t meth_b_query(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    if (!World_HasBuffers(world))
        return kAL_Err_Failed;
    int64_t count = 0;
    for (al_msg_iter check(size, args); check.hasArgs(); ++count)
        check.geti();

    InfoPacket packet;
    packet.adds("/b_info");
    packet.maketags(static_cast<int>(std::min<int64_t>(1 + 4 * count, kReplyPacketSize)));
    packet.addtag(',');
    for (al_msg_iter msg(size, args); msg.hasArgs();) {
        const NamedBuffer named = ReadBuffer(world, msg);
        packet.addtag('i');
        packet.addi(named.bufnum);
        packet.addtag('i');
        packet.addi(named.buf->frames);
        packet.addtag('i');
        packet.addi(named.buf->channels);
        packet.addtag('f');
        packet.addf(static_cast<float>(named.buf->sampleRate));
    }
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

// --- Caller-prepared memory -------------------------------------------------------------------

namespace {

constexpr const char* kAllocPtrFailed = "Buffer allocation failed";
constexpr int64_t kGuardFrames = 3;

// A 64-bit integer argument: tag 'h', or two words of an untyped message, high word first.
// Any other argument is passed over by the integer rule and names no memory.
uint64_t ReadAddress(al_msg_iter& msg)
{
    const bool wide = !msg.tags || msg.nextTag() == 'h';
    if (!wide || msg.remain() < 8) {
        msg.geti();
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(msg.readPos);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    msg.readPos += 8;
    if (msg.tags)
        ++msg.tagIndex;
    return value;
}

bool HoldsSamplesIn(const SndBuf* buffers, uint32_t count, uintptr_t begin, uintptr_t end)
{
    for (uint32_t i = 0; i < count; ++i) {
        const auto data = reinterpret_cast<uintptr_t>(buffers[i].data);
        if (data >= begin && data < end)
            return true;
    }
    return false;
}

// Whether the block at address may become buffer memory: it must be a live engine-heap block
// that holds the guard frames and every sample, and no buffer may already use it.
bool IsFreeSampleBlock(World* world, uintptr_t address, int32_t frames, int32_t channels)
{
    if (frames <= 0 || channels <= 0)
        return false;
    const size_t usable = auralith_heap_live_block_size(reinterpret_cast<void*>(address));
    const int64_t neededSamples = (int64_t{frames} + kGuardFrames) * channels;  // below 2^63
    if (usable == 0 || static_cast<uint64_t>(neededSamples) > usable / sizeof(float))
        return false;
    const uintptr_t end = address + usable;
    return !HoldsSamplesIn(world->mBuffers, world->mNumBuffers, address, end) &&
           !HoldsSamplesIn(world->mBuffersNrt, world->mNumBuffers, address, end);
}

} // namespace

int32_t meth_b_allocPtr(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    al_msg_iter msg(size, args);
    const int32_t bufnum = msg.geti();
    const uint64_t address = ReadAddress(msg);
    const int32_t frames = msg.geti();
    const int32_t channels = msg.geti();
    const double sampleRate = msg.getf();
    const char* tag = msg.tags && msg.nextTag() == 's' ? msg.gets() : nullptr;

    const bool isBuffer = bufnum >= 0 && static_cast<uint32_t>(bufnum) < world->mNumBuffers && World_HasBuffers(world);
    // The address is a number from the client: it is compared with the heap's own blocks and is
    // only used as memory once the heap confirms it handed out that block.
    const bool accepted = isBuffer && IsFreeSampleBlock(world, static_cast<uintptr_t>(address), frames, channels) &&
                          buffer_set_data(world, bufnum, reinterpret_cast<float*>(static_cast<uintptr_t>(address)),
                                          frames, channels, sampleRate, true) == 0;
    if (!accepted) {
        SendFailureWithIntValue(reply, "/b_allocPtr", kAllocPtrFailed, bufnum);
        return kAL_Err_None;
    }

    SendDoneWithIntValue(reply, "/b_allocPtr", bufnum);
    if (reply && reply->mReplyFunc) {
        InfoPacket packet;
        packet.adds("/auralith/buffer/allocated");
        packet.adds(",si");
        packet.adds(tag ? tag : "");
        packet.addi(bufnum);
        reply->mReplyFunc(reply, packet.data(), packet.size());
    }
    return kAL_Err_None;
}
