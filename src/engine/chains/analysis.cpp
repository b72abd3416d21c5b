// Voice analysis: suggested starting values for the three processing
// controls, from the loudness of the speech against the rest of the file and
// from the crest factor of the speech.
#include "engine/chains/analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/sample_buffer.h"
#include "engine/loudness/loudness.h"
#include "engine/speech/detect.h"
#include "engine/speech/timestamps.h"

namespace quorlen {
namespace voice_analysis {

namespace {

// 0, the duration (of `frames` frames at `rate`) and every region start and
// end, each once, ascending.
std::vector<int64_t> piece_bounds_for(int rate, std::size_t frames, const std::vector<SpeechRegion>& regions) {
  std::vector<int64_t> bounds;
  bounds.reserve(2 + 2 * regions.size());
  bounds.push_back(0);
  bounds.push_back(rate > 0 ? static_cast<int64_t>(frames) * 1000 / rate : 0);
  for (const SpeechRegion& r : regions) {
    bounds.push_back(r.start_ms);
    bounds.push_back(r.end_ms);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

std::vector<int64_t> piece_bounds(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  return piece_bounds_for(audio.frame_rate, audio.frame_count(), regions);
}

// Whether the piece [a, b) is speech: some region holds its midpoint.
bool piece_is_speech(int64_t a, int64_t b, const std::vector<SpeechRegion>& regions) {
  const double mid = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
  return std::any_of(regions.begin(), regions.end(), [mid](const SpeechRegion& r) {
    return static_cast<double>(r.start_ms) <= mid && mid < static_cast<double>(r.end_ms);
  });
}

// Frame of a millisecond position as slice_ms maps it, in audio of
// `frames` frames at `rate`.
std::size_t frame_at_of(int rate, std::size_t frames, int64_t ms) {
  return static_cast<std::size_t>(std::clamp<int64_t>(ms * rate / 1000, 0, static_cast<int64_t>(frames)));
}
std::size_t frame_at(const DecodedAudio& audio, int64_t ms) {
  return frame_at_of(audio.frame_rate, audio.frame_count(), ms);
}

// The rules of integrated_loudness for the pieces whose frames are
// marked in `mask` (`frames` of them, `pieces` pieces).
double masked_pieces_loudness(const DecodedAudio& audio, const SpeechMask& mask, std::size_t pieces,
                              std::size_t frames) {
  if (pieces == 0 || audio.frame_rate <= 0) return -INFINITY;
  if (static_cast<int64_t>(frames) * 1000 / audio.frame_rate < 400) return -INFINITY;
  LoudnessMeter meter(std::max(audio.channels, 1), audio.frame_rate);
  for_each_masked_block(audio, mask, [&](const float* block, std::size_t n) { meter.add(block, n); });
  return meter.integrated();
}

}  // namespace

SpeechPieces split_speech_pieces(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  const std::vector<int64_t> bounds = piece_bounds(audio, regions);
  SpeechPieces pieces;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t a = bounds[i];
    const int64_t b = bounds[i + 1];
    (piece_is_speech(a, b, regions) ? pieces.speech : pieces.non_speech).push_back(slice_ms(audio, a, b));
  }
  return pieces;
}

PieceMeasures measure_speech_pieces(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  const std::vector<int64_t> bounds = piece_bounds(audio, regions);
  const std::size_t n = audio.frame_count();
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 1));
  SpeechMask speech(n, false), other(n, false);
  std::size_t speech_pieces = 0, other_pieces = 0, speech_frames = 0, other_frames = 0;
  int64_t peak = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t fa = frame_at(audio, bounds[i]);
    const std::size_t fb = std::max(fa, frame_at(audio, bounds[i + 1]));
    const bool is_speech = piece_is_speech(bounds[i], bounds[i + 1], regions);
    SpeechMask& mask = is_speech ? speech : other;
    for (std::size_t f = fa; f < fb; ++f) mask[f] = true;
    (is_speech ? speech_pieces : other_pieces) += 1;
    (is_speech ? speech_frames : other_frames) += fb - fa;
    if (is_speech)
      for (std::size_t k = fa * c; k < fb * c; ++k)
        peak = std::max<int64_t>(peak, std::abs(static_cast<int64_t>(audio.samples[k])));
  }
  PieceMeasures m;
  m.has_speech = speech_pieces > 0;
  m.speech_lufs = masked_pieces_loudness(audio, speech, speech_pieces, speech_frames);
  m.noise_lufs = masked_pieces_loudness(audio, other, other_pieces, other_frames);
  m.speech_peak_dbfs = peak == 0
                           ? -INFINITY
                           : 20.0 * std::log10(static_cast<double>(peak) / std::ldexp(1.0, 8 * audio.sample_width - 1));
  return m;
}

double round_to_hundredths(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed-point text rounds the exact binary value to nearest with ties to
  // even; reading it back gives the nearest double. Both steps ignore the
  // process locale.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

double clamp_amount(double value, double lo, double hi) { return std::max(lo, std::min(hi, value)); }

double noise_reduction_amount(double speech_lufs, double noise_lufs) {
  if (std::isinf(speech_lufs) || std::isinf(noise_lufs)) {
    return round_to_hundredths(NR_AMOUNT_WITHOUT_MEASUREMENT);
  }
  const double snr = speech_lufs - noise_lufs;
  return round_to_hundredths(clamp_amount((SNR_FOR_NO_REDUCTION_DB - snr) / SNR_SPAN_DB));
}

double compression_amount(bool has_speech, double speech_peak_dbfs, double speech_lufs) {
  if (!has_speech) return round_to_hundredths(COMP_AMOUNT_WITHOUT_SPEECH);
  const double crest = std::isinf(speech_lufs) ? CREST_WITHOUT_LOUDNESS_DB : speech_peak_dbfs - speech_lufs;
  return round_to_hundredths(clamp_amount((crest - CREST_FOR_NO_COMPRESSION_DB) / CREST_SPAN_DB));
}

VoiceSuggestions suggestions_from(const PieceMeasures& m) {
  VoiceSuggestions out;
  out.nr_amount = noise_reduction_amount(m.speech_lufs, m.noise_lufs);
  out.comp_amount = compression_amount(m.has_speech, m.speech_peak_dbfs, m.speech_lufs);
  out.eq_amount = round_to_hundredths(EQ_AMOUNT);
  return out;
}

VoiceSuggestions suggest_settings(const SpeechPieces& pieces) {
  PieceMeasures m;
  m.speech_lufs = integrated_loudness(pieces.speech);
  m.noise_lufs = integrated_loudness(pieces.non_speech);
  m.has_speech = !pieces.speech.empty();
  m.speech_peak_dbfs = m.has_speech ? peak_dbfs(concat(pieces.speech)) : -INFINITY;
  return suggestions_from(m);
}

namespace {

// A piece's frames [first, end) and its side.
struct PieceRun {
  std::size_t first = 0, end = 0;
  bool speech = false;
};

// The measures of measure_speech_pieces over a recording read in blocks:
// the pieces laid out on its frames (as far as they are known), each
// block's frames handed to the meter of their side as they pass (the meter
// fed in batches, which gives the same reading as feeding it frame by
// frame).
class StreamedMeasures {
 public:
  // `format`: the recording's rate, width and channels (no samples).
  explicit StreamedMeasures(const DecodedAudio& format)
      : rate_(format.frame_rate),
        channels_(static_cast<std::size_t>(std::max(format.channels, 1))),
        inv_(1.0f / std::ldexp(1.0f, 8 * format.sample_width - 1)),
        width_(format.sample_width) {
    if (rate_ > 0)
      for (Side& side : sides_) side.meter.emplace(static_cast<int>(channels_), rate_);
  }

  // The pieces before `upto_ms`, from the regions there (the settled ones:
  // no other region reaches below upto_ms). Frames before frame_at(upto_ms)
  // may then be added.
  void lay_out_until(const std::vector<SpeechRegion>& regions, int64_t upto_ms) {
    std::vector<int64_t> bounds{0, upto_ms};
    for (const SpeechRegion& r : regions) {
      if (r.start_ms < upto_ms) bounds.push_back(r.start_ms);
      if (r.end_ms < upto_ms) bounds.push_back(r.end_ms);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    const std::size_t unbounded = SIZE_MAX / 2;
    lay_out(bounds, regions, unbounded, false);
  }
  // All the pieces of a recording of `frames` frames with `regions`.
  void lay_out_whole(const std::vector<SpeechRegion>& regions, std::size_t frames) {
    lay_out(piece_bounds_for(rate_, frames, regions), regions, frames, true);
  }
  // Frame where the pieces laid out end.
  std::size_t laid_out() const { return runs_.empty() ? 0 : runs_.back().end; }

  // `n` frames at `samples`, the first of them frame `at` of the recording.
  void add(const int32_t* samples, std::size_t n, std::size_t at) {
    while (next_ < runs_.size() && runs_[next_].end <= at) ++next_;
    for (std::size_t r = next_; r < runs_.size() && runs_[r].first < at + n; ++r) {
      const PieceRun& run = runs_[r];
      const std::size_t a = std::max(run.first, at) - at, b = std::min(run.end, at + n) - at;
      if (a >= b) continue;
      const int32_t* s = samples + a * channels_;
      const std::size_t values = (b - a) * channels_;
      if (run.speech)
        for (std::size_t k = 0; k < values; ++k) peak_ = std::max<int64_t>(peak_, std::abs(static_cast<int64_t>(s[k])));
      Side& side = sides_[run.speech];
      if (!side.meter) continue;
      const std::size_t base = side.filling.size();
      side.filling.resize(base + values);
      for (std::size_t k = 0; k < values; ++k) side.filling[base + k] = static_cast<float>(s[k]) * inv_;
      if (side.filling.size() >= BATCH_VALUES) hand_over(side);
    }
  }

  // After lay_out_whole and every frame: waits for the meters; rethrows a
  // failure of either.
  PieceMeasures result() {
    for (Side& side : sides_)
      if (side.meter) hand_over(side);
    for (Side& side : sides_)
      if (side.feeding.valid()) side.feeding.get();
    PieceMeasures m;
    m.has_speech = pieces_[1] > 0;
    // The rules of masked_pieces_loudness: a reading only for a side with
    // pieces and 400 ms of frames.
    double lufs[2];
    for (int k = 0; k < 2; ++k)
      lufs[k] = sides_[k].meter && pieces_[k] > 0 && static_cast<int64_t>(frames_[k]) * 1000 / rate_ >= 400
                    ? sides_[k].meter->integrated()
                    : -INFINITY;
    m.speech_lufs = lufs[1];
    m.noise_lufs = lufs[0];
    m.speech_peak_dbfs =
        peak_ == 0 ? -INFINITY : 20.0 * std::log10(static_cast<double>(peak_) / std::ldexp(1.0, 8 * width_ - 1));
    return m;
  }

  ~StreamedMeasures() {
    for (Side& side : sides_)
      if (side.feeding.valid()) side.feeding.wait();
  }

 private:
  // A side's meter runs on a thread of its own, a batch at a time, while the
  // next batch fills: speech and pauses are metered at once, in order each.
  struct Side {
    std::optional<LoudnessMeter> meter;
    std::vector<float> filling, fed;  // frame-major values on the meter's scale
    std::future<void> feeding;        // the meter working through `fed`
  };
  static constexpr std::size_t BATCH_VALUES = 1 << 18;

  void lay_out(const std::vector<int64_t>& bounds, const std::vector<SpeechRegion>& regions, std::size_t frames,
               bool count) {
    runs_.clear();
    next_ = 0;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const std::size_t fa = frame_at_of(rate_, frames, bounds[i]);
      const std::size_t fb = std::max(fa, frame_at_of(rate_, frames, bounds[i + 1]));
      const bool is_speech = piece_is_speech(bounds[i], bounds[i + 1], regions);
      runs_.push_back(PieceRun{fa, fb, is_speech});
      if (count) {
        pieces_[is_speech] += 1;
        frames_[is_speech] += fb - fa;
      }
    }
  }

  void hand_over(Side& side) {
    if (side.feeding.valid()) side.feeding.get();
    if (side.filling.empty()) return;
    std::swap(side.filling, side.fed);
    side.filling.clear();
    side.feeding = std::async(std::launch::async,
                              [&side, c = channels_] { side.meter->add(side.fed.data(), side.fed.size() / c); });
  }

  int rate_;
  std::size_t channels_;
  float inv_;
  int width_;
  std::vector<PieceRun> runs_;
  std::size_t next_ = 0;                                 // first run not wholly before the frames still to come
  std::size_t pieces_[2] = {0, 0}, frames_[2] = {0, 0};  // of the whole lay-out: [0] pauses, [1] speech
  int64_t peak_ = 0;
  Side sides_[2];  // [0] non-speech, [1] speech
};

// Decoded blocks kept until their frames' side is known.
class HeldFrames {
 public:
  void push(const DecodedAudio& block) {
    values_ += block.samples.size();
    blocks_.push_back(block);
  }
  // Hands the frames before frame `until` to `measures`.
  void release(std::size_t until, StreamedMeasures& measures) {
    while (!blocks_.empty() && first_ < until) {
      const DecodedAudio& b = blocks_.front();
      const std::size_t c = static_cast<std::size_t>(std::max(b.channels, 1));
      const std::size_t frames = b.frame_count();
      const std::size_t take = std::min(frames - offset_, until - first_);
      measures.add(b.samples.data() + offset_ * c, take, first_);
      first_ += take;
      offset_ += take;
      if (offset_ == frames) {
        values_ -= b.samples.size();
        blocks_.pop_front();
        offset_ = 0;
      }
    }
  }
  std::size_t bytes() const { return values_ * sizeof(int32_t); }
  void clear() {
    blocks_.clear();
    values_ = 0;
  }

 private:
  std::deque<DecodedAudio> blocks_;
  std::size_t first_ = 0;   // frame of the recording at blocks_.front()[offset_]
  std::size_t offset_ = 0;  // frames of the front block already handed over
  std::size_t values_ = 0;
};

// Audio held while its side is not yet known, at most: beyond this (a very
// long stretch without a settled region) the measures wait for a second
// pass over the file instead.
constexpr std::size_t MAX_HELD_BYTES = 64u << 20;

}  // namespace

PieceMeasures measure_file(const SpeechDetection& speech, const std::string& input_path) {
  if (speech.sample_rate != VAD_SAMPLE_RATE) {
    const DecodedAudio audio = decode_audio_file(input_path);
    return measure_speech_pieces(audio, detect_speech(speech, audio));
  }
  // One pass over the file, block by block: the speech regions found as
  // the samples come, and each stretch measured as soon as the regions
  // there are settled; the blocks in between are held. Should the held
  // audio grow too large, it is dropped and a second pass measures the file
  // once its regions are known (the decoder gives the same frames again).
  SpeechRegionStream detection(speech);
  std::optional<StreamedMeasures> measures;
  HeldFrames held;
  bool holding = true;
  std::size_t seen_progress = 0;
  const int64_t frames = decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t) {
    if (!measures) measures.emplace(block);
    detection.add(block);
    if (!holding) return;
    held.push(block);
    if (const std::size_t p = detection.progress(); p != seen_progress) {
      seen_progress = p;
      const SpeechRegionStream::Settled settled = detection.settled();
      measures->lay_out_until(settled.regions, settled.frontier_ms);
      held.release(measures->laid_out(), *measures);
    }
    if (held.bytes() > MAX_HELD_BYTES) {
      holding = false;
      held.clear();
    }
  });
  const std::vector<SpeechRegion> regions = detection.finish();
  if (!measures || !holding) {
    std::optional<StreamedMeasures> again;
    std::size_t at = 0;
    if (frames > 0)
      decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t) {
        if (!again) {
          again.emplace(block);
          again->lay_out_whole(regions, static_cast<std::size_t>(frames));
        }
        again->add(block.samples.data(), block.frame_count(), at);
        at += block.frame_count();
      });
    if (!again) return PieceMeasures{false, -INFINITY, -INFINITY, -INFINITY};
    return again->result();
  }
  measures->lay_out_whole(regions, static_cast<std::size_t>(frames));
  held.release(static_cast<std::size_t>(frames), *measures);
  return measures->result();
}

VoiceSuggestions analyze_voice(const SpeechDetection& speech, const std::string& input_path) {
  return suggestions_from(measure_file(speech, input_path));
}

}  // namespace voice_analysis

}  // namespace quorlen
