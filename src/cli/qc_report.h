// Loudness QC of a batch: what a broadcast meter reads from a file, and the
// delivery rule the batch judges by. The rules themselves, and the verdict
// on a file's figures, are the engine's (delivery_rule.h), so that a file is
// judged here exactly as the service judges it.
//
// Units: loudness in LUFS, loudness range in LU, true peak in dBTP, sample
// peak in dBFS, durations in seconds. -inf is "no measurement" (silence, or
// less audio than the measurement needs).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "engine/loudness/delivery_rule.h"
#include "engine/loudness/loudness_stats.h"

namespace quorlen {
class Quorlen;
}

namespace quorlen::cli {

// A file as the QC meter reads it.
struct MeterReading {
  LoudnessStats stats{};  // speech loudness: over the speech detected in this file
  int frame_rate = 0;
  int channels = 0;
};

// Decodes `path` and measures it (measure_loudness_stats); speech detection
// uses `engine`'s model. Throws what decoding, detection and the meter throw.
MeterReading measure_file(const Quorlen& engine, const std::string& path);

// The engine's name of a measure: MEASURE_SPEECH or MEASURE_PROGRAMME.
const char* measure_name(Measure measure);

// The rule as a batch applies it: the engine's rule named by --rule, with
// --target, --measure and --ceiling in place of its own figures; a --peak
// delivery checks the true peak only (at most the peak target); the
// loudnorm chain delivers -23 LUFS programme loudness. The rule's name
// stays, whatever was replaced.
DeliveryRule effective_rule(const CliOptions& options);

// The name of the rule when the batch judges by it as the engine has it
// (nothing replaced on the command line); nullopt otherwise.
std::optional<std::string> unchanged_rule(const CliOptions& options);

// One sentence per failed check of `verdict`, in the checks' order.
std::vector<std::string> failure_texts(const QcVerdict& verdict);

}  // namespace quorlen::cli
