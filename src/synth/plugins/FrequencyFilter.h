#pragma once

// The frame shared by the second-order filters whose coefficients are designed from control
// inputs (frequency, width, gain, decay time ...): a unit type is one "kind" that says how many
// controls, coefficients and states it has, how the coefficients come from the controls and what
// one sample does. The calc functions here read the controls, design and ramp the coefficients
// and run the block; all arithmetic is in double precision, each output rounded once.
//
// A kind provides:
//   kControls, kCoefs, kStates                  counts; the controls are inputs 1 .. kControls
//   Design(controls, rate, oneSample, coefs)    coefficients from the controls
//   Tick(x, coefs, states) -> double            one sample
//   Flush(states)                               the end-of-calculation flush of its states

#include <limits>

#include "synth/plugins/FilterSupport.h"
#include "synth/server/Rate.h"
#include "synth/server/Unit.h"

namespace filters {

template <class Kind>
struct FreqFilter : Unit {
    float last[Kind::kControls];  // the controls the coefficients were designed from
    double coefs[Kind::kCoefs];
    double states[Kind::kStates];
};

template <class Kind>
using Controls = float[Kind::kControls];

template <class Kind>
void ReadControls(const Unit* u, int at, float (&controls)[Kind::kControls])
{
    for (int k = 0; k < Kind::kControls; ++k)
        controls[k] = u->mInBuf[k + 1][at];
}

template <class Kind>
bool ControlsDiffer(const float (&controls)[Kind::kControls], const float (&last)[Kind::kControls])
{
    bool differ = false;
    for (int k = 0; k < Kind::kControls; ++k)
        differ = differ || Differs(controls[k], last[k]);
    return differ;
}

// One sample; controls that changed apply to it at once.
template <class Kind>
void FreqFilter_next_1(Unit* u, int)
{
    auto* unit = static_cast<FreqFilter<Kind>*>(u);
    float controls[Kind::kControls];
    ReadControls<Kind>(u, 0, controls);
    if (ControlsDiffer<Kind>(controls, unit->last)) {
        Kind::Design(controls, u->mRate, true, unit->coefs);
        for (int k = 0; k < Kind::kControls; ++k)
            unit->last[k] = controls[k];
    }
    WithSignal(u, 0, [&](auto in) {
        u->mOutBuf[0][0] = static_cast<float>(Kind::Tick(in[0], unit->coefs, unit->states));
    });
    Kind::Flush(unit->states);
}

// The whole block with controls read once: changed coefficients follow the three-sample ramp
// from the stored ones and are stored at the end.
template <class Kind>
void FreqFilter_Block(Unit* u, const FilterBlock& block)
{
    auto* unit = static_cast<FreqFilter<Kind>*>(u);
    float controls[Kind::kControls];
    ReadControls<Kind>(u, 0, controls);
    double target[Kind::kCoefs];
    const bool changed = ControlsDiffer<Kind>(controls, unit->last);
    if (changed) {
        Kind::Design(controls, u->mRate, false, target);
        for (int k = 0; k < Kind::kControls; ++k)
            unit->last[k] = controls[k];
    } else {
        for (int k = 0; k < Kind::kCoefs; ++k)
            target[k] = unit->coefs[k];
    }
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        double coefs[Kind::kCoefs];
        double states[Kind::kStates];
        for (int k = 0; k < Kind::kCoefs; ++k)
            coefs[k] = unit->coefs[k];
        for (int k = 0; k < Kind::kStates; ++k)
            states[k] = unit->states[k];
        RunThreeSampleRamp(coefs, target, changed, block, [&](int i, const double(&c)[Kind::kCoefs]) {
            out[i] = static_cast<float>(Kind::Tick(in[i], c, states));
        });
        Kind::Flush(states);
        for (int k = 0; k < Kind::kStates; ++k)
            unit->states[k] = states[k];
    });
    for (int k = 0; k < Kind::kCoefs; ++k)
        unit->coefs[k] = target[k];
}

template <class Kind>
void FreqFilter_next(Unit* u, int)
{
    FreqFilter_Block<Kind>(u, WholeBlock(u));
}

// Scalar controls: the coefficients of construction for ever.
template <class Kind>
void FreqFilter_next_i(Unit* u, int)
{
    auto* unit = static_cast<FreqFilter<Kind>*>(u);
    const FilterBlock block = WholeBlock(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        double coefs[Kind::kCoefs];
        double states[Kind::kStates];
        for (int k = 0; k < Kind::kCoefs; ++k)
            coefs[k] = unit->coefs[k];
        for (int k = 0; k < Kind::kStates; ++k)
            states[k] = unit->states[k];
        RunThreeSampleRamp(coefs, coefs, false, block, [&](int i, const double(&c)[Kind::kCoefs]) {
            out[i] = static_cast<float>(Kind::Tick(in[i], c, states));
        });
        Kind::Flush(states);
        for (int k = 0; k < Kind::kStates; ++k)
            unit->states[k] = states[k];
    });
}

// Audio-rate controls: they are compared with the stored ones at the first sample of each group of
// three and at each single sample after the groups; a change is designed from those samples and
// used at once, without a ramp.
template <class Kind>
void FreqFilter_next_a(Unit* u, int)
{
    auto* unit = static_cast<FreqFilter<Kind>*>(u);
    const FilterBlock block = WholeBlock(u);
    float* out = u->mOutBuf[0];
    WithSignal(u, 0, [&](auto in) {
        double states[Kind::kStates];
        for (int k = 0; k < Kind::kStates; ++k)
            states[k] = unit->states[k];
        const auto follow = [&](int i) {
            float controls[Kind::kControls];
            ReadControls<Kind>(u, i, controls);
            if (ControlsDiffer<Kind>(controls, unit->last)) {
                Kind::Design(controls, u->mRate, false, unit->coefs);
                for (int k = 0; k < Kind::kControls; ++k)
                    unit->last[k] = controls[k];
            }
        };
        int i = 0;
        for (int g = 0; g < block.loops; ++g) {
            follow(i);
            // Read every sample before writing: the output may share the first sample's buffer
            // with a control input.
            const double x0 = in[i], x1 = in[i + 1], x2 = in[i + 2];
            out[i] = static_cast<float>(Kind::Tick(x0, unit->coefs, states));
            out[i + 1] = static_cast<float>(Kind::Tick(x1, unit->coefs, states));
            out[i + 2] = static_cast<float>(Kind::Tick(x2, unit->coefs, states));
            i += 3;
        }
        for (int r = 0; r < block.remain; ++r, ++i) {
            follow(i);
            out[i] = static_cast<float>(Kind::Tick(in[i], unit->coefs, states));
        }
        Kind::Flush(states);
        for (int k = 0; k < Kind::kStates; ++k)
            unit->states[k] = states[k];
    });
}

// What the constructor's one sample is computed with.
enum class FirstSample {
    kImmediate,  // the one-sample form: coefficients designed from the controls and used at once
    kPrimed,     // the block form over one sample: designed and stored, but the sample uses zeros
    kDesigned,   // designed from the controls beforehand, which are then unchanged for the sample
};

template <class Kind>
void FreqFilter_Ctor(Unit* u, UnitCalcFunc calc, FirstSample first)
{
    auto* unit = static_cast<FreqFilter<Kind>*>(u);
    u->mCalcFunc = calc;
    for (int k = 0; k < Kind::kCoefs; ++k)
        unit->coefs[k] = 0.0;
    for (int k = 0; k < Kind::kStates; ++k)
        unit->states[k] = 0.0;
    for (int k = 0; k < Kind::kControls; ++k)
        unit->last[k] = std::numeric_limits<float>::quiet_NaN();
    switch (first) {
    case FirstSample::kImmediate:
        FreqFilter_next_1<Kind>(u, 1);
        break;
    case FirstSample::kDesigned:
        ReadControls<Kind>(u, 0, unit->last);
        Kind::Design(unit->last, u->mRate, false, unit->coefs);
        FreqFilter_Block<Kind>(u, kOneSample);
        break;
    case FirstSample::kPrimed:
        FreqFilter_Block<Kind>(u, kOneSample);
        break;
    }
}

}  // namespace filters
