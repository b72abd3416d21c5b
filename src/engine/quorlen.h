// The engine: one object per process, built at start-up, shared without a
// lock by request threads and job workers. After construction nothing in it
// changes; its one run-time object is the speech model, whose weights are
// shared while each detection runs its own recurrent state.
//
// Units: levels in dBFS (full scale = magnitude 1.0 of a SampleBuffer),
// loudness in LUFS, times in ms. -inf is the one value for "no measurement".
// Errors: operations throw (AudioFileError, ProcessError, std::runtime_error)
// and catch nothing, except the meter case of _measure_array_loudness.
//
// Names with a leading underscore are the engine's internal operations; they
// are public so that the chains and the tests can reach them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/audio_file.h"
#include "engine/audio/sample_buffer.h"
#include "engine/loudness/loudness_report.h"

namespace quorlen {

// Progress report: called with one text at each stage; must not throw.
using StageCallback = std::function<void(const std::string&)>;

class SpeechDetector;  // speech/speech_detector.h (holds the speech model)

// Result of the processing chains.
struct ProcessResult {
  std::string output_path;
  double measured_lufs = 0.0;  // speech loudness before processing, may be -inf
  double gain_db = 0.0;        // total gain applied, dB
  std::vector<std::string> warnings;          // short Russian texts for the user, in order
  std::vector<SpeechRegion> speech_regions;   // the input's detected speech, ms
  // Input and delivered figures, the target and the QC verdict (its
  // warnings are `warnings`); the delivered file carries them in its bext
  // chunk. Absent only for a chain that delivers no report.
  std::optional<LoudnessReport> report;
};

// How process_voice delivers its file.
struct DeliveryOptions {
  // True-peak ceiling of the delivered 48 kHz file in dBTP, clamped to
  // [-9, 0]; LUFS mode default -2.0. In peak mode the target is the ceiling
  // (a lower value given here wins).
  std::optional<double> true_peak_dbtp;
  // What a LUFS target measures: "speech" (the speech-gated loudness, with
  // the input's speech mask) or "programme" (the whole file's integrated
  // loudness, BS.1770 gates). Any other text is refused.
  std::string target_measure = "speech";
  // What is done with the input's channels before processing: "keep",
  // "mono", "left", "right" or "dual_mono" (channel_mode.h). Mono modes
  // deliver one channel. Any other text is refused.
  std::string channels = "keep";
  // The delivery rule the report judges the delivered file by (a name
  // find_delivery_rule knows; any other is refused before any work);
  // absent: the target and ceiling above, +-0.5 LU.
  std::optional<std::string> rule;
  // The input's name as the user knows it, for the delivered file's
  // Description; empty: the input path's file name.
  std::string source_name;
};

// Suggested control settings, each in [0, 1].
struct VoiceSuggestions {
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_amount = 0.4;
};

// Loudness statistics of loudnorm's first pass, all finite.
struct LoudnormStats {
  double input_i = 0.0;
  double input_tp = 0.0;
  double input_lra = 0.0;
  double input_thresh = 0.0;
  double target_offset = 0.0;
};

class Quorlen {
 public:
  // Staging loudness (LUFS) to which the chains first bring the speech.
  static constexpr double STAGING_LUFS = -23.0;

  // Loads the Silero VAD model from models/silero-vad under `resource_dir`
  // (default: the resource base directory, see resource_dir.h). Voice
  // isolation looks for its weights under the same directory
  // (models/htdemucs/). Throws std::runtime_error naming the directory and
  // the reason when the model cannot be loaded. Needs no LibTorch: that is
  // loaded by the first isolation (runtime/model_runtime.h).
  explicit Quorlen(double vad_threshold = 0.5, int vad_sample_rate = 16000,
                   const std::string& resource_dir = "");
  ~Quorlen();
  Quorlen(const Quorlen&) = delete;
  Quorlen& operator=(const Quorlen&) = delete;

  const double vad_threshold;
  const int vad_sample_rate;

  // --- waveform overview and extraction (waveform.cpp) ---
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

  // --- voice isolation (separation/isolate.cpp) ---
  std::string isolate_voice(const std::string& input_path, const std::string& output_path,
                            const StageCallback& on_stage = {}) const;

  // --- the content-aware processing chain (voice_chain.cpp) ---
  ProcessResult process_voice(const std::string& input_path, const std::string& output_path,
                              double nr_amount = 0.0, double comp_amount = 0.0,
                              double eq_deess_amount = 0.0, double target_lufs = -23.0,
                              const std::string& target_mode = "lufs",
                              const StageCallback& on_stage = {},
                              const DeliveryOptions& delivery = {}) const;

  // --- dynamics filter builders (filter_text.cpp) ---
  static std::string _dynaudnorm_filter(double compression,
                                        std::optional<double> noise_floor_db = std::nullopt);
  static std::string _acompressor_filter(double compression);
  static std::string _compression_chain(double compression,
                                        std::optional<double> noise_floor_db = std::nullopt);
  static std::string apply_dynaudnorm(const std::string& input_path, const std::string& output_path,
                                      double compression);

  // --- the two-pass loudness chain (loudnorm_chain.cpp) ---
  ProcessResult process_voice_ffmpeg(const std::string& input_path, const std::string& output_path,
                                     double nr_amount = 0.0, double comp_amount = 0.0,
                                     double eq_deess_amount = 0.0,
                                     const StageCallback& on_stage = {}) const;
  static std::optional<LoudnormStats> _parse_loudnorm_stats(const std::string& stderr_text);

  // --- sample buffers and masks (sample_buffer.cpp) ---
  static SpeechMask _regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_samples,
                                     int frame_rate);
  static SampleBuffer _masked(const SampleBuffer& data, const SpeechMask& mask);
  static double _measure_rms_db(const SampleBuffer& samples, double floor_db = -60.0);

  // --- loudness (loudness.cpp) ---
  double _measure_array_loudness(const SampleBuffer& samples, int frame_rate, int channels) const;

  // --- voice analysis (analysis.cpp) ---
  VoiceSuggestions analyze_voice(const std::string& input_path) const;

  // --- speech detection (speech_detector.cpp) ---
  std::vector<SpeechRegion> _detect_speech(const DecodedAudio& audio) const;

  // --- sample buffers (sample_buffer.cpp) ---
  SampleBuffer _segment_to_float_array(const DecodedAudio& segment, bool channels_first = false) const;
  DecodedAudio _float_array_to_segment(const SampleBuffer& array, const DecodedAudio& reference) const;

  // --- loudness (loudness.cpp) ---
  double _measure_loudness(const std::vector<DecodedAudio>& speech_chunks) const;

  const SpeechDetector& speech_detector() const { return *_vad_model; }

 private:
  std::string resource_dir_;  // base of models/ for this engine
  std::shared_ptr<const SpeechDetector> _vad_model;

 public:
  const std::string& resource_dir() const { return resource_dir_; }
};

}  // namespace quorlen
