#include "separation/apply.h"

#include <torch/torch.h>

#include <algorithm>
#include <stdexcept>

namespace quorlen::separation {

int64_t max_shift(int samplerate) { return static_cast<int64_t>(0.5 * samplerate); }

int64_t default_shift_offset(int samplerate) { return max_shift(samplerate) / 2; }

std::pair<double, double> normalisation_of(const torch::Tensor& mix) {
  torch::InferenceMode guard;
  torch::Tensor ref = mix.to(torch::kFloat).mean(0);
  if (ref.numel() == 0) return {0.0, 1e-8};
  const float mean = ref.mean().item<float>();
  const float std = ref.numel() < 2 ? 0.0f : ref.std().item<float>();
  // float32 arithmetic, as the tensors themselves would do it.
  const float scale = std + 1e-8f;
  return {mean, scale};
}

torch::Tensor apply_htdemucs(const HtdemucsModel& model, const torch::Tensor& mix, const ApplyOptions& options) {
  const HtdemucsConfig& config = model.config();
  if (mix.dim() != 2 || mix.size(0) != config.audio_channels || mix.scalar_type() != torch::kFloat) {
    throw std::invalid_argument("separation needs float32 (" + std::to_string(config.audio_channels) +
                                ", samples) audio");
  }
  if (!(options.overlap >= 0.0 && options.overlap < 1.0)) throw std::invalid_argument("overlap must lie in [0, 1)");
  torch::InferenceMode guard;

  std::vector<int64_t> selected;
  if (options.sources.empty()) {
    for (std::size_t s = 0; s < config.sources.size(); ++s) selected.push_back(static_cast<int64_t>(s));
  } else {
    for (int s : options.sources) {
      if (s < 0 || s >= static_cast<int>(config.sources.size())) throw std::invalid_argument("no such source index");
      selected.push_back(s);
    }
  }
  const bool all_sources = options.sources.empty();
  torch::Tensor index = torch::tensor(selected, torch::TensorOptions().dtype(torch::kLong));

  const int64_t channels = mix.size(0);
  const int64_t total = mix.size(1);
  const int64_t seg = model.segment_length();
  const auto stride = static_cast<int64_t>((1.0 - options.overlap) * static_cast<double>(seg));
  if (stride <= 0) throw std::invalid_argument("overlap leaves no stride");

  torch::Tensor out = torch::zeros({static_cast<int64_t>(selected.size()), channels, total}, mix.options());
  if (total == 0) return out;

  // The chunk grid lies on a view of length n; view index v is recording
  // index v + base. Without a shift the view is the recording itself.
  int64_t base = 0, n = total;
  if (options.shift_offset) {
    const int64_t m = max_shift(config.samplerate);
    const int64_t o = *options.shift_offset;
    if (o < 0 || o > m) throw std::invalid_argument("shift offset must lie in [0, " + std::to_string(m) + "]");
    base = o - m;
    n = total + m - o;
  }

  // Triangle 1, 2, ..., seg/2, seg - seg/2, ..., 1, divided by its maximum.
  torch::Tensor weight = torch::cat({torch::arange(1, seg / 2 + 1, torch::kLong),
                                     torch::arange(seg - seg / 2, 0, -1, torch::kLong)});
  weight = weight.div(weight.max());
  // Sum of the weights of recording samples [pending, pending + seg): every
  // sample before `pending` has received all its contributions and has been
  // divided by its sum already, so only one segment's sums are ever held.
  torch::Tensor weight_sum = torch::zeros({seg}, mix.options());
  int64_t pending = 0;

  const int64_t count = (n + stride - 1) / stride;
  torch::Tensor chunk = torch::empty({1, channels, seg}, mix.options());
  for (int64_t k = 0; k < count; ++k) {
    const int64_t start = k * stride;
    const int64_t len = std::min(seg, n - start);
    const int64_t lead = (seg - len) / 2;  // a short chunk is centred, with real context around it

    // Model input: recording samples [src, src + seg), zero outside the recording.
    const int64_t src = base + start - lead;
    const int64_t s0 = std::max<int64_t>(0, src), s1 = std::min(total, src + seg);
    chunk.zero_();
    if (s1 > s0) chunk[0].slice(1, s0 - src, s1 - src).copy_(mix.slice(1, s0, s1));

    if (options.on_progress) options.on_progress({"start", k, count});
    torch::Tensor y = model.forward(chunk)[0];  // (S, C, seg)
    if (!all_sources) y = y.index_select(0, index);

    // Keep output samples [lead, lead + len), weighted by the rising start of the triangle,
    // and only those that fall inside the recording.
    const int64_t r0 = start + base;  // recording index of the kept piece's first sample
    const int64_t i0 = std::max<int64_t>(0, r0), i1 = std::min(total, r0 + len);
    if (i1 > i0) {
      torch::Tensor wpart = weight.slice(0, i0 - r0, i1 - r0);
      out.slice(2, i0, i1) += y.slice(2, lead + (i0 - r0), lead + (i1 - r0)) * wpart;
      weight_sum.slice(0, i0 - pending, i1 - pending) += wpart;
    }

    // Samples before the next chunk's first kept sample are complete.
    const int64_t next = k + 1 < count ? std::clamp<int64_t>((k + 1) * stride + base, 0, total) : total;
    if (next > pending) {
      const int64_t done = next - pending;
      out.slice(2, pending, next) /= weight_sum.slice(0, 0, done);
      torch::Tensor rest = weight_sum.slice(0, done, seg).clone();
      weight_sum.zero_();
      weight_sum.slice(0, 0, seg - done).copy_(rest);
      pending = next;
    }
    if (options.on_progress) options.on_progress({"end", k, count});
  }
  return out;
}

}  // namespace quorlen::separation
