#pragma once

#include <cstdint>

// What the audio thread of the engine host calls in the bridge, once per engine block. The
// engine uses `realAudioBridgeOps()`; tests of the block cutting and staging give their own
// recording functions so that they can see every block without a World.
struct AudioBridgeOps {
    // Brings the World up from the 14-word options record in the storage block in use.
    void (*init)(const uint32_t* options, double sampleRate) = nullptr;
    void (*tick)(int numOutputs, int numInputs, double ntpSeconds) = nullptr;
    float* (*audioOut)() = nullptr;    // output buses after the last block; null without World
    float* (*audioIn)() = nullptr;     // hardware input buses; null without World
    float* (*busPool)() = nullptr;     // all audio buses; null without World
    int (*busCount)() = nullptr;
    int (*numOutputBuses)() = nullptr;
    int (*numInputBuses)() = nullptr;
    void (*publishLoad)(int averageX100, int peakX100, uint32_t overruns) = nullptr;
    // Drop the IN records queued so far, or every timed packet, answering their senders "/fail"
    // with the reason.
    void (*flushIngress)(const char* reason) = nullptr;
    void (*clearScheduler)(const char* reason) = nullptr;
};

AudioBridgeOps realAudioBridgeOps();
