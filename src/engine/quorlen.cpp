// The engine's construction (fields and the speech model) and its members,
// each forwarding to its module.
#include "engine/quorlen.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "engine/base/resource_dir.h"
#include "engine/loudness/loudness.h"
#include "engine/runtime/model_runtime.h"
#include "engine/speech/speech_detector.h"

namespace fs = std::filesystem;

namespace quorlen {

namespace {

// The TorchScript weights inside the model directory: at its top in the
// application's layout, or where the distribution itself keeps them.
fs::path find_silero_jit(const fs::path& silero) {
  // The first regular file wins, so a copy at the top hides the one in the distribution's tree.
  const fs::path candidates[] = {silero / "silero_vad.jit", silero / "src" / "silero_vad" / "data" / "silero_vad.jit"};
  // With an error code, a path that is missing or cannot be examined counts as no regular file and
  // the search goes on; the overload without one could throw here.
  std::error_code ec;
  for (const auto& c : candidates)
    if (fs::is_regular_file(c, ec)) return c;
  // An empty path stands for "not found"; load_speech_model tests for it.
  return {};
}

// Checks the directory, then the file, then lets the detector load, so the message names the first
// thing that fails. For resource_dir "/srv/q" the directory is "/srv/q/models/silero-vad".
std::shared_ptr<const SpeechDetector> load_speech_model(const std::string& resource_dir) {
  const fs::path silero = fs::path(resource_dir) / "models" / "silero-vad";
  const std::string where = "cannot load the speech model from '" + silero.string() + "': ";
  std::error_code ec;
  if (!fs::is_directory(silero, ec)) throw std::runtime_error(where + "the directory does not exist");
  const fs::path jit = find_silero_jit(silero);
  if (jit.empty()) throw std::runtime_error(where + "silero_vad.jit not found");
  // Any std::exception from the detector's constructor leaves as std::runtime_error with the
  // directory in front; its original type is lost.
  try {
    return std::make_shared<const SpeechDetector>(jit.string());
  } catch (const std::exception& e) {
    throw std::runtime_error(where + e.what());
  }
}

}  // namespace

// Members are initialised in the order the header declares them, not in the order of this list.
// resource_dir_ must stay declared before _vad_model there, or load_speech_model would read a
// string not yet constructed. When loading throws, no engine comes into being, so _vad_model is
// never null in a finished one.
Quorlen::Quorlen(double vad_threshold, int vad_sample_rate, const std::string& resource_dir)
    : vad_threshold(vad_threshold),
      vad_sample_rate(vad_sample_rate),
      resource_dir_(resource_dir.empty() ? resource_base_dir() : resource_dir),
      _vad_model(load_speech_model(resource_dir_)) {}

// Drops the engine's reference to the detector. A SpeechDetection handed out earlier was given
// only a raw pointer, so it must not be used after this.
Quorlen::~Quorlen() = default;

SpeechDetection Quorlen::speech_detection() const {
  return SpeechDetection{_vad_model.get(), vad_threshold, vad_sample_rate};
}

std::string Quorlen::extract_audio(const std::string& input_path, const std::string& output_path) {
  // The leading ::quorlen:: is needed: inside the class the bare name finds this member first,
  // which takes the same arguments and would call itself without end.
  return ::quorlen::extract_audio(input_path, output_path);
}

std::pair<std::vector<std::pair<double, double>>, int64_t> Quorlen::compute_waveform_peaks(
    const std::string& input_path, int buckets) {
  return waveform_peaks(input_path, buckets);
}

std::pair<std::vector<std::vector<std::pair<double, double>>>, int64_t> Quorlen::compute_channel_peaks(
    const std::string& input_path, int buckets, std::vector<double>* short_term) {
  return channel_peaks(input_path, buckets, short_term);
}

std::string Quorlen::isolate_voice(const std::string& input_path, const std::string& output_path,
                                   const StageCallback& on_stage) const {
  // Uses neither the speech model nor the detection settings. run_isolation checks the weights and
  // the input before it loads the shared library, so a refused file costs no LibTorch loading.
  return run_isolation(models_dir(resource_dir_), input_path, output_path, on_stage);
}

ProcessResult Quorlen::process_voice(const std::string& input_path, const std::string& output_path, double nr_amount,
                                     double comp_amount, double eq_deess_amount, double target_lufs,
                                     const std::string& target_mode, const StageCallback& on_stage,
                                     const DeliveryOptions& delivery) const {
  // The bare name would find this member, whose first parameter is a path, and fail to compile;
  // the qualified function takes the detection settings first.
  return ::quorlen::process_voice(speech_detection(), input_path, output_path, nr_amount, comp_amount, eq_deess_amount,
                                  target_lufs, target_mode, on_stage, delivery);
}

std::string Quorlen::_dynaudnorm_filter(double compression, std::optional<double> noise_floor_db) {
  return dynaudnorm_filter(compression, noise_floor_db);
}

std::string Quorlen::_acompressor_filter(double compression) { return acompressor_filter(compression); }

std::string Quorlen::_compression_chain(double compression, std::optional<double> noise_floor_db) {
  return compression_chain(compression, noise_floor_db);
}

std::string Quorlen::apply_dynaudnorm(const std::string& input_path, const std::string& output_path,
                                      double compression) {
  // Qualified for the same reason as extract_audio: the parameters match, and the bare name would
  // recurse.
  return ::quorlen::apply_dynaudnorm(input_path, output_path, compression);
}

ProcessResult Quorlen::process_voice_ffmpeg(const std::string& input_path, const std::string& output_path,
                                            double nr_amount, double comp_amount, double eq_deess_amount,
                                            const StageCallback& on_stage, const std::string& source_name,
                                            const std::optional<std::string>& rule) const {
  return loudnorm_chain::process_voice_ffmpeg(speech_detection(), input_path, output_path, nr_amount, comp_amount,
                                              eq_deess_amount, on_stage, source_name, rule);
}

std::optional<LoudnormStats> Quorlen::_parse_loudnorm_stats(const std::string& stderr_text) {
  return loudnorm_chain::parse_loudnorm_stats(stderr_text);
}

SpeechMask Quorlen::_regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_samples, int frame_rate) {
  return regions_to_mask(regions, n_samples, frame_rate);
}

SampleBuffer Quorlen::_masked(const SampleBuffer& data, const SpeechMask& mask) { return masked_frames(data, mask); }

double Quorlen::_measure_rms_db(const SampleBuffer& samples, double floor_db) {
  return rms_level_db(samples, floor_db);
}

double Quorlen::_measure_array_loudness(const SampleBuffer& samples, int frame_rate, int channels) const {
  return buffer_loudness(samples, frame_rate, channels);
}

VoiceSuggestions Quorlen::analyze_voice(const std::string& input_path) const {
  // The namespace keeps name lookup off this member, which takes only a path.
  return voice_analysis::analyze_voice(speech_detection(), input_path);
}

std::vector<SpeechRegion> Quorlen::_detect_speech(const DecodedAudio& audio) const {
  return detect_speech(speech_detection(), audio);
}

SampleBuffer Quorlen::_segment_to_float_array(const DecodedAudio& segment, bool channels_first) const {
  return to_float_buffer(segment, channels_first);
}

DecodedAudio Quorlen::_float_array_to_segment(const SampleBuffer& array, const DecodedAudio& reference) const {
  return from_float_buffer(array, reference);
}

double Quorlen::_measure_loudness(const std::vector<DecodedAudio>& speech_chunks) const {
  return integrated_loudness(speech_chunks);
}

}  // namespace quorlen
