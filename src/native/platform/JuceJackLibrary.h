// The libjack that JUCE's JACK driver sees.
//
// JUCE's driver finds its libjack functions by name (dlsym on the library it opens). The build
// wraps that lookup (the link's --wrap=dlsym, CMakeLists.txt), and for libjack's names it answers
// with the functions of this table, which call libjack for JUCE. They keep three things true that
// JUCE's driver, left to libjack, does not:
//
// - No JUCE code runs on libjack's notice threads. A client's shutdown and port notices come on a
//   thread libjack keeps for the client, whenever the server sends them; JUCE's handlers would
//   change its device there (drop the client, close the device, read its ports) while the engine
//   uses it on its own threads. The table takes them and hands them to JUCE's device on the
//   message thread, which handles messages only under the engine's swap gate (RunLoop.h), the lock
//   every other use of the device holds. The client counts as gone from the moment its shutdown
//   is heard: it reads no rate, and every client of the process is lost with it (libjack takes
//   the server for gone for the whole process).
//
// - libjack's process thread runs JUCE's process callback only while JUCE's device is not
//   changing what that callback reads (the active channels it sets as it opens and as its ports'
//   connections change, which JUCE writes with no lock against its own callback): meanwhile the
//   thread plays silence. Nor does it run it once the device closes (libjack cancels the thread at
//   the deactivation, and a cancel landing in JUCE's frames aborts the process) or is deleted.
//
// - JUCE never reaches a client that libjack has freed (with every client of the process, at the
//   first opening after it took their server for gone): JUCE holds this table's own handle for
//   each client and port, never libjack's, which libjack reuses for the next client it makes; a
//   call on a freed client answers as a client without a server does (no rate, no ports, failure),
//   and the freeing waits for the calls under way.
//
// What libjack's threads reach of a client is its record here, which stays until libjack has
// closed the client (its threads joined) or freed it; JUCE's device is detached from it before it
// is deleted, so it may be deleted at once.
#pragma once

#include <jack/jack.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace auralith::platform::juce_jack {

class Client;

// One client of JUCE's driver, as its device's owner uses it (empty: none). Every member is called
// by that owner (device work under the swap gate), never on libjack's threads.
class Client {
public:
    struct State;
    Client() = default;
    explicit Client(std::shared_ptr<State> state) : state(std::move(state)) {}
    explicit operator bool() const { return state != nullptr; }

    // Its shutdown was heard, or libjack freed it.
    bool serverGone() const;
    // Keeps libjack's process thread out of JUCE's process callback from the return of this call
    // until the matching release: JUCE's device opens, closes or changes its channels meanwhile.
    // Waits for a callback under way (a block's time), at most about a second.
    void holdProcess();
    void releaseProcess();
    // Tells JUCE's device of its server's shutdown now, on the calling thread, when it was heard
    // and JUCE has not been told: JUCE then drops its client and closes the device.
    void tellShutdown();
    // JUCE's device is about to be deleted: from here on no notice, process call or message
    // reaches it. Holds the process thread out for good.
    void detach();
    // Buffers the server had to skip for this client (JUCE's own count is not kept).
    uint64_t xruns() const;

private:
    std::shared_ptr<State> state;
};

// The client JUCE's driver opened on this thread since the last call (the one JUCE's device makes
// in its constructor), or none. Clears it.
Client takeClientOpenedHere();

// What libjack does for the table: libjack's own functions, or a stand-in in tests.
struct Library {
    jack_client_t* (*clientOpen)(const char*, jack_options_t, jack_status_t*, ...) = nullptr;
    int (*clientClose)(jack_client_t*) = nullptr;
    int (*activate)(jack_client_t*) = nullptr;
    int (*deactivate)(jack_client_t*) = nullptr;
    jack_nframes_t (*getBufferSize)(jack_client_t*) = nullptr;
    jack_nframes_t (*getSampleRate)(jack_client_t*) = nullptr;
    void (*onShutdown)(jack_client_t*, JackShutdownCallback, void*) = nullptr;
    void (*onInfoShutdown)(jack_client_t*, JackInfoShutdownCallback, void*) = nullptr;
    int (*setProcessCallback)(jack_client_t*, JackProcessCallback, void*) = nullptr;
    int (*setPortConnectCallback)(jack_client_t*, JackPortConnectCallback, void*) = nullptr;
    int (*setXrunCallback)(jack_client_t*, JackXRunCallback, void*) = nullptr;
    jack_port_t* (*portRegister)(jack_client_t*, const char*, const char*, unsigned long, unsigned long) = nullptr;
    void* (*portGetBuffer)(jack_port_t*, jack_nframes_t) = nullptr;
    jack_nframes_t (*portGetTotalLatency)(jack_client_t*, jack_port_t*) = nullptr;
    const char** (*getPorts)(jack_client_t*, const char*, const char*, unsigned long) = nullptr;
    int (*connect)(jack_client_t*, const char*, const char*) = nullptr;
    const char* (*portName)(const jack_port_t*) = nullptr;
    int (*portConnected)(const jack_port_t*) = nullptr;
    int (*portConnectedTo)(const jack_port_t*, const char*) = nullptr;
    int (*portFlags)(const jack_port_t*) = nullptr;
    void (*free)(void*) = nullptr;
};

// libjack's own functions.
Library systemLibrary();
// Has every later call of the table use `library`.
void useLibraryForTesting(const Library& library);

// The table's function for one of libjack's names, or null for a name JUCE does not get from it.
void* functionNamed(const char* name);

// Has the opening that frees the clients of a gone server (auralith-midi/JackClients.h) mark
// JUCE's clients freed first. Once for the process.
void watchFreeing();

}  // namespace auralith::platform::juce_jack
