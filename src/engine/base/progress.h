// Progress of long engine operations: the text of each stage they enter and
// the fraction of a stage done. The job that runs an operation turns both
// into what its client sees.
#pragma once

#include <functional>
#include <string>

namespace quorlen {

// Called with one text at each stage an operation enters, on the thread that
// runs it; must not throw. May be empty (no report).
using StageCallback = std::function<void(const std::string&)>;

// Receives the fraction of the current stage done, in [0, 1].
using ProgressSink = std::function<void(double fraction)>;

// Reports `text` through `on_stage` when it is set.
inline void report_stage(const StageCallback& on_stage, const char* text) {
  if (on_stage) on_stage(text);
}

}  // namespace quorlen
