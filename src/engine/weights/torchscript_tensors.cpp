/*
 * Loads the tensors of a TorchScript zip archive and hands them out by attribute path as row-major
 * float32 vectors. The constructor runs a temporary ArchiveReader, which unpickles data.pkl; hooks
 * turn persistent ids into storages and rebuild calls into bounds-checked strided views. The
 * resulting tree of dicts is then flattened into a map from dotted names to views. Views share
 * ownership of their storages, so the archive is closed once loading ends and later queries work
 * from memory. The element copy in floats() has no bounds checks of its own and relies on those
 * made when the view was built.
 */
#include "engine/weights/torchscript_tensors.h"

#include <zip.h>

#include <any>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "engine/weights/pickle_reader.h"

namespace quorlen::weights {

// The element bytes are copied into float and double variables without swapping, which gives the
// right numbers only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "tensor records are read as little-endian");

namespace {

using Kind = PickleValue::Kind;

// The storage classes a TorchScript pickle names, with their element sizes.
struct StorageType {
  // Spelled as the reader spells class references, module and name separated by a space, since it
  // is compared with that text directly.
  const char* name;
  int element_bytes;
  bool readable;  // float32 or float64: read into float32
};
constexpr StorageType STORAGE_TYPES[] = {
    {"torch FloatStorage", 4, true},     {"torch DoubleStorage", 8, true}, {"torch HalfStorage", 2, false},
    {"torch BFloat16Storage", 2, false}, {"torch LongStorage", 8, false},  {"torch IntStorage", 4, false},
    {"torch ShortStorage", 2, false},    {"torch CharStorage", 1, false},  {"torch ByteStorage", 1, false},
    {"torch BoolStorage", 1, false},
};

// Returns a pointer into the one table, so two storages have the same type exactly when their
// pointers are equal; load_storage compares them that way.
const StorageType* storage_type(const std::string& name) {
  for (const StorageType& t : STORAGE_TYPES)
    if (name == t.name) return &t;
  return nullptr;
}

constexpr std::size_t MAX_RANK = 16;

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "(";
  // Sizes 2 and 3 give "(2, 3)", a single size 3 gives "(3)", and a scalar's empty shape gives
  // "()".
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back, which is all that a read-only use
  // needs.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct RecordCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// The elements of one storage record; `bytes` is read only for a readable type.
struct Storage {
  const StorageType* type = nullptr;
  int64_t count = 0;
  std::string bytes;
};

// A tensor: a strided view of a storage, every element of it inside the
// storage, and no more elements than the storage holds.
struct View {
  std::shared_ptr<const Storage> storage;
  int64_t offset = 0;
  std::vector<int64_t> size, stride;
};

TorchScriptError failure(const std::string& path, const std::string& what) {
  return TorchScriptError("cannot load '" + path + "': " + what);
}

class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& path) : path_(path) {}

  // The order matters: record() needs the open archive and folder_, and the hooks call record()
  // while the pickle is being read. The budget is not refilled, so a reader serves for one read.
  std::map<std::string, View> read() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_, ec)) throw failure(path_, "no such file");
    int code = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks on the archive and refuse it on
    // failure.
    archive_.reset(zip_open(path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive_) throw failure(path_, "not a readable zip archive (" + zip_error_text(code) + ")");
    // The records' folder is the first record's, as LibTorch takes it.
    const char* first =
        zip_get_num_entries(archive_.get(), 0) > 0 ? zip_get_name(archive_.get(), 0, ZIP_FL_ENC_RAW) : nullptr;
    const std::string_view first_name = first ? first : "";
    const std::size_t slash = first_name.find('/');
    if (slash == std::string_view::npos || slash == 0)
      throw failure(path_, "not a TorchScript archive (its records lie in no folder)");
    // The slash is kept so that record names can simply be appended: a first record
    // "model/code/a.py" gives "model/". The copy also frees folder_ from the archive's own name
    // buffer.
    folder_ = std::string(first_name.substr(0, slash + 1));

    // An archive without this record is accepted and taken as little-endian.
    if (std::optional<std::string> order = record("byteorder"); order && *order != "little")
      throw failure(path_, "tensor data in the byte order '" + *order + "' is not supported");
    std::optional<std::string> pickle = record("data.pkl");
    if (!pickle) throw failure(path_, "not a TorchScript archive (it holds no " + folder_ + "data.pkl)");

    PickleHooks hooks;
    hooks.persistent_load = [this](const PickleValue& pid) { return load_storage(pid); };
    hooks.reduce = [](const std::string& name, const PickleValue& args) -> std::optional<PickleValue> {
      // The view is checked while the stream is still being read, so one bad tensor fails the
      // whole load, even if nobody would ask for it.
      if (name == "torch._utils _rebuild_tensor_v2") return PickleValue::from_native(tensor_view(args));
      if (name == "collections OrderedDict") {
        // Returning an empty dict here would silently lose the entries passed as arguments.
        if (!args.items->empty()) throw PickleError("OrderedDict with arguments is not supported");
        return PickleValue::dict();
      }
      return std::nullopt;
    };
    // A module is its attributes.
    hooks.build = [](const PickleValue&, const PickleValue& state) -> std::optional<PickleValue> {
      // The returned value shares its entries with the state. With any other state the object
      // stays opaque, and name_tensors does not look inside it.
      if (state.is(Kind::Dict)) return state;
      return std::nullopt;
    };
    PickleValue root;
    try {
      root = unpickle(*pickle, hooks);
    } catch (const PickleError& e) {
      // A PickleError from the reader or a hook does not know the archive, so the path is added
      // here.
      throw failure(path_, e.what());
    }
    pickle.reset();
    // The cache is needed only while unpickling. From here on, a storage lives as long as some
    // value or view refers to it.
    storages_.clear();
    return name_tensors(root);
  }

 private:
  // The record `name` of the archive's folder, whole; nothing when absent.
  std::optional<std::string> record(const std::string& name) {
    const std::string full = folder_ + name;
    const zip_int64_t index = zip_name_locate(archive_.get(), full.c_str(), ZIP_FL_ENC_RAW);
    // Any failed lookup counts as absence; the caller decides whether the record was required.
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
      throw failure(path_, "cannot read the size of " + full + " (" + zip_strerror(archive_.get()) + ")");
    // The size is checked before the buffer is allocated, and against the remaining budget before
    // the subtraction, which would otherwise wrap around. With 100 bytes left, a record of 60
    // leaves 40, and a following one of 50 is refused.
    if (st.size > TorchScriptTensors::MAX_RECORD_BYTES || st.size > budget_)
      throw failure(path_, full + " makes the records read larger than " +
                               std::to_string(TorchScriptTensors::MAX_TOTAL_BYTES >> 20) +
                               " MiB, or it alone larger than " +
                               std::to_string(TorchScriptTensors::MAX_RECORD_BYTES >> 20) + " MiB");
    budget_ -= st.size;
    // Without flags libzip delivers the decompressed contents, which is the size st.size counts.
    std::unique_ptr<zip_file_t, RecordCloser> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) throw failure(path_, "cannot open " + full + " (" + zip_strerror(archive_.get()) + ")");
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_uint64_t have = 0;
    // One zip_fread may deliver fewer bytes than asked for, so reading goes on until the recorded
    // size is reached. An empty record skips the loop but still gets the read at its end.
    while (have < st.size) {
      const zip_int64_t n = zip_fread(file.get(), bytes.data() + have, st.size - have);
      if (n < 0) throw failure(path_, "cannot read " + full + " (" + zip_file_strerror(file.get()) + ")");
      if (n == 0) throw failure(path_, full + " ends before its recorded size");
      have += static_cast<zip_uint64_t>(n);
    }
    // Reading on to the end has the record's checksum checked.
    char past = 0;
    const zip_int64_t n = zip_fread(file.get(), &past, 1);
    if (n < 0) throw failure(path_, "cannot read " + full + " (" + zip_file_strerror(file.get()) + ")");
    if (n > 0) throw failure(path_, full + " is longer than its recorded size");
    return bytes;
  }

  // ('storage', type, key, location, count): the record data/<key>, read
  // once however often it is referenced.
  PickleValue load_storage(const PickleValue& pid) {
    if (!pid.is(Kind::Tuple) || pid.items->size() != 5) throw PickleError("unsupported persistent id");
    const auto& f = *pid.items;
    if (!f[0].is(Kind::String) || f[0].text != "storage") throw PickleError("unsupported persistent id");
    if (!f[1].is(Kind::Global)) throw PickleError("storage type is not a class reference");
    const StorageType* type = storage_type(f[1].text);
    if (!type) throw PickleError("unsupported storage type " + f[1].text);
    if (!f[2].is(Kind::String)) throw PickleError("storage key is not text");
    if (!f[4].is(Kind::Int) || f[4].integer < 0) throw PickleError("storage size is not a count");
    const std::string& key = f[2].text;
    const int64_t count = f[4].integer;
    auto cached = storages_.find(key);
    if (cached != storages_.end()) {
      // The key alone finds the cached storage, so a second reference must agree on type and
      // count; otherwise its views would be checked against the wrong bounds.
      if (cached->second->type != type || cached->second->count != count)
        throw PickleError("storage " + key + " is referenced with two different types or sizes");
      return PickleValue::from_native(cached->second);
    }
    auto storage = std::make_shared<Storage>();
    storage->type = type;
    storage->count = count;
    // Other types keep only their type and count. Their tensors still get a name and a shape, and
    // floats() refuses them.
    if (type->readable) {
      const std::string name = "data/" + key;
      std::optional<std::string> bytes = record(name);
      if (!bytes) throw PickleError("tensor data " + folder_ + name + " is missing from the archive");
      const auto element = static_cast<uint64_t>(type->element_bytes);
      // The byte size is divided rather than the count multiplied, since a huge count could
      // overflow the product. For float32, 24 bytes must go with a count of 6.
      if (bytes->size() % element != 0 || bytes->size() / element != static_cast<uint64_t>(count))
        throw PickleError("tensor data " + folder_ + name + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                          std::to_string(count) + " elements of " + std::to_string(element) + " bytes");
      storage->bytes = std::move(*bytes);
    }
    std::shared_ptr<const Storage> shared = std::move(storage);
    // Reached only after the checks above, so the cache holds no storage whose bytes disagree with
    // its count.
    storages_.emplace(key, shared);
    return PickleValue::from_native(shared);
  }

  // _rebuild_tensor_v2(storage, offset, size, stride, ...).
  static View tensor_view(const PickleValue& args) {
    const auto& a = *args.items;
    if (a.size() < 4 || !a[0].is(Kind::Native)) throw PickleError("unsupported tensor record");
    // The pointer form of any_cast yields null for a different type, for example when a tensor
    // stands where the storage belongs. The type must match what load_storage wraps, including the
    // const.
    const auto* storage = std::any_cast<std::shared_ptr<const Storage>>(a[0].native.get());
    if (!storage) throw PickleError("tensor record without a storage");
    if (!a[1].is(Kind::Int) || a[1].integer < 0) throw PickleError("tensor offset is not a position");
    View v;
    v.storage = *storage;
    v.offset = a[1].integer;
    v.size = int_tuple(a[2], "tensor size");
    v.stride = int_tuple(a[3], "tensor stride");
    if (v.size.size() != v.stride.size()) throw PickleError("tensor size and stride differ in rank");
    // This also bounds the index carrying that floats() may do for each element.
    if (v.size.size() > MAX_RANK) throw PickleError("tensor of more than " + std::to_string(MAX_RANK) + " dimensions");
    // count becomes the number of elements and last the highest storage position touched. Strides
    // are not negative, so the highest position belongs to the last index in every dimension.
    // Offset 2, size (2, 3) and stride (3, 1) give 2 + 1*3 + 2*1 = 7, which needs a storage of at
    // least 8 elements. A scalar has no dimensions and touches only its offset.
    int64_t count = 1, last = v.offset;
    for (std::size_t d = 0; d < v.size.size(); ++d) {
      if (v.size[d] < 0 || v.stride[d] < 0) throw PickleError("negative tensor size or stride");
      if (__builtin_mul_overflow(count, v.size[d], &count)) throw PickleError("tensor size overflows");
      int64_t reach = 0;
      // An empty dimension has no last index: size - 1 would be -1 and pull the position
      // backwards.
      if (v.size[d] > 0 &&
          (__builtin_mul_overflow(v.size[d] - 1, v.stride[d], &reach) || __builtin_add_overflow(last, reach, &last)))
        throw PickleError("tensor view reaches beyond its storage");
    }
    // A view without elements touches nothing, so its offset is not held against the storage.
    if (count > 0 && last >= v.storage->count) throw PickleError("tensor view reaches beyond its storage");
    // Stride 0 repeats elements, so the position check alone would let size (1000) with stride (0)
    // pass on a storage of one element. Refusing it keeps what floats() allocates in proportion to
    // the storage.
    if (count > v.storage->count) throw PickleError("tensor view has more elements than its storage");
    return v;
  }

  // Every tensor by its attribute path; each module is walked once.
  std::map<std::string, View> name_tensors(const PickleValue& root) const {
    if (!root.is(Kind::Dict)) throw failure(path_, "its root is " + root.describe() + ", not a module");
    std::map<std::string, View> out;
    // A module is recognised by the address of its entries, which copies of the value share. The
    // root is entered at the start, so a reference back to it is not followed. A module reachable
    // by several paths gets its names from the path found first.
    std::unordered_set<const void*> walked{root.entries.get()};
    std::vector<std::pair<const PickleValue*, std::string>> todo{{&root, ""}};
    while (!todo.empty()) {
      // Copied, not referenced, because pop_back destroys the element. The module pointers stay
      // valid because root is not changed during the walk.
      const auto [module, prefix] = todo.back();
      todo.pop_back();
      for (const auto& [key, value] : *module->entries) {
        if (!key.is(Kind::String)) continue;
        if (value.is(Kind::Native)) {
          // A native value that is not a View, such as a bare storage, is passed over. A tensor
          // "weight" in module "conv" under the root is named "conv.weight"; if a name comes up
          // twice, emplace keeps the first.
          if (const auto* view = std::any_cast<View>(value.native.get())) out.emplace(prefix + key.text, *view);
        } else if (value.is(Kind::Dict) && walked.insert(value.entries.get()).second) {
          todo.emplace_back(&value, prefix + key.text + ".");
        }
      }
    }
    return out;
  }

  const std::string path_;
  std::unique_ptr<zip_t, ArchiveCloser> archive_;
  std::string folder_;
  // Bytes that may still be read, shared by all records including the pickle itself.
  uint64_t budget_ = TorchScriptTensors::MAX_TOTAL_BYTES;
  std::map<std::string, std::shared_ptr<const Storage>> storages_;
};

}  // namespace

struct TorchScriptTensors::Contents {
  std::map<std::string, View> tensors;
};

TorchScriptTensors::TorchScriptTensors(const std::string& path) : path_(path) {
  auto contents = std::make_unique<Contents>();
  // The temporary reader is gone after this statement and closes the archive with it. If reading
  // throws, the constructor fails and no half-loaded object remains.
  contents->tensors = ArchiveReader(path).read();
  contents_ = std::move(contents);
}

// Defaulted after Contents is complete, so that destroying or replacing contents_ can delete it.
TorchScriptTensors::~TorchScriptTensors() = default;
TorchScriptTensors::TorchScriptTensors(TorchScriptTensors&&) noexcept = default;
TorchScriptTensors& TorchScriptTensors::operator=(TorchScriptTensors&&) noexcept = default;

std::vector<std::string> TorchScriptTensors::names() const {
  std::vector<std::string> out;
  out.reserve(contents_->tensors.size());
  // The names come out sorted, as the map keeps them, and include tensors of types that floats()
  // refuses.
  for (const auto& [name, view] : contents_->tensors) out.push_back(name);
  return out;
}

std::vector<int64_t> TorchScriptTensors::shape(const std::string& name) const {
  const auto it = contents_->tensors.find(name);
  if (it == contents_->tensors.end()) throw failure(path_, "the model has no tensor '" + name + "'");
  // The shape comes from the pickle, so it is available for unreadable storage types too.
  return it->second.size;
}

// The caller states the shape it expects, and a different one throws even if the element count is
// the same. The result is dense and row-major whatever the strides in the storage are.
std::vector<float> TorchScriptTensors::floats(const std::string& name, const std::vector<int64_t>& shape) const {
  const auto it = contents_->tensors.find(name);
  if (it == contents_->tensors.end()) throw failure(path_, "the model has no tensor '" + name + "'");
  const View& v = it->second;
  const Storage& storage = *v.storage;
  if (!storage.type->readable)
    throw failure(path_, "tensor '" + name + "' is held in a " + storage.type->name + ", not as float32 or float64");
  if (v.size != shape)
    throw failure(path_, "tensor '" + name + "' has the shape " + shape_text(v.size) + ", not " + shape_text(shape));
  int64_t count = 1;
  for (int64_t s : v.size) count *= s;  // at most the storage's count (checked when read)
  std::vector<float> out(static_cast<std::size_t>(count));
  const char* bytes = storage.bytes.data();
  // Readable types are float32 and float64 only, so the element size tells them apart.
  const bool wide = storage.type->element_bytes == 8;
  const std::size_t rank = v.size.size();
  std::vector<int64_t> index(rank, 0);
  // A position in elements, not bytes; it is scaled by the element size at each copy.
  int64_t at = v.offset;
  for (int64_t i = 0; i < count; ++i) {
    if (wide) {
      double x;
      // Copying through memcpy avoids reading a char buffer through a double pointer, which
      // aliasing and alignment rules forbid.
      std::memcpy(&x, bytes + at * 8, sizeof x);
      out[static_cast<std::size_t>(i)] = static_cast<float>(x);
    } else {
      std::memcpy(&out[static_cast<std::size_t>(i)], bytes + at * 4, sizeof(float));
    }
    // The next element in row-major order: the last index runs fastest.
    for (std::size_t d = rank; d-- > 0;) {
      // Steps one index and, when it runs over, takes back the whole dimension and carries to the
      // next slower one. A transposed view with size (3, 2) and stride (1, 3) visits 0, 3, then 6
      // - 6 + 1 = 1, then 4, 2, 5.
      at += v.stride[d];
      if (++index[d] < v.size[d]) break;
      at -= v.stride[d] * v.size[d];
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace quorlen::weights
