// The residual layer of dilated convolutions used in every encoder and
// decoder layer, as one fused pass over each sequence:
//
//   x += scale * GLU(GroupNorm1(conv1x1(GELU(GroupNorm1(conv_dilated(x))))))
//
// LibTorch would make a full pass over memory for each of these steps (and
// copy every frequency bin out and back to get contiguous sequences); here a
// sequence is processed in blocks of samples that stay in the cache, read
// and updated in place in its own layout.
//
// No LibTorch here: plain float arrays. The loops are compiled for AVX2/FMA
// and for the baseline instruction set; the processor picks one at load.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quorlen::separation {

// One residual layer's weights, all float32 and contiguous.
struct DconvLayerWeights {
  int64_t channels = 0;  // C, of the sequence
  int64_t hidden = 0;    // H, of the dilated convolution's output
  int64_t kernel = 0;    // taps of the dilated convolution (odd)
  int64_t dilation = 1;
  const float* conv1_weight = nullptr;  // (H, C, kernel)
  const float* conv1_bias = nullptr;    // (H)
  const float* norm1_weight = nullptr;  // (H)
  const float* norm1_bias = nullptr;    // (H)
  const float* conv2_weight = nullptr;  // (2C, H)
  const float* conv2_bias = nullptr;    // (2C)
  const float* norm2_weight = nullptr;  // (2C)
  const float* norm2_bias = nullptr;    // (2C)
  const float* scale = nullptr;         // (C)
  double eps = 1e-5;
  // conv2_weight^T conv2_weight, (H, H) in double (conv2_gram()); computed
  // on every call when absent.
  const double* conv2_gram = nullptr;
};

// conv2_weight^T conv2_weight of a layer, (hidden, hidden) row-major.
std::vector<double> conv2_gram(const DconvLayerWeights& w);

// Runs body(begin, end) over [0, count), perhaps split over threads; every
// index is passed exactly once.
using BlockLoop = std::function<void(int64_t count, const std::function<void(int64_t, int64_t)>& body)>;

// Buffers of one sequence's pass, kept between sequences.
struct DconvScratch {
  std::vector<float> hidden, hidden_mean;
  std::vector<double> partial, sums, gram, deviation_sums, channel_means, gram_of_weights;
};

// Applies the layer in place to one sequence of `length` samples: channel c
// at x + c * channel_stride, samples contiguous. The sample blocks are
// handed to `loop` (results are the same however it splits them).
// `generic` forces the baseline loops (for tests).
void dconv_layer(const DconvLayerWeights& w, float* x, int64_t channel_stride, int64_t length, DconvScratch& scratch,
                 const BlockLoop& loop, bool generic = false);

// out[i] = GELU(in[i]) (with the error function) for i < n; in and out may
// be the same array.
void gelu_row(const float* in, float* out, int64_t n, bool generic = false);

}  // namespace quorlen::separation
