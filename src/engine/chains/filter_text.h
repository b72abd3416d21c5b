// Filter texts and control arithmetic of the content-aware voice chain, the
// dynamics filter builders, and levelling a file with dynaudnorm alone.
// Pure functions without shared state (apply_dynaudnorm runs ffmpeg);
// callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/sample_buffer.h"

namespace quorlen {

// Loudness (LUFS) to which the chains first bring the speech.
inline constexpr double STAGING_LUFS = -23.0;

// Smaller of `hi` and `value` first, then the larger of `lo` and that, so a
// NaN value ends at `hi`.
double clamp_control(double value, double lo, double hi);

// Nearest integer, ties to even (412.5 -> 412, 237.5 -> 238).
long long round_half_even(double value);

// Target mode text that selects peak mode (exact, case-sensitive match).
inline constexpr const char* PEAK_MODE = "peak_db";

// The controls of process_voice after clamping: amounts in [0, 1]; the target
// in dBFS [-24, 0] in peak mode, else LUFS [-70, -1].
struct ChainControls {
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_deess_amount = 0.0;
  double target = -23.0;
  bool peak_mode = false;
};
ChainControls clamp_chain_controls(double nr_amount, double comp_amount, double eq_deess_amount, double target,
                                   const std::string& target_mode);

// Words of DeliveryOptions::target_measure.
inline constexpr const char* SPEECH_MEASURE = "speech";
inline constexpr const char* PROGRAMME_MEASURE = "programme";
// True for "programme", false for "speech"; throws std::invalid_argument
// naming the word for any other text.
bool is_programme_measure(const std::string& target_measure);

// True-peak ceiling (dBTP) of the delivered file: in LUFS mode `requested`
// clamped to [-9, 0], -2.0 without one; in peak mode the target, or
// `requested` (clamped) where that is lower.
double delivery_ceiling_dbtp(const ChainControls& controls, std::optional<double> requested);

// Frames by which the filter run's output lags its input at `frame_rate`:
// the noise reducer (afftdn) overlaps windows of 0.05 s rounded down to a
// multiple of four frames and delivers each frame half a window late; the
// other filters add no delay.
int noise_reducer_delay_frames(int frame_rate);

// Frames of one leveller (dynaudnorm) frame at `frame_rate` for
// `compression` (0 to 100, as compression_chain takes it): the frame length
// in ms of dynaudnorm_filter, counted as FFmpeg counts it (rounded to whole
// frames, then up to an even count).
int leveller_frame_frames(int frame_rate, double compression);

// Frames of silence the filter run's input carries after the recording's
// `frames`: at least the noise reducer's delay, and as many more as end the
// input on a whole leveller frame. FFmpeg 5.1's chain of afftdn, deesser and
// dynaudnorm crashes (SIGSEGV while flushing) on an input that ends a few
// hundred frames into a leveller frame at 48 and 96 kHz; silence added to
// the last frame leaves its peak, and so the leveller's gain, unchanged.
std::size_t filter_run_padding_frames(std::size_t frames, int frame_rate, double compression);

// The -af text of the filter run. `noise_floor_db` is the floor measured on
// the input (dBFS), `pre_gain_db` the staging gain (dB); amounts as clamped.
std::string voice_filter_chain(double noise_floor_db, double pre_gain_db, double nr_amount, double comp_amount,
                               double eq_deess_amount);

// The same chain in two parts, for a filter run split over two processes:
// the noise reducer (afftdn, the costliest filter) and the filters after
// it. noise_reducer + "," + rest is voice_filter_chain's text.
struct VoiceFilterStages {
  std::string noise_reducer;
  std::string rest;
};
VoiceFilterStages voice_filter_stages(double noise_floor_db, double pre_gain_db, double nr_amount, double comp_amount,
                                      double eq_deess_amount);

// The filter run's commands, a pipeline of two ffmpeg processes for
// run_pipeline (process_runner.h): the noise reducer in the first, the rest
// of the chain in the second, so that the two run on two cores at once.
// The first reads a WAV stream on its standard input; the second writes
// the output as raw 32-bit floats (the input's channels interleaved, at
// its rate), the same values one ffmpeg running voice_filter_chain's text
// gives.
std::vector<std::vector<std::string>> filter_run_commands(const VoiceFilterStages& stages);

// The dynamics builders. `compression` is on a 0..100 scale, divided by 100
// and clamped to [0, 1] (NaN counts as 1).
// "dynaudnorm=f=<ms>:g=<odd frames>:p=0.95:m=<2 decimals>:t=<6 decimals>":
// the threshold t sits 6 dB above `noise_floor_db` (dBFS), at most 0.5
// linear; 0 without a finite floor.
std::string dynaudnorm_filter(double compression, std::optional<double> noise_floor_db = std::nullopt);
// "acompressor=threshold=...:ratio=...:attack=3:release=...:knee=8:detection=rms:makeup=1".
std::string acompressor_filter(double compression);
// The two above, joined by a comma.
std::string compression_chain(double compression, std::optional<double> noise_floor_db = std::nullopt);

// Levels `input_path` with dynaudnorm_filter(compression) alone into
// `output_path` (container from its name) with ffmpeg; returns output_path.
// Throws ProcessError naming the command and the exit status.
std::string apply_dynaudnorm(const std::string& input_path, const std::string& output_path, double compression);

// "alimiter=limit=<10^(ceiling/20), six decimals>:level=false".
std::string limiter_filter(double ceiling_db);

// Sample peak level of every sample of `samples` in dBFS:
// 20*log10(peak + 1e-9) when the peak is above 0, else -90.
double sample_peak_level_db(const SampleBuffer& samples);
// The same of the float form of `segment` (to_float_buffer).
double sample_peak_level_db(const DecodedAudio& segment);

}  // namespace quorlen
