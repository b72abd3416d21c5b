// Voice analysis: suggested starting values for the three processing
// controls, from the loudness of the speech against the rest of the file and
// from the crest factor of the speech.
#include "engine/chains/analysis.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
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
  m.speech_peak_dbfs =
      peak == 0 ? -INFINITY : 20.0 * std::log10(static_cast<double>(peak) / std::ldexp(1.0, 8 * audio.sample_width - 1));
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
  const double crest =
      std::isinf(speech_lufs) ? CREST_WITHOUT_LOUDNESS_DB : speech_peak_dbfs - speech_lufs;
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
// the pieces laid out on its frames beforehand, each block's frames handed
// to the meter of their side as they pass (the meter fed in batches, which
// gives the same reading as feeding it frame by frame).
class StreamedMeasures {
 public:
  // `format`: the recording's rate, width and channels (no samples);
  // `frames`: its length; `regions`: its speech.
  StreamedMeasures(const DecodedAudio& format, std::size_t frames, const std::vector<SpeechRegion>& regions)
      : channels_(static_cast<std::size_t>(std::max(format.channels, 1))),
        inv_(1.0f / std::ldexp(1.0f, 8 * format.sample_width - 1)), width_(format.sample_width) {
    const std::vector<int64_t> bounds = piece_bounds_for(format.frame_rate, frames, regions);
    std::size_t pieces[2] = {0, 0}, counted[2] = {0, 0};
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const std::size_t fa = frame_at_of(format.frame_rate, frames, bounds[i]);
      const std::size_t fb = std::max(fa, frame_at_of(format.frame_rate, frames, bounds[i + 1]));
      const bool is_speech = piece_is_speech(bounds[i], bounds[i + 1], regions);
      runs_.push_back(PieceRun{fa, fb, is_speech});
      pieces[is_speech] += 1;
      counted[is_speech] += fb - fa;
    }
    has_speech_ = pieces[1] > 0;
    // The rules of masked_pieces_loudness: a meter only for a side with
    // pieces and 400 ms of frames.
    for (int side = 0; side < 2; ++side)
      if (pieces[side] > 0 && format.frame_rate > 0 &&
          static_cast<int64_t>(counted[side]) * 1000 / format.frame_rate >= 400)
        sides_[side].meter.emplace(static_cast<int>(channels_), format.frame_rate);
  }

  // The next `block` of the recording, whose first frame is `at`.
  void add(const DecodedAudio& block, std::size_t at) {
    const std::size_t n = block.frame_count();
    while (next_ < runs_.size() && runs_[next_].end <= at) ++next_;
    for (std::size_t r = next_; r < runs_.size() && runs_[r].first < at + n; ++r) {
      const PieceRun& run = runs_[r];
      const std::size_t a = std::max(run.first, at) - at, b = std::min(run.end, at + n) - at;
      if (a >= b) continue;
      const int32_t* s = block.samples.data() + a * channels_;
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

  // Waits for the meters; rethrows a failure of either.
  PieceMeasures result() {
    for (Side& side : sides_)
      if (side.meter) hand_over(side);
    for (Side& side : sides_)
      if (side.feeding.valid()) side.feeding.get();
    PieceMeasures m;
    m.has_speech = has_speech_;
    m.speech_lufs = sides_[1].meter ? sides_[1].meter->integrated() : -INFINITY;
    m.noise_lufs = sides_[0].meter ? sides_[0].meter->integrated() : -INFINITY;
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
  static constexpr std::size_t BATCH_VALUES = 1 << 16;

  void hand_over(Side& side) {
    if (side.feeding.valid()) side.feeding.get();
    if (side.filling.empty()) return;
    std::swap(side.filling, side.fed);
    side.filling.clear();
    side.feeding = std::async(std::launch::async, [&side, c = channels_] {
      side.meter->add(side.fed.data(), side.fed.size() / c);
    });
  }

 private:
  std::size_t channels_;
  float inv_;
  int width_;
  std::vector<PieceRun> runs_;
  std::size_t next_ = 0;  // first run not wholly before the blocks still to come
  bool has_speech_ = false;
  int64_t peak_ = 0;
  Side sides_[2];  // [0] non-speech, [1] speech
};

}  // namespace

PieceMeasures measure_file(const SpeechDetection& speech, const std::string& input_path) {
  if (speech.sample_rate != VAD_SAMPLE_RATE) {
    const DecodedAudio audio = decode_audio_file(input_path);
    return measure_speech_pieces(audio, detect_speech(speech, audio));
  }
  // Two passes over the file, block by block, neither keeping it: the
  // speech regions first, then the pieces they give measured as the frames
  // pass again. The decoder gives the same frames both times.
  SpeechRegionStream detection(speech);
  DecodedAudio format;
  const int64_t frames = decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t) {
    if (format.frame_rate == 0) {
      format.frame_rate = block.frame_rate;
      format.sample_width = block.sample_width;
      format.channels = block.channels;
    }
    detection.add(block);
  });
  const std::vector<SpeechRegion> regions = detection.finish();
  StreamedMeasures measures(format, static_cast<std::size_t>(frames), regions);
  if (frames > 0) {
    std::size_t at = 0;
    decode_audio_file_blocks(input_path, [&](const DecodedAudio& block, int64_t) {
      measures.add(block, at);
      at += block.frame_count();
    });
  }
  return measures.result();
}

VoiceSuggestions analyze_voice(const SpeechDetection& speech, const std::string& input_path) {
  return suggestions_from(measure_file(speech, input_path));
}

}  // namespace voice_analysis

}  // namespace quorlen
