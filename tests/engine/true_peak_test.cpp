// True-peak envelope, the QC meter in pieces, the limiter's gain curve, and
// the delivered samples, against libebur128 on the same data.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/audio/frame_store.h"
#include "engine/chains/delivery.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/peak_limiter.h"
#include "engine/loudness/true_peak.h"
#include "support/scratch_dir.h"

namespace quorlen {
namespace {

constexpr int RATE = 48000;

// Speech-like test audio: a few tones near Nyquist and in the voice band,
// noise bursts, and an abrupt loud start.
FloatAudio test_audio(std::size_t frames, int channels, unsigned seed) {
  FloatAudio a;
  a.frame_rate = RATE;
  a.channels = channels;
  a.samples.resize(frames * static_cast<std::size_t>(channels));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double burst = (i / 4800) % 3 == 0 ? 1.0 : 0.1;
    for (int k = 0; k < channels; ++k) {
      const double v = 0.3 * std::sin(2 * std::numbers::pi * (11000 + 40 * k) * t) +
                       0.25 * std::sin(2 * std::numbers::pi * 180 * t + k) + burst * noise(rng);
      a.samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(k)] = static_cast<float>(v);
    }
  }
  a.samples[0] = 0.9f;  // the meter reads the points before a loud first sample too
  return a;
}

// libebur128's true peak of the whole buffer in one meter (linear).
double reference_true_peak(const std::vector<float>& interleaved, int channels) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), RATE, EBUR128_MODE_TRUE_PEAK);
  EXPECT_NE(st, nullptr);
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  EXPECT_EQ(ebur128_add_frames_float(st, interleaved.data(), frames), EBUR128_SUCCESS);
  double peak = 0.0;
  for (int k = 0; k < channels; ++k) {
    double p = 0.0;
    ebur128_true_peak(st, static_cast<unsigned>(k), &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  return peak;
}

TEST(TruePeak, EnvelopeAndPiecewiseMeterReadWhatTheWholeFileMeterReads) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    // Long enough to be measured in several pieces.
    const FloatAudio a = test_audio(std::size_t(3) << 18, channels, 7);
    const double want = reference_true_peak(a.samples, channels);
    const std::vector<float> env = true_peak_envelope(a);
    ASSERT_EQ(env.size(), a.frame_count());
    // Float against double arithmetic: the same filter reads the same peak.
    EXPECT_NEAR(envelope_max(env), want, want * 1e-5);
    // The envelope is at least the sample magnitude and above it between
    // samples for the near-Nyquist tone.
    double above = 0;
    for (std::size_t i = 0; i < env.size(); ++i) {
      for (int k = 0; k < channels; ++k) ASSERT_GE(env[i], std::fabs(a.samples[i * channels + k]));
      above += env[i] > std::fabs(a.samples[i * channels]) * 1.01f;
    }
    EXPECT_GT(above, env.size() / 4.0);

    const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
      std::copy_n(a.samples.data() + first * channels, count * channels, out);
    };
    EXPECT_EQ(max_true_peak(source, a.frame_count(), channels, RATE), want);

    // Measured only on the stretches the delivery's envelope test lets
    // through, the same reading; every stretch, the same; none, nothing.
    const BlockEnvelope blocks(a);
    const TruePeakTest candidates = true_peak_candidates(blocks, 0.0);
    std::size_t refused = 0;
    for (std::size_t f = 0; f < a.frame_count(); f += TRUE_PEAK_STRETCH)
      refused += !candidates(f, std::min(TRUE_PEAK_STRETCH, a.frame_count() - f));
    EXPECT_GT(refused, a.frame_count() / TRUE_PEAK_STRETCH / 2);
    EXPECT_EQ(max_true_peak(source, a.frame_count(), channels, RATE, candidates), want);
    EXPECT_EQ(max_true_peak(source, a.frame_count(), channels, RATE, [](std::size_t, std::size_t) { return true; }),
              want);
    EXPECT_EQ(max_true_peak(source, a.frame_count(), channels, RATE, [](std::size_t, std::size_t) { return false; }),
              0.0);
  }
}

TEST(TruePeak, EbuTech3341SinesReadSixDecibelsBelowFullScale) {
  // Cases 15-18: sines of half full scale at fs/4, fs/6, fs/8 with phases
  // that put the samples off the crests; true peak -6.0 +0.2/-0.4 dBTP.
  struct Case {
    double divisor, phase_deg, amplitude, want_db;
  };
  for (const Case c : {Case{4, 0, 0.5, -6.0}, Case{4, 45, 0.5, -6.0}, Case{6, 60, 0.5, -6.0}, Case{8, 67.5, 0.5, -6.0},
                       Case{4, 45, 1.41, 3.0}}) {
    SCOPED_TRACE(c.divisor);
    FloatAudio a;
    a.frame_rate = RATE;
    a.channels = 1;
    const int fade = RATE / 100;  // 10 ms in and out
    for (int i = 0; i < RATE; ++i) {
      const double ramp = std::min({1.0, double(i) / fade, double(RATE - 1 - i) / fade});
      a.samples.push_back(static_cast<float>(
          ramp * c.amplitude * std::sin(2 * std::numbers::pi * i / c.divisor + c.phase_deg * std::numbers::pi / 180)));
    }
    const double db = 20 * std::log10(envelope_max(true_peak_envelope(a)));
    EXPECT_LE(db, c.want_db + 0.2);
    EXPECT_GE(db, c.want_db - 0.4);
  }
}

TEST(LimiterCurve, KeepsTheEnvelopeUnderTheCeilingSmoothlyAndOnlyWhereNeeded) {
  const FloatAudio a = test_audio(RATE * 2, 2, 3);
  const std::vector<float> env = true_peak_envelope(a);
  const double peak = envelope_max(env);
  std::vector<float> curve;
  // Nothing to do: no curve.
  EXPECT_FALSE(limiter_gain_curve(env, 1.0, peak * 1.001, RATE, curve));
  EXPECT_TRUE(curve.empty());

  for (const double gain : {1.0, 2.0, 8.0}) {
    SCOPED_TRACE(gain);
    const double ceiling = 0.5;
    ASSERT_TRUE(limiter_gain_curve(env, gain, ceiling, RATE, curve));
    ASSERT_EQ(curve.size(), env.size());
    float smallest = 1.0f;
    for (std::size_t i = 0; i < env.size(); ++i) {
      ASSERT_GT(curve[i], 0.0f);
      ASSERT_LE(curve[i], 1.0f);
      smallest = std::min(smallest, curve[i]);
      // Every frame within the interpolation filter's reach gets no more
      // gain than the frame needs.
      for (std::size_t j = i >= TRUE_PEAK_REACH ? i - TRUE_PEAK_REACH : 0;
           j < std::min(env.size(), i + TRUE_PEAK_REACH + 1); ++j)
        ASSERT_LE(env[i] * gain * curve[j], ceiling * (1 + 1e-6)) << i << " " << j;
    }
    EXPECT_LT(smallest, ceiling / (peak * gain) * 1.0001);
    // No jumps: the attack bends in over at least 1.5 ms.
    for (std::size_t i = 1; i < curve.size(); ++i)
      ASSERT_LE(std::fabs(curve[i] - curve[i - 1]), (1.0f - smallest) / 30.0f + 1e-6f) << i;
  }
}

// The envelope held by blocks gives true_peak_envelope's values, block
// maxima and whole maximum (also where the maxima are worked out while the
// audio arrives), and the limiter the same curve from it, for lengths on,
// off and below a block and with one loud stretch only.
TEST(LimiterCurve, EnvelopeHeldByBlocksGivesTheWholeEnvelopesValuesAndCurve) {
  constexpr std::size_t B = BlockEnvelope::BLOCK;
  for (const std::size_t frames : {std::size_t{0}, std::size_t{100}, 3 * B, 70 * B + 17}) {
    for (const int channels : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, " << channels << " channels");
      FloatAudio a;
      a.frame_rate = RATE;
      a.channels = channels;
      if (frames > 0) a = test_audio(frames, channels, 7);
      // Quiet but for one loud stretch in the middle, so that most blocks
      // need no reduction.
      for (std::size_t i = 0; i < a.samples.size(); ++i)
        if (i / static_cast<std::size_t>(channels) < frames / 2 ||
            i / static_cast<std::size_t>(channels) > frames / 2 + 3000)
          a.samples[i] *= 0.05f;
      const std::vector<float> whole = true_peak_envelope(a);
      const BlockEnvelope blocked(a);
      {
        // The maxima worked out while the audio arrives in uneven pieces
        // (only the frames known so far, zeros where the rest will come),
        // then the rest: the same maxima.
        // The same with only the frames still to be read held.
        FloatAudio arriving = a;
        std::fill(arriving.samples.begin(), arriving.samples.end(), 0.0f);
        std::vector<float> leading, from_window;
        const std::size_t c = static_cast<std::size_t>(channels);
        for (std::size_t known = 0; known < frames;) {
          known = std::min(frames, known + 1 + known % 5 * 1777);
          std::copy_n(a.samples.begin(), known * c, arriving.samples.begin());
          settled_block_maxima(arriving, known, leading);
          if (!leading.empty()) {
            ASSERT_LE(leading.size() * B + TRUE_PEAK_REACH, known);
          }
          const std::size_t from = settled_block_maxima_reads_from(from_window.size());
          ASSERT_LE(from, known);
          const std::vector<float> window(a.samples.begin() + static_cast<std::ptrdiff_t>(from * c),
                                          a.samples.begin() + static_cast<std::ptrdiff_t>(known * c));
          settled_block_maxima(window.data(), from, channels, known, from_window);
          ASSERT_EQ(from_window, leading) << known;
        }
        if (frames > 2 * B) {
          EXPECT_GE(leading.size(), frames / B - 1);
        }
        const BlockEnvelope finished(a, leading);
        ASSERT_EQ(finished.blocks(), blocked.blocks());
        for (std::size_t b = 0; b < blocked.blocks(); ++b) {
          ASSERT_EQ(finished.block_max(b), blocked.block_max(b)) << b;
        }
        EXPECT_EQ(finished.max(), blocked.max());
        // Read back from a file, with and without the maxima settled on
        // arrival: the same maxima and values.
        testing::ScratchDir dir;
        FrameStore store(channels, RATE, {dir.path()});
        ASSERT_FALSE(store.directory().empty());
        store.append(a.samples.data(), frames);
        store.finish();
        const BlockEnvelope stored(store), stored_leading(store, from_window);
        std::vector<float> want(B), got(B);
        for (const BlockEnvelope* e : {&stored, &stored_leading}) {
          ASSERT_EQ(e->blocks(), blocked.blocks());
          EXPECT_EQ(e->max(), blocked.max());
          for (std::size_t b = 0; b < blocked.blocks(); ++b) {
            ASSERT_EQ(e->block_max(b), blocked.block_max(b)) << b;
            blocked.block_values(b, want.data());
            e->block_values(b, got.data());
            ASSERT_EQ(got, want) << b;
          }
        }
      }
      ASSERT_EQ(blocked.frames(), frames);
      ASSERT_EQ(blocked.blocks(), (frames + B - 1) / B);
      EXPECT_EQ(blocked.max(), envelope_max(whole));
      std::vector<float> values(B);
      for (std::size_t b = 0; b < blocked.blocks(); ++b) {
        blocked.block_values(b, values.data());
        const std::size_t len = std::min(B, frames - b * B);
        ASSERT_TRUE(std::equal(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(len),
                               whole.begin() + static_cast<std::ptrdiff_t>(b * B)))
            << b;
        EXPECT_EQ(blocked.block_max(b),
                  *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(len)));
      }
      bool any_limited = false;
      for (const double ceiling : {0.3, 0.9, 10.0}) {
        std::vector<float> from_whole, from_blocks = {1.0f};
        const bool limited = limiter_gain_curve(whole, 1.5, ceiling, RATE, from_whole);
        EXPECT_EQ(limiter_gain_curve(blocked, 1.5, ceiling, RATE, from_blocks), limited) << ceiling;
        EXPECT_EQ(from_blocks, from_whole) << ceiling;
        any_limited = any_limited || limited;
        // Held by blocks (starting from a curve of another length): the
        // same value at every frame, read one by one and in stretches that
        // cross blocks, and only the blocks with a reduction held.
        GainCurve held;
        EXPECT_EQ(limiter_gain_curve(blocked, 1.5, 0.01, RATE, held), frames > 0);
        EXPECT_EQ(limiter_gain_curve(blocked, 1.5, ceiling, RATE, held), limited) << ceiling;
        EXPECT_EQ(held.empty(), from_whole.empty()) << ceiling;
        if (!limited) {
          EXPECT_EQ(held.held_blocks(), 0u);
          continue;
        }
        ASSERT_EQ(held.frames(), frames);
        std::size_t reducing_blocks = 0;
        for (std::size_t b = 0; b * B < frames; ++b) {
          const auto first = from_whole.begin() + static_cast<std::ptrdiff_t>(b * B);
          const auto last = from_whole.begin() + static_cast<std::ptrdiff_t>(std::min(frames, b * B + B));
          const bool reducing = std::any_of(first, last, [](float v) { return v != 1.0f; });
          reducing_blocks += reducing ? 1 : 0;
          EXPECT_EQ(held.holds(b), reducing) << b;
        }
        EXPECT_EQ(held.held_blocks(), reducing_blocks);
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(held.at(i), from_whole[i]) << i;
        for (const std::size_t stretch : {std::size_t{1}, std::size_t{1000}, B + 3}) {
          std::vector<float> read(stretch);
          for (std::size_t first = 0; first < frames; first += stretch) {
            const std::size_t count = std::min(stretch, frames - first);
            held.values(first, count, read.data());
            ASSERT_TRUE(std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(count),
                                   from_whole.begin() + static_cast<std::ptrdiff_t>(first)))
                << first;
          }
        }
      }
      EXPECT_EQ(any_limited, frames > 0);
    }
  }
}

// Loud throughout (every block reduced) and loud for one stretch only (a
// curve holding a few blocks, the rest reading 1), read in stretches that
// cross the curve's blocks.
TEST(DeliveredSamples, RoundToTwentyFourBitsAndMeterWithinTheCeiling) {
  for (const bool one_stretch : {false, true}) {
    SCOPED_TRACE(one_stretch);
    // (The release back to exactly 1 takes about a second: 12 blocks.)
    FloatAudio a = test_audio(one_stretch ? 40 * GainCurve::BLOCK + 5 : RATE, 1, 5);
    if (one_stretch)
      for (std::size_t i = 0; i < a.samples.size(); ++i)
        if (i < 9 * GainCurve::BLOCK || i > 9 * GainCurve::BLOCK + 2000) a.samples[i] *= 0.05f;
    const std::vector<float> env = true_peak_envelope(a);
    const double ceiling_dbtp = -1.0;
    std::vector<float> curve;
    const double gain = 3.0;
    const double ceiling = std::pow(10.0, (ceiling_dbtp - LIMITER_MARGIN_DB) / 20);
    ASSERT_TRUE(limiter_gain_curve(env, gain, ceiling, RATE, curve));
    GainCurve held;
    ASSERT_TRUE(limiter_gain_curve(BlockEnvelope(a), gain, ceiling, RATE, held));
    if (one_stretch) {
      EXPECT_LT(held.held_blocks(), 20u);
    } else {
      EXPECT_EQ(held.held_blocks(), (a.frame_count() + GainCurve::BLOCK - 1) / GainCurve::BLOCK);
    }
    // A smooth curve's values take about half their floats' bytes.
    EXPECT_LT(held.held_bytes(), held.held_blocks() * GainCurve::BLOCK * sizeof(float) * 6 / 10);
    const DeliveredSamples s(a, gain, held);
    std::vector<int32_t> ints(a.samples.size());
    std::vector<float> floats(a.samples.size());
    constexpr std::size_t STRETCH = 3000;
    for (std::size_t first = 0; first < a.frame_count(); first += STRETCH) {
      const std::size_t count = std::min(STRETCH, a.frame_count() - first);
      s.integers(first, count, ints.data() + first);
      s.floats(first, count, floats.data() + first);
    }
    for (std::size_t i = 0; i < ints.size(); ++i) {
      ASSERT_EQ(floats[i], static_cast<float>(ints[i]) / 8388608.0f);
      ASSERT_EQ(ints[i], static_cast<int32_t>(
                             std::nearbyint(a.samples[i] * (static_cast<float>(gain) * curve[i]) * 8388608.0f)));
    }
    EXPECT_LE(20 * std::log10(reference_true_peak(floats, 1)), ceiling_dbtp);
  }
}

}  // namespace
}  // namespace quorlen
