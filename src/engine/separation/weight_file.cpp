/*
 * Loads a model package from a PyTorch archive without running any pickled class: the unpickler
 * calls back into PackageReader, which recognises a short list of constructors and keeps the rest
 * by name. Persistent ids become flat storages, cached by key, and tensor records become views
 * into them. Once the whole pickle is read, build() checks the model class, reads the
 * configuration and copies the state into float32 tensors. It then holds their names and shapes
 * against those the configuration calls for. Failures inside the hooks are PickleErrors, which
 * read() turns into a WeightFileError naming the path.
 */
#include "engine/separation/weight_file.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "engine/base/libtorch.h"
#include "engine/weights/pickle_reader.h"

namespace quorlen::separation {

namespace {

using weights::int_tuple;
using weights::PickleError;
using weights::PickleHooks;
using weights::PickleValue;
using weights::unpickle;
using Kind = PickleValue::Kind;

// Module and class joined by a space, the form in which the unpickler reports a global. It is only
// compared as text.
constexpr const char* MODEL_CLASS = "demucs.htdemucs HTDemucs";

// A tensor storage referenced by a persistent id: the record's elements as a
// flat tensor of the stored type.
struct StorageRef {
  // A tensor handle, so each view made from it keeps the elements alive.
  torch::Tensor flat;
};

// A type of its own, so that std::any_cast tells a finished tensor from a bare storage: reduce()
// accepts only the one, build() only the other.
struct TensorRef {
  torch::Tensor tensor;
};

// Gives nullopt for a type outside the table, which load_storage() reports by name.
std::optional<torch::ScalarType> storage_dtype(const std::string& qualified_name) {
  static const std::map<std::string, torch::ScalarType> types = {
      {"torch HalfStorage", torch::kHalf},     {"torch FloatStorage", torch::kFloat},
      {"torch DoubleStorage", torch::kDouble}, {"torch BFloat16Storage", torch::kBFloat16},
      {"torch LongStorage", torch::kLong},     {"torch IntStorage", torch::kInt},
      {"torch ShortStorage", torch::kShort},   {"torch CharStorage", torch::kChar},
      {"torch ByteStorage", torch::kByte},     {"torch BoolStorage", torch::kBool},
  };
  auto it = types.find(qualified_name);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

// Fraction("39/5"), Fraction("8"), Fraction("7.8"), Fraction(39, 5) → {num, den}.
std::pair<int64_t, int64_t> fraction_args(const PickleValue& args) {
  const auto& items = *args.items;
  if (items.size() == 2 && items[0].is(Kind::Int) && items[1].is(Kind::Int) && items[1].integer > 0) {
    return {items[0].integer, items[1].integer};
  }
  if (items.size() == 1 && items[0].is(Kind::Int)) return {items[0].integer, 1};
  if (items.size() == 1 && items[0].is(Kind::String)) {
    const std::string& s = items[0].text;
    auto parse = [&](std::string_view part) {
      int64_t v = 0;
      // from_chars stops at the first character it cannot use, so the end pointer is compared as
      // well: "39x" is refused, not read as 39.
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || p != part.data() + part.size() || part.empty()) {
        throw PickleError("cannot read the fraction '" + s + "'");
      }
      return v;
    };
    std::string_view sv(s);
    if (auto slash = sv.find('/'); slash != std::string_view::npos) {
      const int64_t den = parse(sv.substr(slash + 1));
      if (den <= 0) throw PickleError("cannot read the fraction '" + s + "'");
      return {parse(sv.substr(0, slash)), den};
    }
    if (auto dot = sv.find('.'); dot != std::string_view::npos) {
      std::string_view frac = sv.substr(dot + 1);
      // At most 6 digits after the point and 7 characters before it, which keeps whole * den far
      // inside int64.
      if (frac.size() > 6 || sv.size() - frac.size() > 8) throw PickleError("cannot read the fraction '" + s + "'");
      int64_t den = 1;
      // For "7.8" den becomes 10 and the result is {7 * 10 + 8, 10} = {78, 10}; "7." has no digits
      // after the point and gives {7, 1}.
      for (std::size_t i = 0; i < frac.size(); ++i) den *= 10;
      const int64_t whole = parse(sv.substr(0, dot));
      const int64_t part = frac.empty() ? 0 : parse(frac);
      return {whole * den + (whole < 0 ? -part : part), den};
    }
    return {parse(sv), 1};
  }
  throw PickleError("unsupported arguments to fractions.Fraction");
}

class PackageReader {
 public:
  explicit PackageReader(const std::string& path) : path_(path) {}

  // The steps depend on each other: the archive must be open before unpickling, because the hooks
  // fetch tensor records from reader_ while the pickle is being read.
  HtdemucsPackage read() {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined, like a directory,
    // ends in the same message.
    if (!std::filesystem::is_regular_file(path_, ec)) throw error("no such file");
    try {
      reader_ = std::make_unique<caffe2::serialize::PyTorchStreamReader>(path_);
    } catch (const c10::Error& e) {
      throw error(std::string("not a readable weight archive: ") + e.what_without_backtrace());
    }
    if (!reader_->hasRecord("data.pkl")) throw error("the archive holds no data.pkl");

    std::string pickle;
    try {
      auto [data, size] = reader_->getRecord("data.pkl");
      pickle.assign(static_cast<const char*>(data.get()), size);
    } catch (const c10::Error& e) {
      throw error(std::string("cannot read data.pkl: ") + e.what_without_backtrace());
    }

    PickleHooks hooks;
    hooks.persistent_load = [this](const PickleValue& pid) { return load_storage(pid); };
    hooks.reduce = [this](const std::string& name, const PickleValue& args) { return reduce(name, args); };

    PickleValue root;
    try {
      // Both hooks run inside this call, so their PickleErrors and the archive's c10::Errors are
      // caught here and gain the path.
      root = unpickle(pickle, hooks);
    } catch (const PickleError& e) {
      throw error(e.what());
    } catch (const c10::Error& e) {
      throw error(std::string("cannot read a tensor: ") + e.what_without_backtrace());
    }
    return build(root);
  }

 private:
  // Returns the exception instead of throwing it, so that each caller's `throw` shows where
  // control ends.
  WeightFileError error(const std::string& what) const {
    return WeightFileError("weight file '" + path_ + "': " + what);
  }

  // The id is a tuple of five: the word "storage", the storage class, the record key, a location
  // that is not looked at, and the element count.
  PickleValue load_storage(const PickleValue& pid) {
    if (!pid.is(Kind::Tuple) || pid.items->size() != 5) throw PickleError("unsupported persistent id");
    const auto& f = *pid.items;
    if (!f[0].is(Kind::String) || f[0].text != "storage") throw PickleError("unsupported persistent id");
    if (!f[1].is(Kind::Global)) throw PickleError("storage type is not a class reference");
    auto dtype = storage_dtype(f[1].text);
    if (!dtype) throw PickleError("unsupported storage type " + f[1].text);
    if (!f[2].is(Kind::String)) throw PickleError("storage key is not text");
    if (!f[4].is(Kind::Int) || f[4].integer < 0) throw PickleError("storage size is not a count");
    const std::string& key = f[2].text;
    // Several tensors may refer to one storage; its record is read and copied once, and later
    // references share that tensor.
    auto cached = storages_.find(key);
    if (cached == storages_.end()) {
      const std::string record = "data/" + key;
      if (!reader_->hasRecord(record)) throw PickleError("tensor data " + record + " is missing from the archive");
      auto [data, size] = reader_->getRecord(record);
      // Checked before allocating: the declared count must match the stored bytes.
      const auto element = static_cast<uint64_t>(c10::elementSize(*dtype));
      const auto count = static_cast<uint64_t>(f[4].integer);
      // The division comes first so that the product cannot overflow. With 100 bytes of 4-byte
      // floats, 26 fails the first test, 24 the second, and only 25 passes.
      if (count > size / element || count * element != size) {
        throw PickleError("tensor data " + record + " holds " + std::to_string(size) + " bytes, not " +
                          std::to_string(count) + " elements of " + std::to_string(element) + " bytes");
      }
      torch::Tensor flat = torch::empty({f[4].integer}, torch::TensorOptions().dtype(*dtype));
      if (size > 0) std::memcpy(flat.data_ptr(), data.get(), size);
      cached = storages_.emplace(key, flat).first;
    } else if (cached->second.scalar_type() != *dtype || cached->second.numel() != f[4].integer) {
      throw PickleError("storage " + key + " is referenced with two different types or sizes");
    }
    return PickleValue::from_native(StorageRef{cached->second});
  }

  // Called for each constructor call in the pickle. Returning nullopt leaves the object opaque, so
  // an unknown class is no error by itself.
  std::optional<PickleValue> reduce(const std::string& name, const PickleValue& args) {
    const auto& a = *args.items;
    if (name == "torch._utils _rebuild_tensor_v2") {
      if (a.size() < 4 || !a[0].is(Kind::Native)) throw PickleError("unsupported tensor record");
      // The pointer form of any_cast gives null for another type instead of throwing.
      const auto* storage = std::any_cast<StorageRef>(a[0].native.get());
      if (!storage) throw PickleError("tensor record without a storage");
      if (!a[1].is(Kind::Int)) throw PickleError("tensor offset is not an integer");
      const int64_t offset = a[1].integer;
      const std::vector<int64_t> size = int_tuple(a[2], "tensor size");
      const std::vector<int64_t> stride = int_tuple(a[3], "tensor stride");
      if (size.size() != stride.size()) throw PickleError("tensor size and stride differ in rank");
      // Every element the view can reach must lie inside the storage.
      int64_t last = offset;
      bool empty = false;
      for (std::size_t d = 0; d < size.size(); ++d) {
        if (size[d] < 0 || stride[d] < 0) throw PickleError("negative tensor size or stride");
        if (size[d] == 0)
          empty = true;
        else
          last += (size[d] - 1) * stride[d];
      }
      if (offset < 0 || (!empty && last >= storage->flat.numel())) {
        throw PickleError("tensor view reaches beyond its storage");
      }
      // A view shares the storage's memory; build() makes the copy. A tensor without elements gets
      // its own empty one, since its offset was not held against the storage's end.
      torch::Tensor t =
          empty ? torch::empty(size, storage->flat.options()) : storage->flat.as_strided(size, stride, offset);
      return PickleValue::from_native(TensorRef{t});
    }
    if (name == "collections OrderedDict") {
      // Pickle creates an OrderedDict empty and fills it with later opcodes, so arguments here
      // would mean another form of record.
      if (!a.empty()) throw PickleError("OrderedDict with arguments is not supported");
      return PickleValue::dict();
    }
    if (name == "fractions Fraction") {
      // Kept under its class name with two integer items: "39/5" becomes 39 and 5.
      auto [num, den] = fraction_args(args);
      return PickleValue::object(name, {PickleValue::from_int(num), PickleValue::from_int(den)});
    }
    return std::nullopt;  // opaque: kept by name, never called
  }

  // The class is checked before kwargs and state, since their meaning depends on it.
  HtdemucsPackage build(const PickleValue& root) {
    if (!root.is(Kind::Dict)) throw error("the pickled object is " + root.describe() + ", not a model package");
    const PickleValue* klass = root.find("klass");
    if (!klass || !klass->is(Kind::Global)) throw error("the package names no model class");
    if (klass->text != MODEL_CLASS) {
      throw error("model class '" + klass->text + "' is not supported (expected '" + MODEL_CLASS + "')");
    }
    // A missing args entry is as good as an empty one; only actual positional arguments are
    // refused.
    if (const PickleValue* args = root.find("args")) {
      const bool sequence = args->is(Kind::Tuple) || args->is(Kind::List);
      if (!sequence || !args->items->empty()) throw error("positional constructor arguments are not supported");
    }
    const PickleValue* kwargs = root.find("kwargs");
    if (!kwargs || !kwargs->is(Kind::Dict)) throw error("the package has no constructor arguments (kwargs)");
    const PickleValue* state = root.find("state");
    if (!state || !state->is(Kind::Dict)) throw error("the package has no state dictionary");
    if (state->find("__quantized")) throw error("quantized models are not supported");

    HtdemucsPackage package;
    package.config = read_htdemucs_config(*kwargs, path_);

    for (const auto& [key, value] : *state->entries) {
      if (!key.is(Kind::String)) throw error("a state key is not text");
      const auto* ref = value.is(Kind::Native) ? std::any_cast<TensorRef>(value.native.get()) : nullptr;
      if (!ref) throw error("state entry '" + key.text + "' is " + value.describe() + ", not a tensor");
      // Half, bfloat16 and double entries pass and are converted to float32; integer and bool ones
      // are refused. The clone gives each tensor its own compact memory, even where several were
      // views of one storage.
      if (!ref->tensor.is_floating_point()) throw error("state entry '" + key.text + "' is not a float tensor");
      package.state[key.text] = ref->tensor.to(torch::kFloat).contiguous().clone();
    }
    // The package holds clones by now, so nothing in it refers to this cache.
    storages_.clear();

    // The first loop finds missing or misshapen tensors, the second finds extra ones. Together
    // they require exactly the expected set of names, so a weight the configuration does not
    // account for is an error, not ignored.
    const auto expected = expected_htdemucs_shapes(package.config);
    for (const auto& [name, shape] : expected) {
      auto it = package.state.find(name);
      if (it == package.state.end()) throw error("tensor '" + name + "' is missing");
      if (it->second.sizes().vec() != shape) {
        throw error("tensor '" + name + "' has shape " + shape_text(it->second.sizes().vec()) + ", expected " +
                    shape_text(shape));
      }
    }
    for (const auto& [name, tensor] : package.state) {
      if (!expected.count(name)) throw error("unexpected tensor '" + name + "' for this configuration");
    }
    return package;
  }

  // Gives "(2, 3)" for two dimensions and "()" for a scalar.
  static std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
  }

  std::string path_;
  std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader_;
  // Keyed by the record's name under data/, without that prefix.
  std::map<std::string, torch::Tensor> storages_;
};

}  // namespace

// The reader lives only for this call; the returned tensors own their memory and outlast it.
HtdemucsPackage load_htdemucs_package(const std::string& path) { return PackageReader(path).read(); }

}  // namespace quorlen::separation
