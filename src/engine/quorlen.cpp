// Construction of the engine: fields and the speech model.
#include "engine/quorlen.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "engine/base/resource_dir.h"
#include "engine/speech/speech_detector.h"

namespace fs = std::filesystem;

namespace quorlen {

namespace {

// The TorchScript weights inside the model directory: at its top in the
// application's layout, or where the distribution itself keeps them.
fs::path find_silero_jit(const fs::path& silero) {
  const fs::path candidates[] = {silero / "silero_vad.jit", silero / "src" / "silero_vad" / "data" / "silero_vad.jit"};
  std::error_code ec;
  for (const auto& c : candidates)
    if (fs::is_regular_file(c, ec)) return c;
  return {};
}

std::shared_ptr<const SpeechDetector> load_speech_model(const std::string& resource_dir) {
  const fs::path silero = fs::path(resource_dir) / "models" / "silero-vad";
  const std::string where = "cannot load the speech model from '" + silero.string() + "': ";
  std::error_code ec;
  if (!fs::is_directory(silero, ec)) throw std::runtime_error(where + "the directory does not exist");
  const fs::path jit = find_silero_jit(silero);
  if (jit.empty()) throw std::runtime_error(where + "silero_vad.jit not found");
  try {
    return std::make_shared<const SpeechDetector>(jit.string());
  } catch (const std::exception& e) {
    throw std::runtime_error(where + e.what());
  }
}

}  // namespace

Quorlen::Quorlen(double vad_threshold, int vad_sample_rate, const std::string& resource_dir)
    : vad_threshold(vad_threshold),
      vad_sample_rate(vad_sample_rate),
      resource_dir_(resource_dir.empty() ? resource_base_dir() : resource_dir),
      _vad_model(load_speech_model(resource_dir_)) {}

Quorlen::~Quorlen() = default;

std::vector<SpeechRegion> Quorlen::_detect_speech(const DecodedAudio& audio) const {
  // One channel at the detection rate; no copy when the audio already is.
  DecodedAudio converted;
  const DecodedAudio* source = &audio;
  if (audio.channels > 1) {
    converted = to_mono(audio);
    source = &converted;
  }
  if (source->frame_rate != vad_sample_rate) {
    converted = resample(*source, vad_sample_rate);
    source = &converted;
  }
  // The SampleBuffer scale, applied while the windows are read.
  if (source->sample_width != 1 && source->sample_width != 2 && source->sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(source->sample_width));
  const float divisor = std::ldexp(1.0f, 8 * source->sample_width - 1);
  const auto spans = _vad_model->speech_timestamps(source->samples.data(), source->samples.size(), divisor,
                                                   vad_threshold, vad_sample_rate);
  std::vector<SpeechRegion> regions;
  regions.reserve(spans.size());
  for (const auto& s : spans)
    regions.push_back(SpeechRegion{SpeechDetector::position_to_ms(s.start, vad_sample_rate),
                                   SpeechDetector::position_to_ms(s.end, vad_sample_rate)});
  return regions;
}

}  // namespace quorlen
