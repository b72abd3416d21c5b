// The tensors of a TorchScript archive (what torch.jit.save writes), read
// without LibTorch, so that a model whose arithmetic is our own needs none of
// LibTorch's loading.
//
// The archive is a zip file whose records lie in one top folder: data.pkl
// pickles the module tree (each module an object whose state is the dict of
// its attributes, submodules and tensors among them), and the elements of
// each tensor storage lie in data/<key>. The pickle is read by the restricted
// unpickler (weights/pickle_reader.h): nothing in the archive is executed,
// and its code records are never opened.
//
// A tensor is named by its attribute path from the root module, as
// LibTorch's named_parameters and named_buffers name it
// ("_model.encoder.0.reparam_conv.weight"); a module reached by two paths is
// named by the first. Float32 and float64 tensors can be read; tensors of
// other types are known by name only.
//
// Errors: TorchScriptError, whose message names the file and what is wrong.
// Thread safety: read-only after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen::weights {

class TorchScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TorchScriptTensors {
 public:
  // Far beyond a model's needs, small enough to bound what a damaged or
  // hostile archive can make us allocate.
  static constexpr uint64_t MAX_RECORD_BYTES = uint64_t{1} << 30;  // bytes of any record read
  static constexpr uint64_t MAX_TOTAL_BYTES = uint64_t{2} << 30;   // of all records read together

  // Reads the archive at `path`: its module tree and the bytes of every
  // storage the tree's tensors use.
  explicit TorchScriptTensors(const std::string& path);
  ~TorchScriptTensors();
  TorchScriptTensors(TorchScriptTensors&&) noexcept;
  TorchScriptTensors& operator=(TorchScriptTensors&&) noexcept;

  // Every tensor's name, sorted.
  std::vector<std::string> names() const;
  // The shape of tensor `name`; throws TorchScriptError when there is none.
  std::vector<int64_t> shape(const std::string& name) const;
  // Tensor `name` as float32 values in row-major order. Throws
  // TorchScriptError when there is no such tensor, it is neither float32
  // nor float64, or its shape is not `shape`.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const;

 private:
  struct Contents;
  std::string path_;
  std::unique_ptr<const Contents> contents_;
};

}  // namespace quorlen::weights
