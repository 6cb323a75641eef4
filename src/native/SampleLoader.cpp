#include "native/SampleLoader.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "BufferData.h"
#include "SynthRoute.h"
#include "lanes/OutRing.h"
#include "native/transport/OscEgress.h"
#include "native/ThreadStop.h"
#include "synth/server/BufferRecords.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/RegularFile.h"
#include "synth/server/ReplyAddress.h"
#include "synth/common/AlLog.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"

namespace {

std::atomic<SampleLoader*> g_instance{nullptr};

// Reading in slices lets the loader notice a pause or a shutdown in the middle of a long file,
// so neither waits for the whole file.
constexpr int64_t kReadSliceFrames = 65536;

// A file that opened but gave no frames back, or could not be positioned.
constexpr const char* kFileReadFailed = "File '%s' could not be read.\n";
// A load that a later command on its buffer overtook.
constexpr const char* kLoadOvertaken = "A later command on buffer %d overtook the load: the file is not installed.\n";

// How often the buffer was replaced or changed by a command: every command that answers for a
// change of the buffer counts one (0 for a number the World does not have).
uint32_t BufferChanges(const World* world, int32_t bufnum) {
    const bool exists = world && world->mBufferUpdates && bufnum >= 0 && static_cast<uint32_t>(bufnum) < world->mNumBuffers;
    return exists ? world->mBufferUpdates[bufnum].writes : 0;
}

const char* fileNamePart(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

SampleLoader::SampleLoader()
    : juce::Thread("SampleLoader"), completionSink_(SampleLoader_WriteCompletionToOutRing) {
    addListener(&exitWaker_);
}

SampleLoader::~SampleLoader() {
    SampleLoader* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    // Never killed: a read cut off by a kill would unwind through libsndfile.
    stopThreadWithoutKilling(*this, -1);
    removeListener(&exitWaker_);
    // Results of an older generation came from an engine heap that a World rebuild replaced;
    // only the current generation's memory belongs to the heap that is still there.
    const uint32_t current = generation_.load();
    while (CompletedLoad* result = completed_.front()) {
        if (result->data && result->generation == current) zfree(result->data);
        completed_.pop();
    }
}

void SampleLoader::initialise() { g_instance.store(this); }

void SampleLoader::setLogSink(LogSink sink) { logSink_ = std::move(sink); }

void SampleLoader::setCompletionSink(CompletionSink sink, void* context) {
    completionSink_ = sink;
    completionContext_ = context;
}

bool SampleLoader::load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        uint32_t replyCallerId, const Completion& completion) {
    // The generation is read before the pause flag, and pauseLoading sets the flag before it
    // bumps the generation: a request that carries the new generation has therefore seen the
    // flag and been refused, so no request of the new generation can name the World that is
    // about to be destroyed.
    const uint32_t generation = generation_.load();
    if (paused_.load()) return false;
    if (inFlightCount_ == kMaxInFlight) return false;
    // A cut path would name another file, or none; the core reads a long one itself.
    if (!path || std::strlen(path) >= sizeof(Request::path)) return false;
    Request* slot = requests_.slotToFill();
    if (!slot) return false;
    char* completionCopy = nullptr;
    if (completion.message && completion.size > 0) {
        completionCopy = static_cast<char*>(World_Alloc(world, static_cast<size_t>(completion.size)));
        if (!completionCopy) return false;
        std::memcpy(completionCopy, completion.message, static_cast<size_t>(completion.size));
    }
    slot->world = world;
    slot->bufnum = bufnum;
    std::snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->startFrame = startFrame;
    slot->numFrames = numFrames;
    slot->generation = generation;
    slot->replyCallerId = replyCallerId;
    slot->seq = ++lastQueuedSeq_;

    // The buffer ends as this load leaves it: the loads of it asked for before are overtaken.
    for (int32_t i = 0; i < inFlightCount_; ++i) {
        InFlight& earlier = inFlight_[(inFlightFirst_ + i) % kMaxInFlight];
        if (earlier.world == world && earlier.bufnum == bufnum) earlier.overtaken = true;
    }
    InFlight& record = inFlight_[(inFlightFirst_ + inFlightCount_) % kMaxInFlight];
    record = InFlight{slot->seq, world, bufnum, BufferChanges(world, bufnum), false, {}, completionCopy,
                      completionCopy ? completion.size : 0};
    if (completion.reply) record.reply = *completion.reply;
    ++inFlightCount_;

    requests_.push();
    wake_.release();
    return true;
}

void SampleLoader::run() {
    while (!threadShouldExit()) {
        wake_.acquire();
        while (!threadShouldExit()) {
            const Request* request = requests_.front();
            if (!request) break;
            processRequest(*request);
            // After its result is queued (or dropped): see answeredThrough().
            lastProcessedSeq_.store(request->seq, std::memory_order_release);
            requests_.pop();
        }
    }
}

void SampleLoader::processRequest(const Request& request) {
    std::lock_guard<std::mutex> busy(busy_);
    if (request.generation != generation_.load()) {
        queueFailure(request, "load cancelled");  // stale: discarded, never answered
        return;
    }

    // A FIFO or device under the path would hold this thread, and every "/sync" after the load.
    SF_INFO info{};
    char why[256];
    SNDFILE* file = RegularFile_OpenSound(request.path, FileAccess::Read, &info, why, sizeof why);
    if (!file) {
        debugLog("[SampleLoader] sf_open failed: %s — %s", request.path, why);
        queueFailure(request, kBufferFileOpenFailed, request.path, why);
        return;
    }

    const int64_t fileFrames = std::max<int64_t>(info.frames, 0);
    const int64_t start = std::clamp<int64_t>(request.startFrame, 0, fileFrames);
    int64_t count = request.numFrames;
    if (request.numFrames <= 0 || start + request.numFrames > fileFrames) count = fileFrames - start;

    // A buffer describes its samples in 32-bit fields; a file header may claim far more.
    if (info.channels <= 0 || count > kMaxSndBufSamples / info.channels) {
        sf_close(file);
        debugLog("[SampleLoader] too many samples for one buffer: %lld frames, %d ch (%s)",
                 static_cast<long long>(count), info.channels, request.path);
        queueFailure(request, "%s", kBufferAllocationFailed);
        return;
    }
    const int32_t channels = info.channels;
    const int32_t samples = static_cast<int32_t>(count * channels);

    auto* data = static_cast<float*>(zalloc(static_cast<size_t>(samples), sizeof(float)));
    if (!data) {
        sf_close(file);
        debugLog("[SampleLoader] zalloc failed for %d samples", samples);
        queueFailure(request, "%s", kBufferAllocationFailed);
        return;
    }

    // A failed seek would read the wrong frames and still report success.
    if (start > 0 && sf_seek(file, start, SEEK_SET) < 0) {
        sf_close(file);
        zfree(data);
        debugLog("[SampleLoader] sf_seek to frame %lld failed: %s", static_cast<long long>(start), request.path);
        queueFailure(request, kFileReadFailed, request.path);
        return;
    }

    int64_t framesRead = 0;
    bool abandoned = false;
    while (framesRead < count) {
        if (threadShouldExit() || request.generation != generation_.load()) {
            abandoned = true;
            break;
        }
        const int64_t want = std::min(count - framesRead, kReadSliceFrames);
        const sf_count_t got = sf_readf_float(file, data + framesRead * channels, want);
        if (got <= 0) break;
        framesRead += got;
        if (got < want) break;
    }
    sf_close(file);

    if (abandoned) {
        // The heap is still the one the memory came from: pauseLoading waits for this request.
        zfree(data);
        queueFailure(request, "load cancelled");
        return;
    }
    if (framesRead <= 0) {
        zfree(data);
        debugLog("[SampleLoader] sf_readf_float returned %lld", static_cast<long long>(framesRead));
        queueFailure(request, kFileReadFailed, request.path);
        return;
    }

    debugLog("[SampleLoader] loaded %s - buf %d, [%lld frames, %d ch, %d Hz], path: %s", fileNamePart(request.path),
             request.bufnum, static_cast<long long>(framesRead), channels, info.samplerate, request.path);
    queueResult(CompletedLoad{request.world, request.bufnum, data, static_cast<int32_t>(framesRead), channels,
                              info.samplerate, true, request.generation, request.replyCallerId, request.seq, {}});
}

void SampleLoader::queueFailure(const Request& request, const char* format, ...) {
    CompletedLoad result{request.world, request.bufnum, nullptr, 0, 0, 0, false, request.generation,
                         request.replyCallerId, request.seq, {}};
    va_list args;
    va_start(args, format);
    std::vsnprintf(result.reason, sizeof result.reason, format, args);
    va_end(args);
    queueResult(result);
}

void SampleLoader::queueResult(const CompletedLoad& result) {
    CompletedLoad* slot = completed_.slotToFill();
    if (!slot) {
        if (result.data) zfree(result.data);
        debugLog("[SampleLoader] completed queue full, dropped buf %d", result.bufnum);
        return;
    }
    *slot = result;
    completed_.push();
}

void SampleLoader::installPendingBuffers() {
    if (paused_.load()) return;
    while (CompletedLoad* result = completed_.front()) {
        InFlight load{};
        const bool known = takeInFlight(result->seq, &load);
        const uint32_t current = generation_.load();
        if (result->generation != current) {
            // Its memory, and its completion message's copy, belonged to the heap and the World
            // that the rebuild replaced: nothing to give back.
            al_log("[SampleLoader] discarded stale buf %d (gen %u != %u)", result->bufnum, result->generation, current);
        } else if (!result->ok) {
            releaseCompletion(load);
            deliver(*result, false, result->reason);
        } else {
            // Every result has its record; were one missing, the load counts as asked for now.
            if (!known)
                load = InFlight{result->seq, result->world, result->bufnum,
                                BufferChanges(result->world, result->bufnum), false, {}, nullptr, 0};
            install(*result, load);
        }
        completed_.pop();
    }
    releaseHeldSyncs();
}

bool SampleLoader::takeInFlight(uint64_t seq, InFlight* taken) {
    // Results come in request order; a record older than the result belongs to a dropped one.
    while (inFlightCount_ > 0) {
        InFlight& oldest = inFlight_[inFlightFirst_];
        if (oldest.seq > seq) return false;
        inFlightFirst_ = (inFlightFirst_ + 1) % kMaxInFlight;
        --inFlightCount_;
        if (oldest.seq == seq) {
            *taken = oldest;
            return true;
        }
    }
    return false;
}

void SampleLoader::install(const CompletedLoad& result, const InFlight& load) {
    World* world = result.world;
    const int32_t bufnum = result.bufnum;
    // The buffer's old memory is read only for a buffer that exists, and given back only once the
    // new memory is in place; a refused install keeps the old buffer intact.
    const bool exists = world && bufnum >= 0 && static_cast<uint32_t>(bufnum) < world->mNumBuffers;
    if (!exists) {
        al_log("[SampleLoader] buffer number %d out of range, load dropped", bufnum);
        zfree(result.data);
        releaseCompletion(load);
        char reason[64];
        std::snprintf(reason, sizeof reason, "Buffer number %d out of range.\n", bufnum);
        deliver(result, false, reason);
        return;
    }
    // A later command answered for what the buffer holds now; installing the file would undo it.
    if (load.overtaken || BufferChanges(world, bufnum) != load.changesWhenAsked) {
        zfree(result.data);
        releaseCompletion(load);
        char reason[128];
        std::snprintf(reason, sizeof reason, kLoadOvertaken, bufnum);
        al_log("%s", reason);
        deliver(result, false, reason);
        return;
    }
    float* previous = world->mBuffers[bufnum].data;
    const int32_t previousChannels = world->mBuffers[bufnum].channels;
    if (buffer_set_data(world, bufnum, result.data, result.frames, result.channels, result.sampleRate, false) != 0) {
        zfree(result.data);
        releaseCompletion(load);
        deliver(result, false, kBufferAllocationFailed);
        return;
    }
    // By its block's start: a buffer behind guard frames points inside its block.
    if (previous) SndBuf_ReleaseSamples(previous, previousChannels);
    performCompletion(load);
    releaseCompletion(load);
    deliver(result, true, nullptr);
}

void SampleLoader::performCompletion(const InFlight& load) {
    if (!load.completion) return;
    OSC_Packet packet{};
    packet.mData = load.completion;
    packet.mSize = load.completionSize;
    packet.mReplyAddr = load.reply;
    // The command boundary answers a failing command; nothing else may leave the audio thread.
    try {
        PerformCompletionMsg(load.world, packet);
    } catch (...) {
        al_log("[SampleLoader] the completion message of buf %d failed", load.bufnum);
    }
}

void SampleLoader::releaseCompletion(const InFlight& load) {
    if (load.completion) World_Free(load.world, load.completion);
}

bool SampleLoader::answeredThrough(uint64_t seq) {
    // Results are queued in request order, so once the loader thread is past `seq` every result
    // up to it is in the completed queue, installed or dropped; the oldest one waiting tells which.
    if (lastProcessedSeq_.load(std::memory_order_acquire) < seq) return false;
    const CompletedLoad* oldest = completed_.front();
    return oldest == nullptr || oldest->seq > seq;
}

void SampleLoader::releaseHeldSyncs() {
    while (heldCount_ > 0) {
        HeldSync& held = heldSyncs_[heldFirst_];
        if (!answeredThrough(held.after)) return;
        SendReply(&held.reply, held.packet, held.size);
        heldFirst_ = (heldFirst_ + 1) % kHeldSyncs;
        --heldCount_;
    }
}

bool SampleLoader::holdSyncReply(ReplyAddress* reply, const char* packet, int32_t size) {
    // Earlier held replies whose loads have answered go first, so the order of "/synced" stays
    // the order of the "/sync" commands.
    releaseHeldSyncs();
    if (heldCount_ == 0 && answeredThrough(lastQueuedSeq_)) return false;
    if (reply == nullptr || size <= 0 || size > static_cast<int32_t>(sizeof(HeldSync::packet))) return false;
    if (heldCount_ == kHeldSyncs) {
        al_log("[SampleLoader] too many /sync waiting for loads; answering one at once");
        return false;
    }
    HeldSync& held = heldSyncs_[(heldFirst_ + heldCount_) % kHeldSyncs];
    held.reply = *reply;
    held.after = lastQueuedSeq_;
    held.size = size;
    std::memcpy(held.packet, packet, static_cast<size_t>(size));
    ++heldCount_;
    return true;
}

bool SampleLoader_HoldSyncReply(void* loader, ReplyAddress* reply, const char* packet, int32_t size) {
    return static_cast<SampleLoader*>(loader)->holdSyncReply(reply, packet, size);
}

void SampleLoader::deliver(const CompletedLoad& result, bool ok, const char* reason) {
    // Two strings of at most a path and a reason each, and an int, always fit, so the builder
    // cannot throw here.
    al_packet<kReasonCapacity + 64> packet;
    packet.adds(ok ? "/done" : "/fail");
    packet.maketags(ok ? 3 : 4);
    packet.addtag(',');
    packet.addtag('s');
    if (!ok) packet.addtag('s');
    packet.addtag('i');
    packet.adds("/b_allocRead");
    if (!ok) packet.adds(reason ? reason : "");
    packet.addi(result.bufnum);
    if (completionSink_)
        completionSink_(completionContext_, result.replyCallerId, reinterpret_cast<const uint8_t*>(packet.data()),
                        static_cast<uint32_t>(packet.size()));
}

void SampleLoader::pauseLoading() {
    // Flag first, then generation: see load().
    paused_.store(true);
    generation_.fetch_add(1);
    // Wait for a request the loader thread is reading: it may hold engine-heap memory that the
    // caller is about to destroy. The read notices the new generation at its next slice.
    std::lock_guard<std::mutex> idle(busy_);
}

void SampleLoader::resumeLoading() { paused_.store(false); }

void SampleLoader::debugLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    const uint32_t length = static_cast<uint32_t>(std::min(n, 1023));
    if (logSink_) {
        logSink_(text, length);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
        std::fflush(stderr);
    }
}

void SampleLoader_WriteCompletionToOutRing(void*, uint32_t senderCallerId, const uint8_t* message, uint32_t length) {
    // One record: the egress sends it to the sender only when the broadcast does not reach it.
    if (senderCallerId != 0)
        al_egress_rt_write(OscEgress::NotifyAndCaller, senderCallerId, message, length);
    else
        al_egress_rt_write(OscEgress::NotifyTargets, 0, message, length);
}

bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames) {
    return native_sample_load(world, bufnum, path, startFrame, numFrames, 0);
}

bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        uint32_t replyCallerId) {
    SampleLoader* loader = g_instance.load();
    return loader && loader->load(world, bufnum, path, startFrame, numFrames, replyCallerId);
}

bool native_sample_load_from_core(World* world, int32_t bufnum, const char* path, int32_t startFrame,
                                  int32_t numFrames, const ReplyAddress* reply, const char* completion,
                                  int32_t completionSize) {
    // Commands from the rings carry their sender's caller id in the reply address; any other
    // reply address (none in the running server) has no sender the loader could answer.
    const uint32_t caller = reply && reply->mReplyFunc == osc_reply_to_ring_buffer ? ring_reply_caller(*reply) : 0;
    SampleLoader* loader = g_instance.load();
    return loader &&
           loader->load(world, bufnum, path, startFrame, numFrames, caller, {reply, completion, completionSize});
}
