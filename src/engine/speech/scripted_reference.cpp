// The detector's two members that need LibTorch, built into the model
// runtime: the per-window run of the TorchScript module (the reference the
// detector is compared with) and LibTorch's thread count.
#include <algorithm>
#include <stdexcept>

#include "engine/base/libtorch.h"
#include "engine/base/thread_pools.h"
#include "engine/speech/speech_detector.h"

namespace quorlen {

void SpeechDetector::set_torch_threads(int n) {
  n = std::max(1, n);
  torch::set_num_threads(n);
  // LibTorch's BLAS may be OpenBLAS with a thread pool of its own, which
  // torch::set_num_threads leaves alone; its idle workers spin against
  // LibTorch's. The models' large products split their rows over LibTorch's
  // pool themselves, so BLAS always runs on the calling thread.
  set_blas_threads(1);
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

}  // namespace quorlen
