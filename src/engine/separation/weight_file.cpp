#include "engine/separation/weight_file.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "engine/weights/pickle_reader.h"

namespace quorlen::separation {

int HtdemucsConfig::transformer_width() const {
  if (bottom_channels > 0) return bottom_channels;
  int width = channels;
  for (int i = 1; i < depth; ++i) width *= growth;
  return width;
}

int HtdemucsConfig::source_index(const std::string& name) const {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] == name) return static_cast<int>(i);
  }
  throw std::out_of_range("the model has no source named '" + name + "'");
}

namespace {

using Kind = PickleValue::Kind;

constexpr const char* MODEL_CLASS = "demucs.htdemucs HTDemucs";

// A tensor storage referenced by a persistent id: the record's elements as a
// flat tensor of the stored type.
struct StorageRef {
  torch::Tensor flat;
};

struct TensorRef {
  torch::Tensor tensor;
};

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
      if (frac.size() > 6 || sv.size() - frac.size() > 8) throw PickleError("cannot read the fraction '" + s + "'");
      int64_t den = 1;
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

  HtdemucsPackage read() {
    std::error_code ec;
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
      root = unpickle(pickle, hooks);
    } catch (const PickleError& e) {
      throw error(e.what());
    } catch (const c10::Error& e) {
      throw error(std::string("cannot read a tensor: ") + e.what_without_backtrace());
    }
    return build(root);
  }

 private:
  WeightFileError error(const std::string& what) const {
    return WeightFileError("weight file '" + path_ + "': " + what);
  }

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
    auto cached = storages_.find(key);
    if (cached == storages_.end()) {
      const std::string record = "data/" + key;
      if (!reader_->hasRecord(record)) throw PickleError("tensor data " + record + " is missing from the archive");
      auto [data, size] = reader_->getRecord(record);
      // Checked before allocating: the declared count must match the stored bytes.
      const auto element = static_cast<uint64_t>(c10::elementSize(*dtype));
      const auto count = static_cast<uint64_t>(f[4].integer);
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

  std::optional<PickleValue> reduce(const std::string& name, const PickleValue& args) {
    const auto& a = *args.items;
    if (name == "torch._utils _rebuild_tensor_v2") {
      if (a.size() < 4 || !a[0].is(Kind::Native)) throw PickleError("unsupported tensor record");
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
        if (size[d] == 0) empty = true;
        else last += (size[d] - 1) * stride[d];
      }
      if (offset < 0 || (!empty && last >= storage->flat.numel())) {
        throw PickleError("tensor view reaches beyond its storage");
      }
      torch::Tensor t = empty ? torch::empty(size, storage->flat.options())
                              : storage->flat.as_strided(size, stride, offset);
      return PickleValue::from_native(TensorRef{t});
    }
    if (name == "collections OrderedDict") {
      if (!a.empty()) throw PickleError("OrderedDict with arguments is not supported");
      return PickleValue::dict();
    }
    if (name == "fractions Fraction") {
      auto [num, den] = fraction_args(args);
      return PickleValue::object(name, {PickleValue::from_int(num), PickleValue::from_int(den)});
    }
    return std::nullopt;  // opaque: kept by name, never called
  }

  HtdemucsPackage build(const PickleValue& root) {
    if (!root.is(Kind::Dict)) throw error("the pickled object is " + root.describe() + ", not a model package");
    const PickleValue* klass = root.find("klass");
    if (!klass || !klass->is(Kind::Global)) throw error("the package names no model class");
    if (klass->text != MODEL_CLASS) {
      throw error("model class '" + klass->text + "' is not supported (expected '" + MODEL_CLASS + "')");
    }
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
    package.config = read_config(*kwargs);

    for (const auto& [key, value] : *state->entries) {
      if (!key.is(Kind::String)) throw error("a state key is not text");
      const auto* ref = value.is(Kind::Native) ? std::any_cast<TensorRef>(value.native.get()) : nullptr;
      if (!ref) throw error("state entry '" + key.text + "' is " + value.describe() + ", not a tensor");
      if (!ref->tensor.is_floating_point()) throw error("state entry '" + key.text + "' is not a float tensor");
      package.state[key.text] = ref->tensor.to(torch::kFloat).contiguous().clone();
    }
    storages_.clear();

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

  static std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
  }

  HtdemucsConfig read_config(const PickleValue& kwargs) {
    HtdemucsConfig c;
    auto arg = [&](const char* name) { return kwargs.find(name); };
    auto bad = [&](const char* name, const std::string& why) {
      return error("constructor argument '" + std::string(name) + "' " + why);
    };
    auto need = [&](const char* name) -> const PickleValue& {
      const PickleValue* v = arg(name);
      if (!v) throw bad(name, "is missing");
      return *v;
    };
    auto as_int = [&](const char* name, const PickleValue& v) -> int64_t {
      if (!v.is(Kind::Int)) throw bad(name, "must be an integer, not " + v.describe());
      return v.integer;
    };
    auto as_float = [&](const char* name, const PickleValue& v) -> double {
      if (v.is(Kind::Int)) return static_cast<double>(v.integer);
      if (!v.is(Kind::Float)) throw bad(name, "must be a number, not " + v.describe());
      return v.real;
    };
    // Arguments that decide tensor shapes may be absent (the class default
    // then applies); a wrong default cannot go unnoticed, because the state
    // would not fit it. Arguments that only decide values must be present.
    auto positive_int = [&](const char* name, std::optional<int64_t> fallback = std::nullopt) {
      const PickleValue* p = arg(name);
      if (!p && fallback) return static_cast<int>(*fallback);
      const int64_t v = as_int(name, p ? *p : need(name));
      if (v <= 0 || v > (1 << 20)) throw bad(name, "= " + std::to_string(v) + " is out of range");
      return static_cast<int>(v);
    };
    // Arguments whose other values select code paths this port does not have.
    auto require_bool = [&](const char* name, bool wanted, bool absent_ok) {
      const PickleValue* v = arg(name);
      if (!v) {
        if (absent_ok) return;
        throw bad(name, "is missing");
      }
      if (!v->is(Kind::Bool) || v->boolean != wanted) {
        throw bad(name, "must be " + std::string(wanted ? "True" : "False") + " (other values are not supported)");
      }
    };
    auto require_int = [&](const char* name, int64_t wanted) {
      const PickleValue* v = arg(name);
      if (v && (!v->is(Kind::Int) || v->integer != wanted)) {
        throw bad(name, "must be " + std::to_string(wanted) + " (other values are not supported)");
      }
    };

    const PickleValue& sources = need("sources");
    if (!sources.is(Kind::List) && !sources.is(Kind::Tuple)) throw bad("sources", "must be a list of names");
    for (const auto& s : *sources.items) {
      if (!s.is(Kind::String)) throw bad("sources", "must be a list of names");
      c.sources.push_back(s.text);
    }
    if (c.sources.empty()) throw bad("sources", "is empty");

    c.audio_channels = positive_int("audio_channels", 2);
    if (c.audio_channels != 2) throw bad("audio_channels", "must be 2 (other values are not supported)");
    c.samplerate = positive_int("samplerate");
    const PickleValue& segment = need("segment");
    if (segment.is(Kind::Object) && segment.text == "fractions Fraction") {
      c.segment_num = (*segment.items)[0].integer;
      c.segment_den = (*segment.items)[1].integer;
    } else if (segment.is(Kind::Int)) {
      c.segment_num = segment.integer;
      c.segment_den = 1;
    } else {
      throw bad("segment", "must be a whole number or a fraction, not " + segment.describe());
    }
    if (c.segment_den <= 0 || c.segment_den > 1000000 || c.segment_num <= 0 || c.segment_num > 3600 * c.segment_den) {
      throw bad("segment", "is out of range");
    }

    c.channels = positive_int("channels", 48);
    c.growth = positive_int("growth", 2);
    c.nfft = positive_int("nfft", 4096);
    if (c.nfft % 4 != 0 || c.nfft < 16) throw bad("nfft", "must be a multiple of 4");
    c.depth = positive_int("depth", 4);
    if (c.depth > 8) throw bad("depth", "is out of range");
    c.kernel_size = positive_int("kernel_size", 8);
    if (c.kernel_size != 8) throw bad("kernel_size", "must be 8 (other values are not supported)");
    c.stride = positive_int("stride", 4);
    if (c.stride != 4) throw bad("stride", "must be 4 (other values are not supported)");
    auto int_or = [&](const char* name, int64_t fallback) {
      const PickleValue* p = arg(name);
      return static_cast<int>(p ? as_int(name, *p) : fallback);
    };
    c.context = int_or("context", 1);
    c.context_enc = int_or("context_enc", 0);
    if (c.context < 0 || c.context > 8) throw bad("context", "is out of range");
    if (c.context_enc < 0 || c.context_enc > 8) throw bad("context_enc", "is out of range");
    c.dconv_mode = int_or("dconv_mode", 1);
    if (c.dconv_mode < 0 || c.dconv_mode > 3) throw bad("dconv_mode", "must be 0 to 3");
    c.dconv_depth = positive_int("dconv_depth", 2);
    if (c.dconv_depth > 8) throw bad("dconv_depth", "is out of range");
    c.dconv_comp = positive_int("dconv_comp", 8);
    c.freq_emb = as_float("freq_emb", need("freq_emb"));
    if (c.freq_emb < 0) throw bad("freq_emb", "must not be negative");
    c.emb_scale = as_float("emb_scale", need("emb_scale"));
    c.bottom_channels = int_or("bottom_channels", 0);
    if (c.bottom_channels < 0 || c.bottom_channels > (1 << 16)) throw bad("bottom_channels", "is out of range");
    c.t_layers = positive_int("t_layers", 5);
    c.t_heads = positive_int("t_heads");
    if (const PickleValue* v = arg("t_hidden_scale")) c.t_hidden_scale = as_float("t_hidden_scale", *v);
    if (c.t_hidden_scale <= 0) throw bad("t_hidden_scale", "must be positive");
    if (const PickleValue* v = arg("t_weight_pos_embed")) c.t_weight_pos_embed = as_float("t_weight_pos_embed", *v);
    if (const PickleValue* v = arg("t_max_period")) c.t_max_period = as_float("t_max_period", *v);
    if (c.t_max_period <= 1) throw bad("t_max_period", "must be greater than 1");

    require_bool("cac", true, false);
    require_bool("rewrite", true, true);
    require_bool("use_train_segment", true, true);
    require_bool("t_norm_in", true, true);
    require_bool("t_norm_in_group", false, true);
    require_bool("t_group_norm", false, true);
    require_bool("t_norm_first", true, true);
    require_bool("t_norm_out", true, true);
    require_bool("t_layer_scale", true, true);
    require_bool("t_gelu", true, true);
    require_bool("t_sparse_self_attn", false, true);
    require_bool("t_sparse_cross_attn", false, true);
    require_bool("t_auto_sparsity", false, true);
    require_bool("t_cross_first", false, true);
    require_int("t_sin_random_shift", 0);
    if (const PickleValue* v = arg("t_emb"); v && !(v->is(Kind::String) && v->text == "sin")) {
      throw bad("t_emb", "must be 'sin' (other embeddings are not supported)");
    }
    if (const PickleValue* v = arg("multi_freqs");
        v && !v->is(Kind::None) && !((v->is(Kind::List) || v->is(Kind::Tuple)) && v->items->empty())) {
      throw bad("multi_freqs", "must be empty (band splitting is not supported)");
    }
    if (const PickleValue* v = arg("channels_time");
        v && !v->is(Kind::None) && !(v->is(Kind::Int) && v->integer == c.channels)) {
      throw bad("channels_time", "must be None (a separate time-branch width is not supported)");
    }
    if (const PickleValue* v = arg("norm_starts"); v && as_int("norm_starts", *v) < c.depth) {
      throw bad("norm_starts", "must be at least depth (normalisation inside the layers is not supported)");
    } else if (!v && c.depth > 4) {
      throw bad("norm_starts", "is missing");
    }

    // Bins entering every frequency layer must stay above the kernel size;
    // otherwise the branches would merge, which this port does not do.
    int64_t bins = c.nfft / 2;
    for (int i = 0; i < c.depth; ++i) {
      if (bins <= c.kernel_size || bins % c.stride != 0) {
        throw bad("depth", "= " + std::to_string(c.depth) + " with nfft " + std::to_string(c.nfft) +
                               " merges the branches, which is not supported");
      }
      bins /= c.stride;
    }
    int64_t width = c.channels;
    for (int i = 1; i < c.depth; ++i) {
      width *= c.growth;
      if (width > (1 << 16)) throw bad("growth", "is out of range");
    }
    const int d_model = c.transformer_width();
    if (d_model % 4 != 0) throw bad("bottom_channels", "must give a transformer width divisible by 4");
    if (d_model % c.t_heads != 0) throw bad("t_heads", "must divide the transformer width");
    if (c.training_length() < c.nfft) throw bad("segment", "is too short for the spectrogram");
    return c;
  }

  std::string path_;
  std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader_;
  std::map<std::string, torch::Tensor> storages_;
};

}  // namespace

std::map<std::string, std::vector<int64_t>> expected_htdemucs_shapes(const HtdemucsConfig& c) {
  std::map<std::string, std::vector<int64_t>> shapes;
  const int64_t k = c.kernel_size;
  const int64_t sources = static_cast<int64_t>(c.sources.size());
  std::vector<int64_t> width(c.depth);
  for (int i = 0; i < c.depth; ++i) width[i] = i == 0 ? c.channels : width[i - 1] * c.growth;

  auto dconv = [&](const std::string& prefix, int64_t ch) {
    const int64_t hidden = ch / c.dconv_comp;
    for (int d = 0; d < c.dconv_depth; ++d) {
      const std::string p = prefix + ".dconv.layers." + std::to_string(d) + ".";
      shapes[p + "0.weight"] = {hidden, ch, 3};
      shapes[p + "0.bias"] = {hidden};
      shapes[p + "1.weight"] = {hidden};
      shapes[p + "1.bias"] = {hidden};
      shapes[p + "3.weight"] = {2 * ch, hidden, 1};
      shapes[p + "3.bias"] = {2 * ch};
      shapes[p + "4.weight"] = {2 * ch};
      shapes[p + "4.bias"] = {2 * ch};
      shapes[p + "6.scale"] = {ch};
    }
  };

  const int64_t ke = 1 + 2 * c.context_enc;
  const int64_t kd = 1 + 2 * c.context;
  for (int i = 0; i < c.depth; ++i) {
    const int64_t out = width[i];
    const int64_t in_f = i == 0 ? 2 * c.audio_channels : width[i - 1];
    const int64_t in_t = i == 0 ? c.audio_channels : width[i - 1];
    const std::string e = "encoder." + std::to_string(i);
    const std::string te = "tencoder." + std::to_string(i);
    shapes[e + ".conv.weight"] = {out, in_f, k, 1};
    shapes[e + ".conv.bias"] = {out};
    shapes[e + ".rewrite.weight"] = {2 * out, out, ke, ke};
    shapes[e + ".rewrite.bias"] = {2 * out};
    shapes[te + ".conv.weight"] = {out, in_t, k};
    shapes[te + ".conv.bias"] = {out};
    shapes[te + ".rewrite.weight"] = {2 * out, out, ke};
    shapes[te + ".rewrite.bias"] = {2 * out};
    if (c.dconv_mode & 1) {
      dconv(e, out);
      dconv(te, out);
    }
  }
  for (int j = 0; j < c.depth; ++j) {
    const int i = c.depth - 1 - j;
    const int64_t in = width[i];
    const int64_t out_f = i == 0 ? sources * c.audio_channels * 2 : width[i - 1];
    const int64_t out_t = i == 0 ? sources * c.audio_channels : width[i - 1];
    const std::string d = "decoder." + std::to_string(j);
    const std::string td = "tdecoder." + std::to_string(j);
    shapes[d + ".conv_tr.weight"] = {in, out_f, k, 1};
    shapes[d + ".conv_tr.bias"] = {out_f};
    shapes[d + ".rewrite.weight"] = {2 * in, in, kd, kd};
    shapes[d + ".rewrite.bias"] = {2 * in};
    shapes[td + ".conv_tr.weight"] = {in, out_t, k};
    shapes[td + ".conv_tr.bias"] = {out_t};
    shapes[td + ".rewrite.weight"] = {2 * in, in, kd};
    shapes[td + ".rewrite.bias"] = {2 * in};
    if (c.dconv_mode & 2) {
      dconv(d, in);
      dconv(td, in);
    }
  }
  if (c.freq_emb > 0) shapes["freq_emb.embedding.weight"] = {c.nfft / 2 / c.stride, c.channels};

  const int64_t deep = width[c.depth - 1];
  if (c.bottom_channels > 0) {
    const int64_t b = c.bottom_channels;
    for (const char* suffix : {"", "_t"}) {
      const std::string s = suffix;
      shapes["channel_upsampler" + s + ".weight"] = {b, deep, 1};
      shapes["channel_upsampler" + s + ".bias"] = {b};
      shapes["channel_downsampler" + s + ".weight"] = {deep, b, 1};
      shapes["channel_downsampler" + s + ".bias"] = {deep};
    }
  }
  const int64_t dm = c.transformer_width();
  const int64_t ff = static_cast<int64_t>(static_cast<double>(dm) * c.t_hidden_scale);
  for (const char* n : {"crosstransformer.norm_in", "crosstransformer.norm_in_t"}) {
    shapes[std::string(n) + ".weight"] = {dm};
    shapes[std::string(n) + ".bias"] = {dm};
  }
  for (int l = 0; l < c.t_layers; ++l) {
    for (const char* branch : {"layers", "layers_t"}) {
      const std::string p = std::string("crosstransformer.") + branch + "." + std::to_string(l) + ".";
      const bool cross = l % 2 == 1;
      const std::string attn = cross ? "cross_attn" : "self_attn";
      shapes[p + attn + ".in_proj_weight"] = {3 * dm, dm};
      shapes[p + attn + ".in_proj_bias"] = {3 * dm};
      shapes[p + attn + ".out_proj.weight"] = {dm, dm};
      shapes[p + attn + ".out_proj.bias"] = {dm};
      shapes[p + "linear1.weight"] = {ff, dm};
      shapes[p + "linear1.bias"] = {ff};
      shapes[p + "linear2.weight"] = {dm, ff};
      shapes[p + "linear2.bias"] = {dm};
      std::vector<std::string> norms = {"norm1", "norm2", "norm_out"};
      if (cross) norms.push_back("norm3");
      for (const auto& n : norms) {
        shapes[p + n + ".weight"] = {dm};
        shapes[p + n + ".bias"] = {dm};
      }
      shapes[p + "gamma_1.scale"] = {dm};
      shapes[p + "gamma_2.scale"] = {dm};
    }
  }
  return shapes;
}

HtdemucsPackage load_htdemucs_package(const std::string& path) { return PackageReader(path).read(); }

}  // namespace quorlen::separation
