// The htdemucs model's configuration: the constructor arguments the forward
// pass depends on, read from a weight file's pickled `kwargs`, where every
// configuration this port does not implement is refused, naming the
// argument; and the tensor names and shapes a configuration implies.
//
// No LibTorch header here. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/weights/pickle_reader.h"

namespace quorlen::separation {

// Any failure to read or accept a weight file; the message names the file and
// what was wrong with it.
class WeightFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The constructor arguments the forward pass depends on.
struct HtdemucsConfig {
  std::vector<std::string> sources;  // output order of the model
  int audio_channels = 2;
  int samplerate = 44100;    // Hz
  int64_t segment_num = 39;  // training segment in seconds, as a fraction
  int64_t segment_den = 5;
  int channels = 48;  // width of the first layer
  int growth = 2;
  int nfft = 4096;
  int depth = 4;
  int kernel_size = 8;
  int stride = 4;
  int context = 1;      // decoder rewrite kernel 1 + 2 * context
  int context_enc = 0;  // encoder rewrite kernel 1 + 2 * context_enc
  int dconv_mode = 3;   // bit 0: encoders, bit 1: decoders
  int dconv_depth = 2;
  int dconv_comp = 8;
  double freq_emb = 0.2;  // 0: no frequency embedding
  double emb_scale = 10.0;
  int bottom_channels = 512;  // 0: no projections around the transformer
  int t_layers = 5;
  int t_heads = 8;
  double t_hidden_scale = 4.0;
  double t_weight_pos_embed = 1.0;
  double t_max_period = 10000.0;

  // Samples of one forward: floor(samplerate * segment).
  int64_t training_length() const { return samplerate * segment_num / segment_den; }
  // Width of the transformer.
  int transformer_width() const;
  // Index of `name` in `sources`; throws std::out_of_range when absent.
  int source_index(const std::string& name) const;
};

// The configuration from the constructor arguments `kwargs` (a dict) of the
// weight file at `path`. Throws WeightFileError naming the file and the
// argument that is missing, of the wrong type, out of range or not
// supported.
HtdemucsConfig read_htdemucs_config(const weights::PickleValue& kwargs, const std::string& path);

// Floating-point operations of one forward, stage by stage in the order the
// forward runs them: the `depth` encoder layers (both branches), the
// `t_layers` transformer layers (the projections around the transformer in
// its first and last layer) and the `depth` decoder layers. Counted from the
// layer shapes: every convolution and matrix product, 2 operations per
// multiply-add; normalisations, activations and the FFTs (well under 1 %)
// are left out.
std::vector<double> forward_stage_flops(const HtdemucsConfig& config);

// The tensor names and shapes a configuration needs, in no particular order.
std::map<std::string, std::vector<int64_t>> expected_htdemucs_shapes(const HtdemucsConfig& config);

}  // namespace quorlen::separation
