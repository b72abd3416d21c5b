// Speech detection over blocks: the same probabilities and spans, bit for
// bit, as the pass over the whole recording, however it is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/base/job_context.h"
#include "engine/speech/detect.h"
#include "engine/speech/speech_detector.h"
#include "engine/speech/speech_stream.h"

namespace quorlen {
namespace {

using testing::engine;
using testing::shared_fixture;

// The speech fixture several times over (about 70 s: several of the
// stream's batches), every other copy at a third of its level and shifted
// by a few samples of silence, so that spans, batches and blocks fall at
// unrelated places.
const std::vector<int32_t>& long_recording() {
  static const std::vector<int32_t> samples = [] {
    const DecodedAudio one = decode_audio_file(shared_fixture("vad/speech16k.wav"));
    std::vector<int32_t> out;
    for (int k = 0; k < 5; ++k) {
      out.insert(out.end(), 37 * static_cast<std::size_t>(k), 0);
      for (int32_t v : one.samples) out.push_back(k % 2 ? v / 3 : v);
    }
    return out;
  }();
  return samples;
}

constexpr float DIVISOR = 32768.0f;

std::vector<float> as_float(const std::vector<int32_t>& q, std::size_t n) {
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(q[i]) / DIVISOR;
  return f;
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  // memcmp may not be given the null data of empty vectors.
  if (want.empty()) return;
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
}

TEST(SpeechStream, AnyCutGivesTheWholePassResult) {
  const SpeechDetector& det = engine().speech_detector();
  const std::vector<int32_t>& rec = long_recording();
  const std::vector<float> f = as_float(rec, rec.size());
  const std::vector<float> want_probs = det.window_probabilities(f.data(), f.size());
  const auto want_spans = det.speech_timestamps(f.data(), f.size(), 0.5, 16000);
  ASSERT_GE(want_spans.size(), 20u);
  for (std::size_t block : {std::size_t{1}, std::size_t{511}, std::size_t{4096}, std::size_t{393223}, rec.size()}) {
    for (bool integers : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "block " << block << (integers ? " integers" : " floats"));
      SpeechStream stream(det, 0.5);
      for (std::size_t at = 0; at < rec.size(); at += block) {
        const std::size_t n = std::min(block, rec.size() - at);
        if (integers)
          stream.add(rec.data() + at, n, DIVISOR);
        else
          stream.add(f.data() + at, n);
      }
      EXPECT_EQ(stream.samples(), rec.size());
      EXPECT_EQ(stream.finish(), want_spans);
      expect_same_bits(stream.probabilities(), want_probs);
    }
  }
}

TEST(SpeechStream, LengthsAtAndAroundTheBatchesAndWindows) {
  // Lengths where the last window or the last batch is whole or just begun:
  // windows of 512 samples, batches of a multiple of 64 windows.
  const SpeechDetector& det = engine().speech_detector();
  const std::vector<int32_t>& rec = long_recording();
  for (std::size_t n :
       {std::size_t{0}, std::size_t{100}, std::size_t{512}, std::size_t{513}, std::size_t{32768},
        std::size_t{12 * 32768}, std::size_t{12 * 32768 + 1}, std::size_t{24 * 32768 - 1}, std::size_t{24 * 32768},
        std::size_t{16 * 32768 - 1}, std::size_t{16 * 32768}, std::size_t{16 * 32768 + 1}, std::size_t{32 * 32768}}) {
    SCOPED_TRACE(n);
    ASSERT_LE(n, rec.size());
    const std::vector<float> f = as_float(rec, n);
    SpeechStream stream(det, 0.5);
    stream.add(rec.data(), n / 2, DIVISOR);
    stream.add(rec.data() + n / 2, n - n / 2, DIVISOR);
    EXPECT_EQ(stream.finish(), det.speech_timestamps(f.data(), n, 0.5, 16000));
    expect_same_bits(stream.probabilities(), det.window_probabilities(f.data(), n));
  }
}

TEST(SpeechStream, EndsOnce) {
  SpeechStream stream(engine().speech_detector(), 0.5);
  const float x[3] = {0.1f, 0.2f, 0.3f};
  stream.add(x, 3);
  EXPECT_TRUE(stream.finish().empty());
  EXPECT_THROW(stream.finish(), std::logic_error);
  EXPECT_THROW(stream.add(x, 3), std::logic_error);
}

// The blocks of a SpeechRegionStream are worked through on a helper thread
// for the job of the thread that adds them: once that job is cancelled, the
// helper stops at its next batch and the caller learns it from add() or
// finish(); until then the stream goes on as usual.
TEST(SpeechRegionStream, ACancelledJobStopsItsHelperAndTheCallerLearnsIt) {
  const std::vector<int32_t>& rec = long_recording();
  DecodedAudio block;
  block.frame_rate = 16000;
  block.sample_width = 2;
  block.channels = 1;
  JobContext job;
  JobScope scope(job);
  SpeechRegionStream stream(engine().speech_detection());
  constexpr std::size_t BLOCK = 4096;
  std::size_t at = 0;
  auto add_until = [&](std::size_t end) {
    for (; at < end; at += BLOCK) {
      block.samples.assign(rec.begin() + static_cast<std::ptrdiff_t>(at),
                           rec.begin() + static_cast<std::ptrdiff_t>(std::min(end, at + BLOCK)));
      stream.add(block);
    }
  };
  ASSERT_NO_THROW(add_until(rec.size() / 4));
  job.cancel();
  // More than a batch is still to come: the helper meets a batch's start
  // well before the last block is queued.
  EXPECT_THROW(add_until(rec.size()), OperationCancelled);
  EXPECT_THROW(stream.finish(), OperationCancelled);
}

}  // namespace
}  // namespace quorlen
