#include "separation/htdemucs_model.h"

#include <torch/torch.h>

#include <cmath>
#include <stdexcept>

namespace quorlen::separation {

namespace {

constexpr double NORM_EPS = 1e-5;  // model-internal normalisation and GroupNorm/LayerNorm eps

torch::Tensor layer_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return torch::layer_norm(x, {x.size(-1)}, weight, bias, NORM_EPS);
}

}  // namespace

HtdemucsModel::HtdemucsModel(HtdemucsPackage package)
    : config_(std::move(package.config)), state_(std::move(package.state)) {
  window_ = torch::hann_window(config_.nfft, torch::TensorOptions().dtype(torch::kFloat));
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

// (B, S, C, nfft/2, frames) complex → (B, S, C, length) waveform.
torch::Tensor HtdemucsModel::inverse_spectrogram(const torch::Tensor& z, int64_t length) const {
  const int64_t nfft = config_.nfft;
  const int64_t hop = nfft / 4;
  const int64_t pad = hop / 2 * 3;
  const int64_t bins = z.size(3), frames = z.size(4);
  std::vector<int64_t> padded_shape = z.sizes().vec();
  padded_shape[3] = bins + 1;
  padded_shape[4] = frames + 4;
  torch::Tensor zp = torch::zeros(padded_shape, z.options());
  zp.slice(3, 0, bins).slice(4, 2, 2 + frames).copy_(z);
  zp = zp.view({-1, bins + 1, frames + 4});
  const int64_t full = hop * frames + 2 * pad;
  torch::Tensor x = torch::istft(zp, nfft, hop, nfft, window_, /*center=*/true, /*normalized=*/true,
                                 /*onesided=*/true, full, /*return_complex=*/false);
  std::vector<int64_t> out_shape(z.sizes().begin(), z.sizes().begin() + 3);
  out_shape.push_back(full);
  return x.view(out_shape).slice(3, pad, pad + length);
}

// Residual block of dilated convolutions on (N, C, T).
torch::Tensor HtdemucsModel::dconv(const std::string& prefix, torch::Tensor x) const {
  for (int d = 0; d < config_.dconv_depth; ++d) {
    const std::string p = prefix + ".dconv.layers." + std::to_string(d) + ".";
    const int64_t dilation = int64_t{1} << d;
    torch::Tensor y = torch::conv1d(x, w(p + "0.weight"), w(p + "0.bias"), 1, dilation, dilation);
    y = torch::group_norm(y, 1, w(p + "1.weight"), w(p + "1.bias"), NORM_EPS);
    y = torch::gelu(y);
    y = torch::conv1d(y, w(p + "3.weight"), w(p + "3.bias"));
    y = torch::group_norm(y, 1, w(p + "4.weight"), w(p + "4.bias"), NORM_EPS);
    y = torch::glu(y, 1);
    x = x + y * w(p + "6.scale").view({1, -1, 1});
  }
  return x;
}

namespace {

// Applies `f` to a (B, C, F, T) tensor as B*F independent (C, T) sequences.
template <typename Fn>
torch::Tensor per_bin(const torch::Tensor& x, Fn&& f) {
  const int64_t b = x.size(0), c = x.size(1), fr = x.size(2), t = x.size(3);
  torch::Tensor y = x.permute({0, 2, 1, 3}).reshape({b * fr, c, t});
  y = f(y);
  return y.view({b, fr, c, t}).permute({0, 2, 1, 3}).contiguous();
}

}  // namespace

torch::Tensor HtdemucsModel::encode_freq(int i, const torch::Tensor& x) const {
  const std::string p = "encoder." + std::to_string(i);
  const int64_t pad = config_.kernel_size / 4;
  torch::Tensor y = torch::conv2d(x, w(p + ".conv.weight"), w(p + ".conv.bias"), {config_.stride, 1}, {pad, 0});
  y = torch::gelu(y);
  if (config_.dconv_mode & 1) y = per_bin(y, [&](const torch::Tensor& s) { return dconv(p, s); });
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
  y = torch::gelu(y);
  if (config_.dconv_mode & 1) y = dconv(p, y);
  const int64_t ctx = config_.context_enc;
  torch::Tensor z = torch::conv1d(y, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  return torch::glu(z, 1);
}

torch::Tensor HtdemucsModel::decode_freq(int j, const torch::Tensor& x, const torch::Tensor& skip) const {
  const std::string p = "decoder." + std::to_string(j);
  const int64_t ctx = config_.context;
  torch::Tensor y = torch::conv2d(x + skip, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  y = torch::glu(y, 1);
  if (config_.dconv_mode & 2) y = per_bin(y, [&](const torch::Tensor& s) { return dconv(p, s); });
  torch::Tensor z = torch::conv_transpose2d(y, w(p + ".conv_tr.weight"), w(p + ".conv_tr.bias"), {config_.stride, 1});
  const int64_t pad = config_.kernel_size / 4;
  z = z.slice(2, pad, z.size(2) - pad);
  if (j != config_.depth - 1) z = torch::gelu(z);
  return z;
}

torch::Tensor HtdemucsModel::decode_time(int j, const torch::Tensor& x, const torch::Tensor& skip,
                                         int64_t length) const {
  const std::string p = "tdecoder." + std::to_string(j);
  const int64_t ctx = config_.context;
  torch::Tensor y = torch::conv1d(x + skip, w(p + ".rewrite.weight"), w(p + ".rewrite.bias"), 1, ctx);
  y = torch::glu(y, 1);
  if (config_.dconv_mode & 2) y = dconv(p, y);
  torch::Tensor z = torch::conv_transpose1d(y, w(p + ".conv_tr.weight"), w(p + ".conv_tr.bias"), config_.stride);
  const int64_t pad = config_.kernel_size / 4;
  z = z.slice(2, pad, pad + length);
  if (j != config_.depth - 1) z = torch::gelu(z);
  return z;
}

// Multi-head attention with packed projections; q (B, Nq, D), kv (B, Nk, D).
// Heads are done one at a time so that only one (B, Nq, Nk) score matrix is
// alive.
torch::Tensor HtdemucsModel::attention(const std::string& prefix, const torch::Tensor& q,
                                       const torch::Tensor& kv) const {
  const int64_t d = q.size(-1);
  const int64_t heads = config_.t_heads;
  const int64_t dh = d / heads;
  const torch::Tensor& in_w = w(prefix + ".in_proj_weight");
  const torch::Tensor& in_b = w(prefix + ".in_proj_bias");
  torch::Tensor qp = torch::linear(q, in_w.slice(0, 0, d), in_b.slice(0, 0, d));
  torch::Tensor kp = torch::linear(kv, in_w.slice(0, d, 2 * d), in_b.slice(0, d, 2 * d));
  torch::Tensor vp = torch::linear(kv, in_w.slice(0, 2 * d, 3 * d), in_b.slice(0, 2 * d, 3 * d));
  qp = qp / std::sqrt(static_cast<double>(dh));
  torch::Tensor out = torch::empty_like(qp);
  for (int64_t h = 0; h < heads; ++h) {
    const torch::Tensor qh = qp.slice(2, h * dh, (h + 1) * dh);
    const torch::Tensor kh = kp.slice(2, h * dh, (h + 1) * dh);
    const torch::Tensor vh = vp.slice(2, h * dh, (h + 1) * dh);
    torch::Tensor scores = torch::bmm(qh, kh.transpose(1, 2));
    scores = torch::softmax(scores, -1);
    out.slice(2, h * dh, (h + 1) * dh).copy_(torch::bmm(scores, vh));
  }
  return torch::linear(out, w(prefix + ".out_proj.weight"), w(prefix + ".out_proj.bias"));
}

torch::Tensor HtdemucsModel::feed_forward(const std::string& prefix, const torch::Tensor& x) const {
  torch::Tensor h = torch::linear(x, w(prefix + "linear1.weight"), w(prefix + "linear1.bias"));
  return torch::linear(torch::gelu(h), w(prefix + "linear2.weight"), w(prefix + "linear2.bias"));
}

namespace {

// One-group GroupNorm over all tokens and channels of each batch item; x (B, N, D).
torch::Tensor token_group_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return torch::group_norm(x.transpose(1, 2), 1, weight, bias, NORM_EPS).transpose(1, 2);
}

}  // namespace

// x (B, D, F, T1) and xt (B, D, T2), replaced by the transformer's outputs.
void HtdemucsModel::transformer(torch::Tensor& x, torch::Tensor& xt) const {
  const int64_t b = x.size(0), dm = x.size(1), fr = x.size(2), t1 = x.size(3), t2 = xt.size(2);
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
  torch::Tensor xf = x.permute({0, 3, 2, 1}).reshape({b, t1 * fr, dm});
  xf = layer_norm(xf, w("crosstransformer.norm_in.weight"), w("crosstransformer.norm_in.bias")) + wpe * pe_tokens;
  torch::Tensor xtt = xt.permute({0, 2, 1});
  xtt = layer_norm(xtt, w("crosstransformer.norm_in_t.weight"), w("crosstransformer.norm_in_t.bias")) + wpe * pe_t;

  auto self_layer = [&](const std::string& p, const torch::Tensor& in) {
    torch::Tensor h = layer_norm(in, w(p + "norm1.weight"), w(p + "norm1.bias"));
    torch::Tensor y = in + w(p + "gamma_1.scale") * attention(p + "self_attn", h, h);
    y = y + w(p + "gamma_2.scale") * feed_forward(p, layer_norm(y, w(p + "norm2.weight"), w(p + "norm2.bias")));
    return token_group_norm(y, w(p + "norm_out.weight"), w(p + "norm_out.bias"));
  };
  auto cross_layer = [&](const std::string& p, const torch::Tensor& q, const torch::Tensor& k) {
    torch::Tensor hq = layer_norm(q, w(p + "norm1.weight"), w(p + "norm1.bias"));
    torch::Tensor hk = layer_norm(k, w(p + "norm2.weight"), w(p + "norm2.bias"));
    torch::Tensor y = q + w(p + "gamma_1.scale") * attention(p + "cross_attn", hq, hk);
    y = y + w(p + "gamma_2.scale") * feed_forward(p, layer_norm(y, w(p + "norm3.weight"), w(p + "norm3.bias")));
    return token_group_norm(y, w(p + "norm_out.weight"), w(p + "norm_out.bias"));
  };

  for (int l = 0; l < config_.t_layers; ++l) {
    const std::string pf = "crosstransformer.layers." + std::to_string(l) + ".";
    const std::string pt = "crosstransformer.layers_t." + std::to_string(l) + ".";
    if (l % 2 == 0) {
      xf = self_layer(pf, xf);
      xtt = self_layer(pt, xtt);
    } else {
      torch::Tensor before = xf;
      xf = cross_layer(pf, xf, xtt);
      xtt = cross_layer(pt, xtt, before);
    }
  }
  x = xf.view({b, t1, fr, dm}).permute({0, 3, 2, 1}).contiguous();
  xt = xtt.permute({0, 2, 1}).contiguous();
}

torch::Tensor HtdemucsModel::forward(const torch::Tensor& mix) const {
  const int64_t length = segment_length();
  if (mix.dim() != 3 || mix.size(1) != config_.audio_channels || mix.size(2) != length ||
      mix.scalar_type() != torch::kFloat) {
    throw std::invalid_argument("htdemucs forward needs float32 (batch, " + std::to_string(config_.audio_channels) +
                                ", " + std::to_string(length) + ")");
  }
  torch::InferenceMode guard;
  const int64_t b = mix.size(0);
  const int64_t sources = static_cast<int64_t>(config_.sources.size());
  const int depth = config_.depth;

  torch::Tensor m = spectrogram(mix);
  const int64_t bins = m.size(2), frames = m.size(3);
  torch::Tensor mean = m.mean({1, 2, 3}, true);
  torch::Tensor std = m.std({1, 2, 3}, /*unbiased=*/true, /*keepdim=*/true);
  torch::Tensor x = (m - mean) / (NORM_EPS + std);
  m = torch::Tensor();

  torch::Tensor meant = mix.mean({1, 2}, true);
  torch::Tensor stdt = mix.std({1, 2}, /*unbiased=*/true, /*keepdim=*/true);
  torch::Tensor xt = (mix - meant) / (NORM_EPS + stdt);

  std::vector<torch::Tensor> saved, saved_t;
  std::vector<int64_t> lengths_t;
  for (int i = 0; i < depth; ++i) {
    lengths_t.push_back(xt.size(-1));
    xt = encode_time(i, xt);
    x = encode_freq(i, x);
    if (i == 0 && config_.freq_emb > 0) {
      torch::Tensor emb = w("freq_emb.embedding.weight") * config_.emb_scale;  // (F0, C)
      x = x + config_.freq_emb * emb.t().unsqueeze(0).unsqueeze(3);
    }
    saved.push_back(x);
    saved_t.push_back(xt);
  }

  if (config_.bottom_channels > 0) {
    const int64_t c = x.size(1), f = x.size(2), t = x.size(3);
    x = torch::conv1d(x.view({b, c, f * t}), w("channel_upsampler.weight"), w("channel_upsampler.bias"))
            .view({b, -1, f, t});
    xt = torch::conv1d(xt, w("channel_upsampler_t.weight"), w("channel_upsampler_t.bias"));
  }
  transformer(x, xt);
  if (config_.bottom_channels > 0) {
    const int64_t c = x.size(1), f = x.size(2), t = x.size(3);
    x = torch::conv1d(x.view({b, c, f * t}), w("channel_downsampler.weight"), w("channel_downsampler.bias"))
            .view({b, -1, f, t});
    xt = torch::conv1d(xt, w("channel_downsampler_t.weight"), w("channel_downsampler_t.bias"));
  }

  for (int j = 0; j < depth; ++j) {
    x = decode_freq(j, x, saved.back());
    saved.pop_back();
    xt = decode_time(j, xt, saved_t.back(), lengths_t.back());
    saved_t.pop_back();
    lengths_t.pop_back();
  }

  // Spectral part: undo the normalisation, back to complex, inverse STFT.
  x = x.view({b, sources, -1, bins, frames}) * std.unsqueeze(1) + mean.unsqueeze(1);
  torch::Tensor zc = torch::view_as_complex(
      x.view({b, sources, -1, 2, bins, frames}).permute({0, 1, 2, 4, 5, 3}).contiguous());
  x = torch::Tensor();
  torch::Tensor spec_out = inverse_spectrogram(zc, length);

  xt = xt.view({b, sources, -1, length}) * stdt.unsqueeze(1) + meant.unsqueeze(1);
  return spec_out + xt;
}

}  // namespace quorlen::separation
