/*
 * Checks the sound file helpers by round trips: samples are written to a temporary directory, read
 * back and compared with what went in. Float formats must return the same bits, integer formats
 * may differ by one step of their scale, and samples beyond full scale must stop at its ends. The
 * last test covers the refusals, each raised at a different stage of writing or reading.
 */
#include "tests/support/SoundFile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/TempDir.h"

namespace al_test {
namespace {

// Two channels that differ, with values a float file must keep as they are: beyond full
// scale, negative zero, the smallest normal and subnormal numbers.
SoundFile stereoTestSound(int format) {
  SoundFile s;
  s.channels = 2;
  s.sampleRate = 44100;
  s.format = format;
  const std::vector<float> left = makeSine(440.0, 44100.0, 999, 0.8);
  const std::vector<float> right = makeSine(1234.5, 44100.0, 999, 0.3, 1.0);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Left before right in each pass gives the interleaved order: frame i lies at samples 2i and
    // 2i + 1.
    s.samples.push_back(left[i]);
    s.samples.push_back(right[i]);
  }
  return s;
}

TEST(SoundFile, FloatFilesKeepEverySampleBitForBit) {
  const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_FLOAT,
                         SF_FORMAT_WAV | SF_FORMAT_DOUBLE};
  TempDir dir;
  for (int format : formats) {
    SCOPED_TRACE(format);
    SoundFile s = stereoTestSound(format);
    // Six more samples are three more stereo frames, which is why 999 frames become the 1002
    // expected below.
    for (float special : {1.75f, -3.0f, -0.0f, 1.17549435e-38f, 1e-45f, 0.0f}) s.samples.push_back(special);
    writeSoundFile(dir.file("float.snd"), s);
    const SoundFile back = readSoundFile(dir.file("float.snd"));
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sampleRate, 44100);
    EXPECT_EQ(back.format, format);
    // Stops here on a wrong length, since the loop below indexes both vectors by the size of the
    // first.
    ASSERT_EQ(back.frames(), 1002u);
    // Comparing bits tells -0.0 from 0.0, which a float comparison would call equal.
    for (std::size_t i = 0; i < s.samples.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back.samples[i]), std::bit_cast<std::uint32_t>(s.samples[i])) << i;
  }
}

TEST(SoundFile, IntegerFilesRoundWithinOneQuantisationStep) {
  const struct {
    int format;
    int bits;
  } cases[] = {
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const SoundFile s = stereoTestSound(c.format);
    writeSoundFile(dir.file("int.snd"), s);
    const SoundFile back = readSoundFile(dir.file("int.snd"));
    EXPECT_EQ(back.format, c.format);
    ASSERT_EQ(back.samples.size(), s.samples.size());
    // One step of the integer scale: libsndfile scales by 2^(bits-1) - 1 on writing and by
    // 2^(bits-1) on reading, so the error may reach a whole step rather than half of one.
    const double step = std::ldexp(1.0, 1 - c.bits);
    // For 16 bits the step is 2^-15, about 0.00003; for 24 bits it is 2^-23.
    for (std::size_t i = 0; i < s.samples.size(); ++i) ASSERT_NEAR(back.samples[i], s.samples[i], step) << i;
    EXPECT_EQ(back.channel(1).size(), 999u);
    // Frame 10 of channel 1 is sample 10 * 2 + 1 = 21, so this also checks the index arithmetic of
    // `at`.
    EXPECT_NEAR(back.at(10, 1), s.at(10, 1), step);
  }
}

TEST(SoundFile, IntegerFilesClipInsteadOfWrapping) {
  TempDir dir;
  SoundFile s;
  s.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  s.samples = {1.5f, -1.5f, 1.0f, -1.0f};
  writeSoundFile(dir.file("clip.wav"), s);
  const SoundFile back = readSoundFile(dir.file("clip.wav"));
  // Sixteen bits reach from -32768 to 32767 and reading divides by 32768, so the top falls one
  // step short of 1 while the bottom is exactly -1.
  const float top = 32767.0f / 32768.0f;
  EXPECT_EQ(back.samples, (std::vector<float>{top, -1.0f, top, -1.0f}));
}

TEST(SoundFile, ReportsWhatCannotBeWrittenOrRead) {
  TempDir dir;
  SoundFile ragged;
  ragged.channels = 2;
  // Three samples cannot fill frames of two, so this is refused before a file is opened.
  ragged.samples = {0.1f, 0.2f, 0.3f};
  EXPECT_THROW(writeSoundFile(dir.file("ragged.wav"), ragged), std::invalid_argument);

  SoundFile floatFlac;
  // FLAC stores integers only, so the format check refuses this; the single mono sample is a whole
  // frame and passes the check before it.
  floatFlac.format = SF_FORMAT_FLAC | SF_FORMAT_FLOAT;
  floatFlac.samples = {0.0f};
  EXPECT_THROW(writeSoundFile(dir.file("f.flac"), floatFlac), std::runtime_error);

  EXPECT_THROW(readSoundFile(dir.file("missing.wav")), std::runtime_error);
  // An empty mono sound in the default format passes both checks, so the exception has to come
  // from opening a file in a folder that does not exist.
  EXPECT_THROW(writeSoundFile(dir.file("no-such-dir/x.wav"), SoundFile{}), std::runtime_error);
}

}  // namespace
}  // namespace al_test
