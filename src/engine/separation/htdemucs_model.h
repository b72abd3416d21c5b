// The hybrid (spectrogram + waveform) transformer separator, inference only.
//
// forward() takes exactly one training segment of stereo audio and returns
// every source for it; the chunked application over whole recordings lives
// in apply.h. All arithmetic is float32 on the CPU.
//
// LibTorch types appear here: include this header only from the files that
// run the separation model and from their tests.
// Thread safety: a model is immutable after construction; forward() may run
// on several threads at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/libtorch.h"
#include "engine/separation/branch_helpers.h"
#include "engine/separation/weight_file.h"

namespace quorlen::separation {

class HtdemucsModel {
 public:
  // Takes the checked weights of load_htdemucs_package().
  explicit HtdemucsModel(HtdemucsPackage package);

  const HtdemucsConfig& config() const { return config_; }
  // Samples of one forward (config().training_length()).
  int64_t segment_length() const { return config_.training_length(); }

  // Called on the forward's thread after each stage of a forward with the
  // share of its floating-point work done so far: rising, 1 after the last
  // stage. An exception thrown from it abandons the forward.
  using StepCallback = std::function<void(double)>;

  // mix: float32 (B, audio_channels, segment_length()). Returns float32
  // (B, S, audio_channels, segment_length()) of the sources at the indices
  // `sources` into config().sources, in that order (S of them; empty: all,
  // in model order). Only the last decoder layers and what follows them
  // depend on the source, so only those run for the chosen ones; a source's
  // numbers are those of the forward of all. Throws std::invalid_argument
  // for any other shape or an index out of range. `on_step` may be empty.
  // With `helpers`, the waveform branch may run on one of them while the
  // spectral branch runs here; the result is the same to the bit.
  torch::Tensor forward(const torch::Tensor& mix, const StepCallback& on_step = {}, BranchHelpers* helpers = nullptr,
                        const std::vector<int64_t>& sources = {}) const;

 private:
  const torch::Tensor& w(const std::string& name) const;

  torch::Tensor spectrogram(const torch::Tensor& mix) const;
  torch::Tensor inverse_spectrogram(const torch::Tensor& x, const torch::Tensor& mean, const torch::Tensor& std,
                                    int64_t length) const;
  void dconv(const std::string& prefix, torch::Tensor& x) const;
  torch::Tensor encode_freq(int i, const torch::Tensor& x) const;
  torch::Tensor encode_time(int i, torch::Tensor x) const;
  // `rows`: the output channels of the layer's polyphase convolution to
  // compute (a Long index), or undefined for all. `x` is consumed: the skip
  // may be added into it in place.
  torch::Tensor decode_freq(int j, torch::Tensor x, const torch::Tensor& skip, const torch::Tensor& rows = {}) const;
  torch::Tensor decode_time(int j, torch::Tensor x, const torch::Tensor& skip, int64_t length,
                            const torch::Tensor& rows = {}) const;
  // Runs its first function (the waveform branch's part) and its second
  // (the spectral branch's), both to their end.
  using Beside = std::function<void(const std::function<void()>&, const std::function<void()>&)>;
  void transformer(torch::Tensor& x, torch::Tensor& xt, const std::function<void()>& layer_done,
                   const Beside& beside) const;
  torch::Tensor attention(const std::string& prefix, const torch::Tensor& q, const torch::Tensor& kv) const;
  torch::Tensor feed_forward(const std::string& prefix, const torch::Tensor& x) const;
  // The transformer's positional embeddings times their weight, of width D,
  // for F bins by T1 frames of spectral tokens (time-major, (T1 * F, D))
  // and T2 waveform tokens ((T2, D)).
  struct PositionalEmbeddings {
    int64_t width = 0, bins = 0, frames = 0, steps = 0;
    torch::Tensor spectral, waveform;
  };
  PositionalEmbeddings positional_embeddings(int64_t width, int64_t bins, int64_t frames, int64_t steps) const;
  const PositionalEmbeddings& segment_embeddings(int64_t width, int64_t bins, int64_t frames, int64_t steps) const;

  HtdemucsConfig config_;
  std::map<std::string, torch::Tensor> state_;
  // Of every residual layer (by its prefix): its 1x1 convolution's W^T W.
  std::map<std::string, std::vector<double>> conv2_grams_;
  torch::Tensor window_;  // periodic Hann window of nfft samples
  // Share of a forward's work done after each of its stages (see
  // forward_stage_flops); the last is 1.
  std::vector<double> stage_done_;
  // Those of a segment (every forward's), made by the first forward.
  mutable std::once_flag segment_embeddings_once_;
  mutable PositionalEmbeddings segment_embeddings_;
};

}  // namespace quorlen::separation
