// The look-ahead limiters CvLimiter (one channel) and CvLimiter2 (two linked channels, with the
// gain applied as a third output), unit classes over one limiter core, and their registration.

#include <algorithm>

#include "synth/plugins/CvLimiterCore.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/FilterSupport.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/ALUnit.h"
#include "synth/server/Rate.h"

namespace {

using corvel::dsp::CvLimiterCore;
using filters::IsAudioInput;

// Set by CvLimiterUGen_Load() before the units are defined; the constructors and destructors call
// through it.
InterfaceTable* ft = nullptr;

// A signal input as samples: an audio wire's own buffer, or a control or scalar value copied
// across `chunk`, so the core always reads a block.
constexpr int kChunk = 64;

// count must not exceed kChunk, the size of `held`. The result may point into `held`, so it is
// good only until that array is filled again.
const float* SignalChunk(const Unit* u, int input, int offset, int count, float (&held)[kChunk])
{
    if (IsAudioInput(u, input))
        return u->mInBuf[input] + offset;
    std::fill_n(held, count, u->mInBuf[input][0]);
    return held;
}

// Both units: one real-time block for the core's arrays, or silence when there is none.
template <class T>
bool AttachCore(T* unit, CvLimiterCore& core, void*& block, int lookAheadInput, int channels)
{
    core.reset();
    block = nullptr;
    const double sampleRate = unit->mRate->mSampleRate;
    // The look-ahead is read only here, because L fixes the size and layout of the block; later
    // changes of that input have no effect.
    const int32_t delay = CvLimiterCore::DelayLength(unit->mInBuf[lookAheadInput][0], sampleRate);
    block = ft->fRTAlloc(unit->mWorld, CvLimiterCore::BlockElements(delay, channels) * 4);
    if (!block) {
        ft->fPrint("CvLimiter: alloc failed, increase the server's RT memory\n");
        // The caller returns on false without installing next(), so the core is not run without
        // its arrays.
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return false;
    }
    core.attach(block, delay, channels, sampleRate);
    return true;
}

// Inputs are signal, level, look-ahead and release, in that order. The core holds pointers into
// mBlock, so the block has to live as long as the unit.
class CvLimiter : public ALUnit {
public:
    CvLimiter()
    {
        if (!AttachCore(this, mCore, mBlock, 2, 1))
            return;
        set_calc_function<CvLimiter, &CvLimiter::next>();
        // Clears the first output sample instead of running next(), which would push an extra
        // sample through the delay line.
        ft->fClearUnitOutputs(this, 1);
    }

    ~CvLimiter() { ft->fRTFree(mWorld, mBlock); }

    void next(int n)
    {
        // Level and release are read once and hold for the whole block.
        const float level = mInBuf[1][0];
        const float release = mInBuf[3][0];
        if (IsAudioInput(this, 0)) {
            mCore.processMono(mInBuf[0], mOutBuf[0], n, level, release);
            return;
        }
        float held[kChunk];
        // A block of 200 samples runs as 64, 64, 64 and 8; the core's state carries over between
        // the pieces.
        for (int offset = 0; offset < n; offset += kChunk) {
            const int count = std::min(kChunk, n - offset);
            mCore.processMono(SignalChunk(this, 0, offset, count, held), mOutBuf[0] + offset, count, level, release);
        }
    }

private:
    CvLimiterCore mCore;
    void* mBlock = nullptr;
};

// Two signals come first, which moves level, look-ahead and release to inputs 2, 3 and 4.
class CvLimiter2 : public ALUnit {
public:
    CvLimiter2()
    {
        if (!AttachCore(this, mCore, mBlock, 3, 2))
            return;
        set_calc_function<CvLimiter2, &CvLimiter2::next>();
        ft->fClearUnitOutputs(this, 1);
    }

    ~CvLimiter2() { ft->fRTFree(mWorld, mBlock); }

    void next(int n)
    {
        const float level = mInBuf[2][0];
        const float release = mInBuf[4][0];
        // One input that is not audio sends both through the chunked path, where the audio one is
        // still read in place.
        if (IsAudioInput(this, 0) && IsAudioInput(this, 1)) {
            mCore.process(mInBuf[0], mInBuf[1], mOutBuf[0], mOutBuf[1], n, level, release, mOutBuf[2]);
            return;
        }
        // Two arrays are needed because both pointers are in use during the same process() call.
        float heldL[kChunk];
        float heldR[kChunk];
        for (int offset = 0; offset < n; offset += kChunk) {
            const int count = std::min(kChunk, n - offset);
            mCore.process(SignalChunk(this, 0, offset, count, heldL), SignalChunk(this, 1, offset, count, heldR),
                          mOutBuf[0] + offset, mOutBuf[1] + offset, count, level, release, mOutBuf[2] + offset);
        }
    }

private:
    CvLimiterCore mCore;
    void* mBlock = nullptr;
};

}  // namespace

void CvLimiterUGen_Load(InterfaceTable* table)
{
    ft = table;
    // The pairs match the inputs and outputs that the classes index: 4 and 1 here, 5 and 3 for
    // CvLimiter2.
    DefineUnit(ft, "CvLimiter", sizeof(CvLimiter), detail::constructClass<CvLimiter>, detail::destroyClass<CvLimiter>,
               {4, 1});
    DefineUnit(ft, "CvLimiter2", sizeof(CvLimiter2), detail::constructClass<CvLimiter2>,
               detail::destroyClass<CvLimiter2>, {5, 3});
}
