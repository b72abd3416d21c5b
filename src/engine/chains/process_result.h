// What the processing chains give back besides the file they write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/loudness/loudness_report.h"
#include "engine/speech/regions.h"

namespace quorlen {

struct ProcessResult {
  std::string output_path;
  double measured_lufs = 0.0;                // speech loudness before processing, may be -inf
  double gain_db = 0.0;                      // total gain applied, dB
  std::vector<std::string> warnings;         // short Russian texts for the user, in order
  std::vector<SpeechRegion> speech_regions;  // the input's detected speech, ms
  // Input and delivered figures, the target and the QC verdict (its
  // warnings are `warnings`); the delivered file carries them in its bext
  // chunk. Absent only for a chain that delivers no report.
  std::optional<LoudnessReport> report;
};

}  // namespace quorlen
