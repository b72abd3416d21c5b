// Helpers shared by the audio-core tests: a scratch directory that removes
// itself, synthetic signals, and the engine built once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/audio/audio_file.h"
#include "engine/quorlen.h"

namespace quorlen::testing {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlen-audio-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The engine with the model of the source tree; loaded once per binary.
inline const Quorlen& engine() {
  static const Quorlen instance(0.5, 16000, QUORLEN_SOURCE_DIR);
  return instance;
}

// Interleaved sine of `channels` equal channels at `amplitude` (full scale 1).
inline std::vector<float> sine(double freq, double amplitude, int rate, std::size_t frames, int channels = 1) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
    for (int k = 0; k < channels; ++k) out[i * channels + k] = v;
  }
  return out;
}

// DecodedAudio of integer samples at width 2 from full-scale floats.
inline DecodedAudio pcm16(const std::vector<float>& interleaved, int rate, int channels) {
  DecodedAudio a;
  a.frame_rate = rate;
  a.sample_width = 2;
  a.channels = channels;
  a.samples.reserve(interleaved.size());
  for (float v : interleaved) a.samples.push_back(static_cast<int32_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))));
  return a;
}

inline std::string shared_file(const std::string& rel) { return std::string(QUORLEN_SHARED_DIR) + "/" + rel; }

}  // namespace quorlen::testing
