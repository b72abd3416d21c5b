#include "engine/chains/channel_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "engine/audio/frame_store.h"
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

// Integrated loudness (LUFS) of channel `ch` of the `n` frames of `c`
// channels at `samples` (values of `width` bytes) on its own. Where `held`
// is mapped from a file, the pages read go back as it goes.
template <class T>
double channel_loudness(const T* samples, std::size_t n, std::size_t c, int width, int frame_rate, std::size_t ch,
                        const PcmView& held) {
  const float inv = std::ldexp(1.0f, -(8 * width - 1));
  LoudnessMeter meter(1, frame_rate);
  constexpr std::size_t BLOCK = 1 << 14;
  std::vector<float> block(BLOCK);
  for (std::size_t pos = 0; pos < n; pos += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - pos);
    for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<float>(samples[(pos + i) * c + ch]) * inv;
    held.release(pos, pos + count);
    meter.add(block.data(), count);
  }
  return meter.integrated();
}

// The weighted mean of a frame's channels, rounded and kept within the
// range of samples of one width.
class FrameMean {
 public:
  FrameMean(const std::vector<double>& weights, int width)
      : weights_(weights), lo_(-std::ldexp(1.0, 8 * width - 1)), hi_(-lo_ - 1.0) {}

  template <class T>
  int32_t operator()(const T* frame) const {
    const std::size_t c = weights_.size();
    double sum = 0.0;
    for (std::size_t ch = 0; ch < c; ++ch) sum += weights_[ch] * frame[ch];
    return static_cast<int32_t>(std::clamp(std::round(sum / static_cast<double>(c)), lo_, hi_));
  }

 private:
  const std::vector<double>& weights_;  // one per channel
  const double lo_, hi_;
};

// One channel: the mean of the channels, each times its weight.
template <class T>
void mix_down(Channels<T>& audio, const std::vector<double>& weights) {
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = audio.frame_count();
  const FrameMean mean(weights, audio.sample_width);
  for (std::size_t f = 0; f < n; ++f) audio.samples[f] = static_cast<T>(mean(audio.samples.data() + f * c));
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

// The weights with which `mode` (one that mixes the channels down) takes
// each channel of the `n` frames of `c` channels at `samples` (as
// channel_loudness).
template <class T>
std::vector<double> mix_weights(const T* samples, std::size_t n, std::size_t c, int width, int frame_rate,
                                const std::string& mode, const PcmView& held) {
  std::vector<double> weights(c, 1.0);
  if (mode == "dual_mono" || mode == "dual_centre") {
    std::vector<double> loudness(c);
    double quietest = std::numeric_limits<double>::infinity();
    for (std::size_t ch = 0; ch < c; ++ch) {
      loudness[ch] = channel_loudness(samples, n, c, width, frame_rate, ch, held);
      if (std::isfinite(loudness[ch])) quietest = std::min(quietest, loudness[ch]);
    }
    for (std::size_t ch = 0; ch < c; ++ch)
      if (std::isfinite(loudness[ch])) weights[ch] = std::pow(10.0, (quietest - loudness[ch]) / 20.0);
  }
  return weights;
}
template <class T>
std::vector<double> mix_weights(const Channels<T>& audio, const std::string& mode) {
  return mix_weights(audio.samples.data(), audio.frame_count(), static_cast<std::size_t>(audio.channels),
                     audio.sample_width, audio.frame_rate, mode, PcmView{});
}

// The step where `mode` leaves the channels as they are or picks one;
// false (nothing done) where it mixes them down.
template <class T>
bool keep_or_pick(Channels<T>& audio, const std::string& mode) {
  if (!is_channel_mode(mode)) throw std::invalid_argument("unknown channel mode \"" + mode + "\"");
  if (mode == "keep" || audio.channels <= 1) return true;
  if (mode == "left")
    pick(audio, 0);
  else if (mode == "right")
    pick(audio, 1);
  else
    return false;
  return true;
}

template <class T>
void apply(Channels<T> audio, const std::string& mode) {
  if (keep_or_pick(audio, mode)) return;
  mix_down(audio, mix_weights(audio, mode));
  if (mode == "dual_centre") both_channels(audio);
}

// The channel step for 4-byte audio packed in three bytes. Picking a
// channel keeps the packed values; a mean of channels may be any int32, so
// it is written to `audio.wide` (in mix_down's arithmetic and order) while
// the packed frames already read give their pages back.
void apply_packed(CompactAudio& audio, const std::string& mode) {
  Channels<Pcm24> held{audio.packed, audio.channels, audio.sample_width, audio.frame_rate};
  if (keep_or_pick(held, mode)) return;
  const std::vector<double> weights = mix_weights(held, mode);
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = held.frame_count();
  const FrameMean mean(weights, audio.sample_width);
  std::vector<int32_t> mixed;
  mixed.reserve(n);
  constexpr std::size_t PIECE = 1 << 16;  // frames read between releases
  const Pcm24* s = audio.packed.data();
  const char* bytes = reinterpret_cast<const char*>(s);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t lead = reinterpret_cast<std::uintptr_t>(s) % page;  // bytes of the first page before the samples
  std::size_t released = 0;  // the packed bytes before it are given back, or lie before a whole page
  for (std::size_t f0 = 0; f0 < n; f0 += PIECE) {
    const std::size_t upto = std::min(n, f0 + PIECE);
    for (std::size_t f = f0; f < upto; ++f) mixed.push_back(mean(s + f * c));
    const std::size_t read_to = upto * c * sizeof(Pcm24);
    release_pages(bytes + released, read_to - released);
    const std::size_t boundary = (lead + read_to) / page * page;  // the last page boundary within what was read
    released = std::max(released, boundary > lead ? boundary - lead : 0);
  }
  std::vector<Pcm24>().swap(audio.packed);
  audio.wide.swap(mixed);
  audio.packed_24 = false;
  audio.channels = 1;
  if (mode == "dual_centre") {
    Channels<int32_t> mono{audio.wide, audio.channels, audio.sample_width, audio.frame_rate};
    both_channels(mono);
  }
}

// The channel step for 32-bit samples held in a file, which is only read
// (a mapping): the kept or mixed samples (in mix_down's arithmetic and
// order) go to a new such file (in memory where no directory takes one),
// and the pages read give their memory back as it goes.
void apply_mapped(CompactAudio& audio, const std::string& mode) {
  if (!is_channel_mode(mode)) throw std::invalid_argument("unknown channel mode \"" + mode + "\"");
  if (mode == "keep" || audio.channels <= 1) return;
  const PcmView held = audio.view();
  const int32_t* s = held.wide;
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = held.frame_count();
  const bool picked = mode == "left" || mode == "right";
  const std::size_t ch = mode == "right" ? 1 : 0;
  const std::vector<double> weights =
      picked ? std::vector<double>{} : mix_weights(s, n, c, audio.sample_width, audio.frame_rate, mode, held);
  const FrameMean mean(weights, audio.sample_width);
  const std::size_t out_channels = mode == "dual_centre" ? 2 : 1;
  std::vector<std::filesystem::path> directories{audio.file->directory()};
  directories.insert(directories.end(), audio.file_directories.begin(), audio.file_directories.end());
  std::unique_ptr<SampleFile> out = SampleFile::create(directories, n * out_channels);
  std::vector<int32_t> in_memory;
  if (!out) in_memory.reserve(n * out_channels);
  constexpr std::size_t PIECE = 1 << 16;  // frames read between releases
  std::vector<int32_t> piece;
  piece.reserve(PIECE * out_channels);
  for (std::size_t f0 = 0; f0 < n; f0 += PIECE) {
    const std::size_t upto = std::min(n, f0 + PIECE);
    piece.clear();
    for (std::size_t f = f0; f < upto; ++f) {
      const int32_t v = picked ? s[f * c + ch] : mean(s + f * c);
      piece.insert(piece.end(), out_channels, v);
    }
    held.release(f0, upto);
    if (out)
      out->append(piece.data(), piece.size());
    else
      in_memory.insert(in_memory.end(), piece.begin(), piece.end());
  }
  if (out) out->flush();
  audio.file = std::move(out);
  audio.wide.swap(in_memory);
  audio.channels = static_cast<int>(out_channels);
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
  switch (audio.storage()) {
    case CompactAudio::Storage::int16:
      return apply(Channels<int16_t>{audio.narrow, audio.channels, audio.sample_width, audio.frame_rate}, mode);
    case CompactAudio::Storage::pcm24:
      return apply_packed(audio, mode);
    case CompactAudio::Storage::int32:
      if (audio.file) return apply_mapped(audio, mode);
      return apply(Channels<int32_t>{audio.wide, audio.channels, audio.sample_width, audio.frame_rate}, mode);
  }
}

}  // namespace quorlen
