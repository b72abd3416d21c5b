#include "engine/speech/detect.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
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
  const float divisor = width_divisor(source->sample_width);
  const auto spans = detection.model->speech_timestamps(source->samples.data(), source->samples.size(), divisor,
                                                        detection.threshold, detection.sample_rate);
  return regions_of(spans, detection.sample_rate);
}

struct SpeechRegionStream::State {
  SpeechStream stream;
  bool started = false;
  int rate = 0, width = 0, channels = 0;
  float divisor = 1.0f;
  std::optional<BlockResampler> resampler;  // when the recording is not at 16 kHz
  DecodedAudio mono;
  std::vector<int32_t> at_rate;
  State(const SpeechDetection& d) : stream(*d.model, d.threshold) {}
};

SpeechRegionStream::SpeechRegionStream(const SpeechDetection& detection) {
  if (detection.sample_rate != SpeechDetector::SAMPLE_RATE)
    throw std::invalid_argument("speech detection over blocks runs at 16000 Hz, not " +
                                std::to_string(detection.sample_rate) + " Hz");
  state_ = std::make_unique<State>(detection);
}

SpeechRegionStream::~SpeechRegionStream() = default;

void SpeechRegionStream::add(const DecodedAudio& block) {
  State& st = *state_;
  if (!st.started) {
    st.divisor = width_divisor(block.sample_width);
    st.rate = block.frame_rate;
    st.width = block.sample_width;
    st.channels = block.channels;
    if (st.rate != SpeechDetector::SAMPLE_RATE) st.resampler.emplace(1, st.rate, SpeechDetector::SAMPLE_RATE);
    st.started = true;
  } else if (block.frame_rate != st.rate || block.sample_width != st.width || block.channels != st.channels) {
    throw std::invalid_argument("speech detection over blocks: the format changed within the recording");
  }
  const DecodedAudio* source = &block;
  if (block.channels > 1) {
    st.mono = to_mono(block);
    source = &st.mono;
  }
  if (st.resampler) {
    st.at_rate.clear();
    st.resampler->add(source->samples.data(), source->samples.size(), st.at_rate);
    st.stream.add(st.at_rate.data(), st.at_rate.size(), st.divisor);
  } else {
    st.stream.add(source->samples.data(), source->samples.size(), st.divisor);
  }
}

SpeechRegionStream::Settled SpeechRegionStream::settled() {
  const SettledSpans spans = state_->stream.settled();
  return Settled{regions_of(spans.spans, SpeechDetector::SAMPLE_RATE),
                 position_to_ms(spans.frontier, SpeechDetector::SAMPLE_RATE)};
}

std::size_t SpeechRegionStream::progress() { return state_->stream.ready_windows(); }

std::vector<SpeechRegion> SpeechRegionStream::finish() {
  State& st = *state_;
  if (st.resampler) {
    st.at_rate.clear();
    st.resampler->finish(st.at_rate);
    st.stream.add(st.at_rate.data(), st.at_rate.size(), st.divisor);
  }
  return regions_of(st.stream.finish(), SpeechDetector::SAMPLE_RATE);
}

}  // namespace quorlen
