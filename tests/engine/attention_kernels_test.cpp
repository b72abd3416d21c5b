// The attention kernels against softmax(q k^T) v computed by LibTorch in
// double precision, on shapes that leave partial tiles and panels, on rows
// inside wider buffers, and on scores large enough to overflow exp()
// without the row maximum taken out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/base/libtorch.h"
#include "engine/separation/attention_kernels.h"

namespace quorlen::separation {
namespace {

constexpr double TOLERANCE = 1e-5;  // of the largest reference value
constexpr float SENTINEL = -12345.0F;

struct Shape {
  int64_t rows, keys, width;
  double scale;  // of the random queries and keys
};

// q (rows, width), k and v (keys, width): slices of wider buffers.
struct Inputs {
  torch::Tensor q, kv;
  int64_t width;
  torch::Tensor k() const { return kv.slice(1, 0, width); }
  torch::Tensor v() const { return kv.slice(1, width + 3, 2 * width + 3); }
};

Inputs make_inputs(const Shape& s) {
  torch::manual_seed(static_cast<uint64_t>(s.rows * 7919 + s.keys * 31 + s.width));
  Inputs in;
  in.width = s.width;
  in.q = (torch::randn({s.rows, s.width + 5}) * s.scale).slice(1, 2, 2 + s.width);
  in.kv = torch::randn({s.keys, 2 * s.width + 7});
  in.kv.slice(1, 0, s.width).mul_(s.scale);
  return in;
}

torch::Tensor reference(const Inputs& in) {
  const torch::Tensor q = in.q.to(torch::kDouble), k = in.k().to(torch::kDouble), v = in.v().to(torch::kDouble);
  return torch::softmax(q.mm(k.t()), 1).mm(v);
}

// Out rows of width columns inside a buffer of width + 4 columns, the rest
// left at SENTINEL.
torch::Tensor attend(const Inputs& in, int64_t first_row, int64_t rows) {
  const int64_t keys = in.kv.size(0), width = in.width;
  std::vector<float> packed_k(static_cast<std::size_t>(packed_keys_size(keys, width)));
  std::vector<float> packed_v(static_cast<std::size_t>(packed_values_size(keys, width)));
  std::vector<float> scratch(static_cast<std::size_t>(attention_scratch_size(keys)));
  const torch::Tensor k = in.k(), v = in.v();
  pack_keys({k.data_ptr<float>(), k.stride(0)}, keys, width, packed_k.data());
  pack_values({v.data_ptr<float>(), v.stride(0)}, keys, width, packed_v.data());
  torch::Tensor out = torch::full({rows, width + 4}, SENTINEL);
  const torch::Tensor q = in.q.slice(0, first_row, first_row + rows);
  attend_rows({q.data_ptr<float>(), q.stride(0)}, rows, packed_k.data(), packed_v.data(), keys, width,
              {out.data_ptr<float>() + 1, out.stride(0)}, scratch.data());
  return out;
}

TEST(AttentionKernels, MatchSoftmaxOfScoresTimesValues) {
  if (!attention_kernels_available()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  const Shape shapes[] = {
      {1, 1, 1, 1.0},   {5, 17, 64, 1.0},    {6, 16, 16, 1.0},    {25, 33, 20, 1.0},
      {7, 100, 3, 1.0}, {130, 300, 64, 0.5}, {49, 2688, 64, 0.4}, {31, 45, 48, 4.0},  // scores of several hundred
      {3, 8, 17, 0.0},                                                                // equal scores
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.rows << " rows, " << s.keys << " keys, width " << s.width);
    const Inputs in = make_inputs(s);
    const torch::Tensor out = attend(in, 0, s.rows);
    const torch::Tensor expected = reference(in);
    const torch::Tensor got = out.slice(1, 1, 1 + s.width).to(torch::kDouble);
    const double largest = expected.abs().max().item<double>();
    EXPECT_LT((got - expected).abs().max().item<double>(), TOLERANCE * largest);
    // Nothing written beside the rows' columns.
    EXPECT_TRUE(out.slice(1, 0, 1).eq(SENTINEL).all().item<bool>());
    EXPECT_TRUE(out.slice(1, 1 + s.width).eq(SENTINEL).all().item<bool>());
  }
}

// A row's result does not depend on which rows are attended with it (the
// work is split over threads by blocks of rows).
TEST(AttentionKernels, RowsGiveTheSameBitsInAnyBlock) {
  if (!attention_kernels_available()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  const Inputs in = make_inputs({61, 77, 40, 1.0});
  const torch::Tensor whole = attend(in, 0, 61);
  for (const int64_t first : {0, 5, 23, 60}) {
    for (const int64_t rows : {1, 7, 30}) {
      if (first + rows > 61) continue;
      EXPECT_TRUE(torch::equal(attend(in, first, rows), whole.slice(0, first, first + rows))) << first << " +" << rows;
    }
  }
}

TEST(AttentionKernels, NaNInTheScoresReachesTheOutput) {
  if (!attention_kernels_available()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  Inputs in = make_inputs({4, 20, 8, 1.0});
  in.kv[9][2] = std::numeric_limits<float>::quiet_NaN();
  const torch::Tensor out = attend(in, 0, 4).slice(1, 1, 9);
  EXPECT_TRUE(out.isnan().all().item<bool>());
}

}  // namespace
}  // namespace quorlen::separation
