// Waveform overview and sound-track extraction: the operations on a file
// that need no model.
#include "engine/audio/waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <ebur128.h>

#include "engine/audio/audio_range.h"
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
  // At most the first `count` of them.
  std::vector<std::pair<double, double>> pairs(int width, std::size_t count = SIZE_MAX) const {
    const float scale = std::ldexp(1.0f, 8 * width - 1);
    std::vector<std::pair<double, double>> out;
    out.reserve(std::min(count, pairs_.size()));
    for (const auto& [lo, hi] : pairs_) {
      if (out.size() == count) break;
      out.emplace_back(static_cast<double>(static_cast<float>(lo) / scale),
                       static_cast<double>(static_cast<float>(hi) / scale));
    }
    return out;
  }
  std::size_t size() const { return size_; }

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
// Reads before the first whole window, and silence, are -inf. Fed from frame
// `start` of the audio on (at least 3 s before the reads wanted, or from its
// beginning), it keeps only the reads after frame `keep_after`.
class ShortTermCurve {
 public:
  static constexpr int READS_PER_SECOND = 10;
  static constexpr int WINDOW_SECONDS = 3;
  ShortTermCurve(int channels, int rate, int width, std::size_t start = 0, std::size_t keep_after = 0)
      : meter_(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_S)),
        channels_(static_cast<std::size_t>(channels)),
        rate_(rate),
        inv_(std::ldexp(1.0f, -(8 * width - 1))),
        done_(start),
        keep_after_(keep_after) {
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
  // The reads, with one at the end of the audio when `at_end` (the audio was
  // fed to its end).
  std::vector<double> finish(bool at_end = true) {
    if (at_end && done_ % per_read() != 0) read();
    return std::move(values_);
  }
  // The frame of the first read kept.
  std::size_t first_read() const { return (keep_after_ / per_read() + 1) * per_read(); }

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
    if (done_ <= keep_after_) return;
    double lufs = -INFINITY;
    if (done_ >= static_cast<std::size_t>(WINDOW_SECONDS) * static_cast<std::size_t>(rate_) &&
        ebur128_loudness_shortterm(meter_, &lufs) != EBUR128_SUCCESS)
      throw std::runtime_error("loudness meter: short-term loudness failed");
    values_.push_back(std::isfinite(lufs) ? lufs : -INFINITY);
  }
  ebur128_state* meter_;
  std::size_t channels_;
  int rate_;
  float inv_;
  std::size_t done_;
  std::size_t keep_after_;
  std::vector<float> block_;
  std::vector<double> values_;
};

// The peaks of blocks of audio: the one-channel mix, or each channel on its
// own, in buckets of `size` frames, `count` of them; with several sizes, in
// the buckets of each (the mix made once for all).
class PeakScan {
 public:
  PeakScan(std::size_t size, std::size_t count, bool each_channel)
      : PeakScan(std::vector<std::size_t>{size}, count, each_channel) {}
  PeakScan(std::vector<std::size_t> sizes, std::size_t count, bool each_channel)
      : sizes_(std::move(sizes)), count_(count), each_channel_(each_channel) {}

  // `frames` frames of `block` from frame `from` on.
  void add(const DecodedAudio& block, std::size_t from, std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(std::max(block.channels, 1));
    width_ = block.sample_width;
    const std::size_t lanes = each_channel_ ? channels : 1;
    if (scans_.empty())
      for (std::size_t size : sizes_) scans_.emplace_back(lanes, BucketPeaks(size, count_));
    const int32_t* p = block.samples.data() + from * channels;
    auto feed = [&](std::size_t lane, const int32_t* q, std::size_t n) {
      for (auto& scan : scans_)
        if (lane < scan.size()) scan[lane].add(q, n);
    };
    if (each_channel_) {
      lane_.resize(frames);
      for (std::size_t c = 0; c < lanes; ++c) {
        for (std::size_t i = 0; i < frames; ++i) lane_[i] = p[i * channels + c];
        feed(c, lane_.data(), frames);
      }
    } else if (channels > 1) {
      const DecodedAudio* whole = &block;
      if (from != 0 || frames != block.frame_count()) {
        part_.frame_rate = block.frame_rate;
        part_.sample_width = block.sample_width;
        part_.channels = block.channels;
        part_.samples.assign(p, p + frames * channels);
        whole = &part_;
      }
      const DecodedAudio mono = to_mono(*whole);
      feed(0, mono.samples.data(), mono.samples.size());
    } else {
      feed(0, p, frames);
    }
  }
  void add(const DecodedAudio& block) { add(block, 0, block.frame_count()); }

  // The lanes in buckets of the first size.
  std::vector<PeakPairs> lanes() const { return lanes(sizes_.front(), count_).value(); }
  // The lanes in the first `count` buckets of `size`, if that is one of the
  // sizes scanned; an empty list when nothing was added.
  std::optional<std::vector<PeakPairs>> lanes(std::size_t size, std::size_t count) const {
    const auto at = std::find(sizes_.begin(), sizes_.end(), size);
    if (at == sizes_.end()) return std::nullopt;
    std::vector<PeakPairs> out;
    if (scans_.empty()) return out;
    for (const BucketPeaks& scan : scans_[static_cast<std::size_t>(at - sizes_.begin())])
      out.push_back(scan.pairs(width_, count));
    return out;
  }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t count_;
  bool each_channel_;
  int width_ = 2;
  std::vector<std::vector<BucketPeaks>> scans_;  // [size][lane]
  std::vector<int32_t> lane_;
  DecodedAudio part_;
};

struct PeakPass {
  int64_t frames = 0;  // decoded in all
  int rate = 0;
  int width = 2;
  std::size_t size = 0, count = 0;  // the layout the pairs were made for
  // one list of pairs per channel, or the one-channel mix alone
  std::vector<std::vector<std::pair<double, double>>> lanes;
  std::vector<double> short_term;  // with the curve asked for
  bool scanned = true;             // false: the decoded count's layout was not among those scanned
};

// Bucket sizes either side of the one for the length a container states
// that a pass also scans: lossy streams state their length approximately
// (an MP3's includes the encoder's padding, a frame or two), and a decoded
// length this close to the stated one then needs no second pass.
constexpr std::size_t NEIGHBOUR_SIZES = 3;

// One decoding pass, of the one-channel mix or of each channel on its own.
// The layout comes from `known_frames` when given, else from the frame count
// the container states or one near it; `lanes` stays empty when the decoded
// count gives a layout the pass did not scan.
PeakPass peak_pass(const std::string& input_path, int buckets, int64_t known_frames, bool each_channel,
                   bool curve = false) {
  PeakPass pass;
  std::unique_ptr<PeakScan> scan;
  std::unique_ptr<ShortTermCurve> loudness;
  pass.frames = decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t declared) {
    if (!scan) {
      const int64_t guess = known_frames >= 0 ? known_frames : std::max<int64_t>(declared, 1);
      const std::size_t size = bucket_layout(static_cast<std::size_t>(guess), buckets).first;
      std::vector<std::size_t> sizes{size};
      if (known_frames < 0)
        for (std::size_t d = 1; d <= NEIGHBOUR_SIZES; ++d) {
          sizes.push_back(size + d);
          if (size > d) sizes.push_back(size - d);
        }
      // No layout has more than 2 * buckets - 1 buckets (bucket_layout).
      scan = std::make_unique<PeakScan>(sizes, 2 * static_cast<std::size_t>(buckets), each_channel);
      if (curve) loudness = std::make_unique<ShortTermCurve>(block.channels, block.frame_rate, block.sample_width);
    }
    if (loudness) loudness->add(block.samples.data(), block.frame_count());
    pass.rate = block.frame_rate;
    pass.width = block.sample_width;
    scan->add(block);
  });
  std::tie(pass.size, pass.count) = bucket_layout(static_cast<std::size_t>(std::max<int64_t>(pass.frames, 1)), buckets);
  if (scan) {
    if (auto lanes = scan->lanes(pass.size, pass.count))
      pass.lanes = std::move(*lanes);
    else
      pass.scanned = false;
  }
  if (loudness) pass.short_term = loudness->finish();
  return pass;
}

void check_buckets(int buckets) {
  if (buckets < 1)
    throw std::invalid_argument("waveform bucket count must be positive, got " + std::to_string(buckets));
}

// One pass over [first, stop) of `reader` at the layout for that many
// frames, the curve's meter fed from 3 s before `first`. Returns where the
// audio ended when it ended before `stop`, else stop.
int64_t range_pass(AudioRangeReader& reader, int64_t first, int64_t stop, int buckets, bool each_channel, bool curve,
                   RangePeaks& out) {
  const int rate = reader.frame_rate();
  std::tie(out.bucket_frames, out.buckets) = bucket_layout(static_cast<std::size_t>(stop - first), buckets);
  PeakScan scan(out.bucket_frames, out.buckets, each_channel);
  std::unique_ptr<ShortTermCurve> loudness;
  const int64_t from = curve ? std::max<int64_t>(0, first - ShortTermCurve::WINDOW_SECONDS * int64_t{rate}) : first;
  if (curve)
    loudness = std::make_unique<ShortTermCurve>(reader.channels(), rate, reader.sample_width(),
                                                static_cast<std::size_t>(from), static_cast<std::size_t>(first));
  const int64_t end = reader.read(from, stop, [&](const DecodedAudio& block, int64_t at) {
    const std::size_t frames = block.frame_count();
    if (loudness) loudness->add(block.samples.data(), frames);
    const std::size_t skip = static_cast<std::size_t>(std::clamp<int64_t>(first - at, 0, static_cast<int64_t>(frames)));
    if (skip < frames) scan.add(block, skip, frames - skip);
  });
  out.lanes = scan.lanes();
  if (loudness) {
    out.short_term_first_frame = static_cast<int64_t>(loudness->first_read());
    out.short_term = loudness->finish(end < stop);
  }
  return end;
}

// Decoded block by block, never held whole. The bucket size depends on the
// whole length, so the first pass takes the length the container states
// (and the sizes next to its layout's); when the decoded length gives a
// layout further off, a second pass with the true length follows.
PeakPass exact_peak_pass(const std::string& input_path, int buckets, bool each_channel, bool curve = false) {
  check_buckets(buckets);
  PeakPass pass = peak_pass(input_path, buckets, -1, each_channel, curve);
  if (pass.frames > 0 && !pass.scanned) pass = peak_pass(input_path, buckets, pass.frames, each_channel, curve);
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
  run_process(ffmpeg_command({input_path}, {"-vn", "-acodec", "pcm_s24le", "-ar", std::to_string(EXTRACT_RATE), "-t",
                                            std::to_string(seconds), output_path}));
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

RangePeaks range_peaks(const std::string& input_path, int64_t start_ms, int64_t end_ms, int buckets, bool each_channel,
                       bool curve) {
  check_buckets(buckets);
  if (start_ms < 0)
    throw std::invalid_argument("the stretch starts before the audio: " + std::to_string(start_ms) + " ms");
  if (end_ms <= start_ms)
    throw std::invalid_argument("the stretch ends before it starts: " + std::to_string(start_ms) + " to " +
                                std::to_string(end_ms) + " ms");
  AudioRangeReader reader(input_path);
  const int rate = reader.frame_rate();
  RangePeaks out;
  out.frame_rate = rate;
  out.first_frame = reader.frame_at_ms(start_ms);
  const int64_t stop = std::max(reader.frame_at_ms(end_ms), out.first_frame + 1);
  out.end_frame = range_pass(reader, out.first_frame, stop, buckets, each_channel, curve, out);
  if (out.end_frame <= out.first_frame) throw RangeOutsideAudio(out.end_frame * 1000 / rate);
  // The audio ended inside the stretch: the layout for the frames there are.
  if (out.end_frame < stop && bucket_layout(static_cast<std::size_t>(out.end_frame - out.first_frame), buckets) !=
                                  std::make_pair(out.bucket_frames, out.buckets))
    range_pass(reader, out.first_frame, out.end_frame, buckets, each_channel, curve, out);
  out.start_ms = start_ms;
  out.end_ms = out.end_frame < stop ? out.end_frame * 1000 / rate : end_ms;
  return out;
}

RangeOutsideAudio::RangeOutsideAudio(int64_t audio_ms)
    : std::out_of_range("start_ms lies beyond the end of the recording (" + std::to_string(audio_ms) + " ms)"),
      audio_ms(audio_ms) {}

}  // namespace quorlen
