// Dynamics filter builders (dynaudnorm, acompressor), the voice chain's
// filter text, and levelling a file with dynaudnorm alone.
#include "engine/chains/filter_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/audio/decode.h"
#include "engine/base/number_text.h"
#include "engine/base/process_runner.h"

namespace quorlen {
namespace {

// Leveller limits for compression x in [0, 1].
constexpr double FRAME_MS_AT_0 = 500.0;  // dynaudnorm f at x = 0 (ms)
constexpr double FRAME_MS_SPAN = 350.0;  // ...falling to 150 ms at x = 1
constexpr double WINDOW_AT_0 = 31.0;     // dynaudnorm g at x = 0 (frames)
constexpr double WINDOW_SPAN = 18.0;     // ...falling to 13 at x = 1
constexpr double MAX_GAIN_AT_0 = 2.0;    // dynaudnorm m (factor)
constexpr double MAX_GAIN_SPAN = 3.0;
constexpr double THRESHOLD_ABOVE_FLOOR_DB = 6.0;
constexpr double THRESHOLD_CAP = 0.5;  // linear amplitude

// Compressor.
constexpr double RATIO_SPAN = 9.0;               // ratio 1 .. 10
constexpr double COMP_THRESHOLD_AT_0_DB = -6.0;  // dBFS
constexpr double COMP_THRESHOLD_SPAN_DB = 18.0;  // down to -24 dBFS
constexpr double RELEASE_AT_0_MS = 200.0;
constexpr double RELEASE_SPAN_MS = 500.0;

// Chain.
constexpr double NR_FLOOR_MIN_DB = -80.0;
constexpr double NR_FLOOR_MAX_DB = -20.0;
constexpr double NR_MIN_DB = 0.01;
constexpr double NR_SPAN_DB = 19.99;
constexpr double MUD_CUT_SPAN_DB = -5.0;
constexpr double PRESENCE_SPAN_DB = 4.0;
constexpr double DEESS_INTENSITY_SPAN = 0.5;
constexpr double DEESS_MAX = 0.5;

double normalised(double compression) { return clamp_control(compression / 100.0, 0.0, 1.0); }

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

double clamp_control(double value, double lo, double hi) {
  double upper = value < hi ? value : hi;  // NaN compares false: ends at hi
  return upper > lo ? upper : lo;
}

long long round_half_even(double value) {
  double floor_value = std::floor(value);
  double diff = value - floor_value;
  if (diff < 0.5) return static_cast<long long>(floor_value);
  if (diff > 0.5) return static_cast<long long>(floor_value) + 1;
  long long low = static_cast<long long>(floor_value);
  return (low % 2 == 0) ? low : low + 1;
}

ChainControls clamp_chain_controls(double nr_amount, double comp_amount, double eq_deess_amount, double target,
                                   const std::string& target_mode) {
  ChainControls c;
  c.nr_amount = clamp_control(nr_amount, 0.0, 1.0);
  c.comp_amount = clamp_control(comp_amount, 0.0, 1.0);
  c.eq_deess_amount = clamp_control(eq_deess_amount, 0.0, 1.0);
  c.peak_mode = target_mode == PEAK_MODE;
  c.target = c.peak_mode ? clamp_control(target, -24.0, 0.0) : clamp_control(target, -70.0, -1.0);
  return c;
}

bool is_programme_measure(const std::string& target_measure) {
  if (target_measure == PROGRAMME_MEASURE) return true;
  if (target_measure == SPEECH_MEASURE) return false;
  throw std::invalid_argument("unknown target measure '" + target_measure + "' (expected '" + SPEECH_MEASURE +
                              "' or '" + PROGRAMME_MEASURE + "')");
}

double delivery_ceiling_dbtp(const ChainControls& controls, std::optional<double> requested) {
  constexpr double LUFS_MODE_CEILING_DBTP = -2.0;
  const std::optional<double> clamped =
      requested ? std::optional<double>(clamp_control(*requested, -9.0, 0.0)) : std::nullopt;
  if (controls.peak_mode) return clamped ? std::min(controls.target, *clamped) : controls.target;
  return clamped.value_or(LUFS_MODE_CEILING_DBTP);
}

int noise_reducer_delay_frames(int frame_rate) { return 2 * (frame_rate / 80); }

namespace {

// dynaudnorm's f (ms) for compression in [0, 100].
long long leveller_frame_ms(double compression) {
  return round_half_even(FRAME_MS_AT_0 - normalised(compression) * FRAME_MS_SPAN);
}

}  // namespace

int leveller_frame_frames(int frame_rate, double compression) {
  const long long frames =
      std::llrint(static_cast<double>(frame_rate) * (static_cast<double>(leveller_frame_ms(compression)) / 1000.0));
  return static_cast<int>(std::max(2LL, frames + frames % 2));
}

std::size_t filter_run_padding_frames(std::size_t frames, int frame_rate, double compression) {
  const auto delay = static_cast<std::size_t>(noise_reducer_delay_frames(frame_rate));
  const auto frame = static_cast<std::size_t>(leveller_frame_frames(frame_rate, compression));
  const std::size_t rest = (frames + delay) % frame;
  return delay + (rest == 0 ? 0 : frame - rest);
}

std::string dynaudnorm_filter(double compression, std::optional<double> noise_floor_db) {
  double x = normalised(compression);
  long long f = leveller_frame_ms(compression);
  long long g = round_half_even(WINDOW_AT_0 - x * WINDOW_SPAN);
  if (g % 2 == 0) g += 1;
  double m = MAX_GAIN_AT_0 + x * MAX_GAIN_SPAN;
  double threshold = 0.0;
  if (noise_floor_db && std::isfinite(*noise_floor_db)) {
    threshold = std::min(THRESHOLD_CAP, db_to_linear(*noise_floor_db + THRESHOLD_ABOVE_FLOOR_DB));
  }
  return "dynaudnorm=f=" + std::to_string(f) + ":g=" + std::to_string(g) + ":p=0.95:m=" + fixed_text(m, 2) +
         ":t=" + fixed_text(threshold, 6);
}

std::string acompressor_filter(double compression) {
  double x = normalised(compression);
  double ratio = 1.0 + RATIO_SPAN * x;
  double threshold_db = COMP_THRESHOLD_AT_0_DB - COMP_THRESHOLD_SPAN_DB * x;
  double release = RELEASE_AT_0_MS + RELEASE_SPAN_MS * x;
  return "acompressor=threshold=" + fixed_text(db_to_linear(threshold_db), 6) + ":ratio=" + fixed_text(ratio, 2) +
         ":attack=3:release=" + fixed_text(release, 0) + ":knee=8:detection=rms:makeup=1";
}

std::string compression_chain(double compression, std::optional<double> noise_floor_db) {
  return dynaudnorm_filter(compression, noise_floor_db) + "," + acompressor_filter(compression);
}

std::string apply_dynaudnorm(const std::string& input_path, const std::string& output_path, double compression) {
  run_process(ffmpeg_command({input_path}, {"-af", dynaudnorm_filter(compression), output_path}));
  return output_path;
}

VoiceFilterStages voice_filter_stages(double noise_floor_db, double pre_gain_db, double nr_amount, double comp_amount,
                                      double eq_deess_amount) {
  double nr_floor = clamp_control(noise_floor_db, NR_FLOOR_MIN_DB, NR_FLOOR_MAX_DB);
  double reduction = NR_MIN_DB + NR_SPAN_DB * nr_amount;
  double mud_cut = MUD_CUT_SPAN_DB * eq_deess_amount;
  double shelf = PRESENCE_SPAN_DB * eq_deess_amount;
  double intensity = DEESS_INTENSITY_SPAN * eq_deess_amount;
  VoiceFilterStages stages;
  stages.noise_reducer = "afftdn=nf=" + fixed_text(nr_floor, 2) + ":nr=" + fixed_text(reduction, 2);
  stages.rest =
      "highpass=f=80"
      ",equalizer=f=300:width_type=q:width=1.4:g=" +
      fixed_text(mud_cut, 4) + ",treble=f=4000:g=" + fixed_text(shelf, 4) + ",deesser=i=" + fixed_text(intensity, 4) +
      ":m=" + fixed_text(DEESS_MAX, 2) + ":f=0.5," +
      compression_chain(comp_amount * 100.0, noise_floor_db + pre_gain_db);
  return stages;
}

std::string voice_filter_chain(double noise_floor_db, double pre_gain_db, double nr_amount, double comp_amount,
                               double eq_deess_amount) {
  const VoiceFilterStages stages =
      voice_filter_stages(noise_floor_db, pre_gain_db, nr_amount, comp_amount, eq_deess_amount);
  return stages.noise_reducer + "," + stages.rest;
}

namespace {
constexpr const char* FILTER_RUN_CODEC = "pcm_f32le";
constexpr const char* FILTER_RUN_OUTPUT = "f32le";  // raw, the channel count being the input's
constexpr const char* FILTER_RUN_LINK = "nut";      // between the two processes
}  // namespace

// Between the two processes the audio goes as 32-bit floats (exact) in
// NUT, whose packets keep the noise reducer's frames as they were: the
// equaliser filters work through a frame in pairs of samples and treat an
// odd one at its end another way, so their numbers depend on where frames
// end (the noise reducer's hop is odd at 44.1 kHz), and the second process
// gets the very frames the next filter gets inside a single graph. It also
// takes them in the planar float format the noise reducer hands on: left
// to choose, its graph would take the packed floats straight to doubles.
std::vector<std::vector<std::string>> filter_run_commands(const VoiceFilterStages& stages) {
  return {{"ffmpeg", "-y", "-protocol_whitelist", "pipe", "-f", "wav", "-i", "pipe:0", "-af", stages.noise_reducer,
           "-c:a", FILTER_RUN_CODEC, "-f", FILTER_RUN_LINK, "pipe:1"},
          {"ffmpeg", "-y", "-protocol_whitelist", "pipe", "-f", FILTER_RUN_LINK, "-i", "pipe:0", "-af",
           "aformat=sample_fmts=fltp," + stages.rest, "-c:a", FILTER_RUN_CODEC, "-f", FILTER_RUN_OUTPUT, "pipe:1"}};
}

std::string limiter_filter(double ceiling_db) {
  return "alimiter=limit=" + fixed_text(db_to_linear(ceiling_db), 6) + ":level=false";
}

namespace {

double peak_level_db(float peak) {
  if (peak > 0.0f) return 20.0 * std::log10(static_cast<double>(peak) + 1e-9);
  return -90.0;
}

}  // namespace

double sample_peak_level_db(const SampleBuffer& samples) {
  float peak = 0.0f;
  for (float v : samples.data) peak = std::max(peak, std::fabs(v));
  return peak_level_db(peak);
}

double sample_peak_level_db(const DecodedAudio& segment) {
  if (segment.sample_width != 1 && segment.sample_width != 2 && segment.sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(segment.sample_width));
  // The largest magnitude, then its float form: the scale is a power of two
  // and int-to-float rounding keeps order, so this is the peak of the floats.
  int64_t largest = 0;
  for (int32_t v : segment.samples) largest = std::max(largest, v < 0 ? -int64_t(v) : int64_t(v));
  const float inv = std::ldexp(1.0f, -(8 * segment.sample_width - 1));
  return peak_level_db(static_cast<float>(largest) * inv);
}

}  // namespace quorlen
