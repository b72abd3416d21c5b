// AVX2 + FMA kernels of the cross-transformer's attention (see
// attention_kernels.h), built apart with those instructions enabled; call
// them only when attention_kernels_available() is true.
// Their source includes no header with inline code of its own: the
// linker could pick those AVX2 copies for code that runs everywhere.
#pragma once

#include <cstdint>

namespace quorlen::separation::avx2 {

// As in attention_kernels.h.
void pack_keys(const float* k, int64_t stride, int64_t keys, int64_t width, float* packed);
void pack_values(const float* v, int64_t stride, int64_t keys, int64_t width, float* packed);
void attend_rows(const float* q, int64_t q_stride, int64_t rows, const float* packed_keys, const float* packed_values,
                 int64_t keys, int64_t width, float* out, int64_t out_stride, float* scratch);

}  // namespace quorlen::separation::avx2
