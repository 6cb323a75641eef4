#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

#include "StorageLayout.h"
#include "native/SpscSlotRing.h"
#include "synth/server/CompletionSlot.h"
#include "synth/server/ReplyAddress.h"

struct World;

// Reads sound files for "/b_allocRead" on its own thread so that the audio thread never touches
// a file. The audio thread takes a request (native_sample_load), the loader thread reads the file
// into engine-heap memory, and the audio thread installs the result into the World at the start
// of its next callback or block (installPendingBuffers) and answers "/done" or "/fail".
//
// Requests go to the loader thread in the order they came, at most kMaxInFlight at a time; the
// ones behind wait, in that order, in storage taken at construction (kMaxWaiting), and go to the
// loader as it frees places. A request beyond that is answered "/fail" at once: the audio thread
// never reads a file itself.
//
// A buffer ends as the last command sent for it asked: a load that a later command on the same
// buffer overtook (one that changed the buffer, or a later load of it that read its file) is
// dropped when it would be installed and answered "/fail" with the reason, since installing it
// would undo what the later command did and already answered for. A later load that fails changes
// nothing, so it overtakes nothing: a load read before it is kept until that later load's outcome
// is known, then installed. A completion message sent with the load is performed once the buffer
// holds the file, before "/done".
//
// A device switch that rebuilds the World pauses the loader around the rebuild; the generation
// it bumps marks every request and result from before the pause as stale. Each stale load is
// answered "/fail" with the reason, and the "/synced" held behind it follow.
class SampleLoader : public juce::Thread {
public:
    static constexpr int32_t kQueueSlots = 64;  // per queue between the two threads; 63 entries fit
    // Loads the loader thread has at once, from request to installation. Every request has one
    // result and every result waits for its installation, so this many also keeps both queues
    // from ever filling up.
    static constexpr int32_t kMaxInFlight = kQueueSlots - 1;
    // Loads that wait in order for a place with the loader thread.
    static constexpr int32_t kMaxWaiting = 1024;
    // Loads under way at once: with the loader thread, waiting for it, or read and waiting for the
    // outcome of a later load of their buffer. A load beyond these answers "/fail" at once.
    static constexpr int32_t kMaxPending = kMaxInFlight + kMaxWaiting;
    // A path and its NUL: the longest path the system opens. A longer one fails as its open
    // would, with its middle cut out of the answer.
    static constexpr int32_t kPathCapacity = 4096;
    // A failure's text: the open-failure text with a whole path and the system's reason fits.
    static constexpr int32_t kReasonCapacity = kPathCapacity + 512;
    // "/synced" replies held at once. A "/sync" takes at least 16 bytes of the IN ring (packed in
    // a bundle: its size word, address and type tags), so a ring full of them fits.
    static constexpr int32_t kHeldSyncs = static_cast<int32_t>(kInRingSize / 16);

    // What the loader thread reads. The path lives in the audio side's record of the load, which
    // stays until the result of the request has been taken.
    struct Request {
        World* world;
        int32_t bufnum;
        const char* path;  // NUL-terminated
        bool pathCut;      // the path was longer than kPathCapacity holds: its middle is cut out
        int32_t startFrame;
        int32_t numFrames;
        uint32_t generation;  // the loader's generation when the load was asked for
        uint64_t seq;         // 1 for the first load asked for, then one more for each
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
        uint64_t seq;         // copied from the request
        // Why the load failed, as "/fail" carries it; empty for a load that succeeded.
        char reason[kReasonCapacity];
    };

    // Where loader log lines go (text without line end). Empty: standard error.
    using LogSink = std::function<void(const char* text, uint32_t length)>;

    // A message (or bundle) to perform once the buffer holds the file, before "/done", with the
    // sender's reply address. All null and 0: none.
    // passedOver: what the command's completion slot passed over, which the "/done" names
    // (CompletionSlot).
    struct Completion {
        const ReplyAddress* reply;
        const char* message;
        int32_t size;
        int32_t passedOver;  // left out of an initialiser: 0
        char passedOverType;
    };

    // Delivers one finished "/done" or "/fail" message on the audio thread. senderCallerId names
    // the client that sent the command (0 when unknown). It must not allocate, lock or block.
    using CompletionSink = void (*)(void* context, uint32_t senderCallerId, const uint8_t* message,
                                    uint32_t length);

    // Takes all the storage the loader will ever use.
    SampleLoader();
    ~SampleLoader() override;

    // Makes this loader the one native_sample_load uses.
    void initialise();

    // Set before the thread starts.
    void setLogSink(LogSink sink);
    // Replaces the default delivery (OUT ring, see SampleLoader_WriteCompletionToOutRing).
    // Set before the audio side runs.
    void setCompletionSink(CompletionSink sink, void* context);

    // Audio thread. Takes the load over and answers for it: queues it for the loader thread, or
    // behind the loads already waiting, or answers "/fail" at once with the reason (too many
    // loads under way, no room in the World's pool for the completion message's copy, the World
    // about to be rebuilt). False only without a path;
    // the caller then answers for the command itself.
    bool load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
              uint32_t replyCallerId = 0, const Completion& completion = {});

    // Audio thread, at the start of every callback or block: installs every finished load into
    // its World buffer, delivers the answers, hands waiting loads to the loader thread and sends
    // the "/synced" whose loads have answered. A finished load whose answer the OUT ring has no
    // room for waits for a later block. Does nothing while paused.
    void installPendingBuffers();

    // Audio thread, for "/sync" with its id: a client that syncs after "/b_allocRead" must hear
    // "/synced" after the load's answer. While a load asked for before now has not answered,
    // keeps the reply address and the id and returns true: "/synced" goes out from
    // installPendingBuffers once every such load has answered, in the order of the "/sync"
    // commands, as many each block as the OUT ring has room for. When kHeldSyncs are held already, answers "/fail" "/sync" with the reason and the
    // id at once and returns true. False: nothing is pending, send "/synced" now.
    bool holdSyncReply(ReplyAddress* reply, int32_t syncId);

    // Device-switch thread. Marks everything queued, waiting or in flight as stale, stops
    // installation, answers new requests "/fail", and returns once the loader thread is no longer
    // using the engine heap for a request from before the pause, so the heap may then be destroyed.
    void pauseLoading();
    void resumeLoading();

    uint32_t generation() const { return generation_.load(); }

    void run() override;

private:
    // The audio side's record of one load, from the request to its answer (audio thread only).
    struct PendingLoad {
        uint32_t changesWhenAsked;  // the buffer's update count when the load was asked for
        bool pathCut;               // see Request
        int32_t startFrame;
        int32_t numFrames;
        uint32_t replyCallerId;  // who sent the command; 0 when unknown
        ReplyAddress reply;      // the sender's, for the completion message
        char* completion;        // a copy in the World's pool, or null
        int32_t completionSize;
        int32_t passedOver;  // see Completion
        char passedOverType;
        bool answered;
        // Read whole, waiting for the outcome of a later load of the same buffer: its samples.
        bool parked;
        float* data;
        int32_t frames;
        int32_t channels;
        int32_t sampleRate;
    };
    // Which buffer a load is for, kept apart from the records so that looking for the loads of
    // one buffer runs through little memory. Loads from before a World rebuild never match later
    // ones, even when the new World has the old one's address.
    struct LoadKey {
        World* world;
        int32_t bufnum;
        uint32_t generation;
        bool operator==(const LoadKey&) const = default;
    };

    void processRequest(const Request& request);
    void queueResult(const CompletedLoad& result);
    // Queues the request's failure with its text, formatted as the core's "/b_allocRead" words it.
    void queueFailure(const Request& request, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void debugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Audio side.
    PendingLoad& record(uint64_t seq) { return pending_[seq % kMaxPending]; }
    LoadKey& keyOf(uint64_t seq) { return keys_[seq % kMaxPending]; }
    char* pathOf(uint64_t seq) { return paths_.get() + (seq % kMaxPending) * kPathCapacity; }
    // Hands waiting loads to the loader thread while it has places.
    void sendWaiting();
    void takeResult(const CompletedLoad& result, uint32_t current);
    // Whether a load of the same buffer asked for after `seq` has not been read yet.
    bool laterLoadPending(uint64_t seq);
    // The load of the same buffer asked for before `seq` that waits, read, for a later one's
    // outcome; 0 when there is none.
    uint64_t parkedBefore(uint64_t seq);
    void park(uint64_t seq, const CompletedLoad& result);
    // Installs a load read whole, unless the buffer changed since it was asked for, and answers.
    void install(uint64_t seq, float* data, int32_t frames, int32_t channels, int32_t sampleRate);
    void installParked(uint64_t seq);
    // Drops a read load that a later command overtook, and answers "/fail" with the reason.
    void dropOvertaken(uint64_t seq, float* data);
    // Answers every parked load of a World the rebuild replaced.
    void answerStaleParked(uint32_t current);
    void performCompletion(uint64_t seq);
    void releaseCompletion(uint64_t seq);
    // Answers the load and lets go of the records at the front that have answered.
    void answer(uint64_t seq, bool ok, const char* reason);
    // "/done" or "/fail" for a load into `bufnum`, the same arguments in the same order as the
    // core's "/b_allocRead" answers: a failure carries its text before the buffer number.
    // A "/done" names what the completion slot passed over (passedOver, CompletionSlot).
    void deliver(int32_t bufnum, uint32_t replyCallerId, bool ok, const char* reason, int32_t passedOver = 0,
                 char passedOverType = 0);
    // Sends, in order, every held "/synced" whose loads have answered, while the OUT ring has
    // room for them; the rest stay held for the next block.
    void releaseHeldSyncs();
    // A load or "/sync" refused at once: its "/fail" waits in order, with the ones before it, for
    // room in the OUT ring (a burst of refusals is larger than the ring). `reason` is a text that
    // outlives the answer.
    void refuseLoad(int32_t bufnum, uint32_t replyCallerId, const char* reason);
    void refuseSync(const ReplyAddress& reply, int32_t syncId, const char* reason);
    void queueRefusal(const ReplyAddress* reply, uint32_t replyCallerId, int32_t number, const char* reason);
    // Sends, in order, the refusals waiting while the OUT ring has room for them.
    void releaseRefusals();
    void sendOldestRefusal();

    // A "/synced" waiting for the loads asked for before its "/sync" (audio thread only).
    struct HeldSync {
        ReplyAddress reply;  // a copy of the command's
        uint64_t after;      // the last load asked for before the "/sync"
        uint64_t refusalsBefore;  // refusals queued before the "/sync": they answer first
        int32_t id;
    };
    // The "/fail" of a load or "/sync" refused at once, waiting for room in the OUT ring.
    struct Refusal {
        ReplyAddress reply;      // a refused "/sync"'s; unused for a load
        uint32_t replyCallerId;  // a refused load's sender
        int32_t number;          // the buffer number or the "/sync" id
        const char* reason;
        bool sync;
    };
    // Refusals waiting at once: a ring full of the smallest loads or "/sync".
    static constexpr int32_t kWaitingRefusals = kHeldSyncs;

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

    // The loads under way, by sequence number (audio thread only): from oldestSeq_, the oldest
    // that has not answered, to lastQueuedSeq_, the last asked for. Those up to resultThrough_
    // have their result, those up to sentThrough_ went to the loader thread, the rest wait.
    std::unique_ptr<PendingLoad[]> pending_;
    std::unique_ptr<LoadKey[]> keys_;
    std::unique_ptr<char[]> paths_;  // kPathCapacity bytes for each record
    uint64_t lastQueuedSeq_ = 0;
    uint64_t oldestSeq_ = 1;
    uint64_t sentThrough_ = 0;
    uint64_t resultThrough_ = 0;
    int32_t parkedCount_ = 0;
    uint32_t seenGeneration_ = 0;  // the generation the audio side last installed in
    bool refusalLogged_ = false;   // one log line for each run of loads refused for want of room

    std::unique_ptr<HeldSync[]> heldSyncs_;
    int32_t heldFirst_ = 0;
    int32_t heldCount_ = 0;
    bool syncRefusalLogged_ = false;  // one log line for each run of refused "/sync"

    std::unique_ptr<Refusal[]> refusals_;
    int32_t refusalFirst_ = 0;
    int32_t refusalCount_ = 0;
    uint64_t refusalsQueued_ = 0;
    uint64_t refusalsSent_ = 0;
    // The texts refusals point to, written once.
    char tooManyLoads_[160] = {};
    char tooManySyncs_[160] = {};
    char noRoomForCompletion_[160] = {};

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
bool SampleLoader_HoldSyncReply(void* loader, ReplyAddress* reply, int32_t syncId);

// The core's "/b_allocRead" offers its request here (audio thread). False only when no loader is
// initialised or no path is given; the core then reads the file itself. True: the loader answers.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames);
// The same, naming the client that sent the command so that it hears the answer too.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        uint32_t replyCallerId);
// The form the core's "/b_allocRead" calls (gNativeSampleLoad): the sender is taken from the
// command's reply address, which also serves the completion message.
bool native_sample_load_from_core(World* world, int32_t bufnum, const char* path, int32_t startFrame,
                                  int32_t numFrames, const ReplyAddress* reply, const CompletionSlot& completion);
