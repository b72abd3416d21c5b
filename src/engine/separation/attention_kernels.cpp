/*
 * Guards the AVX2 loops: packing and attending check the CPU before unwrapping their row views
 * into pointer and stride, while the buffer sizes are plain arithmetic that works on any CPU. Keys
 * and values must be packed before attend_rows() reads them.
 */
#include "engine/separation/attention_kernels.h"

#include <stdexcept>

#include "engine/separation/attention_kernels_avx2.h"

namespace quorlen::separation {

namespace {

// As in attention_kernels_avx2.cpp.
constexpr int64_t PANEL = 16;
// Must equal the kernels' own value, or attend_rows() would write past a scratch buffer sized
// here.
constexpr int64_t ROWS_PER_PASS = 24;

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

void require_kernels() {
  if (!attention_kernels_available()) throw std::logic_error("attention kernels need a CPU with AVX2 and FMA");
}

}  // namespace

bool attention_kernels_available() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

int64_t packed_keys_size(int64_t keys, int64_t width) { return round_up(keys, PANEL) * width; }

int64_t packed_values_size(int64_t keys, int64_t width) { return round_up(keys, PANEL) * round_up(width, PANEL); }

// Per row, the padded scores plus one inverse sum: 20 keys pad to 32, giving 24 * 33 = 792 floats.
int64_t attention_scratch_size(int64_t keys) { return ROWS_PER_PASS * (round_up(keys, PANEL) + 1); }

void pack_keys(ConstFloatRows k, int64_t keys, int64_t width, float* packed) {
  require_kernels();
  avx2::pack_keys(k.data, k.stride, keys, width, packed);
}

void pack_values(ConstFloatRows v, int64_t keys, int64_t width, float* packed) {
  require_kernels();
  avx2::pack_values(v.data, v.stride, keys, width, packed);
}

void attend_rows(ConstFloatRows q, int64_t rows, const float* packed_keys, const float* packed_values, int64_t keys,
                 int64_t width, FloatRows out, float* scratch) {
  require_kernels();
  // With no keys the softmax sum is 0, and its inverse would turn every output into NaN.
  if (keys < 1) throw std::invalid_argument("attention needs at least one key");
  avx2::attend_rows(q.data, q.stride, rows, packed_keys, packed_values, keys, width, out.data, out.stride, scratch);
}

}  // namespace quorlen::separation
