// Speech detection: parity with the model distribution on the fixture,
// concurrency and time lines (the timestamp routine alone:
// speech_timestamps_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/audio/resample.h"
#include "engine/speech/speech_detector.h"

namespace quorlen {
namespace {

using testing::engine;
using testing::shared_fixture;
using Span = SpeechDetector::Span;

// Runs the engine's speech detector on one recorded fixture and compares each stage with stored
// references: window probabilities, then sample spans, then millisecond regions. The fixture is
// decoded once and shared, so the tests differ only in how they feed it in: as floats, as
// integers, from several threads or as 48 kHz stereo. The other tests cover construction, input
// without speech and a refused rate. These spans are sample positions at 16 kHz, so 16 units make
// one millisecond.
const std::vector<Span> FIXTURE_SPANS = {
    {15904, 54240}, {56352, 88032}, {98336, 152544}, {175648, 186848}, {188448, 212448}};

std::vector<double> fixture_probabilities() { return testing::vad_fixture_probabilities(); }

// Decoding happens on the first call; later calls, from other threads too, get a reference to the
// same object, which lives until the program ends.
const DecodedAudio& fixture_audio() {
  static const DecodedAudio audio = decode_audio_file(shared_fixture("vad/speech16k.wav"));
  return audio;
}

SampleBuffer fixture_samples() { return engine()._segment_to_float_array(fixture_audio()); }

TEST(SpeechEngine, ConstructionDefaultsAndMissingModel) {
  const Quorlen q;
  EXPECT_EQ(q.vad_threshold, 0.5);
  EXPECT_EQ(q.vad_sample_rate, 16000);
  testing::ScratchDir empty;
  try {
    Quorlen bad(0.5, 16000, empty.path());
    // Reached only if the constructor returns, so a missing model has to fail at construction and
    // not at the first detection.
    ADD_FAILURE() << "constructed without a model";
  } catch (const std::runtime_error& e) {
    // The message must contain the model directory's path, so that the user can tell where the
    // model was looked for.
    EXPECT_NE(std::string(e.what()).find(empty.file("models/silero-vad")), std::string::npos) << e.what();
  }
  // A model file that is not TorchScript.
  std::filesystem::create_directories(empty.file("models/silero-vad"));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // constructor below runs.
  std::ofstream(empty.file("models/silero-vad/silero_vad.jit")) << "not a model";
  EXPECT_THROW(Quorlen(0.5, 16000, empty.path()), std::runtime_error);
}

TEST(SpeechFixture, WindowProbabilitiesMatchTheDistribution) {
  const SampleBuffer s = fixture_samples();
  // With windows of 512 samples this is 443 whole windows and 242 samples over; the partial one
  // counts too, hence the 444 probabilities below.
  ASSERT_EQ(s.size(), 227058u);
  const std::vector<double> expected = fixture_probabilities();
  const std::vector<float> got = engine().speech_detector().window_probabilities(s.data.data(), s.size());
  ASSERT_EQ(expected.size(), 444u);
  ASSERT_EQ(got.size(), expected.size());
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
  EXPECT_LT(worst, 1e-5);
}

TEST(SpeechFixture, IntegerInputGivesTheSameProbabilities) {
  const SampleBuffer s = fixture_samples();
  const auto& det = engine().speech_detector();
  const DecodedAudio& a = fixture_audio();
  // Compared without tolerance: dividing the integers by 32768 inside the detector has to give
  // exactly the result of the converted floats.
  EXPECT_EQ(det.window_probabilities(a.samples.data(), a.samples.size(), 32768.0f),
            det.window_probabilities(s.data.data(), s.size()));
}

TEST(SpeechFixture, ScriptedModulePerWindowAgrees) {
  const SampleBuffer s = fixture_samples();
  const auto& det = engine().speech_detector();
  const std::vector<float> batched = det.window_probabilities(s.data.data(), s.size());
  const std::vector<float> scripted = det.scripted_window_probabilities(s.data.data(), s.size());
  ASSERT_EQ(batched.size(), scripted.size());
  for (std::size_t i = 0; i < batched.size(); ++i) ASSERT_NEAR(batched[i], scripted[i], 1e-5) << "window " << i;
}

TEST(SpeechFixture, SpansEqualTheDistribution) {
  const SampleBuffer s = fixture_samples();
  EXPECT_EQ(engine().speech_detector().speech_timestamps(s.data.data(), s.size(), 0.5, 16000), FIXTURE_SPANS);
}

TEST(SpeechFixture, DetectSpeechGivesMilliseconds) {
  std::vector<SpeechRegion> expected;
  expected.reserve(FIXTURE_SPANS.size());
  // Sample positions become milliseconds by integer division: 15904 / 16 = 994 and 54240 / 16 =
  // 3390. Every boundary here is a multiple of 16, so nothing is cut off.
  for (const Span& sp : FIXTURE_SPANS)
    expected.push_back({static_cast<int64_t>(sp.start / 16), static_cast<int64_t>(sp.end / 16)});
  EXPECT_EQ(engine()._detect_speech(fixture_audio()), expected);
}

TEST(SpeechFixture, ConcurrentDetectionsEqualSequentialOnes) {
  const std::vector<SpeechRegion> sequential = engine()._detect_speech(fixture_audio());
  std::vector<std::vector<SpeechRegion>> results(4);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  // Each thread writes only its own element, and the vector is already at full size, so the
  // captured references stay valid until the joins.
  for (auto& r : results) threads.emplace_back([&r] { r = engine()._detect_speech(fixture_audio()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, sequential);
}

TEST(SpeechFixture, StereoAt48kUsesTheRecordingsTimeLine) {
  // 48 kHz stereo copy: left the fixture, right the fixture at half level.
  const DecodedAudio up = resample(fixture_audio(), 48000);
  // The copy keeps the rate and sample width of the resampled audio; only the channel count and
  // the interleaved samples are replaced.
  DecodedAudio st = up;
  st.channels = 2;
  st.samples.clear();
  for (int32_t v : up.samples) {
    st.samples.push_back(v);
    st.samples.push_back(v / 2);
  }
  const std::vector<SpeechRegion> regions = engine()._detect_speech(st);
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(regions.size(), FIXTURE_SPANS.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(i);
    // One window (32 ms) of slack for the resampled signal.
    EXPECT_NEAR(double(regions[i].start_ms), FIXTURE_SPANS[i].start / 16.0, 40.0);
    EXPECT_NEAR(double(regions[i].end_ms), FIXTURE_SPANS[i].end / 16.0, 40.0);
  }
}

TEST(SpeechDetection, NoSpeechGivesNoRegions) {
  DecodedAudio silence;
  silence.frame_rate = 44100;
  silence.channels = 2;
  // Three seconds of zeros: 44100 frames times 2 channels times 3.
  silence.samples.assign(44100 * 2 * 3, 0);
  EXPECT_TRUE(engine()._detect_speech(silence).empty());
  DecodedAudio empty;
  empty.frame_rate = 16000;
  EXPECT_TRUE(engine()._detect_speech(empty).empty());
  DecodedAudio tiny = empty;
  // Non-zero samples, but fewer than one 512-sample window.
  tiny.samples.assign(100, 1000);
  EXPECT_TRUE(engine()._detect_speech(tiny).empty());
}

TEST(SpeechDetection, UnsupportedRateIsRejected) {
  std::vector<float> x(16000, 0.0f);
  // The buffer itself is valid, so the exception comes from the rate of 8000.
  EXPECT_THROW(engine().speech_detector().speech_timestamps(x.data(), x.size(), 0.5, 8000), std::invalid_argument);
}

}  // namespace
}  // namespace quorlen
