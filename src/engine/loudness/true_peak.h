// True-peak envelope of float audio: the signal oversampled four times as
// ITU-R BS.1770 (Annex 2) describes, with the interpolation filter of the
// libebur128 meter (a 49-tap Hann-windowed sinc), so that what this envelope
// finds is what a QC meter reads on the same samples.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/frame_store.h"

namespace quorlen {

// Oversampling factor of the envelope.
inline constexpr int TRUE_PEAK_OVERSAMPLING = 4;
// Frames on each side of a frame that its interpolated points depend on.
inline constexpr int TRUE_PEAK_REACH = 6;

// For each frame n of `audio`: the largest magnitude, over every channel, of
// the sample itself and of the three interpolated points between it and
// frame n + 1 (audio outside the file taken as silence; frame 0 also takes
// the points between the silence before the file and itself). Linear, full scale
// 1.0. Computed in pieces on helper threads; the result does not depend on
// how it is split. Reentrant.
std::vector<float> true_peak_envelope(const FloatAudio& audio);

// The largest value of an envelope; 0 for an empty one.
float envelope_max(const std::vector<float>& envelope);

// The largest value of true_peak_envelope(audio), worked out on the
// calling thread alone; 0 for no frames.
float envelope_peak(const FloatAudio& audio);

// The true-peak envelope of audio held as the largest value of each block
// of BLOCK frames (a 4096th of the whole); the values of a block are made
// again from the audio when asked for, equal to true_peak_envelope's. Keeps
// a reference to the audio (or its reader), which must outlive it
// unchanged. The maxima are computed in pieces on helper threads. Reentrant;
// const use from several threads is safe. Throws what the reader throws.
class BlockEnvelope {
 public:
  static constexpr std::size_t BLOCK = 4096;

  explicit BlockEnvelope(const FloatAudio& audio);
  explicit BlockEnvelope(const FrameReader& audio);
  // The same, the maxima of the leading blocks taken from `leading` (as
  // settled_block_maxima gave them while the audio arrived) and only the
  // rest computed.
  BlockEnvelope(const FloatAudio& audio, std::vector<float> leading);
  BlockEnvelope(const FrameReader& audio, std::vector<float> leading);
  ~BlockEnvelope();
  BlockEnvelope(const BlockEnvelope&) = delete;
  BlockEnvelope& operator=(const BlockEnvelope&) = delete;

  std::size_t frames() const { return frames_; }
  std::size_t blocks() const { return maxima_.size(); }
  float block_max(std::size_t block) const { return maxima_[block]; }
  // The largest value of the whole envelope; 0 for no frames.
  float max() const { return max_; }
  // The values of frames [block * BLOCK, block * BLOCK + BLOCK), fewer for
  // the last block, into `out`.
  void block_values(std::size_t block, float* out) const;

 private:
  void take_leading();
  void compute_from(std::size_t first_block);

  std::unique_ptr<FrameReader> owned_;  // the reader of a FloatAudio given
  const FrameReader& reader_;
  std::size_t frames_;
  std::vector<float> maxima_;
  float max_ = 0.0f;
};

// For audio that arrives frame by frame (its storage growing in place, the
// frames already there unchanged): appends to `maxima` the BlockEnvelope
// maxima of the blocks after those it holds whose envelope values the first
// `known` frames of `audio` already decide, whatever follows; frames at and
// beyond `known` are not read. Called on the thread that grows `audio`.
void settled_block_maxima(const FloatAudio& audio, std::size_t known, std::vector<float>& maxima);
// The same for arriving audio of which only a window is held: `window`
// holds frames [window_first, known) (interleaved, `channels` channels),
// where window_first is at most settled_block_maxima_reads_from(maxima.size()).
void settled_block_maxima(const float* window, std::size_t window_first, int channels, std::size_t known,
                          std::vector<float>& maxima);
// The first frame that settled_block_maxima reads once `blocks` maxima are
// known: the frames before it are not needed again.
std::size_t settled_block_maxima_reads_from(std::size_t blocks);

}  // namespace quorlen
