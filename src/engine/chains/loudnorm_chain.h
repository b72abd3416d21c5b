// The two-pass loudnorm chain, an alternative to the content-aware chain
// that no endpoint calls: the derived filter settings, the two ffmpeg passes
// as filter graphs, the gain arithmetic, and the chain itself. The pieces
// are pure functions; everything is safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/base/progress.h"
#include "engine/chains/filter_graph.h"
#include "engine/chains/process_result.h"
#include "engine/speech/detect.h"

namespace quorlen {

// Loudness statistics of loudnorm's first pass, all finite.
struct LoudnormStats {
  double input_i = 0.0;
  double input_tp = 0.0;
  double input_lra = 0.0;
  double input_thresh = 0.0;
  double target_offset = 0.0;
};

}  // namespace quorlen

namespace quorlen::loudnorm_chain {

constexpr double TARGET_LUFS = -23.0;        // I of both loudnorm passes, LUFS
constexpr double TARGET_LRA = 7.0;           // LRA of both passes, LU
constexpr double TRUE_PEAK_DBTP = -2.0;      // TP of both passes, dBTP
constexpr double COMPANDER_KNEE_DB = -20.0;  // knee of the static compander curve
constexpr double NR_FLOOR_MIN_DB = -80.0;    // afftdn noise floor bounds, dB
constexpr double NR_FLOOR_MAX_DB = -20.0;

// Filter settings of the shared six-filter chain.
struct ChainSettings {
  double pre_gain_db = 0.0;       // volume at the head, dB
  double nr_floor_db = -60.0;     // afftdn nf, dB, in [-80, -20]
  double noise_reduction = 0.01;  // afftdn nr, dB
  double presence_db = 0.0;       // treble g at 4 kHz, dB
  double deess_intensity = 0.0;   // deesser i
  std::string compander_points;   // compand points
};

// Settings from the control amounts (each already clamped to [0, 1]), the
// noise floor of the pauses (dBFS, finite) and the speech loudness before
// processing (LUFS, or -inf when it could not be measured: no pre-gain).
ChainSettings derive_settings(double nr_amount, double comp_amount, double eq_deess_amount, double noise_floor_db,
                              double speech_lufs);

// "-70/-70|-20.0/-20.0|0/<out>": unity up to the knee, then ratio
// 1 + 5 * comp_amount, so 0 dB in gives -20 + 20 / ratio out (two decimals).
std::string compander_points(double comp_amount);

// The volume filter's value: the gain with four decimals and "dB" ("8.2500dB").
std::string volume_text(double pre_gain_db);

// `stream` followed by volume, afftdn, highpass, treble, deesser, compand.
filter_graph::Stream build_chain(const filter_graph::Stream& stream, const ChainSettings& settings);

// First pass: the chain and a measuring loudnorm (JSON statistics on
// standard error), output discarded.
filter_graph::Output measure_pass(const std::string& prenorm_path, const ChainSettings& settings);

// Second pass: the chain and loudnorm, linear with the measured statistics,
// or single-pass without them; written to `output_path` as 48 kHz pcm_s24le.
filter_graph::Output apply_pass(const std::string& prenorm_path, const std::string& output_path,
                                const ChainSettings& settings, const std::optional<LoudnormStats>& stats);

// Total gain in dB: the pre-gain plus, with statistics, the loudnorm gain
// TARGET_LUFS - input_i.
double total_gain_db(double pre_gain_db, const std::optional<LoudnormStats>& stats);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// removed.
std::string drop_invalid_utf8(const std::string& bytes);

// The statistics of the last "{...}" block (no brace inside) of loudnorm's
// standard error: the five fields as JSON numbers or decimal texts, each
// finite; nullopt when the block, a field or its number is missing or bad.
std::optional<LoudnormStats> parse_loudnorm_stats(const std::string& stderr_text);

// The whole chain on `input_path` into `output_path` (48 kHz pcm_s24le),
// through a pre-normalisation file named after output_path (".prenorm.wav",
// removed however the call ends). Amounts clamped to [0, 1]; speech found
// with `speech`; stage texts to `on_stage`, and within each ffmpeg pass the
// share of the recording it has worked through to the current job
// (job_context.h). The report judges the delivered file by `rule` (a name
// find_delivery_rule knows) or, without one, the whole programme against
// loudnorm's target and ceiling; the delivered file's Description names
// `source_name` (the input's name as the user knows it; empty:
// input_path's). Throws std::invalid_argument for an empty output path or an
// unknown rule (before any work), and what decoding, detection, metering and
// the ffmpeg runs throw.
ProcessResult process_voice_ffmpeg(const SpeechDetection& speech, const std::string& input_path,
                                   const std::string& output_path, double nr_amount, double comp_amount,
                                   double eq_deess_amount, const StageCallback& on_stage,
                                   const std::string& source_name = "",
                                   const std::optional<std::string>& rule = std::nullopt);

}  // namespace quorlen::loudnorm_chain
