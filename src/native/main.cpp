// The auralith program: reads the command line, checks the microphone permission, installs the
// signal handlers and validates the transport choice. The engine host is not part of this build
// yet, so a request to run (or to list devices, which needs the engine) ends with exit status 1.

#include <juce_events/juce_events.h>

#include <cstdio>
#include <string>

#include "native/CommandLine.h"
#include "native/SignalHandlers.h"
#include "native/platform/MicPermission.h"

namespace {

void writeError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int engineUnavailable(const char* what) {
    writeError(std::string("[auralith] ERROR: ") + what +
               " needs the engine host, which this build does not contain yet\n");
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* const* args = argv;
    switch (auralith::findInfoRequest(argc, args)) {
        case auralith::InfoRequest::Version:
            std::fputs(auralith::versionText().c_str(), stdout);
            return 0;
        case auralith::InfoRequest::Help:
            std::fputs(auralith::helpText().c_str(), stdout);
            return 0;
        case auralith::InfoRequest::None:
            break;
    }

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    MicPermission::logDiagnostics();
    const std::string micStatus = MicPermission::status();
    if (micStatus == "denied") {
        writeError(
            "[mic-permission] WARNING: mic access DENIED. live_audio will be silent. Grant access "
            "via System Settings > Privacy & Security > Microphone > Corvel\n");
    } else if (micStatus == "notDetermined") {
        writeError("[mic-permission] status notDetermined \u2014 GUI should request on our behalf\n");
    }

    if (auralith::wantsDeviceList(argc, args)) return engineUnavailable("--list-devices");

    auralith::ParsedOptions options = auralith::parseOptions(argc, args);
    for (const std::string& line : options.unknownFlagLines) writeError(line);

    const auralith::MicGate micGate = auralith::applyMicGate(options.config, micStatus);
    if (micGate.forcedInputsOff) writeError(micGate.line);

    installShutdownHandlers();
    installCrashHandlers();

    if (auto error = auralith::transportChoiceError(options.transport, options.config.udpPort)) {
        writeError(*error);
        return 1;
    }

    return engineUnavailable("running the server");
}
