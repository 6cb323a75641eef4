#include "native/platform/JuceJackLibrary.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "auralith-midi/JackMidiBackend.h"

namespace auralith::platform::juce_jack {

namespace {

namespace jack_clients = auralith_midi::device::jack_clients;
using Clock = std::chrono::steady_clock;

// A process callback under way takes a block's time; one that takes longer than this is stuck,
// and waiting for it would hold up device work without end.
constexpr std::chrono::milliseconds kProcessCallbackEndsWithin{1000};

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
    struct Port {
        State* owner = nullptr;
        jack_port_t* handle = nullptr;  // libjack's
    };

    jack_client_t* handle = nullptr;  // libjack's

    // The handlers JUCE's device set for its notices, each with its argument (null: none).
    struct NoticeHandlers {
        JackShutdownCallback shutdown = nullptr;
        void* shutdownArg = nullptr;
        JackInfoShutdownCallback infoShutdown = nullptr;
        void* infoShutdownArg = nullptr;
        JackPortConnectCallback portsChanged = nullptr;
        void* portsChangedArg = nullptr;
    };

    // Under the registry's mutex.
    int uses = 0;       // calls under way that reach libjack
    bool freed = false;  // libjack has freed the client: nothing reaches it any more
    NoticeHandlers juce;
    jack_status_t shutdownCode = JackFailure;
    std::string shutdownReason;
    std::vector<std::unique_ptr<Port>> ports;
    // libjack's handles of its output ports, for the silence played while JUCE is held out. Written
    // as JUCE's device is made, before libjack starts the process thread that reads them.
    std::vector<jack_port_t*> outputs;

    // Read on libjack's threads.
    std::atomic<bool> gone{false};          // its shutdown was heard, or it was freed
    std::atomic<bool> told{false};          // JUCE's device was told of the shutdown
    std::atomic<bool> attached{true};       // JUCE's device exists
    std::atomic<bool> portsChanged{false};  // a port notice waits for the message thread
    std::atomic<JackProcessCallback> juceProcess{nullptr};
    std::atomic<void*> juceProcessArg{nullptr};
    std::atomic<int> processHolds{0};
    std::atomic<bool> inJuceProcess{false};
    std::atomic<uint64_t> xruns{0};
};

namespace {

using State = Client::State;
using Port = State::Port;

struct Registry {
    std::mutex mutex;
    std::condition_variable usesEnded;
    // Every client JUCE may still name or libjack's threads may still reach.
    std::vector<std::shared_ptr<State>> clients;
};

Registry& registry() {
    static Registry& r = *new Registry;  // libjack's threads may outlive the statics at exit
    return r;
}

std::atomic<const Library*> currentLibrary{nullptr};

const Library& library() {
    if (const Library* chosen = currentLibrary.load(std::memory_order_acquire)) return *chosen;
    static const Library& system = *new Library(systemLibrary());
    return system;
}

thread_local std::shared_ptr<State> openedHere;

State* stateOf(jack_client_t* client) { return reinterpret_cast<State*>(client); }
Port* portOf(const jack_port_t* port) { return reinterpret_cast<Port*>(const_cast<jack_port_t*>(port)); }
jack_client_t* handleFor(State* state) { return reinterpret_cast<jack_client_t*>(state); }
jack_port_t* handleFor(Port* port) { return reinterpret_cast<jack_port_t*>(port); }

// One call of JUCE's that reaches libjack with a client: refused once libjack has freed it; the
// freeing waits for those under way.
class Use {
public:
    explicit Use(State* state) : state(state) {
        if (state == nullptr) return;
        const std::lock_guard<std::mutex> lock(registry().mutex);
        granted = !state->freed;
        if (granted) ++state->uses;
    }
    ~Use() {
        if (!granted) return;
        {
            const std::lock_guard<std::mutex> lock(registry().mutex);
            --state->uses;
        }
        registry().usesEnded.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return granted; }

private:
    State* state;
    bool granted = false;
};

// Clients libjack has freed whose device is gone: libjack ended their threads in the opening that
// freed them, which has ended before any later opening begins (openings take turns).
void dropFreedClients() {
    Registry& r = registry();
    std::vector<std::shared_ptr<State>> dropped;
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        for (auto it = r.clients.begin(); it != r.clients.end();) {
            if ((*it)->freed && !(*it)->attached.load()) {
                dropped.push_back(std::move(*it));
                it = r.clients.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void waitOutsideJuceProcess(const State& state) {
    const Clock::time_point giveUpAt = Clock::now() + kProcessCallbackEndsWithin;
    while (state.inJuceProcess.load() && Clock::now() < giveUpAt) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// On the message thread, which handles messages only under the engine's swap gate.
void deliverShutdown(State& state) {
    if (!state.attached.load() || state.told.exchange(true)) return;
    State::NoticeHandlers juce;
    jack_status_t code{};
    std::string reason;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        juce = state.juce;
        code = state.shutdownCode;
        reason = state.shutdownReason;
    }
    // As libjack would: the handler with the reason when JUCE set one.
    if (juce.infoShutdown != nullptr && juce.infoShutdownArg != nullptr) {
        juce.infoShutdown(code, reason.c_str(), juce.infoShutdownArg);
    } else if (juce.shutdown != nullptr && juce.shutdownArg != nullptr) {
        juce.shutdown(juce.shutdownArg);
    }
}

// On the message thread, under the swap gate. JUCE's handler reads the ports' connections and
// sets the device's active channels, which its process callback reads: the process thread is
// held out meanwhile.
void deliverPortsChanged(State& state) {
    state.portsChanged.store(false);
    if (!state.attached.load() || state.gone.load()) return;
    JackPortConnectCallback portsChanged = nullptr;
    void* arg = nullptr;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        portsChanged = state.juce.portsChanged;
        arg = state.juce.portsChangedArg;
    }
    if (portsChanged == nullptr || arg == nullptr) return;
    state.processHolds.fetch_add(1);
    waitOutsideJuceProcess(state);
    // JUCE's handler, on the message thread, updates the device at once (the ports it names do not
    // matter to it).
    portsChanged(0, 0, 1, arg);
    state.processHolds.fetch_sub(1);
}

void postToMessageThread(State& state, void (*deliver)(State&)) {
    std::shared_ptr<State> self = state.shared_from_this();
    juce::MessageManager::callAsync([self, deliver] { deliver(*self); });
}

// Told on a notice thread of libjack's (or on the process thread as it gives up), held off
// cancellation: libjack cancels that thread asynchronously as the client is closed or freed, and a
// cancel acted on inside the locks below would leave them held. Kept out of the handlers that hold
// cancellation off, so that a cancel coming before the hold-off finds no cleanup to run.
[[gnu::noinline]] void heardShutdown(State& state, jack_status_t code, const char* reason) {
    if (state.gone.exchange(true)) return;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        state.shutdownCode = code;
        state.shutdownReason = reason != nullptr ? reason : "";
    }
    // JUCE's device is told on the message thread, unless device work, told of the loss below,
    // tells it first as it comes to use it (Client::tellShutdown).
    postToMessageThread(state, deliverShutdown);
    // libjack took the server for gone for the whole process as it told this client: the next
    // opening anywhere would free every client of the process.
    jack_clients::serverTakenForGone();
}

[[gnu::noinline]] void heardPortsChanged(State& state) {
    if (!state.portsChanged.exchange(true)) postToMessageThread(state, deliverPortsChanged);
}

// libjack cancels its threads asynchronously, wherever they are, as a client closes: every
// callback of ours runs whole, the cancel acted on as it returns.
template <typename Heard>
void heldOffCancellation(Heard heard) {
    jack_clients::withCancellationHeldOff([](void* h) { (*static_cast<Heard*>(h))(); }, &heard);
}

void shutdownOnLibjackThread(void* arg) {
    heldOffCancellation([arg] { heardShutdown(*static_cast<State*>(arg), JackFailure, nullptr); });
}

void infoShutdownOnLibjackThread(jack_status_t code, const char* reason, void* arg) {
    heldOffCancellation([arg, code, reason] { heardShutdown(*static_cast<State*>(arg), code, reason); });
}

void portsChangedOnLibjackThread(jack_port_id_t, jack_port_id_t, int, void* arg) {
    heldOffCancellation([arg] { heardPortsChanged(*static_cast<State*>(arg)); });
}

int xrunOnLibjackThread(void* arg) {
    heldOffCancellation([arg] { static_cast<State*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed); });
    return 0;
}

void playSilence(const State& state, jack_nframes_t frames) {
    for (jack_port_t* port : state.outputs) {
        if (auto* buffer = static_cast<float*>(library().portGetBuffer(port, frames))) {
            std::memset(buffer, 0, sizeof(float) * frames);
        }
    }
}

// One cycle of libjack's process thread. The flag and the hold count, both sequentially
// consistent, let one side see the other: a hold set before the flag keeps the thread out, and a
// thread inside is seen by the holder, which waits for it to leave.
int runCycle(State& state, jack_nframes_t frames) {
    state.inJuceProcess.store(true);
    if (state.processHolds.load() == 0) {
        const JackProcessCallback process = state.juceProcess.load();
        void* const processArg = state.juceProcessArg.load();
        if (process != nullptr && processArg != nullptr) {
            const int result = process(frames, processArg);
            state.inJuceProcess.store(false);
            return result;
        }
    }
    state.inJuceProcess.store(false);
    playSilence(state, frames);
    return 0;
}

// A cycle cut by the closing's cancel would leave the flag set for good, or JUCE's process
// holding its callback lock, which its next start would wait on.
int processOnLibjackThread(jack_nframes_t frames, void* arg) {
    int result = 0;
    heldOffCancellation([&result, frames, arg] { result = runCycle(*static_cast<State*>(arg), frames); });
    return result;
}

// The table JUCE's driver gets. Each answers for a freed client (and one it names with no handle)
// as libjack does for a client without a server.

jack_client_t* clientOpen(const char* name, jack_options_t options, jack_status_t* status, ...) {
    // Every opening may have libjack free the clients of a gone server, which the process hears of
    // through its error function: JUCE's driver may not set its own (below).
    auralith_midi::device::silenceJackDiagnostics();
    dropFreedClients();
    jack_client_t* handle = library().clientOpen(name, options, status);
    if (handle == nullptr) return nullptr;
    auto state = std::make_shared<State>();
    state->handle = handle;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        registry().clients.push_back(state);
    }
    openedHere = state;
    return handleFor(state.get());
}

int clientClose(jack_client_t* client) {
    State* state = stateOf(client);
    if (state == nullptr) return -1;
    int result = 0;
    {
        const Use use(state);
        // Closing joins the client's threads: nothing of libjack's reaches the record after.
        if (use) result = library().clientClose(state->handle);
    }
    std::shared_ptr<State> dropped;
    const std::lock_guard<std::mutex> lock(registry().mutex);
    auto& clients = registry().clients;
    const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == state; });
    if (it != clients.end()) {
        dropped = std::move(*it);
        clients.erase(it);
    }
    return result;
}

int activate(jack_client_t* client) {
    State* state = stateOf(client);
    const Use use(state);
    return use ? library().activate(state->handle) : -1;
}

int deactivate(jack_client_t* client) {
    State* state = stateOf(client);
    const Use use(state);
    return use ? library().deactivate(state->handle) : -1;
}

// A client whose server has gone reads no rate or size: that is how the engine tells a device
// whose server went.
jack_nframes_t getBufferSize(jack_client_t* client) {
    State* state = stateOf(client);
    if (state == nullptr || state->gone.load()) return 0;
    const Use use(state);
    return use ? library().getBufferSize(state->handle) : 0;
}

jack_nframes_t getSampleRate(jack_client_t* client) {
    State* state = stateOf(client);
    if (state == nullptr || state->gone.load()) return 0;
    const Use use(state);
    return use ? library().getSampleRate(state->handle) : 0;
}

void onShutdown(jack_client_t* client, JackShutdownCallback shutdown, void* arg) {
    State* state = stateOf(client);
    if (state == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        state->juce.shutdown = shutdown;
        state->juce.shutdownArg = arg;
    }
    const Use use(state);
    if (use) {
        library().onShutdown(state->handle, arg != nullptr ? shutdownOnLibjackThread : nullptr,
                             arg != nullptr ? state : nullptr);
    }
}

void onInfoShutdown(jack_client_t* client, JackInfoShutdownCallback shutdown, void* arg) {
    State* state = stateOf(client);
    if (state == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        state->juce.infoShutdown = shutdown;
        state->juce.infoShutdownArg = arg;
    }
    const Use use(state);
    if (use) {
        library().onInfoShutdown(state->handle, arg != nullptr ? infoShutdownOnLibjackThread : nullptr,
                                 arg != nullptr ? state : nullptr);
    }
}

int setProcessCallback(jack_client_t* client, JackProcessCallback process, void* arg) {
    State* state = stateOf(client);
    if (state == nullptr) return -1;
    state->juceProcessArg.store(arg);
    state->juceProcess.store(process);
    const Use use(state);
    return use ? library().setProcessCallback(state->handle, processOnLibjackThread, state) : -1;
}

void* setPortConnectCallback(jack_client_t* client, JackPortConnectCallback portsChanged, void* arg) {
    State* state = stateOf(client);
    if (state == nullptr) return nullptr;
    {
        const std::lock_guard<std::mutex> lock(registry().mutex);
        state->juce.portsChanged = portsChanged;
        state->juce.portsChangedArg = arg;
    }
    const Use use(state);
    if (use) {
        library().setPortConnectCallback(state->handle, arg != nullptr ? portsChangedOnLibjackThread : nullptr,
                                         arg != nullptr ? state : nullptr);
    }
    return nullptr;
}

// JUCE's own count is left out: its handler would reach the device from libjack's thread.
int setXrunCallback(jack_client_t* client, JackXRunCallback, void* arg) {
    State* state = stateOf(client);
    const Use use(state);
    return use ? library().setXrunCallback(state->handle, arg != nullptr ? xrunOnLibjackThread : nullptr,
                                           arg != nullptr ? state : nullptr)
               : -1;
}

jack_port_t* portRegister(jack_client_t* client, const char* name, const char* type, unsigned long flags,
                          unsigned long bufferSize) {
    State* state = stateOf(client);
    const Use use(state);
    if (!use) return nullptr;
    jack_port_t* handle = library().portRegister(state->handle, name, type, flags, bufferSize);
    if (handle == nullptr) return nullptr;
    auto port = std::make_unique<Port>();
    port->owner = state;
    port->handle = handle;
    Port* named = port.get();
    const std::lock_guard<std::mutex> lock(registry().mutex);
    state->ports.push_back(std::move(port));
    if ((flags & JackPortIsOutput) != 0) state->outputs.push_back(handle);
    return handleFor(named);
}

// On the process thread, which runs only while its client is neither freed nor closed.
void* portGetBuffer(jack_port_t* port, jack_nframes_t frames) {
    Port* named = portOf(port);
    return named != nullptr ? library().portGetBuffer(named->handle, frames) : nullptr;
}

jack_nframes_t portGetTotalLatency(jack_client_t* client, jack_port_t* port) {
    State* state = stateOf(client);
    Port* named = portOf(port);
    if (named == nullptr) return 0;
    const Use use(state);
    return use ? library().portGetTotalLatency(state->handle, named->handle) : 0;
}

const char** getPorts(jack_client_t* client, const char* namePattern, const char* typePattern, unsigned long flags) {
    State* state = stateOf(client);
    const Use use(state);
    return use ? library().getPorts(state->handle, namePattern, typePattern, flags) : nullptr;
}

int connect(jack_client_t* client, const char* source, const char* destination) {
    State* state = stateOf(client);
    const Use use(state);
    return use ? library().connect(state->handle, source, destination) : -1;
}

const char* portName(const jack_port_t* port) {
    Port* named = portOf(port);
    if (named == nullptr) return "";
    const Use use(named->owner);
    const char* name = use ? library().portName(named->handle) : nullptr;
    return name != nullptr ? name : "";
}

int portConnected(const jack_port_t* port) {
    Port* named = portOf(port);
    if (named == nullptr) return 0;
    const Use use(named->owner);
    return use ? library().portConnected(named->handle) : 0;
}

int portConnectedTo(const jack_port_t* port, const char* otherName) {
    Port* named = portOf(port);
    if (named == nullptr) return 0;
    const Use use(named->owner);
    return use ? library().portConnectedTo(named->handle, otherName) : 0;
}

int portFlags(const jack_port_t* port) {
    Port* named = portOf(port);
    if (named == nullptr) return 0;
    const Use use(named->owner);
    return use ? library().portFlags(named->handle) : 0;
}

// Ports of other clients have no handle of this table's: JUCE asks for them only in debug checks.
jack_port_t* portByName(jack_client_t*, const char*) { return nullptr; }
jack_port_t* portById(jack_client_t*, jack_port_id_t) { return nullptr; }

// The process's error function stays the one that hears libjack's word that a client gave up its
// server or that clients are being freed (auralith-midi/JackMidiBackend.h).
void setErrorFunction(void (*)(const char*)) {}

void freeMemory(void* memory) { library().free(memory); }

// Before libjack frees the clients of a gone server (on the opening's thread): JUCE's clients
// count as gone and freed from here, so no call of JUCE's reaches them; the calls under way are
// waited for (libjack's requests on a gone server end at once). JUCE's devices are told on the
// message thread, as at a shutdown.
void clientsFreed() {
    Registry& r = registry();
    std::vector<std::shared_ptr<State>> freed;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        for (const auto& state : r.clients) {
            if (state->freed) continue;
            state->freed = true;
            state->gone.store(true);
            freed.push_back(state);
        }
        r.usesEnded.wait_for(lock, jack_clients::kLastNoticesDelivered, [&] {
            return std::none_of(r.clients.begin(), r.clients.end(), [](const auto& c) { return c->uses > 0; });
        });
    }
    for (const auto& state : freed) postToMessageThread(*state, deliverShutdown);
}

struct Named {
    const char* name;
    void* function;
};

template <typename F>
void* asVoid(F function) {
    return reinterpret_cast<void*>(function);
}

const Named kTable[] = {
    {"jack_client_open", asVoid(clientOpen)},
    {"jack_client_close", asVoid(clientClose)},
    {"jack_activate", asVoid(activate)},
    {"jack_deactivate", asVoid(deactivate)},
    {"jack_get_buffer_size", asVoid(getBufferSize)},
    {"jack_get_sample_rate", asVoid(getSampleRate)},
    {"jack_on_shutdown", asVoid(onShutdown)},
    {"jack_on_info_shutdown", asVoid(onInfoShutdown)},
    {"jack_port_get_buffer", asVoid(portGetBuffer)},
    {"jack_port_get_total_latency", asVoid(portGetTotalLatency)},
    {"jack_port_register", asVoid(portRegister)},
    {"jack_set_error_function", asVoid(setErrorFunction)},
    {"jack_set_process_callback", asVoid(setProcessCallback)},
    {"jack_get_ports", asVoid(getPorts)},
    {"jack_connect", asVoid(connect)},
    {"jack_port_name", asVoid(portName)},
    {"jack_set_port_connect_callback", asVoid(setPortConnectCallback)},
    {"jack_port_by_id", asVoid(portById)},
    {"jack_port_connected", asVoid(portConnected)},
    {"jack_port_connected_to", asVoid(portConnectedTo)},
    {"jack_set_xrun_callback", asVoid(setXrunCallback)},
    {"jack_port_flags", asVoid(portFlags)},
    {"jack_port_by_name", asVoid(portByName)},
    {"jack_free", asVoid(freeMemory)},
};

}  // namespace

bool Client::serverGone() const { return state != nullptr && state->gone.load(); }

void Client::holdProcess() {
    if (state == nullptr) return;
    state->processHolds.fetch_add(1);
    waitOutsideJuceProcess(*state);
}

void Client::releaseProcess() {
    if (state != nullptr) state->processHolds.fetch_sub(1);
}

void Client::tellShutdown() {
    if (state != nullptr && state->gone.load()) deliverShutdown(*state);
}

void Client::detach() {
    if (state == nullptr) return;
    state->processHolds.fetch_add(1);
    waitOutsideJuceProcess(*state);
    state->attached.store(false);
    state->juceProcessArg.store(nullptr);
    state->juceProcess.store(nullptr);
    const std::lock_guard<std::mutex> lock(registry().mutex);
    state->juce = {};
}

uint64_t Client::xruns() const { return state != nullptr ? state->xruns.load(std::memory_order_relaxed) : 0; }

Client takeClientOpenedHere() { return Client(std::exchange(openedHere, nullptr)); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Library systemLibrary() {
    Library l;
    l.clientOpen = jack_client_open;
    l.clientClose = jack_client_close;
    l.activate = jack_activate;
    l.deactivate = jack_deactivate;
    l.getBufferSize = jack_get_buffer_size;
    l.getSampleRate = jack_get_sample_rate;
    l.onShutdown = jack_on_shutdown;
    l.onInfoShutdown = jack_on_info_shutdown;
    l.setProcessCallback = jack_set_process_callback;
    l.setPortConnectCallback = jack_set_port_connect_callback;
    l.setXrunCallback = jack_set_xrun_callback;
    l.portRegister = jack_port_register;
    l.portGetBuffer = jack_port_get_buffer;
    l.portGetTotalLatency = jack_port_get_total_latency;
    l.getPorts = jack_get_ports;
    l.connect = jack_connect;
    l.portName = jack_port_name;
    l.portConnected = jack_port_connected;
    l.portConnectedTo = jack_port_connected_to;
    l.portFlags = jack_port_flags;
    l.free = jack_free;
    return l;
}
#pragma GCC diagnostic pop

void useLibraryForTesting(const Library& chosen) {
    // Every one is kept: a call under way may still read the one it replaces.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<const Library>> chosenSoFar;
    const std::lock_guard<std::mutex> lock(mutex);
    chosenSoFar.push_back(std::make_unique<const Library>(chosen));
    currentLibrary.store(chosenSoFar.back().get(), std::memory_order_release);
}

void* functionNamed(const char* name) {
    if (name == nullptr || std::strncmp(name, "jack_", 5) != 0) return nullptr;
    for (const Named& entry : kTable) {
        if (std::strcmp(entry.name, name) == 0) return entry.function;
    }
    return nullptr;
}

void watchFreeing() {
    static const bool watching = [] {
        jack_clients::setBeforeFreeing(clientsFreed);
        return true;
    }();
    (void)watching;
}

}  // namespace auralith::platform::juce_jack

// Every lookup by name of the programs that link JUCE goes through here (the link's --wrap=dlsym):
// JUCE's JACK driver is the one that looks libjack's functions up, and it gets the table's.
extern "C" void* __real_dlsym(void* handle, const char* name);
extern "C" void* __wrap_dlsym(void* handle, const char* name) {
    if (void* function = auralith::platform::juce_jack::functionNamed(name)) return function;
    return __real_dlsym(handle, name);
}
