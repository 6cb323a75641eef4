// The program around Faust's compiled voices (faust puts the generated class, every voice in one
// signal graph, where the includeclass marker stands): opens every voice's gate, renders the
// seconds of audio given on the command line in 64-frame blocks at 48 kHz, as fast as it can, and
// prints the processor seconds the rendering took. Built by faust.sh, not by the project's build.
//
//   voices SECONDS

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <faust/dsp/dsp.h>
#include <faust/gui/UI.h>
#include <faust/gui/meta.h>

<<includeIntrinsic>>

<<includeclass>>

namespace {

// Sets every check box, the voices' gates, to 1: each envelope rises from the first sample on, as
// a synth's does from its start.
struct OpenEveryGate : public UI {
    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char*, FAUSTFLOAT*) override {}
    void addCheckButton(const char*, FAUSTFLOAT* zone) override { *zone = 1; }
    void addVerticalSlider(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addHorizontalSlider(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addNumEntry(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addHorizontalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addVerticalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kRate = 48000;
    constexpr int kBlock = 64;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    voices dsp;
    dsp.init(kRate);
    OpenEveryGate gates;
    dsp.buildUserInterface(&gates);
    static FAUSTFLOAT left[kBlock], right[kBlock];
    FAUSTFLOAT* outputs[] = {left, right};
    const long blocks = static_cast<long>(seconds * kRate / kBlock);
    double heard = 0.0;  // read back, so that no block's work can be left out
    const double start = processorSeconds();
    for (long b = 0; b < blocks; ++b) {
        dsp.compute(kBlock, nullptr, outputs);
        heard += left[kBlock - 1] + right[0];
    }
    const double used = processorSeconds() - start;
    std::printf("%.3f\n", used);
    if (dsp.getNumOutputs() != 2 || heard == 0.0) {
        std::fprintf(stderr, "silent: the voices did not sound\n");
        return 1;
    }
    return 0;
}
