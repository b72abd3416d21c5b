// The detector's network over blocks: samples collect until a whole batch
// of chunks (with the context in front of its first window) is there; the
// batch then runs on a thread of its own while the next one collects. The
// last, partial batch runs in finish(), with zeros beyond the recording's
// end as the whole-recording pass reads them.
#include "engine/speech/speech_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/base/job_context.h"
#include "engine/speech/detector_pipeline.h"

namespace quorlen {

using namespace vad;
using namespace vad::detail;

struct SpeechStream::Network {
  std::vector<float> h, c, hs, xg;
  std::vector<FrontEndScratch> scratch;
};

SpeechStream::SpeechStream(const SpeechDetector& model, double threshold)
    : model_(model), threshold_(threshold), base_(-CONTEXT), net_(std::make_unique<Network>()) {
  const SpeechDetector::Weights& w = *model_.weights_;
  const int helpers = front_end_helpers();
  batch_chunks_ = helpers * CHUNKS_PER_HELPER;
  net_->h.assign(HIDDEN, 0.0f);
  net_->c.assign(HIDDEN, 0.0f);
  net_->hs.resize(static_cast<std::size_t>(CHUNK_WINDOWS * HIDDEN));
  net_->xg.resize(static_cast<std::size_t>(batch_chunks_ * CHUNK_WINDOWS * GATES));
  for (int k = 0; k < helpers; ++k) net_->scratch.push_back(make_scratch(w));
  pending_.assign(CONTEXT, 0.0f);  // the zeros in front of window 0
}

SpeechStream::~SpeechStream() {
  if (running_.valid()) running_.wait();
}

void SpeechStream::wait() {
  if (running_.valid()) running_.get();
}

void SpeechStream::run(const std::vector<float>& samples, int64_t base, int64_t length, int64_t b0, int64_t b1,
                       int64_t total) {
  const SpeechDetector::Weights& w = *model_.weights_;
  const int64_t have = base + static_cast<int64_t>(samples.size());
  const int64_t end = length >= 0 ? std::min(length, have) : have;
  const ReadSamples read = [&](int64_t first, int count, float* dst) {
    for (int k = 0; k < count; ++k) {
      const int64_t s = first + k;
      dst[k] = s >= 0 && s >= base && s < end ? samples[static_cast<std::size_t>(s - base)] : 0.0f;
    }
  };
  prepare_batch(w, read, b0, b1, total, net_->xg, net_->scratch);
  run_recurrent(w, net_->xg, b0, b1, total, net_->h, net_->c, net_->hs, probs_.data());
}

void SpeechStream::launch_full_batches() {
  const int64_t batch_windows = batch_chunks_ * CHUNK_WINDOWS;
  const int64_t batch_span = CONTEXT + batch_windows * SpeechDetector::WINDOW_SAMPLES;
  std::size_t head = 0;  // pending_ before it has gone to batches
  while (static_cast<int64_t>(pending_.size() - head) >= batch_span) {
    throw_if_cancelled();
    wait();
    // The batch's samples move to the running batch; the last CONTEXT of
    // them stay as the context in front of the next batch's first window.
    batch_samples_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(head),
                          pending_.begin() + static_cast<std::ptrdiff_t>(head) + batch_span);
    const int64_t base = base_;
    const int64_t b0 = launched_windows_ / CHUNK_WINDOWS;
    head += static_cast<std::size_t>(batch_span - CONTEXT);
    base_ += batch_windows * SpeechDetector::WINDOW_SAMPLES;
    launched_windows_ += batch_windows;
    probs_.resize(static_cast<std::size_t>(launched_windows_));
    // Windows beyond this batch are not read: the total only bounds the
    // batch's last chunk, which is whole here.
    running_ = std::async(std::launch::async, [this, base, b0] {
      run(batch_samples_, base, -1, b0, b0 + batch_chunks_, (b0 + batch_chunks_) * CHUNK_WINDOWS);
    });
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head));
}

template <class Convert>
void SpeechStream::append(std::size_t n, const Convert& convert) {
  if (finished_) throw std::logic_error("speech stream: samples added after finish()");
  const std::size_t at = pending_.size();
  pending_.resize(at + n);
  float* dst = pending_.data() + at;
  for (std::size_t i = 0; i < n; ++i) dst[i] = convert(i);
  added_ += n;
  launch_full_batches();
}

void SpeechStream::add(const float* samples, std::size_t n) {
  if (finished_) throw std::logic_error("speech stream: samples added after finish()");
  pending_.insert(pending_.end(), samples, samples + n);
  added_ += n;
  launch_full_batches();
}

void SpeechStream::add(const int32_t* samples, std::size_t n, float divisor) {
  // float(q) / divisor, as a product when the divisor is a power of two
  // (then both give the same float), as the detector reads integers.
  int exponent = 0;
  if (std::frexp(divisor, &exponent) == 0.5f) {
    const float inverse = 1.0f / divisor;
    append(n, [&](std::size_t i) { return static_cast<float>(samples[i]) * inverse; });
  } else {
    append(n, [&](std::size_t i) { return static_cast<float>(samples[i]) / divisor; });
  }
}

std::size_t SpeechStream::ready_windows() {
  if (finished_) return probs_.size();
  if (running_.valid() && running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return static_cast<std::size_t>(launched_windows_ - batch_chunks_ * CHUNK_WINDOWS);
  return static_cast<std::size_t>(launched_windows_);
}

SettledSpans SpeechStream::settled() {
  return settled_spans(probs_.data(), ready_windows(), threshold_, SpeechDetector::SAMPLE_RATE);
}

std::vector<SampleSpan> SpeechStream::finish() {
  if (finished_) throw std::logic_error("speech stream: finish() called twice");
  finished_ = true;
  wait();
  const int64_t length = static_cast<int64_t>(added_);
  const int64_t total = (length + SpeechDetector::WINDOW_SAMPLES - 1) / SpeechDetector::WINDOW_SAMPLES;
  if (total > launched_windows_) {
    throw_if_cancelled();
    probs_.resize(static_cast<std::size_t>(total));
    const int64_t chunks = (total + CHUNK_WINDOWS - 1) / CHUNK_WINDOWS;
    run(pending_, base_, length, launched_windows_ / CHUNK_WINDOWS, chunks, total);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  batch_samples_.clear();
  batch_samples_.shrink_to_fit();
  return timestamps_from_probabilities(probs_, added_, threshold_, SpeechDetector::SAMPLE_RATE);
}

}  // namespace quorlen
