// The loudness figures a broadcast QC meter reads from a whole file:
// integrated (programme) and speech-gated loudness, loudness range, true and
// sample peak, the maxima of momentary and short-term loudness, duration.
//
// Every figure that cannot be measured (digital silence, audio shorter than
// the figure's window) is -inf, as everywhere in the engine.
// Thread safety: reentrant; each call makes its own meters.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/sample_buffer.h"
#include "engine/loudness/loudness.h"

namespace quorlen {

struct SpeechDetection;  // speech/detect.h

struct LoudnessStats {
  double integrated_lufs;      // BS.1770 gated loudness of the whole file (LUFS)
  double speech_lufs;          // gated loudness of the speech frames only (LUFS); -inf without a mask
  double loudness_range_lu;    // EBU Tech 3342 loudness range (LU)
  double true_peak_dbtp;       // largest true peak over the channels (dBTP, 4x oversampled at 48 kHz)
  double sample_peak_dbfs;     // largest sample magnitude over the channels (dBFS)
  double max_momentary_lufs;   // largest 400 ms loudness, read every 100 ms (LUFS)
  double max_short_term_lufs;  // largest 3 s loudness, read every 100 ms (LUFS)
  double duration_s;           // frames / frame rate (s); 0 for no frames
};

// Measures `audio` with libebur128 (exact integrated mode, not the
// histogram approximation). Momentary and short-term loudness are read at
// every 100 ms of the audio and at its end, once their whole window lies
// inside the audio. The true peak is max_true_peak's (loudness.h: the
// whole-sequence reading, measured in pieces), and the speech loudness,
// both on helper threads meanwhile. With `speech_mask` (one entry per
// frame), the speech loudness is the loudness of the frames under the mask,
// metered as buffer_loudness meters the masked buffer (loudness.h); without
// it, speech_lufs is -inf.
// Throws std::invalid_argument when the mask's length is not the frame count
// or the sample width is not 1, 2 or 4; std::runtime_error when a meter
// cannot be made or fails.
LoudnessStats measure_loudness_stats(const DecodedAudio& audio, const SpeechMask* speech_mask = nullptr);
LoudnessStats measure_loudness_stats(const PcmView& audio, const SpeechMask* speech_mask = nullptr);
// The same for float audio, as decode_audio_file_float gives it: a lossy or
// floating-point source's peaks beyond full scale are measured as they are,
// where the integer decoding has clipped them.
LoudnessStats measure_loudness_stats(const FloatAudio& audio, const SpeechMask* speech_mask = nullptr);

// The same for `frames` frames of `channels` channels at `frame_rate` from
// `source` (called from several threads at once; float form, full scale
// 1.0), for audio that is not held as DecodedAudio.
LoudnessStats measure_loudness_stats(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                                     const SpeechMask* speech_mask = nullptr);

// What a caller already knows of the frames it has measure_loudness_stats
// measure: figures it measured the same way on the same frames (taken as
// they are, so the result is the same to the bit), or where the true peak
// may lie.
struct LoudnessHints {
  std::optional<double> true_peak_dbtp;  // max_true_peak's reading, in dB
  std::optional<double> speech_lufs;     // the frames under the mask through one LoudnessMeter, in order
  TruePeakTest true_peak_wanted;         // without a known true peak: the stretches it may lie in (none: all)
};
LoudnessStats measure_loudness_stats(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                                     const SpeechMask* speech_mask, const LoudnessHints& hints);

// The figures measure_loudness_stats gives for audio without a mask (its
// speech_lufs -inf), bit for bit, for audio that arrives in blocks however
// it is cut: each of its meters (those of measure_loudness_stats, and three
// for the true peak, block by block) runs on a thread of its own at most a
// few blocks behind add(), so that the figures are ready soon after the
// last block. One thread at a time calls add() and finish().
class LoudnessStatsStream {
 public:
  // Throws std::runtime_error for no channel or no rate, or when a meter
  // cannot be made.
  LoudnessStatsStream(int channels, int frame_rate);
  ~LoudnessStatsStream();  // stops and joins the meters' threads
  LoudnessStatsStream(const LoudnessStatsStream&) = delete;
  LoudnessStatsStream& operator=(const LoudnessStatsStream&) = delete;

  // The next `count` frames, frame-major floats at full scale 1.0.
  void add(const float* frames, std::size_t count);
  // Ends the audio: its figures. Rethrows a meter's failure; throws
  // std::logic_error when called twice.
  LoudnessStats finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The figures of `audio` as decoded from the file at `path` (the same
// frames and channels): where a 4-byte decoding (lossy, 32-bit or float
// sources) reaches the end of its range, the values beyond full scale were
// clipped, and the file's floats are decoded and measured instead, as an
// independent meter reads them. Throws as decode_audio_file_float and
// measure_loudness_stats.
LoudnessStats measure_source_loudness_stats(const DecodedAudio& audio, const std::string& path,
                                            const SpeechMask* speech_mask = nullptr);
// Whether measure_source_loudness_stats may measure the file's floats in
// place of `audio` (a 4-byte decoding that reaches the end of its range);
// where not, it gives what measure_loudness_stats gives for `audio`.
bool source_floats_may_be_measured(const DecodedAudio& audio);
// The same two for the samples `audio` views. Given `store_directories`, the
// file's floats, where they are measured, are held as a FrameStore holds
// them (in a file without a name in the first of them that takes one, else
// in memory) and read back in blocks; else in memory.
LoudnessStats measure_source_loudness_stats(const PcmView& audio, const std::string& path,
                                            const SpeechMask* speech_mask = nullptr,
                                            const std::vector<std::filesystem::path>& store_directories = {});
bool source_floats_may_be_measured(const PcmView& audio);

// Decodes the file at `path` and measures it. With `speech`, speech is
// detected with it and metered as above; without it, speech_lufs is -inf.
// Throws what decoding, detection and measure_loudness_stats throw.
LoudnessStats measure_file_loudness_stats(const std::string& path, const SpeechDetection* speech = nullptr);

// The figures under their field names, in the order of the struct.
std::array<std::pair<const char*, double>, 8> loudness_stats_fields(const LoudnessStats& stats);

}  // namespace quorlen
