// Voice analysis: suggested starting values for the three processing
// controls, from the loudness of the speech against the rest of the file and
// from the crest factor of the speech.
#include "engine/chains/analysis.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/sample_buffer.h"
#include "engine/loudness/loudness.h"

namespace quorlen {
namespace voice_analysis {

namespace {

// 0, the duration and every region start and end, each once, ascending.
std::vector<int64_t> piece_bounds(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  std::vector<int64_t> bounds;
  bounds.reserve(2 + 2 * regions.size());
  bounds.push_back(0);
  bounds.push_back(audio.duration_ms());
  for (const SpeechRegion& r : regions) {
    bounds.push_back(r.start_ms);
    bounds.push_back(r.end_ms);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

// Whether the piece [a, b) is speech: some region holds its midpoint.
bool piece_is_speech(int64_t a, int64_t b, const std::vector<SpeechRegion>& regions) {
  const double mid = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
  return std::any_of(regions.begin(), regions.end(), [mid](const SpeechRegion& r) {
    return static_cast<double>(r.start_ms) <= mid && mid < static_cast<double>(r.end_ms);
  });
}

// Frame of a millisecond position as slice_ms maps it.
std::size_t frame_at(const DecodedAudio& audio, int64_t ms) {
  return static_cast<std::size_t>(
      std::clamp<int64_t>(ms * audio.frame_rate / 1000, 0, static_cast<int64_t>(audio.frame_count())));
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

VoiceSuggestions analyze_voice(const SpeechDetection& speech, const std::string& input_path) {
  const DecodedAudio audio = decode_audio_file(input_path);
  const std::vector<SpeechRegion> regions = detect_speech(speech, audio);
  // Measured in place: the pieces are never copied out of the recording.
  return suggestions_from(measure_speech_pieces(audio, regions));
}

}  // namespace voice_analysis

}  // namespace quorlen
