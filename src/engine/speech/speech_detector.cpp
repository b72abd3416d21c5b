// Silero VAD on plain tensor operations: the weights read from the
// TorchScript file without LibTorch, the kernels, and the batched pipeline
// over a recording.
#include "engine/speech/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>

#include "engine/base/job_context.h"
#include "engine/base/usable_cores.h"
#include "engine/weights/torchscript_tensors.h"

namespace quorlen {

namespace {

constexpr int CONTEXT = 64;            // samples of the previous window in front of each window
constexpr int HIDDEN = 128;            // LSTM width
constexpr int GATES = 4 * HIDDEN;      // i, f, g, o
constexpr int64_t CHUNK_WINDOWS = 64;  // windows per batched pass (its buffers stay in cache)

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

// --- kernels -----------------------------------------------------------
//
// The batched products and the recurrent cell run on our own loops rather
// than LibTorch's: the matrices are small, and a BLAS thread pool (or
// LibTorch's OpenMP workers) spinning beside other busy threads costs far
// more than the arithmetic. Everything here runs on the calling thread.
//
// The loops are templates over a vector type and tile sizes, instantiated
// in functions compiled for AVX-512, AVX2/FMA and the baseline, and chosen
// once by what the processor offers.

using Vec4 = float __attribute__((vector_size(4 * sizeof(float))));
using Vec8 = float __attribute__((vector_size(8 * sizeof(float))));
using Vec16 = float __attribute__((vector_size(16 * sizeof(float))));

constexpr int PANEL = 64;  // columns per packed panel of a product's right-hand matrix

// A right-hand matrix B [k][n] packed for gemm: panel p holds columns
// [p * 64, p * 64 + 64) as rows of 64 floats, B[r][p * 64 + j] at
// (p * k + r) * 64 + j; columns beyond n and the bias beyond n are zero.
struct PackedMatrix {
  int k = 0, n = 0, n_padded = 0;
  std::vector<float> data;
  std::vector<float> bias;  // [n_padded]
};

PackedMatrix pack_matrix(const float* b, int k, int n, const float* bias) {
  PackedMatrix p;
  p.k = k;
  p.n = n;
  p.n_padded = (n + PANEL - 1) / PANEL * PANEL;
  p.data.assign(static_cast<std::size_t>(k) * p.n_padded, 0.0f);
  for (int r = 0; r < k; ++r)
    for (int col = 0; col < n; ++col)
      p.data[(static_cast<std::size_t>(col / PANEL) * k + r) * PANEL + col % PANEL] =
          b[static_cast<std::size_t>(r) * n + col];
  p.bias.assign(static_cast<std::size_t>(p.n_padded), 0.0f);
  if (bias) std::copy(bias, bias + n, p.bias.begin());
  return p;
}

// Unaligned vector load and store (by reference: no vector crosses a call).
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// R rows of C = A B + bias over one sub-panel of NV vectors and `k` rows
// of B: acc[i][v] accumulates in registers. The first block of rows starts
// from the bias, later ones from C; the last applies the ReLU if asked.
template <class V, int R, int NV>
[[gnu::always_inline]] inline void gemm_tile(const float* __restrict a, int64_t lda, const float* __restrict bp,
                                             int k, const float* __restrict bias, bool first, bool relu,
                                             float* __restrict c, int64_t ldc) {
  constexpr int L = sizeof(V) / sizeof(float);
  V acc[R][NV];
  if (first) {
    for (int v = 0; v < NV; ++v) {
      V b0;
      load(b0, bias + v * L);
      for (int i = 0; i < R; ++i) acc[i][v] = b0;
    }
  } else {
    for (int i = 0; i < R; ++i)
      for (int v = 0; v < NV; ++v) load(acc[i][v], c + i * ldc + v * L);
  }
  for (int r = 0; r < k; ++r) {
    V w[NV];
    for (int v = 0; v < NV; ++v) load(w[v], bp + static_cast<std::size_t>(r) * PANEL + v * L);
    for (int i = 0; i < R; ++i) {
      const float ai = a[i * lda + r];
      for (int v = 0; v < NV; ++v) acc[i][v] += ai * w[v];
    }
  }
  const V zero = {};
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) {
      V x = acc[i][v];
      if (relu) x = x > zero ? x : zero;
      store(c + i * ldc + v * L, x);
    }
}

// Rows of B taken per pass: a 96 x 64 block (24 KB) stays in the L1 cache
// while all rows of A go past it.
constexpr int K_BLOCK = 96;

// C [m][ldc] = A [m][lda] B[k0, k1) + bias, columns [0, n_padded) of C
// written; A's row i holds the k1 - k0 values that meet rows k0.. of B.
template <class V, int MR, int NV>
[[gnu::always_inline]] inline void gemm_impl(const float* a, int64_t m, int64_t lda, const PackedMatrix& b, int k0,
                                             int k1, bool relu, float* c, int64_t ldc) {
  constexpr int NT = NV * static_cast<int>(sizeof(V) / sizeof(float));
  static_assert(PANEL % NT == 0);
  for (int p = 0; p < b.n_padded / PANEL; ++p) {
    for (int sub = 0; sub < PANEL / NT; ++sub) {
      const int col = p * PANEL + sub * NT;
      const float* bias = b.bias.data() + col;
      for (int kb = k0; kb < k1; kb += K_BLOCK) {
        const int k = std::min(K_BLOCK, k1 - kb);
        const bool first = kb == k0, last = kb + k == k1;
        const float* bp = b.data.data() + (static_cast<std::size_t>(p) * b.k + kb) * PANEL + sub * NT;
        const float* ak = a + (kb - k0);
        int64_t i = 0;
        for (; i + MR <= m; i += MR)
          gemm_tile<V, MR, NV>(ak + i * lda, lda, bp, k, bias, first, relu && last, c + i * ldc + col, ldc);
        for (; i < m; ++i)
          gemm_tile<V, 1, NV>(ak + i * lda, lda, bp, k, bias, first, relu && last, c + i * ldc + col, ldc);
      }
    }
  }
}

// The LSTM over `m` steps: gate inputs `xg` [m][512] (x W_ih^T + both
// biases), recurrent weights `wb` from block_recurrent_weights(G); state
// `h`, `c` carried in and out; hidden states written to `hs` [m][128].
// G gates (NV vectors) stay in registers while h is swept.
template <class V, int NV>
[[gnu::always_inline]] inline void lstm_impl(const float* __restrict xg, int64_t m, const float* __restrict wb,
                                             float* __restrict h, float* __restrict c, float* __restrict hs) {
  constexpr int L = sizeof(V) / sizeof(float);
  constexpr int G = NV * L;
  alignas(64) float a[GATES];
  for (int64_t t = 0; t < m; ++t) {
    const float* x = xg + t * GATES;
    for (int b = 0; b < GATES / G; ++b) {
      V acc[NV];
      for (int v = 0; v < NV; ++v) load(acc[v], x + b * G + v * L);
      const float* wblock = wb + static_cast<std::size_t>(b) * HIDDEN * G;
      for (int j = 0; j < HIDDEN; ++j) {
        const float hj = h[j];
        const float* col = wblock + j * G;
        for (int v = 0; v < NV; ++v) {
          V wv;
          load(wv, col + v * L);
          acc[v] += hj * wv;
        }
      }
      for (int v = 0; v < NV; ++v) store(a + b * G + v * L, acc[v]);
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
    std::memcpy(hs + t * HIDDEN, h, HIDDEN * sizeof(float));
  }
}

using GemmFn = void (*)(const float*, int64_t, int64_t, const PackedMatrix&, int, int, bool, float*, int64_t);
using LstmFn = void (*)(const float*, int64_t, const float*, float*, float*, float*);

#define QUORLEN_GEMM_ARGS \
  const float *a, int64_t m, int64_t lda, const PackedMatrix &b, int k0, int k1, bool relu, float *c, int64_t ldc
#define QUORLEN_LSTM_ARGS const float *xg, int64_t m, const float *wb, float *h, float *c, float *hs

[[gnu::target("avx512f,avx512vl,avx2,fma")]] void gemm_avx512(QUORLEN_GEMM_ARGS) {
  gemm_impl<Vec16, 6, 4>(a, m, lda, b, k0, k1, relu, c, ldc);
}
[[gnu::target("avx512f,avx512vl,avx2,fma")]] void lstm_avx512(QUORLEN_LSTM_ARGS) {
  lstm_impl<Vec16, 16>(xg, m, wb, h, c, hs);
}
[[gnu::target("avx2,fma")]] void gemm_avx2(QUORLEN_GEMM_ARGS) { gemm_impl<Vec8, 3, 4>(a, m, lda, b, k0, k1, relu, c, ldc); }
[[gnu::target("avx2,fma")]] void lstm_avx2(QUORLEN_LSTM_ARGS) { lstm_impl<Vec8, 8>(xg, m, wb, h, c, hs); }
void gemm_baseline(QUORLEN_GEMM_ARGS) { gemm_impl<Vec4, 3, 4>(a, m, lda, b, k0, k1, relu, c, ldc); }
void lstm_baseline(QUORLEN_LSTM_ARGS) { lstm_impl<Vec4, 8>(xg, m, wb, h, c, hs); }

#undef QUORLEN_GEMM_ARGS
#undef QUORLEN_LSTM_ARGS

struct Kernels {
  GemmFn gemm;
  LstmFn lstm;
  int gate_block;  // G of the chosen lstm_impl
};

Kernels pick_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return {gemm_avx512, lstm_avx512, 256};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {gemm_avx2, lstm_avx2, 64};
  return {gemm_baseline, lstm_baseline, 32};
}

// W_hh [512][128] rearranged for lstm_impl with blocks of `g` gates: block b,
// then the hidden index j, then the g gates: wb[(b * 128 + j) * g + r].
std::vector<float> block_recurrent_weights(const float* w_hh, int g) {
  std::vector<float> wb(GATES * HIDDEN);
  for (int b = 0; b < GATES / g; ++b)
    for (int j = 0; j < HIDDEN; ++j)
      for (int r = 0; r < g; ++r)
        wb[(static_cast<std::size_t>(b) * HIDDEN + j) * g + r] = w_hh[(b * g + r) * HIDDEN + j];
  return wb;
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

}  // namespace

struct SpeechDetector::Weights {
  // When the STFT basis is a windowed DFT (as the distribution ships it),
  // the spectrum runs as an FFT with this window; empty otherwise, and the
  // spectrum is the product with `basis` [256][258] (real columns 0..128,
  // imaginary 129..257).
  std::vector<float> window;
  std::vector<float> twiddle_re, twiddle_im;  // cos, -sin of 2 pi k / 256, k < 128
  std::vector<uint8_t> bitrev;
  PackedMatrix basis;
  PackedMatrix enc[4];           // each conv as a [3 * c_in][c_out] matrix over (tap, channel), with bias
  PackedMatrix w_ih;             // W_ih^T [128][512], bias b_ih + b_hh
  std::vector<float> w_hh_blocked;  // W_hh in lstm_impl's layout for kernels.gate_block
  std::vector<float> out_w;      // [128]
  float out_b = 0.0f;
  Kernels kernels{};
};

namespace {

// Uses the FFT when every basis row k is window[n] cos(2 pi k n / 256) (real
// part) or +-window[n] sin(2 pi k n / 256) (imaginary part) to within
// 1e-6, the window being row 0; leaves `window` empty otherwise.
struct FftTables {
  std::vector<float> window, twiddle_re, twiddle_im;
  std::vector<uint8_t> bitrev;
};

// `basis_rows` is the basis as the model holds it, [258][256].
FftTables prepare_fft(const std::vector<float>& basis_rows) {
  FftTables w;
  const std::vector<double> basis(basis_rows.begin(), basis_rows.end());
  const double* win = basis.data();  // row 0: k = 0, cos = 1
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

// The [rows][cols] matrix `m` as [cols][rows].
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
  std::vector<float> t(m.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      t[static_cast<std::size_t>(c) * rows + r] = m[static_cast<std::size_t>(r) * cols + c];
  return t;
}

}  // namespace

SpeechDetector::SpeechDetector(const std::string& jit_path) : jit_path_(jit_path) {
  const TorchScriptTensors model(jit_path);
  auto w = std::make_unique<Weights>();
  w->kernels = pick_kernels();
  const std::vector<float> basis = model.floats("_model.stft.forward_basis_buffer", {258, 1, 256});
  FftTables fft = prepare_fft(basis);
  w->window = std::move(fft.window);
  w->twiddle_re = std::move(fft.twiddle_re);
  w->twiddle_im = std::move(fft.twiddle_im);
  w->bitrev = std::move(fft.bitrev);
  if (w->window.empty())
    w->basis = pack_matrix(transposed(basis, 2 * FFT_BINS, FFT_SIZE).data(), FFT_SIZE, 2 * FFT_BINS, nullptr);
  const int enc_shapes[4][2] = {{128, 129}, {64, 128}, {64, 64}, {128, 64}};
  for (int k = 0; k < 4; ++k) {
    const std::string base = "_model.encoder." + std::to_string(k) + ".reparam_conv.";
    const int c_out = enc_shapes[k][0], c_in = enc_shapes[k][1];
    const std::vector<float> full = model.floats(base + "weight", {c_out, c_in, 3});
    // [c_out][c_in][tap] -> [tap][c_in][c_out]
    std::vector<float> wt(full.size());
    for (int co = 0; co < c_out; ++co)
      for (int ci = 0; ci < c_in; ++ci)
        for (int tap = 0; tap < 3; ++tap)
          wt[(static_cast<std::size_t>(tap) * c_in + ci) * c_out + co] =
              full[(static_cast<std::size_t>(co) * c_in + ci) * 3 + tap];
    const std::vector<float> bias = model.floats(base + "bias", {c_out});
    w->enc[k] = pack_matrix(wt.data(), 3 * c_in, c_out, bias.data());
  }
  const std::vector<float> w_ih_t =
      transposed(model.floats("_model.decoder.rnn.weight_ih", {GATES, HIDDEN}), GATES, HIDDEN);
  const std::vector<float> w_hh = model.floats("_model.decoder.rnn.weight_hh", {GATES, HIDDEN});
  std::vector<float> bias = model.floats("_model.decoder.rnn.bias_ih", {GATES});
  const std::vector<float> bias_hh = model.floats("_model.decoder.rnn.bias_hh", {GATES});
  for (int r = 0; r < GATES; ++r) bias[static_cast<std::size_t>(r)] += bias_hh[static_cast<std::size_t>(r)];
  w->w_ih = pack_matrix(w_ih_t.data(), HIDDEN, GATES, bias.data());
  w->w_hh_blocked = block_recurrent_weights(w_hh.data(), w->kernels.gate_block);
  w->out_w = model.floats("_model.decoder.decoder.2.weight", {1, HIDDEN, 1});
  w->out_b = model.floats("_model.decoder.decoder.2.bias", {1})[0];
  weights_ = std::move(w);
}

SpeechDetector::~SpeechDetector() = default;

std::vector<float> SpeechDetector::window_probabilities(const float* samples, std::size_t n) const {
  return probabilities(samples, nullptr, 1.0f, n);
}

std::vector<float> SpeechDetector::window_probabilities(const int32_t* samples, std::size_t n, float divisor) const {
  return probabilities(nullptr, samples, divisor, n);
}

std::vector<float> SpeechDetector::probabilities(const float* f, const int32_t* q, float divisor,
                                                 std::size_t n) const {
  const Weights& w = *weights_;
  const Kernels& kern = w.kernels;
  const int64_t total = static_cast<int64_t>((n + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
  std::vector<float> probs(static_cast<std::size_t>(total));
  if (total == 0) return probs;

  // Integer samples: float(q) / divisor, as a product when the divisor is a
  // power of two (then both give the same float).
  int exponent = 0;
  const bool power_of_two = std::frexp(divisor, &exponent) == 0.5f;
  const float inverse = power_of_two ? 1.0f / divisor : 0.0f;
  const int64_t len = static_cast<int64_t>(n);
  auto read = [&](int64_t first, int count, float* dst) {  // samples [first, first + count), zeros outside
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

  // The front end (spectrum, encoder, input projection of the LSTM) of
  // each chunk of windows depends on its samples alone, so chunks are
  // prepared ahead on helper threads, batch by batch, while this thread runs
  // the recurrent part over the previous batch. Every chunk is computed as
  // in one sequential pass (same grouping of windows), so the result does
  // not depend on the threads.
  const std::size_t cm = static_cast<std::size_t>(CHUNK_WINDOWS);
  struct Scratch {
    std::vector<float> frames, spectrum, act_a, act_b;
  };
  auto make_scratch = [&] {
    Scratch sc;
    sc.frames.resize(cm * 4 * FFT_SIZE);
    sc.spectrum.resize(w.window.empty() ? cm * 4 * w.basis.n_padded : 0);
    sc.act_a.resize(cm * 4 * 129);
    sc.act_b.resize(cm * 4 * 128);
    return sc;
  };
  // Input projections of the m windows from w0 into xg_out (m x GATES).
  auto front_end = [&](int64_t w0, int64_t m, Scratch& sc, float* xg_out) {
    std::vector<float>& frames = sc.frames;
    std::vector<float>& spectrum = sc.spectrum;
    std::vector<float>& act_a = sc.act_a;
    std::vector<float>& act_b = sc.act_b;
    // STFT frames: window i (with its 64 context samples in front) is
    // x[0, 576) = samples [i*512 - 64, i*512 + 512), zeros outside the file,
    // reflected on the right: x[576 + j] = x[574 - j]. Frame t covers
    // x[128 t, 128 t + 256).
    for (int64_t i = 0; i < m; ++i) {
      float x[CONTEXT + WINDOW_SAMPLES + CONTEXT];
      read((w0 + i) * WINDOW_SAMPLES - CONTEXT, CONTEXT + WINDOW_SAMPLES, x);
      for (int j = 0; j < CONTEXT; ++j) x[CONTEXT + WINDOW_SAMPLES + j] = x[CONTEXT + WINDOW_SAMPLES - 2 - j];
      float* dst = frames.data() + static_cast<std::size_t>(i) * 4 * FFT_SIZE;
      for (int t = 0; t < 4; ++t) std::memcpy(dst + t * FFT_SIZE, x + 128 * t, FFT_SIZE * sizeof(float));
    }
    // Magnitude, time-major [m][4][129].
    float* mag = act_a.data();
    if (!w.window.empty()) {
      stft_magnitudes(frames.data(), m * 4, w.window.data(), w.twiddle_re.data(), w.twiddle_im.data(),
                      w.bitrev.data(), mag);
    } else {
      const int64_t ld = w.basis.n_padded;
      kern.gemm(frames.data(), m * 4, FFT_SIZE, w.basis, 0, FFT_SIZE, false, spectrum.data(), ld);
      for (int64_t r = 0; r < m * 4; ++r) {
        const float* row = spectrum.data() + r * ld;
        float* dst = mag + r * FFT_BINS;
        for (int k = 0; k < FFT_BINS; ++k)
          dst[k] = std::sqrt(row[k] * row[k] + row[FFT_BINS + k] * row[FFT_BINS + k]);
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
        kern.gemm(in + lo * ch, m, static_cast<int64_t>(t_in) * ch, w.enc[k], (lo - s0) * ch, (hi - s0 + 1) * ch,
                  true, out + t * c_out, static_cast<int64_t>(t_out) * c_out);
      }
      ch = c_out;
      std::swap(in, out);
    }
    // `in` now holds the features [m][128].
    kern.gemm(in, m, HIDDEN, w.w_ih, 0, HIDDEN, false, xg_out, GATES);
  };

  const int64_t chunks = (total + CHUNK_WINDOWS - 1) / CHUNK_WINDOWS;
  const unsigned cores = usable_cores();
  const int helpers = static_cast<int>(std::min<unsigned>(3, cores > 1 ? cores - 1 : 1));
  constexpr int64_t CHUNKS_PER_HELPER = 4;  // per batch
  const int64_t batch_chunks = helpers * CHUNKS_PER_HELPER;
  // Chunk j of a batch starting at chunk b0 goes to slot j - b0 of its buffer.
  auto prepare = [&](int64_t b0, std::vector<float>& xg, std::vector<Scratch>& scratch) {
    const int64_t b1 = std::min(chunks, b0 + batch_chunks);
    auto part = [&, b0, b1](int k) {
      for (int64_t j = b0 + k * CHUNKS_PER_HELPER; j < std::min(b1, b0 + (k + 1) * CHUNKS_PER_HELPER); ++j) {
        const int64_t w0 = j * CHUNK_WINDOWS;
        front_end(w0, std::min(CHUNK_WINDOWS, total - w0), scratch[static_cast<std::size_t>(k)],
                  xg.data() + static_cast<std::size_t>(j - b0) * cm * GATES);
      }
    };
    std::vector<std::future<void>> parts;
    for (int k = 1; k < helpers && b0 + k * CHUNKS_PER_HELPER < b1; ++k)
      parts.push_back(std::async(std::launch::async, part, k));
    part(0);
    for (auto& f : parts) f.get();
  };

  std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f), hs(cm * HIDDEN);
  const std::size_t batch_floats = static_cast<std::size_t>(batch_chunks) * cm * GATES;
  std::vector<float> ready(batch_floats), next(batch_floats);
  // One batch is prepared at a time (the next is launched once the last has
  // been joined), so one set of scratch buffers serves them all.
  std::vector<Scratch> scratch;
  for (int k = 0; k < helpers; ++k) scratch.push_back(make_scratch());
  prepare(0, ready, scratch);
  for (int64_t b0 = 0; b0 < chunks; b0 += batch_chunks) {
    // A cancelled job stops here, between batches (the last one joined).
    throw_if_cancelled();
    std::future<void> ahead;
    if (b0 + batch_chunks < chunks)
      ahead = std::async(std::launch::async, [&, b0] { prepare(b0 + batch_chunks, next, scratch); });
    for (int64_t j = b0; j < std::min(chunks, b0 + batch_chunks); ++j) {
      const int64_t w0 = j * CHUNK_WINDOWS;
      const int64_t m = std::min(CHUNK_WINDOWS, total - w0);
      kern.lstm(ready.data() + static_cast<std::size_t>(j - b0) * cm * GATES, m, w.w_hh_blocked.data(), h.data(),
                c.data(), hs.data());
      for (int64_t i = 0; i < m; ++i) {
        const float* hi = hs.data() + i * HIDDEN;
        float z = 0.0f;
        for (int u = 0; u < HIDDEN; ++u) z += std::max(hi[u], 0.0f) * w.out_w[u];
        z += w.out_b;
        probs[static_cast<std::size_t>(w0 + i)] = 1.0f / (1.0f + std::exp(-z));
      }
    }
    if (ahead.valid()) {
      ahead.get();
      std::swap(ready, next);
    }
    report_progress(static_cast<double>(std::min(chunks, b0 + batch_chunks)) / static_cast<double>(chunks));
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
