// Speech detection on decoded audio: the recording brought to one channel
// at the detection rate, run through the speech model, and its spans given
// as regions in milliseconds on the recording's own time line.
//
// Thread safety: the model serves any number of threads at once; a
// SpeechDetection is a plain value that only points at it.
#pragma once

#include <memory>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/speech/regions.h"

namespace quorlen {

class SpeechDetector;  // speech_detector.h; its network runs in the model library

// A loaded speech model with the threshold and the rate it is run at. The
// model must outlive every copy.
struct SpeechDetection {
  const SpeechDetector* model = nullptr;
  double threshold = 0.5;   // speech probability at which a span starts
  int sample_rate = 16000;  // Hz the recording is brought to (16000 or a multiple)
};

// The speech regions of `audio` in time order: its channels mixed down
// (to_mono), resampled to the detection rate, read on the SampleBuffer scale,
// and each span's sample bounds turned into ms at that rate. Throws
// std::invalid_argument for a sample width other than 1, 2 or 4 bytes or a
// rate the model cannot run at, AudioFileError from resampling.
std::vector<SpeechRegion> detect_speech(const SpeechDetection& detection, const DecodedAudio& audio);

// The same regions for a recording that arrives in blocks (as
// decode_audio_file_blocks hands them over: one rate, width and channel
// count): each block mixed down, one resampler for the whole, the speech
// model run as the samples come (SpeechStream). Memory does not grow with
// the recording beyond the regions, 4 bytes per 32 ms and a few blocks
// waiting. Equal to detect_speech on the whole recording, however it is
// cut. One thread at a time; the blocks are mixed down, resampled and run
// on a helper thread of the stream's own (working for the job of the
// thread that adds the first block), so that add() returns once a block is
// queued.
class SpeechRegionStream {
 public:
  // Throws std::invalid_argument for a detection rate other than 16000 Hz.
  explicit SpeechRegionStream(const SpeechDetection& detection);
  ~SpeechRegionStream();
  SpeechRegionStream(const SpeechRegionStream&) = delete;
  SpeechRegionStream& operator=(const SpeechRegionStream&) = delete;

  // The next block (copied). Throws std::invalid_argument for a width
  // other than 1, 2 or 4 bytes or a block whose format differs from the
  // first one's; rethrows what the work on an earlier block threw
  // (AudioFileError from resampling, OperationCancelled for a cancelled
  // job).
  void add(const DecodedAudio& block);
  // What is certain so far, as of the last block worked through: regions
  // that the rest of the recording cannot change, and a point (ms) before
  // which every position is in one of them or in no region of the whole
  // recording.
  struct Settled {
    std::vector<SpeechRegion> regions;
    int64_t frontier_ms = 0;
  };
  Settled settled();
  // Grows as the speech model gets through the recording (a batch of
  // windows at a time): settled() can only have changed when this has.
  std::size_t progress();
  // Ends the recording: waits for the blocks queued, then its regions in
  // time order. Throws std::logic_error when called twice, and what add()
  // rethrows.
  std::vector<SpeechRegion> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorlen
