// The two-pass loudnorm chain: the six-filter graph with a measuring
// loudnorm, then the same graph with loudnorm applying the measurement.
#include "engine/chains/loudnorm_chain.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/audio/decode.h"
#include "engine/audio/sample_buffer.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/number_text.h"
#include "engine/base/remove_on_exit.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/delivery_report.h"
#include "engine/loudness/delivery_rule.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/loudness_stats.h"

namespace quorlen {
namespace loudnorm_chain {
namespace {

// afftdn accepts no reduction below 0.01 dB, so amount 0 keeps the filter in the graph at that
// minimum. With the span added, amount 0.5 gives 0.01 + 19.99 * 0.5 = 10.005 dB and amount 1 gives
// 20 dB.
constexpr double NOISE_REDUCTION_MIN_DB = 0.01;    // afftdn nr at amount 0
constexpr double NOISE_REDUCTION_SPAN_DB = 19.99;  // added at amount 1
constexpr double PRESENCE_MAX_DB = 4.0;            // treble gain at amount 1
constexpr double DEESS_MAX_INTENSITY = 0.5;        // deesser i at amount 1
constexpr double DEESS_MAX_REDUCTION = 0.5;        // deesser m
constexpr double DEESS_FREQUENCY = 0.5;            // deesser f (fraction of Nyquist)
constexpr double HIGHPASS_HZ = 80.0;
constexpr double PRESENCE_HZ = 4000.0;
constexpr double COMPAND_ATTACK_S = 0.03;
constexpr double COMPAND_DECAY_S = 0.15;
constexpr double COMPAND_SOFT_KNEE_DB = 6.0;
// loudnorm works at 192 kHz in its dynamic mode, so apply_pass sets the rate explicitly; without
// it the delivered file could come out at that rate.
constexpr int OUTPUT_RATE_HZ = 48000;
// The delivered programme loudness counts as on target this close to it
// (LU): the tolerance the report judges the chain's own target by.
constexpr double TARGET_TOLERANCE_LU = 0.5;
constexpr const char* OUTPUT_CODEC = "pcm_s24le";
constexpr const char* PRENORM_SUFFIX = ".prenorm.wav";

// Both passes take I, LRA and TP from here. The offset measured in the first pass holds only for
// the targets it was measured with, so the two passes must not differ in them; `extra` carries
// what is specific to a pass.
filter_graph::Stream with_loudnorm(const filter_graph::Stream& chain, std::vector<filter_graph::Option> extra) {
  std::vector<filter_graph::Option> options{{"I", TARGET_LUFS}, {"LRA", TARGET_LRA}, {"TP", TRUE_PEAK_DBTP}};
  for (auto& option : extra) options.push_back(std::move(option));
  return chain.filter("loudnorm", {}, std::move(options));
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
  // Plain char may be signed, in which case 0xC2 would read as a negative number and fail the
  // range tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF: a continuation byte without a lead, a lead that could
    // only start an overlong form, or one beyond Unicode.
    return 0;
  }
  // Must precede the reads of the following bytes. A text ending in E2 82 has a three-byte lead
  // with only two bytes left and gives 0.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// A number in decimal notation, surrounding blanks allowed, "inf",
// "infinity" and "nan" included (any case). Nothing else.
std::optional<double> parse_decimal(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  std::size_t last = text.find_last_not_of(blanks);
  std::string body = text.substr(first, last - first + 1);
  std::string unsigned_part = body;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) unsigned_part = body.substr(1);
  // std::from_chars takes a leading minus but no plus, so the sign is stripped by hand. A second
  // sign is refused here, as "+-5" would otherwise pass as -5.
  if (unsigned_part.empty() || unsigned_part[0] == '+' || unsigned_part[0] == '-') return std::nullopt;
  double value = 0.0;
  const char* begin = unsigned_part.data();
  const char* end = begin + unsigned_part.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Trailing characters reject the whole text: "12dB" stops at the d, and "0x10" at the x because
  // the general format reads no hexadecimal. An out-of-range number is still consumed to its end
  // and goes on to the next test.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(unsigned_part.c_str(), nullptr);  // overflow gives inf, underflow 0
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return body[0] == '-' ? -value : value;
}

// loudnorm prints its JSON values as quoted texts ("-27.61"), hence the string branch. The result
// may be infinite or NaN; parse_loudnorm_stats does the finiteness check.
std::optional<double> statistic(const nlohmann::json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_decimal(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

// Amount 0.6 gives ratio 4 and -20 + 20 / 4 = -15 dB out for 0 dB in. Amount 0 gives ratio 1, so 0
// dB maps to 0 dB and the curve is a straight line; amount 1 gives ratio 6 and -16.67 dB.
std::string compander_points(double comp_amount) {
  double ratio = 1.0 + 5.0 * comp_amount;
  double out_at_0db = COMPANDER_KNEE_DB + (0.0 - COMPANDER_KNEE_DB) / ratio;
  std::string knee = fixed_text(COMPANDER_KNEE_DB, 1);
  return "-70/-70|" + knee + "/" + knee + "|0/" + fixed_text(out_at_0db, 2);
}

// The unit is essential: the volume filter reads a bare number as a linear factor, so a gain of 0
// without "dB" would mute the signal.
std::string volume_text(double pre_gain_db) { return fixed_text(pre_gain_db, 4) + "dB"; }

ChainSettings derive_settings(double nr_amount, double comp_amount, double eq_deess_amount, double noise_floor_db,
                              double speech_lufs) {
  ChainSettings s;
  // Speech at -31.25 LUFS gets +8.25 dB. Unmeasurable speech (-inf or NaN) gets no gain, since the
  // subtraction would put an infinite or NaN gain into the filter text.
  s.pre_gain_db = std::isfinite(speech_lufs) ? STAGING_LUFS - speech_lufs : 0.0;
  // Keeps the value within what afftdn accepts for nf: -95 becomes -80 and -10 becomes -20. A NaN
  // floor ends at -20, the upper bound.
  s.nr_floor_db = clamp_control(noise_floor_db, NR_FLOOR_MIN_DB, NR_FLOOR_MAX_DB);
  s.noise_reduction = NOISE_REDUCTION_MIN_DB + NOISE_REDUCTION_SPAN_DB * nr_amount;
  s.presence_db = PRESENCE_MAX_DB * eq_deess_amount;
  s.deess_intensity = DEESS_MAX_INTENSITY * eq_deess_amount;
  s.compander_points = compander_points(comp_amount);
  return s;
}

// The order matters: volume comes first because the compander's knee is a fixed -20 dB and so
// relies on speech already staged to a known level, and the deesser follows the treble boost,
// which raises sibilants. Both passes must build this with the same settings, or the measurement
// would describe a different signal from the one being normalised.
filter_graph::Stream build_chain(const filter_graph::Stream& stream, const ChainSettings& settings) {
  return stream.filter("volume", {volume_text(settings.pre_gain_db)})
      .filter("afftdn", {}, {{"nf", settings.nr_floor_db}, {"nr", settings.noise_reduction}})
      .filter("highpass", {}, {{"f", HIGHPASS_HZ}})
      .filter("treble", {}, {{"f", PRESENCE_HZ}, {"g", settings.presence_db}})
      .filter("deesser", {}, {{"i", settings.deess_intensity}, {"m", DEESS_MAX_REDUCTION}, {"f", DEESS_FREQUENCY}})
      .filter("compand", {},
              {{"attacks", COMPAND_ATTACK_S},
               {"decays", COMPAND_DECAY_S},
               {"points", settings.compander_points},
               {"soft-knee", COMPAND_SOFT_KNEE_DB}});
}

// The null muxer writes no file; the useful result is the JSON text in the run's captured standard
// error, which parse_loudnorm_stats reads.
filter_graph::Output measure_pass(const std::string& prenorm_path, const ChainSettings& settings) {
  filter_graph::Stream chain = build_chain(filter_graph::input(prenorm_path), settings);
  return with_loudnorm(chain, {{"print_format", "json"}}).output("-", {{"f", "null"}}).overwrite_output();
}

filter_graph::Output apply_pass(const std::string& prenorm_path, const std::string& output_path,
                                const ChainSettings& settings, const std::optional<LoudnormStats>& stats) {
  filter_graph::Stream chain = build_chain(filter_graph::input(prenorm_path), settings);
  // Stays empty without statistics, which leaves loudnorm to adapt its gain as it goes instead of
  // applying one measured gain.
  std::vector<filter_graph::Option> measured;
  if (stats) {
    measured = {{"measured_I", stats->input_i},     {"measured_TP", stats->input_tp},
                {"measured_LRA", stats->input_lra}, {"measured_thresh", stats->input_thresh},
                {"offset", stats->target_offset},   {"linear", "true"}};
  }
  return with_loudnorm(chain, std::move(measured))
      .output(output_path, {{"ar", OUTPUT_RATE_HZ}, {"acodec", OUTPUT_CODEC}})
      .overwrite_output();
}

// input_i is measured behind the volume filter, so it already contains the pre-gain and the two
// gains add up without counting it twice. A pre-gain of 8.25 dB and input_i of -24.5 LUFS give
// 8.25 + 1.5 = 9.75 dB.
double total_gain_db(double pre_gain_db, const std::optional<LoudnormStats>& stats) {
  return stats ? pre_gain_db + (TARGET_LUFS - stats->input_i) : pre_gain_db;
}

std::string drop_invalid_utf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // Only one byte is skipped before trying again, so valid text right after a broken sequence
      // survives: E2 41 loses E2 and keeps "A".
      ++i;
      continue;
    }
    text.append(bytes, i, length);
    i += length;
  }
  return text;
}

std::optional<LoudnormStats> parse_loudnorm_stats(const std::string& stderr_text) {
  // The last "{...}" stretch with no brace inside.
  std::size_t open = std::string::npos;
  std::size_t block_begin = std::string::npos, block_end = 0;
  for (std::size_t i = 0; i < stderr_text.size(); ++i) {
    if (stderr_text[i] == '{') {
      // A later opening brace replaces an earlier one, so "{a{b}c}" yields "{b}"; the last closing
      // brace then finds nothing open and leaves that block in place.
      open = i;
    } else if (stderr_text[i] == '}') {
      if (open != std::string::npos) {
        block_begin = open;
        block_end = i + 1;
      }
      open = std::string::npos;
    }
  }
  if (block_begin == std::string::npos) return std::nullopt;

  // With exceptions off, malformed text comes back as a discarded value, so braces that belong to
  // some other message end in nullopt rather than a throw.
  nlohmann::json block = nlohmann::json::parse(stderr_text.begin() + static_cast<std::ptrdiff_t>(block_begin),
                                               stderr_text.begin() + static_cast<std::ptrdiff_t>(block_end), nullptr,
                                               /*allow_exceptions=*/false);
  if (block.is_discarded() || !block.is_object()) return std::nullopt;

  LoudnormStats stats;
  const std::pair<const char*, double*> fields[] = {{"input_i", &stats.input_i},
                                                    {"input_tp", &stats.input_tp},
                                                    {"input_lra", &stats.input_lra},
                                                    {"input_thresh", &stats.input_thresh},
                                                    {"target_offset", &stats.target_offset}};
  // All five or nothing: one bad field drops the whole measurement. Digital silence, for instance,
  // reports "-inf", which parses as a number but fails the finite test, so apply_pass runs without
  // measured values.
  for (const auto& [key, field] : fields) {
    std::optional<double> value = statistic(block, key);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    *field = *value;
  }
  return stats;
}

// Speech and pauses are measured on the decoded input to derive one ChainSettings, which both
// ffmpeg passes share; the first pass's statistics feed the second, and the delivered file is then
// decoded again for the report. Each step relies on the results of those before it, so their order
// is fixed.
ProcessResult process_voice_ffmpeg(const SpeechDetection& speech, const std::string& input_path,
                                   const std::string& output_path, double nr_amount, double comp_amount,
                                   double eq_deess_amount, const StageCallback& on_stage,
                                   const std::string& source_name, const std::optional<std::string>& rule) {
  if (output_path.empty()) throw std::invalid_argument("process_voice_ffmpeg needs an output path");
  if (rule && !find_delivery_rule(*rule)) throw std::invalid_argument("unknown delivery rule '" + *rule + "'");
  // A NaN amount ends at 1, the upper bound, so it means full strength rather than off.
  nr_amount = clamp_control(nr_amount, 0.0, 1.0);
  comp_amount = clamp_control(comp_amount, 0.0, 1.0);
  eq_deess_amount = clamp_control(eq_deess_amount, 0.0, 1.0);

  report_stage(on_stage, "Загрузка аудио…");
  DecodedAudio audio = decode_audio_file(input_path);
  SampleBuffer data = to_float_buffer(audio, /*channels_first=*/true);
  // The buffer is laid out channels first, so its last dimension counts frames; the masks hold one
  // flag for each.
  std::size_t n_samples = data.shape.empty() ? 0 : data.shape.back();

  report_stage(on_stage, "Определение речи (VAD)…");
  std::vector<SpeechRegion> regions = detect_speech(speech, audio);
  SpeechMask speech_mask = regions_to_mask(regions, n_samples, audio.frame_rate);
  SpeechMask non_speech_mask(speech_mask.size());
  // The exact complement of the speech mask: each frame counts towards either the speech loudness
  // or the noise floor, not both.
  for (std::size_t i = 0; i < speech_mask.size(); ++i) non_speech_mask[i] = !speech_mask[i];

  report_stage(on_stage, "Анализ шумового пола…");
  double noise_floor_db = rms_level_db(masked_frames(data, non_speech_mask));

  report_stage(on_stage, "Предварительная нормализация (gain staging)…");
  double speech_lufs = buffer_loudness(masked_frames(data, speech_mask), audio.frame_rate, audio.channels);
  ChainSettings settings = derive_settings(nr_amount, comp_amount, eq_deess_amount, noise_floor_db, speech_lufs);
  // Frees the float copy before the long ffmpeg runs; the masked measurements above are its last
  // use.
  data = SampleBuffer();
  // Has to run while `audio` still holds the input; the report at the end sets these figures
  // beside those of the delivered file.
  const LoudnessStats input_stats = measure_source_loudness_stats(audio, input_path, &speech_mask);

  report_stage(on_stage, "Замер громкости (loudnorm pass 1)…");
  const std::string prenorm_path = output_path + PRENORM_SUFFIX;
  // Removes the pre-normalisation file however this scope is left, including
  // a write that failed halfway.
  RemoveOnExit remove_prenorm({prenorm_path});

  // The samples go out as decoded, without the staging gain: the volume filter applies it inside
  // both passes, and adding it here too would double it.
  write_wav(audio, prenorm_path);
  // Both passes work through the whole recording: its length turns
  // ffmpeg's progress into the share of each pass done.
  RunOptions timed;
  // 480000 frames at 48000 Hz give 10 s. The cast keeps fractions of a second, and the test avoids
  // dividing by a zero rate.
  if (audio.frame_rate > 0) timed.expected_duration_s = static_cast<double>(audio.frame_count()) / audio.frame_rate;
  ProcessOutput measured = measure_pass(prenorm_path, settings).run(timed);
  // Missing statistics are not an error: the second pass then normalises in a single pass, and
  // total_gain_db counts the pre-gain alone.
  std::optional<LoudnormStats> stats = parse_loudnorm_stats(drop_invalid_utf8(measured.err));

  report_stage(on_stage, "Применение цепочки и нормализация…");
  apply_pass(prenorm_path, output_path, settings, stats).run(timed);

  ProcessResult result;
  result.output_path = output_path;
  // Loudness of the speech before processing, not loudnorm's input_i; it can be -inf when no
  // speech could be measured.
  result.measured_lufs = speech_lufs;
  result.gain_db = total_gain_db(settings.pre_gain_db, stats);
  result.speech_regions = regions;
  // loudnorm aims the whole programme at its target under its true-peak
  // ceiling: the report judges the file by those, or by the delivery rule
  // the caller names.
  ReportTarget target;
  target.value = TARGET_LUFS;
  target.measure = MEASURE_PROGRAMME;
  target.true_peak_dbtp = TRUE_PEAK_DBTP;
  target.rule = rule;
  audio = DecodedAudio();  // the input's samples are not needed again
  // Judges the file as written, after resampling and 24-bit encoding, rather than figures
  // predicted from the passes.
  result.report = report_delivered_audio(decode_audio_file(output_path), output_path, input_stats, regions, target, {},
                                         source_name.empty() ? source_file_name(input_path) : source_name);
  // loudnorm misses its target without a word where it cannot work (a
  // recording shorter than its 3 s window, near silence): say what it gave.
  const double reached = result.report->output.integrated_lufs;
  // Written as a negated "within tolerance" so that NaN also counts as a miss. -23.4 LUFS is 0.4
  // off and passes, -23.6 warns, and a non-finite loudness is reported as silence.
  if (!(std::fabs(reached - TARGET_LUFS) <= TARGET_TOLERANCE_LU)) {
    const std::string warning = "Цель " + level_text(TARGET_LUFS) + " LUFS не достигнута: получено " +
                                (std::isfinite(reached) ? level_text(reached) + " LUFS" : "тишина");
    result.warnings.push_back(warning);
    result.report->warnings.push_back(warning);
  }
  return result;
}

}  // namespace loudnorm_chain
}  // namespace quorlen
