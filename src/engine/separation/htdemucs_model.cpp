#include "engine/separation/htdemucs_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/base/libtorch.h"
#include "engine/base/thread_pools.h"
#include "engine/separation/attention_kernels.h"
#include "engine/separation/block_cache.h"
#include "engine/separation/dconv_kernels.h"

namespace quorlen::separation {

namespace {

constexpr double NORM_EPS = 1e-5;  // model-internal normalisation and GroupNorm/LayerNorm eps

torch::Tensor layer_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return torch::layer_norm(x, {x.size(-1)}, weight, bias, NORM_EPS);
}

}  // namespace

namespace {

// A transposed convolution with kernel K = 2s and stride s along one axis is
// a plain convolution with kernel 2 (and padding 1) into s phases of the
// output: output sample s*q + r is phase r at position q, fed by input q
// through tap r and by input q - 1 through tap r + s. The plain convolution
// runs on the fast convolution paths, the transposed one does not.
// weight (Cin, Cout, K[, 1]) -> (s*Cout, Cin, 2[, 1]); bias (Cout) -> (s*Cout).
std::pair<torch::Tensor, torch::Tensor> polyphase(const torch::Tensor& weight, const torch::Tensor& bias,
                                                  int64_t stride) {
  const int64_t cin = weight.size(0), cout = weight.size(1);
  torch::Tensor w = weight.reshape({cin, cout, 2, stride}).flip(2).permute({3, 1, 0, 2});
  std::vector<int64_t> shape = {stride * cout, cin, 2};
  if (weight.dim() == 4) shape.push_back(1);
  return {w.reshape(shape).contiguous(), bias.repeat({stride}).contiguous()};
}

}  // namespace

HtdemucsModel::HtdemucsModel(HtdemucsPackage package)
    : config_(std::move(package.config)), state_(std::move(package.state)) {
  window_ = torch::hann_window(config_.nfft, torch::TensorOptions().dtype(torch::kFloat));
  if (config_.kernel_size != 2 * config_.stride) {
    throw std::invalid_argument("htdemucs: only kernel_size = 2 * stride is implemented");
  }
  // The products are split over LibTorch's pool (parallel_linear, attention);
  // a BLAS pool of its own would only compete with it.
  set_blas_threads(1);
  use_block_cache();
  const std::vector<double> flops = forward_stage_flops(config_);
  double total = 0;
  for (double f : flops) total += f;
  double sum = 0;
  for (double f : flops) stage_done_.push_back((sum += f) / total);
  stage_done_.back() = 1.0;
  torch::NoGradGuard no_grad;
  // The fused residual layers read their weights as plain arrays.
  for (auto& [name, tensor] : state_) {
    if (name.find(".dconv.") != std::string::npos) tensor = tensor.to(torch::kFloat).contiguous();
  }
  for (const char* branch : {"encoder.", "tencoder.", "decoder.", "tdecoder."}) {
    for (int i = 0; i < config_.depth; ++i) {
      for (int d = 0; d < config_.dconv_depth; ++d) {
        const std::string p = branch + std::to_string(i) + ".dconv.layers." + std::to_string(d) + ".";
        auto it = state_.find(p + "3.weight");
        if (it == state_.end()) continue;
        DconvLayerWeights lw;
        lw.channels = it->second.size(0) / 2;
        lw.hidden = it->second.size(1);
        lw.conv2_weight = it->second.data_ptr<float>();
        conv2_grams_[p] = conv2_gram(lw);
      }
    }
  }
  for (const char* branch : {"decoder.", "tdecoder."}) {
    for (int j = 0; j < config_.depth; ++j) {
      const std::string p = branch + std::to_string(j) + ".conv_tr.";
      auto [weight, bias] = polyphase(w(p + "weight"), w(p + "bias"), config_.stride);
      state_[p + "polyphase_weight"] = weight;
      state_[p + "polyphase_bias"] = bias;
    }
  }
  // Queries are scaled by 1/sqrt(head width) before the scores; the scale is
  // folded into the query projection.
  const int64_t d = config_.transformer_width();
  const double q_scale = 1.0 / std::sqrt(static_cast<double>(d / config_.t_heads));
  for (const char* branch : {"crosstransformer.layers.", "crosstransformer.layers_t."}) {
    for (int l = 0; l < config_.t_layers; ++l) {
      const std::string p = branch + std::to_string(l) + (l % 2 == 0 ? ".self_attn." : ".cross_attn.");
      torch::Tensor in_w = w(p + "in_proj_weight").clone();
      torch::Tensor in_b = w(p + "in_proj_bias").clone();
      in_w.slice(0, 0, d).mul_(q_scale);
      in_b.slice(0, 0, d).mul_(q_scale);
      state_[p + "scaled_in_proj_weight"] = in_w;
      state_[p + "scaled_in_proj_bias"] = in_b;
    }
  }
}

const torch::Tensor& HtdemucsModel::w(const std::string& name) const {
  auto it = state_.find(name);
  if (it == state_.end()) throw std::logic_error("htdemucs: missing tensor " + name);
  return it->second;
}

// (B, C, L) waveform → (B, 2C, nfft/2, L/hop) complex-as-channels spectrogram.
torch::Tensor HtdemucsModel::spectrogram(const torch::Tensor& mix) const {
  const int64_t nfft = config_.nfft;
  const int64_t hop = nfft / 4;
  const int64_t length = mix.size(-1);
  const int64_t frames = (length + hop - 1) / hop;
  const int64_t pad = hop / 2 * 3;
  const int64_t b = mix.size(0), c = mix.size(1);

  torch::Tensor x = torch::reflection_pad1d(mix, {pad, pad + frames * hop - length});
  x = x.reshape({b * c, x.size(-1)});
  torch::Tensor z = torch::stft(x, nfft, hop, nfft, window_, /*center=*/true, "reflect", /*normalized=*/true,
                                /*onesided=*/true, /*return_complex=*/true);
  const int64_t bins = nfft / 2;
  z = z.view({b, c, bins + 1, z.size(-1)}).slice(2, 0, bins).slice(3, 2, 2 + frames);
  return torch::view_as_real(z).permute({0, 1, 4, 2, 3}).reshape({b, c * 2, bins, frames});
}

// (B, 2N, nfft/2, frames) normalised spectra, channel 2n + 0/1 the real and
// imaginary parts of signal n, → (B, N, length) waveforms: the
// normalisation (mean, std: (B, 1, 1, 1)) undone and the inverse STFT taken
// with two zero frames on each side and the top bin zero. The overlap-add
// and the division by the summed squared window run here directly over the
// inverse transforms.
torch::Tensor HtdemucsModel::inverse_spectrogram(const torch::Tensor& x, const torch::Tensor& mean,
                                                 const torch::Tensor& std, int64_t length) const {
  const int64_t nfft = config_.nfft;
  const int64_t hop = nfft / 4;
  const int64_t pad = hop / 2 * 3;
  const int64_t b = x.size(0), per_item = x.size(1) / 2, bins = x.size(2), frames = x.size(3);
  const int64_t signals = b * per_item;
  const int64_t row = 2 * (bins + 1);  // floats of one frame's spectrum

  // Spectra as (signal, frame, bin) complex, the layout of the inverse FFT.
  torch::Tensor spectra = torch::empty({signals, frames, bins + 1}, x.options().dtype(torch::kComplexFloat));
  float* zs = reinterpret_cast<float*>(spectra.data_ptr());
  const torch::Tensor means = mean.reshape({b}).contiguous(), stds = std.reshape({b}).contiguous();
  const float* ms = means.data_ptr<float>();
  const float* ss = stds.data_ptr<float>();
  const float* xs = x.data_ptr<float>();
  const int64_t sb = x.stride(0), sc = x.stride(1), sk = x.stride(2), sf = x.stride(3);
  at::parallel_for(0, signals, 1, [&](int64_t begin, int64_t end) {
    for (int64_t s = begin; s < end; ++s) {
      const int64_t item = s / per_item, n = s % per_item;
      const float m = ms[item], sd = ss[item];
      const float* re = xs + item * sb + 2 * n * sc;
      const float* im = re + sc;
      float* dst = zs + s * frames * row;
      for (int64_t f = 0; f < frames; ++f) dst[f * row + 2 * bins] = dst[f * row + 2 * bins + 1] = 0.0f;
      for (int64_t k = 0; k < bins; ++k) {
        const float* rk = re + k * sk;
        const float* ik = im + k * sk;
        float* dk = dst + 2 * k;
        for (int64_t f = 0; f < frames; ++f) {
          dk[f * row] = rk[f * sf] * sd + m;
          dk[f * row + 1] = ik[f * sf] * sd + m;
        }
      }
    }
  });
  const torch::Tensor pieces = at::fft_irfft(spectra, nfft, -1, "ortho").contiguous();  // (signals, frames, nfft)
  spectra = torch::Tensor();

  // Frame g (of frames + 4, the signal's frames from g = 2) covers samples
  // [g * hop, g * hop + nfft) of the overlap-add; output sample o is its
  // sample nfft/2 + pad + o (the centring and the model's padding).
  const int64_t total = (frames + 3) * hop + nfft;
  const int64_t first = nfft / 2 + pad;
  const float* win = window_.data_ptr<float>();
  std::vector<float> envelope(static_cast<std::size_t>(total), 0.0f);
  for (int64_t g = 0; g < frames + 4; ++g)
    for (int64_t j = 0; j < nfft; ++j) envelope[static_cast<std::size_t>(g * hop + j)] += win[j] * win[j];
  for (int64_t o = 0; o < length; ++o) {
    if (!(envelope[static_cast<std::size_t>(first + o)] > 1e-11f)) {
      throw std::logic_error("htdemucs: the window's overlap vanishes inside the signal");
    }
  }
  torch::Tensor out = torch::empty({b, per_item, length}, x.options());
  float* os = out.data_ptr<float>();
  const float* ps = pieces.data_ptr<float>();
  at::parallel_for(0, signals, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> sum(static_cast<std::size_t>(total));
    for (int64_t s = begin; s < end; ++s) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (int64_t f = 0; f < frames; ++f) {
        const float* piece = ps + (s * frames + f) * nfft;
        float* acc = sum.data() + (f + 2) * hop;
        for (int64_t j = 0; j < nfft; ++j) acc[j] += piece[j] * win[j];
      }
      float* dst = os + s * length;
      for (int64_t o = 0; o < length; ++o) {
        dst[o] = sum[static_cast<std::size_t>(first + o)] / envelope[static_cast<std::size_t>(first + o)];
      }
    }
  });
  return out;
}

// The residual layers of dilated convolutions, in place on a contiguous
// (B, C, T) tensor or, per frequency bin, on a (B, C, F, T) one: each
// (batch item, bin) is one sequence over T, its channels F*T apart.
void HtdemucsModel::dconv(const std::string& prefix, torch::Tensor& x) const {
  if (!x.is_contiguous()) x = x.contiguous();
  const int64_t b = x.size(0), c = x.size(1), t = x.size(-1);
  const int64_t bins = x.dim() == 4 ? x.size(2) : 1;
  const int64_t channel_stride = bins * t;
  float* data = x.data_ptr<float>();
  const BlockLoop serial = [](int64_t count, const std::function<void(int64_t, int64_t)>& body) { body(0, count); };
  // One long sequence splits its sample blocks over the threads; many
  // short ones are spread over the threads whole.
  const BlockLoop split = [](int64_t count, const std::function<void(int64_t, int64_t)>& body) {
    at::parallel_for(0, count, 4, [&](int64_t begin, int64_t end) { body(begin, end); });
  };
  std::vector<DconvLayerWeights> layers;
  for (int d = 0; d < config_.dconv_depth; ++d) {
    const std::string p = prefix + ".dconv.layers." + std::to_string(d) + ".";
    const torch::Tensor& conv1 = w(p + "0.weight");
    DconvLayerWeights lw;
    lw.channels = c;
    lw.hidden = conv1.size(0);
    lw.kernel = conv1.size(2);
    lw.dilation = int64_t{1} << d;
    lw.conv1_weight = conv1.data_ptr<float>();
    lw.conv1_bias = w(p + "0.bias").data_ptr<float>();
    lw.norm1_weight = w(p + "1.weight").data_ptr<float>();
    lw.norm1_bias = w(p + "1.bias").data_ptr<float>();
    lw.conv2_weight = w(p + "3.weight").data_ptr<float>();
    lw.conv2_bias = w(p + "3.bias").data_ptr<float>();
    lw.norm2_weight = w(p + "4.weight").data_ptr<float>();
    lw.norm2_bias = w(p + "4.bias").data_ptr<float>();
    lw.scale = w(p + "6.scale").data_ptr<float>();
    lw.eps = NORM_EPS;
    lw.conv2_gram = conv2_grams_.at(p).data();
    layers.push_back(lw);
  }
  const int64_t sequences = b * bins;
  if (sequences == 1) {
    DconvScratch scratch;
    for (const DconvLayerWeights& lw : layers) dconv_layer(lw, data, channel_stride, t, scratch, split);
    return;
  }
  // A bin's channels lie far apart: each sequence is copied out once,
  // through all the layers in the cache, and back.
  at::parallel_for(0, sequences, 1, [&](int64_t begin, int64_t end) {
    DconvScratch scratch;
    std::vector<float> sequence(static_cast<std::size_t>(c * t));
    for (int64_t s = begin; s < end; ++s) {
      float* origin = data + s / bins * c * channel_stride + s % bins * t;
      for (int64_t ch = 0; ch < c; ++ch) {
        std::memcpy(sequence.data() + ch * t, origin + ch * channel_stride,
                    static_cast<std::size_t>(t) * sizeof(float));
      }
      for (const DconvLayerWeights& lw : layers) dconv_layer(lw, sequence.data(), t, t, scratch, serial);
      for (int64_t ch = 0; ch < c; ++ch) {
        std::memcpy(origin + ch * channel_stride, sequence.data() + ch * t,
                    static_cast<std::size_t>(t) * sizeof(float));
      }
    }
  });
}

namespace {

// Elements per task of an element-wise pass. The blocks are fixed, so the
// result does not depend on how the pool splits them.
constexpr int64_t ELEMENTWISE_BLOCK = 16384;

// x = GELU(x) in place; x is a fresh contiguous float tensor of its owner.
void gelu_in_place(torch::Tensor& x) {
  if (!x.is_contiguous()) x = x.contiguous();
  float* data = x.data_ptr<float>();
  const int64_t n = x.numel();
  const int64_t blocks = (n + ELEMENTWISE_BLOCK - 1) / ELEMENTWISE_BLOCK;
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t blk = begin; blk < end; ++blk) {
      const int64_t i0 = blk * ELEMENTWISE_BLOCK;
      gelu_row(data + i0, data + i0, std::min(n, i0 + ELEMENTWISE_BLOCK) - i0);
    }
  });
}

}  // namespace

torch::Tensor HtdemucsModel::encode_freq(int i, const torch::Tensor& x) const {
  const std::string p = "encoder." + std::to_string(i);
  const int64_t pad = config_.kernel_size / 4;
  torch::Tensor y = torch::conv2d(x, w(p + ".conv.weight"), w(p + ".conv.bias"), {config_.stride, 1}, {pad, 0});
  gelu_in_place(y);
  if (config_.dconv_mode & 1) dconv(p, y);
  const int64_t ctx = config_.context_enc;
  torch::Tensor z = torch::conv2d(y, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  return torch::glu(z, 1);
}

torch::Tensor HtdemucsModel::encode_time(int i, torch::Tensor x) const {
  const std::string p = "tencoder." + std::to_string(i);
  const int64_t len = x.size(-1);
  if (len % config_.stride != 0) x = torch::constant_pad_nd(x, {0, config_.stride - len % config_.stride});
  torch::Tensor y =
      torch::conv1d(x, w(p + ".conv.weight"), w(p + ".conv.bias"), config_.stride, config_.kernel_size / 4);
  gelu_in_place(y);
  if (config_.dconv_mode & 1) dconv(p, y);
  const int64_t ctx = config_.context_enc;
  torch::Tensor z = torch::conv1d(y, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  return torch::glu(z, 1);
}

namespace {

// (B, s*C, Q, T), channel r*C + c the phase r of output channel c →
// (B, C, Q*s - 2 pad, T): output row q*s + r - pad is that phase's row q,
// through GELU if asked (it commutes with the interleaving). One pass.
torch::Tensor interleave_phases(torch::Tensor z, int64_t s, int64_t pad, bool gelu) {
  if (!z.is_contiguous()) z = z.contiguous();
  const int64_t b = z.size(0), c = z.size(1) / s, q = z.size(2), t = z.size(3);
  const int64_t rows = q * s - 2 * pad;
  torch::Tensor out = torch::empty({b, c, rows, t}, z.options());
  const float* zs = z.data_ptr<float>();
  float* os = out.data_ptr<float>();
  at::parallel_for(0, b * c * rows, 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t item = i / (c * rows), ch = i / rows % c, row = i % rows + pad;
      const float* src = zs + ((item * s + row % s) * c + ch) * q * t + row / s * t;
      if (gelu) {
        gelu_row(src, os + i * t, t);
      } else {
        std::memcpy(os + i * t, src, static_cast<std::size_t>(t) * sizeof(float));
      }
    }
  });
  return out;
}

// The same for waveforms: (B, s*C, Q) → (B, C, length), output sample o
// being sample o + pad of the interleaved phases.
torch::Tensor interleave_time_phases(torch::Tensor z, int64_t s, int64_t pad, int64_t length, bool gelu) {
  if (!z.is_contiguous()) z = z.contiguous();
  const int64_t b = z.size(0), c = z.size(1) / s, q = z.size(2);
  if (pad + length > q * s) throw std::logic_error("htdemucs: decoder output shorter than its segment");
  torch::Tensor out = torch::empty({b, c, length}, z.options());
  const float* zs = z.data_ptr<float>();
  float* os = out.data_ptr<float>();
  at::parallel_for(0, b * c, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> phases(static_cast<std::size_t>(s * q));
    for (int64_t i = begin; i < end; ++i) {
      const int64_t item = i / c, ch = i % c;
      for (int64_t r = 0; r < s; ++r) {
        const float* src = zs + ((item * s + r) * c + ch) * q;
        float* dst = phases.data() + r * q;
        if (gelu) {
          gelu_row(src, dst, q);
        } else {
          std::memcpy(dst, src, static_cast<std::size_t>(q) * sizeof(float));
        }
      }
      float* dst = os + i * length;
      for (int64_t o = 0; o < length; ++o) {
        const int64_t k = o + pad;
        dst[o] = phases[static_cast<std::size_t>(k % s * q + k / s)];
      }
    }
  });
  return out;
}

// x + skip, into x where it is a whole tensor of the same shape (the
// decoder's input is not needed after the sum).
torch::Tensor with_skip(torch::Tensor x, const torch::Tensor& skip) {
  if (x.is_contiguous() && x.sizes() == skip.sizes() && x.scalar_type() == skip.scalar_type()) {
    return x.add_(skip);
  }
  return x + skip;
}

// The output channels of a phase-major polyphase convolution (see
// polyphase()) that belong to the chosen sources: its Cout channels are
// source-major, `per_source` to a source, and repeat for each of its phases.
torch::Tensor source_rows(int64_t phases, int64_t cout, int64_t sources, const std::vector<int64_t>& chosen) {
  const int64_t per_source = cout / sources;
  std::vector<int64_t> rows;
  rows.reserve(static_cast<std::size_t>(phases) * chosen.size() * static_cast<std::size_t>(per_source));
  for (int64_t r = 0; r < phases; ++r)
    for (int64_t src : chosen)
      for (int64_t c = 0; c < per_source; ++c) rows.push_back(r * cout + src * per_source + c);
  return torch::tensor(rows, torch::TensorOptions().dtype(torch::kLong));
}

// The polyphase convolution's weight and bias, restricted to `rows` if given.
std::pair<torch::Tensor, torch::Tensor> polyphase_rows(const torch::Tensor& weight, const torch::Tensor& bias,
                                                       const torch::Tensor& rows) {
  if (!rows.defined()) return {weight, bias};
  return {weight.index_select(0, rows), bias.index_select(0, rows)};
}

}  // namespace

torch::Tensor HtdemucsModel::decode_freq(int j, torch::Tensor x, const torch::Tensor& skip,
                                         const torch::Tensor& rows) const {
  const std::string p = "decoder." + std::to_string(j);
  const int64_t ctx = config_.context;
  x = with_skip(std::move(x), skip);
  torch::Tensor y = torch::conv2d(x, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  y = torch::glu(y, 1);
  if (config_.dconv_mode & 2) dconv(p, y);
  // Transposed convolution as phases (see polyphase()); GELU commutes with
  // the interleaving, so it runs before it.
  const int64_t s = config_.stride;
  const auto [weight, bias] =
      polyphase_rows(w(p + ".conv_tr.polyphase_weight"), w(p + ".conv_tr.polyphase_bias"), rows);
  torch::Tensor z = torch::conv2d(y, weight, bias, 1, {1, 0});
  return interleave_phases(z, s, config_.kernel_size / 4, j != config_.depth - 1);
}

torch::Tensor HtdemucsModel::decode_time(int j, torch::Tensor x, const torch::Tensor& skip, int64_t length,
                                         const torch::Tensor& rows) const {
  const std::string p = "tdecoder." + std::to_string(j);
  const int64_t ctx = config_.context;
  x = with_skip(std::move(x), skip);
  torch::Tensor y = torch::conv1d(x, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  y = torch::glu(y, 1);
  if (config_.dconv_mode & 2) dconv(p, y);
  const int64_t s = config_.stride;
  const auto [weight, bias] =
      polyphase_rows(w(p + ".conv_tr.polyphase_weight"), w(p + ".conv_tr.polyphase_bias"), rows);
  torch::Tensor z = torch::conv1d(y, weight, bias, 1, 1);
  return interleave_time_phases(z, s, config_.kernel_size / 4, length, j != config_.depth - 1);
}

namespace {

// Query rows per attention task: a block's scores (rows x keys floats) stay
// in a core's cache between the two products and the softmax.
constexpr int64_t ATTENTION_BLOCK = 128;
// Rows per task of a projection.
constexpr int64_t LINEAR_GRAIN = 64;

// x (B, N, Din) -> alpha * (x W^T + b), (B, N, Dout). The rows are split
// over LibTorch's thread pool and every part is one single-threaded BLAS
// call, so BLAS needs no thread pool of its own (whose idle workers would
// spin against LibTorch's).
torch::Tensor parallel_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                              double alpha = 1.0) {
  const torch::Tensor rows = x.reshape({-1, x.size(-1)});
  torch::Tensor out = torch::empty({rows.size(0), weight.size(0)}, x.options());
  const torch::Tensor wt = weight.t();
  at::parallel_for(0, rows.size(0), LINEAR_GRAIN, [&](int64_t begin, int64_t end) {
    c10::InferenceMode guard;
    torch::Tensor part = out.slice(0, begin, end);
    at::addmm_out(part, bias, rows.slice(0, begin, end), wt, alpha, alpha);
  });
  std::vector<int64_t> shape = x.sizes().vec();
  shape.back() = weight.size(0);
  return out.view(shape);
}

}  // namespace

// Multi-head attention with packed projections; q (B, Nq, D), kv (B, Nk, D).
// Every (batch item, head, block of queries) is one task: its scores are
// computed, normalised and applied while they are in cache, and no full
// (Nq, Nk) score matrix is ever held. The query scale is folded into the
// projection (see the constructor). On CPUs with AVX2 and FMA the blocks run
// on attention_kernels.h, each head's keys and values packed once.
torch::Tensor HtdemucsModel::attention(const std::string& prefix, const torch::Tensor& q,
                                       const torch::Tensor& kv) const {
  const int64_t b = q.size(0), nq = q.size(1), nk = kv.size(1), d = q.size(-1);
  const int64_t heads = config_.t_heads;
  const int64_t dh = d / heads;
  const torch::Tensor& in_w = w(prefix + ".scaled_in_proj_weight");
  const torch::Tensor& in_b = w(prefix + ".scaled_in_proj_bias");
  torch::Tensor qp, kvp;
  if (q.is_same(kv)) {
    torch::Tensor qkv = parallel_linear(q, in_w, in_b);
    qp = qkv.slice(2, 0, d);
    kvp = qkv.slice(2, d, 3 * d);
  } else {
    qp = parallel_linear(q, in_w.slice(0, 0, d), in_b.slice(0, 0, d));
    kvp = parallel_linear(kv, in_w.slice(0, d, 3 * d), in_b.slice(0, d, 3 * d));
  }
  torch::Tensor out = torch::empty({b, nq, d}, q.options());
  const int64_t blocks = (nq + ATTENTION_BLOCK - 1) / ATTENTION_BLOCK;
  if (attention_kernels_available()) {
    // Each head's keys and values packed once, then its blocks of queries.
    if (qp.stride(2) != 1 || kvp.stride(2) != 1) throw std::logic_error("htdemucs: attention needs contiguous rows");
    const float* q_data = qp.data_ptr<float>();
    const float* kv_data = kvp.data_ptr<float>();
    float* out_data = out.data_ptr<float>();
    const int64_t q_row = qp.stride(1), kv_row = kvp.stride(1);
    const int64_t keys_size = packed_keys_size(nk, dh), values_size = packed_values_size(nk, dh);
    torch::Tensor packed_heads = torch::empty({b * heads, keys_size + values_size}, q.options());
    float* packed = packed_heads.data_ptr<float>();
    at::parallel_for(0, b * heads, 1, [&](int64_t begin, int64_t end) {
      for (int64_t task = begin; task < end; ++task) {
        const float* kh = kv_data + task / heads * kvp.stride(0) + task % heads * dh;
        float* keys = packed + task * (keys_size + values_size);
        pack_keys({kh, kv_row}, nk, dh, keys);
        pack_values({kh + d, kv_row}, nk, dh, keys + keys_size);
      }
    });
    at::parallel_for(0, b * heads * blocks, 1, [&](int64_t begin, int64_t end) {
      c10::InferenceMode guard;
      torch::Tensor scratch = torch::empty({attention_scratch_size(nk)}, q.options());
      for (int64_t task = begin; task < end; ++task) {
        const int64_t i = task / (heads * blocks), h = task / blocks % heads, blk = task % blocks;
        const int64_t r0 = blk * ATTENTION_BLOCK, r1 = std::min(nq, r0 + ATTENTION_BLOCK);
        const float* keys = packed + (i * heads + h) * (keys_size + values_size);
        attend_rows({q_data + i * qp.stride(0) + r0 * q_row + h * dh, q_row}, r1 - r0, keys, keys + keys_size, nk, dh,
                    {out_data + (i * nq + r0) * d + h * dh, d}, scratch.data_ptr<float>());
      }
    });
    return parallel_linear(out, w(prefix + ".out_proj.weight"), w(prefix + ".out_proj.bias"));
  }
  // Elsewhere LibTorch's products and softmax, block by block.
  at::parallel_for(0, b * heads * blocks, 1, [&](int64_t begin, int64_t end) {
    c10::InferenceMode guard;
    torch::Tensor scores;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t i = task / (heads * blocks), h = task / blocks % heads, blk = task % blocks;
      const int64_t r0 = blk * ATTENTION_BLOCK, r1 = std::min(nq, r0 + ATTENTION_BLOCK);
      const torch::Tensor qh = qp[i].slice(0, r0, r1).slice(1, h * dh, (h + 1) * dh);
      const torch::Tensor kh = kvp[i].slice(1, h * dh, (h + 1) * dh);
      const torch::Tensor vh = kvp[i].slice(1, d + h * dh, d + (h + 1) * dh);
      if (!scores.defined() || scores.size(0) != r1 - r0) scores = torch::empty({r1 - r0, nk}, q.options());
      at::mm_out(scores, qh, kh.t());
      at::_softmax_out(scores, scores, 1, false);
      torch::Tensor dest = out[i].slice(0, r0, r1).slice(1, h * dh, (h + 1) * dh);
      at::mm_out(dest, scores, vh);
    }
  });
  return parallel_linear(out, w(prefix + ".out_proj.weight"), w(prefix + ".out_proj.bias"));
}

torch::Tensor HtdemucsModel::feed_forward(const std::string& prefix, const torch::Tensor& x) const {
  torch::Tensor h = parallel_linear(x, w(prefix + "linear1.weight"), w(prefix + "linear1.bias"));
  gelu_in_place(h);
  return parallel_linear(h, w(prefix + "linear2.weight"), w(prefix + "linear2.bias"));
}

namespace {

// One-group GroupNorm over all tokens and channels of each batch item; x (B, N, D).
torch::Tensor token_group_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return torch::group_norm(x.transpose(1, 2), 1, weight, bias, NORM_EPS).transpose(1, 2);
}

}  // namespace

HtdemucsModel::PositionalEmbeddings HtdemucsModel::positional_embeddings(int64_t dm, int64_t fr, int64_t t1,
                                                                         int64_t t2) const {
  const double max_period = config_.t_max_period;
  const auto fopt = torch::TensorOptions().dtype(torch::kFloat);

  // 2-D embedding: first half of the channels encodes the frame, second half the bin,
  // as interleaved sin/cos pairs.
  const int64_t half = dm / 2;
  torch::Tensor div = torch::exp(torch::arange(0, half, 2, fopt) * (-(std::log(max_period) / half)));
  torch::Tensor pos_t = torch::arange(0, t1, fopt).unsqueeze(1) * div;  // (T1, half/2)
  torch::Tensor pos_f = torch::arange(0, fr, fopt).unsqueeze(1) * div;  // (F, half/2)
  torch::Tensor pe = torch::zeros({dm, fr, t1}, fopt);
  using torch::indexing::Slice;
  pe.index_put_({Slice(0, half, 2)}, torch::sin(pos_t).t().unsqueeze(1).expand({half / 2, fr, t1}));
  pe.index_put_({Slice(1, half, 2)}, torch::cos(pos_t).t().unsqueeze(1).expand({half / 2, fr, t1}));
  pe.index_put_({Slice(half, dm, 2)}, torch::sin(pos_f).t().unsqueeze(2).expand({half / 2, fr, t1}));
  pe.index_put_({Slice(half + 1, dm, 2)}, torch::cos(pos_f).t().unsqueeze(2).expand({half / 2, fr, t1}));
  // Tokens are time-major: token t*F + f.
  torch::Tensor pe_tokens = pe.permute({2, 1, 0}).reshape({t1 * fr, dm});

  // 1-D embedding: cosines in the first half of the channels, sines in the second.
  torch::Tensor adim = torch::arange(0, half, torch::TensorOptions().dtype(torch::kLong)).div(half - 1);
  torch::Tensor phase = torch::arange(0, t2, fopt).view({-1, 1}) / torch::pow(max_period, adim).view({1, -1});
  torch::Tensor pe_t = torch::cat({torch::cos(phase), torch::sin(phase)}, -1);  // (T2, D)

  const double wpe = config_.t_weight_pos_embed;
  return {dm, fr, t1, t2, (wpe * pe_tokens).contiguous(), (wpe * pe_t).contiguous()};
}

const HtdemucsModel::PositionalEmbeddings& HtdemucsModel::segment_embeddings(int64_t width, int64_t bins,
                                                                             int64_t frames, int64_t steps) const {
  std::call_once(segment_embeddings_once_, [&] {
    torch::InferenceMode guard;
    segment_embeddings_ = positional_embeddings(width, bins, frames, steps);
  });
  const PositionalEmbeddings& e = segment_embeddings_;
  if (e.width != width || e.bins != bins || e.frames != frames || e.steps != steps) {
    throw std::logic_error("htdemucs: transformer input of another shape than a segment's");
  }
  return e;
}

// x (B, D, F, T1) and xt (B, D, T2), replaced by the transformer's outputs.
void HtdemucsModel::transformer(torch::Tensor& x, torch::Tensor& xt, const std::function<void()>& layer_done,
                                const Beside& beside) const {
  const int64_t b = x.size(0), dm = x.size(1), fr = x.size(2), t1 = x.size(3), t2 = xt.size(2);
  const PositionalEmbeddings& pe = segment_embeddings(dm, fr, t1, t2);
  torch::Tensor xf = x.permute({0, 3, 2, 1}).reshape({b, t1 * fr, dm});
  xf = layer_norm(xf, w("crosstransformer.norm_in.weight"), w("crosstransformer.norm_in.bias")) + pe.spectral;
  torch::Tensor xtt = xt.permute({0, 2, 1});
  xtt = layer_norm(xtt, w("crosstransformer.norm_in_t.weight"), w("crosstransformer.norm_in_t.bias")) + pe.waveform;

  auto self_layer = [&](const std::string& p, const torch::Tensor& in) {
    torch::Tensor h = layer_norm(in, w(p + "norm1.weight"), w(p + "norm1.bias"));
    torch::Tensor y = torch::addcmul(in, attention(p + "self_attn", h, h), w(p + "gamma_1.scale"));
    y = torch::addcmul(y, feed_forward(p, layer_norm(y, w(p + "norm2.weight"), w(p + "norm2.bias"))),
                       w(p + "gamma_2.scale"));
    return token_group_norm(y, w(p + "norm_out.weight"), w(p + "norm_out.bias"));
  };
  auto cross_layer = [&](const std::string& p, const torch::Tensor& q, const torch::Tensor& k) {
    torch::Tensor hq = layer_norm(q, w(p + "norm1.weight"), w(p + "norm1.bias"));
    torch::Tensor hk = layer_norm(k, w(p + "norm2.weight"), w(p + "norm2.bias"));
    torch::Tensor y = torch::addcmul(q, attention(p + "cross_attn", hq, hk), w(p + "gamma_1.scale"));
    y = torch::addcmul(y, feed_forward(p, layer_norm(y, w(p + "norm3.weight"), w(p + "norm3.bias"))),
                       w(p + "gamma_2.scale"));
    return token_group_norm(y, w(p + "norm_out.weight"), w(p + "norm_out.bias"));
  };

  for (int l = 0; l < config_.t_layers; ++l) {
    const std::string pf = "crosstransformer.layers." + std::to_string(l) + ".";
    const std::string pt = "crosstransformer.layers_t." + std::to_string(l) + ".";
    // Each branch reads the other's state of before the layer only.
    const torch::Tensor before_f = xf, before_t = xtt;
    if (l % 2 == 0) {
      beside([&] { xtt = self_layer(pt, before_t); }, [&] { xf = self_layer(pf, before_f); });
    } else {
      beside([&] { xtt = cross_layer(pt, before_t, before_f); }, [&] { xf = cross_layer(pf, before_f, before_t); });
    }
    layer_done();
  }
  x = xf.view({b, t1, fr, dm}).permute({0, 3, 2, 1}).contiguous();
  xt = xtt.permute({0, 2, 1}).contiguous();
}

torch::Tensor HtdemucsModel::forward(const torch::Tensor& mix, const StepCallback& on_step, BranchHelpers* helpers,
                                     const std::vector<int64_t>& chosen) const {
  const int64_t length = segment_length();
  if (mix.dim() != 3 || mix.size(1) != config_.audio_channels || mix.size(2) != length ||
      mix.scalar_type() != torch::kFloat) {
    throw std::invalid_argument("htdemucs forward needs float32 (batch, " + std::to_string(config_.audio_channels) +
                                ", " + std::to_string(length) + ")");
  }
  const int64_t all_sources = static_cast<int64_t>(config_.sources.size());
  for (int64_t src : chosen) {
    if (src < 0 || src >= all_sources) throw std::invalid_argument("no such source index");
  }
  torch::InferenceMode guard;
  const int64_t b = mix.size(0);
  const int64_t sources = chosen.empty() ? all_sources : static_cast<int64_t>(chosen.size());
  const int depth = config_.depth;
  // The last decoder layers' output channels of the chosen sources.
  torch::Tensor rows, rows_t;
  if (!chosen.empty()) {
    const int64_t s = config_.stride, last = depth - 1;
    const std::string p = "decoder." + std::to_string(last) + ".conv_tr.polyphase_bias";
    const std::string pt = "tdecoder." + std::to_string(last) + ".conv_tr.polyphase_bias";
    rows = source_rows(s, w(p).size(0) / s, all_sources, chosen);
    rows_t = source_rows(s, w(pt).size(0) / s, all_sources, chosen);
  }
  std::size_t stages_done = 0;
  // Called by the spectral branch, on the forward's own thread.
  auto stage_done = [&] {
    const double share = stage_done_[std::min(stages_done++, stage_done_.size() - 1)];
    if (on_step) on_step(share);
  };
  // The waveform branch beside the spectral one: on a helper when one is
  // free, else after it on this thread.
  auto beside = [&](const std::function<void()>& waveform, const std::function<void()>& spectral) {
    if (helpers) {
      helpers->run_beside(waveform, spectral);
    } else {
      spectral();
      waveform();
    }
  };

  // Spectral branch: x, the spectrogram's statistics and the skips.
  torch::Tensor x, mean, std;
  std::vector<torch::Tensor> saved;
  // Waveform branch.
  torch::Tensor xt, meant, stdt;
  std::vector<torch::Tensor> saved_t;
  std::vector<int64_t> lengths_t;

  beside(
      [&] {
        meant = mix.mean({1, 2}, true);
        stdt = mix.std({1, 2}, /*unbiased=*/true, /*keepdim=*/true);
        xt = (mix - meant) / (NORM_EPS + stdt);
        for (int i = 0; i < depth; ++i) {
          lengths_t.push_back(xt.size(-1));
          xt = encode_time(i, xt);
          saved_t.push_back(xt);
        }
        if (config_.bottom_channels > 0) {
          xt = torch::conv1d(xt, w("channel_upsampler_t.weight"), w("channel_upsampler_t.bias"));
        }
      },
      [&] {
        torch::Tensor m = spectrogram(mix);
        mean = m.mean({1, 2, 3}, true);
        std = m.std({1, 2, 3}, /*unbiased=*/true, /*keepdim=*/true);
        x = (m - mean) / (NORM_EPS + std);
        m = torch::Tensor();
        for (int i = 0; i < depth; ++i) {
          x = encode_freq(i, x);
          if (i == 0 && config_.freq_emb > 0) {
            torch::Tensor emb = w("freq_emb.embedding.weight") * config_.emb_scale;  // (F0, C)
            x = x + config_.freq_emb * emb.t().unsqueeze(0).unsqueeze(3);
          }
          saved.push_back(x);
          if (i + 1 < depth) stage_done();
        }
        if (config_.bottom_channels > 0) {
          const int64_t c = x.size(1), f = x.size(2), t = x.size(3);
          x = torch::conv1d(x.view({b, c, f * t}), w("channel_upsampler.weight"), w("channel_upsampler.bias"))
                  .view({b, -1, f, t});
        }
      });
  stage_done();  // the last encoder layer, with the projection after it
  transformer(x, xt, stage_done, beside);

  torch::Tensor spectral_out;
  beside(
      [&] {
        if (config_.bottom_channels > 0) {
          xt = torch::conv1d(xt, w("channel_downsampler_t.weight"), w("channel_downsampler_t.bias"));
        }
        for (int j = 0; j < depth; ++j) {
          xt = decode_time(j, std::move(xt), saved_t.back(), lengths_t.back(),
                           j + 1 == depth ? rows_t : torch::Tensor());
          saved_t.pop_back();
          lengths_t.pop_back();
        }
        xt = xt.view({b, sources, -1, length}) * stdt.unsqueeze(1) + meant.unsqueeze(1);
      },
      [&] {
        if (config_.bottom_channels > 0) {
          const int64_t c = x.size(1), f = x.size(2), t = x.size(3);
          x = torch::conv1d(x.view({b, c, f * t}), w("channel_downsampler.weight"), w("channel_downsampler.bias"))
                  .view({b, -1, f, t});
        }
        for (int j = 0; j < depth; ++j) {
          x = decode_freq(j, std::move(x), saved.back(), j + 1 == depth ? rows : torch::Tensor());
          saved.pop_back();
          if (j + 1 < depth) stage_done();
        }
        spectral_out = inverse_spectrogram(x, mean, std, length).view({b, sources, -1, length});
        x = torch::Tensor();
      });

  torch::Tensor out = spectral_out + xt;
  stage_done();  // the last decoder layer and the way back to waveforms
  return out;
}

}  // namespace quorlen::separation
