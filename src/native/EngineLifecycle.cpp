// The engine's life: configuration, states and their notifications, the start-up order, the
// choice of audio source, and the ordered teardown.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "AudioProcessor.h"
#include "EngineBlock.h"
#include "EngineCore.h"
#include "PacketDispatch.h"
#include "SharedMemorySegment.h"
#include "StorageBlock.h"
#include "BridgeLog.h"
#include "lanes/EgressRing.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"
#include "synth/server/BufferFileCommands.h"
#include "synth/common/AlLog.h"
#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/log/LogLineBuffer.h"
#include "native/control/ControlRoutes.h"
#include "native/devices/DeviceNames.h"
#include "native/platform/RunLoop.h"
#include "SynthRoute.h"
#include "auralith-midi/JackClients.h"
#include "native/transport/IOscTransport.h"
#include "native/RunWithin.h"
#include "native/ThreadStop.h"
#include "osc-codec/osc_codec.h"
#include "scheduler/MidiClockOut.h"
#include "synth/plugins/LinkUGens.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"
#include "synth/plugins/vu3-plugins/MdaUGens.h"
#include "workers/Doorbell.h"


namespace {

constexpr int kFirstTickTimeoutMs = 5000;
// How often a wait of the start looks whether the program is to end.
constexpr std::chrono::milliseconds kStopLookEvery{20};
constexpr int kStopTimeoutMs = 2000;
constexpr std::chrono::milliseconds kStopLeastMs{500};
constexpr std::chrono::milliseconds kStopLeastAfterOneLeftMs{100};
constexpr double kDefaultBpm = 120.0;
// What one gateway pass hands out of the OUT ring: at most all the records the ring can hold when
// the pass begins, and notices to at most so many subscribers (some milliseconds of sends), so
// that while the audio thread refills the ring as fast as it is emptied (notices to many or slow
// subscribers), control commands and the other lanes get their turn every pass. The answers behind
// a ring full of notices are reached within a pass or two: notices take at most a quarter of it.
constexpr uint32_t kOutRecordsPerPass = kOutRingSize / kEgressHeaderSize;
constexpr uint64_t kNoticeSendsPerPass = 4096;
constexpr uint32_t kOutRecordsPerRound = 256;

void drainOutRing(OscEgress& egress) {
    const uint64_t sendsBefore = egress.worldNoticeSends();
    uint32_t handed = 0;
    while (handed < kOutRecordsPerPass && egress.worldNoticeSends() - sendsBefore < kNoticeSendsPerPass) {
        const uint32_t drained = al_egress_rt_drain(
            [](void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len, uint32_t) {
                static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
            },
            &egress, kOutRecordsPerRound);
        if (drained == 0) return;
        handed += drained;
    }
}

std::mutex g_appNameMutex;
std::string g_appName = "Auralith";

void writeStderr(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Log lines travel to the gateway on the lanes that carry replies, and a lane without room for
// one refuses it and counts it. Run once the gateway has drained the lanes, when lines flow again:
// one line then says how many went since the last time.
void reportLostLogLines() {
    const uint64_t lost = egress_log_lines_lost_take();
    if (lost == 0) return;
    // A notice that standard error refuses is said again at the next pass, with what went since.
    const std::string notice = LogLineBuffer::noticeText(lost, "the lanes to the log were full");
    if (std::fputs(notice.c_str(), stderr) < 0) egress_count_lost_log_lines(lost);
    std::fflush(stderr);
}

// Answers and notifications the audio thread could not keep are counted in the metrics' dropped
// messages, and said here, once a pass, with how many went since the last time: `takeLost` hands
// over the count kept since its last call, `why` says what they were and why they went.
// True when it said something.
bool reportLost(uint64_t (*takeLost)(), const char* why) {
    const uint64_t lost = takeLost();
    if (lost == 0) return false;
    std::fprintf(stderr, "[auralith] %llu %s\n", static_cast<unsigned long long>(lost), why);
    std::fflush(stderr);
    return true;
}

// The audio thread holds the answers the reply ring has no room for; one is lost only when those
// fill their storage too, or can never fit the ring.
void reportLostAnswers() {
    reportLost(al_egress_rt_lost_take,
               "answer(s) to clients dropped: the reply ring and the answers waiting for it were full");
}

// Notifications past what one block's queues and their overflow hold are lost before they become
// answers.
void reportLostNotifications() {
    reportLost(EngineCore_NotificationsLostTake,
               "notification(s) to clients dropped: one block made more than the notification queues hold");
}

// Notices to subscribers that came faster than they could be sent are dropped on the audio
// thread; said at most once a second, with how many went since the last time, so that a flood of
// them does not become a flood of log lines; what is left is said when the gateway stops.
constexpr char kLostNotices[] = "notice(s) to subscribers dropped: they came faster than they could be sent";

void reportLostNotices() {
    static std::chrono::steady_clock::time_point lastSaid{};
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSaid < std::chrono::seconds(1)) return;
    if (reportLost(al_egress_rt_notices_lost_take, kLostNotices)) lastSaid = now;
}

// "/auralithclock_get" reads the clock of whichever engine published it last.
ClockReadStatus readPublishedClock(AuralithClockReading* out) {
    AuralithClock* clock = g_active_auralithclock.load(std::memory_order_acquire);
    if (clock == nullptr) return ClockReadStatus::NotPublished;
    const AuralithClockState* state = clock->state();
    if (state == nullptr) return ClockReadStatus::NoState;
    ClockState_ReadPair(state, &out->bpm, &out->beatOriginNtp);
    out->isPlayingAtNtp = state->isPlayingAtNtp;
    out->isPlaying = state->isPlaying;
    // The flag bits alone; the word's upper half counts the tempo pair's updates.
    out->flags = ClockState_Flags(state) & kClockFlagBits;
    return ClockReadStatus::Read;
}

// The services the server commands borrow from the engine; like the published clock, they belong
// to the engine that started last.
void installServerHooks(AuralithEngine& engine) {
    // "/quit" calls this on the audio thread once its "/done" is written; the gateway announces
    // the quit after its next OUT-ring drain, so the "/done" leaves before the program ends.
    ServerHooks_SetQuit(
        [](void* context) {
            static_cast<AuralithEngine*>(context)->quitRequested.store(true, std::memory_order_release);
        },
        &engine);
    ServerHooks_SetClockReader(readPublishedClock);
    ServerHooks_SetSync(SampleLoader_HoldSyncReply, &engine.sampleLoader);
    ServerHooks_SetForeignCommand(PacketDispatch_RunsOnlyAlone);
}

void removeServerHooks() {
    ServerHooks_SetForeignCommand(nullptr);
    ServerHooks_SetSync(nullptr, nullptr);
    ServerHooks_SetClockReader(nullptr);
    ServerHooks_SetQuit(nullptr, nullptr);
}

}  // namespace

extern "C" const char* al_app_name() {
    static thread_local std::string copy;
    const std::lock_guard<std::mutex> lock(g_appNameMutex);
    copy = g_appName;
    return copy.c_str();
}

bool alLifecycleQuiet() {
    static const bool quiet = [] {
        const char* value = std::getenv("AURALITH_QUIET");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    return quiet;
}

void alLifecycleLog(const char* format, ...) {
    if (alLifecycleQuiet()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

const char* engineStateName(int s) {
    switch (s) {
        case booting: return "booting";
        case running: return "running";
        case restarting: return "restarting";
        case stopped: return "stopped";
        case error: return "error";
        default: return "unknown";
    }
}

AuralithEngine::AuralithEngine() : devicePlatform(std::make_shared<auralith::platform::LinuxDevicePlatform>()) {
    control.engine = this;
    control.egress = &egress;
    control.clock = &clock;
    audioCallback.onDeviceStarted = [this](juce::AudioIODevice* device) {
        notePlayingDevice(device);
        noteDeviceStarted(device);
        noteDeviceRestart(device);
    };
    audioCallback.onDeviceStopped = [this](juce::AudioIODevice* device) {
        notePlayingDevice(nullptr);
        noteDeviceStopped(device);
    };
    recorderFeed.context = &recorder;
    recorderFeed.write = [](void* context, const float* const* channels, int numChannels,
                            int numSamples) {
        static_cast<Recorder*>(context)->feed(channels, numChannels, numSamples);
    };
}

AuralithEngine::~AuralithEngine() {
    shutdown();
    // A stop that left threads running kept the engine's JACK clients held.
    stopHearingJackLosses();
    releasePianoWavetable();
}

void AuralithEngine::setEngineState(EngineState newState, const std::string& reason) {
    // A switch or recovery still running as the engine stops does not take it out of "stopped".
    if (stopping.load() && newState != stopped) return;
    const EngineState old = state.exchange(newState);
    if (old == newState) return;
    alLifecycleLog("[auralith] state: %s -> %s (%s)\n", engineStateName(old),
                   engineStateName(newState), reason.empty() ? "-" : reason.c_str());
    egress.sendStateChange(engineStateName(newState), reason);
    if (newState == running && setupPending) {
        setupPending = false;
        const uint32_t generation = setupGeneration.fetch_add(1) + 1;
        const CurrentDeviceInfo device = currentDevice();
        const bool open = !device.outputName.empty();
        egress.sendSetup(open ? static_cast<int32_t>(device.sampleRate) : config.sampleRate,
                         open ? device.bufferSize : config.hardwareBufferSize,
                         static_cast<int32_t>(generation));
    }
}

void AuralithEngine::snapshotStateTo(uint32_t callerId) {
    egress.sendStateChangeTo(callerId, engineStateName(state.load()), "snapshot");
}

void AuralithEngine::init(const Config& cfg) {
    if (initialised.load()) return;
    stopping.store(false);
    stopBegunAtNs.store(0);
    setEngineState(booting, "init");
    if (!cfg.appName.empty()) {
        const std::lock_guard<std::mutex> lock(g_appNameMutex);
        g_appName = cfg.appName;
    }
    headless = cfg.headless;
    clock.setFreewheelClock(cfg.freewheelClock);
    config = cfg;
    preferredInputCount = cfg.numInputChannels;
    if (pianoWavetable.empty() && !cfg.pianoWavetablePath.empty()) {
        loadPianoWavetable(cfg.pianoWavetablePath);
    }
    preferredSampleRate = cfg.sampleRate;
    if (!cfg.outputDevice.empty() && cfg.outputDevice != "__system__") {
        preferredOutputDevice = cfg.outputDevice;
    }
    if (cfg.numInputChannels != 0 && !cfg.inputDevice.empty() && cfg.inputDevice != "__none__") {
        preferredInputDevice = cfg.inputDevice;
    }
    AggregateDeviceHelper::usePlatform(devicePlatform);
    deviceLeftAtStart = false;
    if (!headless && !openDeviceAtStart()) return;
    try {
        initEngine(config);
    } catch (...) {
        shutdown();
        throw;
    }
}

int AuralithEngine::chooseEngineBlockSize() const {
    // The size logged is the one the World runs with.
    if (config.blockSize > 0) return JuceAudioCallback::heldBlockSize(config.blockSize);
    int deviceBuffer = config.hardwareBufferSize;
    if (deviceManager && !deviceLeftAtStart) {
        juce::AudioIODevice* device = deviceManager->getCurrentAudioDevice();
        deviceBuffer = device ? device->getCurrentBufferSizeSamples() : 0;
    }
    return corvel::device::chooseBlockSize(deviceBuffer, 128, 32, 128);
}

void AuralithEngine::createSegment() {
    g_external_segment = nullptr;
    g_external_shared_memory = nullptr;
    if (config.udpPort <= 0) return;
    const std::string name = detail_server_shm::make_shmem_name(config.udpPort);
    detail_server_shm::shm_remove(name);
    segmentCreator.reset();
    try {
        segmentCreator = std::make_unique<detail_server_shm::server_shared_memory_creator>(
            config.udpPort, static_cast<unsigned>(config.numControlBusChannels));
        g_external_shared_memory = segmentCreator.get();
        g_external_segment = segmentCreator->storage_block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[auralith] shared memory creation failed: %s\n", e.what());
        std::fflush(stderr);
        segmentCreator.reset();
        g_external_segment = nullptr;
    }
}

void AuralithEngine::reportFailedBringUp() {
    // The bridge logged the reason on the OUT ring; the gateway does not run yet, so carry the
    // lines to the log sink here and keep the error for the caller.
    struct Collect {
        AuralithEngine* engine;
        std::string reason;
    } collect{this, {}};
    al_egress_rt_drain(
        [](void* user, uint32_t, uint32_t, const uint8_t* data, uint32_t length, uint32_t) {
            auto* c = static_cast<Collect*>(user);
            const auto message = auralith_osc::osc::decode(data, length);
            if (!message || message->address != "/auralith/debug" || message->args.empty()) return;
            const auto* text = message->args[0].get<auralith_osc::osc::String>();
            if (text == nullptr) return;
            if (c->engine->debugSink) c->engine->debugSink(text->value);
            if (text->value.find("ERROR") != std::string::npos) c->reason = text->value;
        },
        &collect);
    while (!collect.reason.empty() &&
           (collect.reason.back() == '\n' || collect.reason.back() == '\r')) {
        collect.reason.pop_back();
    }
    throw std::runtime_error("the synthesis World could not be brought up" +
                             (collect.reason.empty() ? std::string() : ": " + collect.reason));
}

void AuralithEngine::initEngine(const Config&) {
    if (config.numOutputChannels < 0) config.numOutputChannels = 2;
    if (config.numInputChannels < 0) config.numInputChannels = 0;

    createSegment();
    const int block = chooseEngineBlockSize();
    alLifecycleLog("[auralith] synth block size = %d samples\n", block);
    uint8_t* storage = g_external_segment ? g_external_segment : ring_buffer_storage;
    // The World names its own segment only when no segment object is handed to it. Once the
    // engine's own creation under this name has failed (another live server holds it), a second
    // attempt would fail the same way and end the start-up that is meant to go on with the
    // in-process storage, so the World is given no number to try.
    const int worldSegmentNumber = g_external_shared_memory != nullptr ? config.udpPort : 0;

    audioCallback.initialiseWorld(storage, config.sampleRate, config.numOutputChannels,
                                  config.numInputChannels, config.numBuffers, config.maxNodes,
                                  config.maxSynthDefs, config.maxWireBufs,
                                  config.numAudioBusChannels, config.numControlBusChannels,
                                  config.realTimeMemoryKB, config.numRandomGenerators,
                                  worldSegmentNumber, block);
    if (g_world == nullptr) reportFailedBringUp();
    worldUp.store(true, std::memory_order_release);

    clock.bindStateToShm(reinterpret_cast<AuralithClockState*>(storage + kClockStateOffset));
    clock.bindSampleClockToShm(storage + kSampleClockOffset);
    if (config.defaultBpm != kDefaultBpm) clock.setBpm(config.defaultBpm);
    get_midi_clock_out()->reset();

    if (segmentCreator && segmentCreator->segment()) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(segmentCreator->segment()))
            .store(detail_server_shm::kSegmentReadyMagic, std::memory_order_release);
        if (config.shmCommands) shmCommandPlane = segmentCreator->command_region();
    } else if (config.shmCommands) {
        writeStderr(
            "[auralith] WARNING: shmCommands requested but there is no SHM segment (udpPort == 0) "
            "\u2014 command plane disabled\n");
    }

    metrics = reinterpret_cast<PerformanceMetrics*>(storage + kMetricsOffset);
    // The audio thread rings the gateway after a period whose blocks left it work (and any
    // thread that needs a pass rings it through the callback counter), so an idle gateway sleeps.
    nrtGateway.doorbell = &audioCallback.gatewayBell;
    audioCallback.gatewayWorkPending = [this] { return gatewayHasWork(); };
    nrtGateway.addTask([this] { drainOutRing(egress); });
    nrtGateway.addTask([this] { drainCommandPlane(); });

    if (transport == nullptr) transport = &callbackTransport;
    egress.init(transport, &debugSink);
    egress.setLaneReader(&nrtGateway);
    egress.hook = [this](const uint8_t* data, uint32_t length) {
        return interceptBufferFreed(data, length);
    };

    registerRoutes();
    publishGlobals();

    nrtGateway.addDrain(
        nrtForwardRing.data, ForwardRing::kSize, &nrtForwardRing.head, &nrtForwardRing.tail,
        [this](uint32_t callerId, const uint8_t* data, uint32_t length, uint32_t) {
            forwardToControlHandlers(callerId, data, length);
        },
        AlDrainMetrics{});
    nrtGateway.slowPassCallback = [this](uint32_t passUs) { logGatewayStall(passUs); };
    nrtGateway.addTask([this] { egress.drainLane(); });
    nrtGateway.addTask(reportLostLogLines);
    nrtGateway.addTask(reportLostAnswers);
    nrtGateway.addTask(reportLostNotifications);
    nrtGateway.addTask(reportLostNotices);
    nrtGateway.addTask([this] { announceQuitOnce(); });
    // Counts finished passes, so that a cold device switch can see its last messages out before
    // the rebuilt World starts the lanes anew.
    nrtGateway.addTask([this] { gatewayPasses.fetch_add(1, std::memory_order_release); });

    sampleLoader.initialise();
    sampleLoader.setLogSink([this](const char* text, uint32_t length) { egress.debug(text, length); });
    audioCallback.setLoader(&sampleLoader);
    audioCallback.setClock(&clock);
    audioCallback.wakePurge = [ops = audioCallback.bridge()] {
        if (ops.flushIngress) ops.flushIngress(kDroppedAfterWakeGap);
        if (ops.clearScheduler) ops.clearScheduler(kDroppedAfterWakeGap);
    };
    installClockNotifiers();

    installServerHooks(*this);

    nrtGateway.start();
    g_nrt_egress_drained.store(true);
    sampleLoader.startThread();
    // From here "/b_allocRead" reads its file on the loader thread, never on the audio thread.
    gNativeSampleLoad.store(native_sample_load_from_core, std::memory_order_release);

    if (deviceLeftAtStart && !config.manualPump) {
        // The device worker still opens one: the engine renders without a device, and the watchdog
        // moves it onto one once the drivers answer, as for a server that starts late.
        noteRenderingWithoutDevice();
        startHeadlessDriver();
    } else {
        startAudioSource();
    }
    if (!config.deviceManagerFactory && audioSource == 1 && !defaultOutputListenerInstalled) {
        defaultOutputListenerInstalled =
            devicePlatform->defaultOutputNotifier().install([this] { defaultOutputChanged(); });
    }

    initialised.store(true);
    setEngineState(running, "boot");
    if (config.enableWatchdog && !config.manualPump) {
        watchdogStop.store(false);
        {
            const std::lock_guard<std::mutex> lock(watchdogEndMutex);
            watchdogEnded = false;
        }
        watchdogThread = std::thread([this] {
            watchdogLoop();
            const std::lock_guard<std::mutex> lock(watchdogEndMutex);
            watchdogEnded = true;
            watchdogEnd.notify_all();
        });
    }
}

void AuralithEngine::registerRoutes() {
    // Synthesis commands go straight to the core; "/quit" reaches the engine through the quit
    // hook installed at start-up.
    rtIngress.defaultFn = al_synth_default_route;
    rtIngress.defaultUser = nullptr;

    rtIngress.registerRoute("/auralith/", nrtForwardSink, this);
    rtIngress.registerRoute("/clock/", nrtForwardSink, this);
    midiControl.init(&egress, &clock);
    midiBridge.init(&egress, &clock, &midiControl, [this] { return stopWanted(); });
    rtIngress.registerRoute("/midi/", nrtForwardSink, this);
    gamepadControl.init(&egress);
    rtIngress.registerRoute("/gamepad/", nrtForwardSink, this);
    oscControl.init(&egress);
    rtIngress.registerRoute("/osc/", nrtForwardSink, this);
    rtIngress.registerRoute("/sched/flush", schedFlushSink, this);
    // The gateway's table, once every control handler is initialised.
    registerControlRoutes(nrtIngress, control, midiBridge, gamepadControl, oscControl);
}

void AuralithEngine::publishGlobals() {
    AuralithClock* expectedClock = nullptr;
    if (!g_active_auralithclock.compare_exchange_strong(expectedClock, &clock)) {
        writeStderr(
            "[auralith] WARNING: another AuralithEngine has already published a AuralithClock; "
            "multi-engine native is not supported. /auralithclock_get will reflect this engine.\n");
        g_active_auralithclock.store(&clock);
    }
    g_active_ingress.store(&rtIngress);
    LinkUGens_SetSession(clock.audioThreadLinkAudioPtr());
    // The MIDI clock output's ticks are handed to the scheduler once per block while a clock is
    // published.
    g_block_clock_hook.store([](double blockNtpSeconds) { get_midi_clock_out()->generate(blockNtpSeconds); },
                             std::memory_order_release);
}

void AuralithEngine::clearGlobals() {
    AuralithClock* ours = &clock;
    if (g_active_auralithclock.compare_exchange_strong(ours, nullptr)) {
        g_block_clock_hook.store(nullptr, std::memory_order_release);
    }
    LinkUnitSession* session = clock.audioThreadLinkAudioPtr();
    if (LinkUGens_Session() == session) LinkUGens_SetSession(nullptr);
    OscIngress* ingress = &rtIngress;
    g_active_ingress.compare_exchange_strong(ingress, nullptr);
}

void AuralithEngine::startAudioSource(bool waitForTick) {
    if (audioSource != 0) {
        std::fprintf(stderr, "[auralith] BUG: startAudioSource called while %s already active\n",
                     audioSource == 1 ? "RealCallback" : "Headless");
        std::fflush(stderr);
        return;
    }
    if (config.manualPump) {
        writeStderr(
            "[auralith] manual audio pump \u2014 no audio source started; caller drives "
            "process_audio()\n");
        audioSource = 0;
        return;
    }
    const uint32_t startCount = audioCallback.callbackCounter.load();
    juce::AudioIODevice* device = deviceManager ? deviceManager->getCurrentAudioDevice() : nullptr;
    // A device with no active channel calls back none (JUCE's JACK device whose ports are all
    // disconnected): the World renders without it until it plays a channel.
    const bool noChannel = device != nullptr && playsNoChannel(*device);
    if (device != nullptr && !noChannel) {
        recorder.endIfRateIsNot(device->getCurrentSampleRate());
        std::fprintf(stderr, "[auralith] attaching audio callback to device '%s'\n",
                     device->getName().toRawUTF8());
        std::fflush(stderr);
        // Silent from now until it calls, as far as the watchdog is concerned.
        audioCallback.lastCallbackAtNs.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        deviceManager->addAudioCallback(&audioCallback);
        writeStderr("[auralith] audio callback attached \u2014 waiting for first tick\n");
        deviceManager->addChangeListener(this);
        audioSource = 1;
    } else {
        // Without a device the headless driver renders: commands are answered and time moves
        // as with a device, while the watchdog looks for one and moves the engine onto the first
        // that opens. With --headless that is the plan from the start.
        if (noChannel) {
            std::fprintf(stderr, "[auralith] device '%s' plays no channel: rendering without it until it plays one\n",
                         device->getName().toRawUTF8());
            std::fflush(stderr);
            renderInPlaceOfDevice(StandIn::noChannel);
            followDeviceChannelCountsSoon();
        } else {
            noteRenderingWithoutDevice();
            startHeadlessDriver();
        }
    }
    if (waitForTick) waitForFirstAudioTick(startCount);
}

void AuralithEngine::noteRenderingWithoutDevice() {
    if (!headless && !headlessFallback.exchange(true)) {
        writeStderr("[auralith] no audio device: rendering without one until a device opens\n");
        sendDeviceReport();
    }
}

void AuralithEngine::startHeadlessDriver() {
    recorder.endIfRateIsNot(config.sampleRate);
    headlessDriver.configure(&audioCallback, &sampleLoader, config.sampleRate, config.hardwareBufferSize,
                             config.numOutputChannels, config.numInputChannels);
    headlessDriver.setClock(&clock);
    headlessDriver.startThread(juce::Thread::Priority::highest);
    audioSource = 2;
}

void AuralithEngine::waitForFirstAudioTick(uint32_t startCount) {
    const auto start = std::chrono::steady_clock::now();
    // A device that does not call back (its JACK server stopped as it started) is stood in for
    // meanwhile: the World is up and takes every command in. The stand-in's blocks end the wait.
    waitOnDevice(DeviceWait::openDevice);
    // In slices: a start waiting on a device that does not call back ends once the program is to.
    const auto giveUpAt = start + std::chrono::milliseconds(kFirstTickTimeoutMs);
    bool ticked = false;
    while (!ticked && !stopWanted() && std::chrono::steady_clock::now() < giveUpAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
        ticked = audioCallback.waitForCallbackCounterChange(
            startCount, static_cast<int>(std::min<int64_t>(left.count(), kStopLookEvery.count())));
    }
    waitOnDevice(DeviceWait::none);
    if (!ticked && stopWanted()) return;
    if (audioSource == 2 && standIn.load() == StandIn::deviceSilent) return;  // as the watchdog says
    if (ticked) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        alLifecycleLog("[auralith] audio callbacks started (%lld ms)\n",
                       static_cast<long long>(elapsed.count()));
    } else {
        std::fprintf(stderr,
                     "[auralith] WARNING: audio callbacks not firing after %d ms, engine is alive "
                     "but the audio thread has not started\n",
                     kFirstTickTimeoutMs);
        std::fflush(stderr);
    }
}

void AuralithEngine::pumpAudioBlock() {
    // An outside driver (manualPump) runs blocks on its own thread, one per call.
    if (!pumpStarted) {
        clock.resetAudioThreadTime(0.0, config.sampleRate);
        pumpStarted = true;
    }
    sampleLoader.installPendingBuffers();
    const double frames = static_cast<double>(clock.engineFrames());
    const double ntp = clock.updateAudioThreadNTP(frames, config.sampleRate);
    clock.publishSampleClock(frames, config.sampleRate, ntp, 0);
    const int64_t host = clock.linkClockMicros();
    renderAudioBlock(audioCallback.bridge(), &clock, audioCallback.blockSize,
                     config.numOutputChannels, config.numInputChannels, config.sampleRate, ntp,
                     static_cast<uint64_t>(host > 0 ? host : 0));
    clock.advanceEngineFrames(frames + audioCallback.blockSize);
    audioCallback.ringCallbackCounter();
}

// The piano unit reads the samples in place, so the table is taken back from it before they go.
void AuralithEngine::releasePianoWavetable() {
    if (!pianoWavetable.empty() && auralith_piano_wavetable() == pianoWavetable.data())
        auralith_set_piano_wavetable(nullptr, 0);
}

void AuralithEngine::loadPianoWavetable(const std::string& path) {
    releasePianoWavetable();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        alLifecycleLog("[piano] could not open wavetable: %s\n", path.c_str());
        return;
    }
    const long long size = static_cast<long long>(file.tellg());
    if (size <= 0 || size % 2 != 0) {
        alLifecycleLog("[piano] bad wavetable size (%lld bytes): %s\n", size, path.c_str());
        return;
    }
    file.seekg(0);
    pianoWavetable.resize(static_cast<size_t>(size / 2));
    if (!file.read(reinterpret_cast<char*>(pianoWavetable.data()), size)) {
        alLifecycleLog("[piano] failed reading wavetable: %s\n", path.c_str());
        pianoWavetable.clear();
        return;
    }
    // The engine keeps the samples for its whole life; the piano unit refuses a table too short
    // for its keygroups and then stays silent, which the log says rather than "loaded".
    auralith_set_piano_wavetable(pianoWavetable.data(), pianoWavetable.size());
    if (pianoWavetable.size() < kPianoTableSamples) {
        alLifecycleLog("[piano] wavetable too small (%zu samples, at least %zu needed); MdaPiano stays silent: %s\n",
                       pianoWavetable.size(), kPianoTableSamples, path.c_str());
        return;
    }
    alLifecycleLog("[piano] wavetable loaded: %zu samples\n", pianoWavetable.size());
}

RecordResult AuralithEngine::startRecording(const std::string& path, const std::string& format,
                                            int bitDepth) {
    RecordSource source;
    // On the gateway, which a switch or recovery does not wait for: the device it may be
    // replacing is read as it was.
    const CurrentDeviceInfo device = currentDeviceAtOnce();
    source.sampleRate = !device.outputName.empty() ? device.sampleRate
                        : audioSource == 2         ? headlessDriver.sampleRate  // the rate it renders at
                                                   : config.sampleRate;
    source.channels = config.numOutputChannels;
    // The device callback and the headless timer hand their frames over; a manual pump does not.
    source.feedsRecorder = audioSource == 1 || audioSource == 2;
    RecordResult result = recorder.start(path, format, bitDepth, source);
    if (result.ok) audioCallback.setRecorder(&recorderFeed);
    return result;
}

RecordResult AuralithEngine::stopRecording() {
    RecordResult result = recorder.stop();
    audioCallback.setRecorder(nullptr);
    return result;
}

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void AuralithEngine::beginStop() {
    stopping.store(true);
    int64_t notBegun = 0;
    stopBegunAtNs.compare_exchange_strong(notBegun, steadyNowNs());
}

void AuralithEngine::shutdown() {
    beginStop();
    auralith::platform::clearMessageGate(&swapGate);
    if (initialised.exchange(false)) setEngineState(stopped, "shutdown");
    // What may wait on a JACK server that does not answer (the MIDI bridge, the watchdog, the
    // device worker, the device's closing) shares one allowance from here, so that a hung server
    // holds the stop up about once, not once for each of them. Each still has a little time of its
    // own, less once one has been left running: the program then ends without its clean-up anyway.
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    const auto timeLeft = [this, stopBy] {
        return std::max(threadsLeftRunning ? kStopLeastAfterOneLeftMs : kStopLeastMs,
                        std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - std::chrono::steady_clock::now()));
    };
    clock.stopBackgroundWork();
    if (recorder.isRecording()) stopRecording();
    // Listings still being read are answered from the last lists while the gateway carries them.
    listingAnswers.stop();
    // A command handler that does not return holds the gateway; it is left running, and with it
    // everything a handler may reach: the engine is not torn down.
    if (!nrtGateway.stopWithin(timeLeft())) {
        leaveRunning("NRT gateway");
        return;
    }
    reportLost(al_egress_rt_notices_lost_take, kLostNotices);
    // Stops the MIDI bridge, whose input threads feed the clock's timelines, before the clock's
    // MIDI side. Its threads may be waiting inside a MIDI system that does not answer (a stopped
    // JACK server): it is then left running, with everything it may reach.
    const bool midiStopped = midiBridge.stopWithin(timeLeft());
    if (!midiStopped) leaveRunning("MIDI bridge");
    midiControl.shutdown();
    gamepadControl.shutdown();
    notifyLive.store(false);
    get_midi_clock_out()->reset();
    clock.setLinkVisibility(AuralithClock::Off);
    // A notifier that Link's thread is running past its look at notifyLive still writes into the
    // lanes; their memory stays until it has returned.
    const bool clockNotifiersRemoved = removeClockNotifiers(timeLeft());
    oscControl.shutdown();
    // The watchdog may be putting the callback on a device, or taking it off, through a device
    // that does not answer.
    if (!stopWatchdog(timeLeft())) {
        leaveRunning("watchdog");
        return;
    }
    // A device task inside a device that does not answer (a stopped JACK server) holds the swap
    // gate and the device manager with it.
    if (!stopDeviceTasks(timeLeft())) {
        leaveRunning("device task");
        return;
    }

    gNativeSampleLoad.store(nullptr, std::memory_order_release);
    headlessDriver.signalThreadShouldExit();
    sampleLoader.signalThreadShouldExit();  // also wakes its wait
    audioCallback.ringCallbackCounter();

    // A thread that does not end in time is stuck (a device callback or a file access that does
    // not return): it is neither killed (the unwinding would abort the process) nor pulled out
    // from under, so the World, the heap and the segment it may be using stay as they are. The
    // device is left open too: closing it waits for its callback, or kills its thread.
    if (deviceManager && !audioCallback.waitUntilOutsideCallback(static_cast<int>(timeLeft().count()))) {
        leaveRunning("audio device callback");
        return;
    }
    // Whoever still holds the gate is inside a device that does not answer.
    std::unique_lock<std::recursive_mutex> gate(swapGate, std::defer_lock);
    while (!gate.try_lock()) {
        if (std::chrono::steady_clock::now() >= stopBy) {
            leaveRunning("device work");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The engine lets go of its device here, where nothing of it may be asked of the server: the
    // closing that follows owns the manager and touches nothing else, so that one left to finish
    // by itself (its server does not answer) outlives nothing it uses.
    std::shared_ptr<juce::AudioDeviceManager> closing;
    if (deviceManager) {
        deviceManager->removeChangeListener(this);
        deviceManager->removeAudioCallback(&audioCallback);
        deviceManager->removeAudioCallback(&deviceProbe);
        closing = std::move(deviceManager);
    }
    gate.unlock();
    // Closing a JACK device asks its server, which may not answer (stopped).
    const bool deviceClosed = closing == nullptr || runWithin(timeLeft(), [closing]() mutable {
                                  closing->closeAudioDevice();
                                  closing.reset();
                              });
    closing.reset();
    // So is closing a device that a recovery set aside, which may still wait for its server.
    while (devicesClosingAside->load() > 0 && std::chrono::steady_clock::now() < stopBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!deviceClosed || devicesClosingAside->load() > 0) {
        leaveRunning("audio device");
        return;
    }
    letGoOfJackClients();
    if (defaultOutputListenerInstalled) {
        devicePlatform->defaultOutputNotifier().remove();
        defaultOutputListenerInstalled = false;
    }
    AggregateDeviceHelper::destroy();
    if (!stopThreadWithoutKilling(headlessDriver, static_cast<int>(timeLeft().count()))) {
        leaveRunning("headless audio");
        return;
    }
    if (!stopThreadWithoutKilling(sampleLoader, static_cast<int>(timeLeft().count()))) {
        leaveRunning("sample loader");
        return;
    }
    if (!clockNotifiersRemoved) {
        leaveRunning("Link");
        return;
    }
    if (!midiStopped) return;
    threadsLeftRunning = false;
    audioSource = 0;
    // No audio thread runs any more, so none is inside a hook that names this engine; hooks that
    // a later engine installed are its own.
    if (g_active_auralithclock.load() == &clock) removeServerHooks();

    clearGlobals();
    g_nrt_egress_drained.store(false);
    {
        const std::lock_guard<std::mutex> way(commandWayLock);
        worldUp.store(false, std::memory_order_release);
    }
    teardown_memory();
    clock.bindSampleClockToShm(nullptr);
    // The segment goes next: the clock keeps its state in its own record from here on.
    clock.unbindStateFromShm();

    shmCommandPlane = nullptr;
    g_external_shared_memory = nullptr;
    g_external_segment = nullptr;
    segmentCreator.reset();
}

void AuralithEngine::leaveRunning(const char* thread) {
    // Each one that is left is named once, also when a later stop finds it still there. The stop
    // may have taken longer than its allowance before it came to this thread: what it took is said.
    if (threadsNamedLeft.insert(thread).second) {
        const long long tookMs = (steadyNowNs() - stopBegunAtNs.load()) / 1'000'000;
        std::fprintf(stderr,
                     "[auralith] %s thread did not stop within %d ms (the stop has taken %lld ms); it is left "
                     "running and nothing it may use is torn down\n",
                     thread, kStopTimeoutMs, tookMs);
        std::fflush(stderr);
    }
    threadsLeftRunning = true;
}

void AuralithEngine::destroyWorld() {
    // Commands were turned away from it before (turnCommandsAwayFromWorld); this only makes sure.
    {
        const std::lock_guard<std::mutex> way(commandWayLock);
        worldUp.store(false, std::memory_order_release);
    }
    destroy_world();
}

bool AuralithEngine::rebuildWorld(double sampleRate) {
    // No World is built for no rate: its block period and clock steps would divide by zero. The
    // caller's way for a World that did not come up takes over.
    if (!(sampleRate > 0)) return false;
    rebuild_world(sampleRate);
    // Before any audio thread runs on it: what reached the gateway's ring without a World stands
    // in front of whatever the new World's audio thread forwards.
    const std::lock_guard<std::mutex> way(commandWayLock);
    worldUp.store(g_world != nullptr, std::memory_order_release);
    return g_world != nullptr;
}

