// The README's first sound, as a new user reaches it: examples/first_sound.py, run with the
// system's python3 against the real program started headless, loads the committed example
// SynthDefs, plays and records; the WAV file it leaves holds the C major chord it played, and
// sound after it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

// A word for /bin/sh, quoted.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FirstSoundExample, TheExampleScriptRecordsItsChordFromTheRealProgram) {
    const al_test::TempDir dir;
    al_test::ServerProcess server;
    al_test::ServerProcess::Options options;
    options.binary = AURALITH_BINARY;
    options.extraArgs = {"-o", "2"};
    ASSERT_TRUE(server.start(options)) << server.stderrText();

    // The script runs from another working directory than the sources', as a user's would, and
    // is given a relative output path, which it must hand to the server made absolute.
    const std::filesystem::path log = dir.file("first_sound.log");
    const std::string command = "cd " + quoted(dir.path().string()) + " && timeout 120 python3 " +
                                quoted(std::string(AL_SOURCE_DIR) + "/examples/first_sound.py") + " --port " +
                                std::to_string(server.port()) + " --out first.wav > " + quoted(log.string()) +
                                " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = readText(log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "first_sound.py failed (status " << status << "); it said:\n"
        << output << "\nthe server said:\n"
        << server.stderrText();
    const std::filesystem::path wav = dir.file("first.wav");
    EXPECT_NE(output.find(wav.string()), std::string::npos) << "it names the file:\n" << output;

    const al_test::SoundFile sound = al_test::readSoundFile(wav);
    EXPECT_EQ(sound.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(sound.channels, 2);
    const double rate = sound.sampleRate;
    // Both channels together: the chord's notes are panned left, centre and right.
    std::vector<float> mix(sound.frames());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = sound.at(i, 0) + sound.at(i, 1);
    ASSERT_GE(mix.size(), static_cast<std::size_t>(1.9 * rate)) << "about two seconds";
    const std::span<const float> all(mix);
    EXPECT_LT(al_test::peak(all), 1.0f) << "nothing clipped";

    // The chord starts the sound and plays alone for at least 0.8 s (the script starts the saw
    // after that); measured from 0.1 s to 0.7 s after its start, every note is there at about
    // its level (amplitude 0.15 each, equal-power panned, both channels summed: 0.196 to 0.212) and
    // nothing a semitone beside any of them.
    const std::size_t start = al_e2e::firstAbove(mix, 1e-3f);
    ASSERT_LT(start + static_cast<std::size_t>(0.7 * rate), mix.size()) << "the recording holds sound";
    const std::span<const float> chord =
        all.subspan(start + static_cast<std::size_t>(0.1 * rate), static_cast<std::size_t>(0.6 * rate));
    const double semitone = std::pow(2.0, 1.0 / 12.0);
    for (const double note : {261.63, 329.63, 392.00}) {
        SCOPED_TRACE(testing::Message() << note << " Hz");
        const double level = al_test::toneAmplitude(chord, rate, note);
        EXPECT_GT(level, 0.1);
        EXPECT_LT(level, 0.25);
        EXPECT_LT(al_test::toneAmplitude(chord, rate, note * semitone), 0.01 * level);
        EXPECT_LT(al_test::toneAmplitude(chord, rate, note / semitone), 0.01 * level);
    }

    // The saw, the buffer player and the echo follow: not silent a second after the chord began.
    const std::span<const float> later =
        all.subspan(start + static_cast<std::size_t>(1.2 * rate), static_cast<std::size_t>(0.4 * rate));
    EXPECT_GT(al_test::rms(later), 0.02);

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

}  // namespace
