/*
 * Carries interleaved float samples between memory and sound files through libsndfile. Both
 * directions open the file through one helper, which throws when libsndfile refuses and otherwise
 * returns an owner that closes the handle however the caller leaves. Writing checks the sample
 * layout and the format before it touches the disk; reading takes the layout from the file's own
 * header. The two makers at the end build test inputs on top of this.
 */
#include "tests/support/SoundFile.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace al_test {

namespace {

struct Closer {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using File = std::unique_ptr<SNDFILE, Closer>;

// `info` works both ways: for writing it tells libsndfile what to create, for reading libsndfile
// fills it in from the header.
File open(const std::filesystem::path& path, int mode, SF_INFO& info) {
  File f(sf_open(path.c_str(), mode, &info));
  // With no handle to ask, a null argument makes libsndfile report why the last open failed.
  if (!f) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  return f;
}

}  // namespace

std::vector<float> SoundFile::channel(int c) const {
  std::vector<float> out(frames());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i, c);
  return out;
}

void writeSoundFile(const std::filesystem::path& path, const SoundFile& sound) {
  // The channel test comes first so that the remainder is never taken by zero. Three samples in
  // two channels leave 1 over and are refused.
  if (sound.channels <= 0 || sound.samples.size() % static_cast<std::size_t>(sound.channels) != 0)
    throw std::invalid_argument("samples do not fill whole frames of " + std::to_string(sound.channels) + " channels");
  SF_INFO info{};
  info.samplerate = sound.sampleRate;
  info.channels = sound.channels;
  info.format = sound.format;
  if (!sf_format_check(&info)) throw std::runtime_error(path.string() + ": libsndfile cannot write this format");
  File f = open(path, SFM_WRITE, info);
  sf_command(f.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto frames = static_cast<sf_count_t>(sound.frames());
  if (sf_writef_float(f.get(), sound.samples.data(), frames) != frames)
    throw std::runtime_error(path.string() + ": " + sf_strerror(f.get()));
}

std::string writeLongStereo(const std::filesystem::path& path, int frames, int format) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
  // The ramp counts samples, not frames: the left channel gets 0, 2/64, 4/64 and the right 1/64,
  // 3/64, 5/64, so each channel repeats after 32 frames.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 64) / 64.0f;
  writeSoundFile(path, SoundFile{2, 48000, format, std::move(samples)});
  return path.string();
}

SoundFile readSoundFile(const std::filesystem::path& path) {
  SF_INFO info{};
  File f = open(path, SFM_READ, info);
  SoundFile sound;
  sound.channels = info.channels;
  sound.sampleRate = info.samplerate;
  sound.format = info.format;
  // A FLAC file whose stream header gives no length (one never closed, or of no frames) is
  // counted by libsndfile as SF_COUNT_MAX frames: it is read to its end, a block at a time.
  if (info.frames == SF_COUNT_MAX) {
    constexpr sf_count_t kBlock = 4096;
    std::vector<float> block(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(info.channels));
    sf_count_t got = 0;
    // `got` counts frames, so the last, shorter block adds only got * channels floats and none of
    // the block's stale tail.
    while ((got = sf_readf_float(f.get(), block.data(), kBlock)) > 0)
      sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + got * info.channels);
    return sound;
  }
  sound.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f.get(), sound.samples.data(), info.frames);
  if (got != info.frames)
    throw std::runtime_error(path.string() + ": read " + std::to_string(got) + " of " +
                             std::to_string(info.frames) + " frames: " + sf_strerror(f.get()));
  return sound;
}

std::vector<UnreadableSound> makeUnreadableSounds(const std::filesystem::path& dir) {
  std::filesystem::create_directory(dir / "folder");
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // paths are returned.
  std::ofstream(dir / "notes.wav") << "these are words, not samples\n";
  return {
      {"missing file", (dir / "missing.wav").string()},
      {"directory", (dir / "folder").string()},
      {"not a sound file", (dir / "notes.wav").string()},
  };
}

}  // namespace al_test
