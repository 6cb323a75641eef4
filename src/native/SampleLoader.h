#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>

#include "native/SpscSlotRing.h"
#include "synth/server/ReplyAddress.h"

struct World;

// Reads sound files for "/b_allocRead" on its own thread so that the audio thread never touches
// a file. The audio thread queues a request (native_sample_load), the loader thread reads the
// file into engine-heap memory, and the audio thread installs the result into the World at the
// start of its next callback or block (installPendingBuffers) and answers "/done" or "/fail".
//
// A buffer ends as the last command sent for it asked: a load that a later command on the same
// buffer overtook (one that changed the buffer, or a later load of it) is dropped when it would
// be installed and answered "/fail" with the reason, since installing it would undo what the
// later command did and already answered for. A completion message sent with the load is
// performed once the buffer holds the file, before "/done".
//
// A device switch that rebuilds the World pauses the loader around the rebuild; the generation
// it bumps marks every request and result from before the pause as stale.
class SampleLoader : public juce::Thread {
public:
    static constexpr int32_t kQueueSlots = 64;  // per queue; 63 entries can wait
    static constexpr int32_t kPathCapacity = 512;
    // A failure's text: the open-failure text with a whole path and the system's reason fits.
    static constexpr int32_t kReasonCapacity = kPathCapacity + 512;

    struct Request {
        World* world;
        int32_t bufnum;
        char path[kPathCapacity];  // NUL-terminated, at most 511 characters
        int32_t startFrame;
        int32_t numFrames;
        uint32_t generation;     // the loader's generation when queued
        uint32_t replyCallerId;  // who sent the command; 0 when unknown
        uint64_t seq;            // 1 for the first request, then one more for each
    };

    struct CompletedLoad {
        World* world;
        int32_t bufnum;
        float* data;  // interleaved samples from the engine heap, null on failure
        int32_t frames;
        int32_t channels;
        int32_t sampleRate;
        bool ok;
        uint32_t generation;  // copied from the request
        uint32_t replyCallerId;
        uint64_t seq;  // copied from the request
        // Why the load failed, as "/fail" carries it; empty for a load that succeeded.
        char reason[kReasonCapacity];
    };

    // Where loader log lines go (text without line end). Empty: standard error.
    using LogSink = std::function<void(const char* text, uint32_t length)>;

    // A message (or bundle) to perform once the buffer holds the file, before "/done", with the
    // sender's reply address. All null and 0: none.
    struct Completion {
        const ReplyAddress* reply;
        const char* message;
        int32_t size;
    };

    // Delivers one finished "/done" or "/fail" message on the audio thread. senderCallerId names
    // the client that sent the command (0 when unknown). It must not allocate, lock or block.
    using CompletionSink = void (*)(void* context, uint32_t senderCallerId, const uint8_t* message,
                                    uint32_t length);

    SampleLoader();
    ~SampleLoader() override;

    // Makes this loader the one native_sample_load uses.
    void initialise();

    // Set before the thread starts.
    void setLogSink(LogSink sink);
    // Replaces the default delivery (OUT ring, see SampleLoader_WriteCompletionToOutRing).
    // Set before the audio side runs.
    void setCompletionSink(CompletionSink sink, void* context);

    // Audio thread. Queues a request and wakes the loader thread. False when 63 loads are
    // already under way, the loader is paused, the path does not fit a request or the World's
    // pool has no room for the completion message's copy: the caller then reads the file itself.
    bool load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
              uint32_t replyCallerId = 0, const Completion& completion = {});

    // Audio thread, at the start of every callback or block: installs every finished load into
    // its World buffer and delivers the answers. Does nothing while paused.
    void installPendingBuffers();

    // Audio thread, for "/sync": a client that syncs after "/b_allocRead" must hear "/synced"
    // after the load's answer. While a load queued before now has not answered, keeps a copy of
    // the packet and the reply address, sends it from installPendingBuffers once every such load
    // has answered (or was dropped), and returns true. False: nothing is pending, send it now.
    bool holdSyncReply(ReplyAddress* reply, const char* packet, int32_t size);

    // Device-switch thread. Marks everything queued or in flight as stale, stops installation,
    // refuses new requests, and returns once the loader thread is no longer using the engine heap
    // for a request from before the pause, so the heap may then be destroyed.
    void pauseLoading();
    void resumeLoading();

    uint32_t generation() const { return generation_.load(); }

    void run() override;

private:
    void processRequest(const Request& request);
    void queueResult(const CompletedLoad& result);
    // Queues the request's failure with its text, formatted as the core's "/b_allocRead" words it.
    void queueFailure(const Request& request, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // "/done" or "/fail" for the load, the same arguments in the same order as the core's
    // "/b_allocRead" answers: a failure carries its text before the buffer number.
    void deliver(const CompletedLoad& result, bool ok, const char* reason);
    void debugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether every request up to `seq` has answered: the loader thread is past it and no result
    // of it waits to be installed.
    bool answeredThrough(uint64_t seq);
    // Sends, in order, every held "/synced" whose loads have answered.
    void releaseHeldSyncs();

    // A load between its request and its answer, as the audio thread keeps it (in request order):
    // what installing it must check, and the completion message it performs.
    struct InFlight {
        uint64_t seq;
        World* world;
        int32_t bufnum;
        uint32_t changesWhenAsked;  // the buffer's update count when the load was asked for
        bool overtaken;  // a later load of the same buffer was asked for
        ReplyAddress reply;  // the sender's, for the completion message
        char* completion;  // a copy in the World's pool, or null
        int32_t completionSize;
    };
    // Every request has one result and every result waits for its install, so at most this many
    // loads under way also keep both queues from ever filling up.
    static constexpr int32_t kMaxInFlight = kQueueSlots - 1;
    // Takes the record of the load with this sequence number out of the list (audio thread);
    // false when it is not there (records of results that were dropped go too).
    bool takeInFlight(uint64_t seq, InFlight* taken);
    // Installs a load read whole, unless the buffer changed since it was asked for.
    void install(const CompletedLoad& result, const InFlight& load);
    void performCompletion(const InFlight& load);
    void releaseCompletion(const InFlight& load);

    // A "/synced" waiting for the loads queued before its "/sync" (audio thread only).
    struct HeldSync {
        ReplyAddress reply;  // a copy of the command's
        uint64_t after;  // the last request queued before the "/sync"
        int32_t size;
        char packet[64];
    };
    static constexpr int32_t kHeldSyncs = 64;

    LogSink logSink_;
    CompletionSink completionSink_;
    void* completionContext_ = nullptr;
    auralith::SpscSlotRing<Request, kQueueSlots> requests_;    // audio thread -> loader thread
    auralith::SpscSlotRing<CompletedLoad, kQueueSlots> completed_;  // loader thread -> audio thread
    // Wakes the loader thread. Releasing a semaphore is an atomic add and, only when the loader
    // sleeps, a wake-up call: the audio thread takes no lock to queue a request.
    std::counting_semaphore<> wake_{0};
    // Asking the thread to exit also wakes it, so stopping it never waits out its timeout.
    struct ExitWaker : juce::Thread::Listener {
        explicit ExitWaker(std::counting_semaphore<>& s) : wake(s) {}
        void exitSignalSent() override { wake.release(); }
        std::counting_semaphore<>& wake;
    } exitWaker_{wake_};
    std::atomic<bool> paused_{false};
    std::atomic<uint32_t> generation_{0};
    // The last request queued (audio thread) and the last one the loader thread finished, its
    // result queued or dropped (loader thread, read by the audio thread).
    uint64_t lastQueuedSeq_ = 0;
    std::atomic<uint64_t> lastProcessedSeq_{0};
    HeldSync heldSyncs_[kHeldSyncs];
    int32_t heldFirst_ = 0;
    int32_t heldCount_ = 0;
    InFlight inFlight_[kMaxInFlight];  // audio thread only
    int32_t inFlightFirst_ = 0;
    int32_t inFlightCount_ = 0;
    // Held by the loader thread while it works on one request; pauseLoading takes it to wait for
    // that request to end. The audio thread never touches it.
    std::mutex busy_;
};

// The default completion delivery: the message goes to every notify subscriber and, when the
// sender is known, to the sender too, so that a client that did not subscribe still hears about
// its own load; a sender that subscribed hears it once (OUT ring, route 8 with the sender, or
// route 2 with caller 0 when the sender is unknown).
void SampleLoader_WriteCompletionToOutRing(void* context, uint32_t senderCallerId, const uint8_t* message,
                                           uint32_t length);

// The sync hook the engine installs (ServerHooks_SetSync) with its loader as the context.
bool SampleLoader_HoldSyncReply(void* loader, ReplyAddress* reply, const char* packet, int32_t size);

// The core's "/b_allocRead" offers its request here (audio thread). False when no loader is
// initialised, its queue is full or it is paused; the core then reads the file itself.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames);
// The same, naming the client that sent the command so that it hears the answer too.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        uint32_t replyCallerId);
// The form the core's "/b_allocRead" calls (gNativeSampleLoad): the sender is taken from the
// command's reply address, which also serves the completion message (null, size 0: none).
bool native_sample_load_from_core(World* world, int32_t bufnum, const char* path, int32_t startFrame,
                                  int32_t numFrames, const ReplyAddress* reply, const char* completion,
                                  int32_t completionSize);
