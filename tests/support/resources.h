// Where the tests find the models and fixtures: the shared fixtures, a
// resource directory holding the models an engine reads, and the engine of
// the source tree.
#pragma once

#include <string>
#include <vector>

#include "engine/quorlen.h"

namespace quorlen::testing {

// The file `rel` of the shared fixtures ("vad/speech16k.wav").
std::string shared_fixture(const std::string& rel);

// The speech model distribution's probabilities for the shared fixture
// vad/speech16k.wav, one per window of 512 samples, in order
// (vad/speech16k.probs.csv). Throws std::runtime_error when the file cannot
// be read or a row does not start one window after the row before.
std::vector<double> vad_fixture_probabilities();

// Makes a resource directory at `dir` (and the folders above it) that an
// engine can be built on: the source tree's speech model and, unless
// `separation_weights` is empty, the small fixture separation model
// (htdemucs/tiny.th) as models/htdemucs/<separation_weights>. Both are
// links. Returns `dir`.
std::string make_resource_dir(const std::string& dir, const std::string& separation_weights);

// The engine on the source tree's speech model (threshold 0.5, 16 kHz),
// made on first use and kept for the rest of the process. Thread-safe.
const Quorlen& source_tree_engine();

}  // namespace quorlen::testing
