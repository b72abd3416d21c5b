#include "engine/speech/detect.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/speech/speech_detector.h"

namespace quorlen {

std::vector<SpeechRegion> detect_speech(const SpeechDetection& detection, const DecodedAudio& audio) {
  // One channel at the detection rate; no copy when the audio already is.
  DecodedAudio converted;
  const DecodedAudio* source = &audio;
  if (audio.channels > 1) {
    converted = to_mono(audio);
    source = &converted;
  }
  if (source->frame_rate != detection.sample_rate) {
    converted = resample(*source, detection.sample_rate);
    source = &converted;
  }
  // The SampleBuffer scale, applied while the windows are read.
  if (source->sample_width != 1 && source->sample_width != 2 && source->sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(source->sample_width));
  const float divisor = std::ldexp(1.0f, 8 * source->sample_width - 1);
  const auto spans = detection.model->speech_timestamps(source->samples.data(), source->samples.size(), divisor,
                                                        detection.threshold, detection.sample_rate);
  std::vector<SpeechRegion> regions;
  regions.reserve(spans.size());
  for (const auto& s : spans)
    regions.push_back(SpeechRegion{position_to_ms(s.start, detection.sample_rate),
                                   position_to_ms(s.end, detection.sample_rate)});
  return regions;
}

}  // namespace quorlen
