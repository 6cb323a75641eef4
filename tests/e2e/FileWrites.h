// What the tests of the real program's file writes share: a synth of noise to record (samples
// FLAC cannot make much smaller), a short recording, and a buffer written both ways "/b_write"
// writes (closed at once, and kept open until "/b_close").
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FileBytes.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/e2e/SmallServer.h"

namespace e2e_test {

// Out.ar(0, [WhiteNoise.ar, WhiteNoise.ar]).
inline synthdef_test::SynthDef noise() {
    synthdef_test::SynthDef def("noise");
    const int left = def.addUnit("WhiteNoise", synthdef_test::kAudio);
    const int right = def.addUnit("WhiteNoise", synthdef_test::kAudio);
    def.addUnit("Out", synthdef_test::kAudio,
                {def.constant(0.0f), synthdef_test::output(left), synthdef_test::output(right)}, 0);
    return def;
}

// Records to `path` for about `length`: empty when the start and the stop both answered 1, else
// what went wrong.
inline std::string recordBriefly(al_test::UdpOscClient& client, const std::string& path, const std::string& format,
                                 int bits, std::chrono::milliseconds length) {
    using namespace std::chrono_literals;
    client.send(osc_test::message("/auralith/record/start", {path, format, bits}));
    auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
    if (!started) return "no reply to /auralith/record/start";
    if (al_test::intArg(*started, 0) != 1) return "not started: " + al_test::stringArg(*started, 1);
    std::this_thread::sleep_for(length);
    client.send(osc_test::message("/auralith/record/stop"));
    auto stopped = client.waitFor("/auralith/record/stop.reply", 5000ms);
    if (!stopped) return "no reply to /auralith/record/stop";
    if (al_test::intArg(*stopped, 0) != 1) return "stopped with: " + al_test::stringArg(*stopped, 1);
    return {};
}

// Gives buffer `bufnum` `frames` frames of one channel whose samples every integer format holds
// exactly (multiples of 1/64 within -0.5 .. 0.5, starting at `first`), and returns them.
inline std::vector<float> fillBuffer(al_test::UdpOscClient& client, int bufnum, int frames, int first = 0) {
    using namespace std::chrono_literals;
    std::vector<float> samples;
    std::vector<osc_test::Arg> setn = {bufnum, 0, frames};
    for (int i = 0; i < frames; ++i) {
        samples.push_back(static_cast<float>((first + i) % 64 - 32) / 64.0f);
        setn.emplace_back(samples.back());
    }
    client.send(osc_test::message("/b_alloc", {bufnum, frames, 1}));
    if (frames > 0) client.send(osc_test::message("/b_setn", setn));
    client.send(osc_test::message("/sync", {bufnum}));
    EXPECT_TRUE(client.waitFor("/synced", 3000ms));
    return samples;
}

// The first answer, "/done" or "/fail", as a message; an empty one when none came.
inline osc_test::Message answerTo(al_test::UdpOscClient& client, const osc_test::Bytes& command) {
    using namespace std::chrono_literals;
    client.send(command);
    for (auto m = client.receive(5000ms); m; m = client.receive(5000ms))
        if (m->address == "/done" || m->address == "/fail") return *m;
    return {};
}

// Where a file takes every write though no new file can be made beside it: a server's "/b_write"
// of 100 frames onto `path` as a 16-bit WAV file, closed at once and kept open until "/b_close",
// and then a recording there, each answered as done, and `written` (where the path's bytes land:
// the path, or a file mounted there) then holds what each wrote. `written` holds 1,400 other
// bytes before each write.
inline void expectEveryWriteTakes(const std::string& path, const std::filesystem::path& written) {
    using namespace std::chrono_literals;
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(smallServerOptions({"-o", "2"}))) << server.stderrText();
    al_test::UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {3, 100, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    for (const int leaveOpen : {0, 1}) {
        SCOPED_TRACE(leaveOpen ? "kept open" : "closed at once");
        al_test::writeFileBytes(written, 1400);
        client.send(osc_test::message("/b_write", {3, path, "wav", "int16", -1, 0, leaveOpen}));
        auto answer = client.receive(3000ms);
        ASSERT_TRUE(answer) << server.stderrText();
        EXPECT_EQ(*answer, (osc_test::Message{"/done", {"/b_write", 3}}));
        client.send(osc_test::message("/b_close", {3}));
        ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
        const al_test::SoundFile file = al_test::readSoundFile(written);
        EXPECT_EQ(file.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(file.frames(), 100u);
    }
    al_test::writeFileBytes(written, 1400);
    EXPECT_EQ(recordBriefly(client, path, "wav", 24, 100ms), "") << server.stderrText();
    EXPECT_EQ(al_test::readSoundFile(written).format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace e2e_test
