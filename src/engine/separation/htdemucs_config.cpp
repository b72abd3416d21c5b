// The htdemucs configuration: the constructor arguments read from a weight
// file's kwargs, checked against what this port implements, and the tensor
// shapes they imply.
#include "engine/separation/htdemucs_config.h"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace quorlen::separation {

using weights::PickleValue;
using Kind = PickleValue::Kind;

// Without a bottom projection the width is that of the deepest encoder layer: 48 channels, growth
// 2 and depth 4 give 48 * 2 * 2 * 2 = 384. The product is a plain int, so the reader bounds the
// widths before it calls this.
int HtdemucsConfig::transformer_width() const {
  if (bottom_channels > 0) return bottom_channels;
  int width = channels;
  for (int i = 1; i < depth; ++i) width *= growth;
  return width;
}

// Linear search for an exact, case-sensitive match; if a name occurs twice, the first index wins.
int HtdemucsConfig::source_index(const std::string& name) const {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] == name) return static_cast<int>(i);
  }
  throw std::out_of_range("the model has no source named '" + name + "'");
}

// Stops at the first argument that fails. The order of the reads matters: the checks on
// channels_time, norm_starts and the frequency bins compare against channels, nfft and depth
// already stored in `c`.
HtdemucsConfig read_htdemucs_config(const PickleValue& kwargs, const std::string& path) {
  HtdemucsConfig c;
  auto error = [&](const std::string& what) { return WeightFileError("weight file '" + path + "': " + what); };
  auto arg = [&](const char* name) { return kwargs.find(name); };
  auto bad = [&](const char* name, const std::string& why) {
    return error("constructor argument '" + std::string(name) + "' " + why);
  };
  auto need = [&](const char* name) -> const PickleValue& {
    const PickleValue* v = arg(name);
    if (!v) throw bad(name, "is missing");
    return *v;
  };
  auto as_int = [&](const char* name, const PickleValue& v) -> int64_t {
    if (!v.is(Kind::Int)) throw bad(name, "must be an integer, not " + v.describe());
    return v.integer;
  };
  auto as_float = [&](const char* name, const PickleValue& v) -> double {
    // An integer is accepted where a real number is meant, so a pickled 10 reads as 10.0.
    if (v.is(Kind::Int)) return static_cast<double>(v.integer);
    if (!v.is(Kind::Float)) throw bad(name, "must be a number, not " + v.describe());
    return v.real;
  };
  // Arguments that decide tensor shapes may be absent (the class default
  // then applies); a wrong default cannot go unnoticed, because the state
  // would not fit it. Arguments that only decide values must be present.
  auto positive_int = [&](const char* name, std::optional<int64_t> fallback = std::nullopt) {
    const PickleValue* p = arg(name);
    // The fallback stands in for an absent key, not for a bad value: a key that is present with
    // None still fails in as_int.
    if (!p && fallback) return static_cast<int>(*fallback);
    const int64_t v = as_int(name, p ? *p : need(name));
    // The upper bound, 1048576, keeps the narrowing to int below lossless.
    if (v <= 0 || v > (1 << 20)) throw bad(name, "= " + std::to_string(v) + " is out of range");
    return static_cast<int>(v);
  };
  // Arguments whose other values select code paths this port does not have.
  auto require_bool = [&](const char* name, bool wanted, bool absent_ok) {
    const PickleValue* v = arg(name);
    if (!v) {
      if (absent_ok) return;
      throw bad(name, "is missing");
    }
    // The kind is checked as well as the value, so an integer 1 does not pass for True.
    if (!v->is(Kind::Bool) || v->boolean != wanted) {
      throw bad(name, "must be " + std::string(wanted ? "True" : "False") + " (other values are not supported)");
    }
  };
  auto require_int = [&](const char* name, int64_t wanted) {
    const PickleValue* v = arg(name);
    if (v && (!v->is(Kind::Int) || v->integer != wanted)) {
      throw bad(name, "must be " + std::to_string(wanted) + " (other values are not supported)");
    }
  };

  const PickleValue& sources = need("sources");
  if (!sources.is(Kind::List) && !sources.is(Kind::Tuple)) throw bad("sources", "must be a list of names");
  for (const auto& s : *sources.items) {
    if (!s.is(Kind::String)) throw bad("sources", "must be a list of names");
    // The order is kept because it is the order of the model's output channels; source_index() and
    // the chosen sources of a forward count in it.
    c.sources.push_back(s.text);
  }
  if (c.sources.empty()) throw bad("sources", "is empty");

  c.audio_channels = positive_int("audio_channels", 2);
  if (c.audio_channels != 2) throw bad("audio_channels", "must be 2 (other values are not supported)");
  c.samplerate = positive_int("samplerate");
  const PickleValue& segment = need("segment");
  if (segment.is(Kind::Object) && segment.text == "fractions Fraction") {
    c.segment_num = (*segment.items)[0].integer;
    c.segment_den = (*segment.items)[1].integer;
  } else if (segment.is(Kind::Int)) {
    c.segment_num = segment.integer;
    c.segment_den = 1;
  } else {
    throw bad("segment", "must be a whole number or a fraction, not " + segment.describe());
  }
  // The segment may last one hour at most. The denominator is tested first, so 3600 * segment_den
  // stays within 3.6e9, and samplerate * segment_num in training_length() then fits easily in 64
  // bits.
  if (c.segment_den <= 0 || c.segment_den > 1000000 || c.segment_num <= 0 || c.segment_num > 3600 * c.segment_den) {
    throw bad("segment", "is out of range");
  }

  c.channels = positive_int("channels", 48);
  c.growth = positive_int("growth", 2);
  c.nfft = positive_int("nfft", 4096);
  // The hop of the spectrogram is nfft / 4 and has to be a whole number of samples: 4096 gives
  // 1024.
  if (c.nfft % 4 != 0 || c.nfft < 16) throw bad("nfft", "must be a multiple of 4");
  c.depth = positive_int("depth", 4);
  if (c.depth > 8) throw bad("depth", "is out of range");
  c.kernel_size = positive_int("kernel_size", 8);
  if (c.kernel_size != 8) throw bad("kernel_size", "must be 8 (other values are not supported)");
  c.stride = positive_int("stride", 4);
  // Kernel 8 and stride 4 go together: polyphase() in the model splits each transposed kernel into
  // two taps for each of the stride's phases, which needs a kernel of twice the stride.
  if (c.stride != 4) throw bad("stride", "must be 4 (other values are not supported)");
  auto int_or = [&](const char* name, int64_t fallback) {
    const PickleValue* p = arg(name);
    return static_cast<int>(p ? as_int(name, *p) : fallback);
  };
  c.context = int_or("context", 1);
  c.context_enc = int_or("context_enc", 0);
  if (c.context < 0 || c.context > 8) throw bad("context", "is out of range");
  if (c.context_enc < 0 || c.context_enc > 8) throw bad("context_enc", "is out of range");
  // An absent argument gives the fallback named here, not the initial value in HtdemucsConfig: 1
  // (encoders only) instead of 3 for dconv_mode, and 0 instead of 512 for bottom_channels.
  c.dconv_mode = int_or("dconv_mode", 1);
  if (c.dconv_mode < 0 || c.dconv_mode > 3) throw bad("dconv_mode", "must be 0 to 3");
  c.dconv_depth = positive_int("dconv_depth", 2);
  if (c.dconv_depth > 8) throw bad("dconv_depth", "is out of range");
  c.dconv_comp = positive_int("dconv_comp", 8);
  c.freq_emb = as_float("freq_emb", need("freq_emb"));
  if (c.freq_emb < 0) throw bad("freq_emb", "must not be negative");
  c.emb_scale = as_float("emb_scale", need("emb_scale"));
  c.bottom_channels = int_or("bottom_channels", 0);
  if (c.bottom_channels < 0 || c.bottom_channels > (1 << 16)) throw bad("bottom_channels", "is out of range");
  c.t_layers = positive_int("t_layers", 5);
  // No fallback here: the number of heads leaves no trace in the tensor shapes, since the packed
  // projection is (3 * width, width) for any head count, so a wrong guess would load without an
  // error.
  c.t_heads = positive_int("t_heads");
  if (const PickleValue* v = arg("t_hidden_scale")) c.t_hidden_scale = as_float("t_hidden_scale", *v);
  if (c.t_hidden_scale <= 0) throw bad("t_hidden_scale", "must be positive");
  if (const PickleValue* v = arg("t_weight_pos_embed")) c.t_weight_pos_embed = as_float("t_weight_pos_embed", *v);
  if (const PickleValue* v = arg("t_max_period")) c.t_max_period = as_float("t_max_period", *v);
  // The positional embeddings divide the channels' frequencies by powers of this period. At 1 its
  // logarithm is 0 and every channel pair would get the same frequency.
  if (c.t_max_period <= 1) throw bad("t_max_period", "must be greater than 1");

  // Of these flags, cac alone has to be present; the others may be absent and are refused only
  // when they hold the other value.
  require_bool("cac", true, false);
  require_bool("rewrite", true, true);
  require_bool("use_train_segment", true, true);
  require_bool("t_norm_in", true, true);
  require_bool("t_norm_in_group", false, true);
  require_bool("t_group_norm", false, true);
  require_bool("t_norm_first", true, true);
  require_bool("t_norm_out", true, true);
  require_bool("t_layer_scale", true, true);
  require_bool("t_gelu", true, true);
  require_bool("t_sparse_self_attn", false, true);
  require_bool("t_sparse_cross_attn", false, true);
  require_bool("t_auto_sparsity", false, true);
  require_bool("t_cross_first", false, true);
  require_int("t_sin_random_shift", 0);
  if (const PickleValue* v = arg("t_emb"); v && !(v->is(Kind::String) && v->text == "sin")) {
    throw bad("t_emb", "must be 'sin' (other embeddings are not supported)");
  }
  if (const PickleValue* v = arg("multi_freqs");
      v && !v->is(Kind::None) && !((v->is(Kind::List) || v->is(Kind::Tuple)) && v->items->empty())) {
    throw bad("multi_freqs", "must be empty (band splitting is not supported)");
  }
  // A width equal to `channels` is accepted too, since it describes the same model as None.
  if (const PickleValue* v = arg("channels_time");
      v && !v->is(Kind::None) && !(v->is(Kind::Int) && v->integer == c.channels)) {
    throw bad("channels_time", "must be None (a separate time-branch width is not supported)");
  }
  // Every layer index must lie below norm_starts: depth 5 with norm_starts 4 is refused because of
  // layer 4. When the argument is absent, depths up to 4 pass.
  if (const PickleValue* v = arg("norm_starts"); v && as_int("norm_starts", *v) < c.depth) {
    throw bad("norm_starts", "must be at least depth (normalisation inside the layers is not supported)");
  } else if (!v && c.depth > 4) {
    throw bad("norm_starts", "is missing");
  }

  // Bins entering every frequency layer must stay above the kernel size;
  // otherwise the branches would merge, which this port does not do.
  int64_t bins = c.nfft / 2;
  // With nfft 4096 the layers are entered with 2048, 512, 128 and 32 bins, all above 8 and
  // divisible by 4. A fifth layer would be entered with 8 and is refused.
  for (int i = 0; i < c.depth; ++i) {
    if (bins <= c.kernel_size || bins % c.stride != 0) {
      throw bad("depth", "= " + std::to_string(c.depth) + " with nfft " + std::to_string(c.nfft) +
                             " merges the branches, which is not supported");
    }
    bins /= c.stride;
  }
  int64_t width = c.channels;
  for (int i = 1; i < c.depth; ++i) {
    width *= c.growth;
    // Checked after each multiplication, so the 64-bit product cannot overflow, and
    // transformer_width() below can repeat it in int.
    if (width > (1 << 16)) throw bad("growth", "is out of range");
  }
  const int d_model = c.transformer_width();
  // The spectral embedding gives half of the channels to the frame and half to the bin, each half
  // in sine and cosine pairs: 512 becomes 2 * 128 pairs for each.
  if (d_model % 4 != 0) throw bad("bottom_channels", "must give a transformer width divisible by 4");
  if (d_model % c.t_heads != 0) throw bad("t_heads", "must divide the transformer width");
  // The spectrogram pads by reflection, which needs a signal longer than the padding. With nfft
  // 4096 that is at most 1536 + 1023 = 2559 samples on a side, so a segment of nfft samples is
  // enough.
  if (c.training_length() < c.nfft) throw bad("segment", "is too short for the spectrogram");
  return c;
}

// The model's constructor turns these counts into running shares of the total, and forward()
// reports one share per finished stage. The number and order of entries must therefore match its
// stage_done() calls: 4 + 5 + 4 = 13 for the usual depth and layer count.
std::vector<double> forward_stage_flops(const HtdemucsConfig& c) {
  const double k = c.kernel_size, ctx = 1 + 2 * c.context, ctx_enc = 1 + 2 * c.context_enc;
  // 44100 Hz and 39/5 s give 343980 samples; over a hop of 1024 that is 335.9, so 336 frames.
  const double frames = std::ceil(static_cast<double>(c.training_length()) / (c.nfft / 4.0));
  std::vector<double> macs;
  // Residual dilated block on `positions` positions of width `ch`.
  auto dconv = [&](double ch, double positions) {
    const double hidden = std::floor(ch / c.dconv_comp);
    // A kernel-3 convolution down to `hidden`, then a kernel-1 convolution up to 2 * ch for the
    // GLU. For ch 48 and hidden 6 that is 864 + 576 = 1440 multiply-adds per position and residual
    // layer.
    return c.dconv_depth * positions * (ch * hidden * 3 + hidden * 2 * ch);
  };
  double bins = c.nfft / 2.0;
  double length = static_cast<double>(c.training_length());
  double in_f = 2.0 * c.audio_channels, in_t = c.audio_channels;  // complex as channels
  std::vector<double> widths, bins_at, lengths_at;
  for (int i = 0; i < c.depth; ++i) {
    const double out = c.channels * std::pow(c.growth, i);
    bins /= c.stride;
    // Rounded up because encode_time() pads its input to a multiple of the stride: 343980, 85995,
    // 21499, 5375, 1344.
    length = std::ceil(length / c.stride);
    const double pf = bins * frames, pt = length;
    double m = out * in_f * k * pf + out * in_t * k * pt;  // strided convolutions
    if (c.dconv_mode & 1) m += dconv(out, pf) + dconv(out, pt);
    // The spectral rewrite has a square kernel, the waveform one a single axis, hence the squared
    // factor on the first term only.
    m += out * 2 * out * ctx_enc * ctx_enc * pf + out * 2 * out * ctx_enc * pt;  // rewrites
    macs.push_back(m);
    widths.push_back(out);
    bins_at.push_back(bins);
    lengths_at.push_back(length);
    in_f = in_t = out;
  }
  // Token counts of the two branches: 8 bins * 336 frames = 2688 spectral tokens and 1344 waveform
  // tokens.
  const double n1 = bins * frames, n2 = length;
  double d = widths.back();
  const double projection = c.bottom_channels > 0 ? widths.back() * c.bottom_channels * (n1 + n2) : 0.0;
  if (c.bottom_channels > 0) d = c.bottom_channels;
  const double hidden = c.t_hidden_scale * d;
  for (int l = 0; l < c.t_layers; ++l) {
    double m = 0;
    for (const auto& [nq, nk] : {std::pair{n1, n2}, std::pair{n2, n1}}) {
      const double keys = l % 2 == 0 ? nq : nk;  // self-attention, else cross-attention
      // In order: query projection, key and value projections, scores plus their product with the
      // values, output projection, and the two feed-forward products.
      m += nq * d * d + 2 * keys * d * d + 2 * nq * keys * d + nq * d * d + 2 * nq * d * hidden;
    }
    // With a single transformer layer both projections are added to the same entry.
    if (l == 0) m += projection;
    if (l == c.t_layers - 1) m += projection;
    macs.push_back(m);
  }
  const double sources = static_cast<double>(c.sources.size());
  // Walks the encoder's recorded sizes backwards. A transposed convolution is counted by its input
  // positions, each feeding k output taps, so the sizes after encoder layer i are the right ones.
  for (int i = c.depth - 1; i >= 0; --i) {
    const auto u = static_cast<std::size_t>(i);
    const double ch = widths[u];
    const double pf = bins_at[u] * frames, pt = lengths_at[u];
    const double out_f = i > 0 ? widths[u - 1] : sources * 2 * c.audio_channels;
    const double out_t = i > 0 ? widths[u - 1] : sources * c.audio_channels;
    double m = ch * 2 * ch * ctx * ctx * pf + ch * 2 * ch * ctx * pt;  // rewrites
    if (c.dconv_mode & 2) m += dconv(ch, pf) + dconv(ch, pt);
    m += ch * out_f * k * pf + ch * out_t * k * pt;  // transposed convolutions
    macs.push_back(m);
  }
  for (double& m : macs) m *= 2;
  return macs;
}

// The keys are the names the model looks up in its state. The polyphase and scaled projection
// tensors do not belong here: the model's constructor derives them from these.
std::map<std::string, std::vector<int64_t>> expected_htdemucs_shapes(const HtdemucsConfig& c) {
  std::map<std::string, std::vector<int64_t>> shapes;
  const int64_t k = c.kernel_size;
  const int64_t sources = static_cast<int64_t>(c.sources.size());
  std::vector<int64_t> width(c.depth);
  for (int i = 0; i < c.depth; ++i) width[i] = i == 0 ? c.channels : width[i - 1] * c.growth;

  auto dconv = [&](const std::string& prefix, int64_t ch) {
    const int64_t hidden = ch / c.dconv_comp;
    for (int d = 0; d < c.dconv_depth; ++d) {
      const std::string p = prefix + ".dconv.layers." + std::to_string(d) + ".";
      // Indices 2 and 5 are skipped because the GELU and the GLU at those places have no weights.
      shapes[p + "0.weight"] = {hidden, ch, 3};
      shapes[p + "0.bias"] = {hidden};
      shapes[p + "1.weight"] = {hidden};
      shapes[p + "1.bias"] = {hidden};
      shapes[p + "3.weight"] = {2 * ch, hidden, 1};
      shapes[p + "3.bias"] = {2 * ch};
      shapes[p + "4.weight"] = {2 * ch};
      shapes[p + "4.bias"] = {2 * ch};
      shapes[p + "6.scale"] = {ch};
    }
  };

  const int64_t ke = 1 + 2 * c.context_enc;
  const int64_t kd = 1 + 2 * c.context;
  for (int i = 0; i < c.depth; ++i) {
    const int64_t out = width[i];
    // The first spectral layer takes the real and imaginary parts as separate channels, 4 for
    // stereo, while the waveform layer takes 2.
    const int64_t in_f = i == 0 ? 2 * c.audio_channels : width[i - 1];
    const int64_t in_t = i == 0 ? c.audio_channels : width[i - 1];
    const std::string e = "encoder." + std::to_string(i);
    const std::string te = "tencoder." + std::to_string(i);
    shapes[e + ".conv.weight"] = {out, in_f, k, 1};
    shapes[e + ".conv.bias"] = {out};
    shapes[e + ".rewrite.weight"] = {2 * out, out, ke, ke};
    shapes[e + ".rewrite.bias"] = {2 * out};
    shapes[te + ".conv.weight"] = {out, in_t, k};
    shapes[te + ".conv.bias"] = {out};
    shapes[te + ".rewrite.weight"] = {2 * out, out, ke};
    shapes[te + ".rewrite.bias"] = {2 * out};
    if (c.dconv_mode & 1) {
      dconv(e, out);
      dconv(te, out);
    }
  }
  for (int j = 0; j < c.depth; ++j) {
    // Decoder j undoes encoder depth - 1 - j, so decoder 0 has the deepest width and the last one
    // puts out the sources: with four stereo sources 16 spectral channels and 8 waveform channels.
    const int i = c.depth - 1 - j;
    const int64_t in = width[i];
    const int64_t out_f = i == 0 ? sources * c.audio_channels * 2 : width[i - 1];
    const int64_t out_t = i == 0 ? sources * c.audio_channels : width[i - 1];
    const std::string d = "decoder." + std::to_string(j);
    const std::string td = "tdecoder." + std::to_string(j);
    // Transposed convolutions store the input channels first, the reverse of the encoder's (out,
    // in); polyphase() reads the axes in this order.
    shapes[d + ".conv_tr.weight"] = {in, out_f, k, 1};
    shapes[d + ".conv_tr.bias"] = {out_f};
    shapes[d + ".rewrite.weight"] = {2 * in, in, kd, kd};
    shapes[d + ".rewrite.bias"] = {2 * in};
    shapes[td + ".conv_tr.weight"] = {in, out_t, k};
    shapes[td + ".conv_tr.bias"] = {out_t};
    shapes[td + ".rewrite.weight"] = {2 * in, in, kd};
    shapes[td + ".rewrite.bias"] = {2 * in};
    if (c.dconv_mode & 2) {
      dconv(d, in);
      dconv(td, in);
    }
  }
  // One row per bin left after the first encoder layer, where the embedding is added: 4096 / 2 / 4
  // = 512 rows of 48 channels.
  if (c.freq_emb > 0) shapes["freq_emb.embedding.weight"] = {c.nfft / 2 / c.stride, c.channels};

  const int64_t deep = width[c.depth - 1];
  if (c.bottom_channels > 0) {
    const int64_t b = c.bottom_channels;
    for (const char* suffix : {"", "_t"}) {
      const std::string s = suffix;
      shapes["channel_upsampler" + s + ".weight"] = {b, deep, 1};
      shapes["channel_upsampler" + s + ".bias"] = {b};
      shapes["channel_downsampler" + s + ".weight"] = {deep, b, 1};
      shapes["channel_downsampler" + s + ".bias"] = {deep};
    }
  }
  const int64_t dm = c.transformer_width();
  const int64_t ff = static_cast<int64_t>(static_cast<double>(dm) * c.t_hidden_scale);
  for (const char* n : {"crosstransformer.norm_in", "crosstransformer.norm_in_t"}) {
    shapes[std::string(n) + ".weight"] = {dm};
    shapes[std::string(n) + ".bias"] = {dm};
  }
  for (int l = 0; l < c.t_layers; ++l) {
    for (const char* branch : {"layers", "layers_t"}) {
      const std::string p = std::string("crosstransformer.") + branch + "." + std::to_string(l) + ".";
      // Odd layers attend across the branches. The test must agree with the one in the model's
      // constructor and transformer(), which build the same names.
      const bool cross = l % 2 == 1;
      const std::string attn = cross ? "cross_attn" : "self_attn";
      // Query, key and value projections stacked in that order; the model scales the first dm
      // rows, the query part.
      shapes[p + attn + ".in_proj_weight"] = {3 * dm, dm};
      shapes[p + attn + ".in_proj_bias"] = {3 * dm};
      shapes[p + attn + ".out_proj.weight"] = {dm, dm};
      shapes[p + attn + ".out_proj.bias"] = {dm};
      shapes[p + "linear1.weight"] = {ff, dm};
      shapes[p + "linear1.bias"] = {ff};
      shapes[p + "linear2.weight"] = {dm, ff};
      shapes[p + "linear2.bias"] = {dm};
      std::vector<std::string> norms = {"norm1", "norm2", "norm_out"};
      // A cross layer normalises queries and keys separately with norm1 and norm2, so the norm
      // before its feed-forward part moves to norm3.
      if (cross) norms.push_back("norm3");
      for (const auto& n : norms) {
        shapes[p + n + ".weight"] = {dm};
        shapes[p + n + ".bias"] = {dm};
      }
      shapes[p + "gamma_1.scale"] = {dm};
      shapes[p + "gamma_2.scale"] = {dm};
    }
  }
  return shapes;
}

}  // namespace quorlen::separation
