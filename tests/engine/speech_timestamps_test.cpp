// The speech-timestamp routine and the time line of its spans, without the
// model: the distribution's own probabilities of the fixture, and hand-made
// ones for each rule.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/speech/regions.h"
#include "engine/speech/timestamps.h"
#include "support/files.h"
#include "support/resources.h"

namespace quorlen {
namespace {

using Span = SampleSpan;

using quorlen::testing::shared_fixture;

// The distribution's per-window probabilities of the fixture, and the
// spans its routine gave for them.
TEST(SpeechTimestamps, DistributionProbabilitiesGiveTheDistributionSpans) {
  // As the network gives them: floats (each the float the text was written from).
  const std::vector<double> written = quorlen::testing::vad_fixture_probabilities();
  const std::vector<float> probs(written.begin(), written.end());
  const nlohmann::json reference =
      nlohmann::json::parse(quorlen::testing::read_file_bytes(shared_fixture("vad/speech16k.spans.json")));
  std::vector<Span> expected;
  for (const auto& span : reference.at("spans")) expected.push_back({span.at("start"), span.at("end")});
  ASSERT_EQ(probs.size(), 444u);
  ASSERT_EQ(expected.size(), 5u);
  // 227058 samples at 16 kHz: 444 windows, the last one partly padded.
  EXPECT_EQ(timestamps_from_probabilities(probs, 227058, 0.5, VAD_SAMPLE_RATE), expected);
}

TEST(SpeechDetection, PositionsToMilliseconds) {
  const struct {
    int64_t position;
    int64_t ms;
  } cases[] = {{0, 0}, {16000, 1000}, {32000, 2000}, {16016, 1000}, {16017, 1001}, {15999, 999}, {8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(position_to_ms(c.position, 16000), c.ms);
  }
}

// The routine's decisions on hand-made probabilities (one per 512 samples).
TEST(SpeechTimestamps, RoutineRules) {
  auto probs = [](std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> p;
    for (auto [count, value] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<float> p;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      // Speech from window 10 to 30, silence after: end at the first quiet
      // window (30*512), padded by 480 each side.
      {"one span", probs({{10, 0.1f}, {20, 0.9f}, {20, 0.1f}}), {{5120 - 480, 15360 + 480}}},
      // 7 windows = 3584 samples is not longer than 4000: dropped.
      {"too short", probs({{10, 0.1f}, {7, 0.9f}, {20, 0.1f}}), {}},
      // A pause of 3 windows (1536 < 1600 samples) does not split.
      {"short pause joins",
       probs({{10, 0.1f}, {10, 0.9f}, {3, 0.1f}, {10, 0.9f}, {20, 0.1f}}),
       {{5120 - 480, 33 * 512 + 480}}},
      // Between the thresholds nothing changes; float 0.35 counts as below.
      {"hysteresis", probs({{10, 0.1f}, {10, 0.9f}, {10, 0.4f}, {20, 0.35f}}), {{5120 - 480, 30 * 512 + 480}}},
      // Still open at the end: ends at the real length.
      {"open at end", probs({{10, 0.1f}, {20, 0.9f}}), {{5120 - 480, 30 * 512 - 100}}},
      // A pause of 6 windows splits; each span is padded by 480 samples.
      {"pause splits",
       probs({{10, 0.1f}, {10, 0.9f}, {6, 0.1f}, {10, 0.9f}, {20, 0.1f}}),
       {{5120 - 480, 20 * 512 + 480}, {26 * 512 - 480, 36 * 512 + 480}}},
      // Padding never reaches before the start of the audio.
      {"padding clamps at zero", probs({{20, 0.9f}, {20, 0.1f}}), {{0, 20 * 512 + 480}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = std::string(c.name) == "open at end" ? c.p.size() * 512 - 100 : c.p.size() * 512;
    EXPECT_EQ(timestamps_from_probabilities(c.p, n, 0.5, 16000), c.expected);
  }
}

}  // namespace
}  // namespace quorlen
