/*
 * Checks how command-line words become an engine configuration and a transport choice, and the
 * exact texts the user gets back. Most tests build an argv, run parseOptions and look at the
 * config, transport, notices and error it returns. Values that parse but cannot be used are judged
 * afterwards: transportChoiceError looks at the chosen transports together with the UDP port, and
 * optionValueError looks at the numbers against a given amount of memory. The version, help and
 * device-list requests are found by separate scans of the same argv. The microphone gate and the
 * fixed texts need no argv.
 */
#include "native/CommandLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using auralith::InfoRequest;
using auralith::ParsedOptions;
using auralith::TransportChoice;
using auralith::TransportKind;
using Config = AuralithEngine::Config;

// argv as the program receives it: the program name first.
struct Args {
    // The braced form serves parse() and the vector form serves the case tables; both end in the
    // constructor below, so the program name is added in one place.
    Args(std::initializer_list<const char*> words) : Args(std::vector<const char*>(words)) {}
    // Only the pointers are stored, so the words must outlive this object; string literals do. For
    // {"-u", "0"} the storage becomes "auralith", "-u", "0" and argc() is 3.
    explicit Args(const std::vector<const char*>& words) : storage{"auralith"} {
        storage.insert(storage.end(), words.begin(), words.end());
    }
    int argc() const { return static_cast<int>(storage.size()); }
    // The array has no null pointer after the last word, so a reader must stop at argc(). Adding
    // to storage can move the array, which makes an argv() taken earlier invalid.
    const char* const* argv() const { return storage.data(); }
    std::vector<const char*> storage;
};

// The Args object is gone when this returns, so the result must not point into its array. That
// holds here because the words passed in are literals and the options are returned by value.
ParsedOptions parse(std::initializer_list<const char*> words) {
    const Args args(words);
    return auralith::parseOptions(args.argc(), args.argv());
}

TEST(CommandLineDefaults, NoArgumentsGiveTheDocumentedConfiguration) {
    const ParsedOptions parsed = parse({});
    const Config& c = parsed.config;
    EXPECT_EQ(c.sampleRate, 48000);
    // Zero in this field and in blockSize is no size at all: it leaves the choice to the engine,
    // which the help text calls auto for the hardware buffer.
    EXPECT_EQ(c.hardwareBufferSize, 0);
    EXPECT_EQ(c.blockSize, 0);
    EXPECT_EQ(c.udpPort, 57110);
    EXPECT_EQ(c.maxNodes, 1024);
    EXPECT_EQ(c.numBuffers, 1024);
    // Minus one asks for as many channels as the device has, while 0 would turn them off. The two
    // must stay distinct, since the microphone gate writes 0 to disable inputs.
    EXPECT_EQ(c.numOutputChannels, -1);
    EXPECT_EQ(c.numInputChannels, -1);
    EXPECT_EQ(c.numAudioBusChannels, 1024);
    EXPECT_EQ(c.maxSynthDefs, 512);
    EXPECT_EQ(c.maxWireBufs, 64);
    EXPECT_EQ(c.numControlBusChannels, 16384);
    EXPECT_EQ(c.realTimeMemoryKB, 8192);
    EXPECT_EQ(c.numRandomGenerators, 64);
    EXPECT_FALSE(c.headless);
    EXPECT_FALSE(c.manualPump);
    EXPECT_FALSE(c.freewheelClock);
    EXPECT_EQ(c.defaultBpm, 120.0);
    EXPECT_TRUE(c.enableWatchdog) << "the program always runs the watchdog";
    EXPECT_EQ(c.watchdogStallMs, 2500);
    EXPECT_EQ(c.watchdogPollMs, 250);
    EXPECT_EQ(c.skewWindowMs, 5000);
    EXPECT_EQ(c.skewTolerance, 0.05);
    EXPECT_EQ(c.skewConsecutive, 2);
    EXPECT_FALSE(c.shmCommands);
    EXPECT_EQ(c.bindAddress, "127.0.0.1");
    EXPECT_EQ(c.outputDevice, "");
    EXPECT_EQ(c.inputDevice, "");
    EXPECT_EQ(c.audioDriver, "");
    EXPECT_EQ(c.appName, "Auralith");
    EXPECT_EQ(c.pianoWavetablePath, "");
    EXPECT_FALSE(c.deviceManagerFactory);
    // UDP is what remains when no transport option was given; there is no option that selects it
    // by name.
    EXPECT_EQ(auralith::transportKind(parsed.transport), TransportKind::Udp);
    EXPECT_EQ(parsed.transport.maxConnections, 4u);
    EXPECT_FALSE(parsed.error);
}

// The pointer to member lets one loop check different fields of Config. It fits int fields only,
// so text, tempo and boolean options need tests of their own.
struct IntOptionCase {
    const char* flag;
    const char* value;
    int Config::*field;
    int expected;
};

TEST(CommandLineIntegerOptions, EachFlagFillsItsFieldWithItsWholeNumber) {
    // This table is about reading the number, not about whether the engine can use it. For
    // example, -w 2147483647 is accepted here as the largest int, and the value limits test below
    // refuses the same words because the memory would not suffice.
    const IntOptionCase cases[] = {
        {"-u", "0", &Config::udpPort, 0},
        {"-u", "57120", &Config::udpPort, 57120},
        {"-S", "44100", &Config::sampleRate, 44100},
        {"-Z", "256", &Config::hardwareBufferSize, 256},
        {"-z", "64", &Config::blockSize, 64},
        {"-i", "0", &Config::numInputChannels, 0},
        {"-i", "-1", &Config::numInputChannels, -1},  // a negative number is a value, not an option
        {"-o", "8", &Config::numOutputChannels, 8},
        {"-n", "4096", &Config::maxNodes, 4096},
        {"-b", "12", &Config::numBuffers, 12},
        {"-a", "2048", &Config::numAudioBusChannels, 2048},
        {"-c", "-5", &Config::numControlBusChannels, -5},  // refused by the limits, not here
        {"-m", "65536", &Config::realTimeMemoryKB, 65536},
        {"-w", "2147483647", &Config::maxWireBufs, INT_MAX},
    };
    for (const IntOptionCase& c : cases) {
        const ParsedOptions parsed = parse({c.flag, c.value});
        EXPECT_EQ(parsed.config.*c.field, c.expected) << c.flag << " " << c.value;
        // The text after the check is evaluated only when the check fails, which is when an error
        // exists. Reading *parsed.error outside such a message would be undefined for an accepted
        // line.
        EXPECT_FALSE(parsed.error) << c.flag << " " << c.value << ": " << *parsed.error;
    }
}

TEST(CommandLineValueOptions, StringAndNumberOptionsFillTheConfiguration) {
    const ParsedOptions parsed =
        parse({"-B", "0.0.0.0", "--default-bpm", "98.5", "--piano-wavetable", "/tmp/piano.raw",
               "--app-name", "Studio", "--audio-driver", "JACK", "--headless"});
    EXPECT_EQ(parsed.config.bindAddress, "0.0.0.0");
    // Exact comparison works because 98.5 has an exact binary form; a tempo such as 98.1 would
    // depend on both sides being rounded alike.
    EXPECT_EQ(parsed.config.defaultBpm, 98.5);
    EXPECT_EQ(parsed.config.pianoWavetablePath, "/tmp/piano.raw");
    EXPECT_EQ(parsed.config.appName, "Studio");
    EXPECT_EQ(parsed.config.audioDriver, "JACK");
    EXPECT_TRUE(parsed.config.headless);
    EXPECT_FALSE(parsed.error);
}

TEST(CommandLineValueOptions, EmptyValuesFollowTheirOwnRules) {
    // An empty bind address is taken; an empty application or driver name is refused.
    const ParsedOptions parsed = parse({"-B", "", "--app-name", "", "--audio-driver", ""});
    EXPECT_EQ(parsed.config.bindAddress, "");
    EXPECT_EQ(parsed.config.appName, "Auralith");
    EXPECT_EQ(parsed.config.audioDriver, "");
    // Keeping the default is not an error. The empty words still count as the values of their
    // options; left over, each would be reported as an unexpected argument.
    EXPECT_FALSE(parsed.error);
}

TEST(CommandLineValueOptions, AnEmptyNameIsTakenAndKeepsTheDefault) {
    const ParsedOptions parsed = parse({"--app-name", "", "--headless"});
    EXPECT_FALSE(parsed.error);
    EXPECT_TRUE(parsed.config.headless) << "the argument after the empty name is read";
    EXPECT_EQ(parsed.config.appName, "Auralith");
}

// Hosts pass these letters, so they are taken, but each is said to do nothing: a host that
// passes -d to raise the SynthDef limit learns that it stays at 512.
TEST(CommandLineIgnoredOptions, AcceptedLettersConsumeTheirValueAndAreSaidToBeIgnored) {
    // The letter -d is absent because its notice has a different ending; it is checked separately
    // below.
    for (const char* flag : {"-D", "-I", "-O", "-R", "-U", "-l", "-r"}) {
        const ParsedOptions parsed = parse({flag, "1", "--headless"});
        EXPECT_FALSE(parsed.error) << flag;
        // This catches both ways of miscounting. If the value were not consumed, the word "1"
        // would be an unexpected argument; if one word too many were consumed, --headless would be
        // lost.
        EXPECT_TRUE(parsed.config.headless) << flag << " consumes its value and nothing more";
        EXPECT_EQ(parsed.notices, std::vector<std::string>{std::string("[auralith] WARNING: ") + flag +
                                                           " '1' is ignored: this server has no such setting\n"});
    }
    // The value of an ignored option is not checked as a number, so -l takes "x" where -u would
    // refuse it. The notices come in command-line order, and -u between them adds none.
    const ParsedOptions limit = parse({"-d", "1024", "-u", "0", "-l", "x"});
    EXPECT_FALSE(limit.error);
    EXPECT_EQ(limit.config.maxSynthDefs, 512);
    EXPECT_EQ(limit.config.udpPort, 0);
    EXPECT_EQ(limit.notices,
              (std::vector<std::string>{
                  "[auralith] WARNING: -d '1024' is ignored: the SynthDef limit is fixed at 512\n",
                  "[auralith] WARNING: -l 'x' is ignored: this server has no such setting\n"}));
    EXPECT_TRUE(parse({"-u", "0"}).notices.empty());
}

// A mistyped command line must not start a server that does something else than was asked: the
// first argument that cannot be taken ends the parse with one line naming it.
TEST(CommandLineRejections, TheFirstArgumentThatCannotBeTakenIsNamed) {
    // Each error is the middle of the expected line; the loop adds the common start and the
    // newline, then compares the whole. A change to the wording in the parser therefore has to be
    // repeated here.
    const struct {
        std::vector<const char*> words;
        const char* error;
    } cases[] = {
        // Unknown options and stray words.
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--headless", "-u", "58301", "--bogus"}, "unknown option '--bogus'"},
        {{"--list-device"}, "unknown option '--list-device'"},
        {{"-x", "5"}, "unknown option '-x'"},
        {{"-uu", "5"}, "unknown option '-uu'"},  // single letters match at exactly two characters
        {{"--"}, "unknown option '--'"},
        {{"-"}, "unknown option '-'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"-u", "0", ""}, "unexpected argument ''"},
        {{"-H", "Mic", "-u", "0", "Speakers"}, "unexpected argument 'Speakers'"},
        // Numbers that are not whole numbers, or not numbers at all.
        {{"-u", "notaport"}, "-u 'notaport' is not a whole number"},
        {{"-z", "64abc"}, "-z '64abc' is not a whole number"},
        {{"-b", " 12"}, "-b ' 12' is not a whole number"},
        {{"-n", "+5"}, "-n '+5' is not a whole number"},
        {{"-S", "44100.5"}, "-S '44100.5' is not a whole number"},
        {{"-u", ""}, "-u '' is not a whole number"},
        {{"-b", "99999999999"}, "-b '99999999999' is out of range"},
        {{"-n", "-99999999999"}, "-n '-99999999999' is out of range"},
        {{"--tcp", "90x"}, "--tcp '90x' is not a whole number"},
        {{"--max-connections", "many"}, "--max-connections 'many' is not a whole number"},
        // A cap that admits nobody is a typo, not a cap of one.
        {{"--max-connections", "0"}, "--max-connections '0' is not a number of connections (1 or more)"},
        {{"--max-connections", "-1"}, "--max-connections '-1' is not a number of connections (1 or more)"},
        {{"--default-bpm", "fast"}, "--default-bpm 'fast' is not a number"},
        {{"--default-bpm", "120bpm"}, "--default-bpm '120bpm' is not a number"},
        {{"--default-bpm", ""}, "--default-bpm '' is not a number"},
        // Values left out: at the end, or followed by another option.
        {{"-z"}, "-z needs a value"},
        {{"--headless", "-u", "0", "-z"}, "-z needs a value"},
        {{"-H"}, "-H needs a value"},
        {{"-D"}, "-D needs a value"},
        {{"--tcp"}, "--tcp needs a value"},
        {{"--app-name"}, "--app-name needs a value"},
        {{"-B", "--headless"}, "-B needs a value, not the option '--headless'"},
        {{"-u", "-z", "64"}, "-u needs a value, not the option '-z'"},
        // Only the first is reported.
        {{"--bogus", "-u", "x"}, "unknown option '--bogus'"},
    };
    for (const auto& c : cases) {
        // The object needs a name because argv() points into its storage, which must live until
        // the parse is done.
        const Args args(c.words);
        const ParsedOptions parsed = auralith::parseOptions(args.argc(), args.argv());
        // This must be an ASSERT, since the next line reads the error. It also ends the test, so
        // the cases after a failing one are not run.
        ASSERT_TRUE(parsed.error) << ::testing::PrintToString(c.words);
        EXPECT_EQ(*parsed.error, std::string("[auralith] ERROR: ") + c.error + "\n");
    }
}

// Holds the words starting with -H and the two device names they should give. The loop prints
// words[1] on failure, so each case needs at least one word after the flag.
struct HardwareCase {
    std::vector<const char*> words;
    const char* output;
    const char* input;
    bool headlessAfter;  // whether "--headless" placed after the words is still read
};

TEST(CommandLineHardwareFlag, OneOrTwoWordsNameTheDevices) {
    // With one ordinary word both devices get the same name. With two, the input comes first: "Mic
    // In", "Speakers" gives input "Mic In" and output "Speakers". The two special words fill one
    // side only: __none__ goes to the input and leaves the output empty, and __system__ does the
    // reverse.
    const HardwareCase cases[] = {
        {{"-H", "Studio"}, "Studio", "Studio", true},
        {{"-H", "Mic In", "Speakers"}, "Speakers", "Mic In", true},
        {{"-H", "__none__"}, "", "__none__", true},
        {{"-H", "__system__"}, "__system__", "", true},
        {{"-H", ""}, "", "", true},
    };
    for (const HardwareCase& c : cases) {
        Args args(c.words);
        // A real option right after the device words shows where the flag stops reading. Had it
        // been swallowed as a second device, headless would stay false. It is appended before
        // argv() is called, because growing the storage may move it.
        args.storage.push_back("--headless");
        const ParsedOptions parsed = auralith::parseOptions(args.argc(), args.argv());
        EXPECT_EQ(parsed.config.outputDevice, c.output) << c.words[1];
        EXPECT_EQ(parsed.config.inputDevice, c.input) << c.words[1];
        EXPECT_EQ(parsed.config.headless, c.headlessAfter) << c.words[1];
    }
}

TEST(CommandLineHardwareFlag, ANextWordThatIsAnOptionIsLeftAlone) {
    // The flag takes a second word only if it does not look like an option. Here "-u" ends the
    // device words, so Monitor names both devices and 9000 still reaches the port.
    const ParsedOptions parsed = parse({"-H", "Monitor", "-u", "9000"});
    EXPECT_EQ(parsed.config.outputDevice, "Monitor");
    EXPECT_EQ(parsed.config.inputDevice, "Monitor");
    EXPECT_EQ(parsed.config.udpPort, 9000);
}

TEST(CommandLineTransports, OptionsFillTheChoice) {
    // The parser records every transport it meets, even several at once. The clash is found later
    // by transportChoiceError, so a caller has to run that check before acting on the choice.
    const ParsedOptions parsed = parse({"--tcp", "9000", "--uds", "/tmp/s", "--uds-dgram", "/tmp/d",
                                        "--pipe", "p", "--shm-commands"});
    EXPECT_EQ(parsed.transport.tcpPort, 9000);
    EXPECT_EQ(parsed.transport.udsPath, "/tmp/s");
    EXPECT_EQ(parsed.transport.udsDgramPath, "/tmp/d");
    EXPECT_EQ(parsed.transport.pipeName, "p");
    EXPECT_TRUE(parsed.transport.shmCommands);
    // The option sets two flags, one in the transport choice and one in the engine configuration,
    // and both must agree.
    EXPECT_TRUE(parsed.config.shmCommands) << "the engine drains the command plane only when told";
}

// The two ends differ on purpose: 5000 is lowered to 1024 without an error, while 0 and -1 are
// errors, as the rejection table above shows.
TEST(CommandLineTransports, MaxConnectionsIsHeldAt1024AndRefusedBelowOne) {
    const std::pair<const char*, unsigned> cases[] = {
        {"1", 1}, {"2", 2}, {"16", 16}, {"1024", 1024}, {"5000", 1024}};
    for (const auto& [value, expected] : cases) {
        const ParsedOptions parsed = parse({"--max-connections", value});
        EXPECT_FALSE(parsed.error) << value << ": " << *parsed.error;
        EXPECT_EQ(parsed.transport.maxConnections, expected) << value;
    }
}

TEST(CommandLineTransports, AtMostOneMayBeChosen) {
    const std::string pick =
        "[auralith] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
        "--shm-commands\n";
    const std::string needsPort =
        "[auralith] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n";
    const auto notAPort = [](const char* port) {
        return std::string("[auralith] ERROR: --tcp ") + port + " is not a port number (1 to 65535)\n";
    };
    const std::string noPipes =
        "[auralith] ERROR: --pipe 'p': named pipes do not exist on this platform (--uds serves a "
        "local stream socket)\n";
    // The rows also fix the order of the checks. A bad TCP port comes first, so "--tcp 0 --uds
    // /tmp/s" names the port and not the clash. The clash comes next, ahead of the missing pipes
    // and of the UDP port that shared memory needs. Reordering the checks changes which single
    // line the user sees.
    const struct {
        std::vector<const char*> words;
        std::string error;  // empty: accepted
    } cases[] = {
        {{}, ""},
        {{"--tcp", "9000"}, ""},
        {{"--tcp", "1"}, ""},
        {{"--tcp", "65535"}, ""},
        // A TCP port the server cannot listen on is refused, never taken for no choice (UDP).
        {{"--tcp", "0"}, notAPort("0")},
        {{"--tcp", "-1"}, notAPort("-1")},
        {{"--tcp", "70000"}, notAPort("70000")},
        {{"--tcp", "0", "--uds", "/tmp/s"}, notAPort("0")},
        {{"--tcp", "9000", "--uds", "/tmp/s"}, pick},
        {{"--pipe", "p"}, noPipes},
        {{"--pipe", "p", "--uds-dgram", "/tmp/d"}, pick},
        {{"--uds", "/tmp/s", "--shm-commands"}, pick},
        {{"--shm-commands"}, ""},
        {{"--shm-commands", "-u", "0"}, needsPort},
        {{"--shm-commands", "-u", "-1"}, needsPort},
        {{"--shm-commands", "--tcp", "9000", "-u", "0"}, pick},  // two choices are reported first
        {{"-u", "0"}, ""},
    };
    for (const auto& c : cases) {
        const Args args(c.words);
        const ParsedOptions parsed = auralith::parseOptions(args.argc(), args.argv());
        const auto error = auralith::transportChoiceError(parsed.transport, parsed.config.udpPort);
        // No error and an empty text become equal here, which is what lets an empty string in the
        // table stand for an accepted choice.
        EXPECT_EQ(error.value_or(""), c.error) << ::testing::PrintToString(c.words);
    }
}

TEST(CommandLineTransports, DescriptionNamesTheChosenTransport) {
    // Each choice sets just the field that selects its transport, so the rest keep their defaults.
    // Only the stream socket changes the cap, which is why it reads 16 below while TCP and the
    // pipe read 4.
    TransportChoice udp;
    TransportChoice tcp;
    tcp.tcpPort = 9000;
    TransportChoice stream;
    stream.udsPath = "/tmp/al.sock";
    stream.maxConnections = 16;
    TransportChoice dgram;
    dgram.udsDgramPath = "/tmp/al.dgram";
    TransportChoice pipe;
    pipe.pipeName = "auralith";
    TransportChoice shm;
    shm.shmCommands = true;
    const struct {
        // A reference to one of the choices above, so they must be declared before the table and
        // outlive it.
        const TransportChoice& choice;
        TransportKind kind;
        const char* description;
    } cases[] = {
        {udp, TransportKind::Udp, "UDP port 57110"},
        {tcp, TransportKind::Tcp, "TCP port 9000 (max 4 connections)"},
        {stream, TransportKind::UnixStream, "UDS stream socket /tmp/al.sock (max 16 connections)"},
        {dgram, TransportKind::UnixDatagram, "UDS dgram socket /tmp/al.dgram"},
        {pipe, TransportKind::NamedPipe, "named pipe auralith (max 4 connections)"},
        {shm, TransportKind::SharedMemory, "SHM command plane (segment Auralith_57110)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auralith::transportKind(c.choice), c.kind) << c.description;
        // The port is passed separately because the choice does not hold it. It shows up in two
        // descriptions: as the UDP port and as the number in the shared memory segment's name.
        EXPECT_EQ(auralith::describeTransport(c.choice, 57110), c.description);
    }
}

TEST(CommandLineTransports, DescriptionIsCutAt159Characters) {
    TransportChoice dgram;
    // The path has 305 characters and the words before it 17, so the full text would be 322, well
    // past the limit.
    dgram.udsDgramPath = "/tmp/" + std::string(300, 'p');
    const std::string description = auralith::describeTransport(dgram, 57110);
    EXPECT_EQ(description.size(), 159u);
    // Searching backwards from position 0 can match only at the start, so this checks that the end
    // was cut off and the beginning kept.
    EXPECT_EQ(description.rfind("UDS dgram socket /tmp/ppp", 0), 0u);
}

TEST(CommandLineValueLimits, CountsThatCannotBeHeldAreRefusedWithTheirFlag) {
    // The memory size is an argument, so the results do not depend on the machine running the
    // test. It equals 8589934592 bytes, the figure quoted in the -m message below.
    constexpr uint64_t kMachine = uint64_t{8} << 30;  // a machine of 8 GiB
    // Sizes are the product of several options. With 4 bytes a sample, 8000000 wire buffers take
    // 1024000000 bytes at a block of 32 and fit, but 32768000000 at 1024 and do not. Several
    // limits are tried on both sides, such as 8192 and 8193 frames. The messages print the parsed
    // number, not the typed word, so 1e308 comes back as 1e+308.
    const struct {
        std::vector<const char*> words;
        const char* error;  // null: accepted
    } cases[] = {
        {{}, nullptr},
        {{"-i", "-5", "-o", "-1"}, nullptr},  // negative channel counts mean the device maximum
        {{"-z", "-1", "-m", "0", "-n", "0"}, nullptr},  // held or refused elsewhere
        {{"-u", "0", "-Z", "8192", "-c", "16777216"}, nullptr},
        {{"-a", "16777216", "-z", "32"}, nullptr},
        {{"-u", "65535", "--default-bpm", "999"}, nullptr},
        {{"--default-bpm", "0.5"}, nullptr},
        {{"-u", "123786"}, "[auralith] ERROR: -u 123786 is not a port number (0 to 65535; 0: no UDP port)\n"},
        {{"-u", "-7285"}, "[auralith] ERROR: -u -7285 is not a port number (0 to 65535; 0: no UDP port)\n"},
        {{"-u", "-1"}, "[auralith] ERROR: -u -1 is not a port number"},
        // Any block size from 32 to 1024 runs as given; 0 or less lets the engine choose.
        {{"-z", "32"}, nullptr},
        {{"-z", "100"}, nullptr},
        {{"-z", "1024"}, nullptr},
        {{"-z", "0"}, nullptr},
        {{"-z", "8"}, "[auralith] ERROR: -z 8 is not a block size of 32 to 1024 samples (0: chosen from the device buffer)\n"},
        {{"-z", "31"}, "-z 31 is not a block size"},
        {{"-z", "1025"}, "-z 1025 is not a block size"},
        {{"-z", "100000000"}, "-z 100000000 is not a block size"},
        {{"-Z", "100000000"}, "[auralith] ERROR: -Z 100000000 is more than 8192 frames\n"},
        {{"-Z", "8193"}, "[auralith] ERROR: -Z 8193 is more than 8192 frames\n"},
        {{"-c", "2147483647"}, "[auralith] ERROR: -c 2147483647 is more than the 16777216 buses a synth can address\n"},
        {{"-c", "16777217"}, "-c 16777217 is more than the 16777216 buses"},
        {{"-a", "2147483647"}, "[auralith] ERROR: -a 2147483647 is more than the 16777216 buses a synth can address\n"},
        {{"--default-bpm", "inf"}, "[auralith] ERROR: --default-bpm inf is not a tempo above 0 and at most 999 BPM\n"},
        {{"--default-bpm", "1e308"}, "[auralith] ERROR: --default-bpm 1e+308 is not a tempo above 0 and at most 999 BPM\n"},
        {{"--default-bpm", "nan"}, "--default-bpm nan is not a tempo"},
        {{"--default-bpm", "-120"}, "--default-bpm -120 is not a tempo"},
        {{"--default-bpm", "999.5"}, "--default-bpm 999.5 is not a tempo"},
        {{"-m", "-1"}, "[auralith] ERROR: -m -1 is negative\n"},
        {{"-b", "-5"}, "[auralith] ERROR: -b -5 is negative\n"},
        {{"-n", "-1"}, "[auralith] ERROR: -n -1 is negative\n"},
        {{"-a", "-2"}, "[auralith] ERROR: -a -2 is negative\n"},
        {{"-c", "-1"}, "[auralith] ERROR: -c -1 is negative\n"},
        {{"-w", "-64"}, "[auralith] ERROR: -w -64 is negative\n"},
        {{"-Z", "-1"}, "[auralith] ERROR: -Z -1 is negative\n"},
        {{"-S", "0"}, "[auralith] ERROR: -S 0 is not a positive number\n"},
        {{"-S", "-44100"}, "[auralith] ERROR: -S -44100 is not a positive number\n"},
        {{"-m", "2147483647"},
         "[auralith] ERROR: real-time memory of 2199023254528 bytes are more than this machine's "
         "8589934592 bytes of memory\n"},
        {{"-b", "2147483647"}, "sound buffers of "},
        {{"-a", "16777216", "-z", "1024"}, "audio buses of "},
        {{"-w", "2147483647"}, "wire buffers of "},
        // 8 wire buffers per MiB at the largest block: fits at -z 32, not at -z 1024.
        {{"-w", "8000000", "-z", "32"}, nullptr},
        {{"-w", "8000000", "-z", "1024"}, "wire buffers of 32768000000 bytes"},
        {{"-m", "4194304", "-w", "1048576", "-z", "1024"}, "the settings need "},  // 4 GiB each, 8 GiB + more
    };
    for (const auto& c : cases) {
        const Args args(c.words);
        const ParsedOptions parsed = auralith::parseOptions(args.argc(), args.argv());
        const auto error = auralith::optionValueError(parsed.config, kMachine);
        // The first row has no words, so it needs its own label; the others have at least two,
        // which makes words[1] valid.
        const std::string shown = c.words.empty() ? "(none)" : std::string(c.words[0]) + " " + c.words[1];
        if (c.error == nullptr) {
            EXPECT_FALSE(error) << shown << ": " << *error;
        } else {
            ASSERT_TRUE(error) << shown;
            // Many rows give only a piece of the message, so it may stand anywhere in the text;
            // the next check then makes sure that the line still has its usual start.
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
            EXPECT_EQ(error->rfind("[auralith] ERROR: ", 0), 0u) << *error;
        }
    }
}

// The scan goes left to right over whole words and knows nothing about the other options, so an
// unknown one does not stop it. Upper and lower case matter for help: -h asks for it, while -H
// names a device.
TEST(CommandLineInfoRequests, TheFirstVersionOrHelpArgumentWins) {
    const struct {
        std::vector<const char*> words;
        InfoRequest expected;
    } cases[] = {
        {{}, InfoRequest::None},
        {{"-v"}, InfoRequest::Version},
        {{"-V"}, InfoRequest::Version},
        {{"-h"}, InfoRequest::Help},
        {{"--help"}, InfoRequest::Help},
        {{"-u", "0", "-h", "-v"}, InfoRequest::Help},
        {{"--bogus", "-v", "--help"}, InfoRequest::Version},
        {{"-B", "-v"}, InfoRequest::Version},  // looked for before any option takes a value
        {{"-vv", "-help", "--version", "-H"}, InfoRequest::None},
    };
    for (const auto& c : cases) {
        const Args args(c.words);
        EXPECT_EQ(auralith::findInfoRequest(args.argc(), args.argv()), c.expected)
            << ::testing::PrintToString(c.words);
    }
}

TEST(CommandLineInfoRequests, DeviceListingIsHonouredWhereverItStands) {
    const Args late({"-u", "0", "--list-devices", "--headless"});
    EXPECT_TRUE(auralith::wantsDeviceList(late.argc(), late.argv()));
    // The parser must know the flag too, although wantsDeviceList is what reports it; otherwise it
    // would end the parse as an unknown option.
    EXPECT_FALSE(auralith::parseOptions(late.argc(), late.argv()).error);
    const Args none({"--list-device"});
    EXPECT_FALSE(auralith::wantsDeviceList(none.argc(), none.argv()));
}

// Only "authorized" leaves the inputs as requested; the other statuses, "unknown" included, set
// them to 0. A request of 0 is not counted as forced, so no line is produced for it.
TEST(CommandLineMicGate, InputsAreForcedOffUntilPermissionIsGranted) {
    const struct {
        const char* status;
        int inputs;
        bool forced;
        int inputsAfter;
    } cases[] = {
        {"authorized", -1, false, -1},
        {"authorized", 4, false, 4},
        {"denied", -1, true, 0},
        {"notDetermined", 4, true, 0},
        {"restricted", 2, true, 0},
        {"unknown", -1, true, 0},
        {"denied", 0, false, 0},  // inputs already off: nothing to force
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case, because the gate writes its result into the one it
        // is given.
        Config config;
        config.numInputChannels = c.inputs;
        const auralith::MicGate gate = auralith::applyMicGate(config, c.status);
        EXPECT_EQ(gate.forcedInputsOff, c.forced) << c.status << " " << c.inputs;
        EXPECT_EQ(config.numInputChannels, c.inputsAfter) << c.status << " " << c.inputs;
        // The configuration may already hold 0 by now, so the original request survives only in
        // the returned gate.
        EXPECT_EQ(gate.requestedInputs, c.inputs) << "kept for enabling inputs later";
        if (c.forced) {
            EXPECT_EQ(gate.line, std::string("[main] mic status='") + c.status +
                                     "' \u2014 forcing numInputChannels=0 (user can enable inputs "
                                     "later after granting permission)\n");
        } else {
            EXPECT_EQ(gate.line, "");
        }
    }
}

TEST(CommandLineTexts, VersionLine) {
    EXPECT_EQ(auralith::versionText(), "auralith 0.71.0 (alsynth 3.14.1)\n");
}

TEST(CommandLineTexts, HelpListsEveryOptionIndentedByTwoSpaces) {
    const std::string help = auralith::helpText();
    // The first newline ends the title, the second is the blank line, and the usage starts right
    // after. With a title of 10 characters the newlines are at 10 and 11 and the usage at 12.
    EXPECT_EQ(help.find("Usage: auralith [options]\n\n"), help.find('\n') + 2)
        << "title, blank line, usage, blank line";
    // Each entry is the beginning of a help line, not necessarily all of it; the ends of two
    // longer entries are checked after the loop.
    const char* lines[] = {
        "-u <port>    UDP port (default: 57110)",
        "-S <rate>    Sample rate (default: 48000)",
        "-Z <size>    Hardware buffer size (default: auto)",
        "-z <size>    synth control block size, 32-1024 (default: 128)",
        "-i <num>     Input channels (default: device max; 0 = disable)",
        "-o <num>     Output channels (default: device max)",
        "-n <num>     Max nodes (default: 1024)",
        "-b <num>     Sample buffers (default: 1024)",
        "-a <num>     Audio bus channels (default: 1024)",
        "-c <num>     Control bus channels (default: 16384)",
        "-m <size>    Real-time memory in KB (default: 8192)",
        "-w <num>     Max wire buffers (default: 64)",
        "-B <addr>    ",
        "-H <words>   Audio device (fuzzy match on 'Driver : Device')",
        "-v           Print version and exit",
        "--default-bpm <n>  Opening session tempo (default 120)",
        "--piano-wavetable <path>  MdaPiano sample table (raw int16)",
        "--app-name <name>  Name published to OS audio/MIDI registries",
        "--list-devices     List audio devices and exit",
        "--tcp <port>        TCP, length-prefixed OSC (respects -B)",
        "--uds <path>        Unix socket, stream (macOS/Linux; file 0600)",
        "--uds-dgram <path>  Unix socket, datagram (macOS/Linux; file 0600)",
        "--pipe <name>       Named pipe (Windows; owner-only DACL)",
        "--shm-commands      SHM segment's peer command plane (one trusted",
        "--max-connections <n>  Stream/pipe connection cap (default 4)",
        "--headless   No audio device; timer-driven render (CI/tests)",
    };
    for (const char* line : lines) {
        // The newline and two spaces tie the match to the start of a line. A third space would
        // fail it, because the next character has to be the dash of the option.
        EXPECT_NE(help.find(std::string("\n  ") + line), std::string::npos) << line;
    }
    EXPECT_NE(help.find("(PipeWire, ALSA seq, Link; default: Auralith)\n"), std::string::npos);
    EXPECT_NE(help.find("co-located peer; requires -u > 0)\n"), std::string::npos);
    // Position stands for order here: the heading has to come before the first transport option. A
    // missing heading fails as well, since npos is the largest value.
    EXPECT_LT(help.find("Command transports"), help.find("--tcp <port>"));
    EXPECT_GT(help.find("--headless"), help.find("--max-connections"));
}

}  // namespace
