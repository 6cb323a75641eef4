/*
 * Plays chosen signals into a unit inside a real World, records what the unit answers and checks
 * the record against a reference. Samples go from the process-wide signal table through a signal
 * unit into the unit under test, and from there through a capture unit into the single global
 * capture. Building a definition resets that capture and raises the serial, so it has to come
 * before the synth starts. The signal table, the capture and the log lines are shared by the whole
 * process, while the World, its client and the inbox belong to one rig.
 */
#include "tests/synth/plugins/UnitRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "EngineHeap.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"

namespace unit_rig {

namespace {

// Signals of the synths made in this process; a signal unit's special index selects its entry.
std::vector<Signal>& Signals()
{
    // Entries are only appended, so the index held by an older synth that still runs stays right.
    // Appending can move the storage, which is why units look their entry up again on each call
    // and keep no pointer to it.
    static std::vector<Signal> signals;
    return signals;
}

// Where the capture unit of the latest synth records. Earlier rig synths may still run; their
// capture units carry an older serial (their special index) and record nothing.
Capture gCapture;
// AddCapture raises this before writing it into a definition, so the first capture unit carries 1
// and the initial 0 matches none of them.
int16_t gCaptureSerial = 0;

std::vector<std::string>& LogLines()
{
    static std::vector<std::string> lines;
    return lines;
}

bool CollectLog(const char* text, size_t len)
{
    // Copied by its given length, so the line outlives the caller's buffer and needs no
    // terminating null.
    LogLines().emplace_back(text, len);
    return true;
}

struct SignalUnit : Unit {
    // The next index to ask the signal for: a sample at audio rate, a block at control rate, a
    // pull at demand rate.
    int64_t position;
};

void Signal_next(Unit* unit, int n)
{
    auto* self = static_cast<SignalUnit*>(unit);
    const Signal& signal = Signals()[static_cast<size_t>(self->mSpecialIndex)];
    float* out = self->mOutBuf[0];
    for (int j = 0; j < n; ++j)
        out[j] = signal.at(self->position + j);
    // Moves on only after the loop: a first call with n = 64 asks for 0 to 63, and the next one
    // starts at 64.
    self->position += n;
}

// At demand rate: count 0 restarts the stream, any other count answers the next value. The output
// is one float whatever the count.
void Signal_demand(Unit* unit, int n)
{
    auto* self = static_cast<SignalUnit*>(unit);
    // A restart writes no output, so the last answer stays readable until the next pull asks for
    // index 0.
    if (n <= 0) {
        self->position = 0;
        return;
    }
    // The index moves after it is used, so the first pull after a restart asks for 0 and the
    // second for 1.
    self->mOutBuf[0][0] = Signals()[static_cast<size_t>(self->mSpecialIndex)].at(self->position++);
}

// Writes sample 0 without advancing, so the first block plays the signal from its start. A stream
// answers nothing before its first pull.
void Signal_Ctor(Unit* unit)
{
    auto* self = static_cast<SignalUnit*>(unit);
    self->position = 0;
    if (self->mCalcRate == sd::kDemand) {
        self->mCalcFunc = Signal_demand;
        // Units behind this one may read the output in their constructors, so it gets a defined
        // value without using up the stream's first one.
        self->mOutBuf[0][0] = 0.f;
        return;
    }
    self->mCalcFunc = Signal_next;
    // Signal_next asks for index 0 again in the first block, so a signal's function has to answer
    // the same when asked twice.
    self->mOutBuf[0][0] = Signals()[static_cast<size_t>(self->mSpecialIndex)].at(0);
}

// One pull (count 1) of every demand-rate input per calculation; output i is what input i answered.
// Inputs at other rates are passed through.
void Pull_next(Unit* unit, int)
{
    // The unit is registered with no minimum ports, so the loop stops at whichever of the two
    // counts is smaller.
    for (uint32_t i = 0; i < unit->mNumInputs && i < unit->mNumOutputs; ++i) {
        Unit* from = unit->mInputs[i]->mFromUnit;
        if (from && from->mCalcRate == sd::kDemand && from->mCalcFunc)
            from->mCalcFunc(from, 1);
        // Read only after the pull, because the pull is what writes the new answer into this
        // buffer; read earlier, it would lag one block behind.
        unit->mOutBuf[i][0] = unit->mInBuf[i][0];
    }
}

void Pull_Ctor(Unit* unit)
{
    // The constructor pulls nothing, so the stream still starts at its first value when blocks
    // run. For a demand-rate unit the capture's `first` is therefore 0.
    unit->mCalcFunc = Pull_next;
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = 0.f;
}

void Capture_next(Unit* unit, int n)
{
    if (unit->mSpecialIndex != gCaptureSerial)
        return;
    for (uint32_t i = 0; i < unit->mNumInputs && i < gCapture.outputs.size(); ++i) {
        const float* in = unit->mInBuf[i];
        std::vector<float>& samples = gCapture.outputs[i];
        Unit* from = unit->mInputs[i]->mFromUnit;
        // A control or scalar wire holds one value, held over an audio-rate capture's block; a
        // demand-rate one gives its next value for every sample, at that sample's count.
        if (unit->mInputs[i]->mCalcRate == sd::kAudio) {
            samples.insert(samples.end(), in, in + n);
        } else if (unit->mInputs[i]->mCalcRate == sd::kDemand && from && from->mCalcFunc) {
            // The count runs from 1 to n and so never hits 0, which would restart the stream. Each
            // answer is stored at once because the next pull overwrites in[0].
            for (int j = 0; j < n; ++j) {
                from->mCalcFunc(from, j + 1);
                samples.push_back(in[0]);
            }
        } else {
            // With n = 64 and a control input of 0.5, this adds 64 copies of 0.5; a control-rate
            // capture with n = 1 adds one.
            samples.insert(samples.end(), static_cast<size_t>(n), in[0]);
        }
    }
}

void Capture_Ctor(Unit* unit)
{
    unit->mCalcFunc = Capture_next;
    // A synth of an older definition can still be started after a newer one was built; it must not
    // overwrite the newer capture's first samples.
    if (unit->mSpecialIndex != gCaptureSerial)
        return;
    for (uint32_t i = 0; i < unit->mNumInputs && i < gCapture.first.size(); ++i)
        gCapture.first[i] = unit->mInBuf[i][0];
}

void PrepareProcess()
{
    // Installing happens once per process and ahead of the first World_New, however many rigs are
    // built.
    static bool prepared = false;
    if (prepared)
        return;
    synth_plugins_install();
    prepared = true;
}

// Rig units go in once the first World has created the registries; later calls are refused by
// the registry and change nothing.
void RegisterRigUnits()
{
    static bool registered = false;
    if (registered)
        return;
    // The registered size has to be that of SignalUnit, or `position` would lie outside the unit's
    // memory. The other two types add no fields, so the size of Unit is enough.
    gInterfaceTable.fDefineUnit(kSignalUnit, sizeof(SignalUnit), Signal_Ctor, nullptr, 0);
    // One output is stated because the signal unit writes mOutBuf[0] without looking at the count.
    // The capture and pull units bound their loops by the actual counts, so they can state zero.
    gInterfaceTable.fDefineUnitPorts(kSignalUnit, 0, 1);
    gInterfaceTable.fDefineUnit(kCaptureUnit, sizeof(Unit), Capture_Ctor, nullptr, 0);
    gInterfaceTable.fDefineUnitPorts(kCaptureUnit, 0, 0);
    gInterfaceTable.fDefineUnit(kPullUnit, sizeof(Unit), Pull_Ctor, nullptr, 0);
    gInterfaceTable.fDefineUnitPorts(kPullUnit, 0, 0);
    registered = true;
}

std::string Describe(const osc_test::Message& message)
{
    std::ostringstream text;
    text << message;
    return text.str();
}

// Comparing bits makes a NaN equal to the same NaN, which == would deny, and tells 0 from -0,
// which == would not.
bool SameFloat(float a, float b)
{
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Reports a length mismatch or the first index where `same` fails, and how many do.
template <class Same>
void CompareEach(std::span<const float> actual, std::span<const float> expected, std::string_view why,
                 std::string_view relation, Same same)
{
    if (actual.size() != expected.size()) {
        ADD_FAILURE() << "length " << actual.size() << " but expected " << expected.size() << " (" << why << ")";
        return;
    }
    size_t failures = 0;
    size_t first = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (!same(actual[i], expected[i])) {
            if (failures++ == 0)
                first = i;
        }
    }
    // One failure is reported per comparison however many samples differ. The hex form shows the
    // exact values, the decimal form is for reading.
    if (failures) {
        ADD_FAILURE() << failures << " of " << actual.size() << " samples not " << relation << "; first at ["
                      << first << "]: " << std::hexfloat << actual[first] << " vs expected " << expected[first]
                      << std::defaultfloat << " (" << actual[first] << " vs " << expected[first] << "; " << why
                      << ")";
    }
}

}  // namespace

Signal Signal::Scalar(float value)
{
    return {sd::kScalar, [value](int64_t) { return value; }};
}

Signal Signal::Control(std::function<float(int64_t)> at)
{
    return {sd::kControl, std::move(at)};
}

Signal Signal::Audio(std::function<float(int64_t)> at)
{
    return {sd::kAudio, std::move(at)};
}

namespace {
// The returned function owns the values and clamps the index to the last one: for {1, 2, 3}, index
// 5 answers 3. An empty list has no last value and answers 0.
std::function<float(int64_t)> Held(std::vector<float> values)
{
    return [values = std::move(values)](int64_t i) {
        if (values.empty())
            return 0.f;
        return values[static_cast<size_t>(std::min<int64_t>(i, static_cast<int64_t>(values.size()) - 1))];
    };
}
}  // namespace

Signal Signal::ControlValues(std::vector<float> values)
{
    return Control(Held(std::move(values)));
}

Signal Signal::AudioValues(std::vector<float> values)
{
    return Audio(Held(std::move(values)));
}

Signal Signal::Demand(std::function<float(int64_t)> at)
{
    return {sd::kDemand, std::move(at)};
}

Signal Signal::DemandValues(std::vector<float> values)
{
    // For {1, 2}, pulls 0 and 1 answer 1 and 2, and pull 2 onwards answers NaN until a restart
    // takes k back to 0.
    return Demand([values = std::move(values)](int64_t k) {
        return k < static_cast<int64_t>(values.size()) ? values[static_cast<size_t>(k)]
                                                        : std::numeric_limits<float>::quiet_NaN();
    });
}

RigWorld::RigWorld(int blockLength, int numAudioBuses, int numControlBuses)
    : mBlockLength(blockLength), mClient(new ReplyAddress{})
{
    PrepareProcess();
    // Cleared before the World is made, so TakeLog also returns the lines logged while making it.
    LogLines().clear();
    al_log_set_sink(CollectLog);
    // Every rig starts on an empty engine heap of 64 MB. One left by the rig before, if it did not
    // grow, is emptied and kept instead of freed and allocated again: under AddressSanitizer each
    // new 64 MB block is marked in shadow memory when mapped and again when freed, which made
    // those two steps most of the time of a test that builds a rig per case.
    if (auralith_heap_growth_count() != 0)
        auralith_heap_destroy();
    auralith_heap_init(64 * 1024 * 1024);

    WorldSettings s{};
    s.mNumBuffers = 64;
    s.mMaxClients = 8;
    s.mMaxNodes = 1024;
    // A test that defines more SynthDefs than this in one rig has to free them with "/d_free" as
    // it goes.
    s.mMaxSynthDefs = 256;
    s.mMaxWireBufs = 64;
    s.mNumAudioBuses = static_cast<uint32_t>(numAudioBuses);
    s.mNumInputBuses = 2;
    s.mNumOutputBuses = 2;
    s.mNumControlBuses = static_cast<uint32_t>(numControlBuses);
    s.mBlockLength = static_cast<uint32_t>(blockLength);
    s.mRealTimeMemoryKB = 8192;
    s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
    s.mNumRandGens = 64;
    s.mRendezvous = true;
    mWorld = World_New(&s);
    // ADD_FAILURE does not stop the test, so the rig lives on with a null World, which the
    // destructor tests for.
    if (!mWorld) {
        ADD_FAILURE() << "World_New failed at block length " << blockLength;
        return;
    }
    World_SetSampleRate(mWorld, kSampleRate);
    World_Start(mWorld);
    RegisterRigUnits();

    mClient->mAddress[15] = 1;
    mClient->mPort = 57120;
    mClient->mReplyFunc = Collect;
    // The client points into this object, so a rig has to stay where it was built; copying is
    // deleted for that reason too.
    mClient->mReplyData = &mInbox;
    Perform("/notify", {1});
    // Whatever the registration put into the inbox is dropped, so a test's first TakeMessages
    // starts with its own traffic.
    mInbox.clear();
}

RigWorld::~RigWorld()
{
    if (mWorld) {
        // Synths go before the definitions they were made from, and both go before the World that
        // holds them. The client is deleted last because the World was handed it with every
        // command.
        Group_DeleteAll(mWorld->mTopGroup);
        World_FreeAllGraphDefs(mWorld);
        World_Cleanup(mWorld, false);
    }
    // The heap stays for the next rig (see the constructor).
    al_log_set_sink(nullptr);
    delete mClient;
}

int32_t RigWorld::Perform(std::string_view address, const std::vector<osc_test::Arg>& args)
{
    const osc_test::Bytes packet = osc_test::message(address, args);
    // A block of exactly the message's size, so the sanitizer sees a read past its end.
    std::unique_ptr<char[]> exact(new char[packet.size()]);
    std::memcpy(exact.get(), packet.data(), packet.size());
    return PerformOSCMessage(mWorld, static_cast<int32_t>(packet.size()), exact.get(), mClient);
}

bool RigWorld::Define(const sd::SynthDef& def, int32_t version)
{
    // The verdict comes back as a message, not as Perform's result, so the inbox is drained and
    // searched for a line that begins with the "/done" reply. Messages that were waiting are lost;
    // take them before calling this.
    Perform("/d_recv", {osc_test::Blob{sd::writeFile({def}, version)}});
    for (const std::string& line : TakeMessages()) {
        if (line.rfind("/done \"/d_recv\"", 0) == 0)
            return true;
    }
    return false;
}

bool RigWorld::Start(const sd::SynthDef& def, int32_t nodeId, const std::vector<osc_test::Arg>& controls)
{
    if (!Define(def))
        return false;
    // The 1 is the add action for the tail and the 0 is the root group. Controls follow as pairs,
    // so {"freq", 440} ends the command with freq 440.
    std::vector<osc_test::Arg> args = {def.name, nodeId, 1, 0};
    args.insert(args.end(), controls.begin(), controls.end());
    return Perform("/s_new", args) == 0;
}

void RigWorld::RunBlock()
{
    // The hardware outputs are the first buses: 2 buses of 64 samples make 128 floats to clear.
    // Buses beyond them are left as they are.
    const size_t hardwareOut = static_cast<size_t>(mWorld->mNumOutputBuses) * static_cast<size_t>(mBlockLength);
    std::fill_n(mWorld->mAudioBuses, hardwareOut, 0.f);
    mWorld->mBlockCounter++;
    World_Run(mWorld);
    Notifications_Flush(mWorld);
}

// A view into the World's own memory: bus 3 at block length 64 starts at float 192. The next
// RunBlock may change its contents, and it ends with the World.
std::span<const float> RigWorld::AudioBus(int bus) const
{
    return {mWorld->mAudioBuses + static_cast<size_t>(bus) * static_cast<size_t>(mBlockLength),
            static_cast<size_t>(mBlockLength)};
}

float RigWorld::ControlBus(int bus) const
{
    return mWorld->mControlBuses[bus];
}

std::vector<std::string> RigWorld::TakeMessages()
{
    // Replies to commands performed since the last block may still be queued, so they are handed
    // out before the inbox is read.
    Notifications_Flush(mWorld);
    std::vector<std::string> out;
    for (const osc_test::Bytes& bytes : mInbox) {
        const osc_test::ReadResult result = osc_test::read(bytes);
        out.push_back(result.message() ? Describe(*result.message()) : "unreadable");
    }
    mInbox.clear();
    return out;
}

std::vector<std::string> RigWorld::TakeLog()
{
    std::vector<std::string> out;
    out.swap(LogLines());
    return out;
}

void RigWorld::Collect(ReplyAddress* addr, char* msg, int size)
{
    static_cast<std::vector<osc_test::Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
}

sd::Input AddSignal(sd::SynthDef& def, const Signal& signal)
{
    // A scalar becomes a constant in the definition and takes neither a unit nor a table entry.
    if (signal.rate == sd::kScalar)
        return def.constant(signal.at(0));
    // Taken before the append, so it is the new entry's position: with 5 signals in the table the
    // new one gets 5. The special index is an int16_t, so entries 0 to 32767 can be addressed per
    // process.
    const auto index = static_cast<int16_t>(Signals().size());
    Signals().push_back(signal);
    return sd::output(def.addUnit(kSignalUnit, static_cast<sd::Rate>(signal.rate), {}, 1, index));
}

Capture& AddCapture(sd::SynthDef& def, const std::vector<sd::Input>& inputs, sd::Rate rate, int blockLength)
{
    gCapture = Capture{};
    gCapture.blockLength = blockLength;
    gCapture.rate = rate;
    gCapture.first.assign(inputs.size(), 0.f);
    gCapture.outputs.assign(inputs.size(), {});
    // A capture cannot run at scalar or demand rate here, so both become control rate and give one
    // value per block. The serial is raised first, so the unit and the global agree while older
    // capture units fall silent.
    def.addUnit(kCaptureUnit, rate == sd::kAudio ? sd::kAudio : sd::kControl, inputs, 0, ++gCaptureSerial);
    return gCapture;
}

sd::SynthDef BuildUnitDef(const UnitUnderTest& unit, const std::string& defName)
{
    sd::SynthDef def(defName);
    std::vector<sd::Input> inputs;
    for (const Signal& signal : unit.inputs)
        inputs.push_back(AddSignal(def, signal));
    const int tested = def.addUnit(unit.name, unit.rate, inputs, unit.numOutputs, unit.specialIndex);
    if (unit.numOutputs > 0) {
        std::vector<sd::Input> outputs;
        for (int i = 0; i < unit.numOutputs; ++i)
            outputs.push_back(sd::output(tested, i));
        if (unit.rate == sd::kDemand) {
            const int pull = def.addUnit(kPullUnit, sd::kControl, outputs, unit.numOutputs);
            // The capture is wired to the pull unit instead of the stream. Its inputs are then
            // control rate, so it records the answers without pulling a second time.
            for (int i = 0; i < unit.numOutputs; ++i)
                outputs[static_cast<size_t>(i)] = sd::output(pull, i);
        }
        AddCapture(def, outputs, unit.rate, 0);
    } else {
        gCapture = Capture{};
        // With no capture unit in this definition, raising the serial keeps units of earlier
        // synths from recording into the emptied capture.
        ++gCaptureSerial;
    }
    return def;
}

Capture& StartUnit(RigWorld& world, const UnitUnderTest& unit, int32_t nodeId)
{
    const sd::SynthDef def = BuildUnitDef(unit, "rig" + std::to_string(nodeId));
    // Set after the build, which resets the capture and leaves the block length at 0.
    gCapture.blockLength = world.blockLength();
    EXPECT_TRUE(world.Start(def, nodeId)) << unit.name << " synth refused";
    return gCapture;
}

Capture RunUnit(RigWorld& world, const UnitUnderTest& unit, int numSamples, int32_t nodeId)
{
    Capture& capture = StartUnit(world, unit, nodeId);
    const int perBlock = unit.rate == sd::kAudio ? world.blockLength() : 1;
    // Rounds up: 256 samples at block length 40 need (256 + 39) / 40 = 7 blocks. Those record 280
    // samples, and the surplus 24 are cut off below.
    const int blocks = (numSamples + perBlock - 1) / perBlock;
    const std::string ended = "/n_end " + std::to_string(nodeId);
    for (int b = 0; b < blocks && !capture.synthEnded; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            if (line.rfind(ended, 0) == 0)
                capture.synthEnded = true;
    }
    for (std::vector<float>& output : capture.outputs)
        if (output.size() > static_cast<size_t>(numSamples))
            output.resize(static_cast<size_t>(numSamples));
    // Returned as a copy, so the result survives the next build, which resets the global capture.
    return capture;
}

std::vector<Capture> RunAtEveryBlockLength(const UnitUnderTest& unit, int numSamples)
{
    std::vector<Capture> out;
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        out.push_back(RunUnit(world, unit, numSamples));
    }
    return out;
}

void ExpectClose(std::span<const float> actual, std::span<const float> expected, float tolerance,
                 std::string_view why)
{
    // A NaN on either side fails, even when both are NaN, because the comparison is then false.
    // Equal infinities fail as well, since their difference is NaN.
    CompareEach(actual, expected, why, "within " + std::to_string(tolerance),
                [tolerance](float a, float e) { return std::fabs(a - e) <= tolerance; });
}

void ExpectBitEqual(std::span<const float> actual, std::span<const float> expected, std::string_view why)
{
    CompareEach(actual, expected, why, "bit-equal", SameFloat);
}

int64_t UlpDistance(float a, float b)
{
    // Maps the floats onto a line of integers where neighbours differ by one and both zeros meet.
    const auto ordered = [](float f) {
        const auto bits = static_cast<int64_t>(std::bit_cast<int32_t>(f));
        // Negative floats count downwards from zero: -0 has the bits INT32_MIN and maps to 0, and
        // the next float below it maps to -1. The 64-bit type keeps the difference of two far ends
        // from overflowing.
        return bits < 0 ? int64_t{INT32_MIN} - bits : bits;
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

void ExpectWithinUlps(std::span<const float> actual, std::span<const float> expected, int ulps,
                      std::string_view why)
{
    CompareEach(actual, expected, why, "within " + std::to_string(ulps) + " ulp", [ulps](float a, float e) {
        // Infinity sits one step above the largest finite float on the integer line, so without
        // the finite test the two would pass as neighbours.
        return std::isfinite(a) && std::isfinite(e) ? UlpDistance(a, e) <= ulps : SameFloat(a, e);
    });
}

void ExpectFinite(const Capture& capture)
{
    for (size_t o = 0; o < capture.outputs.size(); ++o) {
        EXPECT_TRUE(std::isfinite(capture.first[o])) << "first sample of output " << o << " at block length "
                                                      << capture.blockLength;
        const std::vector<float>& samples = capture.outputs[o];
        const auto bad = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
        if (bad != samples.end())
            ADD_FAILURE() << "output " << o << " sample " << (bad - samples.begin()) << " is " << *bad
                          << " at block length " << capture.blockLength;
    }
}

RampForm RampFormFor(int blockLength)
{
    // Of the rig's lengths, 48, 64 and 128 give the vector form; 1 and 40 give the plain one (40 %
    // 16 is 8).
    return blockLength % 16 == 0 ? RampForm::kVector : RampForm::kPlain;
}

std::vector<float> RampedControl(const Signal& control, int blockLength, int numSamples, RampForm form)
{
    std::vector<float> out;
    out.reserve(static_cast<size_t>(numSamples));
    const float slopeFactor = static_cast<float>(1.0 / blockLength);
    // Starting at block 0's value means the first block is held. For values 0 then 1 at block
    // length 4, the plain form gives 0, 0, 0, 0 and then 0, 0.25, 0.5, 0.75.
    float kept = control.at(0);
    for (int64_t block = 0; static_cast<int>(out.size()) < numSamples; ++block) {
        const float next = control.at(block);
        const float s = (next - kept) * slopeFactor;
        const float s2 = s + s;
        // The grouping of the additions matters: float sums depend on their order, and kept + 3 *
        // s could differ in the last bit, which a bit-exact comparison would report.
        float lanes[4] = {kept, kept + s, kept + s2, (kept + s2) + s};
        float value = kept;
        const bool ramps = !(next == kept);
        for (int j = 0; j < blockLength && static_cast<int>(out.size()) < numSamples; ++j) {
            if (!ramps) {
                out.push_back(kept);
            } else if (form == RampForm::kPlain) {
                out.push_back(value);
                value += s;
            } else {
                out.push_back(lanes[j % 4]);
                // All lanes step together after the fourth is used, so sample 4 reads the first
                // lane at kept + 4s.
                if (j % 4 == 3)
                    for (float& lane : lanes)
                        lane += s2 + s2;
            }
        }
        // Takes the target itself, not the last ramped value, so rounding errors of one block do
        // not carry into the next.
        kept = next;
    }
    return out;
}

}  // namespace unit_rig
