#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OscIngress.h"
#include "lanes/SpinLock.h"
#include "native/clock/AuralithClock.h"
#include "native/transport/CallbackTransport.h"
#include "native/ControlledEngine.h"
#include "native/devices/DeviceInfo.h"
#include "native/devices/OwedAnswers.h"
#include "native/control/EngineControl.h"
#include "native/control/GamepadControl.h"
#include "native/HeadlessDriver.h"
#include "native/JuceAudioCallback.h"
#include "native/control/MidiBridgeControl.h"
#include "native/control/MidiControl.h"
#include "native/control/OscControl.h"
#include "native/transport/OscEgress.h"
#include "native/recording/Recorder.h"
#include "native/SampleLoader.h"
#include "native/devices/SwapPlanning.h"
#include "native/platform/DevicePlatform.h"
#include "workers/RingReader.h"

class IOscTransport;
struct PerformanceMetrics;

namespace auralith_midi::device::jack_clients {
class Hold;
}

namespace detail_server_shm {
class server_shared_memory_creator;
}

enum EngineState : int { booting = 0, running = 1, restarting = 2, stopped = 3, error = 4 };

// Why the headless driver stands in for a device that stays open.
enum class StandIn : uint8_t {
    none,
    // It stopped calling back (a JACK server that is stopped): a probe on it counts its callbacks,
    // and the engine goes back onto it when they come again.
    deviceSilent,
    // It plays no channel (every port disconnected in a patchbay), so calls back none: it is
    // looked at again until it plays one.
    noChannel,
};

// What device work that holds the swap gate (a switch, a recovery, a device's start) waits on,
// each of which may wait for as long as a JACK server is stopped: the stand-in renders meanwhile
// for a device that is silent (see AuralithEngine::standInForSilentDevice).
enum class DeviceWait : uint8_t {
    none,
    // The device the engine renders on: while a switch's probes run, or until a device that was
    // just started calls back for the first time.
    openDevice,
    // A device change of a warm switch (closing the device it leaves, opening the next), with the
    // World up and no audio source.
    deviceChange,
};
const char* engineStateName(int state);

// The published application name: "Auralith" until an engine's init publishes another.
extern "C" const char* al_app_name();

// printf-style line on standard error, flushed, unless AURALITH_QUIET silences the lifecycle log.
void alLifecycleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether AURALITH_QUIET silences it: set, non-empty and not starting with '0'. Read once.
bool alLifecycleQuiet();

// The engine host: the one object the program builds, configures and starts. It owns the audio
// thread (device callback or headless timer), the storage block's segment, the World's bring-up
// and teardown, the route tables, the NRT gateway that carries replies out and runs the control
// commands, the egress, the clock and the control bridges.
// Real-time routes (audio thread; the user pointer is the engine where one is needed).
bool nrtForwardSink(void* engine, const void* ctx, const uint8_t* data, size_t length);
bool schedFlushSink(void* engine, const void* ctx, const uint8_t* data, size_t length);

class AuralithEngine : public juce::ChangeListener, public ControlledEngine {
public:
    struct Config {
        int sampleRate = 48000;
        int hardwareBufferSize = 0;  // 0: the device decides
        int blockSize = 0;           // 0 or less: chosen from the device buffer
        int udpPort = 57110;         // above 0 it also names the shared-memory segment
        int maxNodes = 1024;
        int numBuffers = 1024;
        int numOutputChannels = -1;  // negative: device maximum
        int numInputChannels = -1;   // negative: device maximum; 0: inputs off
        int numAudioBusChannels = 1024;
        int maxSynthDefs = 512;
        int maxWireBufs = 64;
        int numControlBusChannels = 16384;
        int realTimeMemoryKB = 8192;
        int numRandomGenerators = 64;
        bool headless = false;
        bool manualPump = false;      // no audio source; blocks are driven from outside
        bool freewheelClock = false;
        double defaultBpm = 120.0;
        bool enableWatchdog = false;  // the program turns it on
        int watchdogStallMs = 2500;
        int watchdogPollMs = 250;
        int skewWindowMs = 5000;
        double skewTolerance = 0.05;
        int skewConsecutive = 2;
        bool shmCommands = false;
        std::string bindAddress = "127.0.0.1";
        std::string outputDevice;     // "__system__": follow the system default output
        std::string inputDevice;      // "__none__": no input device
        std::string audioDriver;
        std::string appName = "Auralith";
        std::string pianoWavetablePath;
        // Replaces the built-in device manager creation (tests and embedding).
        std::function<std::unique_ptr<juce::AudioDeviceManager>()> deviceManagerFactory;
    };

    // The ring through which control commands reach the gateway, in the order they were sent:
    // from the audio thread while the World takes commands, from the transport threads while it
    // does not (commandWayLock orders the two, and no audio thread runs while the way changes, so
    // the audio thread never meets a transport thread at the ring's lock). A record is never split at the ring's end, so an empty ring takes the largest command wherever its
    // reader stands only when it has room for two: 128 KiB for commands of up to 65,516 bytes (in
    // a ring of 64 KiB, the room of an empty ring is split at the end, and a command of more than
    // some 32,000 bytes could find none).
    struct ForwardRing {
        static constexpr uint32_t kLargestCommand = 65516;
        static constexpr uint32_t kSize = 131072;
        alignas(16) uint8_t data[kSize] = {};
        uint32_t head = 0;
        uint32_t tail = 0;
        uint32_t sequence = 0;
        AlSpinLock lock;
    };

    AuralithEngine();
    ~AuralithEngine() override;
    AuralithEngine(const AuralithEngine&) = delete;
    AuralithEngine& operator=(const AuralithEngine&) = delete;

    // Brings everything up in its fixed order and enters `running`. Throws std::runtime_error when
    // the World cannot be brought up; the engine is then shut down again. Returns without entering
    // `running` once `stopRequested` says the program is to end: the caller then shuts it down.
    void init(const Config& config);
    // Safe to call repeatedly, also after a failed init. When the audio thread, the loader thread
    // or a clock notifier on Link's thread does not end within 2 s it is left running and the
    // teardown is skipped (see stoppedCleanly); a later call finishes the shutdown once the thread
    // has ended.
    // The stop has begun (called before the transports stop, ahead of shutdown): nothing is
    // started from here, and a command waiting for room in a full queue stops waiting, so that
    // stopping the transports, which waits for their threads, is not held up.
    void beginStop();
    void shutdown();
    // False after a shutdown that had to leave a thread running: the engine must then not be
    // destroyed (its members' destructors would wait for that thread), and a program ends with
    // _exit.
    bool stoppedCleanly() const { return !threadsLeftRunning; }

    // Any transport thread: one packet into the IN ring, waiting on the calling thread while the
    // ring has no room (waitForIngressRoom). False when it was not written: its sender has been
    // answered "/fail".
    bool ingest(const uint8_t* data, uint32_t length, uint32_t callerId);
    // Embedding entry: one packet without a caller.
    bool sendOSC(const uint8_t* data, uint32_t length) { return ingest(data, length, 0); }
    // A stream transport's thread: the connection of `callerId` is open, told before its first
    // packet. Until it ends, its "/notify 1" may take a place.
    void callerOpened(uint32_t callerId);
    // Any thread: whether a timed bundle or a "/schedule"d packet of `callerId` (or of a caller
    // whose id shares its count, 1,024 apart) waits for its time.
    bool callerHasTimedPackets(uint32_t callerId) const;
    // Any transport thread: the connection of `callerId` has ended, after the last packet it
    // delivered, or a datagram client was found gone (told once; told again, nothing happens). The
    // caller leaves the synthesis core's notification clients, so its place is free for another:
    // its end, on a queue of its own (CallerEnds.h), tells the audio thread, which alone changes
    // the World, before the next command it takes. An end the queue cannot take now is written
    // before the next packet. From now on a "/notify 1" of it, however late it runs, registers
    // nothing.
    void callerClosed(uint32_t callerId);
    // A transport thread: a packet of `size` bytes that its transport could not read whole (`head`
    // holds its first headLength bytes) runs nothing; its sender is answered "/fail" as if it had
    // been read whole, naming its size and the limit: a control command as one too large for the
    // gateway's queue, anything else as a packet over a command's or bundle's limit, for each
    // message named whole in `head`. Nothing for caller 0.
    void refuseTooLarge(const uint8_t* head, uint32_t headLength, uint64_t size, uint32_t callerId);

    // The transport main chose; the embedded callback transport when none is set before init.
    void setTransport(IOscTransport* t) { transport = t; }
    IOscTransport* activeTransport() const { return transport; }

    void setEngineState(EngineState newState, const std::string& reason);
    EngineState getState() const { return state.load(); }
    void snapshotStateTo(uint32_t callerId) override;
    bool isInitialised() const { return initialised.load(); }

    // Attaches the callback to the open device, else starts the headless driver; waits for the
    // first block unless told not to (the watchdog, which must go on looking). A device that does
    // not call back meanwhile is stood in for.
    void startAudioSource(bool waitForTick = true);
    // Starts the audio source afresh on the open device (no source runs), and judges the start as
    // an opening is judged: a device that starts without a sample rate (a JACK client its server
    // dropped after the device opened) did not open. It is then closed, no source runs, and the
    // error says so; empty when the source started.
    juce::String startOnOpenDevice();
    // Device work in which JUCE's device manager closes the device in use and opens another
    // (`change`), which may wait for as long as a JACK server is stopped, the swap gate held: the
    // engine's callback comes off the device first, the watchdog may have the headless driver
    // render in its place meanwhile, and the callback goes onto the device that opened after (none
    // opened: the engine renders without one).
    void changeDeviceRenderingMeanwhile(const std::function<void()>& change);
    void startHeadlessDriver();
    // The headless driver renders for want of a device from now on: said once per spell.
    void noteRenderingWithoutDevice();
    void waitForFirstAudioTick(uint32_t startCount);
    void loadPianoWavetable(const std::string& path);
    void releasePianoWavetable();
    void setClockOffset(double seconds) override;
    RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth) override;
    RecordResult stopRecording() override;

    // --- Audio devices ---
    // The answer of a change that needs the open device when none is open (a headless engine's
    // answer, kNoDeviceInHeadlessMode, is the control interface's).
    static constexpr const char* kNoDeviceOpened = "no audio device opened";
    static constexpr const char* kOpenedWithoutRate = "the device opened without a sample rate";
    // What a switch or recovery that finds the shutdown begun answers; it changes nothing more.
    static constexpr const char* kEngineStopping = "the engine is stopping";
    // The platform whose devices the engine opens; set before init (tests: a simulated one).
    void setDevicePlatform(std::shared_ptr<auralith::platform::DevicePlatform> platform);
    // Enumeration and probes. Each takes the swap gate; the `read` ones do not, for device work
    // that holds it, and for readings on the device-task worker that hold the message thread
    // instead (MessageThreadPause): only device work, which runs there, changes the device
    // manager, and JUCE changes its devices by itself only on the message thread.
    std::vector<DeviceInfo> listDevices(bool fresh) override;
    std::vector<DeviceInfo> readDeviceList(bool fresh);
    void listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) override;
    void listDriversPromptly(
        std::function<void(const std::string& current, const std::vector<std::string>& drivers)> answer) override;
    CurrentDeviceInfo currentDevice() override;
    CurrentDeviceInfo currentDeviceAtOnce() override;
    // Reads the open device again, for what `currentDeviceAtOnce` answers while a later switch or
    // recovery holds the swap gate: wherever the open device changes, before the gate is let go.
    void rememberCurrentDevice() { (void)currentDevice(); }
    std::string currentDriver() override;
    std::string readCurrentDriver();
    std::vector<std::string> listDrivers() override;
    std::vector<std::string> readDriverList();
    bool isInputKnownBadFor(const std::string& output, const std::string& input);
    bool isSyntheticDefaultPick(const std::string& name) override;
    // The input a switch opens when none is named and none was used before; empty when the
    // current driver has none.
    std::string firstInputOfCurrentDriver();
    // The input a switch or a recovery opens when none is named: the last one used, else the
    // current driver's first.
    std::string inputToOpen();
    std::string probeDriverTypeName(const corvel::device::SwapScope& scope);
    int32_t probeDeviceChannelCount(const std::string& name, bool input, const std::string& driver);
    std::vector<double> probeDeviceSampleRates(const std::string& name, bool input);
    std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager();
    // The report to notification subscribers, and the listing on standard error.
    void sendDeviceReport() override;
    void printDeviceList();
    // Boot opening and what it shares with switching. The opening reads and writes back `opening`
    // (the start's configuration), on the device worker (openDeviceAtStart).
    void initAudioDevice(Config& opening);
    bool waitForDeviceVisible(const std::string& name, int timeoutMs);
    int aggregateInputChannelOffsetFor(const std::string& outputDevice);
    // Clamps `bufferSize` for an aggregate with drift compensation, and `configured` with it.
    void clampAggregateBufferIfNeeded(int& bufferSize, Config& configured);
    // The device-task worker, the swap gate and the debounced switch.
    void postDeviceTask(std::function<void()> task) override;
    bool tryAcquireSwapGate(std::unique_lock<std::recursive_mutex>& lock, int attempts, int sleepMs);
    // A request that replaces one not yet taken ends the replaced one's "switch.done".
    std::string scheduleDeviceSwitch(const std::string& out, const std::string& in, double sampleRate,
                                     int bufferSize) override;
    void executePendingSwitch();
    // Switching, inputs, drivers and modes.
    // `forcedCause`: what a caller that forces the switch cold forces it for, when the plan cannot
    // see it ("input-change" for a new input count); a forced switch without one is a reopen.
    SwapResult switchDevice(const std::string& out, double sampleRate, int bufferSize, bool forceCold,
                            const std::string& in, SwapOrigin origin, const std::string& forcedCause = {});
    void sendSwitchDone(const SwapResult& result, const std::string& requestedOut,
                        const std::string& requestedIn) override;
    void recordSwapPreferences(const std::string& out, const std::string& in, double sampleRate,
                               SwapOrigin origin);
    std::string refuseUnknownDeviceName(const std::string& out, const std::string& in);
    std::string refuseWirelessMicAddition(const std::string& out, const std::string& in);
    // Refuses, before anything is stopped, a switch that can only fail or not obtain what it asks:
    // no device open and none named, or a sample rate or buffer size the target device does not
    // offer. Empty when the switch may go on. The caller holds the swap gate.
    std::string refuseUnreachableTarget(const std::string& out, double sampleRate, int bufferSize);
    // What a "/auralith/devices/switch" request is refused for before anything is scheduled: a
    // headless engine, a name no listed device carries, a rate or buffer size the target device
    // does not offer. Answers from the last listing and the device playing, without waiting for
    // the swap gate, so it may run on the gateway; what it cannot know the switch checks itself.
    std::string refuseSwitchRequest(const std::string& out, const std::string& in, double sampleRate,
                                    int bufferSize) override;
    SwapResult enableInputChannels(int count) override;
    SwapResult switchDriver(const std::string& driver) override;
    std::string setDeviceMode(const std::string& mode) override;
    SwapResult followSystemDefault() override;
    // The device mode's change and the move it makes: the switch's outcome when one ran, else the
    // open device as it is; a refusal is not ok and says why.
    SwapResult moveToDeviceMode(const std::string& mode);
    SwapResult outcomeOnOpenDevice();
    void forceDeviceMode(const std::string& mode) override { storeDeviceMode(mode); }
    juce::String reinitialiseWithDefaultsPreservingConfig();
    // Hot-plug and the system default output.
    void handleSystemDefaultOutputChanged();
    void defaultOutputChanged();
    // Watchdog and recovery. A client's request ("/auralith/devices/reopen") always hears how its
    // recovery went; the watchdog's search for a device while there is none is told once per
    // outage, and once when a device opens.
    bool requestAudioRecovery(std::string& reason) override { return queueAudioRecovery(reason, true); }
    bool queueAudioRecovery(std::string& reason, bool askedByClient);
    void recoverAudio(bool askedByClient);
    void stopAudioSource();
    juce::String recreateDeviceManager();
    // A device that stops calling back (a JACK server that is stopped) would leave every command
    // unanswered, control commands too, since the audio thread takes them all in: after a short
    // silence the headless driver renders in its place, the device kept open with a probe on it,
    // until it calls back again (the engine goes back onto it) or the watchdog recovers it. On
    // the watchdog thread, with the swap gate tried once, or, while device work that holds it
    // waits on a device (`whileDeviceWork`), under deviceWaitLock: in a warm switch's device
    // change, with no device to put the probe on, the headless driver only renders until the
    // switch starts on the next device.
    enum class StandInStart : uint8_t {
        started,
        notNeeded,  // nothing to stand in for: no device rendered on, no wait, the stop begun
        gateHeld,   // by work that does not say it waits on the device: tried again in a moment
    };
    StandInStart standInForSilentDevice(bool whileDeviceWork);
    bool returnToDevice();
    // The headless driver renders in place of an open device (`standIn` says why), not for want
    // of one.
    void renderInPlaceOfDevice(StandIn why);
    // Starts the audio source afresh on what the device plays now: the way back onto a device
    // that calls back, or plays a channel, again, and the way off one that plays none. The World
    // keeps its nodes; the commands that arrive meanwhile wait in the IN ring. False, with
    // nothing changed, when a headless block did not end in time (the caller tries again later).
    bool restartAudioSource(bool waitForTick);
    // The current manager goes, closed on a thread of its own: closing a JACK device asks its
    // server, which may not answer (stopped) for as long as it likes. A close that has not
    // finished within kDeviceCloseWithin is left to finish by itself, with the manager.
    void setDeviceManagerAside();
    // `cause` is what a cold switch that changes nothing else announces; empty: "reopen".
    SwapResult reopenCurrentDevice(const std::string& cause = {});
    // Recovery while the headless driver renders for want of a device, once the default device
    // has opened: the device takes over warm when the World fits it, else a cold reopen.
    SwapResult moveOffHeadlessFallback(const std::string& cause);
    void broadcastReopenDone(bool ok, const std::string& device, double sampleRate, int bufferSize,
                             const std::string& error);
    // A device starting and stopping on the audio callback; a JACK device whose clients libjack
    // has given up (its server gone, or one client of the process dropped or refused) is closed
    // on the device-task worker, and the engine renders without a device from the moment it takes
    // the device for lost.
    void noteDeviceStarted(juce::AudioIODevice* device);
    void noteDeviceStopped(juce::AudioIODevice* device);
    void retireLostJackDevice();
    // The headless driver renders in place of a lost device from now on, the device's own callback
    // (or the probe of a silent one) taken off it first; the swap gate held.
    void renderWithoutLostDevice();
    // Tells the loss when the open JACK device's driver has dropped its client unheard (device
    // work calls it before it closes or replaces the device).
    void noteDroppedDeviceClient();
    // The JACK clients of the device manager are held from its making until it has gone.
    void holdJackClients();
    void letGoOfJackClients();
    // A loss of the JACK clients told from here on reaches the engine no more.
    void stopHearingJackLosses();
    // A device that restarts with more channels than the World has buses for is followed by a
    // cold switch, on the device-task worker, once any switch or recovery under way is over; one
    // that plays no channel leaves the headless driver rendering, the World kept, until it plays
    // one again.
    void noteDeviceRestart(juce::AudioIODevice* device);
    void followDeviceChannelCountsSoon();
    void followDeviceChannelCounts();
    // No active output or input: JUCE's JACK device calls back none.
    static bool playsNoChannel(juce::AudioIODevice& device);
    // The device mode: empty follows the system default output, else the pinned output device.
    std::string deviceMode() const override;
    void storeDeviceMode(const std::string& mode);
    int audioSourceKind() const { return audioSource; }
    const Config& configuration() const { return config; }

    // Runs one engine block on the calling thread (configurations with manualPump).
    void pumpAudioBlock();

    // The egress hook for the core's buffer-freed notices: frees their sample memory.
    bool interceptBufferFreed(const uint8_t* data, uint32_t length);
    void noteInFlightCommand(const uint8_t* data, uint32_t length);

    // Called on the gateway once the World has acknowledged "/quit"; main ends the program.
    std::function<void()> onQuitRequested;
    // Whether the program is to end (a signal; empty: never): the start's waits end then, so that
    // a signal during the start is acted on within the stop's allowance.
    std::function<bool()> stopRequested;
    std::function<void(const uint8_t*, uint32_t)> replyCallback;
    std::function<void(const std::string&)> debugSink;

    // Members the route functions and control handlers reach.
    JuceAudioCallback audioCallback;
    OscEgress egress;
    OscIngress rtIngress;
    OscIngress nrtIngress;
    EngineControl control;
    MidiControl midiControl;
    MidiBridgeControl midiBridge;
    GamepadControl gamepadControl;
    OscControl oscControl;
    AuralithClock clock;
    SampleLoader sampleLoader;
    Recorder recorder;
    ForwardRing nrtForwardRing;
    RingReader nrtGateway{"Auralith-NrtGateway"};
    HeadlessDriver headlessDriver;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    PerformanceMetrics* metrics = nullptr;
    uint8_t* shmCommandPlane = nullptr;
    // The requested input count kept when inputs had to start disabled.
    int preferredInputCount = 2;

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    // What a device manager's change notice asks for, on the device-task worker: the device list
    // read afresh, and a preferred device that came back switched to.
    void lookAtChangedDeviceList();
    // A notice the guarded JACK driver held back from the message thread (see
    // GuardedJackDeviceType.h), handed to the device manager here, on the device-task worker, as
    // device work: once the device it was for is listed again, or the manager it was for has been
    // set aside, it changes nothing.
    void forwardDeviceReplacingNotice(const juce::AudioIODeviceType* driver, const std::function<void()>& forward);
    std::atomic<bool> hotplugLookQueued{false};
    // Steady-clock nanoseconds of the last device opening or switch.
    std::atomic<int64_t> lastDeviceChangeTime{0};
    std::atomic<uint8_t> swapInProgress{0};  // 1: a switch, 2: a recovery
    // What device work waits on; changed only under the lock, which a stand-in holds while it
    // starts. Device work changes what a stand-in starts from (the audio source, the channel
    // counts) only once it has said that it waits no more, or under the lock.
    std::atomic<DeviceWait> deviceWait{DeviceWait::none};
    std::mutex deviceWaitLock;
    void waitOnDevice(DeviceWait what) {
        const std::lock_guard<std::mutex> lock(deviceWaitLock);
        deviceWait.store(what);
    }
    // Whoever asks the drivers (a listing, a probe: JACK clients opened, which may wait for as
    // long as a JACK server is stopped) waits on the device the engine renders on for its run,
    // unless device work says so already: a device silent meanwhile is stood in for, as while a
    // switch plans, whether the asking holds the swap gate or not.
    class WaitingOnDevice {
    public:
        explicit WaitingOnDevice(AuralithEngine& engine)
            : engine_(engine), marked_(engine.deviceWait.load() == DeviceWait::none) {
            if (marked_) engine_.waitOnDevice(DeviceWait::openDevice);
        }
        ~WaitingOnDevice() {
            if (marked_) engine_.waitOnDevice(DeviceWait::none);
        }
        WaitingOnDevice(const WaitingOnDevice&) = delete;
        WaitingOnDevice& operator=(const WaitingOnDevice&) = delete;

    private:
        AuralithEngine& engine_;
        const bool marked_;
    };

    // Gateway work, one pass at a time on the NRT gateway thread.
    void forwardToControlHandlers(uint32_t callerId, const uint8_t* data, uint32_t length);
    void logGatewayStall(uint32_t passUs);
    void drainCommandPlane();
    void announceQuitOnce();
    // Whether a gateway pass would find anything: a record on the OUT ring, the NRT egress lane,
    // the control forward ring or the shared-memory command plane, or a quit to announce. Called on
    // the audio thread after each period, so it only reads words.
    bool gatewayHasWork();
    // Whether the packet holds a synthesis message, or is a bundle (whose every message is the
    // World's to run or refuse): without a World it is answered "/fail" (each such message of it),
    // not queued.
    static bool holdsSynthesisMessage(const uint8_t* data, uint32_t length);
    // Whether the packet is a control command that the audio thread hands to the gateway.
    bool isForwardedControlCommand(const uint8_t* data, uint32_t length) const;
    // Without a World no audio thread takes commands from the IN ring (a cold switch opens its
    // device, a rebuild failed): a control command the gateway handles is handed to it here;
    // true when it was (bundles and what the audio thread itself takes are not).
    bool forwardWithoutWorld(const uint8_t* data, uint32_t length, uint32_t callerId);
    // Which way a packet took into the engine.
    enum class Taken { IntoRing, Forwarded, AnswerWithoutWorld, NotWritten };
    // Decides a packet's way and takes it there, under commandWayLock: the IN ring while the World
    // takes commands, else the gateway's ring or a "/fail" (answered by the caller, outside the
    // lock). NotWritten: the IN ring had no room.
    Taken takeCommand(const uint8_t* data, uint32_t length, uint32_t callerId);
    // A packet the IN ring has no room for waits, on its transport thread, until the audio thread
    // has made room; at most 2 s, and not at all while the ring's reader still stands where an
    // earlier wait ran out. Each attempt decides the way anew: the World may go meanwhile.
    Taken waitForIngressRoom(const uint8_t* data, uint32_t length, uint32_t callerId);
    // Answers "/fail" with `reason` to every message of the packet (synthesis messages only, or
    // all), each as a dropped command is answered; nothing for caller 0.
    enum class Messages { Synthesis, All };
    void answerEachMessage(const uint8_t* data, uint32_t length, uint32_t callerId, Messages which,
                           const char* reason);
    // Answers "/fail" with `reason` to each message of a packet refused whole that a World began to
    // answer and left (its answers paced by the room for them), but the first `answered`, counted
    // as that World's walk counted them; nothing for caller 0.
    void answerRestOfPacket(const uint8_t* data, uint32_t length, uint32_t callerId, int32_t answered,
                            const char* reason);
    // The IN ring's read offset where the last wait for room ran out, or -1.
    std::atomic<int64_t> ingressStalledAtTail{-1};
    // Around a World rebuild (device swaps), while no audio thread runs blocks. Commands are turned
    // away from the World before it goes: what waits for it in the IN ring is handed on, in order,
    // control commands to the gateway's ring ahead of anything sent later, synthesis commands
    // answered "/fail" ("the World was rebuilt"); from then on commands take the way without a
    // World until one is rebuilt.
    void turnCommandsAwayFromWorld();
    void destroyWorld();
    bool rebuildWorld(double sampleRate);
    // Finished gateway passes.
    std::atomic<uint32_t> gatewayPasses{0};
    // Wakes the gateway until a whole pass has run after this call (bounded; nothing on the
    // gateway thread itself): what was framed onto the lanes before it has gone out.
    void flushGateway(int timeoutMs);
    // Whether commands take the World's way (the IN ring); read by the transport threads, changed
    // only under commandWayLock, which they hold from reading it until the packet is on its way.
    std::atomic<bool> worldUp{false};
    // Never taken by the audio thread.
    std::mutex commandWayLock;
    // Set as the shutdown begins: a switch or a recovery that finds it set does nothing more, and
    // no state but "stopped" is entered.
    std::atomic<bool> stopping{false};
    // Set on the audio thread once the World has taken "/quit".
    std::atomic<bool> quitRequested{false};

private:
    // Writes the waiting ended callers' ends while the queue takes them; closedCallersLock held.
    void writeClosedCallers();
    // Ended callers whose end the queue could not take yet, oldest first.
    std::mutex closedCallersLock;
    std::vector<uint32_t> closedCallers;
    std::atomic<bool> closedCallersWaiting{false};
    void initEngine(const Config& config);
    // The start's device opening, on the device worker (its drivers may not answer: a JACK server
    // that is stopped keeps libjack's calls waiting for as long as it likes), waited for a bounded
    // time: false when the program is to end meanwhile. One that has not ended by then is left to
    // the worker, and the start goes on without a device (deviceLeftAtStart).
    bool openDeviceAtStart();
    // The start went on without the device it was opening: until it ends, the device manager is
    // the worker's. Read and written on the starting thread only.
    bool deviceLeftAtStart = false;
    // Whether the program is to end.
    bool stopWanted() const { return stopRequested && stopRequested(); }
    void createSegment();
    int chooseEngineBlockSize() const;
    void registerRoutes();
    void registerGatewayWork();
    void installClockNotifiers();
    // False when a notifier that Link's thread runs has not returned within `wait`; the
    // notifiers are then left in place.
    bool removeClockNotifiers(std::chrono::milliseconds wait);
    void reportFailedBringUp();
    void publishGlobals();
    void clearGlobals();
    // Notes (once, on standard error) that the named thread did not stop and was left running.
    void leaveRunning(const char* thread);
    void stampDeviceChange();
    // The listing cache when filled (without waiting for the gate), else a cached listing.
    std::vector<DeviceInfo> cachedDeviceList();
    std::vector<std::string> listedDeviceNames();
    // The device the audio callback started on (nullptr: it stopped), kept for the checks that
    // may not wait for the swap gate.
    void notePlayingDevice(juce::AudioIODevice* device);
    // What `currentDevice` answers, read from the open device; the swap gate held.
    CurrentDeviceInfo readCurrentDevice();
    // The error of an open, or of one that opened nothing or a device without a rate: such a
    // device is closed again.
    juce::String openResult(const juce::String& error);
    std::string systemDeviceName(bool input, uint32_t* transport);
    void deviceTaskLoop();
    // The listings of one kind (devices, or drivers) that wait for a reading not begun yet: the
    // reading, when it begins, serves them all.
    template <typename Lists>
    struct ListingReaders {
        using Answer = std::function<void(const Lists&)>;
        std::mutex mutex;
        std::vector<std::pair<std::shared_ptr<OwedAnswers::Owed>, Answer>> waiting;
        bool readingQueued = false;
    };
    struct DriverListing {
        std::string current;
        std::vector<std::string> drivers;
    };
    // A listing for a client: read afresh on the device-task worker, with the message thread
    // held and without the swap gate (`read`), or given as last read (`last`) when reading would
    // only wait on a driver that does not answer, or has not ended within a moment.
    template <typename Lists>
    void listPromptly(ListingReaders<Lists>& readers, std::function<Lists()> last, std::function<Lists()> read,
                      typename ListingReaders<Lists>::Answer answer);
    // Whether reading the devices afresh may end otherwise than with the last lists after a wait.
    bool devicesMayBeListedAfresh();
    // The lists as last read, without waiting for the swap gate.
    std::vector<DeviceInfo> lastDeviceList();
    DriverListing lastDriverListing();
    // Stops the device-task worker once the tasks queued before have run: false when they have
    // not within `limit` (the worker is then left running).
    bool stopDeviceTasks(std::chrono::milliseconds limit);
    // Stops the watchdog: false when it has not ended within `limit` (it is then left running).
    bool stopWatchdog(std::chrono::milliseconds limit);
    void watchdogLoop();
    // The preferred output device recovery goes back to, as the listed outputs name it; empty
    // when there is none.
    std::string pinnedRecoveryTarget();
    // Sleeps pollMs, or less when the watchdog is stopped meanwhile.
    void sleepUntilNextPoll(int pollMs);

    std::atomic<int> audioSource{0};  // 0 none, 1 device callback, 2 headless
    bool pumpStarted = false;
    CallbackTransport callbackTransport{replyCallback};
    IOscTransport* transport = nullptr;
    char inFlightCommand[64] = {};
    std::atomic<bool> quitAnnounced{false};
    std::atomic<bool> initialised{false};
    // When the stop began (beginStop, or else the shutdown), for what the log says of it.
    std::atomic<int64_t> stopBegunAtNs{0};
    bool threadsLeftRunning = false;
    std::set<std::string> threadsNamedLeft;  // those leaveRunning has named
    std::atomic<EngineState> state{stopped};
    std::atomic<bool> notifyLive{true};
    bool headless = false;
    Config config;
    int preferredSampleRate = 48000;
    std::string preferredOutputDevice;
    std::string preferredInputDevice;
    bool setupPending = false;
    std::atomic<uint32_t> setupGeneration{1};
    std::unique_ptr<detail_server_shm::server_shared_memory_creator> segmentCreator;
    std::vector<int16_t> pianoWavetable;
    RecorderFeed recorderFeed{};

    // Device state.
    std::shared_ptr<auralith::platform::DevicePlatform> devicePlatform;
    std::recursive_mutex swapGate;
    bool defaultOutputListenerInstalled = false;
    // No device is open (none at start-up, none after a failed switch and its rollback, none
    // after a lost device): the headless driver keeps the engine rendering while the watchdog
    // keeps trying to open a device.
    std::atomic<bool> headlessFallback{false};
    // Why the headless driver renders while a device stays open (or, in a recovery, until its
    // successor opens); `none` when it renders for want of a device, or does not render.
    std::atomic<StandIn> standIn{StandIn::none};
    DeviceProbe deviceProbe;
    // Devices set aside whose close has not ended yet; their threads may outlive the engine.
    std::shared_ptr<std::atomic<int>> devicesClosingAside = std::make_shared<std::atomic<int>>(0);
    std::string currentDriverName;
    mutable std::mutex deviceModeMutex;
    std::string mDeviceMode;
    std::string aggregateOutputDevice;
    std::string aggregateInputDevice;
    std::string mLastInputDeviceName;
    std::string pendingDriverIntent;
    std::map<std::string, int> rememberedSampleRates;
    std::map<std::string, std::string> lastOutputPerDriver;
    std::mutex deviceListCacheMutex;
    std::vector<DeviceInfo> deviceListCache;
    int64_t deviceListCacheTime = 0;
    // The device the audio callback runs on: its name and what it offers; empty name while none.
    std::mutex playingDeviceMutex;
    DeviceInfo playingDevice;
    // The open device as `currentDevice` last read it, which a switch or a recovery reads again
    // before it lets the swap gate go.
    std::mutex lastCurrentDeviceMutex;
    CurrentDeviceInfo lastCurrentDevice;
    std::mutex driverListCacheMutex;
    std::vector<std::string> driverListCache;
    int64_t driverListCacheTime = 0;
    std::mutex knownBadInputPairsMutex;
    std::set<std::pair<std::string, std::string>> knownBadInputPairs;
    // The device-task worker.
    std::mutex deviceTaskMutex;
    std::condition_variable deviceTaskWake;
    std::deque<std::function<void()>> deviceTasks;
    std::thread deviceTaskThread;
    std::atomic<bool> deviceTaskStop{false};
    bool deviceTasksEnded = false;  // the worker has returned (under deviceTaskMutex)
    // The listings owed to clients while they are read afresh.
    OwedAnswers listingAnswers;
    ListingReaders<std::vector<DeviceInfo>> deviceListReaders;
    ListingReaders<DriverListing> driverListReaders;
    // The debounced switch.
    struct PendingSwitch {
        std::string output;
        std::string input;
        double sampleRate = 0.0;
        int bufferSize = 0;
    };
    std::mutex pendingSwitchMutex;
    PendingSwitch pendingSwitch;
    std::chrono::steady_clock::time_point pendingSwitchTime;
    bool pendingSwitchValid = false;
    std::atomic<bool> switchTaskQueued{false};
    std::atomic<bool> switchCancelled{false};
    // A look at the channel counts of a device that restarted itself is queued.
    std::atomic<bool> channelFollowQueued{false};
    // Hot-plug.
    std::atomic<int64_t> lastHotplugTime{0};
    std::string deviceListSignature;
    // Watchdog and recovery.
    std::atomic<bool> recoveryInProgress{false};
    std::atomic<int64_t> lastRecoveryMs{0};
    // A failed recovery has been logged and told to the notify subscribers (device-task worker
    // only); cleared when a device is found, so that each outage is told once.
    bool deviceSearchFailureTold = false;
    std::thread watchdogThread;
    std::atomic<bool> watchdogStop{false};
    // Set as the watchdog thread ends, so that the stop waits for it a bounded time.
    std::mutex watchdogEndMutex;
    std::condition_variable watchdogEnd;
    bool watchdogEnded = true;
    // Rung with watchdogStop set, so that the watchdog's sleep between two polls ends at once.
    Doorbell watchdogBell;
    // The JACK clients of the device manager (its device's, and those it opens to list devices),
    // held while the manager exists; once lost, until the device is closed.
    std::mutex jackHoldMutex;
    std::unique_ptr<auralith_midi::device::jack_clients::Hold> jackDeviceHold;
    // Checked before the engine is looked at on a JACK opening's thread: only while it exists.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    // The engine as a loss of its JACK clients, told on any thread, reaches it: until the engine
    // lets go of its clients (or goes), and never while that is being done.
    struct JackLossTarget {
        std::mutex mutex;
        AuralithEngine* engine = nullptr;
    };
    std::shared_ptr<JackLossTarget> jackLossTarget = std::make_shared<JackLossTarget>();
};
