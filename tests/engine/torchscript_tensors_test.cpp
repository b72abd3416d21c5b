// The TorchScript tensor reader against LibTorch's own loading: the speech
// model and saved module trees of every tensor layout give the same names
// and values, and damaged or foreign archives are refused with the file and
// the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/base/libtorch.h"
#include "engine/weights/torchscript_tensors.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace quorlen::weights {
namespace {

const std::string SPEECH_MODEL = quorlen::testing::source_dir() + "/models/silero-vad/silero_vad.jit";

// Every parameter and buffer as LibTorch's loader names it.
std::map<std::string, torch::Tensor> libtorch_tensors(const std::string& path) {
  torch::jit::Module module = torch::jit::load(path);
  std::map<std::string, torch::Tensor> out;
  // Recursion gives submodule tensors dotted names such as inner.leaf.bias, the form the reader's
  // names are looked up in.
  for (const auto& p : module.named_parameters(/*recurse=*/true)) out[p.name] = p.value;
  for (const auto& b : module.named_buffers(/*recurse=*/true)) out[b.name] = b.value;
  return out;
}

// Each of LibTorch's tensors has our name; the floating-point ones have the
// same float32 values, bit for bit, and the others are refused as such.
void expect_read_as_libtorch_reads(const std::string& path) {
  const TorchScriptTensors ours(path);
  const std::vector<std::string> names = ours.names();
  const auto theirs = libtorch_tensors(path);
  // Without this check an empty reference map would skip the loop below and pass with nothing
  // compared.
  ASSERT_FALSE(theirs.empty());
  for (const auto& [name, tensor] : theirs) {
    SCOPED_TRACE(name);
    // The binary search needs names() in ascending order, so this also leans on the reader's
    // sorting. A name only the reader has goes unnoticed here; the saved tree test compares the
    // whole list for that.
    ASSERT_TRUE(std::binary_search(names.begin(), names.end(), name));
    const std::vector<int64_t> shape = tensor.sizes().vec();
    // Float and double tensors go on to the value comparison. Other types, such as the int64
    // buffer "counts" of the saved tree, must still be listed by name but throw when read as
    // floats.
    if (tensor.scalar_type() != torch::kFloat && tensor.scalar_type() != torch::kDouble) {
      EXPECT_THROW(ours.floats(name, shape), TorchScriptError);
      continue;
    }
    // Doubles are narrowed to float32 here, and contiguous() lays views out row by row. A
    // transposed view would otherwise expose its storage order through data_ptr, and the byte
    // comparison would fail on correct values.
    const torch::Tensor want = tensor.detach().to(torch::kFloat).contiguous();
    const std::vector<float> got = ours.floats(name, shape);
    // This has to stop the test on a mismatch, because the memcmp below reads got.size() floats
    // from both sides.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(want.numel()));
    // An empty vector may return a null data(), which memcmp must not be given even for zero
    // bytes.
    if (!got.empty()) {
      EXPECT_EQ(std::memcmp(got.data(), want.data_ptr<float>(), got.size() * sizeof(float)), 0);
    }
  }
}

TEST(TorchScriptTensors, SpeechModelReadsAsLibTorchReadsIt) { expect_read_as_libtorch_reads(SPEECH_MODEL); }

TEST(TorchScriptTensors, SavedModuleTreesReadAsLibTorchReadsThem) {
  const quorlen::testing::ScratchDir s;
  const std::string path = s / "tree.pt";
  {
    torch::jit::Module root("__torch__.Root"), inner("__torch__.Inner"), leaf("__torch__.Leaf");
    // Rows of 6 give the base strides (6, 1). The two views registered below share its storage, so
    // reading them right depends on their own offset and strides, not on the storage order.
    const torch::Tensor base = torch::arange(24, torch::kFloat).mul(0.37f).reshape({4, 6});
    inner.register_parameter("weight", base, false);
    inner.register_buffer("transposed", base.t());         // strides (1, 6) on the same storage
    // Shape (4, 3) starting at element 2: the first row is elements 2, 3, 4 of the storage and the
    // second is 8, 9, 10.
    inner.register_buffer("slice", base.narrow(1, 2, 3));  // an offset, and rows 6 apart
    leaf.register_parameter("bias", torch::randn({3, 2, 5}), false);
    inner.register_module("leaf", leaf);
    root.register_module("inner", inner);
    // Thirds have no exact binary form, so these doubles really are rounded when narrowed to
    // float32, and both readers must round alike.
    root.register_parameter("wide", torch::linspace(-1.0, 1.0, 7, torch::kDouble).mul(1.0 / 3.0), false);
    root.register_buffer("counts", torch::arange(3, torch::kLong));
    // A tensor with no dimensions still holds one element, so its shape is the empty list, unlike
    // the (0, 4) buffer below, which holds none.
    root.register_buffer("scalar", torch::tensor(2.5f));
    root.register_buffer("empty", torch::empty({0, 4}));
    root.save(path);
  }
  expect_read_as_libtorch_reads(path);
  const TorchScriptTensors ours(path);
  // The exact list also catches surplus names. It is sorted by full dotted name, not by
  // registration order, and includes "counts" although its values can't be read as floats.
  EXPECT_EQ(ours.names(), (std::vector<std::string>{"counts", "empty", "inner.leaf.bias", "inner.slice",
                                                    "inner.transposed", "inner.weight", "scalar", "wide"}));
  EXPECT_EQ(ours.shape("inner.transposed"), (std::vector<int64_t>{6, 4}));
  EXPECT_EQ(ours.floats("scalar", {}), std::vector<float>{2.5f});
  EXPECT_TRUE(ours.floats("empty", {0, 4}).empty());
}

TEST(TorchScriptTensors, AskingForTheWrongTensorNamesItAndTheReason) {
  const TorchScriptTensors model(SPEECH_MODEL);
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    const char* message_part;
  };
  // Both wrong shapes have the right element count: 128 * 512 and 512 * 128 * 1 are 65536, as is
  // 512 * 128. A check of the count alone would let them through, so the dimensions must be
  // compared one by one.
  const std::vector<Case> cases = {
      {"_model.no_such_layer.weight", {1}, "the model has no tensor '_model.no_such_layer.weight'"},
      {"_model.decoder.rnn.weight_hh", {128, 512}, "has the shape (512, 128), not (128, 512)"},
      {"_model.decoder.rnn.weight_hh", {512, 128, 1}, "has the shape (512, 128), not (512, 128, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      model.floats(c.name, c.shape);
      // This failure is not fatal, so the remaining cases still run. An exception of another type
      // is not caught here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const TorchScriptError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(SPEECH_MODEL), std::string::npos) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
    }
  }
  // The same reader still serves a correct request after the refusals above.
  EXPECT_EQ(model.floats("_model.decoder.rnn.weight_hh", {512, 128}).size(), 512u * 128u);
}

// ------------------------------------------------------------ damaged files

void write_bytes(const std::string& path, const std::string& bytes) {
  // Binary mode keeps newline bytes as they are. The temporary stream closes at the end of this
  // statement, so the file is complete before it is opened for reading.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The speech model rewritten record by record: `edit` may change a record
// (returning false leaves it out).
void write_edited_model(const std::string& path, const std::function<bool(const std::string&, std::string&)>& edit) {
  caffe2::serialize::PyTorchStreamReader reader(SPEECH_MODEL);
  caffe2::serialize::PyTorchStreamWriter writer(path);
  for (const std::string& name : reader.getAllRecords()) {
    if (name == "version" || name == ".data/version" || name == ".data/serialization_id") continue;  // the writer's own
    auto [data, size] = reader.getRecord(name);
    // A copy of the record's own, so that an edit can change its length as well as its bytes.
    std::string bytes(static_cast<const char*>(data.get()), size);
    // The writer stores a checksum for the edited bytes, so the damage gets past the archive's CRC
    // check and reaches the reader's own checks of the content.
    if (edit(name, bytes)) writer.writeRecord(name, bytes.data(), bytes.size());
  }
  // This writes the zip's closing directory, so it must follow the last record.
  writer.writeEndOfFile();
}

// Changes the first match only. A failed assertion leaves just this helper, not the calling test,
// and the string then stays unedited.
void replace_once(std::string& s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

TEST(TorchScriptTensors, DamagedOrForeignArchivesAreRefused) {
  const quorlen::testing::ScratchDir s;
  const std::string original = quorlen::testing::read_file_bytes(SPEECH_MODEL);
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string message_part;
  };
  auto edited = [](std::function<bool(const std::string&, std::string&)> edit) {
    // The edit is captured by value because the returned function runs later, from the case table,
    // when the parameter of `edited` is gone.
    return [edit](const std::string& path) { write_edited_model(path, edit); };
  };
  auto pickle_edit = [&](std::function<void(std::string&)> change) {
    return edited([change](const std::string& name, std::string& bytes) {
      // Only the pickle is changed; returning true for every record keeps the rest of the archive.
      if (name == "data.pkl") change(bytes);
      return true;
    });
  };
  // The bytes of the record data/2 (the spectrum's basis) inside the file.
  std::string basis;
  {
    caffe2::serialize::PyTorchStreamReader reader(SPEECH_MODEL);
    auto [data, size] = reader.getRecord("data/2");
    basis.assign(static_cast<const char*>(data.get()), size);
  }
  // Finding the record's bytes in the raw file works only while it is stored uncompressed; the
  // assertion below stops the test if that changes.
  const std::size_t basis_at = original.find(basis);
  ASSERT_NE(basis_at, std::string::npos);

  const std::vector<Case> cases = {
      {"no file", [](const std::string&) {}, "no such file"},
      {"text", [](const std::string& p) { write_bytes(p, "this is not a zip archive, just some text\n"); },
       "not a readable zip archive"},
      {"truncated", [&](const std::string& p) { write_bytes(p, original.substr(0, original.size() / 2)); },
       "not a readable zip archive"},
      {"a changed byte in a tensor record",
       [&](const std::string& p) {
         // Edits a copy, since other cases read `original`. The raw file is patched instead of
         // rewritten through the writer, which would store a matching checksum and hide the
         // change.
         std::string bytes = original;
         // Flips one bit in the middle of the record, leaving all lengths and the zip directory
         // intact, so that only the checksum disagrees.
         bytes[basis_at + basis.size() / 2] ^= 0x20;
         write_bytes(p, bytes);
       },
       "data/2 (CRC error)"},
      {"no data.pkl", edited([](const std::string& name, std::string&) { return name != "data.pkl"; }), "data.pkl)"},
      {"a missing tensor record", edited([](const std::string& name, std::string&) { return name != "data/2"; }),
       "data/2 is missing from the archive"},
      {"a short tensor record", edited([](const std::string& name, std::string& bytes) {
         // One float short: the basis has 258 * 1 * 256 = 66048 elements, or 264192 bytes, and
         // 264188 remain.
         if (name == "data/2") bytes.resize(bytes.size() - 4);
         return true;
       }),
       "data/2 holds 264188 bytes, not 66048 elements of 4 bytes"},
      {"big-endian data", edited([](const std::string& name, std::string& bytes) {
         if (name == "byteorder") bytes = "big";
         return true;
       }),
       "byte order 'big' is not supported"},
      {"garbage pickle", pickle_edit([](std::string& p) { std::fill(p.begin() + 2, p.begin() + 40, '\xff'); }),
       "unsupported opcode"},
      {"unknown storage type",
       pickle_edit([](std::string& p) { replace_once(p, "torch\nFloatStorage\n", "torch\nQuantStorage\n"); }),
       "unsupported storage type torch QuantStorage"},
      // The basis (258, 1, 256) made one row taller than its storage.
      {"a view beyond its storage",
       pickle_edit([](std::string& p) { replace_once(p, "M\x02\x01K\x01M\x00\x01"s, "M\x03\x01K\x01M\x00\x01"s); }),
       "tensor view reaches beyond its storage"},
      // Storage 3 named 2, which holds another count of elements.
      {"a storage of two sizes", pickle_edit([](std::string& p) {
         // Only the storage's key changes, from "3" to "2"; the element count pickled with it
         // stays. The literals are split before the digit because a hex escape takes in every hex
         // digit that follows, so \x00 and 3 would merge. The s suffix keeps the zero bytes, where
         // a plain C string would end at the first.
         replace_once(p,
                      "h\x08X\x01\x00\x00\x00"
                      "3q"s,
                      "h\x08X\x01\x00\x00\x00"
                      "2q"s);
       }),
       "storage 2 is referenced with two different types or sizes"},
      {"a root that is no module", pickle_edit([](std::string& p) { p = "\x80\x02K\x01."s; }),
       "its root is int, not a module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s / "model.jit";
    // All cases share one path, so the previous case's file goes first; removing a file that isn't
    // there is no error. The "no file" case creates nothing and relies on the path being empty.
    fs::remove(path);
    c.make(path);
    try {
      // Loading happens in the constructor, so a damaged archive must be refused here, before any
      // tensor is asked for.
      TorchScriptTensors model(path);
      ADD_FAILURE() << "accepted";
    } catch (const TorchScriptError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot load '" + path + "': "), std::string::npos) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace quorlen::weights
