// Whole-file loudness figures: the EBU Tech 3341 and 3342 meter cases
// (synthesised), exactness against one libebur128 meter, speech-gated
// loudness under a mask, and no-measurement cases.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/base/process_runner.h"
#include "engine/base/run_pieces.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/quorlen.h"

namespace quorlen {
namespace {

using testing::engine;
using testing::pcm16;
using testing::sine;

constexpr int RATE = 48000;

// Interleaved stereo float frames to 32-bit integer audio.
DecodedAudio stereo32(const std::vector<float>& left_right) {
  DecodedAudio a;
  a.frame_rate = RATE;
  a.sample_width = 4;
  a.channels = 2;
  a.samples.reserve(left_right.size());
  for (float v : left_right)
    a.samples.push_back(
        static_cast<int32_t>(std::clamp(std::llround(double(v) * 2147483648.0), -2147483648LL, 2147483647LL)));
  return a;
}

// 1 kHz sine sections, in phase on both channels, each at its peak level
// (dBFS) for its length (s); the phase runs on across sections.
struct Section {
  double dbfs;
  double seconds;
};
DecodedAudio tone_sections(const std::vector<Section>& sections) {
  std::vector<float> frames;
  std::size_t t = 0;
  for (const Section& s : sections) {
    const auto n = static_cast<std::size_t>(std::llround(s.seconds * RATE));
    const double amp = std::pow(10.0, s.dbfs / 20.0);
    for (std::size_t i = 0; i < n; ++i, ++t) {
      const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 1000.0 * double(t) / RATE));
      frames.push_back(v);
      frames.push_back(v);
    }
  }
  return stereo32(frames);
}

// `sections` repeated `times` times.
std::vector<Section> repeated(const std::vector<Section>& sections, int times) {
  std::vector<Section> out;
  for (int k = 0; k < times; ++k) out.insert(out.end(), sections.begin(), sections.end());
  return out;
}

// A sine at `fraction` of the rate, `amplitude` of full scale, starting at
// `phase_deg`, 1 s long with 10 ms linear fades in and out (Tech 3341 true
// peak cases).
DecodedAudio true_peak_signal(double fraction, double amplitude, double phase_deg) {
  const std::size_t n = RATE, fade = RATE / 100;
  std::vector<float> frames;
  for (std::size_t i = 0; i < n; ++i) {
    const double gain = std::min({1.0, double(i) / fade, double(n - 1 - i) / fade});
    const float v = static_cast<float>(
        gain * amplitude *
        std::sin(2.0 * std::numbers::pi * fraction * double(i) + phase_deg * std::numbers::pi / 180));
    frames.push_back(v);
    frames.push_back(v);
  }
  return stereo32(frames);
}

struct MeterCase {
  const char* name;
  DecodedAudio audio;
  double LoudnessStats::*figure;
  double expected;
  double below, above;  // tolerance: expected - below ... expected + above
  double seconds;       // the signal's length
};

TEST(LoudnessStats, Tech3341And3342Cases) {
  using S = LoudnessStats;
  const std::vector<MeterCase> cases = {
      {"3341-1 momentary", tone_sections({{-23, 20}}), &S::max_momentary_lufs, -23.0, 0.1, 0.1, 20.0},
      {"3341-1 short-term", tone_sections({{-23, 20}}), &S::max_short_term_lufs, -23.0, 0.1, 0.1, 20.0},
      {"3341-1 integrated", tone_sections({{-23, 20}}), &S::integrated_lufs, -23.0, 0.1, 0.1, 20.0},
      {"3341-2 momentary", tone_sections({{-33, 20}}), &S::max_momentary_lufs, -33.0, 0.1, 0.1, 20.0},
      {"3341-2 short-term", tone_sections({{-33, 20}}), &S::max_short_term_lufs, -33.0, 0.1, 0.1, 20.0},
      {"3341-2 integrated", tone_sections({{-33, 20}}), &S::integrated_lufs, -33.0, 0.1, 0.1, 20.0},
      {"3341-3", tone_sections({{-36, 10}, {-23, 60}, {-36, 10}}), &S::integrated_lufs, -23.0, 0.1, 0.1, 80.0},
      {"3341-4", tone_sections({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}), &S::integrated_lufs, -23.0,
       0.1, 0.1, 100.0},
      {"3341-5", tone_sections({{-26, 20}, {-20, 20.1}, {-26, 20}}), &S::integrated_lufs, -23.0, 0.1, 0.1, 60.1},
      // Read every 100 ms, the 3 s (and 400 ms) windows always hold one
      // whole period: a maximum above -23 means a window read too short.
      {"3341-9", tone_sections(repeated({{-20, 1.34}, {-30, 1.66}}, 5)), &S::max_short_term_lufs, -23.0, 0.1, 0.1,
       15.0},
      {"3341-12", tone_sections(repeated({{-20, 0.18}, {-30, 0.22}}, 25)), &S::max_momentary_lufs, -23.0, 0.1, 0.1,
       10.0},
      {"3341-15", true_peak_signal(1.0 / 4, 0.50, 0.0), &S::true_peak_dbtp, -6.0, 0.4, 0.2, 1.0},
      {"3341-16", true_peak_signal(1.0 / 4, 0.50, 45.0), &S::true_peak_dbtp, -6.0, 0.4, 0.2, 1.0},
      {"3341-17", true_peak_signal(1.0 / 6, 0.50, 60.0), &S::true_peak_dbtp, -6.0, 0.4, 0.2, 1.0},
      {"3341-18", true_peak_signal(1.0 / 8, 0.50, 67.5), &S::true_peak_dbtp, -6.0, 0.4, 0.2, 1.0},
      {"3341-19", true_peak_signal(1.0 / 4, 1.41, 45.0), &S::true_peak_dbtp, 3.0, 0.4, 0.2, 1.0},
      {"3342-1", tone_sections({{-20, 20}, {-30, 20}}), &S::loudness_range_lu, 10.0, 1.0, 1.0, 40.0},
      {"3342-2", tone_sections({{-20, 20}, {-15, 20}}), &S::loudness_range_lu, 5.0, 1.0, 1.0, 40.0},
      {"3342-3", tone_sections({{-40, 20}, {-20, 20}}), &S::loudness_range_lu, 20.0, 1.0, 1.0, 40.0},
      {"3342-4", tone_sections({{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}), &S::loudness_range_lu, 15.0,
       1.0, 1.0, 100.0},
  };
  for (const MeterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LoudnessStats stats = measure_loudness_stats(c.audio);
    const double value = stats.*c.figure;
    EXPECT_GE(value, c.expected - c.below);
    EXPECT_LE(value, c.expected + c.above);
    EXPECT_DOUBLE_EQ(stats.duration_s, c.seconds);
  }
}

// The sample peak reads the samples themselves: at fs/4 and 45 degrees they
// never reach the crest, 3 dB below the true peak.
TEST(LoudnessStats, SamplePeakAndTruePeakDiffer) {
  const LoudnessStats s = measure_loudness_stats(true_peak_signal(1.0 / 4, 0.50, 45.0));
  EXPECT_NEAR(s.sample_peak_dbfs, -9.0309, 0.01);  // 0.5 x sin(45 degrees)
  EXPECT_GT(s.true_peak_dbtp - s.sample_peak_dbfs, 2.5);
  const LoudnessStats calibration = measure_loudness_stats(tone_sections({{-18, 5}}));
  EXPECT_NEAR(calibration.integrated_lufs, -18.0, 0.1);
  EXPECT_NEAR(calibration.sample_peak_dbfs, -18.0, 0.01);
}

// Digital silence and audio too short for a window give -inf (no
// measurement) for every figure except the duration.
TEST(LoudnessStats, NothingMeasurableIsMinusInfinity) {
  struct Case {
    const char* name;
    DecodedAudio audio;
    bool peaks;      // the peaks are measurable
    bool momentary;  // one 400 ms window fits
    double seconds;  // the audio's length
  };
  const Case cases[] = {
      {"silence", pcm16(std::vector<float>(RATE * 5, 0.0f), RATE, 1), false, false, 5.0},
      {"empty", pcm16({}, RATE, 2), false, false, 0.0},
      {"300 ms tone", tone_sections({{-20, 0.3}}), true, false, 0.3},
      {"2 s tone", tone_sections({{-20, 2.0}}), true, true, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeechMask all(c.audio.frame_count(), true);
    const LoudnessStats s = measure_loudness_stats(c.audio, &all);
    EXPECT_EQ(std::isfinite(s.integrated_lufs), c.momentary);
    EXPECT_EQ(std::isfinite(s.speech_lufs), c.momentary);
    EXPECT_EQ(std::isfinite(s.max_momentary_lufs), c.momentary);
    EXPECT_EQ(std::isfinite(s.true_peak_dbtp), c.peaks);
    EXPECT_EQ(std::isfinite(s.sample_peak_dbfs), c.peaks);
    for (double v : {s.integrated_lufs, s.speech_lufs, s.max_momentary_lufs, s.true_peak_dbtp, s.sample_peak_dbfs})
      EXPECT_FALSE(std::isnan(v) || v == INFINITY);
    // No 3 s window: no short-term loudness and no range.
    EXPECT_TRUE(std::isinf(s.max_short_term_lufs) && s.max_short_term_lufs < 0);
    EXPECT_TRUE(std::isinf(s.loudness_range_lu) && s.loudness_range_lu < 0);
    EXPECT_DOUBLE_EQ(s.duration_s, c.seconds);
  }
}

// The speech loudness is the processing chain's speech measure: the masked
// frames through _measure_array_loudness, to the last bit; the programme
// loudness takes the pauses in as well.
TEST(LoudnessStats, SpeechLoudnessIsTheMaskedMeasure) {
  std::vector<float> frames = sine(700, 0.3, RATE, RATE * 6, 2);
  SpeechMask mask(RATE * 6, false);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    mask[i] = (i / (RATE / 2)) % 3 != 2;  // 1 s of "speech", 0.5 s of quieter pause
    if (!mask[i]) frames[2 * i] = frames[2 * i + 1] = frames[2 * i] * 0.1f;
  }
  for (int width : {2, 4}) {
    SCOPED_TRACE(width);
    DecodedAudio audio = width == 2 ? pcm16(frames, RATE, 2) : stereo32(frames);
    const LoudnessStats s = measure_loudness_stats(audio, &mask);
    const double reference =
        engine()._measure_array_loudness(Quorlen::_masked(engine()._segment_to_float_array(audio, true), mask), RATE,
                                         2);
    EXPECT_EQ(s.speech_lufs, reference);
    EXPECT_LT(s.integrated_lufs, s.speech_lufs - 0.5);
    EXPECT_TRUE(std::isinf(measure_loudness_stats(audio).speech_lufs));
  }
  const SpeechMask short_mask(10, true);
  EXPECT_THROW(measure_loudness_stats(pcm16(frames, RATE, 2), &short_mask), std::invalid_argument);
}

// A tone a channel whose level steps every 0.7 s (so that the loudness
// maxima fall between the 100 ms marks): 0.05 + step · (k mod steps) in the
// k-th 0.7 s, at frequency + spacing · channel.
struct SteppedTones {
  double step;
  std::size_t steps;
  double frequency, spacing;
};
FloatAudio stepped_tones(int rate, int channels, std::size_t frames, const SteppedTones& t) {
  const auto ch = static_cast<std::size_t>(channels);
  FloatAudio a;
  a.frame_rate = rate;
  a.channels = channels;
  a.samples.resize(frames * ch);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t k = 0; k < ch; ++k) {
      const double level =
          0.05 + t.step * static_cast<double>((i * 10 / (7 * static_cast<std::size_t>(rate))) % t.steps);
      a.samples[i * ch + k] =
          static_cast<float>(level * std::sin(2.0 * std::numbers::pi *
                                              (t.frequency + t.spacing * static_cast<double>(k)) * double(i) / rate));
    }
  return a;
}

// The figures equal, bit for bit, those of a single libebur128 meter in
// every mode read at each 100 ms mark (and the end), whichever meters the
// work is shared among: for a changing signal, lengths on and off the
// marks, one and two channels, a rate whose 100 ms is 4410 frames, a rate
// whose marks are not a whole number of frames apart, and a recording long
// enough for most short-term readings to be spared.
TEST(LoudnessStats, FiguresAreThoseOfOneMeterReadAtTheMarks) {
  struct Case {
    int rate, channels;
    double seconds;
  };
  for (const Case& c : {Case{48000, 2, 9.0}, Case{48000, 1, 7.34567}, Case{44100, 2, 5.05}, Case{48000, 2, 2.5},
                        Case{22222, 2, 12.3}, Case{48000, 1, 40.0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.seconds << " s");
    const auto n = static_cast<std::size_t>(c.seconds * c.rate);
    const auto ch = static_cast<std::size_t>(c.channels);
    const FloatAudio a = stepped_tones(c.rate, c.channels, n, {0.4, 4, 300.0, 170.0});
    const LoudnessStats s = measure_loudness_stats(a);

    ebur128_state* st = ebur128_init(static_cast<unsigned>(c.channels), static_cast<unsigned long>(c.rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK);
    ASSERT_NE(st, nullptr);
    double momentary = -INFINITY, short_term = -INFINITY;
    for (std::size_t done = 0, mark = 1; done < n; ++mark) {
      const std::size_t end = std::min(n, mark * static_cast<std::size_t>(c.rate) / 10);
      ASSERT_EQ(ebur128_add_frames_float(st, a.samples.data() + done * ch, end - done), EBUR128_SUCCESS);
      done = end;
      double v = 0;
      if (static_cast<double>(done) >= 0.4 * c.rate && ebur128_loudness_momentary(st, &v) == EBUR128_SUCCESS &&
          std::isfinite(v))
        momentary = std::max(momentary, v);
      if (static_cast<double>(done) >= 3.0 * c.rate && ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS &&
          std::isfinite(v))
        short_term = std::max(short_term, v);
    }
    double integrated = 0, range = 0;
    ASSERT_EQ(ebur128_loudness_global(st, &integrated), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_loudness_range(st, &range), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    EXPECT_EQ(s.max_momentary_lufs, momentary);
    EXPECT_EQ(s.max_short_term_lufs, short_term);
    EXPECT_EQ(s.integrated_lufs, integrated);
    if (c.seconds >= 3.0) {
      EXPECT_TRUE(std::isfinite(short_term));
      EXPECT_EQ(s.loudness_range_lu, range);
    } else {
      EXPECT_TRUE(std::isinf(s.max_short_term_lufs));
    }
  }
}

// The figures of audio arriving in blocks equal measure_loudness_stats's on
// the whole, field by field and bit for bit, however the audio is cut:
// blocks of one frame, uneven blocks, blocks on and across the 100 ms
// marks, a length off the marks, one or two channels; and nothing for no
// frames.
TEST(LoudnessStats, StreamGivesTheWholeAudiosFigures) {
  struct Case {
    int rate, channels;
    double seconds;
    std::vector<std::size_t> cuts;  // block sizes, repeated
  };
  const std::vector<Case> cases = {{48000, 2, 6.27, {4800}},   {48000, 1, 4.5, {1, 4799, 10000, 333}},
                                   {44100, 2, 3.3, {65536}},   {48000, 2, 0.3, {7}},
                                   {48000, 1, 9.0, {1 << 20}}, {32000, 1, 3.05, {3200, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.seconds << " s");
    const auto n = static_cast<std::size_t>(c.seconds * c.rate);
    const auto ch = static_cast<std::size_t>(c.channels);
    FloatAudio a = stepped_tones(c.rate, c.channels, n, {0.45, 3, 440.0, 1900.0});
    a.samples[n / 2 * ch] = 0.97f;  // a lone peak for the true and sample peaks
    const LoudnessStats whole = measure_loudness_stats(a);
    LoudnessStatsStream stream(c.channels, c.rate);
    for (std::size_t at = 0, k = 0; at < n; ++k) {
      const std::size_t count = std::min(c.cuts[k % c.cuts.size()], n - at);
      stream.add(a.samples.data() + at * ch, count);
      at += count;
    }
    const LoudnessStats streamed = stream.finish();
    const auto want = loudness_stats_fields(whole), got = loudness_stats_fields(streamed);
    for (std::size_t f = 0; f < want.size(); ++f) EXPECT_EQ(got[f].second, want[f].second) << want[f].first;
    EXPECT_EQ(std::isfinite(streamed.max_momentary_lufs), c.seconds >= 0.4);
    EXPECT_EQ(std::isfinite(streamed.max_short_term_lufs), c.seconds >= 3.0);
    EXPECT_THROW(stream.finish(), std::logic_error);
  }
  LoudnessStatsStream empty(2, 48000);
  const LoudnessStats none = empty.finish();
  EXPECT_TRUE(std::isinf(none.integrated_lufs) && std::isinf(none.max_momentary_lufs) &&
              std::isinf(none.true_peak_dbtp));
  EXPECT_EQ(none.duration_s, 0.0);
  EXPECT_THROW(LoudnessStatsStream(0, 48000), std::runtime_error);
}

// Other rates: the 100 ms reading marks and the meters follow the rate.
TEST(LoudnessStats, OtherRatesAndFileHelper) {
  testing::ScratchDir dir;
  for (int rate : {44100, 22050}) {
    SCOPED_TRACE(rate);
    const DecodedAudio a = pcm16(sine(1000, std::pow(10.0, -20.0 / 20), rate, rate * 4, 2), rate, 2);
    const LoudnessStats s = measure_loudness_stats(a);
    EXPECT_NEAR(s.integrated_lufs, -20.0, 0.1);
    EXPECT_NEAR(s.max_momentary_lufs, -20.0, 0.1);
    EXPECT_NEAR(s.max_short_term_lufs, -20.0, 0.1);
    EXPECT_NEAR(s.loudness_range_lu, 0.0, 0.1);
    EXPECT_DOUBLE_EQ(s.duration_s, 4.0);
    const std::string path = dir.file("tone.wav");
    write_wav(a, path);
    const LoudnessStats from_file = measure_file_loudness_stats(path);
    EXPECT_EQ(from_file.integrated_lufs, s.integrated_lufs);
    EXPECT_EQ(from_file.true_peak_dbtp, s.true_peak_dbtp);
  }
}

// The file's floats are measured in place of 4-byte integers only where a
// value reaches an end of the int32 range, however the integers are held
// (packed in three bytes, where only the lower end can be reached, or as
// 32-bit integers); 1- and 2-byte audio never takes them.
TEST(LoudnessStats, SourceFloatsAreTakenAtTheEndsOfTheRangeInEveryStorage) {
  const int32_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
  struct Case {
    bool packed;
    std::vector<int32_t> values;
    bool floats;
  };
  const Case cases[] = {
      {true, {0, 256, low, -256}, true},
      {true, {0x7FFFFF00, -0x7FFFFF00, 0, 512}, false},
      {false, {0, 1, high, 2}, true},
      {false, {3, low, 0, 0}, true},
      {false, {high - 1, low + 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    CompactAudio held;
    held.sample_width = 4;
    held.channels = 2;
    held.frame_rate = RATE;
    held.packed_24 = c.packed;
    held.append_wide(c.values.data(), c.values.size());
    ASSERT_EQ(held.storage(), c.packed ? CompactAudio::Storage::pcm24 : CompactAudio::Storage::int32);
    EXPECT_EQ(source_floats_may_be_measured(held.view()), c.floats) << c.values[0] << " " << c.values[2];
  }
  CompactAudio narrow;
  narrow.sample_width = 2;
  narrow.channels = 1;
  narrow.frame_rate = RATE;
  narrow.narrow = {-32768, 32767};
  EXPECT_FALSE(source_floats_may_be_measured(narrow.view()));
}

// Where the file's floats are measured (a float recording beyond full scale,
// whose integers are clipped), they give the same figures whether they are
// held in memory, in a store's file or in the memory a store falls back to,
// and the store's directory stays empty; a decoding that does not match the
// integers (another file) gives the integers' figures.
TEST(LoudnessStats, SourceFloatsGiveTheSameFiguresFromAStore) {
  testing::ScratchDir dir;
  const std::string files = dir.file("files");
  std::filesystem::create_directory(files);
  const std::string hot = dir.file("hot.wav"), other = dir.file("other.wav");
  run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=5:sample_rate=48000",
               "-af", "volume=24dB", "-ac", "2", "-c:a", "pcm_f32le", hot});
  run_process({"ffmpeg", "-v", "error", "-y", "-i", hot, "-t", "4", "-c:a", "pcm_f32le", other});
  const DecodedAudio held = decode_audio_file(hot);
  ASSERT_TRUE(source_floats_may_be_measured(held));
  SpeechMask mask(held.frame_count(), false);
  std::fill(mask.begin() + 24000, mask.begin() + 120000, true);
  FloatAudio floats;
  decode_audio_file_float(hot, floats);
  const auto want = loudness_stats_fields(measure_loudness_stats(floats, &mask));
  EXPECT_GT(measure_loudness_stats(floats).sample_peak_dbfs, 1.0);  // beyond full scale
  const auto integers = loudness_stats_fields(measure_loudness_stats(held, &mask));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::filesystem::path> dirs;
  };
  const Case cases[] = {
      {"in memory", hot, {}},
      {"in a store's file", hot, {files}},
      {"in a store's memory", hot, {dir.file("missing")}},
      {"another file, in a store's file", other, {files}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = loudness_stats_fields(measure_source_loudness_stats(pcm_view(held), c.path, &mask, c.dirs));
    const auto& expected = c.path == hot ? want : integers;
    for (std::size_t f = 0; f < want.size(); ++f) EXPECT_EQ(got[f].second, expected[f].second) << want[f].first;
    EXPECT_TRUE(std::filesystem::is_empty(files));
  }
}

// Work done for a job that has been cancelled stops at its checkpoints, on
// the helper threads too: a measurement does not run on to its end after
// the job was stopped, and the pieces of run_pieces serve the caller's job.
TEST(LoudnessStats, ACancelledJobsMeasurementStopsOnEveryThread) {
  FloatAudio a;
  a.frame_rate = 48000;
  a.channels = 2;
  a.samples.assign(std::size_t{30} * static_cast<std::size_t>(a.frame_rate) * static_cast<std::size_t>(a.channels),
                   0.1f);
  JobContext job;
  job.cancel();
  JobScope scope(job);
  EXPECT_THROW(measure_loudness_stats(a), OperationCancelled);

  std::atomic<int> stopped_helpers{0};
  EXPECT_THROW(run_pieces(3,
                          [&](int k) {
                            if (k == 0) return;
                            try {
                              throw_if_cancelled();
                            } catch (const OperationCancelled&) {
                              ++stopped_helpers;
                              throw;
                            }
                          }),
               OperationCancelled);
  EXPECT_EQ(stopped_helpers.load(), 2);
}

}  // namespace
}  // namespace quorlen
