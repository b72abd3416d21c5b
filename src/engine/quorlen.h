// The engine: one object per process, built at start-up, shared without a
// lock by request threads and job workers. After construction nothing in it
// changes; its one run-time object is the speech model, whose weights are
// shared while each detection runs its own recurrent state.
//
// The class is the facade of the engine's modules: each member forwards to
// the module named beside it, where the work and its details are described.
// Nothing inside the engine includes this header.
//
// Units: levels in dBFS (full scale = magnitude 1.0 of a SampleBuffer),
// loudness in LUFS, times in ms. -inf is the one value for "no measurement".
// Errors: operations throw (AudioFileError, ProcessError, OperationCancelled,
// std::invalid_argument, std::runtime_error) and catch nothing, except the
// meter case of _measure_array_loudness.
//
// Names with a leading underscore are the engine's internal operations; they
// are public so that the tests and the callers that combine steps reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/sample_buffer.h"
#include "engine/audio/waveform.h"
#include "engine/base/progress.h"
#include "engine/chains/analysis.h"
#include "engine/chains/filter_text.h"
#include "engine/chains/loudnorm_chain.h"
#include "engine/chains/process_result.h"
#include "engine/chains/voice_chain.h"
#include "engine/speech/detect.h"
#include "engine/speech/regions.h"

namespace quorlen {

class SpeechDetector;  // speech/speech_detector.h (reads and runs the speech model without LibTorch)

class Quorlen {
 public:
  // Staging loudness (LUFS) to which the chains first bring the speech.
  static constexpr double STAGING_LUFS = quorlen::STAGING_LUFS;

  // Loads the Silero VAD model from models/silero-vad under `resource_dir`
  // (default: the resource base directory, see base/resource_dir.h). Voice
  // isolation looks for its weights under the same directory
  // (models/htdemucs/). Throws std::runtime_error naming the directory and
  // the reason when the model cannot be loaded. Needs no LibTorch: that is
  // loaded by the first isolation (runtime/model_runtime.h).
  explicit Quorlen(double vad_threshold = 0.5, int vad_sample_rate = 16000, const std::string& resource_dir = "");
  ~Quorlen();
  Quorlen(const Quorlen&) = delete;
  Quorlen& operator=(const Quorlen&) = delete;

  const double vad_threshold;  // speech probability at which a span starts
  const int vad_sample_rate;   // Hz the recording is brought to for detection

  // --- waveform overview and extraction (audio/waveform.h) ---
  // Any thread. Throws AudioFileError (MediaRefused), ProcessError,
  // std::invalid_argument for buckets < 1.
  static std::string extract_audio(const std::string& input_path, const std::string& output_path);
  // [min, max] pairs in time order, and the duration in whole ms.
  static std::pair<std::vector<std::pair<double, double>>, int64_t> compute_waveform_peaks(
      const std::string& input_path, int buckets = 1000);
  // The same pairs for each channel on its own (buckets of equal size, at most
  // `buckets` of them per channel), and the duration in whole ms. With
  // `short_term`, also the short-term loudness (3 s, LUFS, -inf where none)
  // read every 100 ms of the audio and at its end.
  static std::pair<std::vector<std::vector<std::pair<double, double>>>, int64_t> compute_channel_peaks(
      const std::string& input_path, int buckets, std::vector<double>* short_term = nullptr);

  // --- voice isolation (separation/isolate.h, in the model library) ---
  // The vocal source as 24-bit WAV at the recording's rate; weights from
  // models/htdemucs under resource_dir(). Any thread; each call loads its
  // own separation model. Throws std::runtime_error naming the folder when
  // the weights are missing, and what decoding and the model throw.
  std::string isolate_voice(const std::string& input_path, const std::string& output_path,
                            const StageCallback& on_stage = {}) const;

  // --- the content-aware processing chain (chains/voice_chain.h) ---
  // Amounts in [0, 1], target LUFS or (target_mode "peak_db") dBFS; 48 kHz
  // 24-bit WAV with its report. Any thread; stage texts on the calling
  // thread. Throws std::invalid_argument for a refused option and what
  // decoding, detection, metering and ffmpeg throw.
  ProcessResult process_voice(const std::string& input_path, const std::string& output_path, double nr_amount = 0.0,
                              double comp_amount = 0.0, double eq_deess_amount = 0.0, double target_lufs = -23.0,
                              const std::string& target_mode = "lufs", const StageCallback& on_stage = {},
                              const DeliveryOptions& delivery = {}) const;

  // --- dynamics filter builders (chains/filter_text.h) ---
  // Pure; `compression` on a 0..100 scale, `noise_floor_db` in dBFS.
  static std::string _dynaudnorm_filter(double compression, std::optional<double> noise_floor_db = std::nullopt);
  static std::string _acompressor_filter(double compression);
  static std::string _compression_chain(double compression, std::optional<double> noise_floor_db = std::nullopt);
  // Runs ffmpeg with the leveller alone; throws ProcessError.
  static std::string apply_dynaudnorm(const std::string& input_path, const std::string& output_path,
                                      double compression);

  // --- the two-pass loudness chain (chains/loudnorm_chain.h) ---
  // Amounts in [0, 1]; -23 LUFS programme, -2 dBTP, 48 kHz 24-bit WAV. The
  // delivered file's Description names `source_name` (empty: the input
  // path's file name); the report judges it by `rule` when one is named.
  // Any thread. Throws std::invalid_argument for an empty output path or an
  // unknown rule, and what decoding, detection and ffmpeg throw.
  ProcessResult process_voice_ffmpeg(const std::string& input_path, const std::string& output_path,
                                     double nr_amount = 0.0, double comp_amount = 0.0, double eq_deess_amount = 0.0,
                                     const StageCallback& on_stage = {}, const std::string& source_name = "",
                                     const std::optional<std::string>& rule = std::nullopt) const;
  // Pure; nullopt when the statistics cannot be read.
  static std::optional<LoudnormStats> _parse_loudnorm_stats(const std::string& stderr_text);

  // --- sample buffers and masks (audio/sample_buffer.h, speech/regions.h) ---
  // Pure. A mask of n_samples frames at frame_rate Hz from regions in ms.
  static SpeechMask _regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_samples, int frame_rate);
  // The frames under the mask; throws std::invalid_argument when it does not fit.
  static SampleBuffer _masked(const SampleBuffer& data, const SpeechMask& mask);
  // RMS level in dBFS; `floor_db` for an empty buffer.
  static double _measure_rms_db(const SampleBuffer& samples, double floor_db = -60.0);

  // --- loudness (loudness/loudness.h) ---
  // Gated integrated loudness (LUFS) of a buffer of `channels` channels
  // (channels-first when several); -inf when not measurable, the meter's
  // value error included. Throws std::runtime_error when the meter fails.
  double _measure_array_loudness(const SampleBuffer& samples, int frame_rate, int channels) const;

  // --- voice analysis (chains/analysis.h) ---
  // Suggested settings for the file, each in [0, 1] with two decimals. Any
  // thread. Throws what decoding, detection and metering throw.
  VoiceSuggestions analyze_voice(const std::string& input_path) const;

  // --- speech detection (speech/detect.h) ---
  // Regions in ms on the audio's own time line. Any thread. Throws
  // std::invalid_argument for an unsupported sample width.
  std::vector<SpeechRegion> _detect_speech(const DecodedAudio& audio) const;
  // The model with this engine's threshold and rate, for the modules that
  // detect speech themselves; valid while the engine lives.
  SpeechDetection speech_detection() const;

  // --- sample buffers (audio/sample_buffer.h) ---
  // The float form (channels-first on request); throws std::invalid_argument
  // for an unsupported width.
  SampleBuffer _segment_to_float_array(const DecodedAudio& segment, bool channels_first = false) const;
  // Integers at the reference's format from a float buffer (channels-first
  // for several channels), clipped and truncated toward zero.
  DecodedAudio _float_array_to_segment(const SampleBuffer& array, const DecodedAudio& reference) const;

  // --- loudness (loudness/loudness.h) ---
  // Loudness (LUFS) of the chunks joined; -inf for none or under 400 ms.
  double _measure_loudness(const std::vector<DecodedAudio>& speech_chunks) const;

  const SpeechDetector& speech_detector() const { return *_vad_model; }

 private:
  std::string resource_dir_;  // base of models/ for this engine
  std::shared_ptr<const SpeechDetector> _vad_model;

 public:
  const std::string& resource_dir() const { return resource_dir_; }
};

}  // namespace quorlen
