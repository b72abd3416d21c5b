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
#include <condition_variable>
#include <deque>
#include <exception>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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
  for_each_masked_block(audio, mask, [&](const float* frames, std::size_t n) { meter.add(frames, n); });
  return meter.integrated();
}

// Meters the speech frames of a file while it is decoded: the decoding
// thread (take) converts each newly decoded stretch of speech frames to
// floats and hands full blocks to a metering thread, at most a few blocks
// ahead of it. The result equals masked_loudness on the whole file.
class ConcurrentSpeechMeter {
 public:
  ConcurrentSpeechMeter(const SpeechMask& mask, int channels, int frame_rate)
      : mask_size_(mask.size()),
        runs_(mask_runs(mask)),
        channels_(std::max(channels, 1)),
        meter_(channels_, frame_rate),
        worker_([this] { meter_loop(); }) {
    pending_.reserve(BLOCK_VALUES);  // pending_ belongs to the decoding thread alone
  }

  ConcurrentSpeechMeter(const ConcurrentSpeechMeter&) = delete;
  ConcurrentSpeechMeter& operator=(const ConcurrentSpeechMeter&) = delete;

  ~ConcurrentSpeechMeter() { stop(); }

  // On the decoding thread, after frames were added to `so_far`.
  void take(const DecodedAudio& so_far) {
    if (so_far.channels != channels_) return;  // refused in finish
    const std::size_t n = std::min(so_far.frame_count(), mask_size_);
    const float inv = std::ldexp(1.0f, -(8 * so_far.sample_width - 1));  // widths checked on decoding
    const std::size_t c = static_cast<std::size_t>(channels_);
    while (run_ < runs_.size()) {
      const auto [first, second] = runs_[run_];
      const std::size_t start = std::max(first, next_frame_);
      if (start >= n) break;
      const std::size_t end = std::min(second, n);
      const int32_t* s = so_far.samples.data();
      for (std::size_t i = start * c; i < end * c; ++i) {
        pending_.push_back(static_cast<float>(s[i]) * inv);
        if (pending_.size() == BLOCK_VALUES) hand_over();
      }
      next_frame_ = end;
      if (end < second) break;
      ++run_;
    }
  }

  // After decoding: the speech loudness of the `frames` frames decoded.
  double finish(std::size_t frames) {
    if (frames != mask_size_)
      throw std::invalid_argument("mask of " + std::to_string(mask_size_) + " entries for audio of " +
                                  std::to_string(frames) + " frames");
    if (!pending_.empty()) hand_over();
    stop();
    if (failure_) std::rethrow_exception(failure_);
    return meter_.integrated();
  }

 private:
  static constexpr std::size_t BLOCK_VALUES = 1 << 15;
  static constexpr std::size_t MAX_QUEUED = 16;

  void hand_over() {
    std::vector<float> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [&] { return queue_.size() < MAX_QUEUED || failed_; });
      if (failed_) {  // the meter has stopped: nothing more to measure
        pending_.clear();
        return;
      }
      queue_.push_back(std::move(pending_));
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    ready_.notify_one();
    next.clear();
    next.reserve(BLOCK_VALUES);
    pending_ = std::move(next);
  }

  void meter_loop() {
    for (;;) {
      std::vector<float> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      try {
        meter_.add(block.data(), block.size() / static_cast<std::size_t>(channels_));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
        failed_ = true;
        queue_.clear();
        room_.notify_all();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      spare_.push_back(std::move(block));
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  const std::size_t mask_size_;
  const FrameRuns runs_;
  const int channels_;
  LoudnessMeter meter_;  // used by the worker until it is joined
  std::size_t run_ = 0, next_frame_ = 0;
  std::vector<float> pending_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<float>> queue_;
  std::vector<std::vector<float>> spare_;
  bool done_ = false, failed_ = false;
  std::exception_ptr failure_;
  std::thread worker_;  // last: starts once everything above is made
};

}  // namespace

ProcessResult Quorlen::process_voice(const std::string& input_path, const std::string& output_path,
                                     double nr_amount, double comp_amount, double eq_deess_amount,
                                     double target_lufs, const std::string& target_mode,
                                     const StageCallback& on_stage, const DeliveryOptions& /*delivery*/) const {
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
  double post_lufs = 0.0;  // LUFS mode: speech loudness of the filter output
  {
    // Covers the writing of the staged file too: a partly written one is
    // removed as well.
    RemoveOnExit intermediates({staged_path, dsp_path});
    rescale_samples(audio, gain_factor(pre_gain_db), input_width);
    write_wav(audio, staged_path);
    run_process(ffmpeg_command({staged_path}, {"-af", filter_chain, dsp_path}));
    // The staged samples are not needed again: their storage takes the
    // filter output. In LUFS mode its speech is metered while it is decoded.
    if (controls.peak_mode) {
      decode_audio_file_into(dsp_path, audio);
    } else {
      ConcurrentSpeechMeter meter(speech_mask, input_channels, input_rate);
      decode_audio_file_into(dsp_path, audio, [&](const DecodedAudio& so_far) { meter.take(so_far); });
      if (audio.channels == input_channels) post_lufs = meter.finish(audio.frame_count());
    }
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
    run_process(ffmpeg_command(
        {prenorm_path}, {"-af", limiter_filter(ceiling_db), "-ar", OUTPUT_RATE, "-acodec", OUTPUT_CODEC, output_path}));
  }

  ProcessResult result;
  result.output_path = output_path;
  result.measured_lufs = measured_lufs;
  result.gain_db = pre_gain_db + post_gain_db;
  result.speech_regions = regions;
  return result;
}

}  // namespace quorlen
