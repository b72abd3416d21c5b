// The fused residual layer against the same layer composed of LibTorch's
// own operations, for both the AVX2 and the baseline loops, on sequences
// laid out per frequency bin and as plain waveforms.
#include "engine/separation/dconv_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "engine/base/libtorch.h"

namespace quorlen::separation {
namespace {

struct LayerCase {
  int64_t batch, channels, hidden, kernel, dilation, bins, length;
  double offset = 0.5;  // common to the 1x1 convolution's biases: the mean its normalisation removes
};

void PrintTo(const LayerCase& c, std::ostream* os) {
  *os << "C" << c.channels << " H" << c.hidden << " K" << c.kernel << " d" << c.dilation << " F" << c.bins << " T"
      << c.length << " B" << c.batch << " offset " << c.offset;
}

struct LayerTensors {
  torch::Tensor conv1_weight, conv1_bias, norm1_weight, norm1_bias, conv2_weight, conv2_bias, norm2_weight, norm2_bias,
      scale;

  explicit LayerTensors(const LayerCase& c) {
    const auto f = torch::kFloat;
    conv1_weight = torch::randn({c.hidden, c.channels, c.kernel}, f) * 0.3;
    conv1_bias = torch::randn({c.hidden}, f) * 0.1;
    norm1_weight = 1.0 + 0.2 * torch::randn({c.hidden}, f);
    norm1_bias = torch::randn({c.hidden}, f) * 0.2;
    conv2_weight = torch::randn({2 * c.channels, c.hidden, 1}, f) * 0.4;
    conv2_bias = torch::randn({2 * c.channels}, f) * 0.1 + c.offset;
    norm2_weight = 1.0 + 0.2 * torch::randn({2 * c.channels}, f);
    norm2_bias = torch::randn({2 * c.channels}, f) * 0.2;
    scale = torch::randn({c.channels}, f) * 0.5;
  }

  DconvLayerWeights view(const LayerCase& c) const {
    DconvLayerWeights w;
    w.channels = c.channels;
    w.hidden = c.hidden;
    w.kernel = c.kernel;
    w.dilation = c.dilation;
    w.conv1_weight = conv1_weight.data_ptr<float>();
    w.conv1_bias = conv1_bias.data_ptr<float>();
    w.norm1_weight = norm1_weight.data_ptr<float>();
    w.norm1_bias = norm1_bias.data_ptr<float>();
    w.conv2_weight = conv2_weight.data_ptr<float>();
    w.conv2_bias = conv2_bias.data_ptr<float>();
    w.norm2_weight = norm2_weight.data_ptr<float>();
    w.norm2_bias = norm2_bias.data_ptr<float>();
    w.scale = scale.data_ptr<float>();
    return w;
  }

  // x (N, C, T) -> x + layer(x), by LibTorch.
  torch::Tensor reference(const LayerCase& c, const torch::Tensor& x) const {
    const int64_t pad = c.dilation * (c.kernel - 1) / 2;
    torch::Tensor y = torch::conv1d(x, conv1_weight, conv1_bias, 1, pad, c.dilation);
    y = torch::gelu(torch::group_norm(y, 1, norm1_weight, norm1_bias, 1e-5));
    y = torch::conv1d(y, conv2_weight, conv2_bias);
    y = torch::glu(torch::group_norm(y, 1, norm2_weight, norm2_bias, 1e-5), 1);
    return x + y * scale.view({1, -1, 1});
  }
};

const BlockLoop serial = [](int64_t count, const std::function<void(int64_t, int64_t)>& body) { body(0, count); };
// One block at a time, last first: a split the results may not depend on.
const BlockLoop backwards = [](int64_t count, const std::function<void(int64_t, int64_t)>& body) {
  for (int64_t b = count - 1; b >= 0; --b) body(b, b + 1);
};

// Runs the fused layer on every (item, bin) sequence of x (B, C, F, T) in place.
void run_fused(const LayerCase& c, const DconvLayerWeights& w, torch::Tensor& x, const BlockLoop& loop, bool generic) {
  DconvScratch scratch;
  float* data = x.data_ptr<float>();
  for (int64_t item = 0; item < c.batch; ++item)
    for (int64_t bin = 0; bin < c.bins; ++bin)
      dconv_layer(w, data + (item * c.channels * c.bins + bin) * c.length, c.bins * c.length, c.length, scratch, loop,
                  generic);
}

class DconvLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(DconvLayer, MatchesTheComposedLayerOnBothInstructionSets) {
  const LayerCase c = GetParam();
  torch::manual_seed(11);
  const LayerTensors t(c);
  const DconvLayerWeights w = t.view(c);
  const torch::Tensor input = torch::randn({c.batch, c.channels, c.bins, c.length}) * 2.0 + 0.3;
  const torch::Tensor sequences = input.permute({0, 2, 1, 3}).reshape({c.batch * c.bins, c.channels, c.length});
  const torch::Tensor expected =
      t.reference(c, sequences).view({c.batch, c.bins, c.channels, c.length}).permute({0, 2, 1, 3}).contiguous();
  const double largest = expected.abs().max().item<double>();

  for (const bool generic : {false, true}) {
    SCOPED_TRACE(generic ? "baseline loops" : "chosen loops");
    torch::Tensor got = input.clone();
    run_fused(c, w, got, serial, generic);
    const double error = (got - expected).abs().max().item<double>() / largest;
    EXPECT_LT(error, 1e-5);

    // However the blocks are handed out, the result is the same to the bit,
    // and the same with the weights' W^T W given.
    torch::Tensor split = input.clone();
    run_fused(c, w, split, backwards, generic);
    EXPECT_TRUE(torch::equal(split, got));
    const std::vector<double> gram = conv2_gram(w);
    DconvLayerWeights given = w;
    given.conv2_gram = gram.data();
    torch::Tensor with_gram = input.clone();
    run_fused(c, given, with_gram, serial, generic);
    EXPECT_TRUE(torch::equal(with_gram, got));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DconvLayer,
                         ::testing::Values(
                             // per-bin sequences shorter than a block, one of several blocks
                             LayerCase{1, 48, 6, 3, 1, 5, 100}, LayerCase{2, 12, 3, 3, 2, 3, 336},
                             // a long waveform, blocks with margins across their edges
                             LayerCase{1, 8, 4, 3, 2, 1, 1000}, LayerCase{1, 16, 5, 5, 4, 1, 777},
                             // shorter than the dilated margin, and a single sample
                             LayerCase{1, 6, 2, 3, 8, 2, 5}, LayerCase{1, 4, 2, 3, 1, 1, 1},
                             // outputs far from zero mean, against their spread
                             LayerCase{1, 48, 6, 3, 1, 2, 336, 20.0}, LayerCase{1, 16, 4, 3, 2, 1, 3000, -20.0}));

TEST(GeluRow, MatchesLibTorchsGeluOnBothInstructionSets) {
  // Wide enough for the tails of the erf approximation and for exp's clamps;
  // 1001 values leave a partial vector at the end.
  const torch::Tensor x = torch::cat({torch::linspace(-12.0, 12.0, 1000), torch::tensor({-100.0f})});
  const torch::Tensor expected = torch::gelu(x);
  for (const bool generic : {false, true}) {
    SCOPED_TRACE(generic ? "baseline loops" : "chosen loops");
    torch::Tensor got = torch::full_like(x, 7.0f);
    gelu_row(x.data_ptr<float>(), got.data_ptr<float>(), x.numel(), generic);
    EXPECT_LT((got - expected).abs().max().item<double>(), 2e-6);
    // in place
    torch::Tensor same = x.clone();
    gelu_row(same.data_ptr<float>(), same.data_ptr<float>(), same.numel(), generic);
    EXPECT_TRUE(torch::equal(same, got));
  }
}

TEST(DconvLayer, RefusesAnEvenKernel) {
  LayerCase c{1, 4, 2, 4, 1, 1, 10};
  torch::manual_seed(1);
  LayerTensors t(c);
  DconvLayerWeights w = t.view(c);
  torch::Tensor x = torch::zeros({4, 10});
  DconvScratch scratch;
  EXPECT_THROW(dconv_layer(w, x.data_ptr<float>(), 10, 10, scratch, serial), std::invalid_argument);
}

}  // namespace
}  // namespace quorlen::separation
