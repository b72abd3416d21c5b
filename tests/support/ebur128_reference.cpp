/*
 * Asks ffprobe for the stream's rate and channel count and ffmpeg for its samples, then feeds the
 * samples to libebur128 in slices, so that the sliding loudness can be read after each one. The
 * whole-file figures come from the same state once the last slice is in. Speech loudness needs a
 * second state, which sees only the marked frames joined end to end.
 */
#include "support/ebur128_reference.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/base/process_runner.h"

namespace quorlen::testing {

ReferenceFigures reference_figures(const std::string& path, const std::vector<bool>* speech) {
  const std::string probe = run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=sample_rate,channels", "-of", "csv=p=0", path})
                                .out;
  // stoi stops at the first character that is no digit: "48000,2" gives 48000 here, and 2 when
  // read from after the comma.
  const int rate = std::stoi(probe);
  const int channels = std::stoi(probe.substr(probe.find(',') + 1));
  const std::string raw =
      run_process({"ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-"}).out;
  // The division drops trailing bytes short of a whole float; the copy takes its size from the
  // result, so it stays within raw.
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);

  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                   EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  if (st == nullptr) throw std::runtime_error("ebur128_init failed");
  ReferenceFigures r{};
  r.frame_rate = rate;
  r.channels = channels;
  r.frames = frames;
  r.max_momentary_lufs = r.max_short_term_lufs = -std::numeric_limits<double>::infinity();
  const std::size_t step = static_cast<std::size_t>(rate) / 10;
  for (std::size_t at = 0; at < frames; at += step) {
    const std::size_t n = std::min(step, frames - at);
    ebur128_add_frames_float(st, samples.data() + at * static_cast<std::size_t>(channels), n);
    double m = 0, s = 0;
    // At 48 kHz the window is full at 19200 frames, after the fourth slice. Silence measures as
    // -inf and is passed over, so a silent or shorter file keeps the initial -inf.
    if (at + n >= static_cast<std::size_t>(0.4 * rate) && ebur128_loudness_momentary(st, &m) == 0 && std::isfinite(m))
      r.max_momentary_lufs = std::max(r.max_momentary_lufs, m);
    if (at + n >= 3 * static_cast<std::size_t>(rate) && ebur128_loudness_shortterm(st, &s) == 0 && std::isfinite(s))
      r.max_short_term_lufs = std::max(r.max_short_term_lufs, s);
  }
  ebur128_loudness_global(st, &r.integrated_lufs);
  ebur128_loudness_range(st, &r.loudness_range_lu);
  double tp = 0, sp = 0;
  for (int c = 0; c < channels; ++c) {
    double v = 0;
    ebur128_true_peak(st, static_cast<unsigned>(c), &v);
    tp = std::max(tp, v);
    ebur128_sample_peak(st, static_cast<unsigned>(c), &v);
    sp = std::max(sp, v);
  }
  // Peaks are linear amplitudes, the highest of all channels: 0.5 becomes about -6.02 dB, and
  // digital silence -inf.
  r.true_peak_dbtp = 20 * std::log10(tp);
  r.sample_peak_dbfs = 20 * std::log10(sp);
  ebur128_destroy(&st);

  r.speech_lufs = -std::numeric_limits<double>::infinity();
  if (speech != nullptr) {
    if (speech->size() != frames) throw std::runtime_error("speech mask of another length");
    std::vector<float> kept;
    for (std::size_t i = 0; i < frames; ++i)
      if ((*speech)[i])
        kept.insert(kept.end(), samples.begin() + static_cast<std::ptrdiff_t>(i * channels),
                    samples.begin() + static_cast<std::ptrdiff_t>((i + 1) * channels));
    ebur128_state* sp_st =
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    ebur128_add_frames_float(sp_st, kept.data(), kept.size() / static_cast<std::size_t>(channels));
    ebur128_loudness_global(sp_st, &r.speech_lufs);
    ebur128_destroy(&sp_st);
  }
  return r;
}

}  // namespace quorlen::testing
