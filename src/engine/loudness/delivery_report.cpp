/*
 * Measures finished audio under a speech mask, has the figures judged, and carries them into a
 * bext chunk. Speech regions are held in milliseconds, so each measurement first lays them over
 * the frame count and rate of the audio at hand. One path works on files already on disk and
 * writes the chunk into the output; the other reads samples through a callback and hands the chunk
 * back, its space having been laid out beforehand from a blank report.
 */
#include "engine/loudness/delivery_report.h"

#include <utility>

#include "engine/audio/decode.h"
#include "engine/loudness/bwf.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/speech/detect.h"

namespace quorlen {

namespace {

// A whole chunk as bext_chunk gives it (id, size, bytes), as the WAV writer
// takes it.
WavChunk as_wav_chunk(const std::string& chunk) { return WavChunk{chunk.substr(0, 4), chunk.substr(8)}; }

}  // namespace

LoudnessReport report_delivered_audio(const DecodedAudio& delivered, const std::string& output_path,
                                      const LoudnessStats& input, const std::vector<SpeechRegion>& speech_regions,
                                      const ReportTarget& target, std::vector<std::string> warnings,
                                      const std::string& source_name) {
  const SpeechMask mask = regions_to_mask(speech_regions, delivered.frame_count(), delivered.frame_rate);
  LoudnessReport report =
      make_loudness_report(input, measure_loudness_stats(delivered, &mask), target, std::move(warnings));
  // Comes after the report is made because the chunk carries its figures. The sample width is read
  // from the file, while rate and channels come from the decoded audio.
  write_bext_chunk(output_path, delivery_bext(report, source_name, delivered.frame_rate,
                                              wav_bits_per_sample(output_path), delivered.channels));
  return report;
}

LoudnessReport report_delivery(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                               int bits_per_sample, const LoudnessStats& input,
                               const std::vector<SpeechRegion>& speech_regions, const ReportTarget& target,
                               std::vector<std::string> warnings, const std::string& source_name, WavChunk& bext,
                               const LoudnessHints& hints) {
  const SpeechMask mask = regions_to_mask(speech_regions, frames, frame_rate);
  LoudnessReport report =
      make_loudness_report(input, measure_loudness_stats(source, frames, channels, frame_rate, &mask, hints), target,
                           std::move(warnings));
  // Assigned once measuring and judging have succeeded, so a throw before this point leaves the
  // caller's chunk as it was.
  bext = as_wav_chunk(bext_chunk(delivery_bext(report, source_name, frame_rate, bits_per_sample, channels)));
  return report;
}

WavChunk delivery_bext_layout(const ReportTarget& target, const std::string& source_name, int frame_rate,
                              int bits_per_sample, int channels) {
  LoudnessReport blank;
  blank.target = target;
  return as_wav_chunk(bext_chunk(delivery_bext(blank, source_name, frame_rate, bits_per_sample, channels, 0)));
}

LoudnessReport report_delivered_file(const SpeechDetection& speech, const std::string& input_path,
                                     const std::string& output_path, const ReportTarget& target,
                                     const std::string& source_name) {
  // Regions and input figures outlive the block below, which frees the input's samples before the
  // output is decoded, so this function does not hold both recordings at once.
  std::vector<SpeechRegion> regions;
  LoudnessStats input{};
  {
    const DecodedAudio audio = decode_audio_file(input_path);
    regions = detect_speech(speech, audio);
    const SpeechMask mask = regions_to_mask(regions, audio.frame_count(), audio.frame_rate);
    input = measure_source_loudness_stats(audio, input_path, &mask);
  }
  return report_delivered_audio(decode_audio_file(output_path), output_path, input, regions, target, {}, source_name);
}

std::string source_file_name(const std::string& client_name) {
  // "takes\day1/a.wav" gives "a.wav"; a name ending in a separator gives an empty string.
  const std::size_t sep = client_name.find_last_of("/\\");
  return sep == std::string::npos ? client_name : client_name.substr(sep + 1);
}

}  // namespace quorlen
