#include "engine/audio/clipping.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen {

namespace {

// Frames counted between releases of a mapped view's pages.
constexpr std::size_t CLIP_BLOCK_FRAMES = std::size_t{1} << 16;

template <class T>
std::size_t count_clipped(const T* s, const PcmView& audio, std::size_t c, int w) {
  // Compared in steps: 4-byte values are taken at 24-bit resolution.
  const int shift = w == 4 ? 8 : 0;
  const int32_t top = static_cast<int32_t>((int64_t(1) << (8 * w - 1 - shift)) - 1);  // largest step value
  const std::size_t n = audio.frame_count();
  std::size_t clipped = 0;
  // Each channel's run of equal values near full scale, carried from block
  // to block.
  std::vector<std::size_t> runs(c, 0);
  for (std::size_t f0 = 0; f0 < n; f0 += CLIP_BLOCK_FRAMES) {
    const std::size_t f1 = std::min(n, f0 + CLIP_BLOCK_FRAMES);
    for (std::size_t k = 0; k < c; ++k) {
      std::size_t run = runs[k];
      for (std::size_t i = f0; i < f1; ++i) {
        const int32_t v = s[i * c + k];
        const int32_t steps = v >> shift;
        const bool near_full = steps >= top - 1 || steps <= -top;
        if (near_full && run > 0 && v == s[(i - 1) * c + k]) {
          ++run;
        } else {
          if (run >= 3) clipped += run;
          run = near_full ? 1 : 0;
        }
      }
      runs[k] = run;
    }
    audio.release(f0, f1);
  }
  for (const std::size_t run : runs)
    if (run >= 3) clipped += run;
  return clipped;
}

}  // namespace

std::size_t count_clipped_samples(const DecodedAudio& audio) { return count_clipped_samples(pcm_view(audio)); }

std::size_t count_clipped_samples(const PcmView& audio) {
  const int w = audio.sample_width;
  if (w != 1 && w != 2 && w != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(w) + " (expected 1, 2 or 4 bytes)");
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 1));
  return audio.visit([&](const auto* s) { return count_clipped(s, audio, c, w); });
}

}  // namespace quorlen
