#include "engine/audio/resample.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <numeric>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "engine/audio/libav.h"
#include "engine/base/release_pages.h"
#include "engine/base/run_pieces.h"
#include "engine/base/usable_cores.h"

namespace quorlen {

using namespace libav;

namespace {

// Interleaved samples of one rate and channel count, as the resampler sees
// them: in memory at `samples`, or (floats only) read from `reader`.
template <class T>
struct SampleSpan {
  const T* samples;
  int frame_rate;
  int channels;
  const FrameReader* reader = nullptr;

  // Frames [pos, pos + count), in memory or copied into `held`.
  const T* frames_at(int64_t pos, int count, std::vector<T>& held) const {
    if (samples) return samples + pos * channels;
    if constexpr (std::is_same_v<T, float>) {
      held.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(channels));
      reader->read(static_cast<std::size_t>(pos), static_cast<std::size_t>(count), held.data());
      return held.data();
    } else {
      throw AudioFileError("resampling failed: no samples");
    }
  }
};

template <class T>
constexpr AVSampleFormat SAMPLE_FORMAT = std::is_same_v<T, float> ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;

// Resamples input frames [first, first + count) of `audio` with a resampler
// of its own, appending the output frames to `out` (interleaved); flushes the
// resampler's tail when `flush`.
// The one resampler setup, for whole audio and for blocks alike.
SwrPtr make_resampler(int channels, AVSampleFormat format, int from_rate, int to_rate) {
  ChannelLayout layout(channels);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &layout.layout, format, to_rate, &layout.layout, format, from_rate, 0, nullptr);
  SwrPtr swr(raw);
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));
  // Float internals: exact for 1- and 2-byte samples, 24 significant bits for 4-byte.
  rc = av_opt_set_sample_fmt(swr.get(), "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));
  rc = swr_init(swr.get());
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));
  return swr;
}

// Runs `in_count` frames at `in` (nullptr: flush until nothing is left)
// through `swr`, appending the output frames to `out` (c channels).
template <class T>
void convert_into(SwrContext* swr, int c, const T* in, int in_count, std::vector<T>& out) {
  for (;;) {
    const int room_needed = swr_get_out_samples(swr, in_count);
    if (room_needed < 0) throw AudioFileError("resampling failed: " + av_message(room_needed));
    const std::size_t written = out.size() / static_cast<std::size_t>(c);
    out.resize((written + static_cast<std::size_t>(room_needed)) * static_cast<std::size_t>(c));
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + written * static_cast<std::size_t>(c));
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    const int got = swr_convert(swr, &dst, room_needed, in ? &src : nullptr, in_count);
    if (got < 0) throw AudioFileError("resampling failed: " + av_message(got));
    out.resize((written + static_cast<std::size_t>(got)) * static_cast<std::size_t>(c));
    if (in || got == 0) return;
  }
}

template <class T>
void resample_range(const SampleSpan<T>& audio, int frame_rate, int64_t first, int64_t count, bool flush,
                    std::vector<T>& out) {
  SwrPtr swr = make_resampler(audio.channels, SAMPLE_FORMAT<T>, audio.frame_rate, frame_rate);

  const int c = audio.channels;
  const int64_t expect = av_rescale_rnd(count, frame_rate, audio.frame_rate, AV_ROUND_UP) + 256;
  const int64_t base = static_cast<int64_t>(out.size() / c);
  out.resize(static_cast<std::size_t>((base + expect) * c));
  int64_t written = base;
  auto run = [&](const T* in, int in_count) {
    for (;;) {
      const int room_needed = swr_get_out_samples(swr.get(), in_count);
      if (room_needed < 0) throw AudioFileError("resampling failed: " + av_message(room_needed));
      const int64_t have = static_cast<int64_t>(out.size() / c) - written;
      if (have < room_needed) out.resize(static_cast<std::size_t>((written + room_needed) * c));
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + written * c);
      const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
      const int got = swr_convert(swr.get(), &dst, room_needed, in ? &src : nullptr, in_count);
      if (got < 0) throw AudioFileError("resampling failed: " + av_message(got));
      written += got;
      if (in || got == 0) return;  // flushing: repeat until nothing is left
    }
  };
  const int64_t chunk = 1 << 16;
  std::vector<T> held;
  for (int64_t pos = first; pos < first + count; pos += chunk) {
    const int n = static_cast<int>(std::min(chunk, first + count - pos));
    run(audio.frames_at(pos, n, held), n);
  }
  if (flush) run(nullptr, 0);
  out.resize(static_cast<std::size_t>(written * c));
}

// `in_frames` frames of `audio` resampled to `frame_rate`, into `out`, in
// `pieces` pieces (1: one resampler over the whole), `at_once` of them at a
// time, in order; after each group but the last, `done_before` (when given)
// hears the input frame before which nothing is read again. With `emit`,
// the resampled frames go to it in order instead, part by part (`out` then
// only lends its storage and is left empty).
template <class T>
void resample_in_pieces(const SampleSpan<T>& audio, int64_t in_frames, int frame_rate, int pieces, int at_once,
                        std::vector<T>& out, const std::function<void(int64_t)>& done_before,
                        const std::function<void(const T*, std::size_t)>& emit = {}) {
  const int c = audio.channels;

  // Long audio is resampled in pieces on threads of their own. Output frame
  // j lies at input position j * in / out, so a piece that starts at an
  // input frame where that position is whole (a multiple of in / gcd) sees
  // the same filter phases as one resampler over the whole: each piece
  // starts a margin of such frames early and drops the output frames the
  // margin gave, and ends a margin late without flushing, which leaves every
  // kept frame computed from the same input samples as in one run.
  const int64_t g = std::gcd(audio.frame_rate, frame_rate);
  const int64_t period_in = audio.frame_rate / g, period_out = frame_rate / g;
  const int64_t margin = (8192 + period_in - 1) / period_in * period_in;  // well beyond the filter's reach
  const int64_t periods = in_frames / period_in;
  constexpr int64_t MIN_PIECE_SECONDS = 5;
  pieces = static_cast<int>(std::min<int64_t>(pieces, in_frames / (MIN_PIECE_SECONDS * audio.frame_rate + margin)));
  if (pieces <= 1) {
    resample_range(audio, frame_rate, 0, in_frames, /*flush=*/true, out);
    if (emit) {
      emit(out.data(), out.size() / static_cast<std::size_t>(c));
      std::vector<T>().swap(out);
    }
    return;
  }
  // Piece k keeps the output frames of input periods [p_k, p_{k+1}).
  std::vector<int64_t> bound(static_cast<std::size_t>(pieces) + 1);
  for (int k = 0; k <= pieces; ++k) bound[static_cast<std::size_t>(k)] = periods * k / pieces;
  auto piece = [&](int k, std::vector<T>& part) {
    const int64_t a = bound[static_cast<std::size_t>(k)] * period_in;
    const bool last = k == pieces - 1;
    const int64_t start = std::max<int64_t>(0, a - margin);
    const int64_t end = last ? in_frames : bound[static_cast<std::size_t>(k) + 1] * period_in + margin;
    resample_range(audio, frame_rate, start, std::min(end, in_frames) - start, last || end >= in_frames, part);
    const int64_t skip = (a - start) / period_in * period_out;
    const int64_t keep =
        last ? static_cast<int64_t>(part.size() / c) - skip
             : (bound[static_cast<std::size_t>(k) + 1] - bound[static_cast<std::size_t>(k)]) * period_out;
    if (skip + keep > static_cast<int64_t>(part.size() / c))
      throw AudioFileError("resampling failed: a piece gave too few frames");
    part.erase(part.begin(), part.begin() + skip * c);
    part.resize(static_cast<std::size_t>(keep * c));
  };
  at_once = std::max(1, std::min(at_once, pieces));
  if (at_once < pieces && !emit) {
    // Room for the whole result, taken up only as it is written.
    const int64_t expected = av_rescale_rnd(in_frames, frame_rate, audio.frame_rate, AV_ROUND_UP) + 256;
    out.reserve(out.size() + static_cast<std::size_t>(expected * c));
  }
  for (int first = 0; first < pieces; first += at_once) {
    const int count = std::min(at_once, pieces - first);
    std::vector<std::vector<T>> parts(static_cast<std::size_t>(count));
    run_pieces(count, [&](int i) { piece(first + i, parts[static_cast<std::size_t>(i)]); });
    if (emit) {
      for (auto& part : parts) {
        emit(part.data(), part.size() / static_cast<std::size_t>(c));
        std::vector<T>().swap(part);
      }
    } else {
      std::size_t total = out.size();
      for (const auto& part : parts) total += part.size();
      out.reserve(total);
      for (auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
        std::vector<T>().swap(part);
      }
    }
    const int next = first + count;
    if (done_before && next < pieces)
      done_before(std::max<int64_t>(0, bound[static_cast<std::size_t>(next)] * period_in - margin));
  }
}

// `in_frames` frames of `audio` resampled to `frame_rate`, into `out`, in up
// to `pieces` pieces at once (0: as many as the machine has cores, at most 4).
template <class T>
void resample_samples(const SampleSpan<T>& audio, int64_t in_frames, int frame_rate, int pieces, std::vector<T>& out) {
  if (pieces <= 0) pieces = static_cast<int>(std::min(4u, usable_cores()));
  resample_in_pieces(audio, in_frames, frame_rate, pieces, pieces, out, {});
}

}  // namespace

BlockResampler::BlockResampler(int channels, int from_rate, int to_rate)
    : swr_(make_resampler(channels, AV_SAMPLE_FMT_S32, from_rate, to_rate).release()), channels_(channels) {}

BlockResampler::~BlockResampler() {
  SwrContext* swr = static_cast<SwrContext*>(swr_);
  swr_free(&swr);
}

void BlockResampler::add(const int32_t* samples, std::size_t frames, std::vector<int32_t>& out) {
  if (frames == 0) return;
  convert_into(static_cast<SwrContext*>(swr_), channels_, samples, static_cast<int>(frames), out);
}

void BlockResampler::finish(std::vector<int32_t>& out) {
  convert_into<int32_t>(static_cast<SwrContext*>(swr_), channels_, nullptr, 0, out);
}

DecodedAudio resample(const DecodedAudio& audio, int frame_rate, int pieces) {
  if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
  if (audio.frame_rate <= 0) throw AudioFileError("audio has no frame rate");
  if (audio.frame_rate == frame_rate) return audio;

  DecodedAudio out;
  out.frame_rate = frame_rate;
  out.sample_width = audio.sample_width;
  out.channels = audio.channels;
  if (audio.samples.empty()) return out;
  resample_samples(SampleSpan<int32_t>{audio.samples.data(), audio.frame_rate, audio.channels},
                   static_cast<int64_t>(audio.frame_count()), frame_rate, pieces, out.samples);
  const double scale = width_scale(audio.sample_width);
  if (audio.sample_width < 4) {  // resampling may overshoot the narrower range
    const int32_t lo = static_cast<int32_t>(-scale), hi = static_cast<int32_t>(scale - 1);
    for (auto& v : out.samples) v = std::clamp(v, lo, hi);
  }
  return out;
}

FloatAudio resample_consuming(FloatAudio& audio, int frame_rate, double piece_seconds, int at_once) {
  FloatAudio out;
  out.frame_rate = frame_rate;
  out.channels = audio.channels;
  try {
    if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
    if (audio.frame_rate <= 0) throw AudioFileError("audio has no frame rate");
    if (audio.frame_rate == frame_rate) {
      out.samples = std::move(audio.samples);
    } else if (!audio.samples.empty()) {
      const std::size_t c = static_cast<std::size_t>(audio.channels);
      const int64_t frames = static_cast<int64_t>(audio.frame_count());
      const int64_t piece_frames = std::max<int64_t>(1, std::llround(piece_seconds * audio.frame_rate));
      const int pieces = static_cast<int>(std::clamp<int64_t>(frames / piece_frames, 1, 1 << 20));
      std::size_t released = 0;  // samples whose pages went back
      resample_in_pieces(SampleSpan<float>{audio.samples.data(), audio.frame_rate, audio.channels}, frames, frame_rate,
                         pieces, at_once > 0 ? at_once : static_cast<int>(std::min(4u, usable_cores())), out.samples,
                         [&](int64_t before) {
                           const std::size_t upto = static_cast<std::size_t>(before) * c;
                           if (upto <= released) return;
                           release_pages(audio.samples.data() + released, (upto - released) * sizeof(float));
                           released = upto;
                         });
    }
  } catch (...) {
    std::vector<float>().swap(audio.samples);
    throw;
  }
  std::vector<float>().swap(audio.samples);
  return out;
}

void resample_frames(const FrameReader& audio, int frame_rate,
                     const std::function<void(const float* frames, std::size_t count)>& sink, double piece_seconds,
                     int at_once) {
  if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
  if (audio.frame_rate() <= 0) throw AudioFileError("audio has no frame rate");
  const std::size_t c = static_cast<std::size_t>(audio.channels());
  std::vector<float> held;
  if (audio.frame_rate() == frame_rate) {
    constexpr std::size_t PIECE = 1 << 16;
    for (std::size_t first = 0; first < audio.frames(); first += PIECE) {
      const std::size_t n = std::min(PIECE, audio.frames() - first);
      held.resize(n * c);
      audio.read(first, n, held.data());
      sink(held.data(), n);
    }
    return;
  }
  if (audio.frames() == 0) return;
  const int64_t frames = static_cast<int64_t>(audio.frames());
  const int64_t piece_frames = std::max<int64_t>(1, std::llround(piece_seconds * audio.frame_rate()));
  const int pieces = static_cast<int>(std::clamp<int64_t>(frames / piece_frames, 1, 1 << 20));
  resample_in_pieces<float>(SampleSpan<float>{audio.data(), audio.frame_rate(), audio.channels(), &audio}, frames,
                            frame_rate, pieces, at_once > 0 ? at_once : static_cast<int>(std::min(4u, usable_cores())),
                            held, {}, sink);
}

FloatAudio resample(const FloatAudio& audio, int frame_rate, int pieces) {
  if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
  if (audio.frame_rate <= 0) throw AudioFileError("audio has no frame rate");
  if (audio.frame_rate == frame_rate) return audio;
  FloatAudio out;
  out.frame_rate = frame_rate;
  out.channels = audio.channels;
  if (audio.samples.empty()) return out;
  resample_samples(SampleSpan<float>{audio.samples.data(), audio.frame_rate, audio.channels},
                   static_cast<int64_t>(audio.frame_count()), frame_rate, pieces, out.samples);
  return out;
}

}  // namespace quorlen
