// Speech detection on decoded audio: the recording brought to one channel
// at the detection rate, run through the speech model, and its spans given
// as regions in milliseconds on the recording's own time line.
//
// Thread safety: the model serves any number of threads at once; a
// SpeechDetection is a plain value that only points at it.
#pragma once

#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/speech/regions.h"

namespace quorlen {

class SpeechDetector;  // speech_detector.h; its network runs in the model library

// A loaded speech model with the threshold and the rate it is run at. The
// model must outlive every copy.
struct SpeechDetection {
  const SpeechDetector* model = nullptr;
  double threshold = 0.5;  // speech probability at which a span starts
  int sample_rate = 16000;  // Hz the recording is brought to (16000 or a multiple)
};

// The speech regions of `audio` in time order: its channels mixed down
// (to_mono), resampled to the detection rate, read on the SampleBuffer scale,
// and each span's sample bounds turned into ms at that rate. Throws
// std::invalid_argument for a sample width other than 1, 2 or 4 bytes or a
// rate the model cannot run at, AudioFileError from resampling.
std::vector<SpeechRegion> detect_speech(const SpeechDetection& detection, const DecodedAudio& audio);

}  // namespace quorlen
