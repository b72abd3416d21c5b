// Waveform overview and sound-track extraction: the operations on a file
// that need no model.
#include "engine/audio/waveform.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <ebur128.h>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/base/process_runner.h"

namespace quorlen {

namespace {

constexpr int EXTRACT_RATE = 48000;  // Hz

// The [min, max] pairs of consecutive buckets of `size` one-channel samples,
// `count` buckets from the start, fed block by block; samples beyond the
// last bucket are ignored.
class BucketPeaks {
 public:
  BucketPeaks(std::size_t size, std::size_t count) : size_(size), count_(count) { pairs_.reserve(count); }

  void add(const int32_t* p, std::size_t n) {
    while (n > 0 && pairs_.size() < count_) {
      const std::size_t take = std::min(n, size_ - filled_);
      // Branch-free running extremes (vectorised by the compiler).
      int32_t lo = filled_ ? lo_ : p[0];
      int32_t hi = filled_ ? hi_ : p[0];
      for (std::size_t i = 0; i < take; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
      }
      lo_ = lo;
      hi_ = hi;
      filled_ += take;
      p += take;
      n -= take;
      if (filled_ == size_) {
        pairs_.emplace_back(lo_, hi_);
        filled_ = 0;
      }
    }
  }

  // The pairs on the float scale of `width`-byte samples: integer /
  // 2^(8w-1). Conversion to float and the division by a power of two are
  // both monotone, so the extremes were found on the integers.
  std::vector<std::pair<double, double>> pairs(int width) const {
    const float scale = std::ldexp(1.0f, 8 * width - 1);
    std::vector<std::pair<double, double>> out;
    out.reserve(pairs_.size());
    for (const auto& [lo, hi] : pairs_)
      out.emplace_back(static_cast<double>(static_cast<float>(lo) / scale),
                       static_cast<double>(static_cast<float>(hi) / scale));
    return out;
  }

 private:
  std::size_t size_, count_;
  std::size_t filled_ = 0;  // samples of the bucket under way
  int32_t lo_ = 0, hi_ = 0;
  std::vector<std::pair<int32_t, int32_t>> pairs_;
};

// Bucket size and count for n samples: n div buckets (at least 1), and the
// number of whole buckets of that size.
std::pair<std::size_t, std::size_t> bucket_layout(std::size_t n, int buckets) {
  const std::size_t size = std::max<std::size_t>(1, n / static_cast<std::size_t>(buckets));
  return {size, n / size};
}

// Short-term loudness (3 s window, BS.1770) read every 100 ms of the audio
// and at its end, fed block by block: the curve drawn over the waveform.
// Reads before the first whole window, and silence, are -inf.
class ShortTermCurve {
 public:
  static constexpr int READS_PER_SECOND = 10;
  ShortTermCurve(int channels, int rate, int width)
      : meter_(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_S)),
        channels_(static_cast<std::size_t>(channels)), rate_(rate), inv_(std::ldexp(1.0f, -(8 * width - 1))) {
    if (!meter_) throw std::runtime_error("loudness meter: cannot make a meter for the short-term curve");
  }
  ~ShortTermCurve() { ebur128_destroy(&meter_); }
  ShortTermCurve(const ShortTermCurve&) = delete;
  ShortTermCurve& operator=(const ShortTermCurve&) = delete;

  void add(const int32_t* p, std::size_t frames) {
    while (frames > 0) {
      const std::size_t mark = (done_ / per_read() + 1) * per_read();
      const std::size_t take = std::min(frames, mark - done_);
      feed(p, take);
      p += take * channels_;
      frames -= take;
      if (done_ == mark) read();
    }
  }
  // The reads, the end of the audio included.
  std::vector<double> finish() {
    if (done_ % per_read() != 0) read();
    return std::move(values_);
  }

 private:
  std::size_t per_read() const { return static_cast<std::size_t>(std::max(1, rate_ / READS_PER_SECOND)); }
  void feed(const int32_t* p, std::size_t frames) {
    block_.resize(frames * channels_);
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<float>(p[i]) * inv_;
    if (ebur128_add_frames_float(meter_, block_.data(), frames) != EBUR128_SUCCESS)
      throw std::runtime_error("loudness meter: adding frames failed");
    done_ += frames;
  }
  void read() {
    double lufs = -INFINITY;
    if (done_ >= static_cast<std::size_t>(3 * rate_) && ebur128_loudness_shortterm(meter_, &lufs) != EBUR128_SUCCESS)
      throw std::runtime_error("loudness meter: short-term loudness failed");
    values_.push_back(std::isfinite(lufs) ? lufs : -INFINITY);
  }
  ebur128_state* meter_;
  std::size_t channels_;
  int rate_;
  float inv_;
  std::size_t done_ = 0;
  std::vector<float> block_;
  std::vector<double> values_;
};

struct PeakPass {
  int64_t frames = 0;  // decoded in all
  int rate = 0;
  int width = 2;
  std::size_t size = 0, count = 0;  // the layout the pairs were made for
  // one list of pairs per channel, or the one-channel mix alone
  std::vector<std::vector<std::pair<double, double>>> lanes;
  std::vector<double> short_term;  // with the curve asked for
};

// One decoding pass, of the one-channel mix or of each channel on its own.
// The layout comes from `known_frames` when given, else from the frame count
// the container states (then the pass is exact only if the decoded count
// matches it).
PeakPass peak_pass(const std::string& input_path, int buckets, int64_t known_frames, bool each_channel,
                   bool curve = false) {
  PeakPass pass;
  std::vector<BucketPeaks> scans;
  std::unique_ptr<ShortTermCurve> loudness;
  DecodedAudio mono;
  std::vector<int32_t> lane;
  pass.frames = decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t declared) {
    const std::size_t channels = static_cast<std::size_t>(std::max(block.channels, 1));
    if (scans.empty()) {
      const int64_t guess = known_frames >= 0 ? known_frames : std::max<int64_t>(declared, 1);
      std::tie(pass.size, pass.count) = bucket_layout(static_cast<std::size_t>(guess), buckets);
      scans.assign(each_channel ? channels : 1, BucketPeaks(pass.size, pass.count));
      if (curve) loudness = std::make_unique<ShortTermCurve>(block.channels, block.frame_rate, block.sample_width);
    }
    if (loudness) loudness->add(block.samples.data(), block.samples.size() / channels);
    pass.rate = block.frame_rate;
    pass.width = block.sample_width;
    if (each_channel) {
      const std::size_t frames = block.samples.size() / channels;
      lane.resize(frames);
      for (std::size_t c = 0; c < std::min(channels, scans.size()); ++c) {
        for (std::size_t i = 0; i < frames; ++i) lane[i] = block.samples[i * channels + c];
        scans[c].add(lane.data(), frames);
      }
      return;
    }
    const DecodedAudio* one = &block;
    if (block.channels > 1) {
      mono = to_mono(block);
      one = &mono;
    }
    scans[0].add(one->samples.data(), one->samples.size());
  });
  for (const BucketPeaks& scan : scans) pass.lanes.push_back(scan.pairs(pass.width));
  if (loudness) pass.short_term = loudness->finish();
  return pass;
}

// Decoded block by block, never held whole. The bucket size depends on the
// whole length, so the first pass takes the length the container states;
// when the decoded length gives another layout, a second pass with the true
// length follows.
PeakPass exact_peak_pass(const std::string& input_path, int buckets, bool each_channel, bool curve = false) {
  if (buckets < 1) {
    throw std::invalid_argument("waveform bucket count must be positive, got " +
                                std::to_string(buckets));
  }
  PeakPass pass = peak_pass(input_path, buckets, -1, each_channel, curve);
  if (pass.frames > 0 &&
      bucket_layout(static_cast<std::size_t>(pass.frames), buckets) != std::make_pair(pass.size, pass.count))
    pass = peak_pass(input_path, buckets, pass.frames, each_channel, curve);
  return pass;
}

}  // namespace

std::string extract_audio(const std::string& input_path, const std::string& output_path) {
  // Only an accepted media file within the limits is read. Its sound track
  // is cut at the length limit (for the channels it declares), so that a
  // container that hides its length cannot fill the disk; an output beyond
  // the limit is then refused as well.
  const int channels = std::max(1, check_media_file(input_path));
  const int64_t seconds = std::min<int64_t>(MAX_AUDIO_SECONDS, MAX_AUDIO_SAMPLES / channels / EXTRACT_RATE) + 1;
  // The container of the output follows the name ending of output_path; no
  // channel option, so the input's channel layout is kept. Throws
  // ProcessError naming the command and the exit status on failure.
  run_process(ffmpeg_command({input_path}, {"-vn", "-acodec", "pcm_s24le", "-ar", std::to_string(EXTRACT_RATE),
                                            "-t", std::to_string(seconds), output_path}));
  check_media_file(output_path);
  return output_path;
}

std::pair<PeakPairs, int64_t> waveform_peaks(const std::string& input_path, int buckets) {
  PeakPass pass = exact_peak_pass(input_path, buckets, false);
  if (pass.frames == 0) return {{}, 0};
  const int64_t duration = pass.rate > 0 ? pass.frames * 1000 / pass.rate : 0;
  return {std::move(pass.lanes.front()), duration};
}

std::pair<std::vector<PeakPairs>, int64_t> channel_peaks(const std::string& input_path, int buckets,
                                                         std::vector<double>* short_term) {
  PeakPass pass = exact_peak_pass(input_path, buckets, true, short_term != nullptr);
  if (short_term != nullptr) *short_term = std::move(pass.short_term);
  if (pass.frames == 0) return {{}, 0};
  const int64_t duration = pass.rate > 0 ? pass.frames * 1000 / pass.rate : 0;
  return {std::move(pass.lanes), duration};
}

}  // namespace quorlen
