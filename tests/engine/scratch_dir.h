// Test helpers for media tests: a scratch directory removed at the end of
// the test, a minimal PCM WAV writer independent of the engine's, and
// ffprobe stream facts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/process_runner.h"

namespace quorlen::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlen-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes interleaved 16-bit samples as a canonical 44-byte-header WAV.
inline void write_wav16(const std::string& path, const std::vector<int16_t>& interleaved, int rate,
                        int channels) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(data_bytes));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs a tool (ffmpeg, sox, espeak-ng) and fails the caller on error.
inline void run_tool(const std::vector<std::string>& argv) { quorlen::run_process(argv); }

// ffprobe's description of the streams of a file.
inline nlohmann::json probe_streams(const std::string& path) {
  const auto out = quorlen::run_process(
      {"ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
  return nlohmann::json::parse(out.out).at("streams");
}

}  // namespace quorlen::testing
