// Silero VAD's batched pipeline over a recording: the front end of chunks
// of windows prepared ahead on helper threads while the recurrent part runs
// here, and the spans of the timestamp routine.
#include "engine/speech/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/job_context.h"
#include "engine/base/usable_cores.h"
#include "engine/speech/detector_pipeline.h"

namespace quorlen {

using namespace vad;

std::vector<float> SpeechDetector::window_probabilities(const float* samples, std::size_t n) const {
  return probabilities(samples, nullptr, 1.0f, n);
}

std::vector<float> SpeechDetector::window_probabilities(const int32_t* samples, std::size_t n, float divisor) const {
  return probabilities(nullptr, samples, divisor, n);
}

namespace vad::detail {

FrontEndScratch make_scratch(const SpeechDetector::Weights& w) {
  const std::size_t cm = static_cast<std::size_t>(CHUNK_WINDOWS);
  FrontEndScratch sc;
  sc.frames.resize(cm * 4 * FFT_SIZE);
  sc.spectrum.resize(w.window.empty() ? cm * 4 * w.basis.n_padded : 0);
  sc.act_a.resize(cm * 4 * 129);
  sc.act_b.resize(cm * 4 * 128);
  return sc;
}

// Input projections of the m windows from w0 into xg_out (m x GATES): the
// spectrum, encoder and input projection of the LSTM, which depend on the
// windows' samples alone.
namespace {

void front_end(const SpeechDetector::Weights& w, const ReadSamples& read, int64_t w0, int64_t m, FrontEndScratch& sc,
               float* xg_out) {
  const Kernels& kern = w.kernels;
  std::vector<float>& frames = sc.frames;
  std::vector<float>& spectrum = sc.spectrum;
  std::vector<float>& act_a = sc.act_a;
  std::vector<float>& act_b = sc.act_b;
  // STFT frames: window i (with its 64 context samples in front) is
  // x[0, 576) = samples [i*512 - 64, i*512 + 512), zeros outside the file,
  // reflected on the right: x[576 + j] = x[574 - j]. Frame t covers
  // x[128 t, 128 t + 256).
  for (int64_t i = 0; i < m; ++i) {
    float x[CONTEXT + SpeechDetector::WINDOW_SAMPLES + CONTEXT];
    read((w0 + i) * SpeechDetector::WINDOW_SAMPLES - CONTEXT, CONTEXT + SpeechDetector::WINDOW_SAMPLES, x);
    for (int j = 0; j < CONTEXT; ++j)
      x[CONTEXT + SpeechDetector::WINDOW_SAMPLES + j] = x[CONTEXT + SpeechDetector::WINDOW_SAMPLES - 2 - j];
    float* dst = frames.data() + static_cast<std::size_t>(i) * 4 * FFT_SIZE;
    for (int t = 0; t < 4; ++t) std::memcpy(dst + t * FFT_SIZE, x + 128 * t, FFT_SIZE * sizeof(float));
  }
  // Magnitude, time-major [m][4][129].
  float* mag = act_a.data();
  if (!w.window.empty()) {
    stft_magnitudes(frames.data(), m * 4, w.window.data(), w.twiddle_re.data(), w.twiddle_im.data(), w.bitrev.data(),
                    mag);
  } else {
    const int64_t ld = w.basis.n_padded;
    kern.gemm(frames.data(), m * 4, FFT_SIZE, w.basis, 0, FFT_SIZE, false, spectrum.data(), ld);
    for (int64_t r = 0; r < m * 4; ++r) {
      const float* row = spectrum.data() + r * ld;
      float* dst = mag + r * FFT_BINS;
      for (int k = 0; k < FFT_BINS; ++k) dst[k] = std::sqrt(row[k] * row[k] + row[FFT_BINS + k] * row[FFT_BINS + k]);
    }
  }
  // Encoder: Conv1d(kernel 3, padding 1) + ReLU, time-major throughout.
  // Output frame t' reads input frames t' * stride - 1 + tap; the frames
  // it reads lie next to each other, so one product per output frame
  // takes them in place, leaving out the taps that fall on the padding.
  float* in = act_a.data();
  float* out = act_b.data();
  int ch = FFT_BINS;
  for (int k = 0; k < 4; ++k) {
    const int t_in = ENCODER_FRAMES_IN[k];
    const int t_out = conv_frames_out(t_in, ENCODER_STRIDE[k]);
    const int c_out = w.enc[k].n;
    for (int t = 0; t < t_out; ++t) {
      const int s0 = t * ENCODER_STRIDE[k] - 1;
      const int lo = std::max(s0, 0), hi = std::min(s0 + 2, t_in - 1);
      kern.gemm(in + lo * ch, m, static_cast<int64_t>(t_in) * ch, w.enc[k], (lo - s0) * ch, (hi - s0 + 1) * ch, true,
                out + t * c_out, static_cast<int64_t>(t_out) * c_out);
    }
    ch = c_out;
    std::swap(in, out);
  }
  // `in` now holds the features [m][128].
  kern.gemm(in, m, HIDDEN, w.w_ih, 0, HIDDEN, false, xg_out, GATES);
}

}  // namespace

// The front end is most of the network's work and parallel chunk by chunk:
// up to eight threads, one core left for the recurrent part and the caller.
int front_end_helpers() {
  const unsigned cores = usable_cores();
  return static_cast<int>(std::min<unsigned>(MAX_FRONT_END_HELPERS, cores > 1 ? cores - 1 : 1));
}
void prepare_batch(const SpeechDetector::Weights& w, const ReadSamples& read, int64_t b0, int64_t b1, int64_t total,
                   std::vector<float>& xg, std::vector<FrontEndScratch>& scratch) {
  const std::size_t cm = static_cast<std::size_t>(CHUNK_WINDOWS);
  auto part = [&, b0, b1](int k) {
    for (int64_t j = b0 + k * CHUNKS_PER_HELPER; j < std::min(b1, b0 + (k + 1) * CHUNKS_PER_HELPER); ++j) {
      const int64_t w0 = j * CHUNK_WINDOWS;
      front_end(w, read, w0, std::min(CHUNK_WINDOWS, total - w0), scratch[static_cast<std::size_t>(k)],
                xg.data() + static_cast<std::size_t>(j - b0) * cm * GATES);
    }
  };
  std::vector<std::future<void>> parts;
  for (int k = 1; k < static_cast<int>(scratch.size()) && b0 + k * CHUNKS_PER_HELPER < b1; ++k)
    parts.push_back(std::async(std::launch::async, part, k));
  part(0);
  for (auto& f : parts) f.get();
}

void run_recurrent(const SpeechDetector::Weights& w, const std::vector<float>& xg, int64_t b0, int64_t b1,
                   int64_t total, std::vector<float>& h, std::vector<float>& c, std::vector<float>& hs, float* probs,
                   int64_t probs_from) {
  const std::size_t cm = static_cast<std::size_t>(CHUNK_WINDOWS);
  for (int64_t j = b0; j < b1; ++j) {
    const int64_t w0 = j * CHUNK_WINDOWS;
    const int64_t m = std::min(CHUNK_WINDOWS, total - w0);
    w.kernels.lstm(xg.data() + static_cast<std::size_t>(j - b0) * cm * GATES, m, w.w_hh_blocked.data(), h.data(),
                   c.data(), hs.data());
    for (int64_t i = 0; i < m; ++i) {
      const float* hi = hs.data() + i * HIDDEN;
      float z = 0.0f;
      for (int u = 0; u < HIDDEN; ++u) z += std::max(hi[u], 0.0f) * w.out_w[u];
      z += w.out_b;
      probs[w0 + i - probs_from] = 1.0f / (1.0f + std::exp(-z));
    }
  }
}

}  // namespace vad::detail

std::vector<float> SpeechDetector::probabilities(const float* f, const int32_t* q, float divisor, std::size_t n) const {
  using namespace vad::detail;
  const Weights& w = *weights_;
  const int64_t total = static_cast<int64_t>((n + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
  std::vector<float> probs(static_cast<std::size_t>(total));
  if (total == 0) return probs;

  // Integer samples: float(q) / divisor, as a product when the divisor is a
  // power of two (then both give the same float).
  int exponent = 0;
  const bool power_of_two = std::frexp(divisor, &exponent) == 0.5f;
  const float inverse = power_of_two ? 1.0f / divisor : 0.0f;
  const int64_t len = static_cast<int64_t>(n);
  const ReadSamples read = [&](int64_t first, int count, float* dst) {
    const int64_t lo = std::clamp<int64_t>(first, 0, len), hi = std::clamp<int64_t>(first + count, 0, len);
    float* d = dst;
    for (int64_t s = first; s < lo; ++s) *d++ = 0.0f;
    if (f) {
      std::memcpy(d, f + lo, static_cast<std::size_t>(hi - lo) * sizeof(float));
    } else if (power_of_two) {
      for (int64_t s = lo; s < hi; ++s) d[s - lo] = static_cast<float>(q[s]) * inverse;
    } else {
      for (int64_t s = lo; s < hi; ++s) d[s - lo] = static_cast<float>(q[s]) / divisor;
    }
    d += hi - lo;
    for (int64_t s = std::max(hi, first); s < first + count; ++s) *d++ = 0.0f;
  };

  // The front end of each chunk of windows depends on its samples alone, so
  // chunks are prepared ahead on helper threads, batch by batch, while this
  // thread runs the recurrent part over the previous batch. Every chunk is
  // computed as in one sequential pass (same grouping of windows), so the
  // result does not depend on the threads.
  const std::size_t cm = static_cast<std::size_t>(CHUNK_WINDOWS);
  const int64_t chunks = (total + CHUNK_WINDOWS - 1) / CHUNK_WINDOWS;
  const int helpers = front_end_helpers();
  const int64_t batch_chunks = helpers * CHUNKS_PER_HELPER;

  std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f), hs(cm * HIDDEN);
  const std::size_t batch_floats = static_cast<std::size_t>(batch_chunks) * cm * GATES;
  std::vector<float> ready(batch_floats), next(batch_floats);
  // One batch is prepared at a time (the next is launched once the last has
  // been joined), so one set of scratch buffers serves them all.
  std::vector<FrontEndScratch> scratch;
  scratch.reserve(static_cast<std::size_t>(helpers));
  for (int k = 0; k < helpers; ++k) scratch.push_back(make_scratch(w));
  prepare_batch(w, read, 0, std::min(chunks, batch_chunks), total, ready, scratch);
  for (int64_t b0 = 0; b0 < chunks; b0 += batch_chunks) {
    // A cancelled job stops here, between batches (the last one joined).
    throw_if_cancelled();
    const int64_t b1 = std::min(chunks, b0 + batch_chunks);
    std::future<void> ahead;
    if (b1 < chunks)
      ahead = std::async(std::launch::async, [&, b1] {
        prepare_batch(w, read, b1, std::min(chunks, b1 + batch_chunks), total, next, scratch);
      });
    run_recurrent(w, ready, b0, b1, total, h, c, hs, probs.data());
    if (ahead.valid()) {
      ahead.get();
      std::swap(ready, next);
    }
    report_progress(static_cast<double>(b1) / static_cast<double>(chunks));
  }
  return probs;
}

std::vector<SpeechDetector::Span> SpeechDetector::speech_timestamps(const float* samples, std::size_t n,
                                                                    double threshold, int sampling_rate) const {
  if (sampling_rate == SAMPLE_RATE) {
    return timestamps_from_probabilities(window_probabilities(samples, n), n, threshold, sampling_rate);
  }
  // Multiples of 16 kHz are decimated to 16 kHz and the spans scaled back.
  if (sampling_rate > SAMPLE_RATE && sampling_rate % SAMPLE_RATE == 0) {
    const std::size_t step = static_cast<std::size_t>(sampling_rate / SAMPLE_RATE);
    std::vector<float> decimated;
    decimated.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) decimated.push_back(samples[i]);
    auto spans = timestamps_from_probabilities(window_probabilities(decimated.data(), decimated.size()),
                                               decimated.size(), threshold, SAMPLE_RATE);
    for (Span& s : spans) {
      s.start *= static_cast<int64_t>(step);
      s.end *= static_cast<int64_t>(step);
    }
    return spans;
  }
  throw std::invalid_argument("speech detection supports 16000 Hz and its multiples, not " +
                              std::to_string(sampling_rate) + " Hz");
}

std::vector<SpeechDetector::Span> SpeechDetector::speech_timestamps(const int32_t* samples, std::size_t n,
                                                                    float divisor, double threshold,
                                                                    int sampling_rate) const {
  if (sampling_rate == SAMPLE_RATE)
    return timestamps_from_probabilities(window_probabilities(samples, n, divisor), n, threshold, sampling_rate);
  std::vector<float> scaled(n);
  for (std::size_t i = 0; i < n; ++i) scaled[i] = static_cast<float>(samples[i]) / divisor;
  return speech_timestamps(scaled.data(), n, threshold, sampling_rate);
}

}  // namespace quorlen
