// Voice analysis: cutting at region boundaries, the rounding and clamping
// rules, the -inf fallbacks, and one end-to-end run on a synthesised
// recording checked against an independent BS.1770 measurement.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/chains/analysis.h"
#include "engine/quorlen.h"
#include "support/media_fixtures.h"
#include "support/scratch_dir.h"
#include "support/wav_bytes.h"

namespace {

using quorlen::DecodedAudio;
using quorlen::Quorlen;
using quorlen::SpeechRegion;
namespace va = quorlen::voice_analysis;
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- rounding

TEST(VoiceAnalysisRounding, TwoDecimalsTiesToEvenOnExactBinaryValue) {
  const struct {
    double in, out;
  } cases[] = {
      {0.125, 0.12},  // exact tie, even digit below
      {0.375, 0.38},  // exact tie, even digit above
      {0.005000000000000071, 0.01},
      {0.005, 0.01},  // 0.005 is stored slightly above the tie
      {0.015, 0.01},  // stored slightly below the tie
      {1.0 / 3.0, 0.33},
      {0.5, 0.5},
      {0.0, 0.0},
      {1.0, 1.0},
      {0.4, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(va::round_to_hundredths(c.in), c.out);
  }
}

TEST(VoiceAnalysisRounding, ClampTakesUpperBoundFirst) {
  EXPECT_EQ(va::clamp_amount(1.7), 1.0);
  EXPECT_EQ(va::clamp_amount(-0.2), 0.0);
  EXPECT_EQ(va::clamp_amount(0.25), 0.25);
  EXPECT_EQ(va::clamp_amount(std::nan("")), 1.0);
}

TEST(VoiceAnalysisRules, NoiseReductionFromSnr) {
  const struct {
    double speech, noise, expected;
  } cases[] = {
      {18.0, 0.0, 0.5}, {30.0, 0.0, 0.0},    {5.0, 0.0, 1.0},       {27.9, 0.0, 0.01},     {28.0, 0.0, 0.0},
      {8.0, 0.0, 1.0},  {-20.0, -38.0, 0.5}, {NEG_INF, -40.0, 0.3}, {-20.0, NEG_INF, 0.3}, {NEG_INF, NEG_INF, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speech " << c.speech << " noise " << c.noise);
    EXPECT_EQ(va::noise_reduction_amount(c.speech, c.noise), c.expected);
  }
}

TEST(VoiceAnalysisRules, CompressionFromCrestFactor) {
  const struct {
    bool has_speech;
    double peak, speech, expected;
  } cases[] = {
      {true, 14.0, 0.0, 0.5},   {true, 9.5, 0.0, 0.12},         {true, 26.0, 0.0, 1.0},
      {true, 20.0, 0.0, 1.0},   {true, 8.0, 0.0, 0.0},          {true, 3.0, 0.0, 0.0},
      {true, -3.0, -17.0, 0.5}, {true, -1.0, NEG_INF, 0.33},    {true, NEG_INF, NEG_INF, 0.33},
      {false, 0.0, -20.0, 0.4}, {false, NEG_INF, NEG_INF, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speech " << c.has_speech << " peak " << c.peak << " lufs " << c.speech);
    EXPECT_EQ(va::compression_amount(c.has_speech, c.peak, c.speech), c.expected);
  }
}

// ---------------------------------------------------------------- cutting

// 1000 frames per second, so that frame i starts at millisecond i and the
// first sample of a piece tells where it was cut.
DecodedAudio ramp_ms(int64_t total_ms) {
  DecodedAudio a;
  a.frame_rate = 1000;
  a.sample_width = 2;
  a.channels = 1;
  for (int64_t i = 0; i < total_ms; ++i) a.samples.push_back(static_cast<int32_t>(i));
  return a;
}

using Spans = std::vector<std::pair<int64_t, int64_t>>;

Spans spans_of(const std::vector<DecodedAudio>& pieces) {
  Spans out;
  for (const DecodedAudio& p : pieces) {
    if (p.samples.empty()) {
      out.emplace_back(-1, -1);
      continue;
    }
    out.emplace_back(p.samples.front(), p.samples.back() + 1);
  }
  return out;
}

TEST(VoiceAnalysisSplit, PiecesFollowRegionBoundaries) {
  const struct {
    const char* name;
    std::vector<SpeechRegion> regions;
    Spans speech, non_speech;
  } cases[] = {
      {"no speech", {}, {}, {{0, 1000}}},
      {"whole file", {{0, 1000}}, {{0, 1000}}, {}},
      {"touching regions", {{100, 300}, {300, 500}}, {{100, 300}, {300, 500}}, {{0, 100}, {500, 1000}}},
      {"gap and edges", {{100, 200}, {400, 500}}, {{100, 200}, {400, 500}}, {{0, 100}, {200, 400}, {500, 1000}}},
      {"unsorted and overlapping",
       {{400, 600}, {100, 200}, {500, 700}},
       {{100, 200}, {400, 500}, {500, 600}, {600, 700}},
       {{0, 100}, {200, 400}, {700, 1000}}},
      {"region at the end", {{900, 1000}}, {{900, 1000}}, {{0, 900}}},
  };
  const DecodedAudio audio = ramp_ms(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const va::SpeechPieces pieces = va::split_speech_pieces(audio, c.regions);
    EXPECT_EQ(spans_of(pieces.speech), c.speech);
    EXPECT_EQ(spans_of(pieces.non_speech), c.non_speech);
  }
}

TEST(VoiceAnalysisSplit, OneMillisecondPieceUsesHalfMillisecondMidpoint) {
  // Piece [10, 11) has midpoint 10.5: inside [10, 11), outside [11, 20).
  const va::SpeechPieces pieces = va::split_speech_pieces(ramp_ms(20), {{10, 11}});
  EXPECT_EQ(spans_of(pieces.speech), (Spans{{10, 11}}));
  EXPECT_EQ(spans_of(pieces.non_speech), (Spans{{0, 10}, {11, 20}}));
}

// ------------------------------------------------- with the real meter

double ebur128_lufs(const std::vector<float>& mono, int rate) {
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(ebur128_init(1, static_cast<unsigned long>(rate),
                                                                           EBUR128_MODE_I),
                                                              [](ebur128_state* s) { ebur128_destroy(&s); });
  if (!st) throw std::runtime_error("ebur128_init failed");
  ebur128_add_frames_float(st.get(), mono.data(), mono.size());
  double out = 0.0;
  ebur128_loudness_global(st.get(), &out);
  return out;
}

double peak_db(const std::vector<float>& mono) {
  float m = 0.0f;
  for (float v : mono) m = std::max(m, std::fabs(v));
  return 20.0 * std::log10(static_cast<double>(m));
}

// Independent expectation from the frames of speech and non-speech.
quorlen::VoiceSuggestions expected_from(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  std::vector<bool> in_speech(audio.samples.size(), false);
  for (const SpeechRegion& r : regions) {
    const auto a = static_cast<std::size_t>(r.start_ms * audio.frame_rate / 1000);
    const auto b = std::min(in_speech.size(), static_cast<std::size_t>(r.end_ms * audio.frame_rate / 1000));
    for (std::size_t i = a; i < b; ++i) in_speech[i] = true;
  }
  std::vector<float> speech, noise;
  for (std::size_t i = 0; i < audio.samples.size(); ++i)
    (in_speech[i] ? speech : noise).push_back(static_cast<float>(audio.samples[i]) / 32768.0f);
  const double s = speech.size() >= static_cast<std::size_t>(audio.frame_rate) * 4 / 10
                       ? ebur128_lufs(speech, audio.frame_rate)
                       : NEG_INF;
  const double n = noise.size() >= static_cast<std::size_t>(audio.frame_rate) * 4 / 10
                       ? ebur128_lufs(noise, audio.frame_rate)
                       : NEG_INF;
  quorlen::VoiceSuggestions e;
  e.nr_amount =
      (std::isinf(s) || std::isinf(n)) ? 0.3 : std::round(std::clamp((28.0 - (s - n)) / 20.0, 0.0, 1.0) * 100) / 100;
  const double crest = std::isinf(s) ? 12.0 : peak_db(speech) - s;
  e.comp_amount = speech.empty() ? 0.4 : std::round(std::clamp((crest - 8.0) / 12.0, 0.0, 1.0) * 100) / 100;
  return e;
}

// A 1 kHz tone with sparse loud clicks (high crest factor) over
// white noise at a lower level, 16-bit mono at 16 kHz.
DecodedAudio tone_with_clicks_and_noise(int seconds, double tone_amp, double noise_amp, unsigned seed) {
  DecodedAudio a;
  a.frame_rate = 16000;
  a.sample_width = 2;
  a.channels = 1;
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise_amp);
  const int n = seconds * a.frame_rate;
  for (int i = 0; i < n; ++i) {
    double v = tone_amp * std::sin(2.0 * M_PI * 1000.0 * i / a.frame_rate) + gauss(rng);
    if (i % 4000 == 2000) v = 0.9;
    a.samples.push_back(static_cast<int32_t>(std::lround(std::clamp(v, -1.0, 0.99) * 32767)));
  }
  return a;
}

class VoiceAnalysisEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<Quorlen>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  static std::unique_ptr<Quorlen> engine_;
};
std::unique_ptr<Quorlen> VoiceAnalysisEngine::engine_;

TEST_F(VoiceAnalysisEngine, FallbacksWhenPiecesCannotBeMeasured) {
  const DecodedAudio audio = tone_with_clicks_and_noise(3, 0.0, 0.01, 1);
  const struct {
    const char* name;
    std::vector<SpeechRegion> regions;
    double nr, comp;
  } cases[] = {
      {"no speech", {}, 0.3, 0.4},
      {"speech under 400 ms", {{1000, 1399}}, 0.3, 0.33},
      {"two short regions totalling 390 ms", {{500, 700}, {2000, 2190}}, 0.3, 0.33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quorlen::VoiceSuggestions s = va::suggest_settings(va::split_speech_pieces(audio, c.regions));
    EXPECT_EQ(s.nr_amount, c.nr);
    EXPECT_EQ(s.comp_amount, c.comp);
    EXPECT_EQ(s.eq_amount, 0.4);
  }
}

TEST_F(VoiceAnalysisEngine, MeasuredPiecesMatchIndependentMeter) {
  const DecodedAudio audio = tone_with_clicks_and_noise(6, 0.2, 0.01, 2);
  const std::vector<std::vector<SpeechRegion>> region_sets = {
      {{0, 6000}},                   // whole file: no noise measurement
      {{1000, 2500}, {3500, 5000}},  // two regions with noise around
      {{1000, 3000}, {3000, 4500}},  // touching regions
  };
  for (const auto& regions : region_sets) {
    SCOPED_TRACE(::testing::Message() << regions.size() << " regions from " << regions.front().start_ms);
    const quorlen::VoiceSuggestions got = va::suggest_settings(va::split_speech_pieces(audio, regions));
    const quorlen::VoiceSuggestions want = expected_from(audio, regions);
    EXPECT_NEAR(got.nr_amount, want.nr_amount, 0.0100001);
    EXPECT_NEAR(got.comp_amount, want.comp_amount, 0.0100001);
    if (regions.size() == 1)
      EXPECT_EQ(got.nr_amount, 0.3);  // no non-speech piece
    else
      EXPECT_NE(got.nr_amount, 0.3);
    EXPECT_GT(got.comp_amount, 0.0);  // the clicks give a crest factor above 8 dB
    EXPECT_LT(got.comp_amount, 1.0);
  }
}

TEST_F(VoiceAnalysisEngine, InPlaceMeasuresEqualTheCutPieces) {
  // analyze_voice measures the recording in place; the figures must be
  // those of the cut pieces, also for stereo at a rate whose last
  // millisecond is partial and for pieces shorter than a meter block.
  DecodedAudio mono = quorlen::resample(tone_with_clicks_and_noise(5, 0.2, 0.02, 3), 44100);
  mono.samples.resize(mono.samples.size() - 7);
  DecodedAudio two;
  two.frame_rate = mono.frame_rate;
  two.sample_width = mono.sample_width;
  two.channels = 2;
  for (const int32_t v : mono.samples) {
    two.samples.push_back(v);
    two.samples.push_back(v / 3);
  }
  const std::vector<std::vector<SpeechRegion>> region_sets = {
      {}, {{0, 5000}}, {{100, 2300}, {2300, 2700}, {4100, 4990}}, {{1000, 1399}}, {{3000, 9000}}};
  for (const DecodedAudio* audio : {&mono, &two}) {
    for (const auto& regions : region_sets) {
      SCOPED_TRACE(::testing::Message() << audio->channels << " channels, " << regions.size() << " regions");
      const va::SpeechPieces pieces = va::split_speech_pieces(*audio, regions);
      const va::PieceMeasures m = va::measure_speech_pieces(*audio, regions);
      EXPECT_EQ(m.has_speech, !pieces.speech.empty());
      EXPECT_DOUBLE_EQ(m.speech_lufs, engine_->_measure_loudness(pieces.speech));
      EXPECT_DOUBLE_EQ(m.noise_lufs, engine_->_measure_loudness(pieces.non_speech));
      if (m.has_speech) {
        EXPECT_EQ(m.speech_peak_dbfs, quorlen::peak_dbfs(quorlen::concat(pieces.speech)));
      }
      const quorlen::VoiceSuggestions cut = va::suggest_settings(pieces);
      const quorlen::VoiceSuggestions in_place = va::suggestions_from(m);
      EXPECT_EQ(in_place.nr_amount, cut.nr_amount);
      EXPECT_EQ(in_place.comp_amount, cut.comp_amount);
    }
  }
}

TEST_F(VoiceAnalysisEngine, FileReadInBlocksGivesTheWholeRecordingsRegionsAndMeasures) {
  // The file is read block by block and never held whole (measured as its
  // regions settle, or in a second pass): regions and measures must be
  // those of the recording decoded whole, bit for bit, at 16 kHz (no
  // resampling), at 48 kHz stereo, at 44.1 kHz with a partial last
  // millisecond, from an MP3, and with the second pass.
  quorlen::testing::ScratchDir dir;
  const std::string voice = dir / "voice.wav";
  quorlen::testing::run_tool({"espeak-ng", "-s", "160", "-w", voice,
                              "Good evening. The council met today to discuss the new bridge over the river."});
  const std::string noisy = dir / "noisy.wav";
  // The sentence over and over with pauses, over pink noise, 150 s long:
  // several of the detector's batches, so that stretches are measured while
  // the rest is still read.
  quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-y", "-i", voice, "-f", "lavfi", "-i",
                              "anoisesrc=d=150:c=pink:a=0.01:r=22050", "-filter_complex",
                              "[0]apad=pad_dur=3,aloop=loop=-1:size=200000[v];[v][1]amix=inputs=2:duration=shortest",
                              "-ar", "22050", "-ac", "1", noisy});
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"mono_16k.wav", {"-ar", "16000", "-ac", "1"}},
               {"stereo_48k.wav", {"-ar", "48000", "-ac", "2", "-af", "pan=stereo|c0=c0|c1=0.4*c0"}},
               {"mono_44k_odd.wav", {"-ar", "44100", "-ac", "1", "-af", "atrim=end_sample=5543217"}},
               {"stereo.mp3", {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}},
               // A long silent end in eight channels: more audio than is held
               // while no region settles, so the file is read a second time.
               {"eight_channels_silent_end.wav", {"-ar", "48000", "-ac", "8", "-af", "apad=pad_dur=60"}}};
  const quorlen::SpeechDetection detection = engine_->speech_detection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-i", noisy};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(path);
    quorlen::testing::run_tool(argv);
    const DecodedAudio audio = quorlen::decode_audio_file(path);
    const std::vector<SpeechRegion> regions = engine_->_detect_speech(audio);
    ASSERT_GE(regions.size(), 2u);
    quorlen::SpeechRegionStream stream(detection);
    quorlen::decode_audio_file_blocks(path, [&](const DecodedAudio& block, int64_t) { stream.add(block); });
    EXPECT_EQ(stream.finish(), regions);
    const va::PieceMeasures want = va::measure_speech_pieces(audio, regions);
    const va::PieceMeasures got = va::measure_file(detection, path);
    EXPECT_EQ(got.has_speech, want.has_speech);
    EXPECT_EQ(got.speech_lufs, want.speech_lufs);
    EXPECT_EQ(got.noise_lufs, want.noise_lufs);
    EXPECT_EQ(got.speech_peak_dbfs, want.speech_peak_dbfs);
    EXPECT_TRUE(std::isfinite(got.speech_lufs) && std::isfinite(got.noise_lufs));
  }
}

TEST_F(VoiceAnalysisEngine, EndToEndOnSynthesisedSpeechWithNoise) {
  quorlen::testing::ScratchDir dir;
  const std::string voice = dir / "voice.wav";
  quorlen::testing::run_tool(
      {"espeak-ng", "-s", "150", "-w", voice, "The quick brown fox jumps over the lazy dog near the river bank."});
  const DecodedAudio spoken = quorlen::resample(quorlen::to_mono(quorlen::decode_audio_file(voice)), 16000);
  ASSERT_EQ(spoken.sample_width, 2);

  // 1.5 s pause, the sentence, 2 s pause, the sentence, 1.5 s pause; white
  // noise about 20 dB under the voice throughout.
  DecodedAudio rec;
  rec.frame_rate = 16000;
  rec.sample_width = 2;
  rec.channels = 1;
  const auto pause = [&](double s) { rec.samples.insert(rec.samples.end(), static_cast<std::size_t>(s * 16000), 0); };
  pause(1.5);
  rec.samples.insert(rec.samples.end(), spoken.samples.begin(), spoken.samples.end());
  pause(2.0);
  rec.samples.insert(rec.samples.end(), spoken.samples.begin(), spoken.samples.end());
  pause(1.5);
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 0.01 * 32768);
  std::vector<int16_t> pcm;
  for (int32_t& s : rec.samples) {
    s = static_cast<int32_t>(std::clamp<double>(std::lround(s * 0.8 + gauss(rng)), -32768, 32767));
    pcm.push_back(static_cast<int16_t>(s));
  }
  const std::string path = dir / "recording.wav";
  quorlen::testing::write_wav16(path, pcm, 16000, 1);

  const quorlen::VoiceSuggestions got = engine_->analyze_voice(path);
  const auto regions = engine_->_detect_speech(quorlen::decode_audio_file(path));
  ASSERT_FALSE(regions.empty()) << "no speech found in the synthesised recording";
  const quorlen::VoiceSuggestions want = expected_from(rec, regions);

  EXPECT_NEAR(got.nr_amount, want.nr_amount, 0.0100001);
  EXPECT_NEAR(got.comp_amount, want.comp_amount, 0.0100001);
  EXPECT_EQ(got.eq_amount, 0.4);
  // Speech and pauses were both measured: neither fallback applies.
  EXPECT_GT(got.nr_amount, 0.0);
  EXPECT_LT(got.nr_amount, 1.0);
  EXPECT_NE(got.nr_amount, 0.3);
  for (double v : {got.nr_amount, got.comp_amount}) EXPECT_EQ(v, std::round(v * 100) / 100);
}

}  // namespace
