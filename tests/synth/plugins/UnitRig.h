#pragma once
// The rig that every unit generator test runs on. It builds a real World with the unit generator
// families installed, sends a SynthDef around ONE unit of the type under test with "/d_recv",
// starts it with "/s_new" and runs it block by block as the audio thread does. Inputs are fed at
// scalar rate (a SynthDef constant), control rate (one value per block) or audio rate (one value
// per sample) by a small signal unit that plays what the test asks for; a capture unit after the
// unit under test records every output sample, and the first sample its constructor left.
//
// Typical use:
//   for (int blockLength : unit_rig::kBlockLengths) {
//       unit_rig::RigWorld world(blockLength);
//       unit_rig::Capture out = unit_rig::RunUnit(world, {"MulAdd", kAudio, {Audio(sine), Scalar(2), Scalar(1)}}, 256);
//       unit_rig::ExpectClose(out.outputs[0], reference, 1e-6f, "why this tolerance");
//       unit_rig::ExpectFinite(out);
//   }

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/OscReader.h"
#include "tests/support/OscValue.h"
#include "tests/support/SynthDefWriter.h"

struct World;
struct ReplyAddress;

namespace unit_rig {

namespace sd = synthdef_test;

// The block lengths every unit runs at: one-sample kernels, plain loops, vector kernels, the
// unrolled 64 and a longer vector length.
inline constexpr int kBlockLengths[] = {1, 40, 48, 64, 128};
inline constexpr double kSampleRate = 48000.0;

// Unit types of the rig itself, registered once per process.
inline constexpr const char* kSignalUnit = "RigSignal";    // plays one Signal
inline constexpr const char* kCaptureUnit = "RigCapture";  // records its inputs
inline constexpr const char* kPullUnit = "RigPull";        // pulls demand-rate inputs once a block

// What one input of the unit under test receives. `at` is asked for sample n (audio), block n
// (control) or, for a scalar, once with 0.
struct Signal {
    sd::Rate rate = sd::kScalar;
    std::function<float(int64_t)> at;

    static Signal Scalar(float value);
    static Signal Control(std::function<float(int64_t block)> at);
    static Signal Audio(std::function<float(int64_t sample)> at);
    // The values in order, then the last value held.
    static Signal ControlValues(std::vector<float> values);
    static Signal AudioValues(std::vector<float> values);
    // A demand-rate stream: `at` is asked for pull k since the last restart (k = 0, 1, ...); a
    // pull with count 0 restarts it from k = 0. A capture unit pulls each demand-rate input once
    // for every value it records.
    static Signal Demand(std::function<float(int64_t pull)> at);
    // The values in order, then NaN (the end of the stream) for every later pull.
    static Signal DemandValues(std::vector<float> values);
};

struct UnitUnderTest {
    std::string name;
    sd::Rate rate = sd::kAudio;
    std::vector<Signal> inputs;
    int numOutputs = 1;
    int16_t specialIndex = 0;
};

// What the capture unit saw.
struct Capture {
    int blockLength = 0;
    sd::Rate rate = sd::kAudio;  // the unit's rate: audio outputs hold every sample, others one per block
    std::vector<float> first;    // per output: sample 0 as the constructors left it
    std::vector<std::vector<float>> outputs;  // per output: every captured sample in order
    bool synthEnded = false;     // "/n_end" arrived for the synth
};

// A started World with one notification client. Each RigWorld builds its own World (the block
// length is the World's), on a fresh engine heap.
class RigWorld {
public:
    explicit RigWorld(int blockLength, int numAudioBuses = 128, int numControlBuses = 4096);
    ~RigWorld();
    RigWorld(const RigWorld&) = delete;
    RigWorld& operator=(const RigWorld&) = delete;

    World* world() const { return mWorld; }
    int blockLength() const { return mBlockLength; }

    // Performs one command as the bridge does; returns the dispatcher's result.
    int32_t Perform(std::string_view address, const std::vector<osc_test::Arg>& args = {});
    // Sends a SynthDef with "/d_recv"; true when "/done" came back.
    bool Define(const sd::SynthDef& def, int32_t version = 2);
    // Defines the SynthDef and starts it as node `nodeId` at the tail of the root group, so
    // synths run in the order they were started.
    bool Start(const sd::SynthDef& def, int32_t nodeId, const std::vector<osc_test::Arg>& controls = {});

    // One World block as the host runs it: hardware outputs zeroed, the block counter advanced,
    // the node tree calculated, notifications handed out.
    void RunBlock();

    // Audio bus `bus` as left by the last block; control bus value.
    std::span<const float> AudioBus(int bus) const;
    float ControlBus(int bus) const;

    // Everything the client was handed since the last call, as "address arg arg ...".
    std::vector<std::string> TakeMessages();
    // Log lines since the World was made (or the last call).
    std::vector<std::string> TakeLog();

private:
    static void Collect(ReplyAddress* addr, char* msg, int size);

    World* mWorld = nullptr;
    int mBlockLength;
    ReplyAddress* mClient;
    std::vector<osc_test::Bytes> mInbox;
};

// A SynthDef holding signal units for the non-scalar inputs, the unit under test and, when it has
// outputs, the capture unit. Only the capture unit of the latest definition built records, so a
// test may leave earlier rig synths running. A unit under test at demand rate is pulled by a
// control-rate pull unit once per block (count 1), and the capture records what each pull answered.
sd::SynthDef BuildUnitDef(const UnitUnderTest& unit, const std::string& defName = "rig");

// Building blocks for SynthDefs of several units: a signal unit playing `signal` (a constant for a
// scalar), and a capture unit recording `inputs` at `rate` (audio: every sample, otherwise one
// value per block; an audio capture holds a control or scalar input's value over the block). The capture unit added last is the one that records; the returned capture is
// cleared and valid until the next capture or unit run.
sd::Input AddSignal(sd::SynthDef& def, const Signal& signal);
Capture& AddCapture(sd::SynthDef& def, const std::vector<sd::Input>& inputs, sd::Rate rate, int blockLength);

// Defines and starts the unit's synth as node `nodeId` and runs enough blocks for `numSamples`
// samples (audio) or `numSamples` blocks (other rates). The capture holds exactly that many
// values per output (fewer when the synth ended early).
Capture RunUnit(RigWorld& world, const UnitUnderTest& unit, int numSamples, int32_t nodeId = 1000);

// Defines and starts the synth without running a block; the capture fills as the test runs blocks.
// The returned reference stays valid until the next StartUnit/RunUnit.
Capture& StartUnit(RigWorld& world, const UnitUnderTest& unit, int32_t nodeId = 1000);

// The same unit at every length of kBlockLengths, one fresh World each.
std::vector<Capture> RunAtEveryBlockLength(const UnitUnderTest& unit, int numSamples);

// --- Checks against references --------------------------------------------------------------
// Each reports the first failing sample with its index, the expectation and the `why` text.

// |actual - expected| <= tolerance at every sample (and the same length).
void ExpectClose(std::span<const float> actual, std::span<const float> expected, float tolerance,
                 std::string_view why);
// Bit-for-bit equality (NaN equal to NaN of the same bits).
void ExpectBitEqual(std::span<const float> actual, std::span<const float> expected, std::string_view why);
// At most `ulps` units in the last place apart (signed zeros equal).
void ExpectWithinUlps(std::span<const float> actual, std::span<const float> expected, int ulps,
                      std::string_view why);
// No NaN or infinity in any output (nor in the first samples).
void ExpectFinite(const Capture& capture);

// Distance in units in the last place between two finite floats.
int64_t UlpDistance(float a, float b);

// How a kernel ramps a control-rate input across a block: the plain form adds the slope once per
// sample; the vector forms hold four lanes kept, kept + s, kept + 2s, (kept + 2s) + s (2s = s + s)
// and add 4s (= 2s + 2s) to each per group of four. Block lengths that are multiples of 16 run the
// vector forms.
enum class RampForm { kPlain, kVector };
RampForm RampFormFor(int blockLength);

// The reference of an audio-rate unit's control-rate input as an audio signal: per block the kept
// value ramps linearly to the new one with slope s = (new - kept) * float(1 / L), then the kept
// value becomes the new one; it starts at the value of block 0. An unchanged value is held.
std::vector<float> RampedControl(const Signal& control, int blockLength, int numSamples, RampForm form);

}  // namespace unit_rig
