// The inner loops of the cross-transformer's multi-head attention on plain
// float rows, for CPUs with AVX2 and FMA: one head's keys and values packed
// once into panels, then any block of its queries attended against them,
// its scores computed, normalised and applied while they are in cache.
//
// No LibTorch header here. The functions keep no state: any number may run
// at once on different output buffers, each on the calling thread alone.
// Every result depends only on the inputs (not on the thread or the block
// a row is in), so a split over threads changes nothing.
#pragma once

#include <cstdint>

namespace quorlen::separation {

// Rows of a row-major float matrix: row r starts at data + r * stride and
// its columns are contiguous.
struct FloatRows {
  float* data;
  int64_t stride;
};
struct ConstFloatRows {
  const float* data;
  int64_t stride;
};

// True when this CPU runs the functions below (AVX2 and FMA); they throw
// std::logic_error elsewhere.
bool attention_kernels_available();

// Sizes, in floats, of the buffers below for `keys` keys of `width` columns.
int64_t packed_keys_size(int64_t keys, int64_t width);
int64_t packed_values_size(int64_t keys, int64_t width);
int64_t attention_scratch_size(int64_t keys);

// One head's keys k (keys, width) and values v (keys, width) in the
// layouts attend_rows() reads.
void pack_keys(ConstFloatRows k, int64_t keys, int64_t width, float* packed);
void pack_values(ConstFloatRows v, int64_t keys, int64_t width, float* packed);

// out (rows, width) = softmax(q k^T) v for queries q (rows, width), the
// softmax along each row of scores; `scratch` holds
// attention_scratch_size(keys) floats.
void attend_rows(ConstFloatRows q, int64_t rows, const float* packed_keys, const float* packed_values, int64_t keys,
                 int64_t width, FloatRows out, float* scratch);

}  // namespace quorlen::separation
