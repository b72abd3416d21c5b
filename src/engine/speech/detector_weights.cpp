// The speech detector's weights: read from the TorchScript file without
// LibTorch and rearranged for the kernels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/speech/detector_weights.h"
#include "engine/weights/torchscript_tensors.h"

namespace quorlen {

using namespace vad;

namespace {

// Uses the FFT when every basis row k is window[n] cos(2 pi k n / 256) (real
// part) or +-window[n] sin(2 pi k n / 256) (imaginary part) to within
// 1e-6, the window being row 0; leaves `window` empty otherwise.
struct FftTables {
  std::vector<float> window, twiddle_re, twiddle_im;
  std::vector<uint8_t> bitrev;
};

// `basis_rows` is the basis as the model holds it, [258][256].
FftTables prepare_fft(const std::vector<float>& basis_rows) {
  // Returned with every table empty when the basis does not match, which the constructor detects
  // by the empty window.
  FftTables w;
  const std::vector<double> basis(basis_rows.begin(), basis_rows.end());
  const double* win = basis.data();  // row 0: k = 0, cos = 1
  const double two_pi = 2.0 * 3.14159265358979323846;
  double worst = 0.0;
  for (int k = 0; k < FFT_BINS; ++k) {
    double err_re = 0, err_plus = 0, err_minus = 0;
    for (int n = 0; n < FFT_SIZE; ++n) {
      // Reducing k * n modulo 256 keeps the angle within one turn, and so precise: k = 128, n =
      // 255 gives 32640, which reduces to 128, an angle of pi.
      const double angle = two_pi * static_cast<double>((k * n) % FFT_SIZE) / FFT_SIZE;
      const double re = win[n] * std::cos(angle), im = win[n] * std::sin(angle);
      err_re = std::max(err_re, std::abs(basis[k * FFT_SIZE + n] - re));
      err_plus = std::max(err_plus, std::abs(basis[(FFT_BINS + k) * FFT_SIZE + n] - im));
      err_minus = std::max(err_minus, std::abs(basis[(FFT_BINS + k) * FFT_SIZE + n] + im));
    }
    // Each imaginary row may have either sign, because the magnitude squares it; the better match
    // of the two counts.
    worst = std::max({worst, err_re, std::min(err_plus, err_minus)});
  }
  if (worst > 1e-6) return w;
  w.window.assign(win, win + FFT_SIZE);
  // Half a turn is enough: a stage with half-size `half` reads every (128 / half)-th entry. Entry
  // 64 is a quarter turn, cos 0 and -sin -1.
  for (int k = 0; k < FFT_SIZE / 2; ++k) {
    const double angle = two_pi * k / FFT_SIZE;
    w.twiddle_re.push_back(static_cast<float>(std::cos(angle)));
    w.twiddle_im.push_back(static_cast<float>(-std::sin(angle)));
  }
  for (int n = 0; n < FFT_SIZE; ++n) {
    int r = 0;
    // Reverses the 8 bits of n, as 256 = 2^8: 1 becomes 128, and 6 (00000110) becomes 96
    // (01100000). The transform stores its input in this order so that its stages can run in
    // place.
    for (int bit = 0; bit < 8; ++bit) r |= ((n >> bit) & 1) << (7 - bit);
    w.bitrev.push_back(static_cast<uint8_t>(r));
  }
  return w;
}

// The [rows][cols] matrix `m` as [cols][rows].
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
  std::vector<float> t(m.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      t[static_cast<std::size_t>(c) * rows + r] = m[static_cast<std::size_t>(r) * cols + c];
  return t;
}

}  // namespace

SpeechDetector::SpeechDetector(const std::string& jit_path) : jit_path_(jit_path) {
  const weights::TorchScriptTensors model(jit_path);
  auto w = std::make_unique<Weights>();
  // Chosen first, because the layout of the recurrent weights below depends on the kernel's
  // gate_block.
  w->kernels = pick_kernels();
  const std::vector<float> basis = model.floats("_model.stft.forward_basis_buffer", {258, 1, 256});
  FftTables fft = prepare_fft(basis);
  w->window = std::move(fft.window);
  w->twiddle_re = std::move(fft.twiddle_re);
  w->twiddle_im = std::move(fft.twiddle_im);
  w->bitrev = std::move(fft.bitrev);
  // The full product is only the fallback. It is transposed because the kernels multiply rows of
  // input by [inputs][outputs] matrices.
  if (w->window.empty())
    w->basis = pack_matrix(transposed(basis, 2 * FFT_BINS, FFT_SIZE).data(), FFT_SIZE, 2 * FFT_BINS, nullptr);
  // Output and input channels of each convolution. The first takes the 129 spectrum bins, and each
  // later input equals the output before it.
  const int enc_shapes[4][2] = {{128, 129}, {64, 128}, {64, 64}, {128, 64}};
  for (int k = 0; k < 4; ++k) {
    const std::string base = "_model.encoder." + std::to_string(k) + ".reparam_conv.";
    const int c_out = enc_shapes[k][0], c_in = enc_shapes[k][1];
    const std::vector<float> full = model.floats(base + "weight", {c_out, c_in, 3});
    // [c_out][c_in][tap] -> [tap][c_in][c_out]
    std::vector<float> wt(full.size());
    // Row tap * c_in + ci lets three consecutive frames of c_in channels act as one input row. In
    // the first layer, co = 5, ci = 2, tap = 1 moves from index 1942 to (129 + 2) * 128 + 5 =
    // 16773.
    for (int co = 0; co < c_out; ++co)
      for (int ci = 0; ci < c_in; ++ci)
        for (int tap = 0; tap < 3; ++tap)
          wt[(static_cast<std::size_t>(tap) * c_in + ci) * c_out + co] =
              full[(static_cast<std::size_t>(co) * c_in + ci) * 3 + tap];
    const std::vector<float> bias = model.floats(base + "bias", {c_out});
    // pack_matrix copies weights and bias into padded panels, so the local vectors can go at the
    // end of the iteration.
    w->enc[k] = pack_matrix(wt.data(), 3 * c_in, c_out, bias.data());
  }
  const std::vector<float> w_ih_t =
      transposed(model.floats("_model.decoder.rnn.weight_ih", {GATES, HIDDEN}), GATES, HIDDEN);
  // Left as [GATES][HIDDEN], unlike weight_ih, since block_recurrent_weights does its own
  // rearranging.
  const std::vector<float> w_hh = model.floats("_model.decoder.rnn.weight_hh", {GATES, HIDDEN});
  std::vector<float> bias = model.floats("_model.decoder.rnn.bias_ih", {GATES});
  const std::vector<float> bias_hh = model.floats("_model.decoder.rnn.bias_hh", {GATES});
  // Both biases add to the same gate sums, so they are folded into one that the input product
  // applies; the LSTM loop adds none itself.
  for (int r = 0; r < GATES; ++r) bias[static_cast<std::size_t>(r)] += bias_hh[static_cast<std::size_t>(r)];
  w->w_ih = pack_matrix(w_ih_t.data(), HIDDEN, GATES, bias.data());
  // The block size must be that of the chosen LSTM kernel (256, 64 or 32 gates), or it would read
  // weights of the wrong gates.
  w->w_hh_blocked = block_recurrent_weights(w_hh.data(), w->kernels.gate_block);
  w->out_w = model.floats("_model.decoder.decoder.2.weight", {1, HIDDEN, 1});
  w->out_b = model.floats("_model.decoder.decoder.2.bias", {1})[0];
  weights_ = std::move(w);
}

// Defined here, where Weights is a complete type.
SpeechDetector::~SpeechDetector() = default;

}  // namespace quorlen
