// The audio thread's rules, checked by counting instead of by reading: while the engine renders
// synths made of every registered unit type and takes the node, bus and buffer commands that reach
// the audio thread, and notification clients register, leave and lose their connections, its
// real-time thread allocates nothing from the system, frees nothing to it and never calls a lock
// that can block. The commands whose work the design itself puts on the audio thread with the
// system allocator are listed by name with the reason, and their counts printed.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioProcessor.h"
#include "native/AuralithEngine.h"
#include "synth/server/UnitDef.h"
#include "tests/audio_thread/SystemCallCounter.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace audio_thread_test {
namespace {

using namespace std::chrono_literals;
namespace sd = synthdef_test;

constexpr uint32_t kCaller = 7;
constexpr int kBuffers = 8;
constexpr int kBufferFrames = 4096;

// The engine as the program runs it headless: the timer thread renders in real time and the
// embedded callback transport collects what the engine sends back.
class RunningEngine {
public:
    RunningEngine() {
        engine_->replyCallback = [this](const uint8_t* data, uint32_t length) {
            const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
            if (!r.ok()) return;
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto& m : osc_test::flatten(r.packet)) received_.push_back(m);
        };
        AuralithEngine::Config c;
        c.headless = true;
        c.udpPort = 0;
        c.blockSize = 64;
        c.hardwareBufferSize = 128;
        c.numBuffers = 64;
        c.maxNodes = 2048;
        c.maxSynthDefs = 2048;
        c.realTimeMemoryKB = 32768;
        c.numAudioBusChannels = 256;
        c.numControlBusChannels = 1024;
        engine_->init(c);
    }
    ~RunningEngine() { engine_->shutdown(); }

    pthread_t audioThread() const {
        return reinterpret_cast<pthread_t>(engine_->headlessDriver.getThreadId());
    }

    // As a stream transport sends: every caller is a connection, open until close() ends it.
    void send(const osc_test::Bytes& packet, uint32_t caller = kCaller) {
        engine_->callerOpened(caller);
        ASSERT_TRUE(engine_->ingest(reinterpret_cast<const uint8_t*>(packet.data()),
                                    static_cast<uint32_t>(packet.size()), caller));
    }

    // The connection of `caller` ends, as a stream transport reports it.
    void close(uint32_t caller) { engine_->callerClosed(caller); }

    // Sends "/sync" and waits for its answer, which comes once everything sent before it is done.
    bool sync() {
        const int32_t id = nextSync_++;
        send(osc_test::message("/sync", {id}));
        return waitFor([id](const osc_test::Message& m) {
            return m.address == "/synced" && !m.args.empty() && al_test::intArg(m, 0) == id;
        });
    }

    // Waits until a message matching `match` has arrived (and keeps it).
    template <class Match>
    bool waitFor(Match match, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& m : received_)
                    if (match(m)) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The messages received so far, emptying the list.
    std::vector<osc_test::Message> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(received_, {});
    }

    // Lets the engine render for `span` of real time.
    static void render(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

private:
    std::mutex mutex_;
    std::vector<osc_test::Message> received_;
    int32_t nextSync_ = 1;
    // Large with its rings; kept off the stack like the program keeps it.
    std::unique_ptr<AuralithEngine> engine_ = std::make_unique<AuralithEngine>();
};

std::vector<const UnitDef*> RegisteredTypes() {
    std::vector<const UnitDef*> types;
    for (int32_t i = 0; i < gUnitDefLib->mTableSize; ++i)
        if (gUnitDefLib->mItems[i] != nullptr) types.push_back(gUnitDefLib->mItems[i]);
    return types;
}

std::string NameOf(const UnitDef* type) { return reinterpret_cast<const char*>(type->mName); }

// One unit of `type` with exactly its stated ports, in three forms: at audio rate fed constants, at
// control rate fed constants, and at audio rate with a sine at its first input. The constants
// (0, 0.5, 1, 0.25, 2, 0.1, ...) keep delay lengths, grain counts and the like small, and give
// buffer-reading units buffer 0, which holds a sine. Outputs go to a private bus.
std::vector<sd::SynthDef> DefinitionsOf(const UnitDef* type) {
    static const float kValues[] = {0.0f, 0.5f, 1.0f, 0.25f, 2.0f, 0.1f};
    std::vector<sd::SynthDef> defs;
    const std::string name = NameOf(type);
    const struct {
        const char* suffix;
        sd::Rate rate;
        bool sineFirst;
    } forms[] = {{"ar", sd::kAudio, false}, {"kr", sd::kControl, false}, {"sine", sd::kAudio, true}};
    for (const auto& form : forms) {
        if (form.sineFirst && type->mMinInputs == 0) continue;
        sd::SynthDef d(name + "." + form.suffix);
        std::vector<sd::Input> inputs;
        for (uint32_t i = 0; i < type->mMinInputs; ++i) {
            if (i == 0 && form.sineFirst) {
                inputs.push_back(sd::output(d.addUnit("SinOsc", sd::kAudio, {d.constant(220), d.constant(0)})));
            } else {
                inputs.push_back(d.constant(kValues[i % (sizeof kValues / sizeof kValues[0])]));
            }
        }
        const int unit = d.addUnit(name, form.rate, inputs, static_cast<int>(type->mMinOutputs));
        if (type->mMinOutputs > 0) {
            const bool audio = form.rate == sd::kAudio;
            d.addUnit("Out", audio ? sd::kAudio : sd::kControl, {d.constant(audio ? 100 : 500), sd::output(unit)}, 0);
        }
        defs.push_back(d);
    }
    return defs;
}

osc_test::Blob FileOf(const std::vector<sd::SynthDef>& defs) {
    const std::vector<char> file = sd::writeFile(defs);
    return osc_test::Blob{osc_test::Bytes(file.begin(), file.end())};
}

std::string Report(const SystemCalls& calls) {
    return std::to_string(calls.allocations) + " allocations, " + std::to_string(calls.frees) + " frees, " +
           std::to_string(calls.blockingLocks) + " blocking lock calls";
}

std::string Sites() {
    std::string text;
    for (const std::string& site : SystemCallCounter_Sites()) text += "\n  " + site;
    return text;
}

class AudioThread : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<RunningEngine>();
        engine_->send(osc_test::message("/notify", {1}));
        for (int b = 0; b < kBuffers; ++b) {
            engine_->send(osc_test::message("/b_alloc", {b, kBufferFrames, 1 + b % 2}));
        }
        ASSERT_TRUE(engine_->sync());
        engine_->take();
    }
    void TearDown() override {
        SystemCallCounter_Stop();
        engine_.reset();
    }

    // Starts counting on the audio thread.
    void watch() { SystemCallCounter_Watch(engine_->audioThread()); }

    std::unique_ptr<RunningEngine> engine_;
};

TEST_F(AudioThread, RendersEveryUnitTypeWithNodeBusAndBufferCommandsFlowingAndNeverAllocatesOrBlocks) {
    // Definitions are received before counting starts: reading one builds the definition with
    // the system allocator on the audio thread, by design (see the list in the next test). The
    // buffers get a sine to play.
    std::vector<std::string> names;
    for (const UnitDef* type : RegisteredTypes()) {
        const std::vector<sd::SynthDef> defs = DefinitionsOf(type);
        engine_->send(osc_test::message("/d_recv", {FileOf(defs)}));
        for (const sd::SynthDef& d : defs) names.push_back(d.name);
    }
    ASSERT_FALSE(names.empty());
    for (int b = 0; b < kBuffers; ++b) engine_->send(osc_test::message("/b_gen", {b, "sine1", 7, 1.0f, 0.5f}));
    ASSERT_TRUE(engine_->sync());
    engine_->take();

    watch();
    // Every synth, then blocks with commands in between. The synths start in batches, each
    // awaited, so that their notifications never outgrow the reply ring. Node notifications go
    // out at the end of their block, after a "/synced" answered within it: those of a batch can
    // come with the next one, and the last ones after one more "/sync".
    int32_t node = 10000;
    size_t running = 0;
    std::vector<std::string> refused;
    const auto count = [&] {
        for (const osc_test::Message& m : engine_->take()) {
            if (m.address == "/n_go" && al_test::intArg(m, 0) >= 10000) ++running;
            if (m.address == "/fail") refused.push_back(al_test::stringArg(m, 1));
        }
    };
    constexpr size_t kBatch = 64;
    for (size_t first = 0; first < names.size(); first += kBatch) {
        for (size_t i = first; i < std::min(first + kBatch, names.size()); ++i) {
            engine_->send(osc_test::message("/s_new", {names[i], node++, 1, 0}));
        }
        ASSERT_TRUE(engine_->sync());
        count();
    }
    engine_->send(osc_test::message("/g_new", {2, 0, 0, 3, 1, 0}));
    ASSERT_TRUE(engine_->sync());
    count();
    EXPECT_EQ(running, names.size()) << "every synth starts";
    EXPECT_TRUE(refused.empty()) << refused.front();
    std::printf("[ rendered ] %zu synths of %zu unit types\n", names.size(), RegisteredTypes().size());
    RunningEngine::render(50ms);

    // The synth of the unit that answers unit commands, when that unit is built.
    int32_t commandUnitNode = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "UnitCmdDemo.ar") commandUnitNode = 10000 + static_cast<int32_t>(i);

    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const int32_t target = 10000 + (round * 37) % static_cast<int32_t>(names.size());
        const int b = round % kBuffers;
        const std::vector<osc_test::Bytes> commands = {
            // nodes and groups
            osc_test::message("/n_set", {target, 0, 0.5f, 1, 0.25f}),
            osc_test::message("/n_setn", {target, 0, 2, 0.1f, 0.2f}),
            osc_test::message("/n_fill", {target, 0, 2, 0.3f}),
            osc_test::message("/n_map", {target, 0, 5}),
            osc_test::message("/n_mapn", {target, 0, 6, 2}),
            osc_test::message("/n_mapa", {target, 0, 120}),
            osc_test::message("/n_run", {target, round % 2}),
            osc_test::message("/n_before", {target, target + 1}),
            osc_test::message("/n_after", {target + 2, target}),
            osc_test::message("/n_order", {0, 2, target + 3}),
            osc_test::message("/g_head", {2, target + 4}),
            osc_test::message("/g_tail", {3, target + 5}),
            osc_test::message("/n_query", {target}),
            osc_test::message("/s_get", {target, 0}),
            osc_test::message("/s_getn", {target, 0, 2}),
            osc_test::message("/g_queryTree", {3, 1}),  // a small group: the whole tree outgrows the reply ring
            osc_test::message("/s_new", {names[round % names.size()], 20000 + round, 0, 3}),
            osc_test::message("/n_free", {20000 + round}),
            osc_test::message("/g_new", {30000 + round, 0, 0}),
            osc_test::message("/g_freeAll", {30000 + round}),
            osc_test::message("/g_deepFree", {30000 + round}),
            osc_test::message("/n_free", {30000 + round}),
            osc_test::message("/s_newargs", {names[(round * 7) % names.size()], 40000 + round, 0, 3}),
            osc_test::message("/n_mapan", {40000 + round, 0, 121, 1}),
            osc_test::message("/n_trace", {40000 + round}),
            osc_test::message("/n_free", {40000 + round}),
            osc_test::message("/p_new", {50000 + round, 1, 3}),
            osc_test::message("/n_free", {50000 + round}),
            osc_test::message("/s_new", {names[(round * 11) % names.size()], 60000 + round, 1, 3}),
            osc_test::message("/s_noid", {60000 + round}),
            osc_test::message("/g_dumpTree", {3, 0}),
            // unit and plug-in commands
            osc_test::message("/u_cmd", {commandUnitNode, 0, "setValue", float(round)}),
            osc_test::message("/u_cmd", {commandUnitNode, 0, "testCommand", 16, 0.5f}),
            osc_test::message("/cmd", {"pluginCmdDemo", 1.0f, 2.0f, "text"}),
            // buses
            osc_test::message("/c_set", {5, 0.5f, 6, 0.25f}),
            osc_test::message("/c_setn", {10, 3, 1.0f, 2.0f, 3.0f}),
            osc_test::message("/c_fill", {20, 8, 0.75f}),
            osc_test::message("/c_get", {5, 6}),
            osc_test::message("/c_getn", {10, 3}),
            // buffers
            osc_test::message("/b_set", {b, 3, 0.5f}),
            osc_test::message("/b_setn", {b, 10, 3, 0.1f, 0.2f, 0.3f}),
            osc_test::message("/b_fill", {b, 100, 50, 0.25f}),
            osc_test::message("/b_get", {b, 3}),
            osc_test::message("/b_getn", {b, 0, 32}),
            osc_test::message("/b_query", {b}),
            osc_test::message("/b_gen", {b, "sine1", 7, 1.0f, 0.5f, 0.25f}),
            osc_test::message("/b_gen", {b, "sine2", 7, 1.0f, 1.0f, 3.0f, 0.5f}),
            osc_test::message("/b_gen", {b, "sine3", 7, 1.0f, 1.0f, 0.0f, 2.0f, 0.5f, 1.0f}),
            osc_test::message("/b_gen", {b, "cheby", 7, 1.0f, 0.5f, 0.25f}),
            osc_test::message("/b_gen", {b, "normalize", 1.0f}),
            osc_test::message("/b_gen", {b, "wnormalize", 1.0f}),
            osc_test::message("/b_gen", {(b + 2) % kBuffers, "copy", 0, b, 0, -1}),
            osc_test::message("/b_gen", {b, "cantorFill"}),
            osc_test::message("/b_zero", {b}),
            osc_test::message("/b_alloc", {kBuffers + b, 1024, 1}),
            osc_test::message("/b_free", {kBuffers + b}),
            // a bundle due a little later
            osc_test::bundle(1, {osc_test::message("/c_set", {7, float(round)})}),
            // MIDI clock ticks handed to the scheduler block by block, and their flush
            osc_test::message("/midi/clock/beat", {"nowhere", 20.0f}),
            osc_test::message("/midi/clock/beat", {"nowhere", 3600000.0}),
            osc_test::message("/sched/flush", {"clock"}),
            // counts
            osc_test::message("/status"),
            osc_test::message("/rtMemoryStatus"),
            osc_test::message("/version"),
            osc_test::message("/auralithclock_get"),
            osc_test::message("/notify", {1}),
            osc_test::message("/error", {round % 2}),
            osc_test::message("/dumpOSC", {0}),
            osc_test::message("/clearSched"),
        };
        for (const osc_test::Bytes& c : commands) engine_->send(c);
        // Notification clients come and go: one registers and leaves with "/notify 0", another
        // asks for client ID 5 and its connection ends, which frees 5 for the next round's. (Its
        // "/notify" runs before the end: one that runs after registers nothing, as below.)
        const uint32_t leaving = 1000 + static_cast<uint32_t>(round);
        const uint32_t closing = 2000 + static_cast<uint32_t>(round);
        engine_->send(osc_test::message("/notify", {1}), leaving);
        engine_->send(osc_test::message("/notify", {1, 5}), closing);
        ASSERT_TRUE(engine_->sync());
        engine_->send(osc_test::message("/notify", {0}), leaving);
        engine_->close(closing);
        RunningEngine::render(5ms);
    }
    // A "/notify 1" due after its connection ended registers nothing. Its bundle is due well after
    // the end reaches the server: one due sooner may come due before a busy machine lets the end
    // follow it, and then rightly registers. (Each round's "/clearSched" would drop it, so these
    // come after the rounds.)
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto later = static_cast<uint64_t>((now + 2208988800.0 + 0.5) * 4294967296.0);
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t gone = 3000 + static_cast<uint32_t>(round);
        engine_->send(osc_test::bundle(later, {osc_test::message("/notify", {1})}), gone);
        engine_->close(gone);
    }
    RunningEngine::render(600ms);
    ASSERT_TRUE(engine_->sync());
    RunningEngine::render(20ms);
    size_t registered = 0;
    size_t givenFive = 0;
    size_t unregistered = 0;
    for (const osc_test::Message& m : engine_->take()) {
        if (m.address != "/done" || m.args.empty() || al_test::stringArg(m, 0) != "/notify") continue;
        if (m.args.size() == 1) {
            ++unregistered;
        } else {
            ++registered;
            givenFive += al_test::intArg(m, 1) == 5;
        }
    }
    // Per round: two new clients and the one already registered, one leaving, and 5 free again.
    EXPECT_EQ(registered, 3u * kRounds);
    EXPECT_EQ(unregistered, size_t{kRounds});
    EXPECT_EQ(givenFive, size_t{kRounds});

    // Refusals answered from the audio thread: timed bundles the full scheduler cannot take, a
    // message and a bundle larger than a command may be, a control command larger than the
    // gateway's queue.
    engine_->take();
    constexpr uint64_t kFarAhead = uint64_t{0xFFFFFFFF} << 32;
    for (int i = 0; i < 520; ++i) engine_->send(osc_test::bundle(kFarAhead, {osc_test::message("/c_set", {7, 1.0f})}));
    const osc_test::Blob tooLarge{osc_test::Bytes(70000, 'x')};
    engine_->send(osc_test::message("/d_recv", {tooLarge}));
    engine_->send(osc_test::bundle(1, {osc_test::message("/sync", {tooLarge})}));
    engine_->send(osc_test::message("/auralith/notify", {tooLarge}));
    ASSERT_TRUE(engine_->sync());
    size_t answered = 0;
    for (const osc_test::Message& m : engine_->take()) answered += m.address == "/fail";
    EXPECT_EQ(answered, 8u + 3u);
    engine_->send(osc_test::message("/sched/flush", {"synth"}));
    ASSERT_TRUE(engine_->sync());

    // What a rebuilt World (or a wake gap) drops is answered from the audio thread: every timed
    // packet still waiting.
    engine_->take();
    for (int i = 0; i < 16; ++i) engine_->send(osc_test::bundle(kFarAhead, {osc_test::message("/c_set", {7, 1.0f})}));
    ASSERT_TRUE(engine_->sync());
    clear_scheduler(kDroppedWorldRebuilt);
    ASSERT_TRUE(engine_->sync());
    size_t dropped = 0;
    for (const osc_test::Message& m : engine_->take()) dropped += m.address == "/fail";
    EXPECT_EQ(dropped, 16u);

    engine_->send(osc_test::message("/g_freeAll", {0}));
    ASSERT_TRUE(engine_->sync());
    SystemCallCounter_Stop();

    const SystemCalls calls = SystemCallCounter_Read();
    EXPECT_TRUE(calls.none()) << "the audio thread made " << Report(calls) << " while rendering "
                              << names.size() << " synths of " << RegisteredTypes().size()
                              << " unit types; first calls:" << Sites();
}

// "/b_allocRead" hands its file to the loader thread, however many are asked for at once: the ones
// beyond the loader's queue wait in storage taken at start, a later load of a buffer overtakes an
// earlier one (or, failing, leaves it to install), completion messages run once the file is in,
// "/sync" waits for all of them, and a load that cannot be served is answered "/fail". None of it
// allocates or blocks on the audio thread.
TEST_F(AudioThread, BackgroundLoadsBeyondTheLoadersQueueNeverAllocateOrBlock) {
    al_test::TempDir dir;
    const std::string wav = (dir.path() / "short.wav").string();
    al_test::writeSoundFile(wav, al_test::SoundFile{2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2048, 0.25f)});
    const std::string missing = (dir.path() / "missing.wav").string();
    const std::string tooLong = "/" + std::string(5000, 'x');

    watch();
    constexpr int kLoads = 300;
    std::vector<osc_test::Bytes> loads;
    for (int i = 0; i < kLoads; ++i) {
        const int b = kBuffers + i % (64 - kBuffers);
        const std::string& path = i % 7 == 3 ? missing : wav;
        if (i % 5 == 0)
            loads.push_back(osc_test::message("/b_allocRead", {b, path, 0, 0, osc_test::Blob{osc_test::message("/b_set", {b, 0, 0.5f})}}));
        else
            loads.push_back(osc_test::message("/b_allocRead", {b, path}));
        if (i % 40 == 39) loads.push_back(osc_test::message("/sync", {100000 + i}));
    }
    loads.push_back(osc_test::message("/b_allocRead", {9, tooLong}));
    for (size_t first = 0; first < loads.size(); first += 100)
        engine_->send(osc_test::bundle(1, std::vector<osc_test::Bytes>(loads.begin() + static_cast<long>(first),
                                                                        loads.begin() + static_cast<long>(std::min(first + 100, loads.size())))));
    ASSERT_TRUE(engine_->sync());
    SystemCallCounter_Stop();

    size_t answered = 0;
    for (const osc_test::Message& m : engine_->take())
        answered += !m.args.empty() && (m.address == "/done" || m.address == "/fail") && al_test::stringArg(m, 0) == "/b_allocRead";
    EXPECT_EQ(answered, static_cast<size_t>(kLoads + 1)) << "every load answered before the /synced";
    const SystemCalls calls = SystemCallCounter_Read();
    EXPECT_TRUE(calls.none()) << "the audio thread made " << Report(calls) << " while taking " << kLoads
                              << " loads; first calls:" << Sites();
}

// Answers that outrun the reply ring: a bundle runs whole in one block, what finds no room waits in
// the storage the audio thread took at start, and a packet refused whole (too large, or answering
// more than can wait) is answered message by message over several blocks. Counting what a bundle
// may answer included, none of it allocates or blocks.
TEST_F(AudioThread, AnswersThatOutrunTheReplyRingNeverAllocateOrBlock) {
    const auto syncs = [](int32_t first, int32_t count) {
        std::vector<osc_test::Bytes> messages;
        for (int32_t id = first; id < first + count; ++id) messages.push_back(osc_test::message("/sync", {id}));
        return osc_test::bundle(1, messages);
    };
    watch();
    // Ids of their own: sync() waits for the "/synced" of its own ids, from 1 up.
    for (int32_t i = 0; i < 3; ++i) engine_->send(syncs(1000000 + 10000 * i, 2700));
    engine_->send(syncs(2000000, 5000));  // larger than a bundle may be
    // One that may answer more than can wait to be sent: twenty trees of up to 64 KB.
    engine_->send(osc_test::bundle(1, std::vector<osc_test::Bytes>(20, osc_test::message("/g_queryTree", {0, 1}))));
    ASSERT_TRUE(engine_->sync());
    SystemCallCounter_Stop();

    size_t synced = 0, failed = 0, trees = 0;
    for (const osc_test::Message& m : engine_->take()) {
        synced += m.address == "/synced";
        failed += m.address == "/fail" && !m.args.empty() && al_test::stringArg(m, 0) == "/sync";
        trees += m.address == "/fail" && !m.args.empty() && al_test::stringArg(m, 0) == "/g_queryTree";
    }
    EXPECT_EQ(synced, 3u * 256u + 1u) << "and the /sync after them";
    EXPECT_EQ(failed, 3u * (2700u - 256u) + 5000u);
    EXPECT_EQ(trees, 20u);
    const SystemCalls calls = SystemCallCounter_Read();
    EXPECT_TRUE(calls.none()) << "the audio thread made " << Report(calls) << " while answering; first calls:" << Sites();
}

// A block that makes more node notifications than a queue's ring holds: the rest wait in the
// overflow the World took when it was made, and what then finds the reply ring full waits in the
// storage taken at start. None of it allocates or blocks, and every notice arrives.
TEST_F(AudioThread, NotificationsBeyondTheQueuesRingNeverAllocateOrBlock) {
    constexpr int32_t kGroups = 2000;
    std::vector<osc_test::Arg> children;
    for (int32_t id = 100; id < 100 + kGroups; ++id) children.insert(children.end(), {id, 1, 1});
    watch();
    engine_->send(osc_test::bundle(1, {osc_test::message("/g_new", {1, 0, 0}), osc_test::message("/g_new", children),
                                       osc_test::message("/g_freeAll", {1})}));
    ASSERT_TRUE(engine_->sync());
    size_t started = 0, ended = 0;
    const auto counted = [&] {
        for (const osc_test::Message& m : engine_->take()) {
            started += m.address == "/n_go";
            ended += m.address == "/n_end";
        }
        return started == kGroups + 1u && ended == kGroups;
    };
    // The notices of the block leave after it, so possibly after the "/synced".
    for (int i = 0; i < 5000 && !counted(); ++i) std::this_thread::sleep_for(2ms);
    SystemCallCounter_Stop();
    EXPECT_EQ(started, kGroups + 1u);
    EXPECT_EQ(ended, static_cast<size_t>(kGroups));
    const SystemCalls calls = SystemCallCounter_Read();
    EXPECT_TRUE(calls.none()) << "the audio thread made " << Report(calls) << " while notifying; first calls:" << Sites();
}

// The commands that the design has do their work with the system allocator on the audio thread
// (every asynchronous command except the background sound-file load runs all its stages there,
// and a unit or plug-in command name that is not registered is refused by throwing a runtime
// error that carries the name). Each is listed with its reason; its counts are printed. None of
// them may block on a lock.
TEST_F(AudioThread, CommandsThatAllocateOnTheAudioThreadByDesignAreListedAndNeverBlock) {
    al_test::TempDir dir;
    const std::string wav = (dir.path() / "b.wav").string();
    const std::string defFile = (dir.path() / "loaded.scsyndef").string();
    sd::SynthDef def("listed");
    def.addUnit("Out", sd::kAudio, {def.constant(0), sd::output(def.addUnit("SinOsc", sd::kAudio,
                                                                               {def.constant(440), def.constant(0)}))},
                 0);
    sd::SynthDef loaded = def;
    loaded.name = "loaded";
    {
        const std::vector<char> bytes = sd::writeFile({loaded});
        std::FILE* f = std::fopen(defFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Answers a unit command only when its name is registered.
    sd::SynthDef commandUnit("commandUnit");
    commandUnit.addUnit("Out", sd::kAudio,
                        {commandUnit.constant(0), sd::output(commandUnit.addUnit("UnitCmdDemo", sd::kAudio, {}))}, 0);
    engine_->send(osc_test::message("/d_recv", {FileOf({commandUnit})}));
    engine_->send(osc_test::message("/s_new", {"commandUnit", 700, 0, 0}));
    ASSERT_TRUE(engine_->sync());
    engine_->take();

    const struct {
        const char* name;
        osc_test::Bytes packet;
        const char* reason;
        bool refused = false;
    } listed[] = {
        {"/d_recv", osc_test::message("/d_recv", {FileOf({def})}),
         "a definition read is built and kept with the system allocator (the SynthDef library)"},
        {"/d_load", osc_test::message("/d_load", {defFile}),
         "as /d_recv, after reading the file (the file access itself allocates too)"},
        {"/d_loadDir", osc_test::message("/d_loadDir", {dir.path().string()}),
         "walking the folder allocates (the directory stream and the names), then as /d_load"},
        {"/d_free", osc_test::message("/d_free", {"listed"}),
         "freeing a definition returns what reading it allocated"},
        {"/d_freeAll", osc_test::message("/d_freeAll"), "as /d_free, for every definition"},
        {"/b_write", osc_test::message("/b_write", {0, wav, "wav", "float"}),
         "writing a sound file: libsndfile allocates its handle and buffers"},
        {"/b_read", osc_test::message("/b_read", {2, wav, 0, -1, 0, 0}),
         "reading a sound file: libsndfile allocates its handle and buffers"},
        {"/b_read (leave open)", osc_test::message("/b_read", {4, wav, 0, 1024, 0, 1}),
         "as /b_read; the handle of the file left open is kept"},
        {"/b_close", osc_test::message("/b_close", {4}), "closing the file left open frees libsndfile's handle"},
        {"/b_read (leave open)", osc_test::message("/b_read", {4, wav, 0, 1024, 0, 1}),
         "as /b_read; the handle of the file left open is kept"},
        {"/b_free", osc_test::message("/b_free", {4}), "freeing a buffer closes a file left open on it"},
        {"/b_readChannel", osc_test::message("/b_readChannel", {2, wav, 0, -1, 0, 0, 0}),
         "reading chosen channels goes through a scratch block from the system allocator"},
        {"/b_allocReadChannel", osc_test::message("/b_allocReadChannel", {3, wav, 0, -1, 0}),
         "as /b_readChannel, into a buffer allocated to the file's length"},
        {"/u_cmd", osc_test::message("/u_cmd", {700, 0, "unknownCommand"}),
         "a unit command name that is not registered: the runtime error thrown and its text", true},
        {"/cmd", osc_test::message("/cmd", {"unknownCommand"}),
         "a plug-in command name that is not registered: the runtime error thrown and its text", true},
    };
    for (const auto& row : listed) {
        watch();
        engine_->send(row.packet);
        ASSERT_TRUE(engine_->sync()) << row.name;
        SystemCallCounter_Stop();
        const SystemCalls calls = SystemCallCounter_Read();
        std::printf("[ listed   ] %-20s %s: %s\n", row.name, Report(calls).c_str(), row.reason);
        EXPECT_EQ(calls.blockingLocks, 0u) << row.name << Sites();
        int failures = 0;
        for (const osc_test::Message& m : engine_->take()) failures += m.address == "/fail";
        EXPECT_EQ(failures, row.refused ? 1 : 0) << row.name;
        // Reading a definition is known to allocate there: a count of 0 would mean the counting
        // watches some other thread, and every zero of the other test would prove nothing.
        if (std::string(row.name) == "/d_recv") {
            EXPECT_GT(calls.allocations, 0u) << "the audio thread is watched";
        }
    }
}

}  // namespace
}  // namespace audio_thread_test
