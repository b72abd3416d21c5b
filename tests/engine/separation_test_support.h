// Helpers shared by the separation tests: fixture paths, raw float32 and
// 16-bit WAV fixture readers, and a comparison relative to the largest value.
#pragma once

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quorlen::separation::testing {

inline std::string htdemucs_fixture(const std::string& name) {
  return std::string(QUORLEN_SHARED_DIR) + "/fixtures/htdemucs/" + name;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_bytes(path)); }

// A float32 fixture with its JSON sidecar (shape from the sidecar).
inline torch::Tensor read_f32(const std::string& stem) {
  const nlohmann::json meta = read_json(htdemucs_fixture(stem + ".json"));
  std::vector<int64_t> shape = meta.at("shape").get<std::vector<int64_t>>();
  const std::string raw = read_bytes(htdemucs_fixture(stem + ".f32"));
  torch::Tensor t = torch::empty(shape, torch::kFloat);
  if (raw.size() != static_cast<std::size_t>(t.numel()) * 4) throw std::runtime_error(stem + ": size mismatch");
  std::memcpy(t.data_ptr<float>(), raw.data(), raw.size());
  return t;
}

// A 16-bit PCM WAV fixture as float32 (channels, frames), value / 32768.
inline torch::Tensor read_wav16(const std::string& path, int* rate = nullptr) {
  const std::string b = read_bytes(path);
  auto u32 = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path + ": not a WAV file");
  }
  int channels = 0, bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string id = b.substr(pos, 4);
    const uint32_t size = u32(pos + 4);
    if (id == "fmt ") {
      channels = u16(pos + 10);
      if (rate) *rate = static_cast<int>(u32(pos + 12));
      bits = u16(pos + 22);
    } else if (id == "data") {
      if (bits != 16 || channels <= 0) throw std::runtime_error(path + ": not 16-bit PCM");
      const int64_t frames = size / (2 * channels);
      torch::Tensor pcm = torch::empty({frames, channels}, torch::kShort);
      std::memcpy(pcm.data_ptr(), b.data() + pos + 8, static_cast<std::size_t>(frames * channels * 2));
      return (pcm.to(torch::kFloat) / 32768.0).t().contiguous();
    }
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error(path + ": no data chunk");
}

// Largest absolute difference relative to the largest absolute expected value.
inline double relative_error(const torch::Tensor& got, const torch::Tensor& expected) {
  EXPECT_EQ(got.sizes(), expected.sizes());
  if (got.sizes() != expected.sizes()) return 1e9;
  const double scale = expected.abs().max().item<double>();
  return (got - expected).abs().max().item<double>() / scale;
}

}  // namespace quorlen::separation::testing
