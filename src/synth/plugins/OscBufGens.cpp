// Buffer generators of the oscillator family: sums of sines and of Chebyshev polynomials written
// as plain samples or as wavetables, normalization, copying between buffers and the Cantor set.
// "/b_gen" runs them on the audio thread between two blocks, so they write the buffer's samples
// in place: no unit reads them meanwhile, and no memory is taken from the system there.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/common/MsgIter.h"
#include "synth/plugins/OscFamily.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"

namespace {

InterfaceTable* ft = nullptr;

// The flags word of the synthesis generators.
constexpr int32_t kNormalize = 1;
constexpr int32_t kWavetable = 2;
constexpr int32_t kClear = 4;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// The most point values one synthesis command may compute (components times grid points): about
// a second of the audio thread, which every synth waits for. A request for more leaves the buffer
// unchanged and says so.
constexpr int64_t kMaxPointValues = int64_t{1} << 26;

// The samples a synthesis generator works on: one channel, n samples; in wavetable form P = n / 2
// pairs over P + 1 grid points (an odd last sample is left to normalization alone).
struct Target {
    float* data;
    int32_t n;
    bool wavetable;

    int32_t Pairs() const { return n >> 1; }
    int64_t GridPoints() const { return wavetable ? int64_t{Pairs()} + 1 : n; }
};

// Adds g at the grid points start, start + step, ... (accumulated by repeated addition): plain
// samples get g(point j); in wavetable form pair k gets (2 g(k) - g(k+1), g(k+1) - g(k)). Each
// addition is made in double precision and rounded back to the sample.
template <class Value>
void AddComponent(const Target& target, double start, double plainStep, double tableStep, Value g)
{
    float* data = target.data;
    if (!target.wavetable) {
        double t = start;
        for (int32_t j = 0; j < target.n; ++j) {
            data[j] = static_cast<float>(static_cast<double>(data[j]) + g(t));
            t += plainStep;
        }
        return;
    }
    double t = start;
    double value = g(t);
    for (int32_t k = 0; k < target.Pairs(); ++k) {
        t += tableStep;
        const double next = g(t);
        data[2 * k] = static_cast<float>(static_cast<double>(data[2 * k]) + (2.0 * value - next));
        data[2 * k + 1] = static_cast<float>(static_cast<double>(data[2 * k + 1]) + (next - value));
        value = next;
    }
}

// The largest magnitude of the table's points: plain samples, or the point a + b of each pair.
float Peak(const float* data, int32_t n, bool wavetable)
{
    float peak = 0.f;
    if (wavetable) {
        for (int32_t k = 0; k < n >> 1; ++k)
            peak = std::max(peak, std::fabs(data[2 * k] + data[2 * k + 1]));
    } else {
        for (int32_t j = 0; j < n; ++j)
            peak = std::max(peak, std::fabs(data[j]));
    }
    return peak;
}

void Scale(float* data, int32_t n, float factor)
{
    for (int32_t j = 0; j < n; ++j)
        data[j] *= factor;
}

// The components of one synthesis generator as they stand in its arguments. Each reads one
// component and says whether it adds anything (an amplitude of 0 adds nothing; NaN does).
struct Cheby {
    static constexpr const char* kName = "cheby";
    int32_t order = 0;
    double amp = 0.0;
    bool Read(al_msg_iter& args)
    {
        ++order;
        amp = args.getf();
        return amp != 0.0;
    }
    // T_c(t) less its value at the centre, so every term passes through 0 there; the grid spans
    // -1 .. 1 with both ends, and a point that the accumulated steps carry past an end is taken at
    // the end, where the arc cosine is defined.
    void Add(const Target& target) const
    {
        const double a = amp;
        const double c = order;
        const double centre = a * std::cos(c * kHalfPi);
        AddComponent(target, -1.0, 2.0 / target.n, 2.0 / target.Pairs(), [a, c, centre](double t) {
            return a * std::cos(c * std::acos(std::clamp(t, -1.0, 1.0))) - centre;
        });
    }
};

// A sine of `freq` cycles over the table starting at `phase`: sine1's harmonics, sine2's
// (frequency, amplitude) pairs and sine3's (frequency, amplitude, phase) triples.
struct Sine {
    double freq = 0.0;
    double amp = 0.0;
    double phase = 0.0;
    void Add(const Target& target) const
    {
        const double w = freq * kTwoPi;
        const double a = amp;
        AddComponent(target, phase, w / target.n, w / target.Pairs(), [a](double t) { return a * std::sin(t); });
    }
};

struct Sine1 : Sine {
    static constexpr const char* kName = "sine1";
    int32_t harmonic = 0;
    bool Read(al_msg_iter& args)
    {
        freq = ++harmonic;
        amp = args.getf();
        return amp != 0.0;
    }
};

struct Sine2 : Sine {
    static constexpr const char* kName = "sine2";
    bool Read(al_msg_iter& args)
    {
        freq = args.getf();
        amp = args.getf();
        return amp != 0.0;
    }
};

struct Sine3 : Sine {
    static constexpr const char* kName = "sine3";
    bool Read(al_msg_iter& args)
    {
        freq = args.getf();
        amp = args.getf();
        phase = args.getf();
        return amp != 0.0;
    }
};

// The frame every synthesis generator shares: flags, start from zeros or from the samples, add
// the components one by one, normalize.
template <class Component>
void Synthesize(SndBuf* buf, al_msg_iter* args)
{
    if (buf->channels != 1)
        return;
    const int32_t flags = args->geti();
    if (buf->data == nullptr || buf->samples <= 0)
        return;
    const Target target{buf->data, buf->samples, (flags & kWavetable) != 0};

    // Counted before anything is written, so that a request too large changes nothing.
    int64_t components = 0;
    al_msg_iter scan = *args;
    for (Component c; scan.hasArgs();)
        components += c.Read(scan) ? 1 : 0;
    if (components > kMaxPointValues / target.GridPoints()) {
        ft->fPrint("b_gen %s: %lld components over %d samples is more than one command may compute; buffer "
                   "left unchanged\n",
                   Component::kName, static_cast<long long>(components), target.n);
        return;
    }

    if (flags & kClear)
        std::memset(target.data, 0, static_cast<size_t>(target.n) * sizeof(float));
    for (Component c; args->hasArgs();) {
        if (c.Read(*args))
            c.Add(target);
    }
    if (flags & kNormalize) {
        const float peak = Peak(target.data, target.n, target.wavetable);
        if (peak != 0.f && peak != 1.f)
            Scale(target.data, target.n, 1.f / peak);
    }
}

void ChebyFill(World*, SndBuf* buf, al_msg_iter* args) { Synthesize<Cheby>(buf, args); }
void SineFill1(World*, SndBuf* buf, al_msg_iter* args) { Synthesize<Sine1>(buf, args); }
void SineFill2(World*, SndBuf* buf, al_msg_iter* args) { Synthesize<Sine2>(buf, args); }
void SineFill3(World*, SndBuf* buf, al_msg_iter* args) { Synthesize<Sine3>(buf, args); }

// Scales every sample so that the table's peak becomes the new peak (1 by default).
void Normalize(SndBuf* buf, al_msg_iter* args, bool wavetable)
{
    const float newPeak = args->getf(1.f);
    if (buf->data == nullptr || buf->samples <= 0)
        return;
    const float peak = Peak(buf->data, buf->samples, wavetable);
    if (peak != 0.f && peak != newPeak)
        Scale(buf->data, buf->samples, newPeak / peak);
}

void NormalizeBuf(World*, SndBuf* buf, al_msg_iter* args) { Normalize(buf, args, false); }
void NormalizeWaveBuf(World*, SndBuf* buf, al_msg_iter* args) { Normalize(buf, args, true); }

// Frames of a World buffer (local buffers of synths are out of reach) copied into the target, as
// many as fit when the count is negative; a copy within one buffer may overlap.
void CopyBuf(World* world, SndBuf* target, al_msg_iter* args)
{
    int64_t destStart = args->geti();
    const auto sourceNumber = static_cast<uint32_t>(args->geti());
    int64_t sourceStart = args->geti();
    int64_t count = args->geti();
    if (world->mNumBuffers == 0)
        return;
    const SndBuf* source = &world->mBuffers[sourceNumber < world->mNumBuffers ? sourceNumber : 0];
    if (source->channels != target->channels)
        return;
    if (source->frames <= 0 || target->frames <= 0 || source->data == nullptr || target->data == nullptr)
        return;
    sourceStart = std::clamp<int64_t>(sourceStart, 0, source->frames - 1);
    destStart = std::clamp<int64_t>(destStart, 0, target->frames - 1);
    const int64_t limit = std::min(source->frames - sourceStart, target->frames - destStart);
    count = count < 0 ? limit : std::min(count, limit);
    if (count <= 0)
        return;
    const int64_t channels = target->channels;
    std::memmove(target->data + destStart * channels, source->data + sourceStart * channels,
                 static_cast<size_t>(count * channels) * sizeof(float));
}

// Whether i has no digit 1 in base 3.
bool InCantorSet(uint32_t i)
{
    while (i > 2) {
        if (i % 3 == 1)
            return false;
        i /= 3;
    }
    return i != 1;
}

// Adds 1 at the indices of the middle-third Cantor set.
void CantorFill(World*, SndBuf* buf, al_msg_iter*)
{
    if (buf->data == nullptr)
        return;
    for (int32_t i = 0; i < buf->samples; ++i) {
        if (InCantorSet(static_cast<uint32_t>(i)))
            buf->data[i] += 1.f;
    }
}

}  // namespace

void OscBufGen_Load(InterfaceTable* table)
{
    ft = table;
    ft->fDefineBufGen("cheby", ChebyFill);
    ft->fDefineBufGen("sine1", SineFill1);
    ft->fDefineBufGen("sine2", SineFill2);
    ft->fDefineBufGen("sine3", SineFill3);
    ft->fDefineBufGen("normalize", NormalizeBuf);
    ft->fDefineBufGen("wnormalize", NormalizeWaveBuf);
    ft->fDefineBufGen("copy", CopyBuf);
    ft->fDefineBufGen("cantorFill", CantorFill);
}
