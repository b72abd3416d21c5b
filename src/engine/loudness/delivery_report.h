// The last step of every job that delivers a WAV file: measure what was
// delivered, judge it, and put the figures into the file as its Broadcast
// WAV chunk.
//
// Thread safety: reentrant. Errors: what decoding, detection, measuring and
// write_bext_chunk throw; std::invalid_argument for an unknown rule.
#pragma once

#include <string>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/sample_buffer.h"
#include "engine/audio/wav_writer.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/loudness_report.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/speech/regions.h"

namespace quorlen {

struct SpeechDetection;  // speech/detect.h

// `delivered` holds the samples of the WAV file at `output_path`. Measures
// them (speech: `speech_regions`, the input's detected speech in ms, laid
// over the delivered rate), makes the report against `target` with the input
// figures `input`, and writes the bext chunk (Description from
// `source_name`, the client's name of the input file) into the file.
LoudnessReport report_delivered_audio(const DecodedAudio& delivered, const std::string& output_path,
                                      const LoudnessStats& input, const std::vector<SpeechRegion>& speech_regions,
                                      const ReportTarget& target, std::vector<std::string> warnings,
                                      const std::string& source_name);

// The same for a file about to be written: `source` gives the `frames`
// frames (float form, full scale 1.0) of the samples the file will hold as
// `bits_per_sample`-bit PCM. Returns the report and puts its bext chunk in
// `bext`, for the writer to put before the data; writes nothing itself.
// `hints`: what the caller already measured of the same samples (the
// speech loudness under `speech_regions` laid over `frame_rate`), see
// LoudnessHints.
LoudnessReport report_delivery(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                               int bits_per_sample, const LoudnessStats& input,
                               const std::vector<SpeechRegion>& speech_regions, const ReportTarget& target,
                               std::vector<std::string> warnings, const std::string& source_name, WavChunk& bext,
                               const LoudnessHints& hints = {});

// A bext chunk of the size report_delivery's chunk has for these arguments
// (its size depends on the rate, width and channels alone), to lay a file
// out with before its figures are known.
WavChunk delivery_bext_layout(const ReportTarget& target, const std::string& source_name, int frame_rate,
                              int bits_per_sample, int channels);

// The same for a job whose engine step measures nothing itself: decodes the
// recording at `input_path`, finds its speech with `speech`, measures it,
// then decodes and reports the delivered file at `output_path`.
LoudnessReport report_delivered_file(const SpeechDetection& speech, const std::string& input_path,
                                     const std::string& output_path, const ReportTarget& target,
                                     const std::string& source_name);

// The final component of a client's file name ("/" and "\" both end a
// component), for the Description of the chunk.
std::string source_file_name(const std::string& client_name);

}  // namespace quorlen
