// Voice analysis: suggested starting values for the three processing
// controls, from the loudness of the speech against the rest of the file and
// from the crest factor of the speech.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace quorlen {
namespace voice_analysis {

// Cuts the timeline at every region edge and sorts the pieces into speech and the rest, so
// overlapping regions are not counted twice. Regions 2000-5000 and 4000-6000 in a 10 s file give
// the edges 0, 2000, 4000, 5000, 6000 and 10000: three speech pieces and two others.
SpeechPieces split_speech_pieces(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions) {
  std::vector<int64_t> bounds;
  bounds.reserve(2 + 2 * regions.size());
  bounds.push_back(0);
  bounds.push_back(audio.duration_ms());
  for (const SpeechRegion& r : regions) {
    bounds.push_back(r.start_ms);
    bounds.push_back(r.end_ms);
  }
  std::sort(bounds.begin(), bounds.end());
  // Touching regions, or one starting at 0, repeat an edge; without this step they would give
  // pieces of zero length.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  SpeechPieces pieces;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t a = bounds[i];
    const int64_t b = bounds[i + 1];
    // No edge lies inside a piece, so its midpoint decides for the whole piece.
    const double mid = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
    const bool is_speech = std::any_of(regions.begin(), regions.end(), [mid](const SpeechRegion& r) {
      return static_cast<double>(r.start_ms) <= mid && mid < static_cast<double>(r.end_ms);
    });
    (is_speech ? pieces.speech : pieces.non_speech).push_back(slice_ms(audio, a, b));
  }
  return pieces;
}

double round_to_hundredths(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed-point text rounds the exact binary value to nearest with ties to
  // even; reading it back gives the nearest double. Both steps ignore the
  // process locale.
  char text[400];
  // 400 characters are enough for any double: up to 309 digits before the point, the sign, the
  // point and two decimals. 0.126 becomes "0.13".
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// The argument order matters for NaN: std::min then returns `hi`, so the result is `hi` and not
// NaN.
double clamp_amount(double value, double lo, double hi) { return std::max(lo, std::min(hi, value)); }

double noise_reduction_amount(double speech_lufs, double noise_lufs) {
  // Tested before the subtraction, since the difference of two infinities of the same sign is NaN.
  if (std::isinf(speech_lufs) || std::isinf(noise_lufs)) {
    return round_to_hundredths(NR_AMOUNT_WITHOUT_MEASUREMENT);
  }
  const double snr = speech_lufs - noise_lufs;
  // Before clamping this is 0 at SNR_FOR_NO_REDUCTION_DB and reaches 1 when the SNR is SNR_SPAN_DB
  // lower: the noisier the file, the larger the amount.
  return round_to_hundredths(clamp_amount((SNR_FOR_NO_REDUCTION_DB - snr) / SNR_SPAN_DB));
}

double compression_amount(bool has_speech, double speech_peak_dbfs, double speech_lufs) {
  if (!has_speech) return round_to_hundredths(COMP_AMOUNT_WITHOUT_SPEECH);
  // The crest is the peak's height above the loudness: a peak of -3 and a loudness of -20 give 17
  // dB. An infinite loudness would make it infinite too, so a constant stands in.
  const double crest =
      std::isinf(speech_lufs) ? CREST_WITHOUT_LOUDNESS_DB : speech_peak_dbfs - speech_lufs;
  return round_to_hundredths(clamp_amount((crest - CREST_FOR_NO_COMPRESSION_DB) / CREST_SPAN_DB));
}

VoiceSuggestions suggest_settings(const Quorlen& engine, const SpeechPieces& pieces) {
  const double speech_lufs = engine._measure_loudness(pieces.speech);
  const double noise_lufs = engine._measure_loudness(pieces.non_speech);

  VoiceSuggestions out;
  out.nr_amount = noise_reduction_amount(speech_lufs, noise_lufs);
  const bool has_speech = !pieces.speech.empty();
  // concat needs pieces of one format, which holds because split_speech_pieces cuts them all from
  // the same audio.
  const double peak = has_speech ? peak_dbfs(concat(pieces.speech)) : -INFINITY;
  out.comp_amount = compression_amount(has_speech, peak, speech_lufs);
  out.eq_amount = round_to_hundredths(EQ_AMOUNT);
  return out;
}

}  // namespace voice_analysis

VoiceSuggestions Quorlen::analyze_voice(const std::string& input_path) const {
  const DecodedAudio audio = decode_audio_file(input_path);
  const std::vector<SpeechRegion> regions = _detect_speech(audio);
  return voice_analysis::suggest_settings(*this,
                                          voice_analysis::split_speech_pieces(audio, regions));
}

}  // namespace quorlen
