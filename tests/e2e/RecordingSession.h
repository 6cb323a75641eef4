#pragma once
// One headless server for a test that listens to it: started on a free UDP port, registered for
// node notifications, given SynthDefs, recorded to files in a temp dir, and asked for its
// notifications by address, whichever order they arrive in.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace al_e2e {

using namespace std::chrono_literals;

class RecordingSession {
public:
    // Starts `auralith --headless` with `extraArgs` (e.g. {"-z", "48"}) and one output channel,
    // so that a recording is the mono signal of bus 0. Without `headless` the program looks for
    // an audio device, in an environment with `environment` (NAME=value entries) added.
    bool start(std::vector<std::string> extraArgs = {}, bool headless = true,
               std::vector<std::string> environment = {}) {
        al_test::ServerProcess::Options options;
        options.binary = AURALITH_BINARY;
        options.headless = headless;
        options.environment = std::move(environment);
        options.extraArgs = std::move(extraArgs);
        options.extraArgs.insert(options.extraArgs.end(),
                                 {"-o", "1", "-m", "8192", "-n", "256", "-b", "64"});
        if (!server_.start(options)) return false;
        client_ = std::make_unique<al_test::UdpOscClient>(server_.port());
        client_->send(osc_test::message("/notify", {1}));
        return wait("/done", 5000ms).has_value();
    }

    ~RecordingSession() {
        if (server_.running()) server_.stop(SIGTERM);
    }

    void send(const osc_test::Bytes& packet) { client_->send(packet); }

    // The first message with `address` (and, when given, a first integer argument `id`), taken
    // from those already received and set aside first, then from new arrivals.
    std::optional<osc_test::Message> wait(const std::string& address,
                                          std::chrono::milliseconds timeout,
                                          std::optional<int> id = std::nullopt) {
        return waitMatching(
            [&](const osc_test::Message& m) {
                return m.address == address && (!id || al_test::intArg(m, 0) == *id);
            },
            timeout);
    }

    template <class Matches>
    std::optional<osc_test::Message> waitMatching(Matches matches, std::chrono::milliseconds timeout) {
        auto& kept = client_->skipped;
        if (auto it = std::find_if(kept.begin(), kept.end(), matches); it != kept.end()) {
            osc_test::Message m = *it;
            kept.erase(it);
            return m;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto m = client_->receive(std::max(left, 1ms));
            if (!m) break;
            if (matches(*m)) return m;
            kept.push_back(std::move(*m));
        }
        return std::nullopt;
    }

    // "/d_recv" of one definition; the error text is empty once "/done" answers.
    std::string define(const synthdef_test::SynthDef& def) {
        const synthdef_test::Bytes file = synthdef_test::writeFile({def});
        send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
        auto answer = waitMatching(
            [](const osc_test::Message& m) {
                return (m.address == "/done" || m.address == "/fail") && al_test::stringArg(m, 0) == "/d_recv";
            },
            5000ms);
        if (answer && answer->address == "/done") return {};
        return "/d_recv of " + def.name + " was not answered with /done; server said:\n" +
               server_.stderrText();
    }

    // Empty when the recording runs, else the server's reason.
    std::string startRecording(const std::string& path, const std::string& format = "wav",
                               int bits = 32) {
        send(osc_test::message("/auralith/record/start", {path, format, bits}));
        auto reply = wait("/auralith/record/start.reply", 5000ms);
        if (!reply) return "no reply to /auralith/record/start";
        if (al_test::intArg(*reply, 0) != 1) return al_test::stringArg(*reply, 1);
        return {};
    }

    // Stops the recording and reads the file back (channel 0 only; the server has one output).
    std::vector<float> stopRecording(const std::string& path) {
        send(osc_test::message("/auralith/record/stop"));
        auto reply = wait("/auralith/record/stop.reply", 5000ms);
        EXPECT_TRUE(reply && al_test::intArg(*reply, 0) == 1) << "recording of " << path << " stopped";
        if (!reply) return {};
        return al_test::readSoundFile(path).channel(0);
    }

    // Round trip through the command queue: every command sent before has been performed.
    bool sync(int id = 99, std::chrono::milliseconds timeout = 5000ms) {
        send(osc_test::message("/sync", {id}));
        return wait("/synced", timeout, id).has_value();
    }

    al_test::ServerProcess& server() { return server_; }

private:
    al_test::ServerProcess server_;
    std::unique_ptr<al_test::UdpOscClient> client_;
};

// Index of the first sample whose magnitude is above `floor`, or the signal's length.
inline std::size_t firstAbove(const std::vector<float>& signal, float floor = 0.0f) {
    for (std::size_t i = 0; i < signal.size(); ++i)
        if (std::fabs(signal[i]) > floor) return i;
    return signal.size();
}

// Runs of equal samples, as (first index, value): how a recording of DC levels reads.
struct Level {
    std::size_t from;
    float value;
};
inline std::vector<Level> levels(const std::vector<float>& signal) {
    std::vector<Level> out;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (out.empty() || !(signal[i] == out.back().value)) out.push_back({i, signal[i]});
    }
    return out;
}

inline std::vector<float> valuesOf(const std::vector<Level>& runs) {
    std::vector<float> out;
    for (const Level& l : runs) out.push_back(l.value);
    return out;
}

}  // namespace al_e2e
