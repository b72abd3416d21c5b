// The voice analysis: suggested starting values for the three processing
// controls, and its steps, exposed so that each rule can be checked on its
// own.
//
// Every function is a pure function of its arguments and may be called from
// any thread. Levels in dBFS, loudness in LUFS, times in ms; -inf is "no
// measurement".
#pragma once

#include <string>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/speech/detect.h"

namespace quorlen {

// Suggested control settings, each in [0, 1].
struct VoiceSuggestions {
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_amount = 0.4;
};

}  // namespace quorlen

namespace quorlen::voice_analysis {

// Speech-to-noise loudness difference (dB) at which no noise reduction is
// suggested, and the span over which the suggestion rises to 1.0.
inline constexpr double SNR_FOR_NO_REDUCTION_DB = 28.0;
inline constexpr double SNR_SPAN_DB = 20.0;
// Suggestion when either loudness could not be measured.
inline constexpr double NR_AMOUNT_WITHOUT_MEASUREMENT = 0.3;
// Crest factor (speech peak dBFS minus speech LUFS) at which no compression
// is suggested, and the span over which the suggestion rises to 1.0.
inline constexpr double CREST_FOR_NO_COMPRESSION_DB = 8.0;
inline constexpr double CREST_SPAN_DB = 12.0;
// Crest factor assumed when the speech loudness could not be measured.
inline constexpr double CREST_WITHOUT_LOUDNESS_DB = 12.0;
// Suggestion when no speech piece was found.
inline constexpr double COMP_AMOUNT_WITHOUT_SPEECH = 0.4;
// The EQ and de-essing suggestion, always the same.
inline constexpr double EQ_AMOUNT = 0.4;

// The pieces of a recording between consecutive region boundaries, each
// wholly inside or wholly outside the detected speech, in time order.
struct SpeechPieces {
  std::vector<DecodedAudio> speech;
  std::vector<DecodedAudio> non_speech;
};

// Cuts `audio` at 0, its duration and every region start and end; a piece
// [a, b) is speech when some region has start_ms <= (a + b) / 2 < end_ms.
// Regions need not be sorted and may overlap. Throws AudioFileError from the
// audio-file layer.
SpeechPieces split_speech_pieces(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions);

// The multiple of 0.01 nearest to the exact binary value of `value`, an
// exact tie going to the even last digit; returns the double nearest to that
// decimal (0.125 -> 0.12, 0.375 -> 0.38).
double round_to_hundredths(double value);

// Lower bound first, then upper: min(hi, value) then max(lo, ...), so NaN
// ends at `hi`.
double clamp_amount(double value, double lo = 0.0, double hi = 1.0);

// Rounded noise-reduction suggestion: 0.3 when either loudness is -inf,
// otherwise (28 - SNR) / 20 clamped to [0, 1], SNR = speech - noise.
double noise_reduction_amount(double speech_lufs, double noise_lufs);

// Rounded compression suggestion: 0.4 without speech pieces, otherwise
// (crest - 8) / 12 clamped to [0, 1], where crest = peak - loudness of the
// speech, or 12 when the speech loudness is -inf.
double compression_amount(bool has_speech, double speech_peak_dbfs, double speech_lufs);

// The three suggestions from already cut pieces, measuring their loudness
// with integrated_loudness (loudness.h). Throws what the measurement or the
// audio-file layer throws.
VoiceSuggestions suggest_settings(const SpeechPieces& pieces);

// What the suggestions are made of: whether there is a speech piece, the
// loudness (LUFS) of the speech pieces and of the other pieces together
// (-inf when not measurable) and the sample peak of the speech (dBFS).
struct PieceMeasures {
  bool has_speech = false;
  double speech_lufs = 0.0;
  double noise_lufs = 0.0;
  double speech_peak_dbfs = 0.0;
};

// The measures of the pieces split_speech_pieces would cut, taken from
// `audio` in place: the meters are fed block by block and no piece is
// copied, so the memory needed beyond the audio is one bit per frame.
// Equal to measuring the cut pieces. Throws what the meter throws.
PieceMeasures measure_speech_pieces(const DecodedAudio& audio, const std::vector<SpeechRegion>& regions);

// The three suggestions from the measures.
VoiceSuggestions suggestions_from(const PieceMeasures& measures);

// The measures of the file at `input_path` that measure_speech_pieces gives
// for it decoded whole with its speech found by `speech`, read in two passes
// block by block (the regions, then the pieces): the memory needed does not
// grow with the recording's length. Throws what decoding, detection and
// metering throw.
PieceMeasures measure_file(const SpeechDetection& speech, const std::string& input_path);

// The suggestions for the file at `input_path`: suggestions_from its
// measure_file. Throws as measure_file.
VoiceSuggestions analyze_voice(const SpeechDetection& speech, const std::string& input_path);

}  // namespace quorlen::voice_analysis
