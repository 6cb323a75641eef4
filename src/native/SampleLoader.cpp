#include "native/SampleLoader.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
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
#include "synth/server/CompletionSlot.h"
#include "synth/server/RegularFile.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Replies.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/AlLog.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/common/ReplyText.h"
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
// A load asked for before a device switch rebuilt the World: its buffer went with the old World.
constexpr const char* kWorldRebuilt = "The World was rebuilt by a device switch: the file is not loaded.\n";
// A load beyond the ones already under way.
constexpr const char* kTooManyLoads = "Too many loads under way (%d): the file is not read.\n";
// A load whose result went missing between the two threads; by design it never happens.
constexpr const char* kLoadLost = "The load was lost: the file is not installed.\n";
// The largest "/done" or "/fail" the loader sends (see deliver).
constexpr size_t kLongestAnswerSize = SampleLoader::kReasonCapacity + 64;
// "/synced" and its id: the size of the reply a held "/sync" sends.
constexpr size_t kSyncedSize = 16;
// The largest "/fail" of a load or "/sync" refused at once: the command, a reason of the loader's
// own and a number.
constexpr size_t kRefusalAnswerSize = 256;
// A "/sync" beyond the ones already waiting for loads.
constexpr const char* kTooManySyncs = "Too many /sync waiting for loads (%d): this one is not answered in order.\n";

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
    : juce::Thread("SampleLoader"),
      completionSink_(SampleLoader_WriteCompletionToOutRing),
      // Value-initialised: every page is touched now, not by the audio thread later.
      pending_(new PendingLoad[kMaxPending]()),
      keys_(new LoadKey[kMaxPending]()),
      paths_(new char[static_cast<size_t>(kMaxPending) * kPathCapacity]()),
      heldSyncs_(new HeldSync[kHeldSyncs]()),
      refusals_(new Refusal[kWaitingRefusals]()) {
    addListener(&exitWaker_);
    std::snprintf(tooManyLoads_, sizeof tooManyLoads_, kTooManyLoads, kMaxPending);
    std::snprintf(tooManySyncs_, sizeof tooManySyncs_, kTooManySyncs, kHeldSyncs);
    AL_ErrorString(kAL_Err_OutOfRealTimeMemory, noRoomForCompletion_);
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
    for (uint64_t seq = oldestSeq_; parkedCount_ > 0 && seq <= lastQueuedSeq_; ++seq) {
        if (!record(seq).parked) continue;
        if (keyOf(seq).generation == current) zfree(record(seq).data);
        --parkedCount_;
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
    if (!path) return false;
    // The generation is read before the pause flag, and pauseLoading sets the flag before it
    // bumps the generation: a request that carries the new generation has therefore seen the
    // flag and been refused, so no request of the new generation can name the World that is
    // about to be destroyed.
    const uint32_t generation = generation_.load();
    if (paused_.load()) {
        refuseLoad(bufnum, replyCallerId, kWorldRebuilt);
        return true;
    }
    if (lastQueuedSeq_ - oldestSeq_ + 1 == static_cast<uint64_t>(kMaxPending)) {
        if (!refusalLogged_) al_log("[SampleLoader] %d loads under way: refusing more until one answers", kMaxPending);
        refusalLogged_ = true;
        refuseLoad(bufnum, replyCallerId, tooManyLoads_);
        return true;
    }
    char* completionCopy = nullptr;
    if (completion.message && completion.size > 0) {
        completionCopy = static_cast<char*>(World_Alloc(world, static_cast<size_t>(completion.size)));
        if (!completionCopy) {
            refuseLoad(bufnum, replyCallerId, noRoomForCompletion_);
            return true;
        }
        std::memcpy(completionCopy, completion.message, static_cast<size_t>(completion.size));
    }
    refusalLogged_ = false;

    const uint64_t seq = ++lastQueuedSeq_;
    keyOf(seq) = LoadKey{world, bufnum, generation};
    PendingLoad& added = record(seq);
    added = PendingLoad{};
    added.changesWhenAsked = BufferChanges(world, bufnum);
    added.startFrame = startFrame;
    added.numFrames = numFrames;
    added.replyCallerId = replyCallerId;
    if (completion.reply) added.reply = *completion.reply;
    added.completion = completionCopy;
    added.completionSize = completionCopy ? completion.size : 0;
    added.passedOver = completion.passedOver;
    added.passedOverType = completion.passedOverType;
    // A path longer than any the system opens keeps its start and end, for the answer to quote.
    const size_t length = std::strlen(path);
    added.pathCut = length >= static_cast<size_t>(kPathCapacity);
    cutMiddleToFit(std::string_view(path, length), kPathCapacity - 1, pathOf(seq));
    sendWaiting();
    return true;
}

void SampleLoader::sendWaiting() {
    while (sentThrough_ < lastQueuedSeq_ && sentThrough_ - resultThrough_ < static_cast<uint64_t>(kMaxInFlight)) {
        Request* slot = requests_.slotToFill();
        if (!slot) return;
        const uint64_t seq = sentThrough_ + 1;
        const LoadKey& key = keyOf(seq);
        const PendingLoad& load = record(seq);
        *slot = Request{key.world,      key.bufnum,     pathOf(seq),    load.pathCut,
                        load.startFrame, load.numFrames, key.generation, seq};
        requests_.push();
        wake_.release();
        sentThrough_ = seq;
    }
}

void SampleLoader::run() {
    while (!threadShouldExit()) {
        wake_.acquire();
        while (!threadShouldExit()) {
            const Request* request = requests_.front();
            if (!request) break;
            processRequest(*request);
            requests_.pop();
        }
    }
}

void SampleLoader::processRequest(const Request& request) {
    std::lock_guard<std::mutex> busy(busy_);
    if (request.generation != generation_.load()) {
        queueFailure(request, "load cancelled");  // stale: the audio side answers why
        return;
    }

    char why[256];
    // The cut path would name another file, or none: it fails as the whole path's open would.
    if (request.pathCut) {
        RegularFile_DescribeSoundError(ENAMETOOLONG, why, sizeof why);
        debugLog("[SampleLoader] sf_open failed: %s — %s", request.path, why);
        queueFailure(request, kBufferFileOpenFailed, request.path, why);
        return;
    }
    // A FIFO or device under the path would hold this thread, and every "/sync" after the load.
    SF_INFO info{};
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
                              info.samplerate, true, request.generation, request.seq, {}});
}

void SampleLoader::queueFailure(const Request& request, const char* format, ...) {
    CompletedLoad result{request.world, request.bufnum, nullptr, 0, 0, 0, false, request.generation, request.seq, {}};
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
    const uint32_t current = generation_.load();
    if (current != seenGeneration_) {
        seenGeneration_ = current;
        answerStaleParked(current);
    }
    while (CompletedLoad* result = completed_.front()) {
        // Up to kMaxInFlight results come in one block, and a failure with a long path takes a few
        // KB: a result waits in its queue for a later block rather than have its answer refused.
        if (!al_egress_rt_reply_fits(kLongestAnswerSize)) break;
        takeResult(*result, current);
        completed_.pop();
    }
    sendWaiting();
    releaseRefusals();
    releaseHeldSyncs();
}

void SampleLoader::takeResult(const CompletedLoad& result, uint32_t current) {
    if (result.seq <= resultThrough_ || result.seq > sentThrough_) {
        al_log("[SampleLoader] a result for no load under way dropped (buf %d)", result.bufnum);
        if (result.data && result.generation == current) zfree(result.data);
        return;
    }
    // Results come in request order: a request passed over lost its result, and still answers.
    while (resultThrough_ + 1 < result.seq) {
        const uint64_t lost = ++resultThrough_;
        if (keyOf(lost).generation == current) releaseCompletion(lost);
        answer(lost, false, kLoadLost);
    }
    resultThrough_ = result.seq;
    const uint64_t seq = result.seq;

    if (result.generation != current) {
        // Its memory, and its completion message's copy, belonged to the heap and the World that
        // the rebuild replaced: nothing to give back.
        al_log("[SampleLoader] discarded stale buf %d (gen %u != %u)", result.bufnum, result.generation, current);
        answer(seq, false, kWorldRebuilt);
        return;
    }
    if (!result.ok) {
        // A failed load changes nothing. An earlier load of the buffer that waited to learn
        // whether this one would replace it installs now, unless yet another load of it is coming.
        releaseCompletion(seq);
        const uint64_t parked = parkedCount_ > 0 ? parkedBefore(seq) : 0;
        if (parked != 0 && !laterLoadPending(seq)) installParked(parked);
        answer(seq, false, result.reason);
        return;
    }
    // This load's file replaces whatever an earlier load of the buffer read.
    if (parkedCount_ > 0) {
        if (const uint64_t parked = parkedBefore(seq)) {
            PendingLoad& earlier = record(parked);
            earlier.parked = false;
            --parkedCount_;
            dropOvertaken(parked, earlier.data);
        }
    }
    // A later load of the buffer replaces this file when it is read, and overtakes nothing when
    // it fails: which of the two is known only once it has been read.
    if (laterLoadPending(seq)) {
        park(seq, result);
        return;
    }
    install(seq, result.data, result.frames, result.channels, result.sampleRate);
}

bool SampleLoader::laterLoadPending(uint64_t seq) {
    const LoadKey key = keyOf(seq);
    for (uint64_t later = seq + 1; later <= lastQueuedSeq_; ++later)
        if (keyOf(later) == key) return true;
    return false;
}

uint64_t SampleLoader::parkedBefore(uint64_t seq) {
    const LoadKey key = keyOf(seq);
    for (uint64_t earlier = seq - 1; earlier >= oldestSeq_ && earlier > 0; --earlier)
        if (record(earlier).parked && keyOf(earlier) == key) return earlier;
    return 0;
}

void SampleLoader::park(uint64_t seq, const CompletedLoad& result) {
    PendingLoad& load = record(seq);
    load.parked = true;
    load.data = result.data;
    load.frames = result.frames;
    load.channels = result.channels;
    load.sampleRate = result.sampleRate;
    ++parkedCount_;
}

void SampleLoader::installParked(uint64_t seq) {
    PendingLoad& load = record(seq);
    load.parked = false;
    --parkedCount_;
    install(seq, load.data, load.frames, load.channels, load.sampleRate);
}

void SampleLoader::answerStaleParked(uint32_t current) {
    for (uint64_t seq = oldestSeq_; parkedCount_ > 0 && seq <= lastQueuedSeq_; ++seq) {
        PendingLoad& load = record(seq);
        if (!load.parked || keyOf(seq).generation == current) continue;
        // Its samples were in the engine heap the rebuild replaced.
        load.parked = false;
        --parkedCount_;
        al_log("[SampleLoader] discarded stale buf %d (gen %u != %u)", keyOf(seq).bufnum, keyOf(seq).generation,
               current);
        answer(seq, false, kWorldRebuilt);
    }
}

void SampleLoader::install(uint64_t seq, float* data, int32_t frames, int32_t channels, int32_t sampleRate) {
    const LoadKey key = keyOf(seq);
    World* world = key.world;
    const int32_t bufnum = key.bufnum;
    // The buffer's old memory is read only for a buffer that exists, and given back only once the
    // new memory is in place; a refused install keeps the old buffer intact.
    const bool exists = world && bufnum >= 0 && static_cast<uint32_t>(bufnum) < world->mNumBuffers;
    if (!exists) {
        al_log("[SampleLoader] buffer number %d out of range, load dropped", bufnum);
        zfree(data);
        releaseCompletion(seq);
        char reason[64];
        std::snprintf(reason, sizeof reason, "Buffer number %d out of range.\n", bufnum);
        answer(seq, false, reason);
        return;
    }
    // A later command answered for what the buffer holds now; installing the file would undo it.
    if (BufferChanges(world, bufnum) != record(seq).changesWhenAsked) {
        dropOvertaken(seq, data);
        return;
    }
    float* previous = world->mBuffers[bufnum].data;
    const int32_t previousChannels = world->mBuffers[bufnum].channels;
    if (buffer_set_data(world, bufnum, data, frames, channels, sampleRate, false) != 0) {
        zfree(data);
        releaseCompletion(seq);
        answer(seq, false, kBufferAllocationFailed);
        return;
    }
    // By its block's start: a buffer behind guard frames points inside its block.
    if (previous) SndBuf_ReleaseSamples(previous, previousChannels);
    performCompletion(seq);
    releaseCompletion(seq);
    answer(seq, true, nullptr);
}

void SampleLoader::dropOvertaken(uint64_t seq, float* data) {
    zfree(data);
    releaseCompletion(seq);
    char reason[128];
    std::snprintf(reason, sizeof reason, kLoadOvertaken, keyOf(seq).bufnum);
    al_log("%s", reason);
    answer(seq, false, reason);
}

void SampleLoader::performCompletion(uint64_t seq) {
    const PendingLoad& load = record(seq);
    if (!load.completion) return;
    OSC_Packet packet{};
    packet.mData = load.completion;
    packet.mSize = load.completionSize;
    packet.mReplyAddr = load.reply;
    // The command boundary answers a failing command; nothing else may leave the audio thread.
    try {
        PerformCompletionMsg(keyOf(seq).world, packet);
    } catch (...) {
        al_log("[SampleLoader] the completion message of buf %d failed", keyOf(seq).bufnum);
    }
}

void SampleLoader::releaseCompletion(uint64_t seq) {
    PendingLoad& load = record(seq);
    if (load.completion) World_Free(keyOf(seq).world, load.completion);
    load.completion = nullptr;
}

void SampleLoader::answer(uint64_t seq, bool ok, const char* reason) {
    PendingLoad& load = record(seq);
    deliver(keyOf(seq).bufnum, load.replyCallerId, ok, reason, load.passedOver, load.passedOverType);
    load.answered = true;
    while (oldestSeq_ <= lastQueuedSeq_ && record(oldestSeq_).answered) ++oldestSeq_;
}

void SampleLoader::releaseHeldSyncs() {
    while (heldCount_ > 0) {
        HeldSync& held = heldSyncs_[heldFirst_];
        if (held.after >= oldestSeq_ || held.refusalsBefore > refusalsSent_) return;
        // The OUT ring is drained once a block and takes a few thousand replies: the rest wait,
        // in order, for the blocks after, instead of being refused.
        if (!al_egress_rt_reply_fits(kSyncedSize)) return;
        SendSynced(&held.reply, held.id);
        heldFirst_ = (heldFirst_ + 1) % kHeldSyncs;
        --heldCount_;
    }
}

bool SampleLoader::holdSyncReply(ReplyAddress* reply, int32_t syncId) {
    // Earlier held replies whose loads have answered go first, so the order of "/synced" stays
    // the order of the "/sync" commands.
    releaseRefusals();
    releaseHeldSyncs();
    if (heldCount_ == 0 && oldestSeq_ > lastQueuedSeq_ && refusalCount_ == 0) return false;
    if (reply == nullptr) return false;
    if (heldCount_ == kHeldSyncs) {
        if (!syncRefusalLogged_) al_log("[SampleLoader] %d /sync already wait for loads: answering /fail", kHeldSyncs);
        syncRefusalLogged_ = true;
        refuseSync(*reply, syncId, tooManySyncs_);
        return true;
    }
    syncRefusalLogged_ = false;
    HeldSync& held = heldSyncs_[(heldFirst_ + heldCount_) % kHeldSyncs];
    held.reply = *reply;
    held.after = lastQueuedSeq_;
    held.refusalsBefore = refusalsQueued_;
    held.id = syncId;
    ++heldCount_;
    return true;
}

void SampleLoader::refuseLoad(int32_t bufnum, uint32_t replyCallerId, const char* reason) {
    queueRefusal(nullptr, replyCallerId, bufnum, reason);
}

void SampleLoader::refuseSync(const ReplyAddress& reply, int32_t syncId, const char* reason) {
    queueRefusal(&reply, 0, syncId, reason);
}

void SampleLoader::queueRefusal(const ReplyAddress* reply, uint32_t replyCallerId, int32_t number, const char* reason) {
    if (refusalCount_ == kWaitingRefusals) {
        // More refusals in a row than a ring full of commands holds, with the OUT ring never
        // drained meanwhile: the oldest goes out now, counted by the OUT ring if it has no room.
        sendOldestRefusal();
    }
    Refusal& added = refusals_[(refusalFirst_ + refusalCount_) % kWaitingRefusals];
    added = Refusal{};
    if (reply) added.reply = *reply;
    added.replyCallerId = replyCallerId;
    added.number = number;
    added.reason = reason;
    added.sync = reply != nullptr;
    ++refusalCount_;
    ++refusalsQueued_;
    releaseRefusals();
}

void SampleLoader::releaseRefusals() {
    while (refusalCount_ > 0 && al_egress_rt_reply_fits(kRefusalAnswerSize)) sendOldestRefusal();
}

void SampleLoader::sendOldestRefusal() {
    Refusal& refusal = refusals_[refusalFirst_];
    if (refusal.sync)
        SendFailureWithIntValue(&refusal.reply, "/sync", refusal.reason, refusal.number);
    else
        deliver(refusal.number, refusal.replyCallerId, false, refusal.reason);
    refusalFirst_ = (refusalFirst_ + 1) % kWaitingRefusals;
    --refusalCount_;
    ++refusalsSent_;
}

bool SampleLoader_HoldSyncReply(void* loader, ReplyAddress* reply, int32_t syncId) {
    return static_cast<SampleLoader*>(loader)->holdSyncReply(reply, syncId);
}

void SampleLoader::deliver(int32_t bufnum, uint32_t replyCallerId, bool ok, const char* reason, int32_t passedOver,
                           char passedOverType) {
    // Two strings of at most a path and a reason each, and an int, always fit, so the builder
    // cannot throw here; so does a "/done" with the completion slot's note.
    char note[96];
    const bool noted = ok && CompletionSlot_DescribePassedOver(passedOver, passedOverType, note, sizeof note);
    al_packet<kLongestAnswerSize> packet;
    packet.adds(ok ? "/done" : "/fail");
    packet.maketags(ok && !noted ? 3 : 4);
    packet.addtag(',');
    packet.addtag('s');
    if (!ok) packet.addtag('s');
    packet.addtag('i');
    if (noted) packet.addtag('s');
    packet.adds("/b_allocRead");
    if (!ok) packet.adds(reason ? reason : "");
    packet.addi(bufnum);
    if (noted) packet.adds(note);
    if (completionSink_)
        completionSink_(completionContext_, replyCallerId, reinterpret_cast<const uint8_t*>(packet.data()),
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
                                  int32_t numFrames, const ReplyAddress* reply, const CompletionSlot& completion) {
    // Commands from the rings carry their sender's caller id in the reply address; any other
    // reply address (none in the running server) has no sender the loader could answer.
    const uint32_t caller = reply && reply->mReplyFunc == osc_reply_to_ring_buffer ? ring_reply_caller(*reply) : 0;
    SampleLoader* loader = g_instance.load();
    return loader &&
           loader->load(world, bufnum, path, startFrame, numFrames, caller,
                        {reply, completion.bytes, completion.size, completion.passedOver, completion.passedOverType});
}
