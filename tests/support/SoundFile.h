#pragma once
// Sound files for tests, through libsndfile: write samples in any format it knows (WAV, AIFF,
// FLAC at float or integer sample widths) and read them back as floats.

#include <sndfile.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace al_test {

struct SoundFile {
  int channels = 1;
  int sampleRate = 48000;
  int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;  // libsndfile's major | subtype
  std::vector<float> samples;                    // interleaved: frame 0 of every channel first

  std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
  float at(std::size_t frame, int channel) const {
    return samples.at(frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel));
  }
  std::vector<float> channel(int channel) const;
};

// Integer formats are written with clipping, so a sample at or beyond full scale ends at the
// largest value instead of wrapping to the opposite sign. Throws std::invalid_argument when
// the samples do not fill whole frames, std::runtime_error with libsndfile's reason when the
// file cannot be written.
void writeSoundFile(const std::filesystem::path& path, const SoundFile& sound);

// A long stereo file at 48 kHz for loading tests: `frames` frames of a ramp that repeats every 64
// samples, in `format`. Returns the path.
std::string writeLongStereo(const std::filesystem::path& path, int frames, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);

// Integer samples come back scaled to [-1, 1). A file whose header gives no length (a FLAC
// stream header without one) is read to its end. Throws std::runtime_error with libsndfile's
// reason when the file cannot be read.
SoundFile readSoundFile(const std::filesystem::path& path);

// Paths in `dir` that a sound-file command must refuse to read, each for another reason: a file
// that does not exist, a directory, and a text file named like a WAV file. The last two are made.
struct UnreadableSound {
  const char* what;
  std::string path;
};
std::vector<UnreadableSound> makeUnreadableSounds(const std::filesystem::path& dir);

}  // namespace al_test
