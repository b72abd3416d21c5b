// Hard-clipping count on decoded audio.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/clipping.h"

namespace quorlen {
namespace {

// Checks count_clipped_samples on small hand-made buffers whose counts can be worked out from the
// sample lists. audio_of wraps interleaved samples with a byte width and a channel count, a table
// pairs each buffer with its count, and one loop runs them all. A run of at least three equal
// samples, at full scale or one step below it, counts with its whole length, so a run of four adds
// four.
DecodedAudio audio_of(std::vector<int32_t> samples, int width, int channels = 1) {
  DecodedAudio a;
  a.frame_rate = 48000;
  a.sample_width = width;
  a.channels = channels;
  a.samples = std::move(samples);
  return a;
}

TEST(ClippedSamples, CountsRunsOfThreeOrMoreEqualValuesAtFullScale) {
  const int32_t top16 = 32767, bottom16 = -32768;
  // Here 24-bit values sit in the upper bytes of an int32, so one 24-bit step is 256. The top is
  // 2147483392, 255 short of the int32 maximum, and the bottom is exactly the int32 minimum.
  const int32_t top24 = 8388607 * 256, bottom24 = -8388608 * 256;
  struct Case {
    const char* what;
    DecodedAudio audio;
    std::size_t want;
  };
  // In the stereo case the left channel reads top, top, top, 1, 2 and gives 3, while the right
  // reads 0, 0, 0, top, top and gives nothing.
  const std::vector<Case> cases = {
      {"run of three at the top", audio_of({0, top16, top16, top16, 0}, 2), 3},
      {"run of two does not count", audio_of({0, top16, top16, 0, top16, top16}, 2), 0},
      {"run at the bottom, reaching the end", audio_of({5, bottom16, bottom16, bottom16, bottom16}, 2), 4},
      {"one step below full scale counts", audio_of({top16 - 1, top16 - 1, top16 - 1}, 2), 3},
      {"two steps below does not", audio_of({top16 - 2, top16 - 2, top16 - 2}, 2), 0},
      {"equal values must be equal", audio_of({top16, top16 - 1, top16, top16 - 1}, 2), 0},
      {"8-bit", audio_of({127, 127, 127, -128, -128, -128, 0}, 1), 6},
      {"24-bit source in 4 bytes", audio_of({top24, top24, top24, bottom24, bottom24, bottom24}, 4), 6},
      {"4-byte full scale of a float source", audio_of({2147483647, 2147483647, 2147483647}, 4), 3},
      {"4-byte two 24-bit steps below", audio_of({top24 - 512, top24 - 512, top24 - 512}, 4), 0},
      // Stereo: the runs are per channel; interleaved equal neighbours of
      // different channels are not a run.
      {"stereo runs per channel", audio_of({top16, 0, top16, 0, top16, 0, 1, top16, 2, top16}, 2, 2), 3},
      {"quiet constant is not clipping", audio_of({100, 100, 100, 100}, 2), 0},
      {"empty", audio_of({}, 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(count_clipped_samples(c.audio), c.want);
  }
  // A width of 3 bytes throws instead of returning a count.
  EXPECT_THROW(count_clipped_samples(audio_of({1, 2, 3}, 3)), std::invalid_argument);
}

}  // namespace
}  // namespace quorlen
