// The speech detector's weights in the layout its kernels read, shared by
// the file that loads them and the pipeline that runs them. Private to the
// detector.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/speech/network_kernels.h"
#include "engine/speech/speech_detector.h"

namespace quorlen {

struct SpeechDetector::Weights {
  // When the STFT basis is a windowed DFT (as the distribution ships it),
  // the spectrum runs as an FFT with this window; empty otherwise, and the
  // spectrum is the product with `basis` [256][258] (real columns 0..128,
  // imaginary 129..257).
  std::vector<float> window;
  std::vector<float> twiddle_re, twiddle_im;  // cos, -sin of 2 pi k / 256, k < 128
  std::vector<uint8_t> bitrev;
  vad::PackedMatrix basis;
  vad::PackedMatrix enc[4];         // each conv as a [3 * c_in][c_out] matrix over (tap, channel), with bias
  vad::PackedMatrix w_ih;           // W_ih^T [128][512], bias b_ih + b_hh
  std::vector<float> w_hh_blocked;  // W_hh in the LSTM kernel's layout for kernels.gate_block
  std::vector<float> out_w;         // [128]
  float out_b = 0.0f;
  vad::Kernels kernels{};
};

}  // namespace quorlen
