// The delivered file of the processing chain: 48 kHz float audio brought to
// its gain, held under a true-peak ceiling by the look-ahead limiter
// (peak_limiter.h), rounded to 24 bits, checked with the QC meter
// (libebur128's true peak) wherever the limiter acted, and written as 24-bit
// PCM WAV.
//
// In LUFS mode the loudness is measured on the delivered samples once the
// limiter has acted, and the gain corrected in a few more gain-and-limit
// rounds, since limiting takes loudness away. Where the limiter does not act
// the gain stays what the caller gave (unless a resampling moved the
// loudness, see DeliveryTarget::resampled).
//
// Reentrant: everything works on the caller's buffers and the caller's thread,
// with helper threads joined before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/sample_buffer.h"
#include "engine/audio/wav_writer.h"
#include "engine/loudness/peak_limiter.h"
#include "engine/loudness/true_peak.h"

namespace quorlen {

// Headroom under the ceiling that the limiter aims at (dB): room for the
// rounding to 24 bits and the meter's arithmetic, small enough to cost no
// audible loudness.
inline constexpr double LIMITER_MARGIN_DB = 0.05;
// A loudness target counts as met within this distance (LU).
inline constexpr double LOUDNESS_TOLERANCE_LU = 0.2;

// The samples of a delivered file: `audio` times `gain` (linear) times the
// limiter's gain curve (empty: none; a frame it holds no value for reads
// 1, which gives what no curve gives), each rounded to the nearest of 2^23
// steps per unit and kept within the 24-bit range. Keeps references to the
// audio (or its reader) and the curve. Reading from several threads at once
// is safe; throws what the reader throws.
class DeliveredSamples {
 public:
  DeliveredSamples(const FloatAudio& audio, double gain, const GainCurve& curve)
      : owned_(audio), audio_(*owned_), gain_(static_cast<float>(gain)), curve_(curve) {}
  DeliveredSamples(const FrameReader& audio, double gain, const GainCurve& curve)
      : audio_(audio), gain_(static_cast<float>(gain)), curve_(curve) {}
  DeliveredSamples(const DeliveredSamples&) = delete;
  DeliveredSamples& operator=(const DeliveredSamples&) = delete;

  std::size_t frames() const { return audio_.frames(); }
  int channels() const { return audio_.channels(); }
  int frame_rate() const { return audio_.frame_rate(); }
  // `count` interleaved frames from `first`: the 24-bit integers, or the
  // same values as floats (integer / 2^23).
  void integers(std::size_t first, std::size_t count, int32_t* out) const;
  void floats(std::size_t first, std::size_t count, float* out) const;

 private:
  std::optional<FloatAudioReader> owned_;  // the reader of a FloatAudio given
  const FrameReader& audio_;
  float gain_;
  const GainCurve& curve_;
};

// What is delivered.
struct DeliveryTarget {
  double ceiling_dbtp = -2.0;               // true-peak ceiling of the file
  std::optional<double> loudness_lufs;      // LUFS mode: the target; peak mode: none
  const SpeechMask* speech_mask = nullptr;  // frames the loudness is measured on; none: the whole programme
  // The audio was resampled to 48 kHz after the gain was measured: its
  // loudness is measured again even where the limiter does not act, since
  // the resampler's low-pass takes what lay above 24 kHz or near the old
  // Nyquist frequency.
  bool resampled = false;
};

struct DeliveryOutcome {
  double gain_db = 0.0;  // the gain finally applied before the limiter
  // Of the written file, as the QC meter reads it where the limiter acted,
  // else the envelope's reading of it (an upper bound within 1e-5); -inf
  // for silence.
  double true_peak_dbtp = 0.0;
  std::optional<double> loudness_lufs;  // of the written file, when measured (after limiting)
  bool limited = false;                 // the limiter reduced the gain somewhere
  // true_peak_dbtp is the QC meter's reading (max_true_peak of the
  // delivered samples in float form), not the envelope's bound.
  bool true_peak_metered = false;
};

// What a delivery adds to its file: the chunks before its data, laid out
// with their final ids and sizes, and the work that settles their bytes (a
// report of the delivered samples, say), run on a helper thread while the
// samples are written; it only reads the delivered samples. Its chunks, of
// the same ids and sizes, are written over the laid-out ones at the end.
struct DeliveryAnnex {
  std::vector<WavChunk> chunks;
  std::function<std::vector<WavChunk>()> settle;
};

// Called once the delivered samples are settled, just before the file is
// written.
using DeliveryChunks = std::function<DeliveryAnnex(const DeliveredSamples& samples, const DeliveryOutcome& outcome)>;

// Delivers `audio` (48 kHz; a FloatAudio or any reader of frames) at `gain_db` to `output_path`; `envelope` is
// its true-peak envelope (BlockEnvelope); `chunks`, when given, adds
// chunks to the file, their bytes settled while the samples are written.
// Throws AudioFileError when the file cannot be written, std::runtime_error
// when the meter fails, OperationCancelled when the job is cancelled while
// the file is written, and what `chunks` and its settling throw; no file is
// left then.
DeliveryOutcome deliver(const FrameReader& audio, const BlockEnvelope& envelope, double gain_db,
                        const DeliveryTarget& target, const std::string& output_path,
                        const DeliveryChunks& chunks = {});
DeliveryOutcome deliver(const FloatAudio& audio, const BlockEnvelope& envelope, double gain_db,
                        const DeliveryTarget& target, const std::string& output_path,
                        const DeliveryChunks& chunks = {});

// For samples delivered at `gain_db` without a limiter curve, of the audio
// whose true-peak envelope is `envelope`: whether frames [first, first +
// count) may hold the largest true peak the QC meter reads from the file.
// The envelope is that meter's filter on the same samples (float against
// double arithmetic, before the rounding to 24 bits), so it stays within a
// few millionths of the meter's reading; stretches whose envelope, a few
// frames either side, lies a thousandth below its largest value are
// refused, with room to spare for those differences.
std::function<bool(std::size_t first, std::size_t count)> true_peak_candidates(const BlockEnvelope& envelope,
                                                                               double gain_db);

// Writes delivered samples as 24-bit PCM WAV, `chunks` before the data: the
// one place the final file is written.
void write_delivered_wav(const DeliveredSamples& samples, const std::string& path,
                         const std::vector<WavChunk>& chunks = {});

}  // namespace quorlen
