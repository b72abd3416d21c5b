// The content-aware processing chain: measure the input's noise floor and
// speech loudness, stage the gain, run the filter chain in ffmpeg, and
// deliver 48 kHz 24-bit PCM under a true-peak ceiling.
//
// Transport: no file lies between the engine and ffmpeg. The staged input
// goes to ffmpeg's standard input as a 32-bit float WAV stream (its length
// stated in the header), and the filter output comes back on its standard
// output as raw 32-bit floats, while it runs. The run is two ffmpeg
// processes joined by a pipe (filter_run_commands), their output the same
// as one process running the whole chain.
//
// Resolution: the staged input and the filter run's output are 32-bit
// floats, neither clipped nor rounded; the only rounding is the final one
// to 24 bits (delivery.h).
//
// Alignment: the noise reducer delivers its output late by a delay that
// depends on the rate (noise_reducer_delay_frames); the staged input
// carries that many frames of silence after the input (and more, up to a
// whole leveller frame: filter_run_padding_frames), as many frames are
// dropped from the start of the filter output and the rest from its end, so
// the result lines up with the input frame for frame and keeps its whole
// length.
//
// Memory: the input is held at its source's width (CompactAudio: 8- and
// 16-bit sources as 16-bit integers, 24-bit ones in three bytes, wider ones
// as 32-bit), and its speech and pauses as runs of frames. The 32-bit
// integers go to a private file without a name (SampleFile, where the
// filter output's store goes; in memory where no directory takes one),
// read in place through a mapping: each pass over them gives back the pages
// it has read as it goes, so that only those being read stay in memory.
// While the staged input is sent, the pages of the input's integers already
// sent go back to the system (nothing else reads them by then). The filter output is not
// held in memory: it goes to a private file without a name (FrameStore: in
// the output's directory, else the system's temporary directory, else in
// memory), and only a window of it stays here while it arrives, for the two
// readers that work on it then (the speech meter and the envelope's block
// maxima). Everything after reads it back in blocks:
// the envelope, the resampling to 48 kHz (a few pieces at a time, into a
// second such file), the loudness rounds, the QC meter, the writer and the
// report. Besides, only the largest true-peak envelope value of each block
// of frames and, where the limiter acts, its gain curve are held. Output at
// 48 kHz is not resampled, and the envelope's block maxima are worked out
// while it arrives.
//
// Threads: speech is detected while the input is decoded (the detector's
// network running on threads of its own) and, where the channel step leaves
// the input as it is, the speech loudness metered there as the detector
// settles regions; the noise floor is measured on a second thread while the
// rest of the speech loudness is measured here, and the filter output's
// loudness on a metering thread while it is decoded; each helper only reads
// what it is given and is joined before its result is used (also when the
// other side throws), so the results and the order of progress texts are
// those of a sequential run.
#include "engine/chains/voice_chain.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/clipping.h"
#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/base/number_text.h"
#include "engine/base/process_runner.h"
#include "engine/base/release_pages.h"
#include "engine/chains/channel_mode.h"
#include "engine/chains/delivery.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/delivery_report.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/loudness/true_peak.h"
#include "engine/speech/detect.h"
#include "engine/speech/regions.h"
#include "engine/speech/speech_detector.h"

namespace quorlen {
namespace {

constexpr int OUTPUT_RATE = 48000;  // Hz, of the delivered file
constexpr int DELIVERED_BITS = 24;  // bits per sample of the delivered file
// Peak mode on a file without speech: the most gain given (dB), so that
// room tone or hum is not raised to full scale.
constexpr double NO_SPEECH_PEAK_GAIN_CAP_DB = 40.0;
// Decoded frames handed to the streaming speech detector at a time.
constexpr std::size_t DETECTION_BLOCK_FRAMES = 1 << 16;

// Whether `mode` reduces each frame's channels on their own (no measurement
// of the whole recording), so that it may be applied block by block.
bool per_frame_channel_mode(const std::string& mode) {
  return mode == "keep" || mode == "mono" || mode == "left" || mode == "right";
}

float gain_factor(double gain_db) { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

// The staged input as a float WAV stream: `audio` times `factor`, followed
// by `silence` frames of silence, handed out piece by piece (fill). With
// `figures`, the input's frames (before the factor) go to it as they are
// handed out. The pages of the input's samples already handed out are
// released as it goes (release_pages; those of a file mapping as
// PcmView::release): `audio` must be read by nobody else meanwhile and not
// at all after the stream.
class StagedStream {
 public:
  StagedStream(const PcmView& audio, float factor, std::size_t silence, LoudnessStatsStream* figures = nullptr)
      : audio_(audio),
        figures_(figures),
        factor_(factor),
        inv_(std::ldexp(1.0f, -(8 * audio.sample_width - 1))),  // a power of two: exact
        c_(static_cast<std::size_t>(audio.channels)),
        n_(audio.frame_count()),
        total_(n_ + silence),
        header_(wav_header(WavEncoding::float32, audio.channels, audio.frame_rate, total_, {}, "ffmpeg's input")) {}

  // Fills up to `capacity` bytes of `out`; 0 at the end.
  std::size_t fill(char* out, std::size_t capacity) {
    std::size_t used = 0;
    if (header_at_ < header_.size()) {
      used = std::min(capacity, header_.size() - header_at_);
      std::memcpy(out, header_.data() + header_at_, used);
      header_at_ += used;
    }
    const std::size_t frame_bytes = c_ * sizeof(float);
    const std::size_t count = std::min((capacity - used) / frame_bytes, total_ - frame_);
    if (count == 0) return used;
    block_.resize(count * c_);
    const std::size_t speech = frame_ < n_ ? std::min(count, n_ - frame_) : 0;
    audio_.visit([&](const auto* samples) {
      const auto* s = samples + frame_ * c_;
      for (std::size_t i = 0; i < speech * c_; ++i) block_[i] = static_cast<float>(s[i]) * inv_;
    });
    if (figures_ && speech > 0) figures_->add(block_.data(), speech);
    for (std::size_t i = 0; i < speech * c_; ++i) block_[i] *= factor_;
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(speech * c_), block_.end(), 0.0f);
    std::memcpy(out + used, block_.data(), count * frame_bytes);
    frame_ += count;
    const std::size_t upto = std::min(frame_, n_) * c_;
    if (!audio_.mapped) {
      audio_.visit(
          [&](const auto* samples) { release_pages(samples + released_, (upto - released_) * sizeof(*samples)); });
      released_ = upto;
    } else if ((upto - released_) * sizeof(int32_t) >= MAPPED_RELEASE_BYTES || upto == n_ * c_) {
      // A file's pages go back a few MiB at a time: each release also
      // takes the block being read, which the next piece brings in again.
      audio_.release(released_ / c_, upto / c_);
      released_ = upto;
    }
    return used + count * frame_bytes;
  }

 private:
  static constexpr std::size_t MAPPED_RELEASE_BYTES = std::size_t{8} << 20;

  const PcmView audio_;
  LoudnessStatsStream* const figures_;
  const float factor_, inv_;
  const std::size_t c_, n_, total_;
  const std::string header_;
  std::size_t header_at_ = 0, frame_ = 0, released_ = 0;
  std::vector<float> block_;
};

// The filter output as it arrives on ffmpeg's standard output (raw floats,
// interleaved): the first `skip` frames are dropped, the next `keep` frames
// appended to `store` as they come whole, anything beyond only counted.
// Only a window of the kept frames stays in memory: those from the first
// one still wanted (release_before) to the last received; its storage is
// reused as it moves on.
class FilterOutput {
 public:
  FilterOutput(FrameStore& store, std::size_t skip, std::size_t keep)
      : store_(store),
        frame_bytes_(static_cast<std::size_t>(store.channels()) * sizeof(float)),
        skip_bytes_(skip * frame_bytes_),
        keep_bytes_(keep * frame_bytes_) {}

  void take(const char* data, std::size_t size) {
    const std::size_t at = received_;
    received_ += size;
    std::size_t from = at < skip_bytes_ ? std::min(size, skip_bytes_ - at) : 0;
    const std::size_t room = keep_bytes_ - kept_bytes_;
    const std::size_t n = std::min(size - from, room);
    if (n == 0) return;
    // Whole floats and a possibly unfinished last one, completed by the
    // next piece.
    const std::size_t held = window_bytes_;
    window_.resize((held + n + sizeof(float) - 1) / sizeof(float));
    std::memcpy(reinterpret_cast<char*>(window_.data()) + held, data + from, n);
    window_bytes_ += n;
    const std::size_t whole_before = kept_bytes_ / frame_bytes_;
    kept_bytes_ += n;
    const std::size_t whole_now = kept_bytes_ / frame_bytes_;
    if (whole_now > whole_before)
      store_.append(window_.data() + (whole_before - first_) * static_cast<std::size_t>(store_.channels()),
                    whole_now - whole_before);
  }

  // Frames received whole, and frames whose every sample is kept.
  std::size_t frames_received() const { return received_ / frame_bytes_; }
  bool whole_frames() const { return received_ % frame_bytes_ == 0; }
  std::size_t frames_kept() const { return kept_bytes_ / frame_bytes_; }
  // The window: frames [window_first(), frames_kept()), interleaved.
  const float* window() const { return window_.data(); }
  std::size_t window_first() const { return first_; }

  // The kept frames before `frame` are not read from the window again.
  void release_before(std::size_t frame) {
    frame = std::min(frame, frames_kept());
    if (frame <= first_) return;
    const std::size_t drop = (frame - first_) * frame_bytes_;
    char* bytes = reinterpret_cast<char*>(window_.data());
    std::memmove(bytes, bytes + drop, window_bytes_ - drop);
    window_bytes_ -= drop;
    window_.resize((window_bytes_ + sizeof(float) - 1) / sizeof(float));  // the capacity stays for reuse
    first_ = frame;
  }

 private:
  FrameStore& store_;
  const std::size_t frame_bytes_, skip_bytes_, keep_bytes_;
  std::size_t received_ = 0, kept_bytes_ = 0;
  std::vector<float> window_;     // kept frames from first_ on, and an unfinished last one
  std::size_t window_bytes_ = 0;  // bytes of window_ received
  std::size_t first_ = 0;         // the kept frame window_ starts at
};

// Speech loudness (LUFS) of the frames of `audio` in `runs` (a mask's
// runs), metered block by block from the integers (the rules of
// buffer_loudness).
double masked_loudness(const PcmView& audio, const FrameRuns& runs) {
  LoudnessMeter meter(std::max(audio.channels, 1), audio.frame_rate);
  for_each_masked_block(audio, runs, [&](const float* frames, std::size_t n) { meter.add(frames, n); });
  return meter.integrated();
}

// A loudness meter working on a helper thread: blocks of frames queue up
// and are metered in the order given. At most MAX_QUEUED_VALUES floats wait;
// add() waits for room beyond that. One thread at a time calls add() and
// integrated().
class QueuedLoudnessMeter {
 public:
  QueuedLoudnessMeter(int channels, int frame_rate)
      : meter_(channels, frame_rate), c_(static_cast<std::size_t>(channels)), worker_([this] { run(); }) {}
  QueuedLoudnessMeter(const QueuedLoudnessMeter&) = delete;
  QueuedLoudnessMeter& operator=(const QueuedLoudnessMeter&) = delete;
  ~QueuedLoudnessMeter() { stop(/*drop=*/true); }

  // A buffer for the next block: a metered block's storage where one is
  // free, so that its pages are not faulted in again.
  std::vector<float> spare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<float> block = std::move(spare_.back());
    spare_.pop_back();
    block.clear();
    return block;
  }
  // Queues whole frames (frame-major); rethrows a failure of the meter.
  void add(std::vector<float> block) {
    if (block.empty()) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [&] { return queued_ + block.size() <= MAX_QUEUED_VALUES || queue_.empty() || failure_; });
      if (failure_) std::rethrow_exception(failure_);
      queued_ += block.size();
      queue_.push_back(std::move(block));
    }
    ready_.notify_one();
  }
  // Waits until every block is metered: the gated loudness (LUFS) of them
  // all, as LoudnessMeter::integrated. Rethrows a failure of the meter.
  double integrated() {
    stop(/*drop=*/false);
    std::vector<std::vector<float>>().swap(spare_);  // no block comes again
    if (failure_) std::rethrow_exception(failure_);
    return meter_.integrated();
  }

 private:
  static constexpr std::size_t MAX_QUEUED_VALUES = std::size_t{2} << 20;  // 8 MB of floats

  void run() {
    for (;;) {
      std::vector<float> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        meter_.add(block.data(), block.size() / c_);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
        queue_.clear();
        queued_ = 0;
        room_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ -= block.size();
        if (spare_.size() < MAX_SPARE) spare_.push_back(std::move(block));
      }
      room_.notify_all();
    }
  }

  void stop(bool drop) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      if (drop) {
        queue_.clear();
        queued_ = 0;
      }
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  static constexpr std::size_t MAX_SPARE = 4;
  LoudnessMeter meter_;  // the helper's until it is joined
  const std::size_t c_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<float>> queue_;
  std::vector<std::vector<float>> spare_;
  std::size_t queued_ = 0;  // floats in queue_
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread worker_;  // last: starts once everything above is made
};

// The speech loudness of the input, metered while speech is detected: the
// frames of each region the detector has settled go to the meter once they
// are decoded, the rest when the regions are final. The frames are those
// regions_to_mask marks and reach the meter in the same order as in
// masked_loudness, whose figure this is (the meter's result does not depend
// on how the frames are cut). The caller's thread converts the frames into
// blocks of floats; the meter runs on a helper thread behind it, so that the
// decoding does not wait for it.
class SettlingSpeechMeter {
 public:
  SettlingSpeechMeter(int channels, int frame_rate, int sample_width)
      : meter_(std::max(channels, 1), frame_rate),
        c_(static_cast<std::size_t>(std::max(channels, 1))),
        rate_(frame_rate),
        inv_(std::ldexp(1.0f, -(8 * sample_width - 1))) {}

  // `audio`: the frames decoded so far; `settled`: the regions settled so
  // far, in time order, a prefix of the final ones.
  void take(const PcmView& audio, const std::vector<SpeechRegion>& settled) { meter(audio, settled, false); }

  // The speech loudness of the whole `audio` under the final `regions`.
  double finish(const PcmView& audio, const std::vector<SpeechRegion>& regions) {
    if (regions.size() < taken_.size() || !std::equal(taken_.begin(), taken_.end(), regions.begin()))
      return masked_loudness(audio, regions_to_runs(regions, audio.frame_count(), audio.frame_rate));
    meter(audio, regions, true);
    meter_.add(std::move(filling_));
    return meter_.integrated();
  }

 private:
  // The frame index of `ms` as regions_to_mask takes it, before its clamp
  // to the end of the audio.
  double frame_of(int64_t ms) const { return std::max(0.0, std::trunc(static_cast<double>(ms) / 1000.0 * rate_)); }

  void meter(const PcmView& audio, const std::vector<SpeechRegion>& regions, bool whole) {
    const double n = static_cast<double>(audio.frame_count());
    for (std::size_t i = taken_.size(); i < regions.size(); ++i) {
      const double end = frame_of(regions[i].end_ms);
      if (!whole && end > n) return;  // not all decoded yet
      const auto a = static_cast<std::size_t>(std::min(n, frame_of(regions[i].start_ms)));
      const auto b = static_cast<std::size_t>(std::min(n, end));
      for (std::size_t f0 = std::max(a, next_); f0 < b;) {
        const std::size_t count = std::min(BLOCK_FRAMES - filling_.size() / c_, b - f0);
        const std::size_t at = filling_.size();
        filling_.resize(at + count * c_);
        audio.visit([&](const auto* samples) {
          const auto* s = samples + f0 * c_;
          for (std::size_t k = 0; k < count * c_; ++k) filling_[at + k] = static_cast<float>(s[k]) * inv_;
        });
        audio.release(f0, f0 + count);
        if (filling_.size() == BLOCK_FRAMES * c_) {
          meter_.add(std::move(filling_));
          filling_ = meter_.spare();
        }
        f0 += count;
      }
      if (b > a) next_ = std::max(next_, b);
      taken_.push_back(regions[i]);
    }
  }

  static constexpr std::size_t BLOCK_FRAMES = 1 << 16;
  QueuedLoudnessMeter meter_;
  const std::size_t c_;
  const int rate_;
  const float inv_;
  std::vector<SpeechRegion> taken_;  // the regions metered so far
  std::size_t next_ = 0;             // frames before it are metered or not speech
  std::vector<float> filling_;       // converted, not yet queued
};

// Meters the speech frames of audio while it arrives: the receiving thread
// (take) copies each newly arrived stretch of speech frames and hands full
// blocks to a QueuedLoudnessMeter. The result equals the masked loudness of
// the whole audio of `frames` frames under the mask whose runs are `runs`.
class ConcurrentSpeechMeter {
 public:
  ConcurrentSpeechMeter(FrameRuns runs, std::size_t frames, int channels, int frame_rate)
      : mask_size_(frames), runs_(std::move(runs)), channels_(std::max(channels, 1)), meter_(channels_, frame_rate) {
    pending_.reserve(BLOCK_VALUES);  // pending_ belongs to the receiving thread alone
  }

  // On the receiving thread: `window` holds frames [window_first, frames)
  // (interleaved) of those received, more than at the last call, with
  // window_first at most needed_from(). Rethrows a failure of the meter.
  void take(const float* window, std::size_t window_first, std::size_t frames) {
    const std::size_t n = std::min(frames, mask_size_);
    const std::size_t c = static_cast<std::size_t>(channels_);
    while (run_ < runs_.size()) {
      const auto [first, second] = runs_[run_];
      const std::size_t start = std::max(first, next_frame_);
      if (start >= n) break;
      const std::size_t end = std::min(second, n);
      for (std::size_t i = start * c; i < end * c; ++i) {
        pending_.push_back(window[i - window_first * c]);
        if (pending_.size() == BLOCK_VALUES) hand_over();
      }
      next_frame_ = end;
      if (end < second) break;
      ++run_;
    }
  }

  // The first frame take() reads again: the frames before it are not
  // needed.
  std::size_t needed_from() const {
    return run_ < runs_.size() ? std::max(runs_[run_].first, next_frame_) : static_cast<std::size_t>(-1);
  }

  // At the end: the speech loudness of the `frames` frames received.
  double finish(std::size_t frames) {
    if (frames != mask_size_)
      throw std::invalid_argument("mask of " + std::to_string(mask_size_) + " entries for audio of " +
                                  std::to_string(frames) + " frames");
    if (!pending_.empty()) hand_over();
    return meter_.integrated();
  }

 private:
  static constexpr std::size_t BLOCK_VALUES = 1 << 15;

  void hand_over() {
    meter_.add(std::move(pending_));
    pending_ = meter_.spare();
    pending_.reserve(BLOCK_VALUES);
  }

  const std::size_t mask_size_;
  const FrameRuns runs_;
  const int channels_;
  QueuedLoudnessMeter meter_;
  std::size_t run_ = 0, next_frame_ = 0;
  std::vector<float> pending_;
};

// The speech regions of the whole of `audio`, as detect_speech gives them
// for its DecodedAudio form. At the streaming detector's rate the frames go
// to it block by block (the same regions however the audio is cut), so that
// no 32-bit copy of the input is made.
std::vector<SpeechRegion> detect_held_speech(const SpeechDetection& speech, CompactAudio& audio) {
  if (speech.sample_rate != SpeechDetector::SAMPLE_RATE) {
    DecodedAudio whole;
    whole.frame_rate = audio.frame_rate;
    whole.sample_width = audio.sample_width;
    whole.channels = audio.channels;
    if (audio.storage() == CompactAudio::Storage::int32 && !audio.file) {
      // Lent for the detection and given back, also when it throws.
      whole.samples.swap(audio.wide);
      struct GiveBack {
        DecodedAudio& from;
        std::vector<int32_t>& to;
        ~GiveBack() { to.swap(from.samples); }
      } give_back{whole, audio.wide};
      return detect_speech(speech, whole);
    }
    const PcmView view = audio.view();
    view.visit([&](const auto* samples) { whole.samples.assign(samples, samples + audio.sample_count()); });
    view.release(0, view.frames);
    return detect_speech(speech, whole);
  }
  SpeechRegionStream detector(speech);
  const PcmView view = audio.view();
  const std::size_t c = static_cast<std::size_t>(std::max(view.channels, 1));
  DecodedAudio block;
  block.frame_rate = view.frame_rate;
  block.sample_width = view.sample_width;
  block.channels = view.channels;
  for (std::size_t f0 = 0; f0 < view.frames; f0 += DETECTION_BLOCK_FRAMES) {
    const std::size_t upto = std::min(view.frames, f0 + DETECTION_BLOCK_FRAMES);
    view.visit([&](const auto* samples) { block.samples.assign(samples + f0 * c, samples + upto * c); });
    view.release(f0, upto);
    detector.add(block);
  }
  return detector.finish();
}

}  // namespace

ProcessResult process_voice(const SpeechDetection& speech, const std::string& input_path,
                            const std::string& output_path, double nr_amount, double comp_amount,
                            double eq_deess_amount, double target_lufs, const std::string& target_mode,
                            const StageCallback& on_stage, const DeliveryOptions& delivery) {
  // 1. Controls.
  const ChainControls controls =
      clamp_chain_controls(nr_amount, comp_amount, eq_deess_amount, target_lufs, target_mode);
  const bool programme = is_programme_measure(delivery.target_measure);
  const double ceiling_dbtp = delivery_ceiling_dbtp(controls, delivery.true_peak_dbtp);
  if (delivery.rule && !find_delivery_rule(*delivery.rule))
    throw std::invalid_argument("unknown delivery rule '" + *delivery.rule + "'");
  ProcessResult result;
  result.output_path = output_path;

  // 2. Decode.
  report_stage(on_stage, "Загрузка аудио…");
  // Where each frame's channels are reduced on their own, speech is
  // detected while the file is decoded: the decoded frames go to the
  // streaming detector in blocks, with the channel mode applied to each.
  // A container that states no length may hold more than is accepted, which
  // only decoding finds out: such a file is decoded first and detected
  // after, so that its refusal costs no detection or metering.
  std::optional<SpeechRegionStream> detector;
  if (speech.sample_rate == SpeechDetector::SAMPLE_RATE && per_frame_channel_mode(delivery.channels) &&
      declared_audio_frames(input_path) > 0)
    detector.emplace(speech);
  // Where the channel step leaves the audio as it is, the speech loudness is
  // metered as the detector settles regions.
  std::optional<SettlingSpeechMeter> speech_meter;
  // The input at its source's width: 8- and 16-bit sources in half the
  // memory of 32-bit integers, 24-bit ones in three quarters, wider ones in
  // a private file (where a directory takes one) read in place, every
  // reader below taking the same values.
  const std::vector<std::filesystem::path> store_dirs =
      delivery.store_directories.empty()
          ? frame_store_directories(output_path)
          : std::vector<std::filesystem::path>(delivery.store_directories.begin(), delivery.store_directories.end());
  CompactAudio audio;
  audio.file_directories = store_dirs;
  {
    DecodedAudio block;
    std::size_t fed = 0;  // frames handed to the detector
    std::size_t progress = 0;
    auto feed = [&](const CompactAudio& so_far, std::size_t upto) {
      const PcmView view = so_far.view();
      const std::size_t c = static_cast<std::size_t>(view.channels);
      block.frame_rate = view.frame_rate;
      block.sample_width = view.sample_width;
      block.channels = view.channels;
      view.visit([&](const auto* samples) { block.samples.assign(samples + fed * c, samples + upto * c); });
      view.release(fed, upto);
      if (fed == 0 && (delivery.channels == "keep" || view.channels == 1))
        speech_meter.emplace(view.channels, view.frame_rate, view.sample_width);
      apply_channel_mode(block, delivery.channels);
      detector->add(block);
      fed = upto;
      if (speech_meter && detector->progress() != progress) {
        progress = detector->progress();
        speech_meter->take(view, detector->settled().regions);
      }
    };
    CompactDecodeProgress on_frames;
    if (detector)
      on_frames = [&](const CompactAudio& so_far) {
        if (so_far.frame_count() >= fed + DETECTION_BLOCK_FRAMES) feed(so_far, so_far.frame_count());
      };
    decode_audio_file_compact(input_path, audio, on_frames);
    if (detector && audio.frame_count() > fed) feed(audio, audio.frame_count());
  }
  const std::size_t clipped = count_clipped_samples(audio.view());
  apply_channel_mode(audio, delivery.channels);
  const int input_rate = audio.frame_rate;
  const int input_channels = audio.channels;
  const std::size_t n_frames = audio.frame_count();
  if (clipped > 0)
    result.warnings.push_back("Во входном файле есть клиппинг (отсчётов на пределе шкалы: " + std::to_string(clipped) +
                              ")");

  // The input's figures for the report are needed only at the end: they are
  // metered from the staged input's frames as they go to the filter run, on
  // the meters' own threads (the figures of the whole input, bit for bit),
  // so that neither the decoding nor the filter run waits for them. Their
  // speech loudness is that of step 5 (the same frames through the same
  // meter), except where the file's floats are measured in place of the
  // integers: those figures are measured whole on a helper thread with the
  // speech mask once it is known (a future of std::async waits for its
  // thread when destroyed, so an early exit joins it too; the helper works
  // for this job, so a cancellation stops it at its next block rather than
  // at its end).
  const bool figures_from_floats = delivery.channels == "keep" && source_floats_may_be_measured(audio.view());
  std::future<LoudnessStats> input_stats;

  // 3. Speech detection. The speech frames are kept as runs (a few per
  // phrase), not as one flag per frame.
  report_stage(on_stage, "Определение речи (VAD)…");
  const std::vector<SpeechRegion> regions = detector ? detector->finish() : detect_held_speech(speech, audio);
  detector.reset();
  FrameRuns speech_runs = regions_to_runs(regions, n_frames, input_rate);
  if (figures_from_floats)
    input_stats = std::async(std::launch::async, within_current_job([&] {
                               const SpeechMask mask = regions_to_mask(regions, n_frames, input_rate);
                               return measure_source_loudness_stats(audio.view(), input_path, &mask, store_dirs);
                             }));
  const FrameRuns pause_runs = complement_runs(speech_runs, n_frames);

  // 4. Noise floor of the pauses (dBFS; -60 without pauses), measured on a
  // second thread while the speech loudness of step 5 is measured here.
  report_stage(on_stage, "Анализ шумового пола…");
  std::future<double> noise_floor =
      std::async(std::launch::async, within_current_job([&] {
                   return masked_rms_level_db(audio.view(), pause_runs, /*channels_first=*/true);
                 }));

  // 5. Speech loudness and pre-gain to the staging loudness.
  report_stage(on_stage, "Предварительная нормализация (gain staging)…");
  // (A future of std::async waits for its thread when destroyed, so the
  // helper is joined on an early exit too.)
  const double measured_lufs =
      speech_meter ? speech_meter->finish(audio.view(), regions) : masked_loudness(audio.view(), speech_runs);
  speech_meter.reset();
  const double noise_floor_db = noise_floor.get();
  const bool speech_found = std::isfinite(measured_lufs);
  const double pre_gain_db = speech_found ? STAGING_LUFS - measured_lufs : 0.0;

  // 6.-10. Filter run, aligned by the noise reducer's delay.
  report_stage(on_stage, "Шумоподавление, компрессия, EQ (ffmpeg)…");
  const VoiceFilterStages filter_stages = voice_filter_stages(noise_floor_db, pre_gain_db, controls.nr_amount,
                                                              controls.comp_amount, controls.eq_deess_amount);
  const std::size_t delay = static_cast<std::size_t>(noise_reducer_delay_frames(input_rate));
  const std::size_t padding = filter_run_padding_frames(n_frames, input_rate, controls.comp_amount * 100.0);
  double post_lufs = 0.0;  // LUFS mode: loudness of the filter output
  // The filter output, held in a private file (in memory where no directory
  // takes one) and read back in blocks by the delivery.
  std::optional<FrameStore> processed(std::in_place, input_channels, input_rate, store_dirs, n_frames);
  // The helper measuring the file's floats is done before the input's pages
  // go back, so that the input and the filter output are never both held
  // whole, however the threads are timed; the staged stream's meters take
  // copies of its frames as they go.
  LoudnessStats input_figures{};
  std::optional<LoudnessStatsStream> figures_stream;
  if (figures_from_floats)
    input_figures = input_stats.get();
  else
    figures_stream.emplace(input_channels, input_rate);
  // At the delivered rate the filter output is delivered as it comes: the
  // maxima of its true-peak envelope are worked out while it arrives.
  const bool resampled = input_rate != OUTPUT_RATE;
  std::vector<float> envelope_maxima;
  {
    StagedStream staged(audio.view(), gain_factor(pre_gain_db), padding, figures_stream ? &*figures_stream : nullptr);
    FilterOutput output(*processed, delay, n_frames);
    // In LUFS mode the output's speech (or whole programme) is metered
    // while it arrives.
    std::optional<ConcurrentSpeechMeter> meter;
    if (!controls.peak_mode)
      meter.emplace(programme ? (n_frames > 0 ? FrameRuns{{0, n_frames}} : FrameRuns{}) : std::move(speech_runs),
                    n_frames, input_channels, input_rate);
    RunOptions run;
    run.expected_duration_s = static_cast<double>(n_frames) / input_rate;
    run.write_input = [&](char* buffer, std::size_t capacity) { return staged.fill(buffer, capacity); };
    run.read_output = [&](const char* data, std::size_t size) {
      output.take(data, size);
      const std::size_t kept = output.frames_kept();
      std::size_t needed = kept;
      if (meter) {
        meter->take(output.window(), output.window_first(), kept);
        needed = std::min(needed, meter->needed_from());
      }
      if (!resampled) {
        settled_block_maxima(output.window(), output.window_first(), input_channels, kept, envelope_maxima);
        needed = std::min(needed, settled_block_maxima_reads_from(envelope_maxima.size()));
      }
      output.release_before(needed);
    };
    run_pipeline(filter_run_commands(filter_stages), run);
    audio.release();  // the input's integers are not needed again
    if (!output.whole_frames() || output.frames_received() != n_frames + padding)
      throw std::runtime_error("the filter run gave " + std::to_string(output.frames_received()) + " frames for " +
                               std::to_string(n_frames + padding));
    processed->finish();
    if (meter) post_lufs = meter->finish(n_frames);
  }
  if (figures_stream) {
    input_figures = figures_stream->finish();
    input_figures.speech_lufs = measured_lufs;
    figures_stream.reset();
  }

  // 11. Post-gain to the target. Peak mode measures the true peak of the
  // 48 kHz signal that is delivered; LUFS mode the loudness at the input's
  // rate, as the filter output came.
  std::optional<FrameStore> resampled_output;  // the filter output at 48 kHz, where it came at another rate
  const FrameStore* delivered_rate = nullptr;
  std::optional<BlockEnvelope> envelope;  // of *delivered_rate, which stays put from then on
  auto to_output_rate = [&] {
    if (resampled) {
      // Resampled a few pieces at a time from one store into the other.
      resampled_output.emplace(input_channels, OUTPUT_RATE, store_dirs,
                               n_frames / static_cast<std::size_t>(input_rate) * OUTPUT_RATE + OUTPUT_RATE);
      resample_frames(*processed, OUTPUT_RATE,
                      [&](const float* frames, std::size_t count) { resampled_output->append(frames, count); });
      resampled_output->finish();
      processed.reset();
      delivered_rate = &*resampled_output;
      envelope.emplace(*delivered_rate);
    } else {
      delivered_rate = &*processed;  // the frames the maxima were worked out on
      envelope.emplace(*delivered_rate, std::move(envelope_maxima));
    }
  };
  double post_gain_db = 0.0;
  if (controls.peak_mode) {
    report_stage(on_stage, "Измерение пикового уровня после обработки…");
    to_output_rate();
    const double peak = envelope->max();
    const double peak_level = peak > 0.0 ? 20.0 * std::log10(peak + 1e-9) : -90.0;
    post_gain_db = ceiling_dbtp - LIMITER_MARGIN_DB - peak_level;
    if (!speech_found) {
      post_gain_db = std::min(post_gain_db, NO_SPEECH_PEAK_GAIN_CAP_DB);
      result.warnings.push_back("Речь не найдена: усиление не больше +40 дБ");
    }
  } else {
    report_stage(on_stage, "Измерение громкости после обработки…");
    post_gain_db = std::isfinite(post_lufs) ? controls.target - post_lufs : 0.0;
    if (!speech_found)
      result.warnings.push_back(programme ? "Речь не найдена: громкость выставлена по всей программе"
                                          : "Речь не найдена: уровень не изменён");
  }

  // 12.-14. Delivery at 48 kHz, 24-bit, under the true-peak ceiling.
  report_stage(on_stage, "True-peak safe лимитер…");
  if (!controls.peak_mode) to_output_rate();
  DeliveryTarget target;
  target.ceiling_dbtp = ceiling_dbtp;
  target.resampled = resampled;
  SpeechMask delivered_speech;
  if (!controls.peak_mode && std::isfinite(post_lufs)) {
    target.loudness_lufs = controls.target;
    if (!programme) {
      delivered_speech = regions_to_mask(regions, delivered_rate->frames(), OUTPUT_RATE);
      target.speech_mask = &delivered_speech;
    }
  }
  // The report: the delivered samples as the file holds them, measured on
  // helper threads while the file is written and judged by the rule or by
  // the job's own target and ceiling; its figures go into the file's bext
  // chunk, laid out before the samples and filled in after them. Where the
  // delivery already metered the true peak or the speech loudness of the
  // very samples delivered, the report takes those figures; where it did
  // not meter the true peak, the envelope tells which stretches it may lie
  // in.
  ReportTarget report_target;
  report_target.mode = controls.peak_mode ? "peak_db" : "lufs";
  report_target.value = controls.target;
  report_target.measure = programme ? MEASURE_PROGRAMME : MEASURE_SPEECH;
  report_target.true_peak_dbtp = ceiling_dbtp;
  report_target.rule = delivery.rule;
  const std::string source_name = delivery.source_name.empty() ? source_file_name(input_path) : delivery.source_name;
  const DeliveryOutcome outcome =
      deliver(*delivered_rate, *envelope, post_gain_db, target, output_path,
              [&](const DeliveredSamples& samples, const DeliveryOutcome& settled) {
                if (target.loudness_lufs && settled.loudness_lufs &&
                    !(std::fabs(*settled.loudness_lufs - controls.target) <= LOUDNESS_TOLERANCE_LU))
                  result.warnings.push_back("Цель " + level_text(controls.target) +
                                            " LUFS не достигнута под потолком " + level_text(ceiling_dbtp) +
                                            " dBTP: получено " + level_text(*settled.loudness_lufs) + " LUFS");
                LoudnessHints hints;
                if (settled.true_peak_metered)
                  hints.true_peak_dbtp = settled.true_peak_dbtp;
                else
                  hints.true_peak_wanted = true_peak_candidates(*envelope, settled.gain_db);
                if (settled.loudness_lufs && target.speech_mask) hints.speech_lufs = *settled.loudness_lufs;
                DeliveryAnnex annex;
                annex.chunks = {delivery_bext_layout(report_target, source_name, samples.frame_rate(), DELIVERED_BITS,
                                                     samples.channels())};
                annex.settle = [&samples, &result, &input_figures, &regions, &report_target, &source_name,
                                hints = std::move(hints)] {
                  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
                    samples.floats(first, count, out);
                  };
                  WavChunk bext;
                  result.report = report_delivery(source, samples.frames(), samples.channels(), samples.frame_rate(),
                                                  DELIVERED_BITS, input_figures, regions, report_target,
                                                  result.warnings, source_name, bext, hints);
                  return std::vector<WavChunk>{std::move(bext)};
                };
                return annex;
              });

  result.measured_lufs = measured_lufs;
  result.gain_db = pre_gain_db + outcome.gain_db;
  result.speech_regions = regions;
  return result;
}

}  // namespace quorlen
