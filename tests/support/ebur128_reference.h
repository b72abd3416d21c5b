// An independent meter for the tests: a WAV file decoded by FFmpeg into
// 32-bit floats and measured straight with libebur128, for comparing the
// figures the application reports with what a QC meter finds in the file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorlen::testing {

struct ReferenceFigures {
  double integrated_lufs, speech_lufs, loudness_range_lu, true_peak_dbtp, sample_peak_dbfs, max_momentary_lufs,
      max_short_term_lufs;
  int frame_rate;
  int channels;
  std::size_t frames;
};

// Measures the file at `path` (rate and channel count as ffprobe reports
// them): momentary and short-term loudness read at every 100 ms mark once
// their window is full; with `speech` (one entry per frame), the loudness of
// the frames it marks, -inf without.
ReferenceFigures reference_figures(const std::string& path, const std::vector<bool>* speech = nullptr);

}  // namespace quorlen::testing
