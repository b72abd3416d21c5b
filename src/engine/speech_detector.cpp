// Silero VAD on plain tensor operations, the speech-timestamp routine, and
// the engine's _detect_speech.
#include "speech_detector.h"

#include <torch/script.h>
#include <torch/torch.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include "quorlen.h"

namespace quorlen {

namespace {

constexpr int CONTEXT = 64;            // samples of the previous window in front of each window
constexpr int HIDDEN = 128;            // LSTM width
constexpr int GATES = 4 * HIDDEN;      // i, f, g, o
constexpr int64_t CHUNK_WINDOWS = 512;  // windows per batched front-end pass (bounds memory)

// exp(x) for float, vectorisable (no library call): Cody-Waite reduction
// and the Cephes polynomial, relative error about 2e-7.
[[gnu::always_inline]] inline float fast_exp(float x) {
  x = x > 88.0f ? 88.0f : x;
  x = x < -87.0f ? -87.0f : x;
  const float t = x * 1.44269504088896341f;
  const float fn = (t + 12582912.0f) - 12582912.0f;  // round to nearest
  float r = x - fn * 0.693359375f;
  r = r - fn * -2.12194440e-4f;
  const float z = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * z + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(fn) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

using Vec8 = float __attribute__((vector_size(8 * sizeof(float))));
constexpr int GATE_BLOCK = 64;  // gates kept in registers (8 vectors) while h is swept

// W_hh [512][128] rearranged for run_lstm: block b of 64 gates, then the
// hidden index j, then the 64 gates: wb[(b * 128 + j) * 64 + r].
std::vector<float> block_recurrent_weights(const float* w_hh) {
  std::vector<float> wb(GATES * HIDDEN);
  for (int b = 0; b < GATES / GATE_BLOCK; ++b)
    for (int j = 0; j < HIDDEN; ++j)
      for (int r = 0; r < GATE_BLOCK; ++r)
        wb[(static_cast<std::size_t>(b) * HIDDEN + j) * GATE_BLOCK + r] = w_hh[(b * GATE_BLOCK + r) * HIDDEN + j];
  return wb;
}

// The LSTM over `m` steps: gate inputs `xg` [m][512] (x W_ih^T + both
// biases), recurrent weights `wb` from block_recurrent_weights; state `h`,
// `c` carried in and out; hidden states written to `hs` [m][128]. Cloned
// for AVX2/FMA where the processor has it.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void run_lstm(const float* __restrict xg, int64_t m,
                                                                  const float* __restrict wb,
                                                                  float* __restrict h, float* __restrict c,
                                                                  float* __restrict hs) {
  alignas(64) float a[GATES];
  for (int64_t t = 0; t < m; ++t) {
    const float* x = xg + t * GATES;
    for (int b = 0; b < GATES / GATE_BLOCK; ++b) {
      Vec8 acc[8];
      for (int v = 0; v < 8; ++v) std::memcpy(&acc[v], x + b * GATE_BLOCK + 8 * v, sizeof(Vec8));
      const float* wblock = wb + static_cast<std::size_t>(b) * HIDDEN * GATE_BLOCK;
      for (int j = 0; j < HIDDEN; ++j) {
        const float hj = h[j];
        const float* col = wblock + j * GATE_BLOCK;
        for (int v = 0; v < 8; ++v) {
          Vec8 wv;
          std::memcpy(&wv, col + 8 * v, sizeof(Vec8));
          acc[v] += hj * wv;
        }
      }
      for (int v = 0; v < 8; ++v) std::memcpy(a + b * GATE_BLOCK + 8 * v, &acc[v], sizeof(Vec8));
    }
    // sigmoid for i, f, o; tanh(v) = 2 sigmoid(2v) - 1 for g.
    for (int r = 0; r < GATES; ++r) {
      const float scale = (r >= 2 * HIDDEN && r < 3 * HIDDEN) ? 2.0f : 1.0f;
      a[r] = 1.0f / (1.0f + fast_exp(-scale * a[r]));
    }
    for (int u = 0; u < HIDDEN; ++u) {
      const float gg = 2.0f * a[2 * HIDDEN + u] - 1.0f;
      const float cu = a[HIDDEN + u] * c[u] + a[u] * gg;
      c[u] = cu;
      const float tc = 2.0f / (1.0f + fast_exp(-2.0f * cu)) - 1.0f;
      h[u] = a[3 * HIDDEN + u] * tc;
    }
    for (int u = 0; u < HIDDEN; ++u) hs[t * HIDDEN + u] = h[u];
  }
}

constexpr int FFT_SIZE = 256;   // STFT frame length
constexpr int FFT_BINS = 129;   // bins 0..128 of a real 256-point transform
constexpr int FFT_LANES = 8;    // frames transformed side by side

// Magnitude spectra of `count` frames [count][256] (window applied here):
// |sum_n window[n] x[n] e^{-2 pi i k n / 256}| for k = 0..128, written to
// `mag` [count][129]. An iterative radix-2 transform run on FFT_LANES frames
// at once so that every butterfly is a vector operation across frames.
// `twiddle_re/im` hold cos and -sin of 2 pi k / 256 for k < 128; `bitrev`
// the bit-reversed index of each input position.
using Lanes = float __attribute__((vector_size(FFT_LANES * sizeof(float))));  // one value of each frame

[[gnu::target_clones("arch=x86-64-v3", "default")]] void stft_magnitudes(
    const float* __restrict frames, int64_t count, const float* __restrict window,
    const float* __restrict twiddle_re, const float* __restrict twiddle_im, const uint8_t* __restrict bitrev,
    float* __restrict mag) {
  // Two real frames per complex transform: lanes of `re` carry frames
  // f0 .. f0+7, lanes of `im` frames f0+8 .. f0+15; the spectra are separated
  // afterwards from Z[k] and conj(Z[256 - k]).
  Lanes re[FFT_SIZE];
  Lanes im[FFT_SIZE];
  constexpr int GROUP = 2 * FFT_LANES;
  for (int64_t f0 = 0; f0 < count; f0 += GROUP) {
    const int frames_here = static_cast<int>(std::min<int64_t>(GROUP, count - f0));
    for (int n = 0; n < FFT_SIZE; ++n) {
      Lanes a = {}, b = {};
      for (int l = 0; l < FFT_LANES && l < frames_here; ++l) a[l] = frames[(f0 + l) * FFT_SIZE + n];
      for (int l = 0; l + FFT_LANES < frames_here; ++l) b[l] = frames[(f0 + FFT_LANES + l) * FFT_SIZE + n];
      re[bitrev[n]] = a * window[n];
      im[bitrev[n]] = b * window[n];
    }
    for (int half = 1; half < FFT_SIZE; half *= 2) {
      const int step = FFT_SIZE / (2 * half);
      for (int start = 0; start < FFT_SIZE; start += 2 * half) {
        for (int k = 0; k < half; ++k) {
          const float c = twiddle_re[k * step], sn = twiddle_im[k * step];
          const int a = start + k, b = a + half;
          const Lanes tr = re[b] * c - im[b] * sn;
          const Lanes ti = re[b] * sn + im[b] * c;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
    for (int k = 0; k < FFT_BINS; ++k) {
      const int nk = (FFT_SIZE - k) % FFT_SIZE;
      // A = (Z[k] + conj Z[n-k]) / 2, B = (Z[k] - conj Z[n-k]) / 2i.
      const Lanes ar = re[k] + re[nk], ai = im[k] - im[nk];
      const Lanes br = im[k] + im[nk], bi = re[k] - re[nk];
      const Lanes pa = 0.25f * (ar * ar + ai * ai);
      const Lanes pb = 0.25f * (br * br + bi * bi);
      for (int l = 0; l < FFT_LANES && l < frames_here; ++l) mag[(f0 + l) * FFT_BINS + k] = std::sqrt(pa[l]);
      for (int l = 0; l + FFT_LANES < frames_here; ++l)
        mag[(f0 + FFT_LANES + l) * FFT_BINS + k] = std::sqrt(pb[l]);
    }
  }
}

// Frames per window at each encoder layer's input, and its stride.
constexpr int ENCODER_FRAMES_IN[4] = {4, 4, 2, 1};
constexpr int ENCODER_STRIDE[4] = {1, 2, 2, 1};

int conv_frames_out(int t_in, int stride) { return (t_in + 2 - 3) / stride + 1; }

// Taps k of a Conv1d(kernel 3, padding 1) that read a real input frame
// (0 <= t' * stride - 1 + k < t_in) for at least one output frame t'; the
// others only ever see padding zeros and are left out of the product.
std::vector<int> live_taps(int t_in, int stride) {
  std::vector<int> taps;
  const int t_out = conv_frames_out(t_in, stride);
  for (int k = 0; k < 3; ++k)
    for (int t = 0; t < t_out; ++t)
      if (t * stride - 1 + k >= 0 && t * stride - 1 + k < t_in) {
        taps.push_back(k);
        break;
      }
  return taps;
}

// im2col for Conv1d(kernel 3, padding 1, `stride`) on a time-major input
// [m][t_in][ch]: row (i, t') holds, for each tap k in `taps`, the `ch` values
// of frame t' * stride - 1 + k (zeros outside [0, t_in)).
// Output [m * t_out][taps.size() * ch].
void conv_columns(const float* in, int64_t m, int t_in, int ch, int stride, int t_out,
                  const std::vector<int>& taps, float* out) {
  const std::size_t row = taps.size() * static_cast<std::size_t>(ch);
  for (int64_t i = 0; i < m; ++i) {
    const float* win = in + static_cast<std::size_t>(i) * t_in * ch;
    for (int t = 0; t < t_out; ++t) {
      float* dst = out + (static_cast<std::size_t>(i) * t_out + t) * row;
      for (std::size_t q = 0; q < taps.size(); ++q) {
        const int src_t = t * stride - 1 + taps[q];
        float* d = dst + q * static_cast<std::size_t>(ch);
        if (src_t < 0 || src_t >= t_in) {
          std::fill(d, d + ch, 0.0f);
        } else {
          std::copy(win + static_cast<std::size_t>(src_t) * ch, win + static_cast<std::size_t>(src_t + 1) * ch, d);
        }
      }
    }
  }
}

}  // namespace

struct SpeechDetector::Weights {
  torch::Tensor basis_t;   // [256, 258] STFT basis, transposed (real columns 0..128, imaginary 129..257)
  // When the basis is a windowed DFT (as the distribution ships it), the
  // spectrum runs as an FFT with this window; empty otherwise.
  std::vector<float> window;
  std::vector<float> twiddle_re, twiddle_im;  // cos, -sin of 2 pi k / 256, k < 128
  std::vector<uint8_t> bitrev;
  torch::Tensor enc_wt[4];  // [taps * c_in, c_out]: each conv as a matrix over (live tap, channel)
  std::vector<int> enc_taps[4];  // the live taps of each layer (see live_taps)
  torch::Tensor enc_b[4];   // [c_out]
  torch::Tensor w_ih;     // [512, 128]
  torch::Tensor bias;     // [512] b_ih + b_hh
  std::vector<float> w_hh_blocked;  // W_hh in run_lstm's layout
  torch::Tensor out_w;    // [128, 1]
  torch::Tensor out_b;    // [1]
};

namespace {

// Uses the FFT when every basis row k is window[n] cos(2 pi k n / 256) (real
// part) or +-window[n] sin(2 pi k n / 256) (imaginary part) to within
// 1e-6, the window being row 0; leaves `window` empty otherwise.
struct FftTables {
  std::vector<float> window, twiddle_re, twiddle_im;
  std::vector<uint8_t> bitrev;
};

FftTables prepare_fft(const torch::Tensor& basis_t) {
  FftTables w;
  const torch::Tensor b = basis_t.t().contiguous().to(torch::kFloat64);  // [258, 256]
  const double* basis = b.data_ptr<double>();
  const double* win = basis;  // row 0: k = 0, cos = 1
  const double two_pi = 2.0 * 3.14159265358979323846;
  double worst = 0.0;
  for (int k = 0; k < FFT_BINS; ++k) {
    double err_re = 0, err_plus = 0, err_minus = 0;
    for (int n = 0; n < FFT_SIZE; ++n) {
      const double angle = two_pi * static_cast<double>((k * n) % FFT_SIZE) / FFT_SIZE;
      const double re = win[n] * std::cos(angle), im = win[n] * std::sin(angle);
      err_re = std::max(err_re, std::abs(basis[k * FFT_SIZE + n] - re));
      err_plus = std::max(err_plus, std::abs(basis[(FFT_BINS + k) * FFT_SIZE + n] - im));
      err_minus = std::max(err_minus, std::abs(basis[(FFT_BINS + k) * FFT_SIZE + n] + im));
    }
    worst = std::max({worst, err_re, std::min(err_plus, err_minus)});
  }
  if (worst > 1e-6) return w;
  w.window.assign(win, win + FFT_SIZE);
  for (int k = 0; k < FFT_SIZE / 2; ++k) {
    const double angle = two_pi * k / FFT_SIZE;
    w.twiddle_re.push_back(static_cast<float>(std::cos(angle)));
    w.twiddle_im.push_back(static_cast<float>(-std::sin(angle)));
  }
  for (int n = 0; n < FFT_SIZE; ++n) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit) r |= ((n >> bit) & 1) << (7 - bit);
    w.bitrev.push_back(static_cast<uint8_t>(r));
  }
  return w;
}

}  // namespace

SpeechDetector::SpeechDetector(const std::string& jit_path) : jit_path_(jit_path) {
  std::map<std::string, torch::Tensor> named;
  try {
    torch::jit::Module module = torch::jit::load(jit_path);
    for (const auto& p : module.named_parameters(/*recurse=*/true)) named[p.name] = p.value;
    for (const auto& b : module.named_buffers(/*recurse=*/true)) named[b.name] = b.value;
  } catch (const c10::Error& e) {
    throw std::runtime_error("cannot load '" + jit_path + "': " + e.what_without_backtrace());
  }
  auto get = [&](const std::string& name, std::vector<int64_t> shape) {
    auto it = named.find(name);
    if (it == named.end())
      throw std::runtime_error("cannot load '" + jit_path + "': the model has no tensor '" + name + "'");
    torch::Tensor t = it->second.detach().to(torch::kFloat32).contiguous().clone();
    if (t.sizes() != c10::IntArrayRef(shape))
      throw std::runtime_error("cannot load '" + jit_path + "': tensor '" + name + "' has an unexpected shape");
    return t;
  };

  auto w = std::make_unique<Weights>();
  w->basis_t = get("_model.stft.forward_basis_buffer", {258, 1, 256}).reshape({258, 256}).t().contiguous();
  FftTables fft = prepare_fft(w->basis_t);
  w->window = std::move(fft.window);
  w->twiddle_re = std::move(fft.twiddle_re);
  w->twiddle_im = std::move(fft.twiddle_im);
  w->bitrev = std::move(fft.bitrev);
  const int64_t enc_shapes[4][2] = {{128, 129}, {64, 128}, {64, 64}, {128, 64}};
  for (int k = 0; k < 4; ++k) {
    const std::string base = "_model.encoder." + std::to_string(k) + ".reparam_conv.";
    w->enc_taps[k] = live_taps(ENCODER_FRAMES_IN[k], ENCODER_STRIDE[k]);
    const torch::Tensor full = get(base + "weight", {enc_shapes[k][0], enc_shapes[k][1], 3});
    std::vector<torch::Tensor> rows;  // per live tap: [c_in, c_out]
    for (int tap : w->enc_taps[k]) rows.push_back(full.select(2, tap).t());
    w->enc_wt[k] = torch::cat(rows, 0).contiguous();
    w->enc_b[k] = get(base + "bias", {enc_shapes[k][0]});
  }
  w->w_ih = get("_model.decoder.rnn.weight_ih", {GATES, HIDDEN});
  const torch::Tensor w_hh = get("_model.decoder.rnn.weight_hh", {GATES, HIDDEN});
  w->bias = get("_model.decoder.rnn.bias_ih", {GATES}) + get("_model.decoder.rnn.bias_hh", {GATES});
  w->w_hh_blocked = block_recurrent_weights(w_hh.data_ptr<float>());
  w->out_w = get("_model.decoder.decoder.2.weight", {1, HIDDEN, 1}).reshape({HIDDEN, 1}).contiguous();
  w->out_b = get("_model.decoder.decoder.2.bias", {1});
  weights_ = std::move(w);
}

SpeechDetector::~SpeechDetector() = default;

void SpeechDetector::set_torch_threads(int n) {
  n = std::max(1, n);
  torch::set_num_threads(n);
  // LibTorch's BLAS may be OpenBLAS with a thread pool of its own, which
  // torch::set_num_threads leaves alone; its idle workers spin.
  using SetThreads = void (*)(int);
  if (auto set_blas = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set_blas(n);
}

std::vector<float> SpeechDetector::window_probabilities(const float* samples, std::size_t n) const {
  return probabilities(samples, nullptr, 1.0f, n);
}

std::vector<float> SpeechDetector::window_probabilities(const int32_t* samples, std::size_t n, float divisor) const {
  return probabilities(nullptr, samples, divisor, n);
}

std::vector<float> SpeechDetector::probabilities(const float* f, const int32_t* q, float divisor,
                                                 std::size_t n) const {
  const Weights& w = *weights_;
  const int64_t total = static_cast<int64_t>((n + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
  std::vector<float> probs(static_cast<std::size_t>(total));
  if (total == 0) return probs;

  c10::InferenceMode guard;
  // Recurrent state of this call only.
  std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f);
  std::vector<float> frames, columns;

  for (int64_t w0 = 0; w0 < total; w0 += CHUNK_WINDOWS) {
    const int64_t m = std::min(CHUNK_WINDOWS, total - w0);
    // STFT frames: window i (with its 64 context samples in front) is
    // x[0, 576) = samples [i*512 - 64, i*512 + 512), zeros outside the file,
    // reflected on the right: x[576 + j] = x[574 - j]. Frame t covers
    // x[128 t, 128 t + 256).
    frames.resize(static_cast<std::size_t>(m) * 4 * 256);
    for (int64_t i = 0; i < m; ++i) {
      float x[CONTEXT + WINDOW_SAMPLES + CONTEXT];
      const int64_t first = (w0 + i) * WINDOW_SAMPLES - CONTEXT;
      for (int j = 0; j < CONTEXT + WINDOW_SAMPLES; ++j) {
        const int64_t s = first + j;
        x[j] = (s < 0 || s >= static_cast<int64_t>(n)) ? 0.0f : f ? f[s] : static_cast<float>(q[s]) / divisor;
      }
      for (int j = 0; j < CONTEXT; ++j) x[CONTEXT + WINDOW_SAMPLES + j] = x[CONTEXT + WINDOW_SAMPLES - 2 - j];
      for (int t = 0; t < 4; ++t)
        std::copy(x + 128 * t, x + 128 * t + 256, frames.data() + (static_cast<std::size_t>(i) * 4 + t) * 256);
    }
    // Magnitude, time-major [m][4][129].
    torch::Tensor x = torch::empty({m, 4, FFT_BINS}, torch::kFloat32);
    if (!w.window.empty()) {
      stft_magnitudes(frames.data(), m * 4, w.window.data(), w.twiddle_re.data(), w.twiddle_im.data(),
                      w.bitrev.data(), x.data_ptr<float>());
    } else {
      const torch::Tensor spec =
          torch::mm(torch::from_blob(frames.data(), {m * 4, FFT_SIZE}, torch::kFloat32), w.basis_t);  // [m*4, 258]
      const float* sp = spec.data_ptr<float>();
      float* mp = x.data_ptr<float>();
      for (int64_t r = 0; r < m * 4; ++r) {
        const float* row = sp + r * 2 * FFT_BINS;
        float* dst = mp + r * FFT_BINS;
        for (int k = 0; k < FFT_BINS; ++k)
          dst[k] = std::sqrt(row[k] * row[k] + row[FFT_BINS + k] * row[FFT_BINS + k]);
      }
    }
    // Encoder: Conv1d(kernel 3, padding 1) + ReLU as products over
    // (tap, channel) columns, time-major throughout.
    for (int k = 0; k < 4; ++k) {
      const int ch = static_cast<int>(x.size(2));
      const int t_in = ENCODER_FRAMES_IN[k];
      const int t_out = conv_frames_out(t_in, ENCODER_STRIDE[k]);
      const std::vector<int>& taps = w.enc_taps[k];
      const int64_t width = static_cast<int64_t>(taps.size()) * ch;
      columns.resize(static_cast<std::size_t>(m * t_out * width));
      conv_columns(x.data_ptr<float>(), m, t_in, ch, ENCODER_STRIDE[k], t_out, taps, columns.data());
      const torch::Tensor cols = torch::from_blob(columns.data(), {m * t_out, width}, torch::kFloat32);
      x = torch::addmm(w.enc_b[k], cols, w.enc_wt[k]).relu_().reshape({m, t_out, w.enc_wt[k].size(1)});
    }
    const torch::Tensor feat = x.reshape({m, HIDDEN});                             // [m, 128]
    const torch::Tensor xg = torch::addmm(w.bias, feat, w.w_ih.t()).contiguous();  // [m, 512]
    torch::Tensor hs = torch::empty({m, HIDDEN}, torch::kFloat32);
    run_lstm(xg.data_ptr<float>(), m, w.w_hh_blocked.data(), h.data(), c.data(), hs.data_ptr<float>());
    const torch::Tensor p = torch::sigmoid(torch::addmm(w.out_b, torch::relu(hs), w.out_w)).contiguous();
    std::copy(p.data_ptr<float>(), p.data_ptr<float>() + m, probs.begin() + w0);
  }
  return probs;
}

std::vector<float> SpeechDetector::scripted_window_probabilities(const float* samples, std::size_t n) const {
  std::vector<float> probs;
  try {
    c10::InferenceMode guard;
    torch::jit::Module module = torch::jit::load(jit_path_);
    module.eval();
    module.get_method("reset_states")({});
    std::vector<float> window(WINDOW_SAMPLES);
    for (std::size_t pos = 0; pos < n; pos += WINDOW_SAMPLES) {
      const std::size_t len = std::min<std::size_t>(WINDOW_SAMPLES, n - pos);
      std::fill(window.begin(), window.end(), 0.0f);
      std::copy(samples + pos, samples + pos + len, window.begin());
      torch::Tensor x = torch::from_blob(window.data(), {1, WINDOW_SAMPLES}, torch::kFloat32).clone();
      const torch::Tensor out = module.forward({x, static_cast<int64_t>(SAMPLE_RATE)}).toTensor();
      probs.push_back(out.reshape({-1})[0].item<float>());
    }
  } catch (const c10::Error& e) {
    throw std::runtime_error("speech model '" + jit_path_ + "' failed: " + e.what_without_backtrace());
  }
  return probs;
}

std::vector<SpeechDetector::Span> SpeechDetector::timestamps_from_probabilities(const std::vector<float>& probs,
                                                                                std::size_t n, double threshold,
                                                                                int sampling_rate) {
  // The routine's sample counts, kept as floating point as it keeps them.
  const double sr = sampling_rate;
  const double neg_threshold = std::max(threshold - 0.15, 0.01);
  const double min_speech = sr * 250 / 1000;
  const double pad = sr * 30 / 1000;
  const double min_silence = sr * 100 / 1000;
  const double min_silence_at_max = sr * 98 / 1000;
  // sr * max_speech_duration_s - window - 2 * pad, with no maximum duration.
  const double max_speech = std::numeric_limits<double>::infinity();
  const double length = static_cast<double>(n);

  struct Open {
    double start = 0, end = 0;
  };
  std::vector<Open> speeches;
  std::vector<std::pair<double, double>> candidates;  // (temp_end, silence length)
  bool triggered = false;
  Open current;
  double temp_end = 0, prev_end = 0, next_start = 0;

  for (std::size_t i = 0; i < probs.size(); ++i) {
    const double p = probs[i];
    const double cur = static_cast<double>(i) * WINDOW_SAMPLES;
    if (p >= threshold && temp_end != 0) {
      const double silence = cur - temp_end;
      if (silence > min_silence_at_max) candidates.emplace_back(temp_end, silence);
      temp_end = 0;
      if (next_start < prev_end) next_start = cur;
    }
    if (p >= threshold && !triggered) {
      triggered = true;
      current = Open{cur, 0};
      continue;
    }
    if (triggered && cur - current.start > max_speech) {
      if (!candidates.empty()) {
        auto best = candidates.begin();
        for (auto it = candidates.begin(); it != candidates.end(); ++it)
          if (it->second > best->second) best = it;
        current.end = best->first;
        speeches.push_back(current);
        current = Open{best->first + best->second, 0};
        prev_end = next_start = temp_end = 0;
        candidates.clear();
      } else if (prev_end != 0) {
        current.end = prev_end;
        speeches.push_back(current);
        if (next_start < prev_end) {
          triggered = false;
          current = Open{};
        } else {
          current = Open{next_start, 0};
        }
        prev_end = next_start = temp_end = 0;
        candidates.clear();
      } else {
        current.end = cur;
        speeches.push_back(current);
        current = Open{};
        prev_end = next_start = temp_end = 0;
        triggered = false;
        candidates.clear();
        continue;
      }
    }
    if (p < neg_threshold && triggered) {
      if (temp_end == 0) temp_end = cur;
      if (cur - temp_end < min_silence) continue;
      current.end = temp_end;
      if (current.end - current.start > min_speech) speeches.push_back(current);
      current = Open{};
      prev_end = next_start = temp_end = 0;
      triggered = false;
      continue;
    }
  }
  if (triggered && length - current.start > min_speech) {
    current.end = length;
    speeches.push_back(current);
  }

  for (std::size_t i = 0; i < speeches.size(); ++i) {
    Open& s = speeches[i];
    if (i == 0) s.start = std::trunc(std::max(0.0, s.start - pad));
    if (i + 1 < speeches.size()) {
      Open& next = speeches[i + 1];
      const double gap = next.start - s.end;
      if (gap < 2 * pad) {
        const double half = std::floor(gap / 2);
        s.end = std::trunc(s.end + half);
        next.start = std::trunc(std::max(0.0, next.start - half));
      } else {
        s.end = std::trunc(std::min(length, s.end + pad));
        next.start = std::trunc(std::max(0.0, next.start - pad));
      }
    } else {
      s.end = std::trunc(std::min(length, s.end + pad));
    }
  }

  std::vector<Span> out;
  out.reserve(speeches.size());
  for (const Open& s : speeches) out.push_back(Span{static_cast<int64_t>(s.start), static_cast<int64_t>(s.end)});
  return out;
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

std::vector<SpeechRegion> Quorlen::_detect_speech(const DecodedAudio& audio) const {
  // One channel at the detection rate; no copy when the audio already is.
  DecodedAudio converted;
  const DecodedAudio* source = &audio;
  if (audio.channels > 1) {
    converted = to_mono(audio);
    source = &converted;
  }
  if (source->frame_rate != vad_sample_rate) {
    converted = resample(*source, vad_sample_rate);
    source = &converted;
  }
  // The SampleBuffer scale, applied while the windows are read.
  if (source->sample_width != 1 && source->sample_width != 2 && source->sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(source->sample_width));
  const float divisor = std::ldexp(1.0f, 8 * source->sample_width - 1);
  const auto spans = _vad_model->speech_timestamps(source->samples.data(), source->samples.size(), divisor,
                                                   vad_threshold, vad_sample_rate);
  std::vector<SpeechRegion> regions;
  regions.reserve(spans.size());
  for (const auto& s : spans)
    regions.push_back(SpeechRegion{SpeechDetector::position_to_ms(s.start, vad_sample_rate),
                                   SpeechDetector::position_to_ms(s.end, vad_sample_rate)});
  return regions;
}

}  // namespace quorlen
