#include "native/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "native/devices/DeviceNames.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"

namespace auralith {
namespace {

std::string errorLine(const std::string& text) { return "[auralith] ERROR: " + text + "\n"; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

enum class NumberRead { Ok, NotANumber, OutOfRange };

// A value that is a whole decimal number and nothing else: an optional minus sign and digits,
// without blanks, a plus sign or anything after the digits, and within the range of int.
NumberRead readWholeNumber(std::string_view text, int& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc::result_out_of_range && stop == end) return NumberRead::OutOfRange;
    if (error != std::errc() || stop != end) return NumberRead::NotANumber;
    return NumberRead::Ok;
}

// A value that is a decimal number (also "inf" and "nan", which the limits refuse with their own
// message) and nothing else.
bool readNumber(const char* text, double& value) {
    if (text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return *end == '\0';
}

// An argument that stands where a value is due but is itself an option: the value was left out.
// A minus sign before a digit or a point is a negative number, and "-" alone is a value.
bool looksLikeOption(std::string_view text) {
    return text.size() >= 2 && text[0] == '-' &&
           !std::isdigit(static_cast<unsigned char>(text[1])) && text[1] != '.';
}

int* intOptionField(AuralithEngine::Config& config, char letter) {
    switch (letter) {
        case 'u': return &config.udpPort;
        case 'S': return &config.sampleRate;
        case 'Z': return &config.hardwareBufferSize;
        case 'z': return &config.blockSize;
        case 'i': return &config.numInputChannels;
        case 'o': return &config.numOutputChannels;
        case 'n': return &config.maxNodes;
        case 'b': return &config.numBuffers;
        case 'a': return &config.numAudioBusChannels;
        case 'c': return &config.numControlBusChannels;
        case 'm': return &config.realTimeMemoryKB;
        case 'w': return &config.maxWireBufs;
        default: return nullptr;
    }
}

// Letters other servers' command lines carry that this one accepts and ignores, value and all.
bool isIgnoredValueOption(char letter) { return std::strchr("DIORUdlr", letter) != nullptr; }

// What is said about an ignored option, so that a host that passes one learns that it has no
// effect instead of relying on it.
std::string ignoredOptionNotice(std::string_view option, const char* value) {
    std::string line = "[auralith] WARNING: " + std::string(option) + " " + quoted(value) + " is ignored: ";
    if (option == "-d") {
        line += "the SynthDef limit is fixed at " + std::to_string(AuralithEngine::Config{}.maxSynthDefs);
    } else {
        line += "this server has no such setting";
    }
    return line + "\n";
}

// Single-letter options match only when the argument is exactly two characters.
bool isLetterValueOption(std::string_view arg) {
    if (arg.size() != 2 || arg[0] != '-' || arg[1] == '\0') return false;
    return std::strchr("uSZzionbacmwBH", arg[1]) != nullptr || isIgnoredValueOption(arg[1]);
}

bool isLongValueOption(std::string_view name) {
    for (const char* known : {"--default-bpm", "--piano-wavetable", "--app-name", "--audio-driver",
                              "--tcp", "--uds", "--uds-dgram", "--pipe", "--max-connections"}) {
        if (name == known) return true;
    }
    return false;
}

// Options without a value. -v, -V, -h and --help are acted on before the options are read.
bool isFlag(std::string_view name) {
    for (const char* known : {"--headless", "--shm-commands", "--list-devices", "-v", "-V", "-h",
                              "--help"}) {
        if (name == known) return true;
    }
    return false;
}

// With no -z the engine picks the block from the device buffer, at most this many samples.
constexpr int kLargestChosenBlock = 128;

// Ports are 16-bit numbers; 0 names no port to listen on.
constexpr int kLargestPort = 65535;

// The largest device buffer asked for with -Z: what audio interfaces offer at most. A larger one
// holds every reply for as long as the buffer lasts (100,000,000 frames: half an hour).
constexpr int kLargestHardwareBuffer = 8192;

// Synths name buses by number in float inputs, which hold every whole number only up to 2^24:
// buses beyond that could not be told apart.
constexpr int kMostBuses = 1 << 24;

// Link keeps tempos up to 999 BPM; the clock stores what it is given.
constexpr double kFastestBpm = 999.0;

// More connections than this are held to it.
constexpr int kMostConnections = 1024;

// Reads `value` as the whole number of `option` into `field`; false (with the error set) when it
// is not one.
bool takeWholeNumber(ParsedOptions& out, std::string_view option, const char* value, int& field) {
    switch (readWholeNumber(value, field)) {
        case NumberRead::Ok: return true;
        case NumberRead::OutOfRange:
            out.error = errorLine(std::string(option) + " " + quoted(value) + " is out of range");
            return false;
        case NumberRead::NotANumber: break;
    }
    out.error = errorLine(std::string(option) + " " + quoted(value) + " is not a whole number");
    return false;
}

// Applies the single-letter option `option` with `value`; returns how many arguments after the
// value were consumed as well (only -H may take one).
int applyLetterOption(ParsedOptions& out, std::string_view option, const char* value,
                      const char* next) {
    const char letter = option[1];
    if (int* field = intOptionField(out.config, letter)) {
        takeWholeNumber(out, option, value, *field);
    } else if (letter == 'B') {
        out.config.bindAddress = value;  // empty: every interface
    } else if (letter == 'H') {
        const corvel::device::HardwareFlagRequest request =
            corvel::device::parseHardwareFlag(value, next);
        out.config.outputDevice = request.output;
        out.config.inputDevice = request.input;
        return request.consumedNext ? 1 : 0;
    } else if (isIgnoredValueOption(letter)) {
        out.notices.push_back(ignoredOptionNotice(option, value));
    }
    return 0;
}

void applyLongValueOption(ParsedOptions& out, std::string_view name, const char* value) {
    if (name == "--default-bpm") {
        if (!readNumber(value, out.config.defaultBpm)) {
            out.error = errorLine(std::string(name) + " " + quoted(value) + " is not a number");
        }
    } else if (name == "--piano-wavetable") {
        out.config.pianoWavetablePath = value;
    } else if (name == "--app-name" || name == "--audio-driver") {
        // An empty name (an unset variable in a host's script) keeps the default.
        std::string& field = name == "--app-name" ? out.config.appName : out.config.audioDriver;
        if (value[0] != '\0') field = value;
    } else if (name == "--tcp") {
        int port = 0;
        if (takeWholeNumber(out, name, value, port)) out.transport.tcpPort = port;
    } else if (name == "--uds") {
        out.transport.udsPath = value;
    } else if (name == "--uds-dgram") {
        out.transport.udsDgramPath = value;
    } else if (name == "--pipe") {
        out.transport.pipeName = value;
    } else {  // --max-connections
        int connections = 0;
        if (!takeWholeNumber(out, name, value, connections)) return;
        // A server that admits no connection is not what anyone asks for: 0 or a negative count is
        // a typo, not a request for one.
        if (connections < 1) {
            out.error = errorLine(std::string(name) + " " + quoted(value) + " is not a number of connections (1 or more)");
            return;
        }
        out.transport.maxConnections = static_cast<unsigned>(std::min(connections, kMostConnections));
    }
}

template <typename... Args>
std::string formatLimited(const char* format, Args... args) {
    char line[160];  // descriptions are at most 159 characters
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

}  // namespace

InfoRequest findInfoRequest(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-v" || arg == "-V") return InfoRequest::Version;
        if (arg == "-h" || arg == "--help") return InfoRequest::Help;
    }
    return InfoRequest::None;
}

bool wantsDeviceList(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--list-devices") return true;
    }
    return false;
}

ParsedOptions parseOptions(int argc, const char* const argv[]) {
    ParsedOptions out;
    out.config.enableWatchdog = true;
    for (int i = 1; i < argc && !out.error; ++i) {
        const std::string_view arg = argv[i];
        if (isFlag(arg)) {
            if (arg == "--shm-commands") {
                out.transport.shmCommands = true;
                out.config.shmCommands = true;
            } else if (arg == "--headless") {
                out.config.headless = true;
            }
            continue;
        }
        const bool letter = isLetterValueOption(arg);
        if (!letter && !isLongValueOption(arg)) {
            out.error = errorLine((arg.empty() || arg[0] != '-' ? "unexpected argument "
                                                                : "unknown option ") +
                                  quoted(arg));
            break;
        }
        if (i + 1 >= argc) {
            out.error = errorLine(std::string(arg) + " needs a value");
            break;
        }
        if (looksLikeOption(argv[i + 1])) {
            out.error = errorLine(std::string(arg) + " needs a value, not the option " +
                                  quoted(argv[i + 1]));
            break;
        }
        const char* value = argv[++i];
        if (letter) {
            i += applyLetterOption(out, arg, value, i + 1 < argc ? argv[i + 1] : nullptr);
        } else {
            applyLongValueOption(out, arg, value);
        }
    }
    return out;
}

std::string usageHint() { return "Usage: auralith [options]; 'auralith -h' lists them\n"; }

std::optional<std::string> optionValueError(const AuralithEngine::Config& config,
                                            uint64_t machineBytes) {
    const struct {
        const char* flag;
        int value;
        int lowest;
    } counts[] = {
        {"-S", config.sampleRate, 1},           {"-Z", config.hardwareBufferSize, 0},
        {"-n", config.maxNodes, 0},             {"-b", config.numBuffers, 0},
        {"-a", config.numAudioBusChannels, 0},  {"-c", config.numControlBusChannels, 0},
        {"-m", config.realTimeMemoryKB, 0},     {"-w", config.maxWireBufs, 0},
    };
    for (const auto& c : counts) {
        if (c.value < c.lowest) {
            return std::string("[auralith] ERROR: ") + c.flag + " " + std::to_string(c.value) +
                   (c.lowest > 0 ? " is not a positive number\n" : " is negative\n");
        }
    }
    if (config.udpPort < 0 || config.udpPort > kLargestPort) {
        return "[auralith] ERROR: -u " + std::to_string(config.udpPort) +
               " is not a port number (0 to 65535; 0: no UDP port)\n";
    }
    if (config.hardwareBufferSize > kLargestHardwareBuffer) {
        return "[auralith] ERROR: -Z " + std::to_string(config.hardwareBufferSize) + " is more than " +
               std::to_string(kLargestHardwareBuffer) + " frames\n";
    }
    // The engine would hold any other size to these bounds and run another size than asked for.
    constexpr int kSmallestBlock = JuceAudioCallback::kSmallestBlock;
    constexpr int kLargestBlock = JuceAudioCallback::kLargestBlock;
    if (config.blockSize > 0 && (config.blockSize < kSmallestBlock || config.blockSize > kLargestBlock)) {
        return "[auralith] ERROR: -z " + std::to_string(config.blockSize) + " is not a block size of " +
               std::to_string(kSmallestBlock) + " to " + std::to_string(kLargestBlock) +
               " samples (0: chosen from the device buffer)\n";
    }
    for (const auto& [flag, value] : {std::pair{"-a", config.numAudioBusChannels},
                                      std::pair{"-c", config.numControlBusChannels}}) {
        if (value > kMostBuses) {
            return std::string("[auralith] ERROR: ") + flag + " " + std::to_string(value) + " is more than the " +
                   std::to_string(kMostBuses) + " buses a synth can address\n";
        }
    }
    // NaN fails both comparisons.
    if (!(config.defaultBpm > 0.0 && config.defaultBpm <= kFastestBpm)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "[auralith] ERROR: --default-bpm %g is not a tempo above 0 and at most %g BPM\n",
                      config.defaultBpm, kFastestBpm);
        return std::string(line);
    }
    WorldSettings settings{};
    settings.mRealTimeMemoryKB = static_cast<uint32_t>(config.realTimeMemoryKB);
    settings.mNumBuffers = static_cast<uint32_t>(config.numBuffers);
    settings.mNumAudioBuses = static_cast<uint32_t>(config.numAudioBusChannels);
    settings.mNumControlBuses = static_cast<uint32_t>(config.numControlBusChannels);
    settings.mMaxWireBufs = static_cast<uint32_t>(config.maxWireBufs);
    // The largest block the engine may run with this setting.
    settings.mBlockLength =
        static_cast<uint32_t>(config.blockSize <= 0 ? kLargestChosenBlock : config.blockSize);
    char why[192];
    if (!World_SettingsFit(&settings, machineBytes, why, sizeof why)) {
        return std::string("[auralith] ERROR: ") + why + "\n";
    }
    return std::nullopt;
}

std::optional<std::string> transportChoiceError(const TransportChoice& transport, int udpPort) {
    // A port the TCP server cannot listen on must not fall back to another transport.
    if (transport.tcpPort && (*transport.tcpPort < 1 || *transport.tcpPort > kLargestPort)) {
        return "[auralith] ERROR: --tcp " + std::to_string(*transport.tcpPort) +
               " is not a port number (1 to " + std::to_string(kLargestPort) + ")\n";
    }
    const int chosen = transport.tcpPort.has_value() + !transport.udsPath.empty() +
                       !transport.udsDgramPath.empty() + !transport.pipeName.empty() +
                       transport.shmCommands;
    if (chosen >= 2) {
        return "[auralith] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
               "--shm-commands\n";
    }
    if (!transport.pipeName.empty()) {
        return "[auralith] ERROR: --pipe " + auralith::quoted(transport.pipeName) +
               ": named pipes do not exist on this platform (--uds serves a local stream socket)\n";
    }
    if (transport.shmCommands && udpPort <= 0) {
        return "[auralith] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n";
    }
    return std::nullopt;
}

TransportKind transportKind(const TransportChoice& transport) {
    if (transport.shmCommands) return TransportKind::SharedMemory;
    if (!transport.udsDgramPath.empty()) return TransportKind::UnixDatagram;
    if (transport.tcpPort) return TransportKind::Tcp;
    if (!transport.udsPath.empty()) return TransportKind::UnixStream;
    if (!transport.pipeName.empty()) return TransportKind::NamedPipe;
    return TransportKind::Udp;
}

std::string describeTransport(const TransportChoice& transport, int udpPort) {
    const unsigned connections = transport.maxConnections;
    switch (transportKind(transport)) {
        case TransportKind::SharedMemory:
            return formatLimited("SHM command plane (segment Auralith_%d)", udpPort);
        case TransportKind::UnixDatagram:
            return formatLimited("UDS dgram socket %s", transport.udsDgramPath.c_str());
        case TransportKind::Tcp:
            return formatLimited("TCP port %d (max %u connections)", *transport.tcpPort, connections);
        case TransportKind::UnixStream:
            return formatLimited("UDS stream socket %s (max %u connections)",
                                 transport.udsPath.c_str(), connections);
        case TransportKind::NamedPipe:
            return formatLimited("named pipe %s (max %u connections)", transport.pipeName.c_str(),
                                 connections);
        case TransportKind::Udp:
            break;
    }
    return formatLimited("UDP port %d", udpPort);
}

MicGate applyMicGate(AuralithEngine::Config& config, const std::string& micStatus) {
    MicGate gate;
    gate.requestedInputs = config.numInputChannels;
    if (micStatus == "authorized" || config.numInputChannels == 0) return gate;
    gate.forcedInputsOff = true;
    gate.line = "[main] mic status='" + micStatus +
                "' \u2014 forcing numInputChannels=0 (user can enable inputs later after "
                "granting permission)\n";
    config.numInputChannels = 0;
    return gate;
}

std::string versionText() { return std::string("auralith ") + kVersion + " (alsynth 3.14.1)\n"; }

std::string helpText() {
    return "auralith \u2014 real-time audio synthesis server\n"
           "\n"
           "Usage: auralith [options]\n"
           "\n"
           "  -u <port>    UDP port (default: 57110)\n"
           "  -S <rate>    Sample rate (default: 48000)\n"
           "  -Z <size>    Hardware buffer size (default: auto)\n"
           "  -z <size>    synth control block size, 32-1024 (default: 128)\n"
           "  -i <num>     Input channels (default: device max; 0 = disable)\n"
           "  -o <num>     Output channels (default: device max)\n"
           "  -n <num>     Max nodes (default: 1024)\n"
           "  -b <num>     Sample buffers (default: 1024)\n"
           "  -a <num>     Audio bus channels (default: 1024)\n"
           "  -c <num>     Control bus channels (default: 16384)\n"
           "  -m <size>    Real-time memory in KB (default: 8192)\n"
           "  -w <num>     Max wire buffers (default: 64)\n"
           "  -B <addr>    Bind address for the UDP and TCP ports (default: 127.0.0.1)\n"
           "  -H <words>   Audio device (fuzzy match on 'Driver : Device')\n"
           "  -v           Print version and exit\n"
           "  --default-bpm <n>  Opening session tempo (default 120)\n"
           "  --piano-wavetable <path>  MdaPiano sample table (raw int16)\n"
           "  --app-name <name>  Name published to OS audio/MIDI registries\n"
           "                     (PipeWire, ALSA seq, Link; default: Auralith)\n"
           "  --list-devices     List audio devices and exit\n"
           "\n"
           "Command transports (pick at most one; it replaces the UDP command port,\n"
           "the cue server and outbound OSC are unaffected, and -u still numbers the\n"
           "shared-memory segment; -u 0 disables it):\n"
           "  --tcp <port>        TCP, length-prefixed OSC (respects -B)\n"
           "  --uds <path>        Unix socket, stream (macOS/Linux; file 0600)\n"
           "  --uds-dgram <path>  Unix socket, datagram (macOS/Linux; file 0600)\n"
           "  --pipe <name>       Named pipe (Windows; owner-only DACL)\n"
           "  --shm-commands      SHM segment's peer command plane (one trusted\n"
           "                      co-located peer; requires -u > 0)\n"
           "  --max-connections <n>  Stream/pipe connection cap (default 4)\n"
           "\n"
           "  --headless   No audio device; timer-driven render (CI/tests)\n"
           "               (without it, a machine with no device renders the same way\n"
           "               until a device opens)\n";
}

}  // namespace auralith
