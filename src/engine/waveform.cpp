// Waveform overview and sound-track extraction: the two class-level
// operations of the engine that need no model and no engine state.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio_file.h"
#include "process_runner.h"
#include "quorlen.h"

namespace quorlen {

std::string Quorlen::extract_audio(const std::string& input_path, const std::string& output_path) {
  // The container of the output follows the name ending of output_path; no
  // channel option, so the input's channel layout is kept. Throws
  // ProcessError naming the command and the exit status on failure.
  run_process({"ffmpeg", "-y", "-i", input_path, "-vn", "-acodec", "pcm_s24le", "-ar", "48000",
               output_path});
  return output_path;
}

std::pair<std::vector<std::pair<double, double>>, int64_t> Quorlen::compute_waveform_peaks(
    const std::string& input_path, int buckets) {
  if (buckets < 1) {
    throw std::invalid_argument("waveform bucket count must be positive, got " +
                                std::to_string(buckets));
  }
  DecodedAudio mono;
  int64_t duration = 0;
  {
    const DecodedAudio decoded = decode_audio_file(input_path);
    duration = decoded.duration_ms();
    mono = to_mono(decoded);
  }  // the decoded channels are released before the scan

  std::vector<std::pair<double, double>> peaks;
  const std::size_t n = mono.samples.size();
  if (n == 0) return {std::move(peaks), 0};

  const std::size_t size = std::max<std::size_t>(1, n / static_cast<std::size_t>(buckets));
  const std::size_t count = n / size;
  // Samples on the float scale: integer / 2^(8w-1). Conversion to float and
  // the division by a power of two are both monotone, so the extremes are
  // found on the integers and only they are converted.
  const float scale = std::ldexp(1.0f, 8 * mono.sample_width - 1);
  peaks.reserve(count);
  const int32_t* p = mono.samples.data();
  for (std::size_t b = 0; b < count; ++b, p += size) {
    // Branch-free running extremes (vectorised by the compiler).
    int32_t lo = p[0];
    int32_t hi = p[0];
    for (std::size_t i = 1; i < size; ++i) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
    peaks.emplace_back(static_cast<double>(static_cast<float>(lo) / scale),
                       static_cast<double>(static_cast<float>(hi) / scale));
  }
  return {std::move(peaks), duration};
}

}  // namespace quorlen
