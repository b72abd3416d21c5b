// Speech detection over a recording that arrives in blocks: the detector's
// network run as the samples come, keeping only the speech probability of
// each 512-sample window (4 bytes per 32 ms) and the samples of the batch
// under way, never the recording.
//
// The spans equal, bit for bit, those of SpeechDetector::speech_timestamps
// on the whole recording at 16 kHz, however the recording is cut into
// blocks.
//
// Thread safety: one stream is used by one thread at a time; any number of
// streams may share one detector. While blocks are added, the network runs
// on threads of the stream's own (and their helpers), overlapping with the
// caller's work between add() calls: two batches at a time, the front end
// of one beside the recurrent part of the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "engine/speech/speech_detector.h"

namespace quorlen {

class SpeechStream {
 public:
  // `model` must outlive the stream. Spans start where the probability
  // reaches `threshold`.
  SpeechStream(const SpeechDetector& model, double threshold);
  ~SpeechStream();  // waits for the batch under way, if any
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;

  // Appends `n` mono samples at 16 kHz on the [-1, 1) scale.
  void add(const float* samples, std::size_t n);
  // The same for integer samples, each taken as float(sample) / divisor
  // (2^(8w-1) for w-byte samples) as SpeechDetector does.
  void add(const int32_t* samples, std::size_t n, float divisor);

  // Ends the recording and gives its spans in samples, in time order. Throws
  // std::logic_error when called twice; rethrows a failure of the network.
  std::vector<SampleSpan> finish();

  // The window probabilities so far (all of them after finish()), as
  // SpeechDetector::window_probabilities gives them for the whole.
  const std::vector<float>& probabilities() const { return probs_; }
  // Samples added so far.
  std::size_t samples() const { return added_; }
  // How many of probabilities() are computed: the windows of the batches
  // done (those under way excluded until they are done). Those may be read
  // while the next batches run.
  std::size_t ready_windows();
  // The spans that no later samples can change, and the frontier below which
  // the whole recording's spans are exactly those (settled_spans on the
  // ready windows).
  SettledSpans settled();

 private:
  struct Batch;
  template <class Convert>
  void append(std::size_t n, const Convert& convert);
  void launch_full_batches();
  // Takes the oldest batch under way into probs_ once it is done, waiting
  // for it when `block`; false when it is not done (or none is under way).
  // Rethrows the batch's failure.
  bool collect_oldest(bool block);
  void wait();

  const SpeechDetector& model_;
  double threshold_;
  int64_t batch_chunks_;
  std::size_t added_ = 0;
  bool finished_ = false;
  // Samples from sample `base_` on: the context in front of the next window
  // not yet launched, then what has come since (base_ < 0: zeros in front).
  std::vector<float> pending_;
  int64_t base_;
  int64_t launched_windows_ = 0;
  std::vector<float> probs_;  // the windows of the batches collected
  // The network's state and the two batches' slots; a slot belongs to its
  // batch until the batch is collected.
  struct Network;
  std::unique_ptr<Network> net_;
};

}  // namespace quorlen
