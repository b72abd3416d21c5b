// The speech network's kernels, without LibTorch: packed matrix products, the
// LSTM cell over a run of windows, and the STFT magnitudes, each in variants
// for AVX-512, AVX2/FMA and the baseline, chosen once by what the processor
// offers. The detector's pipeline (speech_detector.h) runs them; nothing
// here keeps state, and every call runs on the calling thread. No LibTorch.
//
// Private to the detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlen::vad {

constexpr int CONTEXT = 64;            // samples of the previous window in front of each window
constexpr int HIDDEN = 128;            // LSTM width
constexpr int GATES = 4 * HIDDEN;      // i, f, g, o
constexpr int64_t CHUNK_WINDOWS = 64;  // windows per batched pass (its buffers stay in cache)

constexpr int PANEL = 64;  // columns per packed panel of a product's right-hand matrix

// A right-hand matrix B [k][n] packed for gemm: panel p holds columns
// [p * 64, p * 64 + 64) as rows of 64 floats, B[r][p * 64 + j] at
// (p * k + r) * 64 + j; columns beyond n and the bias beyond n are zero.
struct PackedMatrix {
  int k = 0, n = 0, n_padded = 0;
  std::vector<float> data;
  std::vector<float> bias;  // [n_padded]
};

// B [k][n] (row-major) and its bias [n] (or none) packed as above.
PackedMatrix pack_matrix(const float* b, int k, int n, const float* bias);

// C [m][ldc] = A [m][lda] B[k0, k1) + bias, ReLU applied when asked; columns
// [0, n_padded) of C written; A's row i holds the k1 - k0 values that meet
// rows k0.. of B.
using GemmFn = void (*)(const float* a, int64_t m, int64_t lda, const PackedMatrix& b, int k0, int k1, bool relu,
                        float* c, int64_t ldc);
// The LSTM over `m` steps: gate inputs `xg` [m][512] (x W_ih^T + both
// biases), recurrent weights `wb` from block_recurrent_weights(gate_block);
// state `h`, `c` [128] carried in and out; hidden states written to
// `hs` [m][128].
using LstmFn = void (*)(const float* xg, int64_t m, const float* wb, float* h, float* c, float* hs);

struct Kernels {
  GemmFn gemm;
  LstmFn lstm;
  int gate_block;  // gates the chosen lstm keeps in registers at once
};

// The fastest variants this processor runs.
Kernels pick_kernels();

// W_hh [512][128] rearranged for the LSTM with blocks of `g` gates: block b,
// then the hidden index j, then the g gates: wb[(b * 128 + j) * g + r].
std::vector<float> block_recurrent_weights(const float* w_hh, int g);

constexpr int FFT_SIZE = 256;  // STFT frame length
constexpr int FFT_BINS = 129;  // bins 0..128 of a real 256-point transform
constexpr int FFT_LANES = 8;   // frames transformed side by side

// Magnitude spectra of `count` frames [count][256] (window applied here):
// |sum_n window[n] x[n] e^{-2 pi i k n / 256}| for k = 0..128, written to
// `mag` [count][129]. An iterative radix-2 transform run on FFT_LANES frames
// at once so that every butterfly is a vector operation across frames.
// `twiddle_re/im` hold cos and -sin of 2 pi k / 256 for k < 128; `bitrev`
// the bit-reversed index of each input position. Built for x86-64-v3 and
// the baseline, chosen when the program is loaded.
void stft_magnitudes(const float* __restrict frames, int64_t count, const float* __restrict window,
                     const float* __restrict twiddle_re, const float* __restrict twiddle_im,
                     const uint8_t* __restrict bitrev, float* __restrict mag);

// Frames per window at each encoder layer's input, and its stride.
constexpr int ENCODER_FRAMES_IN[4] = {4, 4, 2, 1};
constexpr int ENCODER_STRIDE[4] = {1, 2, 2, 1};

// Output frames of a kernel-3, padding-1 convolution over `t_in` frames.
inline int conv_frames_out(int t_in, int stride) { return (t_in + 2 - 3) / stride + 1; }

}  // namespace quorlen::vad
