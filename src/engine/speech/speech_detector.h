// Silero VAD speech detector: the network's weights, read once from the
// TorchScript file without LibTorch (weights/torchscript_tensors.h), and run
// over whole recordings; spans come from the distribution's speech-timestamp
// routine (timestamps.h).
//
// The network runs on plain tensor operations: the convolutional front end
// (context, padding, spectrum, encoder) runs for all 512-sample windows of a
// file at once, only the LSTM cell runs window by window. The weights are
// read-only after construction and every call keeps its own recurrent state,
// so one detector may serve any number of threads at once with results equal
// to sequential calls.
//
// Neither this header nor the detector needs LibTorch; only the two members
// marked below do, and they are built into the model runtime library
// (libquorlen_models.so, scripted_reference.cpp): a program that calls them
// links that library. The rest: the kernels (network_kernels.h), the weights
// (detector_weights.cpp) and the pipeline (speech_detector.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/speech/timestamps.h"

namespace quorlen {

class SpeechDetector {
 public:
  // Samples per window at 16 kHz, the only rate the weights serve.
  static constexpr int WINDOW_SAMPLES = VAD_WINDOW_SAMPLES;
  static constexpr int SAMPLE_RATE = VAD_SAMPLE_RATE;

  // One span of speech in samples, half-open [start, end).
  using Span = SampleSpan;

  // Reads the weights from the TorchScript file `jit_path` (silero_vad.jit).
  // Throws std::runtime_error naming the file and the reason on failure.
  explicit SpeechDetector(const std::string& jit_path);
  virtual ~SpeechDetector();
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  // Speech probability of each window of `n` mono samples at 16 kHz on the
  // [-1, 1) scale: windows start at 0, 512, 1024, ... while below n, the last
  // zero-padded; ceil(n / 512) values, the recurrent state starting at zero.
  // Thread-safe.
  std::vector<float> window_probabilities(const float* samples, std::size_t n) const;
  // The same for integer samples, each taken as float(sample) / divisor
  // (2^(8w-1) for w-byte samples gives the [-1, 1) scale); no float copy of
  // the recording is made.
  std::vector<float> window_probabilities(const int32_t* samples, std::size_t n, float divisor) const;

  // The same probabilities computed by calling the TorchScript module once per
  // window, as the distribution does. Much slower; for comparison only. Loads
  // a private copy of the module on each call, so it is thread-safe too.
  // Needs LibTorch (model runtime library).
  std::vector<float> scripted_window_probabilities(const float* samples, std::size_t n) const;

  // The distribution's speech-timestamp routine (timestamps.h) on the
  // window probabilities, with the given threshold; `sampling_rate` must be
  // 16000 or a multiple of it (decimated to 16000; throws
  // std::invalid_argument otherwise). Spans in samples, in time order.
  std::vector<Span> speech_timestamps(const float* samples, std::size_t n, double threshold, int sampling_rate) const;
  // The same for integer samples scaled as in window_probabilities.
  virtual std::vector<Span> speech_timestamps(const int32_t* samples, std::size_t n, float divisor, double threshold,
                                              int sampling_rate) const;

  // Sets the number of threads LibTorch uses for intra-op work in this
  // process (a process-wide setting; benchmarks use 1) and keeps BLAS on
  // the calling thread. Needs LibTorch (model runtime library).
  static void set_torch_threads(int n);

  const std::string& model_path() const { return jit_path_; }

  // The network's weights in the kernels' layout; complete only in the
  // detector's own files (detector_weights.h).
  struct Weights;

 private:
  friend class SpeechStream;  // speech_stream.h: the same network over blocks
  // Exactly one of `f`, `q` is set; `q[s]` is read as float(q[s]) / divisor.
  std::vector<float> probabilities(const float* f, const int32_t* q, float divisor, std::size_t n) const;

  std::string jit_path_;
  std::unique_ptr<const Weights> weights_;
};

}  // namespace quorlen
