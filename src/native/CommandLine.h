#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/AuralithEngine.h"

// The command line of the program, read without side effects so that every rule can be checked
// without starting anything. `main` prints what these functions return, in the order it needs.
namespace auralith {

inline constexpr const char* kVersion = "0.71.0";

// What the first informational argument asks for; scanned before any option is interpreted, so
// "-v" or "-h" wins wherever it stands (also as another option's value).
enum class InfoRequest { None, Version, Help };

// The command transports a command line can choose; at most one may be chosen.
struct TransportChoice {
    std::optional<int> tcpPort;  // as given with --tcp; checked by transportChoiceError
    std::string udsPath;
    std::string udsDgramPath;
    std::string pipeName;
    bool shmCommands = false;
    unsigned maxConnections = 4;
};

enum class TransportKind { Udp, Tcp, UnixStream, UnixDatagram, NamedPipe, SharedMemory };

struct ParsedOptions {
    AuralithEngine::Config config;
    TransportChoice transport;
    // The first argument the program cannot take, as the error line for standard error (the
    // usage hint goes after it): an unknown option, a stray word, a value option without its
    // value, a number option whose value is not a whole number (a tempo: not a number), or a
    // connection cap below 1.
    // Nothing when every argument was understood. A mistyped option never starts a server that
    // does something else than was asked.
    std::optional<std::string> error;
    // Lines for standard error about options that were taken but do nothing here (-D -I -O -R
    // -U -d -l -r, which hosts pass), in the order given.
    std::vector<std::string> notices;
};

// When the microphone may not be used, inputs start disabled and the count asked for is kept so
// that inputs can be enabled once permission arrives.
struct MicGate {
    bool forcedInputsOff = false;
    int requestedInputs = -1;
    std::string line;  // the notice for standard error when inputs were forced off
};

InfoRequest findInfoRequest(int argc, const char* const argv[]);
bool wantsDeviceList(int argc, const char* const argv[]);
ParsedOptions parseOptions(int argc, const char* const argv[]);
// The line printed after a usage error, pointing at the help text.
std::string usageHint();

// The error line for a transport choice the program cannot run with, or nothing: a TCP port
// outside 1..65535, two transports at once, a named pipe (none exist on this platform), or the
// command plane without a segment (-u 0).
std::optional<std::string> transportChoiceError(const TransportChoice& transport, int udpPort);
TransportKind transportKind(const TransportChoice& transport);

// The error line for an option value the program cannot run with, or nothing: a negative count
// (-n -b -a -c -m -w, -Z), a sample rate that is not positive (-S), a UDP port outside 0..65535
// (-u), a device buffer above 8192 frames (-Z), a block size above 0 outside 32..1024 (-z; 0 or
// less lets the engine choose), more buses than a synth can address (-a -c, at most 2^24), a
// tempo that is not above 0 and at most 999 (--default-bpm, also not a number or infinite), or
// counts whose memory, each or together, is more than `machineBytes` (as the World reckons it,
// with the largest block the engine may run). -i and -o stay free: a negative count means the
// device maximum.
std::optional<std::string> optionValueError(const AuralithEngine::Config& config,
                                            uint64_t machineBytes);
// The one-line description of the chosen transport shown in the banner and in start errors.
std::string describeTransport(const TransportChoice& transport, int udpPort);

MicGate applyMicGate(AuralithEngine::Config& config, const std::string& micStatus);

std::string versionText();
std::string helpText();

}  // namespace auralith
