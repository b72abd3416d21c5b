/*
 * Turns decoded audio into speech regions in milliseconds, either in one call over a whole
 * recording or block by block through a helper thread. In the block form, add() copies each block
 * into a bounded queue; the helper mixes it down, resamples it if needed, feeds the stream and
 * publishes the settled spans under the mutex. finish() joins the helper first and then uses the
 * same resampler and stream from the calling thread. Both forms scale samples with the same
 * divisor and turn sample positions into times with regions_of.
 */
#include "engine/speech/detect.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/base/job_context.h"
#include "engine/speech/speech_detector.h"
#include "engine/speech/speech_stream.h"

namespace quorlen {

namespace {

float width_divisor(int width) {
  if (width != 1 && width != 2 && width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(width));
  return std::ldexp(1.0f, 8 * width - 1);
}

std::vector<SpeechRegion> regions_of(const std::vector<SampleSpan>& spans, int rate) {
  std::vector<SpeechRegion> regions;
  regions.reserve(spans.size());
  for (const auto& s : spans)
    regions.push_back(SpeechRegion{position_to_ms(s.start, rate), position_to_ms(s.end, rate)});
  return regions;
}

}  // namespace

std::vector<SpeechRegion> detect_speech(const SpeechDetection& detection, const DecodedAudio& audio) {
  // One channel at the detection rate; no copy when the audio already is.
  DecodedAudio converted;
  // `source` follows the latest form of the audio. Mixing down comes first, so the resampler has a
  // single channel to work on.
  const DecodedAudio* source = &audio;
  if (audio.channels > 1) {
    converted = to_mono(audio);
    source = &converted;
  }
  if (source->frame_rate != detection.sample_rate) {
    // `source` may already point at `converted`; resample() has returned before the assignment
    // overwrites it.
    converted = resample(*source, detection.sample_rate);
    source = &converted;
  }
  // The SampleBuffer scale, applied while the windows are read.
  const float divisor = width_divisor(source->sample_width);
  const auto spans = detection.model->speech_timestamps(source->samples.data(), source->samples.size(), divisor,
                                                        detection.threshold, detection.sample_rate);
  // The spans count samples at the detection rate, not at the rate of `audio`, so that is the rate
  // to convert with: position 8000 at 16000 Hz is 500 ms.
  return regions_of(spans, detection.sample_rate);
}

// The blocks wait in a queue (their storage used again once worked
// through); the helper mixes each down, resamples it and hands it to the
// speech model, then publishes what is settled whenever the model has got
// further.
struct SpeechRegionStream::State {
  static constexpr std::size_t MAX_QUEUED = 8;  // blocks waiting for the helper

  explicit State(const SpeechDetection& d) : stream(*d.model, d.threshold) {}

  // The format of the first block, checked on the adding thread.
  bool started = false;
  int rate = 0, width = 0, channels = 0;
  // Set before the helper starts and left alone afterwards, so work() reads it without the mutex.
  float divisor = 1.0f;
  // Belongs to the calling thread; `ended` is what tells the helper to stop.
  bool finished = false;

  // The helper's until it is joined.
  SpeechStream stream;
  std::optional<BlockResampler> resampler;  // when the recording is not at 16 kHz
  DecodedAudio mono;
  std::vector<int32_t> at_rate;
  std::size_t published = 0;  // the stream's ready windows as last published

  // Guards the members below except `helper`. finish() reads `failure` and empties `spare` without
  // it, but only after the join.
  std::mutex mutex;
  std::condition_variable ready, room;
  std::deque<DecodedAudio> queue;
  std::vector<DecodedAudio> spare;
  bool ended = false;
  // Once set it stays set: the helper has gone, and add() and finish() rethrow it.
  std::exception_ptr failure;
  std::size_t progress = 0;
  Settled settled;
  std::thread helper;

  // Runs on the helper without the mutex, which is taken only to publish, so add() can queue
  // blocks while the model works.
  void work(const DecodedAudio& block) {
    const DecodedAudio* source = &block;
    if (block.channels > 1) {
      mono = to_mono(block);
      source = &mono;
    }
    if (resampler) {
      at_rate.clear();
      resampler->add(source->samples.data(), source->samples.size(), at_rate);
      stream.add(at_rate.data(), at_rate.size(), divisor);
    } else {
      stream.add(source->samples.data(), source->samples.size(), divisor);
    }
    const std::size_t windows = stream.ready_windows();
    // A block that completes no new batch of windows leaves the settled spans as they were, so
    // there is nothing to publish.
    if (windows == published) return;
    published = windows;
    const SettledSpans spans = stream.settled();
    Settled now{regions_of(spans.spans, SpeechDetector::SAMPLE_RATE),
                position_to_ms(spans.frontier, SpeechDetector::SAMPLE_RATE)};
    // Both values change under one lock: a caller that sees the new progress then gets regions at
    // least that recent.
    std::lock_guard<std::mutex> lock(mutex);
    progress = windows;
    settled = std::move(now);
  }

  void run() {
    for (;;) {
      DecodedAudio block;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !queue.empty() || ended; });
        // The wait ends with an empty queue only when `ended` is set, so blocks queued before the
        // end are still worked through.
        if (queue.empty()) return;
        block = std::move(queue.front());
        queue.pop_front();
      }
      room.notify_one();
      try {
        work(block);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::current_exception();
        // Nobody will take these blocks now. Clearing them and waking add() lets a caller blocked
        // on a full queue see the failure.
        queue.clear();
        room.notify_all();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      // Hands the block's sample storage back for add() to fill again; the cap bounds the memory
      // kept.
      if (spare.size() < MAX_QUEUED) spare.push_back(std::move(block));
    }
  }

  // Lets the helper work through what is queued (or drops it) and joins it.
  void stop(bool drop) {
    {
      // Setting `ended` under the mutex keeps the helper from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      if (drop) queue.clear();
    }
    ready.notify_one();
    // Not joinable when no block ever came or when finish() has already joined it, so the
    // destructor may call stop() again.
    if (helper.joinable()) helper.join();
  }
};

SpeechRegionStream::SpeechRegionStream(const SpeechDetection& detection) {
  if (detection.sample_rate != SpeechDetector::SAMPLE_RATE)
    throw std::invalid_argument("speech detection over blocks runs at 16000 Hz, not " +
                                std::to_string(detection.sample_rate) + " Hz");
  state_ = std::make_unique<State>(detection);
}

// Drops the waiting blocks, but still waits for the one being worked on, since the helper uses
// State until it returns.
SpeechRegionStream::~SpeechRegionStream() { state_->stop(/*drop=*/true); }

void SpeechRegionStream::add(const DecodedAudio& block) {
  State& st = *state_;
  if (st.finished) throw std::logic_error("speech detection over blocks: a block added after the end");
  if (!st.started) {
    // Throws on a bad width before anything is stored, so the stream remains unstarted.
    st.divisor = width_divisor(block.sample_width);
    st.rate = block.frame_rate;
    st.width = block.sample_width;
    st.channels = block.channels;
    if (st.rate != SpeechDetector::SAMPLE_RATE) st.resampler.emplace(1, st.rate, SpeechDetector::SAMPLE_RATE);
    st.started = true;
    // The lambda's reference stays valid because State lives on the heap and the helper is joined
    // before it is destroyed.
    st.helper = std::thread(within_current_job([&st] { st.run(); }));
  } else if (block.frame_rate != st.rate || block.sample_width != st.width || block.channels != st.channels) {
    throw std::invalid_argument("speech detection over blocks: the format changed within the recording");
  }
  DecodedAudio copy;
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    // Holds the caller back while eight blocks wait, which bounds memory when audio arrives faster
    // than the model runs.
    st.room.wait(lock, [&] { return st.queue.size() < State::MAX_QUEUED || st.failure; });
    if (st.failure) std::rethrow_exception(st.failure);
    if (!st.spare.empty()) {
      copy = std::move(st.spare.back());
      st.spare.pop_back();
    }
  }
  copy.frame_rate = block.frame_rate;
  copy.sample_width = block.sample_width;
  copy.channels = block.channels;
  // Copies outside the lock; assign() reuses the capacity of a spare block.
  copy.samples.assign(block.samples.begin(), block.samples.end());
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // The helper may have failed during the copy, and a block queued now would never be taken.
    if (st.failure) std::rethrow_exception(st.failure);
    st.queue.push_back(std::move(copy));
  }
  st.ready.notify_one();
}

SpeechRegionStream::Settled SpeechRegionStream::settled() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->settled;
}

std::size_t SpeechRegionStream::progress() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->progress;
}

std::vector<SpeechRegion> SpeechRegionStream::finish() {
  State& st = *state_;
  if (st.finished) throw std::logic_error("speech detection over blocks: finish() called twice");
  st.finished = true;
  // After this join the stream, the resampler and `at_rate` belong to the calling thread.
  st.stop(/*drop=*/false);
  std::vector<DecodedAudio>().swap(st.spare);  // no block comes again
  if (st.failure) std::rethrow_exception(st.failure);
  if (st.resampler) {
    st.at_rate.clear();
    // Flushes what the resampler still holds back; the stream needs these last samples before its
    // own finish().
    st.resampler->finish(st.at_rate);
    st.stream.add(st.at_rate.data(), st.at_rate.size(), st.divisor);
  }
  return regions_of(st.stream.finish(), SpeechDetector::SAMPLE_RATE);
}

}  // namespace quorlen
