#include "engine/chains/delivery.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/peak_limiter.h"
#include "engine/loudness/true_peak.h"

namespace quorlen {
namespace {

constexpr double NO_MEASUREMENT = -std::numeric_limits<double>::infinity();
constexpr float STEPS = 8388608.0f;        // 2^23: 24-bit steps per unit
constexpr int MAX_LOUDNESS_ROUNDS = 3;     // corrections after the first limiting
constexpr double LOUDNESS_AIM_LU = 0.05;   // corrections stop this close to the target
constexpr double MAX_CORRECTION_DB = 6.0;  // at most this much gain beyond the first, pressed into the limiter
constexpr int MAX_CEILING_ROUNDS = 4;      // tightenings after a QC reading over the ceiling

double to_linear(double db) { return std::pow(10.0, db / 20.0); }
double to_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : NO_MEASUREMENT; }

int32_t to_step(float v) {
  const float x = std::nearbyint(v * STEPS);
  return static_cast<int32_t>(std::min(STEPS - 1.0f, std::max(-STEPS, x)));
}

// Loudness (LUFS) of the delivered frames under `mask` (all frames without one).
double delivered_loudness(const DeliveredSamples& samples, const SpeechMask* mask) {
  LoudnessMeter meter(samples.channels(), samples.frame_rate());
  const std::size_t c = static_cast<std::size_t>(samples.channels());
  constexpr std::size_t BLOCK = 1 << 14;
  std::vector<float> block(BLOCK * c);
  auto feed = [&](std::size_t first, std::size_t last) {
    for (std::size_t pos = first; pos < last; pos += BLOCK) {
      const std::size_t count = std::min(BLOCK, last - pos);
      samples.floats(pos, count, block.data());
      meter.add(block.data(), count);
    }
  };
  if (!mask) {
    feed(0, samples.frames());
  } else {
    for (const auto& [first, last] : mask_runs(*mask)) feed(first, std::min(last, samples.frames()));
  }
  return meter.integrated();
}

double delivered_true_peak_dbtp(const DeliveredSamples& samples) {
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
    samples.floats(first, count, out);
  };
  return to_db(max_true_peak(source, samples.frames(), samples.channels(), samples.frame_rate()));
}

}  // namespace

namespace {

// `count` interleaved frames of `audio` from `first` times `gain` times
// `curve`, each through `convert`. A frame of a block the curve holds no
// values for is multiplied by `gain` alone: the gain times a curve value of
// exactly 1 is the gain itself, so the products are the same. Frames not
// held in memory are read in pieces of PIECE frames.
template <class T, class Convert>
void delivered_values(const FrameReader& audio, float gain, const GainCurve& curve, std::size_t first,
                      std::size_t count, T* out, Convert convert) {
  const std::size_t c = static_cast<std::size_t>(audio.channels());
  constexpr std::size_t PIECE = 1 << 14;
  thread_local std::vector<float> held;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = audio.data() ? count - done : std::min(PIECE, count - done);
    const std::size_t at = first + done;
    const float* s = audio.data();
    if (s) {
      s += at * c;
    } else {
      held.resize(n * c);
      audio.read(at, n, held.data());
      s = held.data();
    }
    T* o = out + done * c;
    if (curve.empty()) {
      for (std::size_t i = 0; i < n * c; ++i) o[i] = convert(s[i] * gain);
    } else {
      std::size_t f = 0;
      while (f < n) {
        const std::size_t frame = at + f;
        const std::size_t end = std::min(n, f + (GainCurve::BLOCK - frame % GainCurve::BLOCK));
        if (!curve.holds(frame / GainCurve::BLOCK)) {
          for (std::size_t i = f * c; i < end * c; ++i) o[i] = convert(s[i] * gain);
        } else {
          float gains[GainCurve::BLOCK];
          curve.values(frame, end - f, gains);
          for (std::size_t i = 0; f < end; ++f, ++i) {
            const float g = gain * gains[i];
            for (std::size_t k = 0; k < c; ++k) o[f * c + k] = convert(s[f * c + k] * g);
          }
        }
        f = end;
      }
    }
    done += n;
  }
}

}  // namespace

void DeliveredSamples::integers(std::size_t first, std::size_t count, int32_t* out) const {
  delivered_values(audio_, gain_, curve_, first, count, out, [](float v) { return to_step(v); });
}

void DeliveredSamples::floats(std::size_t first, std::size_t count, float* out) const {
  const float inv = 1.0f / STEPS;
  delivered_values(audio_, gain_, curve_, first, count, out,
                   [inv](float v) { return static_cast<float>(to_step(v)) * inv; });
}

namespace {

// Writes the delivered samples block by block, `chunks` before the data;
// with `annex`, its settling runs on a helper thread meanwhile (working for
// the calling thread's job) and its chunks are written over `chunks` at the
// end. (A future of std::async waits for its thread when destroyed, so on
// an early exit the writer removes its partial file and the helper is
// joined.)
void write_delivered(const DeliveredSamples& samples, const std::string& path, const std::vector<WavChunk>& chunks,
                     const DeliveryAnnex* annex) {
  std::future<std::vector<WavChunk>> settled;
  if (annex) settled = std::async(std::launch::async, within_current_job(annex->settle));
  WavWriter writer(path, WavEncoding::pcm24, samples.channels(), samples.frame_rate(), samples.frames(), chunks);
  const std::size_t c = static_cast<std::size_t>(samples.channels());
  constexpr std::size_t BLOCK = 1 << 14;
  std::vector<int32_t> block(BLOCK * c);
  for (std::size_t pos = 0; pos < samples.frames(); pos += BLOCK) {
    throw_if_cancelled();
    const std::size_t count = std::min(BLOCK, samples.frames() - pos);
    samples.integers(pos, count, block.data());
    writer.write(block.data(), count);
  }
  if (annex) writer.replace_chunks(settled.get());
  writer.finish();
}

}  // namespace

void write_delivered_wav(const DeliveredSamples& samples, const std::string& path,
                         const std::vector<WavChunk>& chunks) {
  write_delivered(samples, path, chunks, nullptr);
}

std::function<bool(std::size_t, std::size_t)> true_peak_candidates(const BlockEnvelope& envelope, double gain_db) {
  // The meter's reading of a frame's points comes with the frames around
  // it, up to its filter's reach; the blocks this far either side are
  // looked at too.
  constexpr std::size_t REACH = 64;
  constexpr double RELATIVE_ROOM = 1e-3, ABSOLUTE_ROOM = 1e-6;
  const double gain = to_linear(gain_db);
  const double floor = static_cast<double>(envelope.max()) * gain * (1.0 - RELATIVE_ROOM) - ABSOLUTE_ROOM;
  return [&envelope, gain, floor](std::size_t first, std::size_t count) {
    if (envelope.blocks() == 0) return true;
    const std::size_t from = (first > REACH ? first - REACH : 0) / BlockEnvelope::BLOCK;
    const std::size_t to = std::min(envelope.blocks() - 1, (first + count + REACH) / BlockEnvelope::BLOCK);
    for (std::size_t b = from; b <= to; ++b)
      if (static_cast<double>(envelope.block_max(b)) * gain >= floor) return true;
    return false;
  };
}

DeliveryOutcome deliver(const FloatAudio& audio, const BlockEnvelope& envelope, double gain_db,
                        const DeliveryTarget& target, const std::string& output_path, const DeliveryChunks& chunks) {
  return deliver(FloatAudioReader(audio), envelope, gain_db, target, output_path, chunks);
}

DeliveryOutcome deliver(const FrameReader& audio, const BlockEnvelope& envelope, double gain_db,
                        const DeliveryTarget& target, const std::string& output_path, const DeliveryChunks& chunks) {
  const int rate = audio.frame_rate();
  double ceiling = to_linear(target.ceiling_dbtp - LIMITER_MARGIN_DB);

  DeliveryOutcome out;
  out.gain_db = gain_db;
  GainCurve curve;
  out.limited = limiter_gain_curve(envelope, to_linear(gain_db), ceiling, rate, curve);

  // Loudness rounds: measure what the limiter (or the resampling) left and
  // correct the gain, the step scaled by how much of the last change
  // reached the loudness.
  if (target.loudness_lufs && (out.limited || target.resampled)) {
    const double aim = *target.loudness_lufs;
    double loudness = delivered_loudness(DeliveredSamples(audio, to_linear(gain_db), curve), target.speech_mask);
    // Without limiting the caller's gain stands unless the resampling moved
    // the loudness by a fair part of the tolerance.
    const bool correct = out.limited || !(std::fabs(aim - loudness) <= LOUDNESS_TOLERANCE_LU / 2);
    // One curve is held at a time, that of the gain last tried (the curve
    // depends on the gain alone): the best one is made again at the end
    // when a later round did worse.
    double best_gain = gain_db, best_loudness = loudness;
    double last_gain = gain_db, last_loudness = loudness, slope = 1.0;
    for (int round = 0; correct && round < MAX_LOUDNESS_ROUNDS && std::isfinite(loudness); ++round) {
      const double error = aim - loudness;
      if (std::fabs(error) <= LOUDNESS_AIM_LU) break;
      const double next = std::min(gain_db + MAX_CORRECTION_DB, last_gain + error / slope);
      if (next == last_gain) break;  // at the most the limiter is given
      const bool limited = limiter_gain_curve(envelope, to_linear(next), ceiling, rate, curve);
      const double reached = delivered_loudness(DeliveredSamples(audio, to_linear(next), curve), target.speech_mask);
      if (std::isfinite(reached) && reached != last_loudness)
        slope = std::clamp((reached - last_loudness) / (next - last_gain), 0.05, 1.0);
      last_gain = next;
      last_loudness = loudness = reached;
      if (std::fabs(aim - reached) < std::fabs(aim - best_loudness)) {
        best_gain = next;
        best_loudness = reached;
        out.limited = limited;
      }
    }
    if (last_gain != best_gain) limiter_gain_curve(envelope, to_linear(best_gain), ceiling, rate, curve);
    out.gain_db = best_gain;
    out.loudness_lufs = best_loudness;
  }

  // QC: where the limiter acted, the true peak of the rounded samples as the
  // meter reads it; where it reads over the ceiling, the limiter aims that
  // much lower and runs again. Where it did not act, the envelope (the
  // meter's filter on the same samples, float against double arithmetic,
  // rounding to 24 bits adding well under 1e-6) already bounds the reading
  // with at least half the margin to spare, and the meter's pass is spared.
  const double bound = envelope.max() * to_linear(out.gain_db);
  if (curve.empty() && bound <= to_linear(target.ceiling_dbtp - LIMITER_MARGIN_DB / 2)) {
    out.true_peak_dbtp = to_db(bound);
  } else {
    out.true_peak_dbtp = delivered_true_peak_dbtp(DeliveredSamples(audio, to_linear(out.gain_db), curve));
    out.true_peak_metered = true;
  }
  for (int round = 0; round < MAX_CEILING_ROUNDS && out.true_peak_dbtp > target.ceiling_dbtp; ++round) {
    ceiling *= to_linear(-(out.true_peak_dbtp - target.ceiling_dbtp) - 0.01);
    out.limited = limiter_gain_curve(envelope, to_linear(out.gain_db), ceiling, rate, curve) || out.limited;
    out.true_peak_dbtp = delivered_true_peak_dbtp(DeliveredSamples(audio, to_linear(out.gain_db), curve));
    if (out.loudness_lufs)
      out.loudness_lufs =
          delivered_loudness(DeliveredSamples(audio, to_linear(out.gain_db), curve), target.speech_mask);
  }
  if (out.true_peak_dbtp > target.ceiling_dbtp)
    throw std::runtime_error("the limiter could not bring the true peak under " + std::to_string(target.ceiling_dbtp) +
                             " dBTP");

  const DeliveredSamples delivered(audio, to_linear(out.gain_db), curve);
  if (!chunks) {
    write_delivered_wav(delivered, output_path);
    return out;
  }
  const DeliveryAnnex annex = chunks(delivered, out);
  write_delivered(delivered, output_path, annex.chunks, &annex);
  return out;
}

}  // namespace quorlen
