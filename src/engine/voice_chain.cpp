// The content-aware processing chain: measure the input's noise floor and
// speech loudness, stage the gain, run the filter chain and the limiter in
// two ffmpeg runs, and deliver 48 kHz 24-bit PCM.
//
// Memory: the chain works on the integer samples of each stage; gains are
// applied to them in place, converting through the float form sample by
// sample, so no whole-file float copy is made, and the loudness meter is fed
// the speech frames block by block. Besides one stage's integers only the
// float copy of the pauses for the noise floor is alive, and only while it
// is measured. The staged integers' storage takes the filter output, which
// spares fresh pages.
//
// Threads: the noise floor is measured on a second thread while the speech
// loudness is measured here; the helper only reads what it is given and is
// joined before its result is used (also when the other side throws), so
// the results and the order of progress texts are those of a sequential run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audio_file.h"
#include "filter_text.h"
#include "loudness.h"
#include "number_text.h"
#include "process_runner.h"
#include "quorlen.h"

namespace quorlen {
namespace {

constexpr double LUFS_MODE_CEILING_DB = -2.0;  // limiter ceiling in LUFS mode (dBFS)
constexpr const char* OUTPUT_RATE = "48000";    // Hz
constexpr const char* OUTPUT_CODEC = "pcm_s24le";

// Removes its paths (each only if it exists) when it goes out of scope, on
// success and on failure alike. Never throws.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    for (const std::string& path : paths_) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }

 private:
  std::vector<std::string> paths_;
};

void report(const StageCallback& on_stage, const char* text) {
  if (on_stage) on_stage(text);
}

float gain_factor(double gain_db) { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

// Speech loudness (LUFS) of the frames of `audio` under `mask`, metered
// block by block from the integers (the rules of _measure_array_loudness).
double masked_loudness(const DecodedAudio& audio, const SpeechMask& mask) {
  LoudnessMeter meter(std::max(audio.channels, 1), audio.frame_rate);
  const std::size_t kept =
      for_each_masked_block(audio, mask, [&](const float* frames, std::size_t n) { meter.add(frames, n); });
  if (static_cast<double>(kept) < 0.4 * audio.frame_rate) return -std::numeric_limits<double>::infinity();
  return meter.integrated();
}

}  // namespace

ProcessResult Quorlen::process_voice(const std::string& input_path, const std::string& output_path,
                                     double nr_amount, double comp_amount, double eq_deess_amount,
                                     double target_lufs, const std::string& target_mode,
                                     const StageCallback& on_stage) const {
  // 1. Controls.
  const ChainControls controls =
      clamp_chain_controls(nr_amount, comp_amount, eq_deess_amount, target_lufs, target_mode);

  // 2. Decode.
  report(on_stage, "Загрузка аудио…");
  DecodedAudio audio = decode_audio_file(input_path);
  const int input_width = audio.sample_width;
  const int input_rate = audio.frame_rate;
  const int input_channels = audio.channels;

  // 3. Speech detection.
  report(on_stage, "Определение речи (VAD)…");
  const std::vector<SpeechRegion> regions = _detect_speech(audio);
  const SpeechMask speech_mask = _regions_to_mask(regions, audio.frame_count(), audio.frame_rate);
  SpeechMask non_speech_mask = speech_mask;
  non_speech_mask.flip();

  // 4. Noise floor of the pauses (dBFS; -60 without pauses), measured on a
  // second thread while the speech loudness of step 5 is measured here.
  report(on_stage, "Анализ шумового пола…");
  std::future<double> noise_floor = std::async(std::launch::async, [&] {
    return _measure_rms_db(masked_segment_floats(audio, non_speech_mask, /*channels_first=*/true));
  });

  // 5. Speech loudness and pre-gain to the staging loudness; the decoded
  // samples become the staged ones.
  report(on_stage, "Предварительная нормализация (gain staging)…");
  // (A future of std::async waits for its thread when destroyed, so the
  // helper is joined on an early exit too.)
  const double measured_lufs = masked_loudness(audio, speech_mask);
  const double noise_floor_db = noise_floor.get();
  const double pre_gain_db = std::isfinite(measured_lufs) ? STAGING_LUFS - measured_lufs : 0.0;

  // 6.-10. Filter run.
  report(on_stage, "Шумоподавление, компрессия, EQ (ffmpeg)…");
  const std::string filter_chain = voice_filter_chain(noise_floor_db, pre_gain_db, controls.nr_amount,
                                                      controls.comp_amount, controls.eq_deess_amount);
  const std::string staged_path = output_path + ".staged.wav";
  const std::string dsp_path = output_path + ".dsp.wav";
  {
    // Covers the writing of the staged file too: a partly written one is
    // removed as well.
    RemoveOnExit intermediates({staged_path, dsp_path});
    rescale_samples(audio, gain_factor(pre_gain_db), input_width);
    write_wav(audio, staged_path);
    run_process({"ffmpeg", "-y", "-i", staged_path, "-af", filter_chain, dsp_path});
    // The staged samples are not needed again: their storage takes the
    // filter output.
    decode_audio_file_into(dsp_path, audio);
  }
  if (audio.channels != input_channels)
    throw std::runtime_error("the filter run gave " + std::to_string(audio.channels) + " channels for " +
                             std::to_string(input_channels));

  // 11. Post-gain to the target.
  double post_gain_db = 0.0;
  if (controls.peak_mode) {
    report(on_stage, "Измерение пикового уровня после обработки…");
    post_gain_db = controls.target - sample_peak_level_db(audio);
  } else {
    report(on_stage, "Измерение громкости после обработки…");
    audio.frame_rate = input_rate;  // measured at the input's rate
    const double post_lufs = masked_loudness(audio, speech_mask);
    post_gain_db = std::isfinite(post_lufs) ? controls.target - post_lufs : 0.0;
  }

  // 13.-14. Limiter run into the output. The post-gain is applied in place,
  // the samples taking the input's width.
  report(on_stage, "True-peak safe лимитер…");
  const std::string prenorm_path = output_path + ".prenorm.wav";
  {
    RemoveOnExit intermediate({prenorm_path});
    rescale_samples(audio, gain_factor(post_gain_db), input_width);
    audio.frame_rate = input_rate;
    write_wav(audio, prenorm_path);
    audio = DecodedAudio();
    const double ceiling_db = controls.peak_mode ? controls.target : LUFS_MODE_CEILING_DB;
    run_process({"ffmpeg", "-y", "-i", prenorm_path, "-af", limiter_filter(ceiling_db), "-ar", OUTPUT_RATE,
                 "-acodec", OUTPUT_CODEC, output_path});
  }

  ProcessResult result;
  result.output_path = output_path;
  result.measured_lufs = measured_lufs;
  result.gain_db = pre_gain_db + post_gain_db;
  return result;
}

}  // namespace quorlen
