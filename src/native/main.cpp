// The auralith program: reads the command line, checks the microphone permission, installs the
// signal handlers, builds the one chosen command transport and the engine, starts them in order,
// and pumps the main thread's run loop until SIGINT, SIGTERM, SIGHUP or "/quit".

#include <juce_events/juce_events.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "native/AuralithEngine.h"
#include "native/log/LogRelay.h"
#include "native/log/StandardDescriptors.h"
#include "native/transport/BootQueue.h"
#include "native/CommandLine.h"
#include "native/transport/ShmTransport.h"
#include "native/SignalHandlers.h"
#include "native/transport/StreamTransport.h"
#include "native/transport/UdpTransport.h"
#include "native/transport/UdsDgramTransport.h"
#include "native/platform/MicPermission.h"
#include "native/platform/RunLoop.h"
#include "synth/server/Replies.h"
#include "synth/server/World.h"

namespace {

constexpr int kMicPollEverySlices = 10;
// How long the end of the program waits for its last log lines while standard error takes none
// of them: a signal must end the server within a second whatever the log does. A standard error
// that takes them is waited for however late the log's writer thread comes to them, so that a
// user always sees why the program ended.
constexpr std::chrono::milliseconds kFinalLogFlush{300};

// Entries of .preinit_array run before every static initialiser, the libraries' included, so no
// file or socket they open can be given descriptor 0, 1 or 2. The signal handlers are set there
// too, the first moment the program's own code runs: a SIGINT, SIGTERM or SIGHUP from then on
// ends it with status 0 (the handler only sets a flag), and SIGPIPE is ignored before anything
// could write to a standard error whose reader has gone (the log relay). Before that only the
// dynamic loader has run.
void beforeEverythingElse(int, char**, char**) {
    openClosedStandardDescriptors();
    installShutdownHandlers();
    ignoreWriteSignals();
}
__attribute__((section(".preinit_array"), used)) void (*gPreinit)(int, char**, char**) = beforeEverythingElse;

void flushLogAtExit() { flushStandardError(kFinalLogFlush); }

void writeError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The engine's synthesis log lines: one "[synth] " line each, line ends dropped. A text that
// holds several lines (a newline inside it) prints each as a "[synth] " line of its own, so no
// line reaches standard error without its tag; empty lines are left out.
void printSynthLine(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t length = end - start;
        while (length > 0 && text[start + length - 1] == '\r') --length;
        // One write per line (standard error is unbuffered): the relay's pipe takes it whole or,
        // full, refuses it, and the relay then counts it.
        if (length > 0 && std::fprintf(stderr, "[synth] %.*s\n", static_cast<int>(length), text.data() + start) < 0) {
            countRefusedStandardErrorLine();
        }
        start = end + 1;
    }
    std::fflush(stderr);
}

bool isWireless(uint32_t transportType) {
    return transportType == 0x61697270 /* airp */ || transportType == 0x626C7565 /* blue */ ||
           transportType == 0x626C6561 /* blea */ || transportType == 0x63637764 /* ccwd */;
}

int listDevicesAndExit() {
    AuralithEngine engine;
    engine.debugSink = [](const std::string&) {};
    engine.replyCallback = [](const uint8_t*, uint32_t) {};
    AuralithEngine::Config config;
    config.udpPort = 0;
    config.enableWatchdog = false;
    try {
        engine.init(config);
    } catch (const std::exception& e) {
        writeError(std::string("[auralith] ERROR: ") + e.what() + "\n");
        return 1;
    }
    std::printf("\n  Audio Devices\n  \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                "\u2500\u2500\n\n");
    const CurrentDeviceInfo current = engine.currentDevice();
    int listed = 0;
    for (const DeviceInfo& d : engine.listDevices(true)) {
        if (isWireless(d.transportType)) continue;
        ++listed;
        const bool active = d.name == current.outputName && d.typeName == current.typeName;
        std::printf("  %s %s : %s\n", active ? "\u25B8" : " ", d.typeName.c_str(), d.name.c_str());
        if (d.outputChannels > 0 || d.inputChannels > 0)
            std::printf("      channels: %d out, %d in\n", d.outputChannels, d.inputChannels);
        std::printf("      rates:   ");
        for (size_t i = 0; i < d.sampleRates.size(); ++i)
            std::printf("%s%.0f", i ? ", " : "", d.sampleRates[i]);
        std::printf("\n      buffers: ");
        for (size_t i = 0; i < d.bufferSizes.size(); ++i)
            std::printf("%s%d", i ? ", " : "", d.bufferSizes[i]);
        std::printf("\n\n");
    }
    if (listed == 0) std::printf("  no audio devices found\n\n");
    if (!current.outputName.empty()) {
        std::printf("  Active: %s @ %.0f Hz, buffer %d\n\n", current.outputName.c_str(),
                    current.sampleRate, current.bufferSize);
    }
    engine.shutdown();
    return 0;
}

std::string channelCount(int active, int device) {
    if (device <= 0 || device == active) return std::to_string(active);
    return std::to_string(active) + "/" + std::to_string(device);
}

void printBanner(AuralithEngine& engine, bool headless, const std::string& transportDescription) {
    std::string banner =
        "\n"
        "     _   _   _ ___    _   _    ___ _____ _  _\n"
        "    /_\\ | | | | _ \\  /_\\ | |  |_ _|_   _| || |\n"
        "   / _ \\| |_| |   / / _ \\| |__ | |  | | | __ |\n"
        "  /_/ \\_\\\\___/|_|_\\/_/ \\_\\____|___| |_| |_||_|\n"
        "  auralith " + std::string(auralith::kVersion) + " (alsynth 3.14.1)\n"
        "  Compiled: synth\n";
    // As last read while the device worker still opens a device the start went on without.
    const CurrentDeviceInfo device = engine.currentDeviceAtOnce();
    if (!device.outputName.empty()) {
        char line[512];
        std::snprintf(line, sizeof line, "  %s (%s)\n  %d Hz | block %d | buffer %d | out %s | in %s\n",
                      device.outputName.c_str(), device.typeName.c_str(),
                      static_cast<int>(device.sampleRate), device.blockSize, device.bufferSize,
                      channelCount(device.activeOutputChannels, device.outputChannels).c_str(),
                      channelCount(device.activeInputChannels, device.inputChannels).c_str());
        banner += line;
    } else if (headless) {
        banner += "  headless (no audio device)\n";
    } else {
        banner += "  no audio device: rendering without one until a device opens\n";
    }
    banner += "  " + transportDescription + "\n\n";
    writeError(banner);
}

// Whether the command port can be bound on `host` (empty: every interface) for at least one
// address family. Asked before the transport binds it, so that a port another program holds, or an
// address that is none (a typo, "256.1.1.1"), is reported instead of leaving the server deaf.
// Returns why it cannot, or nothing.
std::optional<std::string> commandPortUnbindable(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) return std::string(resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
    bool bound = false;
    int lastError = 0;
    for (addrinfo* a = found; a != nullptr && !bound; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (a->ai_family == AF_INET6) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!bound) lastError = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    if (bound) return std::nullopt;
    return std::string(std::strerror(lastError));
}

}  // namespace

int main(int argc, char* argv[]) {
    // From here on no thread waits on standard error: the relay takes the log lines and writes
    // them on when the real one takes them. Lines it still holds get a short time to go out when
    // the program ends, by return or exit().
    startStandardErrorRelay();
    std::atexit(flushLogAtExit);
    const char* const* args = argv;
    switch (auralith::findInfoRequest(argc, args)) {
        case auralith::InfoRequest::Version:
            std::fputs(auralith::versionText().c_str(), stdout);
            return 0;
        case auralith::InfoRequest::Help:
            std::fputs(auralith::helpText().c_str(), stdout);
            return 0;
        case auralith::InfoRequest::None:
            break;
    }

    // The whole command line is checked before anything is created or bound: a mistyped option
    // ends the program instead of starting a server that does something else than was asked.
    auralith::ParsedOptions options = auralith::parseOptions(argc, args);
    if (options.error) {
        writeError(*options.error + auralith::usageHint());
        return 1;
    }
    AuralithEngine::Config& config = options.config;
    config.enableWatchdog = true;
    if (auto error = auralith::transportChoiceError(options.transport, config.udpPort)) {
        writeError(*error);
        return 1;
    }
    // Counts no machine can hold are refused here, before the segment they size is created.
    if (auto error = auralith::optionValueError(config, World_MachineMemoryBytes())) {
        writeError(*error);
        return 1;
    }
    for (const std::string& notice : options.notices) writeError(notice);

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    MicPermission::logDiagnostics();
    const std::string micStatus = MicPermission::status();
    if (micStatus == "denied") {
        writeError(
            "[mic-permission] WARNING: mic access DENIED. live_audio will be silent. Grant access "
            "via System Settings > Privacy & Security > Microphone > Corvel\n");
    } else if (micStatus == "notDetermined") {
        writeError("[mic-permission] status notDetermined \u2014 GUI should request on our behalf\n");
    }

    if (auralith::wantsDeviceList(argc, args)) {
        // A listing ends by itself: a signal ends it as it ends any command, by its default action.
        leaveShutdownSignalsToTheSystem();
        if (gShutdownRequested.load()) return 0;
        return listDevicesAndExit();
    }

    const auralith::MicGate micGate = auralith::applyMicGate(config, micStatus);
    if (micGate.forcedInputsOff) writeError(micGate.line);

    installCrashHandlers();

    auto engine = std::make_unique<AuralithEngine>();
    engine->replyCallback = [](const uint8_t*, uint32_t) {};
    engine->debugSink = printSynthLine;
    engine->onQuitRequested = [] { gShutdownRequested.store(true); };
    engine->stopRequested = [] { return gShutdownRequested.load(); };

    const std::string description = auralith::describeTransport(options.transport, config.udpPort);
    // Every transport object exists in every run; only the chosen one is started and handed to
    // the engine.
    UdpOscTransport udp;
    StreamOscTransport stream;
    UdsDgramOscTransport udsDgram;
    ShmTransport shm;
    BootQueue bootQueue([&engine](const uint8_t* data, uint32_t length, uint32_t callerId) {
        return engine->ingest(data, length, callerId);
    });
    const auto offerToEngine = [&bootQueue](const uint8_t* data, uint32_t length,
                                            uint32_t callerId) {
        bootQueue.offer(data, length, callerId);
    };
    std::function<bool()> startHook;
    // Stops whatever receives commands. Run before the engine shuts down, so that no reader
    // thread writes into the command ring while it is torn down.
    const auto stopTransports = [&] {
        udp.stop();
        stream.stop();
        udsDgram.stop();
    };

    switch (auralith::transportKind(options.transport)) {
        case auralith::TransportKind::Udp:
            udp.ingest = offerToEngine;
            udp.port = config.udpPort;
            udp.bindHost = config.bindAddress;
            if (config.udpPort > 0) {
                // A server that cannot hear its command port is useless to every client that
                // expects it there: say so and stop instead of running deaf.
                const std::string where = config.bindAddress.empty() ? "all interfaces" : config.bindAddress;
                std::optional<std::string> why = commandPortUnbindable(config.bindAddress, config.udpPort);
                // Taken since it was asked: the transport's own log line says more.
                if (!why && !udp.start()) why = "the transport could not bind it";
                if (why) {
                    writeError("[auralith] ERROR: UDP port " + std::to_string(config.udpPort) +
                               " cannot be bound on " + where + ": " + *why + "\n");
                    return 1;
                }
            }
            startHook = [&bootQueue] { return bootQueue.flush(); };
            engine->setTransport(&udp);
            Replies_SetTransportLimit(UdpOscTransport::kLargestDatagram);
            break;
        case auralith::TransportKind::SharedMemory:
            // The engine creates the segment during init and drains the plane from then on, so
            // the transport reads the region pointer from the engine before init: a reply to a
            // command the peer wrote as soon as the segment was ready is not lost. The start
            // hook only checks that the region exists.
            shm.start(&engine->shmCommandPlane);
            startHook = [&shm, &engine] { return shm.start(&engine->shmCommandPlane); };
            engine->setTransport(&shm);
            break;
        case auralith::TransportKind::UnixDatagram:
            udsDgram.setIngest(offerToEngine);
            // A client found gone leaves the synthesis core's notification clients, as a stream
            // connection that ends does.
            udsDgram.setOnClosed([&engine](uint32_t callerId) { engine->callerClosed(callerId); });
            udsDgram.setOnTooLarge([&engine](const uint8_t* head, uint32_t headLen, uint64_t size,
                                             uint32_t callerId) {
                engine->refuseTooLarge(head, headLen, size, callerId);
            });
            udsDgram.initialise(options.transport.udsDgramPath);
            startHook = [&bootQueue, &udsDgram] { return bootQueue.flush() && udsDgram.start(); };
            engine->setTransport(&udsDgram);
            break;
        case auralith::TransportKind::Tcp:
        case auralith::TransportKind::UnixStream:
        case auralith::TransportKind::NamedPipe:
            stream.setIngest(offerToEngine);
            // A connection that ends leaves the synthesis core's notification clients too, so
            // that clients coming and going never use up its places; the engine knows the open
            // ones, so that it knows every other connection has ended.
            stream.setOnOpened([&engine](uint32_t callerId) { engine->callerOpened(callerId); });
            stream.setOnClosed([&engine](uint32_t callerId) { engine->callerClosed(callerId); });
            stream.setHasTimedPackets([&engine](uint32_t callerId) { return engine->callerHasTimedPackets(callerId); });
            stream.maxConnections = options.transport.maxConnections;
            if (options.transport.tcpPort) {
                stream.initialiseTcp(*options.transport.tcpPort, config.bindAddress);
            } else if (!options.transport.udsPath.empty()) {
                stream.initialiseUds(options.transport.udsPath);
            } else {
                stream.initialisePipe(options.transport.pipeName);
            }
            startHook = [&bootQueue, &stream] { return bootQueue.flush() && stream.start(); };
            engine->setTransport(&stream);
            break;
    }

    // A signal during the start ends the waits in it (the engine's init returns early), and the
    // program stops from where the start got to.
    try {
        if (!gShutdownRequested.load()) engine->init(config);
    } catch (const std::exception& e) {
        writeError(std::string("[auralith] ERROR: ") + e.what() + "\n");
        stopTransports();
        return 1;
    } catch (...) {
        writeError("[auralith] ERROR: unknown exception during init\n");
        stopTransports();
        return 1;
    }

    if (!gShutdownRequested.load()) {
        if (!startHook()) {
            writeError("[auralith] ERROR: command transport failed to start (" + description + ")\n");
            stopTransports();
            engine->shutdown();
            return 1;
        }
        if (micGate.forcedInputsOff) engine->preferredInputCount = micGate.requestedInputs;
        printBanner(*engine, config.headless, description);
    }

    // Returns at once when the program is to end already.
    auralith::platform::LinuxRunLoop runLoop;
    bool pollMic = config.numInputChannels == 0 && micStatus != "authorized";
    auralith::platform::pumpUntil(runLoop, gShutdownRequested, [&](unsigned slices) {
        if (!pollMic || slices % kMicPollEverySlices != 0) return;
        if (MicPermission::status() == "authorized") {
            writeError("[mic-permission] status now authorized \u2014 enabling inputs\n");
            engine->enableInputChannels(-1);
            pollMic = false;
        }
    });

    writeError("\n  shutting down...\n");
    engine->beginStop();
    stopTransports();
    engine->shutdown();
    if (!engine->stoppedCleanly()) {
        // A thread is stuck inside the engine: destroying the engine would wait for it for ever,
        // and killing it would abort. The stop itself went well, so the program ends as usual,
        // leaving the rest to the system.
        writeError("[auralith] ending without clean-up\n");
        std::fflush(stdout);
        flushLogAtExit();
        std::_Exit(0);
    }
    engine.reset();
    return 0;
}
