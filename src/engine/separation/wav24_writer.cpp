/*
 * Turns float samples into 24-bit PCM in two separate steps. fit_to_full_scale scales the samples
 * in place when their peak is too large, and write_wav24, which does not call it, quantises them
 * and writes header and data. Both work from the same step constants, so samples that went through
 * the first are not clipped by the second.
 */
#include "engine/separation/wav24_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quorlen::separation {

namespace {

constexpr double STEPS = 8388608.0;           // 2^23: one unit of full scale
constexpr double LARGEST = 8388607.0 / STEPS;  // largest positive 24-bit value

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

double fit_to_full_scale(std::span<float> samples) {
  double peak = 0.0;
  for (float s : samples) {
    const double a = std::fabs(static_cast<double>(s));
    // Tested here because std::max(peak, a) keeps the old peak when a is NaN, so the value would
    // otherwise pass unnoticed.
    if (std::isnan(a)) throw std::runtime_error("audio holds a value that is not a number");
    peak = std::max(peak, a);
  }
  if (!(peak > LARGEST)) return 1.0;
  // An infinite peak would make the factor 0, and infinity times 0 is NaN.
  if (std::isinf(peak)) throw std::runtime_error("audio holds an infinite value");
  // A peak of 2.0 gives about 0.49999994, which brings that sample to 8388607 steps.
  const double factor = LARGEST / peak;
  for (float& s : samples) s = static_cast<float>(static_cast<double>(s) * factor);
  // Rounding of the products to float may leave a value a hair above the limit.
  for (float& s : samples) s = std::clamp(s, static_cast<float>(-1.0), static_cast<float>(LARGEST));
  return factor;
}

void write_wav24(const std::string& path, std::span<const float> interleaved, int channels, int frame_rate) {
  if (channels <= 0 || frame_rate <= 0 || interleaved.size() % static_cast<std::size_t>(channels) != 0) {
    throw std::invalid_argument("write_wav24: bad channel count or frame rate");
  }
  const uint64_t data_bytes = static_cast<uint64_t>(interleaved.size()) * 3;
  // The RIFF size field has 32 bits and counts 36 header bytes besides the data.
  if (data_bytes > std::numeric_limits<uint32_t>::max() - 36) {
    throw std::runtime_error("cannot write '" + path + "': audio too long for a WAV file");
  }
  std::string header;
  header += "RIFF";
  put_le(header, 36 + data_bytes, 4);
  header += "WAVEfmt ";
  put_le(header, 16, 4);
  put_le(header, 1, 2);  // integer PCM
  put_le(header, static_cast<uint64_t>(channels), 2);
  put_le(header, static_cast<uint64_t>(frame_rate), 4);
  put_le(header, static_cast<uint64_t>(frame_rate) * static_cast<uint64_t>(channels) * 3, 4);
  put_le(header, static_cast<uint64_t>(channels) * 3, 2);
  put_le(header, 24, 2);
  header += "data";
  put_le(header, data_bytes, 4);

  File f(std::fopen(path.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot write '" + path + "'");
  bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
  std::string block;
  block.reserve(3 * 65536);
  for (std::size_t i = 0; ok && i < interleaved.size(); ++i) {
    double v = std::nearbyint(static_cast<double>(interleaved[i]) * STEPS);
    if (std::isnan(v)) v = 0.0;
    // 1.0 becomes 8388608 and is cut to 8388607, while -1.0 fits as it is.
    v = std::clamp(v, -STEPS, STEPS - 1.0);
    // The low three bytes of the two's complement value are the sample: -1 is written as ff ff ff.
    put_le(block, static_cast<uint32_t>(static_cast<int32_t>(v)), 3);
    if (block.size() >= 3 * 65536 || i + 1 == interleaved.size()) {
      ok = std::fwrite(block.data(), 1, block.size(), f.get()) == block.size();
      block.clear();
    }
  }
  ok = ok && std::fflush(f.get()) == 0;
  // Closed by hand because a delayed write error may show only here. It stands before `&& ok` so
  // that it also runs after a failure, and release() keeps FileCloser from closing twice.
  ok = (std::fclose(f.release()) == 0) && ok;
  if (!ok) {
    std::remove(path.c_str());
    throw std::runtime_error("cannot write '" + path + "': write failed");
  }
}

}  // namespace quorlen::separation
