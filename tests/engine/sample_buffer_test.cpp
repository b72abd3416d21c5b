// SampleBuffer conversions, speech masks, masking and RMS level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "engine/audio/sample_buffer.h"
#include "engine/chains/filter_text.h"

namespace quorlen {
namespace {

using testing::engine;
using testing::one_dim;

// Wraps samples as one-channel audio at 48 kHz. The width is in bytes and is only recorded:
// samples stay int32_t and are not checked against it, so the caller passes values that fit.
DecodedAudio mono(std::vector<int32_t> samples, int width) {
  DecodedAudio a;
  a.frame_rate = 48000;
  a.sample_width = width;
  a.channels = 1;
  a.samples = std::move(samples);
  return a;
}

// int -> float -> int: the scale per width and the exact way back.
TEST(SampleBufferConversion, IntegerRoundTripTable) {
  struct Case {
    int width;
    int32_t in;
    double as_float;
    int32_t back;
  };
  // A float has 24 significant bits, so 4-byte samples can come back changed: near 123456789 the
  // step is 8, which gives 123456792. The largest int32_t rounds up to 2147483648, reads as 1.0
  // and is clipped to the maximum on the way back.
  const Case cases[] = {
      {2, -32768, -1.0, -32768},
      {2, 32767, 0.999969482421875, 32767},
      {2, 0, 0.0, 0},
      {2, -1, -1.0 / 32768, -1},
      {1, -128, -1.0, -128},
      {1, 127, 127.0 / 128, 127},
      {1, -5, -5.0 / 128, -5},
      {4, 123456789, 123456792.0 / 2147483648.0, 123456792},
      {4, std::numeric_limits<int32_t>::min(), -1.0, std::numeric_limits<int32_t>::min()},
      {4, std::numeric_limits<int32_t>::max(), 1.0, std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " sample " + std::to_string(c.in));
    const DecodedAudio a = mono({c.in}, c.width);
    const SampleBuffer b = engine()._segment_to_float_array(a);
    ASSERT_EQ(b.shape, std::vector<std::size_t>{1});
    // Exact equality is right here, because dividing by a power of two adds no rounding beyond the
    // conversion to float.
    EXPECT_EQ(static_cast<double>(b.data[0]), c.as_float);
    const DecodedAudio back = engine()._float_array_to_segment(b, a);
    ASSERT_EQ(back.samples.size(), 1u);
    EXPECT_EQ(back.samples[0], c.back);
    EXPECT_EQ(back.sample_width, c.width);
    EXPECT_EQ(back.frame_rate, 48000);
  }
}

// Every 1- and 2-byte value survives the round trip.
TEST(SampleBufferConversion, NarrowWidthsRoundTripExactly) {
  for (int width : {1, 2}) {
    SCOPED_TRACE(width);
    // One past the largest sample: 128 for width 1 and 32768 for width 2. The half-open loop below
    // therefore runs from -128 to 127, or from -32768 to 32767.
    const int32_t max = 1 << (8 * width - 1);
    std::vector<int32_t> all;
    for (int32_t v = -max; v < max; ++v) all.push_back(v);
    const DecodedAudio a = mono(all, width);
    EXPECT_EQ(engine()._float_array_to_segment(engine()._segment_to_float_array(a), a).samples, all);
  }
}

// float -> int: clipping and truncation toward zero.
TEST(SampleBufferConversion, FloatToIntegerClipsAndTruncates) {
  struct Case {
    int width;
    float value;
    int64_t expected;
  };
  // The positive limit is one step short of full scale, so 1.0 clips to 32767 while -1.0 fits as
  // -32768. Truncation shows in 0.999 * 128 = 127.87, which gives 127, and in -0.01 * 128 = -1.28,
  // which gives -1 where rounding down would give -2.
  const Case cases[] = {
      {1, 1.0f, 127},     {2, 1.0f, 32767},          {4, 1.0f, 2147483647},
      {1, 7.5f, 127},     {2, 2.0f, 32767},          {4, 1e9f, 2147483647},
      {1, -1.0f, -128},   {2, -1.0f, -32768},        {4, -1.0f, -2147483648LL},
      {2, -3.0f, -32768}, {4, -1e9f, -2147483648LL}, {2, 0.99999f, 32767},
      {2, -0.00001f, 0},  {2, 0.5f, 16384},          {2, -0.25f, -8192},
      {1, 0.999f, 127},   {1, -0.01f, -1},           {2, 1.5e-5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " value " + std::to_string(c.value));
    const DecodedAudio ref = mono({0}, c.width);
    const DecodedAudio out = engine()._float_array_to_segment(one_dim({c.value}), ref);
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0], c.expected);
  }
}

// The default layout is {frames, channels}, in the interleaved order of the samples; passing true
// gives {channels, frames}, one channel after the other. The way back must accept the second
// layout and interleave it again.
TEST(SampleBufferConversion, StereoLayouts) {
  DecodedAudio st;
  st.frame_rate = 44100;
  st.sample_width = 2;
  st.channels = 2;
  st.samples = {16384, -16384, 8192, -8192, 0, 32767};

  const SampleBuffer fm = engine()._segment_to_float_array(st);
  EXPECT_EQ(fm.shape, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(fm.data, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 32767.0f / 32768}));

  const SampleBuffer cf = engine()._segment_to_float_array(st, true);
  EXPECT_EQ(cf.shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(cf.data, (std::vector<float>{0.5f, 0.25f, 0.0f, -0.5f, -0.25f, 32767.0f / 32768}));

  // With two frames and two channels the shape {2, 2} fits either layout. The expected samples
  // settle that rows are channels: read as frames, the result would start 16384, 8192.
  SampleBuffer lr;
  lr.shape = {2, 2};
  lr.data = {0.5f, 0.25f, -0.5f, -0.25f};  // rows L, R
  const DecodedAudio back = engine()._float_array_to_segment(lr, st);
  EXPECT_EQ(back.samples, (std::vector<int32_t>{16384, -16384, 8192, -8192}));
  EXPECT_EQ(back.channels, 2);
  EXPECT_EQ(back.frame_rate, 44100);

  EXPECT_EQ(engine()._float_array_to_segment(cf, st).samples, st.samples);
}

// Mono gets no channel axis even when channels come first: the shape is {3}, not {1, 3}.
TEST(SampleBufferConversion, ChannelsFirstOnMonoStaysOneDimensional) {
  const SampleBuffer b = engine()._segment_to_float_array(mono({1, 2, 3}, 2), true);
  EXPECT_EQ(b.shape, std::vector<std::size_t>{3});
}

// The reference is stereo, so a buffer without a channel axis is refused, and so is {3, 1}, where
// neither dimension is 2.
TEST(SampleBufferConversion, ShapeThatDoesNotFitTheReferenceFails) {
  DecodedAudio st = mono({0, 0, 0, 0}, 2);
  st.channels = 2;
  EXPECT_THROW(engine()._float_array_to_segment(one_dim({0.1f, 0.2f}), st), std::invalid_argument);
  SampleBuffer three_rows;
  three_rows.shape = {3, 1};
  three_rows.data = {0, 0, 0};
  EXPECT_THROW(engine()._float_array_to_segment(three_rows, st), std::invalid_argument);
}

// Lists the indices of the marked frames in ascending order, which marked_range relies on when it
// takes the first and last as the bounds.
std::vector<std::size_t> marked(const SpeechMask& m) {
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i]) idx.push_back(i);
  return idx;
}

// Returns [first, last] marked frame or {} when nothing is marked, after
// checking the marked frames are contiguous.
std::vector<std::size_t> marked_range(const SpeechMask& m) {
  const auto idx = marked(m);
  if (idx.empty()) return {};
  // Ascending distinct indices span exactly their count only when there is no gap: frames 0 and 3
  // span 4 but number 2. A gap fails the test, yet the range is still returned.
  EXPECT_EQ(idx.back() - idx.front() + 1, idx.size()) << "marked frames are not contiguous";
  return {idx.front(), idx.back()};
}

TEST(SpeechMask, RegionToFramesTable) {
  struct Case {
    const char* name;
    std::vector<SpeechRegion> regions;
    std::size_t n;
    int rate;
    std::vector<std::size_t> range;  // first and last marked frame, or empty
  };
  // Regions are in milliseconds with an exclusive end, so 20 ms at 48 kHz ends on frame 959. At
  // 44.1 kHz, 1 to 2 ms is 44.1 to 88.2, cut to frames 44 to 87. The unsorted regions overlap
  // between 30 and 31 ms, since the range check accepts no gap.
  const Case cases[] = {
      {"9 ms truncates to frame 431", {{9, 20}}, 48000, 48000, {431, 959}},
      {"whole seconds", {{1000, 2000}}, 48000 * 3, 48000, {48000, 95999}},
      {"end before start", {{20, 9}}, 48000, 48000, {}},
      {"empty region", {{10, 10}}, 48000, 48000, {}},
      {"start at n_samples", {{1000, 2000}}, 48000, 48000, {}},
      {"start beyond n_samples", {{1500, 2000}}, 48000, 48000, {}},
      {"cut at n_samples", {{500, 5000}}, 48000, 48000, {24000, 47999}},
      {"negative start clamps to 0", {{-50, 10}}, 48000, 48000, {0, 479}},
      {"all negative marks nothing", {{-50, -10}}, 48000, 48000, {}},
      {"overlapping regions add up", {{10, 30}, {20, 40}}, 48000, 48000, {480, 1919}},
      {"unsorted regions", {{30, 40}, {10, 31}}, 16000, 16000, {160, 639}},
      {"no regions", {}, 1000, 48000, {}},
      {"44.1 kHz", {{1, 2}}, 44100, 44100, {44, 87}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeechMask m = Quorlen::_regions_to_mask(c.regions, c.n, c.rate);
    ASSERT_EQ(m.size(), c.n);
    EXPECT_EQ(marked_range(m), c.range);
  }
}

// At 1000 Hz a frame lasts one millisecond, so each region marks a single frame. The indices are
// compared directly because marked_range would reject the gap.
TEST(SpeechMask, DisjointRegionsLeaveTheGapFalse) {
  const SpeechMask m = Quorlen::_regions_to_mask({{0, 1}, {3, 4}}, 100, 1000);
  EXPECT_EQ(marked(m), (std::vector<std::size_t>{0, 3}));
}

TEST(Masked, KeepsMarkedFramesInOrder) {
  const SpeechMask mask = {true, false, true, true, false};
  const SampleBuffer b = Quorlen::_masked(one_dim({1, 2, 3, 4, 5}), mask);
  EXPECT_EQ(b.shape, std::vector<std::size_t>{3});
  EXPECT_EQ(b.data, (std::vector<float>{1, 3, 4}));

  SampleBuffer cf;
  cf.shape = {2, 5};
  cf.data = {1, 2, 3, 4, 5, -1, -2, -3, -4, -5};
  // One mask entry stands for a frame across both rows, so the same columns are kept in each and
  // the channels stay aligned.
  const SampleBuffer m2 = Quorlen::_masked(cf, mask);
  EXPECT_EQ(m2.shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(m2.data, (std::vector<float>{1, 3, 4, -1, -3, -4}));

  SpeechMask inverted;
  for (bool v : mask) inverted.push_back(!v);
  EXPECT_EQ(Quorlen::_masked(cf, inverted).data, (std::vector<float>{2, 5, -2, -5}));
}

// Nothing kept is a valid result, not an error: the frame count becomes 0 while the channel axis
// of a two-row buffer stays. The level of such a buffer is the floor, -60 unless the second
// argument says otherwise.
TEST(Masked, EmptyMaskGivesEmptyBufferAtTheFloor) {
  const SpeechMask none = Quorlen::_regions_to_mask({}, 4, 1000);
  const SampleBuffer b1 = Quorlen::_masked(one_dim({1, 2, 3, 4}), none);
  EXPECT_EQ(b1.shape, std::vector<std::size_t>{0});
  EXPECT_EQ(Quorlen::_measure_rms_db(b1), -60.0);
  EXPECT_EQ(Quorlen::_measure_rms_db(b1, -80.0), -80.0);

  SampleBuffer cf;
  cf.shape = {2, 4};
  cf.data.assign(8, 0.5f);
  const SampleBuffer b2 = Quorlen::_masked(cf, none);
  EXPECT_EQ(b2.shape, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(Quorlen::_measure_rms_db(b2), -60.0);
}

TEST(Masked, LengthMismatchFails) {
  EXPECT_THROW(Quorlen::_masked(one_dim({1, 2, 3}), SpeechMask{true, false}), std::invalid_argument);
  SampleBuffer cf;
  cf.shape = {2, 3};
  cf.data.assign(6, 0.f);
  // The mask must match the frame count, here 3. Its length of 2 equals the number of channels, so
  // a check against the wrong dimension would let it through.
  EXPECT_THROW(Quorlen::_masked(cf, SpeechMask{true, true}), std::invalid_argument);
}

TEST(RmsLevel, KnownLevels) {
  // Zeros are not the floor: sqrt(1e-12) + 1e-12 is about -120 dB.
  EXPECT_NEAR(Quorlen::_measure_rms_db(one_dim(std::vector<float>(1000, 0.0f))), -119.99999, 1e-4);
  EXPECT_NEAR(Quorlen::_measure_rms_db(one_dim(std::vector<float>(1000, 1.0f))), 0.0, 1e-5);
  // The sign does not matter to the level: 20 * log10(0.5) is -6.0206.
  EXPECT_NEAR(Quorlen::_measure_rms_db(one_dim(std::vector<float>(1000, -0.5f))), -6.0206, 1e-4);
  // A full-scale sine is -3.0103 dB RMS, whatever the shape of the buffer.
  SampleBuffer two;
  two.shape = {2, 48000};
  two.data = testing::sine(1000, 1.0, 48000, 96000);
  EXPECT_NEAR(Quorlen::_measure_rms_db(two), -3.0103, 1e-3);
  // Long buffers keep their precision (pairwise summation).
  EXPECT_NEAR(Quorlen::_measure_rms_db(one_dim(std::vector<float>(20'000'000, 0.1f))), -20.0, 1e-3);
}

// The integer-side shortcuts of the processing chain give exactly what the
// float path they stand in for gives: every width and channel layout, with
// the extremes of each width, gains that clip, and masks with several runs.
TEST(IntegerShortcuts, MatchTheFloatPath) {
  struct Case {
    int width, channels, out_width;
    float factor;
  };
  // Unit gain is not a no-op at width 4: the float path rounds away low bits, so a shortcut that
  // left the samples untouched would differ. Factors such as 17.5 and -2 drive samples past full
  // scale, and the output width may be narrower or wider than the input.
  const Case cases[] = {{1, 1, 1, 1.0f},  {2, 1, 2, 0.37f},  {2, 2, 4, 3.1f},  {4, 1, 4, 1.0f},
                        {4, 2, 2, 17.5f}, {4, 3, 4, 0.001f}, {2, 2, 2, -2.0f}, {1, 2, 4, 8.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", channels " + std::to_string(c.channels) + ", to width " +
                 std::to_string(c.out_width) + ", factor " + std::to_string(c.factor));
    // Needs 64 bits: at width 4 this is 2147483648, which int32_t cannot hold, and it is doubled
    // below.
    const int64_t max = int64_t(1) << (8 * c.width - 1);
    const std::size_t frames = 60000;
    DecodedAudio a;
    a.frame_rate = 8000;
    a.sample_width = c.width;
    a.channels = c.channels;
    a.samples.resize(frames * static_cast<std::size_t>(c.channels));
    // The fixed start value makes the samples the same on each run, so a mismatch can be
    // reproduced. The unsigned multiplication may wrap, which is well defined.
    uint64_t state = 12345;
    for (auto& v : a.samples) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift leaves 53 bits, so the signed value is not negative and the remainder lies in 0
      // to 2 * max - 1. Subtracting max covers the width's whole range, -128 to 127 for one byte.
      v = static_cast<int32_t>(static_cast<int64_t>(state >> 11) % (2 * max) - max);
    }
    // These values sit in the first frames, ahead of the hole at frame 7, so the mask keeps the
    // extremes and they reach the masked comparisons too.
    a.samples[0] = static_cast<int32_t>(-max);
    a.samples[1] = static_cast<int32_t>(max - 1);
    a.samples[2] = 0;

    // The pattern marks frames 0 to 6 and 8 to 39999, then runs of 600 with gaps of 300 between
    // them. The final 300 frames are unmarked, so the last run ends before the data does.
    SpeechMask mask(frames, false);
    // A long run first (longer than one block of the block-wise reader),
    // then short ones.
    for (std::size_t i = 0; i < frames; ++i) mask[i] = i != 7 && (i < 40000 || (i / 300) % 3 != 1);

    // Masked copies, both layouts.
    const SampleBuffer cf = engine()._segment_to_float_array(a, /*channels_first=*/true);
    const SampleBuffer fm = engine()._segment_to_float_array(a, /*channels_first=*/false);
    const SampleBuffer masked_cf = masked_segment_floats(a, mask, true);
    const SampleBuffer expected_cf = Quorlen::_masked(cf, mask);
    EXPECT_EQ(masked_cf.shape, expected_cf.shape);
    EXPECT_EQ(masked_cf.data, expected_cf.data);
    const SampleBuffer masked_fm = masked_segment_floats(a, mask, false);
    // Built by hand from the interleaved floats, where frame i starts at i * channels, as a
    // reference that does not depend on the masking code.
    std::vector<float> expected_fm;
    for (std::size_t i = 0; i < frames; ++i)
      if (mask[i])
        for (int k = 0; k < c.channels; ++k) expected_fm.push_back(fm.data[i * c.channels + k]);
    EXPECT_EQ(masked_fm.data, expected_fm);
    // Their RMS level, taken without the copy: the same to the bit for this
    // mask, every frame, a run shorter than one pairwise leaf, and no frame.
    SpeechMask short_run(frames, false);
    for (std::size_t i = 1000; i < 1005; ++i) short_run[i] = true;
    for (const SpeechMask* m : {&mask, &short_run}) {
      for (const bool channels_first : {true, false}) {
        SCOPED_TRACE(channels_first);
        // Floating-point sums depend on the order of addition, so exact equality requires the
        // copy-free version to group its values just as the masked copy lays them out, for either
        // layout.
        EXPECT_EQ(masked_rms_level_db(a, *m, channels_first),
                  rms_level_db(masked_segment_floats(a, *m, channels_first)));
      }
    }
    EXPECT_EQ(masked_rms_level_db(a, SpeechMask(frames, true), true), rms_level_db(cf));
    // A floor other than the default shows that the argument is passed through.
    EXPECT_EQ(masked_rms_level_db(a, SpeechMask(frames, false), true, -75.0), -75.0);
    std::vector<float> blocks;
    // The callback's n counts frames, not floats, and so does the returned total. Blocks are
    // joined before comparing, so where the reader splits them is left open.
    const std::size_t handed = for_each_masked_block(a, mask, [&](const float* f, std::size_t n) {
      blocks.insert(blocks.end(), f, f + n * static_cast<std::size_t>(c.channels));
    });
    EXPECT_EQ(handed, expected_fm.size() / static_cast<std::size_t>(c.channels));
    EXPECT_EQ(blocks, expected_fm);

    // Peak.
    EXPECT_EQ(sample_peak_level_db(a), sample_peak_level_db(cf));

    // Gain in place, possibly to another width.
    SampleBuffer gained = cf;
    for (float& v : gained.data) v *= c.factor;
    // The copy differs from the source in width alone; the conversion takes its target format from
    // it.
    DecodedAudio reference = a;
    reference.sample_width = c.out_width;
    const DecodedAudio expected = engine()._float_array_to_segment(gained, reference);
    DecodedAudio rescaled = a;
    rescale_samples(rescaled, c.factor, c.out_width);
    EXPECT_EQ(rescaled.sample_width, c.out_width);
    EXPECT_EQ(rescaled.samples, expected.samples);
  }
}

// The first two calls fail on mask length and the third on the output width. Then the source width
// becomes 3 with a mask of matching length, leaving the width as the sole reason to refuse.
// Silence is no error: its peak is reported as -90.
TEST(IntegerShortcuts, RefuseWhatTheFloatPathRefuses) {
  DecodedAudio a = mono({1, 2, 3}, 2);
  EXPECT_THROW(masked_segment_floats(a, SpeechMask{true, false}, true), std::invalid_argument);
  EXPECT_THROW(masked_rms_level_db(a, SpeechMask{true, false}, true), std::invalid_argument);
  EXPECT_THROW(rescale_samples(a, 1.0f, 3), std::invalid_argument);
  a.sample_width = 3;
  EXPECT_THROW(masked_segment_floats(a, SpeechMask{true, true, true}, false), std::invalid_argument);
  EXPECT_THROW(masked_rms_level_db(a, SpeechMask{true, true, true}, false), std::invalid_argument);
  EXPECT_THROW(sample_peak_level_db(a), std::invalid_argument);
  EXPECT_EQ(sample_peak_level_db(mono({0, 0}, 2)), -90.0);
}

}  // namespace
}  // namespace quorlen
