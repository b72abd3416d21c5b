// Construction of the engine: fields and the speech model.
#include "quorlen.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "resource_dir.h"
#include "speech_detector.h"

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

}  // namespace quorlen
