// Helpers shared by the separation tests: fixture paths, raw float32 and
// 16-bit WAV fixture readers, and a comparison relative to the largest value.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/libtorch.h"
#include "support/files.h"
#include "support/resources.h"
#include "support/wav_bytes.h"

namespace quorlen::separation::testing {

using quorlen::testing::read_file_bytes;

inline std::string htdemucs_fixture(const std::string& name) {
  return quorlen::testing::shared_fixture("htdemucs/" + name);
}

inline nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file_bytes(path)); }

// A float32 fixture with its JSON sidecar (shape from the sidecar).
inline torch::Tensor read_f32(const std::string& stem) {
  const nlohmann::json meta = read_json(htdemucs_fixture(stem + ".json"));
  std::vector<int64_t> shape = meta.at("shape").get<std::vector<int64_t>>();
  const std::string raw = read_file_bytes(htdemucs_fixture(stem + ".f32"));
  torch::Tensor t = torch::empty(shape, torch::kFloat);
  if (raw.size() != static_cast<std::size_t>(t.numel()) * 4) throw std::runtime_error(stem + ": size mismatch");
  std::memcpy(t.data_ptr<float>(), raw.data(), raw.size());
  return t;
}

struct WavInfo {
  int format = 0;  // 1: integer PCM
  int channels = 0;
  int rate = 0;
  int bits = 0;
  int64_t frames = 0;
};

// An integer PCM WAV file (16 or 24 bits) as float32 (channels, frames),
// value / 2^(bits-1).
inline torch::Tensor read_wav_pcm(const std::string& path, WavInfo* info = nullptr) {
  const std::string b = read_file_bytes(path);
  const std::optional<quorlen::testing::WavFormat> f = quorlen::testing::wav_format(b);
  if (!f) throw std::runtime_error(path + ": not a WAV file");
  if (f->data_at == 0) throw std::runtime_error(path + ": no data chunk");
  if ((f->bits != 16 && f->bits != 24) || f->channels <= 0) throw std::runtime_error(path + ": not 16/24-bit PCM");
  WavInfo w{f->format_tag, f->channels, f->frame_rate, f->bits, 0};
  const int bytes = w.bits / 8;
  w.frames = static_cast<int64_t>(f->data_size) / (bytes * w.channels);
  if (f->data_at + static_cast<std::size_t>(w.frames * w.channels * bytes) > b.size()) {
    throw std::runtime_error(path + ": data chunk runs past the end");
  }
  torch::Tensor out = torch::empty({w.frames, w.channels}, torch::kFloat);
  float* o = out.data_ptr<float>();
  const unsigned char* d = reinterpret_cast<const unsigned char*>(b.data() + f->data_at);
  for (int64_t i = 0; i < w.frames * w.channels; ++i, d += bytes) {
    int32_t v = bytes == 2 ? static_cast<int16_t>(d[0] | (d[1] << 8))
                           : static_cast<int32_t>(static_cast<uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16)) << 8) >> 8;
    o[i] = static_cast<float>(v / std::ldexp(1.0, w.bits - 1));
  }
  if (info) *info = w;
  return out.t().contiguous();
}

// A 16-bit PCM WAV fixture as float32 (channels, frames), value / 32768.
inline torch::Tensor read_wav16(const std::string& path) {
  WavInfo w;
  torch::Tensor t = read_wav_pcm(path, &w);
  if (w.bits != 16) throw std::runtime_error(path + ": not 16-bit");
  return t;
}

// Largest absolute difference relative to the largest absolute expected value.
inline double relative_error(const torch::Tensor& got, const torch::Tensor& expected) {
  EXPECT_EQ(got.sizes(), expected.sizes());
  if (got.sizes() != expected.sizes()) return 1e9;
  const double scale = expected.abs().max().item<double>();
  return (got - expected).abs().max().item<double>() / scale;
}

}  // namespace quorlen::separation::testing
