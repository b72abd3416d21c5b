#include "engine/separation/attention_kernels_avx2.h"

#include <immintrin.h>

namespace quorlen::separation::avx2 {

namespace {

constexpr int64_t PANEL = 16;
constexpr int64_t TILE_ROWS = 6;
// Query rows whose scores are computed, normalised and applied together:
// their scores (ROWS_PER_PASS x keys) stay in a core's L2 cache.
constexpr int64_t ROWS_PER_PASS = 24;

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// exp(x) for x <= 0, within 2 float steps: x = n ln 2 + r with |r| <= ln 2 / 2,
// exp(r) from its degree-7 Taylor-like minimax polynomial (Cephes' expf
// coefficients), times 2^n built in the exponent bits. Arguments below -87
// give exp(-87) (about 1.6e-38, the smallest normal range), never a
// subnormal; NaN stays NaN.
__m256 exp_nonpositive(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-87.0F), x);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341F)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375F), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4F), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4F);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3F));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3F));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2F));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1F));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1F));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0F)));
  const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

float horizontal_max(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// The products run on tiles of TILE_ROWS rows by PANEL columns, held in
// 12 vector registers: each step loads one row of the panel (two vectors)
// and multiplies it by one value of each of the tile's rows.
#define QUORLEN_TILE_STEP(a0, a1, a2, a3, a4, a5, panel_row) \
  do {                                                       \
    const __m256 b0 = _mm256_loadu_ps(panel_row);            \
    const __m256 b1 = _mm256_loadu_ps((panel_row) + 8);      \
    __m256 a = _mm256_broadcast_ss(a0);                      \
    c00 = _mm256_fmadd_ps(a, b0, c00);                       \
    c01 = _mm256_fmadd_ps(a, b1, c01);                       \
    a = _mm256_broadcast_ss(a1);                             \
    c10 = _mm256_fmadd_ps(a, b0, c10);                       \
    c11 = _mm256_fmadd_ps(a, b1, c11);                       \
    a = _mm256_broadcast_ss(a2);                             \
    c20 = _mm256_fmadd_ps(a, b0, c20);                       \
    c21 = _mm256_fmadd_ps(a, b1, c21);                       \
    a = _mm256_broadcast_ss(a3);                             \
    c30 = _mm256_fmadd_ps(a, b0, c30);                       \
    c31 = _mm256_fmadd_ps(a, b1, c31);                       \
    a = _mm256_broadcast_ss(a4);                             \
    c40 = _mm256_fmadd_ps(a, b0, c40);                       \
    c41 = _mm256_fmadd_ps(a, b1, c41);                       \
    a = _mm256_broadcast_ss(a5);                             \
    c50 = _mm256_fmadd_ps(a, b0, c50);                       \
    c51 = _mm256_fmadd_ps(a, b1, c51);                       \
  } while (false)

// Rows of a tile of m <= TILE_ROWS rows: rows past m repeat the last one
// (their results are not kept).
struct TileRows {
  const float* row[TILE_ROWS];
  TileRows(const float* first, int64_t stride, int64_t m) {
    for (int64_t r = 0; r < TILE_ROWS; ++r) row[r] = first + (r < m ? r : m - 1) * stride;
  }
};

// All TILE_ROWS rows of scores (TILE_ROWS, PANEL) = q (m, width) . panel,
// the panel holding PANEL keys as (width, PANEL).
void score_tile(const TileRows& q, const float* panel, int64_t width, float* scores, int64_t scores_stride) {
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
  __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  const float *q0 = q.row[0], *q1 = q.row[1], *q2 = q.row[2], *q3 = q.row[3], *q4 = q.row[4], *q5 = q.row[5];
  for (int64_t c = 0; c < width; ++c) {
    QUORLEN_TILE_STEP(q0 + c, q1 + c, q2 + c, q3 + c, q4 + c, q5 + c, panel + c * PANEL);
  }
  const __m256 tile[TILE_ROWS][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (int r = 0; r < TILE_ROWS; ++r) {
    _mm256_storeu_ps(scores + r * scores_stride, tile[r][0]);
    _mm256_storeu_ps(scores + r * scores_stride + 8, tile[r][1]);
  }
}

// out (m, columns <= PANEL) = (weights (m, keys) . panel) * inverse[r], the
// panel holding PANEL value columns as (keys, PANEL).
void value_tile(const TileRows& weights, int64_t m, const float* panel, int64_t keys, const float* inverse, float* out,
                int64_t out_stride, int64_t columns) {
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
  __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  const float *w0 = weights.row[0], *w1 = weights.row[1], *w2 = weights.row[2];
  const float *w3 = weights.row[3], *w4 = weights.row[4], *w5 = weights.row[5];
  for (int64_t k = 0; k < keys; ++k) {
    QUORLEN_TILE_STEP(w0 + k, w1 + k, w2 + k, w3 + k, w4 + k, w5 + k, panel + k * PANEL);
  }
  const __m256 tile[TILE_ROWS][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (int64_t r = 0; r < m; ++r) {
    const __m256 s = _mm256_set1_ps(inverse[r]);
    float* row = out + r * out_stride;
    alignas(32) float scaled[PANEL];
    _mm256_store_ps(scaled, _mm256_mul_ps(tile[r][0], s));
    _mm256_store_ps(scaled + 8, _mm256_mul_ps(tile[r][1], s));
    if (columns == PANEL) {
      _mm256_storeu_ps(row, _mm256_load_ps(scaled));
      _mm256_storeu_ps(row + 8, _mm256_load_ps(scaled + 8));
    } else {
      for (int64_t c = 0; c < columns; ++c) row[c] = scaled[c];
    }
  }
}

#undef QUORLEN_TILE_STEP

// Scores of `rows` <= ROWS_PER_PASS queries, all rows of their last tile
// written (the scratch has ROWS_PER_PASS rows).
void score_rows(const float* q, int64_t q_stride, int64_t rows, const float* packed_keys, int64_t panels, int64_t width,
                float* scores, int64_t scores_stride) {
  for (int64_t j = 0; j < panels; ++j) {
    const float* panel = packed_keys + j * width * PANEL;
    for (int64_t r = 0; r < rows; r += TILE_ROWS) {
      const int64_t m = rows - r < TILE_ROWS ? rows - r : TILE_ROWS;
      score_tile(TileRows(q + r * q_stride, q_stride, m), panel, width, scores + r * scores_stride + j * PANEL,
                 scores_stride);
    }
  }
}

void value_rows(const float* weights, int64_t weights_stride, int64_t rows, const float* packed_values,
                int64_t padded_keys, int64_t width, const float* inverse, float* out, int64_t out_stride) {
  for (int64_t j = 0; j * PANEL < width; ++j) {
    const float* panel = packed_values + j * padded_keys * PANEL;
    const int64_t columns = width - j * PANEL < PANEL ? width - j * PANEL : PANEL;
    for (int64_t r = 0; r < rows; r += TILE_ROWS) {
      const int64_t m = rows - r < TILE_ROWS ? rows - r : TILE_ROWS;
      value_tile(TileRows(weights + r * weights_stride, weights_stride, m), m, panel, padded_keys, inverse + r,
                 out + r * out_stride + j * PANEL, out_stride, columns);
    }
  }
}

// Row x (keys, then zeros up to padded_keys) -> exp(x - max x) over the
// keys, zero past them; returns 1 / the sum.
float exp_row(float* x, int64_t keys, int64_t padded_keys) {
  const int64_t whole = keys / 8 * 8;
  __m256 vmax = _mm256_set1_ps(-__builtin_inff());
  for (int64_t i = 0; i < whole; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
  float top = horizontal_max(vmax);
  for (int64_t i = whole; i < keys; ++i) top = x[i] > top ? x[i] : top;
  const __m256 shift = _mm256_set1_ps(top);
  __m256 vsum = _mm256_setzero_ps();
  for (int64_t i = 0; i < whole; i += 8) {
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
    _mm256_storeu_ps(x + i, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  float sum = horizontal_sum(vsum);
  for (int64_t i = whole; i < keys; ++i) {
    const float e = _mm256_cvtss_f32(exp_nonpositive(_mm256_set1_ps(x[i] - top)));
    x[i] = e;
    sum += e;
  }
  for (int64_t i = keys; i < padded_keys; ++i) x[i] = 0.0F;
  return 1.0F / sum;
}

}  // namespace

void pack_keys(const float* k, int64_t stride, int64_t keys, int64_t width, float* packed) {
  const int64_t panels = round_up(keys, PANEL) / PANEL;
  for (int64_t j = 0; j < panels; ++j) {
    // The panel's keys, past the last one the last again (their scores are
    // not kept).
    const float* rows[PANEL];
    for (int64_t i = 0; i < PANEL; ++i) rows[i] = k + (j * PANEL + i < keys ? j * PANEL + i : keys - 1) * stride;
    float* panel = packed + j * width * PANEL;
    for (int64_t c = 0; c < width; ++c) {
      for (int64_t i = 0; i < PANEL; ++i) panel[c * PANEL + i] = rows[i][c];
    }
  }
}

void pack_values(const float* v, int64_t stride, int64_t keys, int64_t width, float* packed) {
  const int64_t padded_keys = round_up(keys, PANEL);
  const int64_t panels = round_up(width, PANEL) / PANEL;
  // Key by key, so that each row of v is read once.
  for (int64_t key = 0; key < padded_keys; ++key) {
    const float* row = v + key * stride;
    for (int64_t j = 0; j < panels; ++j) {
      float* dest = packed + (j * padded_keys + key) * PANEL;
      const int64_t columns = key < keys ? (width - j * PANEL < PANEL ? width - j * PANEL : PANEL) : 0;
      for (int64_t i = 0; i < columns; ++i) dest[i] = row[j * PANEL + i];
      for (int64_t i = columns; i < PANEL; ++i) dest[i] = 0.0F;
    }
  }
}

void attend_rows(const float* q, int64_t q_stride, int64_t rows, const float* packed_keys, const float* packed_values,
                 int64_t keys, int64_t width, float* out, int64_t out_stride, float* scratch) {
  const int64_t padded_keys = round_up(keys, PANEL);
  float* scores = scratch;
  float* inverse = scratch + ROWS_PER_PASS * padded_keys;
  for (int64_t r0 = 0; r0 < rows; r0 += ROWS_PER_PASS) {
    const int64_t n = rows - r0 < ROWS_PER_PASS ? rows - r0 : ROWS_PER_PASS;
    score_rows(q + r0 * q_stride, q_stride, n, packed_keys, padded_keys / PANEL, width, scores, padded_keys);
    for (int64_t r = 0; r < n; ++r) inverse[r] = exp_row(scores + r * padded_keys, keys, padded_keys);
    value_rows(scores, padded_keys, n, packed_values, padded_keys, width, inverse, out + r0 * out_stride, out_stride);
  }
}

}  // namespace quorlen::separation::avx2
