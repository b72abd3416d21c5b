// The content-aware processing chain: the input's noise floor and speech
// loudness measured, the gain staged, the filter chain run in ffmpeg, and
// 48 kHz 24-bit PCM delivered under a true-peak ceiling with its report.
//
// Thread safety: reentrant; helper threads of its own are joined before it
// returns. Errors: what decoding, detection, metering and the ffmpeg runs
// throw (AudioFileError, ProcessError, OperationCancelled,
// std::runtime_error), std::invalid_argument for a refused option; no
// intermediate file is made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/base/progress.h"
#include "engine/chains/process_result.h"
#include "engine/speech/detect.h"

namespace quorlen {

// How process_voice delivers its file.
struct DeliveryOptions {
  // True-peak ceiling of the delivered 48 kHz file in dBTP, clamped to
  // [-9, 0]; LUFS mode default -2.0. In peak mode the target is the ceiling
  // (a lower value given here wins).
  std::optional<double> true_peak_dbtp;
  // What a LUFS target measures: "speech" (the speech-gated loudness, with
  // the input's speech mask) or "programme" (the whole file's integrated
  // loudness, BS.1770 gates). Any other text is refused.
  std::string target_measure = "speech";
  // What is done with the input's channels before processing: "keep",
  // "mono", "left", "right", "dual_mono" or "dual_centre" (channel_mode.h).
  // Mono modes deliver one channel, "dual_centre" two identical ones. Any
  // other text is refused.
  std::string channels = "keep";
  // The delivery rule the report judges the delivered file by (a name
  // find_delivery_rule knows; any other is refused before any work);
  // absent: the target and ceiling above, +-0.5 LU.
  std::optional<std::string> rule;
  // The input's name as the user knows it, for the delivered file's
  // Description; empty: the input path's file name.
  std::string source_name;
  // Directories tried in order for the private file without a name that
  // holds the filter output while it is delivered (nothing of it outlives
  // the job); where none takes one, it is held in memory. Empty: the output
  // file's directory, then the system's temporary directory.
  std::vector<std::string> store_directories;
};

// Processes `input_path` into `output_path` (48 kHz, 24-bit WAV) with the
// three control amounts (clamped to [0, 1]) and the target: integrated LUFS
// clamped to [-70, -1], or with `target_mode` "peak_db" true-peak dBFS
// clamped to [-24, 0]. Speech is found with `speech`; stage texts go to
// `on_stage`. No intermediate file is made: ffmpeg reads the staged input
// from a pipe and writes its output to another; its output is held in a
// file without a name (see DeliveryOptions::store_directories), which
// nothing outlives.
ProcessResult process_voice(const SpeechDetection& speech, const std::string& input_path,
                            const std::string& output_path, double nr_amount, double comp_amount,
                            double eq_deess_amount, double target_lufs, const std::string& target_mode,
                            const StageCallback& on_stage, const DeliveryOptions& delivery);

}  // namespace quorlen
