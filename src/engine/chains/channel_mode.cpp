#include "engine/chains/channel_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/base/release_pages.h"
#include "engine/loudness/loudness.h"

namespace quorlen {
namespace {

// The samples of one audio value and its channel count, which the steps
// below change in place; the values are those of `sample_width` bytes,
// held as T.
template <class T>
struct Channels {
  std::vector<T>& samples;
  int& channels;
  int sample_width;
  int frame_rate;

  std::size_t frame_count() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Keeps the first `n` samples: the memory pages of the rest go back to the
// system in place (shrink_to_fit would copy the kept ones and hold both
// copies at once).
template <class T>
void keep_first(std::vector<T>& samples, std::size_t n) {
  release_pages(samples.data() + n, (samples.size() - n) * sizeof(T));
  samples.resize(n);
}

// Integrated loudness (LUFS) of channel `ch` of `audio` on its own.
template <class T>
double channel_loudness(const Channels<T>& audio, std::size_t ch) {
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = audio.frame_count();
  const float inv = std::ldexp(1.0f, -(8 * audio.sample_width - 1));
  LoudnessMeter meter(1, audio.frame_rate);
  constexpr std::size_t BLOCK = 1 << 14;
  std::vector<float> block(BLOCK);
  for (std::size_t pos = 0; pos < n; pos += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - pos);
    for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<float>(audio.samples[(pos + i) * c + ch]) * inv;
    meter.add(block.data(), count);
  }
  return meter.integrated();
}

// One channel: the mean of the channels, each times its weight.
template <class T>
void mix_down(Channels<T>& audio, const std::vector<double>& weights) {
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = audio.frame_count();
  const double lo = -std::ldexp(1.0, 8 * audio.sample_width - 1);
  const double hi = -lo - 1.0;
  for (std::size_t f = 0; f < n; ++f) {
    double sum = 0.0;
    for (std::size_t ch = 0; ch < c; ++ch) sum += weights[ch] * audio.samples[f * c + ch];
    audio.samples[f] =
        static_cast<T>(static_cast<int32_t>(std::clamp(std::round(sum / static_cast<double>(c)), lo, hi)));
  }
  keep_first(audio.samples, n);
  audio.channels = 1;
}

// Two channels, each the one channel of `audio`.
template <class T>
void both_channels(Channels<T>& audio) {
  const std::size_t n = audio.frame_count();
  audio.samples.resize(2 * n);
  for (std::size_t f = n; f-- > 0;) audio.samples[2 * f] = audio.samples[2 * f + 1] = audio.samples[f];
  audio.channels = 2;
}

template <class T>
void pick(Channels<T>& audio, std::size_t ch) {
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = audio.frame_count();
  for (std::size_t f = 0; f < n; ++f) audio.samples[f] = audio.samples[f * c + ch];
  keep_first(audio.samples, n);
  audio.channels = 1;
}

template <class T>
void apply(Channels<T> audio, const std::string& mode) {
  if (!is_channel_mode(mode)) throw std::invalid_argument("unknown channel mode \"" + mode + "\"");
  if (mode == "keep" || audio.channels <= 1) return;
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  if (mode == "left") return pick(audio, 0);
  if (mode == "right") return pick(audio, 1);
  std::vector<double> weights(c, 1.0);
  const bool centre = mode == "dual_centre";
  if (mode == "dual_mono" || centre) {
    std::vector<double> loudness(c);
    double quietest = std::numeric_limits<double>::infinity();
    for (std::size_t ch = 0; ch < c; ++ch) {
      loudness[ch] = channel_loudness(audio, ch);
      if (std::isfinite(loudness[ch])) quietest = std::min(quietest, loudness[ch]);
    }
    for (std::size_t ch = 0; ch < c; ++ch)
      if (std::isfinite(loudness[ch])) weights[ch] = std::pow(10.0, (quietest - loudness[ch]) / 20.0);
  }
  mix_down(audio, weights);
  if (centre) both_channels(audio);
}

}  // namespace

bool is_channel_mode(const std::string& mode) {
  return mode == "keep" || mode == "mono" || mode == "left" || mode == "right" || mode == "dual_mono" ||
         mode == "dual_centre";
}

void apply_channel_mode(DecodedAudio& audio, const std::string& mode) {
  apply(Channels<int32_t>{audio.samples, audio.channels, audio.sample_width, audio.frame_rate}, mode);
}

void apply_channel_mode(CompactAudio& audio, const std::string& mode) {
  if (CompactAudio::narrow_width(audio.sample_width))
    apply(Channels<int16_t>{audio.narrow, audio.channels, audio.sample_width, audio.frame_rate}, mode);
  else
    apply(Channels<int32_t>{audio.wide, audio.channels, audio.sample_width, audio.frame_rate}, mode);
}

}  // namespace quorlen
