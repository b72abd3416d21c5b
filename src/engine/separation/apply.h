// Separating a whole recording with the htdemucs model: the recording is
// cut into overlapping segments of the model's training length, each is
// separated, and the pieces are blended with triangular weights. Optionally
// the whole procedure runs on a copy moved by a fixed offset (the "shift").
//
// The caller normalises the recording (see normalise_for_separation) and
// undoes it on the result; the model re-normalises every segment itself.
//
// LibTorch types appear here: include this header only from the files that
// run the separation model and from their tests.
// Thread safety: apply_htdemucs() may run on several threads with one model.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/libtorch.h"
#include "engine/separation/htdemucs_model.h"

namespace quorlen::separation {

// What apply_htdemucs() reports through its progress callback.
struct SeparationProgress {
  std::string state;    // "start" before a segment's forward, "end" after it
  int64_t segment = 0;  // 0-based index of the segment
  int64_t segment_count = 0;
  // Share of the work done: segments blended in so far / segment_count (the
  // segments are blended in order; 1 after the last "end").
  double fraction_done = 0.0;
};
using SeparationProgressCallback = std::function<void(const SeparationProgress&)>;

struct ApplyOptions {
  // Shift offset o in [0, M], M = max_shift(samplerate): the recording is
  // padded by M zeros on both sides and separated from index o of the padded
  // copy. nullopt: no shift.
  std::optional<int64_t> shift_offset;
  double overlap = 0.25;  // fraction of a segment shared by neighbours, in [0, 1)
  // Indices into the model's sources to compute; empty: all, in model order.
  std::vector<int> sources;
  SeparationProgressCallback on_progress;  // may be empty
  // Called on the calling thread with the share of the whole separation's
  // work done, counting the stages of the forwards in flight: it rises at
  // every stage of every segment (several times a second at most while
  // segments run at once) and reaches 1 with the last segment. An exception
  // thrown from it (as from on_progress) ends the separation; forwards in
  // flight stop at their next stage. May be empty.
  std::function<void(double)> on_work;
  // Threads for the whole procedure; 0: LibTorch's intra-op thread count of
  // the calling thread. Segments are independent: up to
  // concurrent_segments(threads) run at once, each on threads / that many
  // intra-op threads. The numbers do not depend on it.
  int threads = 0;
};

// How many segments apply_htdemucs() separates at once with `threads`
// threads in all and `segments` segments to do.
int concurrent_segments(int threads, int64_t segments);

// M = int(0.5 * samplerate): the largest shift offset.
int64_t max_shift(int samplerate);
// The fixed offset used for isolation: M / 2.
int64_t default_shift_offset(int samplerate);

// mix: float32 (audio_channels, N), already normalised by the caller.
// Returns float32 (sources, audio_channels, N). Memory beyond the input and
// the output is bounded by the segments running at once. The progress
// callback is called on the calling thread only, "start" in segment order
// as segments are begun and "end" in segment order as their results are
// blended in. Throws std::invalid_argument for a
// bad shape, offset or overlap.
torch::Tensor apply_htdemucs(const HtdemucsModel& model, const torch::Tensor& mix, const ApplyOptions& options);

// Caller normalisation: with ref = the mean over channels (one row),
// mean = mean(ref) and scale = 1e-8 + std(ref) (unbiased; 0 for fewer than two
// samples). Returns {mean, scale}; the model input is (mix - mean) / scale and
// a source is brought back as source * scale + mean.
std::pair<double, double> normalisation_of(const torch::Tensor& mix);

}  // namespace quorlen::separation
