// Integrated loudness: the -inf rules, layouts and EBU Tech 3341 cases 1-5.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "audio_test_support.h"
#include "engine/audio/pcm.h"
#include "engine/loudness/loudness.h"

namespace quorlen {
namespace {

using testing::engine;
using testing::one_dim;
using testing::pcm16;
using testing::sine;

// Feeds synthesised sines and silence to the engine's array measure, to its piece-list measure and
// to a block-fed meter. Expected values come either from a level worked out beforehand or from a
// second route over the same samples, so the tests comparing two routes prove agreement and leave
// absolute level to the sine cases. Signals start as one mono vector, which goes in
// one-dimensional, as equal rows, interleaved or as 16-bit pieces. The shortest signals sit on
// either side of one 400 ms block, the least that yields a finite value.
constexpr int RATE = 48000;

// Channels-first buffer of `channels` equal rows.
SampleBuffer channels_first(const std::vector<float>& mono, int channels) {
  SampleBuffer b;
  b.shape = {static_cast<std::size_t>(channels), mono.size()};
  // Rows follow one another whole, so sample i of channel k lies at k * mono.size() + i: {a, b}
  // for two channels becomes a, b, a, b with shape {2, 2}.
  for (int k = 0; k < channels; ++k) b.data.insert(b.data.end(), mono.begin(), mono.end());
  return b;
}

// Divides by 20 because the result scales amplitude, not power: -20 dB gives 0.1.
double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

// 0.4 s at 48 kHz is 19200 frames, so 19199 hold no complete block. The finite value is -23
// because a sine's mean square lies 3.01 dB below its peak level.
TEST(ArrayLoudness, BlockBoundaryAt48k) {
  const double below = engine()._measure_array_loudness(one_dim(sine(1000, 0.1, RATE, 19199)), RATE, 1);
  EXPECT_TRUE(std::isinf(below) && below < 0);
  const double at = engine()._measure_array_loudness(one_dim(sine(1000, 0.1, RATE, 19200)), RATE, 1);
  EXPECT_TRUE(std::isfinite(at));
  EXPECT_NEAR(at, -23.0, 0.05);  // a 1 kHz sine at -20 dBFS in one channel
}

TEST(ArrayLoudness, BlockBoundaryPerRate) {
  for (int rate : {16000, 44100}) {
    SCOPED_TRACE(rate);
    // Gives 6400 frames at 16 kHz and 17640 at 44.1 kHz; a block length fixed in frames would fail
    // at one of the rates.
    const std::size_t block = static_cast<std::size_t>(0.4 * rate);
    EXPECT_TRUE(std::isinf(engine()._measure_array_loudness(one_dim(sine(500, 0.3, rate, block - 1)), rate, 1)));
    EXPECT_TRUE(std::isfinite(engine()._measure_array_loudness(one_dim(sine(500, 0.3, rate, block)), rate, 1)));
  }
}

TEST(ArrayLoudness, DigitalSilenceIsMinusInfinity) {
  // Two seconds hold many whole blocks, so the infinity here comes from the level and not from a
  // short buffer.
  const double mono = engine()._measure_array_loudness(one_dim(std::vector<float>(RATE * 2, 0.0f)), RATE, 1);
  EXPECT_TRUE(std::isinf(mono) && mono < 0);
  const double stereo =
      engine()._measure_array_loudness(channels_first(std::vector<float>(RATE * 2, 0.0f), 2), RATE, 2);
  EXPECT_TRUE(std::isinf(stereo) && stereo < 0);
}

TEST(ArrayLoudness, NonFiniteSamplesAreNoMeasurement) {
  auto s = sine(1000, 0.5, RATE, RATE);
  s[100] = std::nanf("");
  // isinf is false for NaN, so this also fails if the one bad sample leaks through as a NaN
  // result.
  EXPECT_TRUE(std::isinf(engine()._measure_array_loudness(one_dim(s), RATE, 1)));
}

TEST(ArrayLoudness, OneDimensionalBufferWithTwoChannelsIsOneChannel) {
  const auto s = sine(1000, 0.25, RATE, RATE * 2);
  const double as_mono = engine()._measure_array_loudness(one_dim(s), RATE, 1);
  // The buffer's shape outranks the channel count passed: the samples must not be split into
  // pairs.
  EXPECT_DOUBLE_EQ(engine()._measure_array_loudness(one_dim(s), RATE, 2), as_mono);
}

TEST(ArrayLoudness, ChannelsFirstStereoIsMeasuredFrameByFrame) {
  const auto s = sine(1000, 0.25, RATE, RATE * 2);
  const double mono = engine()._measure_array_loudness(one_dim(s), RATE, 1);
  const double stereo = engine()._measure_array_loudness(channels_first(s, 2), RATE, 2);
  // Two equal channels sum their energies: +3.01 LU over one channel. Read as
  // one long channel it would equal the mono value instead.
  EXPECT_NEAR(stereo - mono, 3.0103, 0.01);

  // Left loud, right silent: each frame's pair together, not one channel.
  SampleBuffer lr;
  lr.shape = {2, s.size()};
  lr.data = s;
  // The zeros form the second row, a silent right channel that adds no energy to the sum.
  lr.data.resize(2 * s.size(), 0.0f);
  EXPECT_NEAR(engine()._measure_array_loudness(lr, RATE, 2), mono, 0.01);
}

// The block-fed meter gives the whole buffer's value exactly, however the
// frames are split, for one and for two channels.
TEST(ArrayLoudness, MeterFedInBlocksEqualsTheWholeBuffer) {
  // The level switches between 0.2 and 1.0 of the sine every 7919 frames, which keeps the changes
  // off the 100 ms steps of 4800 frames.
  auto s = sine(997, 0.3, RATE, RATE * 5);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] *= static_cast<float>(0.2 + 0.8 * ((i / 7919) % 2));
  for (int channels : {1, 2}) {
    std::vector<float> frames;
    for (float v : s)
      for (int k = 0; k < channels; ++k) frames.push_back(k == 0 ? v : 0.5f * v);
    const std::size_t n = s.size();
    const double whole = frame_major_loudness(frames.data(), n, channels, RATE);
    LoudnessMeter meter(channels, RATE);
    std::size_t pos = 0, step = 1;
    while (pos < n) {
      // Clips the last block to what is left: after eleven blocks 132854 of the 240000 frames are
      // in, so 107146 are taken instead of 265720.
      const std::size_t take = std::min(step, n - pos);
      meter.add(frames.data() + pos * channels, take);
      pos += take;
      step = step * 3 + 1;  // 1, 4, 13, ... frames: blocks across every boundary
    }
    EXPECT_EQ(meter.integrated(), whole) << channels << " channels";
    // Two infinities would compare equal above, so this makes sure that a real level was measured.
    EXPECT_GT(whole, -30.0);
  }
  EXPECT_THROW(LoudnessMeter(0, RATE), std::runtime_error);
}

TEST(PieceLoudness, EmptyListIsMinusInfinity) { EXPECT_TRUE(std::isinf(engine()._measure_loudness({}))); }

TEST(PieceLoudness, FourHundredMillisecondBoundary) {
  // Pieces of 199 + 200 ms and 200 + 200 ms at 48 kHz stereo.
  auto piece = [](int ms) { return pcm16(sine(1000, 0.3, RATE, RATE / 1000 * ms, 2), RATE, 2); };
  const double short_total = engine()._measure_loudness({piece(199), piece(200)});
  EXPECT_TRUE(std::isinf(short_total) && short_total < 0);
  // Neither 9600-frame piece fills a block alone; a finite result needs the meter to run on across
  // the join. The first pair totals 19152 frames, 48 too few.
  const double enough = engine()._measure_loudness({piece(200), piece(200)});
  EXPECT_TRUE(std::isfinite(enough));
}

// The pieces differ in pitch, level and length, so measuring each alone and averaging would miss
// the blocks that straddle the join.
TEST(PieceLoudness, MatchesTheConcatenatedBuffer) {
  const DecodedAudio a = pcm16(sine(440, 0.2, RATE, RATE, 2), RATE, 2);
  const DecodedAudio b = pcm16(sine(880, 0.05, RATE, RATE / 2, 2), RATE, 2);
  const DecodedAudio joined = concat({a, b});
  const double pieces = engine()._measure_loudness({a, b});
  const double whole = engine()._measure_array_loudness(engine()._segment_to_float_array(joined, true), RATE, 2);
  EXPECT_DOUBLE_EQ(pieces, whole);
}

TEST(PieceLoudness, DigitalSilenceAndMixedFormats) {
  DecodedAudio silence = pcm16(std::vector<float>(RATE, 0.0f), RATE, 1);
  EXPECT_TRUE(std::isinf(engine()._measure_loudness({silence})));
  DecodedAudio other = silence;
  // Only the rate differs from the first piece, so the throw can have no other cause.
  other.frame_rate = 44100;
  EXPECT_THROW(engine()._measure_loudness({silence, other}), AudioFileError);
}

// EBU Tech 3341, cases 1 to 5: 1 kHz stereo sine sections at the given
// peak levels (dBFS) and durations (s); each expected within 0.1 LU.
TEST(Tech3341, Cases1To5) {
  struct Section {
    double dbfs;
    double seconds;
  };
  struct Case {
    const char* name;
    std::vector<Section> sections;
    double expected;
  };
  // Two equal channels add back the 3.01 dB between a sine's peak and mean square, so -23 dBFS
  // reads -23. In case 3 the ungated mean is about -24.2, which puts the relative gate near -34.2
  // and drops the -36 sections. In case 4 the -72 sections fall under the absolute gate at -70.
  // Case 5 keeps all its sections, whose energies average to -23.
  const Case cases[] = {
      {"case 1", {{-23, 20}}, -23.0},
      {"case 2", {{-33, 20}}, -33.0},
      {"case 3", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0},
      {"case 4", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23.0},
      {"case 5", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mono;
    std::size_t phase = 0;  // continuous phase across sections
    for (const Section& s : c.sections) {
      // Rounds because a product such as 20.1 * 48000 may land just under a whole number, where
      // truncation would lose a frame.
      const auto n = static_cast<std::size_t>(std::llround(s.seconds * RATE));
      const double amp = db_to_amp(s.dbfs);
      for (std::size_t i = 0; i < n; ++i, ++phase)
        mono.push_back(static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 1000.0 * double(phase) / RATE)));
    }
    const double lufs = engine()._measure_array_loudness(channels_first(mono, 2), RATE, 2);
    EXPECT_NEAR(lufs, c.expected, 0.1);
  }
}

}  // namespace
}  // namespace quorlen
