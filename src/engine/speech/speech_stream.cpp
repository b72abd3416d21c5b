// The detector's network over blocks: samples collect until a whole batch
// of chunks (with the context in front of its first window) is there; the
// batch then runs on a thread of its own while the next one collects. Two
// batches are under way at most, each in a slot of its own (samples, front
// end, probabilities): the front end of the later one is prepared while the
// earlier one's recurrent part runs, and its recurrent part waits for that
// one to end, since the state is carried from batch to batch. The last,
// partial batch runs in finish(), with zeros beyond the recording's end as
// the whole-recording pass reads them.
#include "engine/speech/speech_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>

#include "engine/base/job_context.h"
#include "engine/speech/detector_pipeline.h"

namespace quorlen {

using namespace vad;
using namespace vad::detail;

namespace {

// Reads the recording from `samples`, which hold it from sample `base` on;
// `length`: samples in the recording (reads at or beyond it are zeros), or
// -1 while it goes on.
ReadSamples reader(const std::vector<float>& samples, int64_t base, int64_t length) {
  const int64_t have = base + static_cast<int64_t>(samples.size());
  const int64_t end = length >= 0 ? std::min(length, have) : have;
  return [&samples, base, end](int64_t first, int count, float* dst) {
    for (int k = 0; k < count; ++k) {
      const int64_t s = first + k;
      dst[k] = s >= 0 && s >= base && s < end ? samples[static_cast<std::size_t>(s - base)] : 0.0f;
    }
  };
}

}  // namespace

struct SpeechStream::Batch {
  std::vector<float> samples;  // the recording from sample `base` on
  std::vector<float> xg;       // the front end of its chunks
  std::vector<FrontEndScratch> scratch;
  std::vector<float> probs;  // of windows [first_window, first_window + probs.size())
  int64_t first_window = 0;
  std::shared_future<void> done;
};

struct SpeechStream::Network {
  std::vector<float> h, c, hs;  // the recurrent state, carried from batch to batch
  Batch slots[2];
  std::deque<Batch*> under_way;  // oldest first
};

SpeechStream::SpeechStream(const SpeechDetector& model, double threshold)
    : model_(model), threshold_(threshold), base_(-CONTEXT), net_(std::make_unique<Network>()) {
  const SpeechDetector::Weights& w = *model_.weights_;
  const int helpers = front_end_helpers();
  batch_chunks_ = helpers * CHUNKS_PER_HELPER;
  net_->h.assign(HIDDEN, 0.0f);
  net_->c.assign(HIDDEN, 0.0f);
  net_->hs.resize(static_cast<std::size_t>(CHUNK_WINDOWS * HIDDEN));
  for (Batch& b : net_->slots) {
    b.xg.resize(static_cast<std::size_t>(batch_chunks_ * CHUNK_WINDOWS * GATES));
    for (int k = 0; k < helpers; ++k) b.scratch.push_back(make_scratch(w));
  }
  pending_.assign(CONTEXT, 0.0f);  // the zeros in front of window 0
}

SpeechStream::~SpeechStream() {
  for (Batch* b : net_->under_way) b->done.wait();
}

bool SpeechStream::collect_oldest(bool block) {
  if (net_->under_way.empty()) return false;
  Batch& b = *net_->under_way.front();
  if (!block && b.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  net_->under_way.pop_front();
  b.done.get();
  probs_.insert(probs_.end(), b.probs.begin(), b.probs.end());
  return true;
}

void SpeechStream::wait() {
  // Every batch is waited for, also when an earlier one failed (its
  // successors fail with it); then the first failure is rethrown.
  std::exception_ptr failure;
  while (!net_->under_way.empty()) {
    try {
      collect_oldest(true);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void SpeechStream::launch_full_batches() {
  const int64_t batch_windows = batch_chunks_ * CHUNK_WINDOWS;
  const int64_t batch_span = CONTEXT + batch_windows * SpeechDetector::WINDOW_SAMPLES;
  std::size_t head = 0;  // pending_ before it has gone to batches
  while (static_cast<int64_t>(pending_.size() - head) >= batch_span) {
    throw_if_cancelled();
    while (collect_oldest(false)) {
    }
    if (net_->under_way.size() == 2) collect_oldest(true);
    Batch& b = net_->under_way.empty() || net_->under_way.front() != &net_->slots[0] ? net_->slots[0] : net_->slots[1];
    // The batch's samples move to its slot; the last CONTEXT of them stay
    // as the context in front of the next batch's first window.
    b.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(head),
                     pending_.begin() + static_cast<std::ptrdiff_t>(head) + batch_span);
    const int64_t base = base_;
    const int64_t b0 = launched_windows_ / CHUNK_WINDOWS;
    b.first_window = launched_windows_;
    b.probs.resize(static_cast<std::size_t>(batch_windows));
    head += static_cast<std::size_t>(batch_span - CONTEXT);
    base_ += batch_windows * SpeechDetector::WINDOW_SAMPLES;
    launched_windows_ += batch_windows;
    const std::shared_future<void> before =
        net_->under_way.empty() ? std::shared_future<void>() : net_->under_way.back()->done;
    // Windows beyond this batch are not read: the total only bounds the
    // batch's last chunk, which is whole here.
    const int64_t b1 = b0 + batch_chunks_, total = b1 * CHUNK_WINDOWS;
    b.done = std::async(std::launch::async, [this, &b, base, b0, b1, total, before] {
               const SpeechDetector::Weights& w = *model_.weights_;
               prepare_batch(w, reader(b.samples, base, -1), b0, b1, total, b.xg, b.scratch);
               if (before.valid()) before.get();
               run_recurrent(w, b.xg, b0, b1, total, net_->h, net_->c, net_->hs, b.probs.data(), b.first_window);
             }).share();
    net_->under_way.push_back(&b);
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
  if (!finished_)
    while (collect_oldest(false)) {
    }
  return probs_.size();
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
    const int64_t chunks = (total + CHUNK_WINDOWS - 1) / CHUNK_WINDOWS;
    const int64_t b0 = launched_windows_ / CHUNK_WINDOWS;
    Batch& b = net_->slots[0];  // no batch is under way
    b.probs.assign(static_cast<std::size_t>(total - launched_windows_), 0.0f);
    const SpeechDetector::Weights& w = *model_.weights_;
    prepare_batch(w, reader(pending_, base_, length), b0, chunks, total, b.xg, b.scratch);
    run_recurrent(w, b.xg, b0, chunks, total, net_->h, net_->c, net_->hs, b.probs.data(), launched_windows_);
    probs_.insert(probs_.end(), b.probs.begin(), b.probs.end());
  }
  pending_.clear();
  pending_.shrink_to_fit();
  for (Batch& b : net_->slots) b = Batch();  // nothing runs again
  return timestamps_from_probabilities(probs_, added_, threshold_, SpeechDetector::SAMPLE_RATE);
}

}  // namespace quorlen
