// The content-aware processing chain: measure the input's noise floor and
// speech loudness, stage the gain, run the filter chain and the limiter in
// two ffmpeg runs, and deliver 48 kHz 24-bit PCM.
//
// Memory: at most two whole-file sample copies are alive at once (integer
// and float forms of the same stage), besides the speech-selected copy that
// the loudness meter reads; each copy is released as soon as the next stage
// no longer needs it, and gains are applied in place (the post-gain while
// converting back). Storage no longer needed is reused for the next stage's
// samples where the sizes agree, which spares fresh pages.
//
// Threads: speech detection runs beside the float conversion, and the noise
// floor beside the speech loudness; both helpers only read what they are
// given and are joined before their results are used (also when the other
// side throws), so the results and the order of progress texts are those of
// a sequential run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audio_file.h"
#include "filter_text.h"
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

void apply_gain_db(SampleBuffer& buffer, double gain_db) {
  const float factor = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  for (float& v : buffer.data) v *= factor;
}

// Frees a vector's storage now rather than when its owner is destroyed.
template <typename T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Writes `buffer` as integer PCM in `format`'s rate, width and channel count,
// releasing the float samples once converted. Clips to full scale.
void write_buffer(const Quorlen& engine, SampleBuffer& buffer, const DecodedAudio& format,
                  const std::string& path) {
  DecodedAudio segment = engine._float_array_to_segment(buffer, format);
  release(buffer.data);
  write_wav(segment, path);
}

// Writes `buffer` scaled by `gain_db` as integer PCM in `format`, with the
// same rounding as applying the gain in place and then converting with
// _float_array_to_segment; the integers go into `storage` (whose old
// contents are not needed) rather than into a fresh vector. Falls back to
// that two-step path for layouts the conversion itself rejects.
void write_gained(const Quorlen& engine, SampleBuffer& buffer, double gain_db, const DecodedAudio& format,
                  std::vector<int32_t>& storage, const std::string& path) {
  const std::size_t c = static_cast<std::size_t>(std::max(format.channels, 1));
  if (c != 1 && (buffer.rank() != 2 || buffer.shape[0] != c)) {
    apply_gain_db(buffer, gain_db);
    write_buffer(engine, buffer, format, path);
    return;
  }
  const float factor = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  const int64_t max = int64_t(1) << (8 * format.sample_width - 1);  // width checked on decoding
  const float scale = static_cast<float>(max);
  const int32_t top = static_cast<int32_t>(max - 1);
  auto one = [scale, top, factor](float v) -> int32_t {
    v *= factor;
    if (std::isnan(v)) return 0;
    v = std::min(1.0f, std::max(-1.0f, v));
    const float p = v * scale;
    return p >= scale ? top : static_cast<int32_t>(p);
  };
  DecodedAudio segment;
  segment.frame_rate = format.frame_rate;
  segment.sample_width = format.sample_width;
  segment.channels = format.channels;
  segment.samples = std::move(storage);
  segment.samples.resize(buffer.data.size());
  const float* src = buffer.data.data();
  int32_t* dst = segment.samples.data();
  if (c == 1) {
    for (std::size_t i = 0; i < buffer.data.size(); ++i) dst[i] = one(src[i]);
  } else {
    const std::size_t n = buffer.shape[1];
    constexpr std::size_t BLOCK = 4096;  // keeps each interleaved write pass in cache
    for (std::size_t i0 = 0; i0 < n; i0 += BLOCK) {
      const std::size_t len = std::min(BLOCK, n - i0);
      for (std::size_t k = 0; k < c; ++k)
        for (std::size_t i = i0; i < i0 + len; ++i) dst[i * c + k] = one(src[k * n + i]);
    }
  }
  release(buffer.data);
  write_wav(segment, path);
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
  DecodedAudio decoded = decode_audio_file(input_path);
  DecodedAudio format;  // the input's rate, width and channels, without samples
  format.frame_rate = decoded.frame_rate;
  format.sample_width = decoded.sample_width;
  format.channels = decoded.channels;

  // 3. Speech detection, on a thread of its own, while the float copy is
  // made here; the two only read the decoded samples. The detector works on
  // the integer samples, so it makes no float copy of its own.
  report(on_stage, "Определение речи (VAD)…");
  std::future<std::vector<SpeechRegion>> detection =
      std::async(std::launch::async, [&] { return _detect_speech(decoded); });
  SampleBuffer data = _segment_to_float_array(decoded, /*channels_first=*/true);
  const std::vector<SpeechRegion> regions = detection.get();
  release(decoded.samples);
  const std::size_t n_samples = data.shape.empty() ? 0 : data.shape.back();
  const SpeechMask speech_mask = _regions_to_mask(regions, n_samples, format.frame_rate);
  SpeechMask non_speech_mask = speech_mask;
  non_speech_mask.flip();

  // 4. Noise floor of the pauses (dBFS; -60 without pauses), measured on a
  // second thread while the speech loudness of step 5 is measured here.
  report(on_stage, "Анализ шумового пола…");
  std::future<double> noise_floor =
      std::async(std::launch::async, [&] { return _measure_rms_db(_masked(data, non_speech_mask)); });

  // 5. Speech loudness and pre-gain to the staging loudness.
  report(on_stage, "Предварительная нормализация (gain staging)…");
  const double measured_lufs =
      _measure_array_loudness(_masked(data, speech_mask), format.frame_rate, format.channels);
  const double noise_floor_db = noise_floor.get();
  const double pre_gain_db = std::isfinite(measured_lufs) ? STAGING_LUFS - measured_lufs : 0.0;
  SampleBuffer& staged = data;  // the input samples are not needed again
  apply_gain_db(staged, pre_gain_db);

  // 6.-10. Filter run.
  report(on_stage, "Шумоподавление, компрессия, EQ (ffmpeg)…");
  const std::string filter_chain = voice_filter_chain(noise_floor_db, pre_gain_db, controls.nr_amount,
                                                      controls.comp_amount, controls.eq_deess_amount);
  const std::string staged_path = output_path + ".staged.wav";
  const std::string dsp_path = output_path + ".dsp.wav";
  DecodedAudio dsp;
  SampleBuffer processed;
  {
    // Covers the writing of the staged file too: a partly written one is
    // removed as well.
    RemoveOnExit intermediates({staged_path, dsp_path});
    DecodedAudio segment = _float_array_to_segment(staged, format);
    write_wav(segment, staged_path);
    release(segment.samples);
    run_process({"ffmpeg", "-y", "-i", staged_path, "-af", filter_chain, dsp_path});
    dsp = decode_audio_file(dsp_path);
    // The staged floats are not needed again: their storage takes the
    // processed samples.
    processed = std::move(staged);
    segment_to_float_into(dsp, /*channels_first=*/true, processed);
  }

  // 11. Post-gain to the target.
  double post_gain_db = 0.0;
  if (controls.peak_mode) {
    report(on_stage, "Измерение пикового уровня после обработки…");
    post_gain_db = controls.target - sample_peak_level_db(processed);
  } else {
    report(on_stage, "Измерение громкости после обработки…");
    const double post_lufs =
        _measure_array_loudness(_masked(processed, speech_mask), format.frame_rate, format.channels);
    post_gain_db = std::isfinite(post_lufs) ? controls.target - post_lufs : 0.0;
  }

  // 13.-14. Limiter run into the output. The post-gain is applied while the
  // samples are converted back, into the storage of the decoded filter output.
  report(on_stage, "True-peak safe лимитер…");
  const std::string prenorm_path = output_path + ".prenorm.wav";
  {
    RemoveOnExit intermediate({prenorm_path});
    write_gained(*this, processed, post_gain_db, format, dsp.samples, prenorm_path);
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
