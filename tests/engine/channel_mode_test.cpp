// The channel step on a stereo file whose channels carry different content
// at different levels: a sine on the left, the cosine of the same frequency
// at a tenth of its level on the right, so that each channel's share of a
// mixed result can be read off on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/wav_writer.h"
#include "engine/chains/channel_mode.h"

namespace {

using quorlen::DecodedAudio;

constexpr int RATE = 48000;
constexpr double FREQ = 500.0;  // whole cycles in the file
constexpr std::size_t FRAMES = 3 * RATE;
constexpr double LEFT_AMP = 0.5;
constexpr double RIGHT_AMP = 0.05;

double phase(std::size_t i) { return 2.0 * std::numbers::pi * FREQ * static_cast<double>(i) / RATE; }

// The amplitudes of the sine and the cosine part of channel `ch`.
std::pair<double, double> parts(const DecodedAudio& audio, int ch) {
  const double scale = std::ldexp(1.0, -(8 * audio.sample_width - 1));
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  double s = 0.0, k = 0.0;
  for (std::size_t i = 0; i < audio.frame_count(); ++i) {
    const double v = audio.samples[i * c + static_cast<std::size_t>(ch)] * scale;
    s += v * std::sin(phase(i));
    k += v * std::cos(phase(i));
  }
  const double n = static_cast<double>(audio.frame_count());
  return {2.0 * s / n, 2.0 * k / n};
}

DecodedAudio stereo_file(const quorlen::testing::ScratchDir& dir) {
  std::vector<float> frames(FRAMES * 2);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    frames[2 * i] = static_cast<float>(LEFT_AMP * std::sin(phase(i)));
    frames[2 * i + 1] = static_cast<float>(RIGHT_AMP * std::cos(phase(i)));
  }
  const std::string path = dir.file("interview.wav");
  quorlen::write_wav(quorlen::testing::pcm16(frames, RATE, 2), path);
  return quorlen::decode_audio_file(path);
}

struct ModeCase {
  const char* mode;
  int channels;   // of the result
  double sine;    // amplitude of the left content in the result's first channel
  double cosine;  // amplitude of the right content there
};

TEST(ChannelMode, EachModeGivesItsChannelsAndShares) {
  quorlen::testing::ScratchDir dir;
  const DecodedAudio input = stereo_file(dir);
  const ModeCase cases[] = {
      {"keep", 2, LEFT_AMP, 0.0},
      {"left", 1, LEFT_AMP, 0.0},
      {"right", 1, 0.0, RIGHT_AMP},
      {"mono", 1, LEFT_AMP / 2, RIGHT_AMP / 2},
      // the loud channel is brought down to the quiet one, then the mean
      {"dual_mono", 1, RIGHT_AMP / 2, RIGHT_AMP / 2},
      // the same, in both channels
      {"dual_centre", 2, RIGHT_AMP / 2, RIGHT_AMP / 2},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    DecodedAudio audio = input;
    quorlen::apply_channel_mode(audio, c.mode);
    ASSERT_EQ(audio.channels, c.channels);
    ASSERT_EQ(audio.frame_count(), FRAMES);
    EXPECT_EQ(audio.frame_rate, RATE);
    const auto [sine, cosine] = parts(audio, 0);
    EXPECT_NEAR(sine, c.sine, 0.01 * RIGHT_AMP);
    EXPECT_NEAR(cosine, c.cosine, 0.01 * RIGHT_AMP);
  }
  // The centred stereo is the levelled mono in both channels, sample for sample.
  DecodedAudio mono = input, centre = input;
  quorlen::apply_channel_mode(mono, "dual_mono");
  quorlen::apply_channel_mode(centre, "dual_centre");
  ASSERT_EQ(centre.samples.size(), 2 * mono.samples.size());
  bool same = true;
  for (std::size_t i = 0; i < FRAMES && same; ++i)
    same = centre.samples[2 * i] == mono.samples[i] && centre.samples[2 * i + 1] == mono.samples[i];
  EXPECT_TRUE(same);
  // The picked channels are the input's samples as they were.
  DecodedAudio right = input;
  quorlen::apply_channel_mode(right, "right");
  for (std::size_t i = 0; i < FRAMES; i += 997) ASSERT_EQ(right.samples[i], input.samples[2 * i + 1]) << i;
}

// 4-byte audio held packed in three bytes, or as 32-bit integers in a file
// read through a mapping, gives the values of the same audio as 32-bit
// integers in memory in every mode: a picked channel stays packed, a mean of
// channels (which may need the low byte) is held as 32-bit integers; audio
// in a file stays in one (a new one: the mapping is only read), and the
// pages it gives back as it goes read as before. The file's directory stays
// empty.
TEST(ChannelMode, EveryHoldingGivesTheValuesOfTheIntegers) {
  quorlen::testing::ScratchDir dir;
  const std::string files = dir.file("files");
  std::filesystem::create_directory(files);
  DecodedAudio wide = stereo_file(dir);
  for (int32_t& v : wide.samples) v = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
  wide.sample_width = 4;
  DecodedAudio low_bytes = wide;  // values a packed holder could not take
  for (std::size_t i = 0; i < low_bytes.samples.size(); ++i) low_bytes.samples[i] |= static_cast<int32_t>(i % 251 + 1);
  using Storage = quorlen::CompactAudio::Storage;
  struct Case {
    const char* mode;
    bool in_file;
    Storage storage;
  };
  const Case cases[] = {
      {"keep", false, Storage::pcm24}, {"left", false, Storage::pcm24},      {"right", false, Storage::pcm24},
      {"mono", false, Storage::int32}, {"dual_mono", false, Storage::int32}, {"dual_centre", false, Storage::int32},
      {"keep", true, Storage::int32},  {"left", true, Storage::int32},       {"right", true, Storage::int32},
      {"mono", true, Storage::int32},  {"dual_mono", true, Storage::int32},  {"dual_centre", true, Storage::int32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.in_file ? ", in a file" : ", packed"));
    const DecodedAudio& source = c.in_file ? low_bytes : wide;
    DecodedAudio want = source;
    quorlen::apply_channel_mode(want, c.mode);
    quorlen::CompactAudio held;
    held.sample_width = 4;
    held.channels = 2;
    held.frame_rate = RATE;
    if (c.in_file) {
      held.file_directories = {files};
      held.file = quorlen::SampleFile::create(held.file_directories);
      ASSERT_NE(held.file, nullptr);
    } else {
      held.packed_24 = true;
    }
    held.append_wide(source.samples.data(), source.samples.size());
    if (held.file) held.file->flush();
    ASSERT_EQ(held.storage(), c.in_file ? Storage::int32 : Storage::pcm24);
    quorlen::apply_channel_mode(held, c.mode);
    EXPECT_EQ(held.storage(), c.storage);
    EXPECT_EQ(held.file != nullptr, c.in_file);
    EXPECT_EQ(held.view().mapped, c.in_file);
    EXPECT_EQ(held.channels, want.channels);
    std::vector<int32_t> got;
    held.view().visit([&](const auto* v) { got.assign(v, v + held.sample_count()); });
    EXPECT_TRUE(got == want.samples);
    EXPECT_TRUE(std::filesystem::is_empty(files));
  }
}

TEST(ChannelMode, MonoInputIsKeptAndUnknownModesAreRefused) {
  quorlen::testing::ScratchDir dir;
  DecodedAudio stereo = stereo_file(dir);
  quorlen::apply_channel_mode(stereo, "left");
  const DecodedAudio mono = stereo;
  for (const char* mode : {"right", "mono", "dual_mono", "dual_centre"}) {
    DecodedAudio audio = mono;
    quorlen::apply_channel_mode(audio, mode);
    EXPECT_EQ(audio.samples, mono.samples) << mode;
  }
  for (const char* mode : {"Left", "stereo", ""}) {
    DecodedAudio audio = stereo_file(dir);
    EXPECT_THROW(quorlen::apply_channel_mode(audio, mode), std::invalid_argument) << mode;
  }
}

}  // namespace
