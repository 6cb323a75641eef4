// Writes the example SynthDef files in examples/synthdefs, one definition per file, with the
// SynthDef writer the tests use, so that the examples are built from the same unit input orders
// and operator numbers as the tests and never drift from what the server plays.
//
//   make_examples <dir>           writes every example file into <dir>
//   make_examples --check <dir>   writes them into a fresh temporary folder and compares each,
//                                 byte for byte, with the file of the same name in <dir>; also
//                                 names example files in <dir> that no definition here writes.
//                                 Exit status 0 when all agree, 1 otherwise.
//
// Every control has a name and a default, so a client can start any of these with "/s_new"
// and the name alone and set what it wants by name.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/SynthDefWriter.h"

namespace {

namespace sd = synthdef_test;
namespace fs = std::filesystem;

constexpr const char* kExtension = ".scsyndef";
constexpr int kFileVersion = 2;

// BinaryOpUGen operator numbers and EnvGen's shapes and done actions used below.
constexpr int kOpMul = 2;
constexpr float kShapeLinear = 1.0f;
constexpr float kShapeCurve = 5.0f;
constexpr float kNoNode = -99.0f;
constexpr float kFreeSynth = 2.0f;  // done action: free the synth when the envelope ends

// Every instrument has, after its own controls, amp, pan, attack, release, gate and out; these
// are the defaults in which instruments differ.
struct Voice {
    float amp;
    float release;
};

// The instrument's own controls followed by the voice's; returns the unit that outputs them, in
// that order.
int addControls(sd::SynthDef& d, std::vector<sd::NamedControl> own, Voice voice) {
    own.insert(own.end(), {{"amp", {voice.amp}},
                           {"pan", {0}},
                           {"attack", {0.01f}},
                           {"release", {voice.release}},
                           {"gate", {1}},
                           {"out", {0}}});
    return d.addControls(own);
}

// Plays `signal` as a voice: an attack-sustain-release envelope (EnvGen) rises to `amp` in
// `attack` seconds, holds while the gate is open, falls to 0 in `release` seconds once
// "/n_set <node> gate 0" closes it and then frees the synth; Pan2 (signal, position -1 left .. 1
// right, level) puts the result on two channels from bus `out` on. The voice controls are
// outputs `first` on of the control unit `controls`.
void playAsVoice(sd::SynthDef& d, int signal, int controls, int first, const char* writer = "Out") {
    const auto voice = [&](int k) { return sd::output(controls, first + k); };
    const sd::Input amp = voice(0), pan = voice(1), attack = voice(2), release = voice(3), gate = voice(4),
                    out = voice(5);
    // EnvGen: gate, level scale, level bias, time scale, done action, then the envelope: initial
    // level, stage count, release node, loop node, and per stage level, duration, shape, curve.
    const int env = d.addUnit("EnvGen", sd::kControl,
                              {gate, amp, d.constant(0), d.constant(1), d.constant(kFreeSynth),
                               // initial level 0; two stages; release from stage 1; no loop
                               d.constant(0), d.constant(2), d.constant(1), d.constant(kNoNode),
                               // stage 0: to 1 over the attack, linear
                               d.constant(1), attack, d.constant(kShapeLinear), d.constant(0),
                               // stage 1: to 0 over the release, curve -4 (fast first, then slow)
                               d.constant(0), release, d.constant(kShapeCurve), d.constant(-4)});
    const int shaped = d.addUnit("BinaryOpUGen", sd::kAudio, {sd::output(signal), sd::output(env)}, 1, kOpMul);
    const int panned = d.addUnit("Pan2", sd::kAudio, {sd::output(shaped), pan, d.constant(1)}, 2);
    d.addUnit(writer, sd::kAudio, {out, sd::output(panned, 0), sd::output(panned, 1)}, 0);
}

// A sine with an envelope. OffsetOut rather than Out: a synth started by a time-tagged bundle
// then sounds from the very sample its time tag names, not from the start of that block.
sd::SynthDef sineEnv() {
    sd::SynthDef d("sine-env");
    const int c = addControls(d, {{"freq", {440}}}, {.amp = 0.1f, .release = 1.0f});
    const int sine = d.addUnit("SinOsc", sd::kAudio, {sd::output(c, 0), d.constant(0)});  // frequency, phase
    playAsVoice(d, sine, c, 1, "OffsetOut");
    return d;
}

// A band-limited saw through a resonant low-pass filter, with an envelope, panned. The cut-off
// glides to a new value over 0.2 s (Lag), so "/n_set <node> cutoff 3000" sweeps instead of jumping.
sd::SynthDef sawFilterPan() {
    sd::SynthDef d("saw-filter-pan");
    const int c = addControls(d, {{"freq", {110}}, {"cutoff", {800}}, {"rq", {0.3f}}}, {.amp = 0.1f, .release = 0.5f});
    const int saw = d.addUnit("Saw", sd::kAudio, {sd::output(c, 0)});
    const int glide = d.addUnit("Lag", sd::kControl, {sd::output(c, 1), d.constant(0.2f)});  // signal, lag time
    // RLPF: signal, cut-off frequency, reciprocal of Q (smaller rings more)
    const int filtered = d.addUnit("RLPF", sd::kAudio, {sd::output(saw), sd::output(glide), sd::output(c, 2)});
    playAsVoice(d, filtered, c, 3);
    return d;
}

// Plays a one-channel buffer in a loop at `rate` (1: as recorded; 2: an octave up; negative:
// backwards), with an envelope, panned. Fill the buffer first ("/b_alloc", then "/b_gen" or
// "/b_allocRead").
sd::SynthDef bufferPlayer() {
    sd::SynthDef d("buffer-player");
    const int c = addControls(d, {{"buf", {0}}, {"rate", {1}}}, {.amp = 0.2f, .release = 0.2f});
    // PlayBuf, one output per buffer channel: buffer, rate, trigger, start frame, loop, done action
    const int player = d.addUnit("PlayBuf", sd::kAudio,
                                 {sd::output(c, 0), sd::output(c, 1), d.constant(1), d.constant(0), d.constant(1),
                                  d.constant(0)},
                                 1);
    playAsVoice(d, player, c, 2);
    return d;
}

// A bus effect: reads two channels from bus `in`, adds a feedback echo (CombL: signal, longest
// delay 1 s, delay, decay time to -60 dB) at `mix`, and writes the result from bus `out` on.
// Sources play into `in` (a private bus: any bus above the hardware outputs and inputs); the
// effect must run after them, so start it at the tail of their group ("/s_new" add action 1).
sd::SynthDef echo() {
    sd::SynthDef d("echo");
    const int c = d.addControls({{"in", {16}}, {"out", {0}}, {"delay", {0.3f}}, {"decay", {2.0f}}, {"mix", {0.35f}}});
    const auto in = sd::output(c, 0), out = sd::output(c, 1), delay = sd::output(c, 2), decay = sd::output(c, 3),
               mix = sd::output(c, 4);
    const int source = d.addUnit("In", sd::kAudio, {in}, 2);
    std::vector<sd::Input> channels;
    for (int ch = 0; ch < 2; ++ch) {
        const int comb = d.addUnit("CombL", sd::kAudio, {sd::output(source, ch), d.constant(1.0f), delay, decay});
        // MulAdd: signal × mul + add, here echo × mix + dry
        channels.push_back(
            sd::output(d.addUnit("MulAdd", sd::kAudio, {sd::output(comb), mix, sd::output(source, ch)})));
    }
    d.addUnit("Out", sd::kAudio, {out, channels[0], channels[1]}, 0);
    return d;
}

std::map<std::string, sd::Bytes> exampleFiles() {
    std::map<std::string, sd::Bytes> files;
    for (const sd::SynthDef& def : {sineEnv(), sawFilterPan(), bufferPlayer(), echo()})
        files[def.name + kExtension] = sd::writeFile({def}, kFileVersion);
    return files;
}

bool writeAll(const fs::path& dir, const std::map<std::string, sd::Bytes>& files) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_examples: cannot write %s\n", (dir / name).c_str());
            return false;
        }
    }
    return true;
}

sd::Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return sd::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regenerates into a temporary folder and compares with the committed files.
int check(const fs::path& committed) {
    const std::map<std::string, sd::Bytes> files = exampleFiles();
    std::string pattern = (fs::temp_directory_path() / "make_examples-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("make_examples: mkdtemp");
        return 1;
    }
    const fs::path fresh(pattern);
    int differences = 0;
    if (writeAll(fresh, files)) {
        for (const auto& [name, bytes] : files) {
            if (!fs::exists(committed / name)) {
                std::fprintf(stderr, "missing: %s (run: make_examples %s)\n", (committed / name).c_str(),
                             committed.c_str());
                ++differences;
            } else if (readAll(committed / name) != readAll(fresh / name)) {
                std::fprintf(stderr, "stale: %s differs from what make_examples writes (run: make_examples %s)\n",
                             (committed / name).c_str(), committed.c_str());
                ++differences;
            }
        }
        for (const auto& entry : fs::directory_iterator(committed)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() == kExtension && !files.contains(name)) {
                std::fprintf(stderr, "unknown: %s is written by no example definition\n", entry.path().c_str());
                ++differences;
            }
        }
    } else {
        ++differences;
    }
    std::error_code ec;
    fs::remove_all(fresh, ec);
    if (differences == 0) std::printf("%zu example SynthDefs in %s are current\n", files.size(), committed.c_str());
    return differences == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--check") return check(argv[2]);
    if (argc == 2 && argv[1][0] != '-') return writeAll(argv[1], exampleFiles()) ? 0 : 1;
    std::fprintf(stderr, "usage: make_examples <dir> | make_examples --check <dir>\n");
    return 2;
}
