// LibTorch, included here and nowhere else: the model library's sources and
// their tests include this header, which is also their precompiled header
// (src/engine/CMakeLists.txt), so LibTorch's headers are read once per
// target rather than once per file. Only the parts the models use: tensors
// and their operations, the intra-op thread pool, the archive reader, and
// TorchScript for the speech model's reference run (not the nn, optim and
// data layers of <torch/torch.h>). The rest of the engine never sees them.
#pragma once

#include <ATen/Parallel.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/script.h>
#include <torch/types.h>
#include <torch/utils.h>
