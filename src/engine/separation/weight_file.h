// The htdemucs weight file: a torch.save zip archive holding one pickled dict
// {klass, args, kwargs, state, training_args, metrics}.
//
// The archive is opened with LibTorch's own zip reader; the pickle stream is
// read by our restricted unpickler (pickle_reader.h), so nothing in the file
// is executed. The model class must be "demucs.htdemucs HTDemucs"; the
// constructor arguments are read from `kwargs` (htdemucs_config.h). The
// state must hold exactly the tensors the configuration implies, with their
// shapes.
//
// LibTorch types appear here: include this header only from the files that
// run the separation model and from their tests.
// Thread safety: load_htdemucs_package() is reentrant.
#pragma once

#include <map>
#include <string>

#include "engine/base/libtorch.h"
#include "engine/separation/htdemucs_config.h"

namespace quorlen::separation {

struct HtdemucsPackage {
  HtdemucsConfig config;
  // Parameter name → float32 contiguous CPU tensor.
  std::map<std::string, torch::Tensor> state;
};

// Reads and checks the weight file at `path`. Throws WeightFileError.
HtdemucsPackage load_htdemucs_package(const std::string& path);

}  // namespace quorlen::separation
