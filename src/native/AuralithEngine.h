#pragma once

#include <functional>
#include <memory>
#include <string>

namespace juce {
class AudioDeviceManager;
}

// The engine host: the one object the program builds, configures and starts. For now it holds
// only its configuration record, which the command line fills.
class AuralithEngine {
public:
    struct Config {
        int sampleRate = 48000;
        int hardwareBufferSize = 0;  // 0: the device decides
        int blockSize = 0;           // 0 or less: chosen from the device buffer
        int udpPort = 57110;         // above 0 it also names the shared-memory segment
        int maxNodes = 1024;
        int numBuffers = 1024;
        int numOutputChannels = -1;  // negative: device maximum
        int numInputChannels = -1;   // negative: device maximum; 0: inputs off
        int numAudioBusChannels = 1024;
        int maxSynthDefs = 512;
        int maxWireBufs = 64;
        int numControlBusChannels = 16384;
        int realTimeMemoryKB = 8192;
        int numRandomGenerators = 64;
        bool headless = false;
        bool manualPump = false;      // no audio source; blocks are driven from outside
        bool freewheelClock = false;
        double defaultBpm = 120.0;
        bool enableWatchdog = false;  // the program turns it on
        int watchdogStallMs = 2500;
        int watchdogPollMs = 250;
        int skewWindowMs = 5000;
        double skewTolerance = 0.05;
        int skewConsecutive = 2;
        bool shmCommands = false;
        std::string bindAddress = "127.0.0.1";
        std::string outputDevice;     // "__system__": follow the system default output
        std::string inputDevice;      // "__none__": no input device
        std::string audioDriver;
        std::string appName = "Auralith";
        std::string pianoWavetablePath;
        // Replaces the built-in device manager creation (tests and embedding).
        std::function<std::unique_ptr<juce::AudioDeviceManager>()> deviceManagerFactory;
    };
};
