// The htdemucs weight-file reader: the restricted unpickler, the fixture
// packages (arguments and every tensor shape against their README), and
// refusal of damaged or unsupported files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/base/libtorch.h"
#include "engine/separation/weight_file.h"
#include "engine/weights/pickle_reader.h"
#include "separation_test_support.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace quorlen::separation {
namespace {

using quorlen::testing::ScratchDir;
using quorlen::testing::write_file_bytes;
using testing::htdemucs_fixture;
using testing::read_file_bytes;
using testing::read_json;
using weights::MAX_PICKLE_VALUES;
using weights::PickleError;
using weights::PickleHooks;
using weights::PickleValue;
using weights::unpickle;

// ---------------------------------------------------------------- unpickler

TEST(PickleReader, ReadsContainersNumbersAndMemo) {
  // {'a': [1, -2, 300, 70000, 1.5, True, None], 'b': ('x', b'y'), 'c': <memo of the list>}
  std::string s =
      "\x80\x02}q\x00(X\x01\x00\x00\x00"
      "a]q\x01(K\x01J\xfe\xff\xff\xffM,\x01J\x70\x11\x01\x00"
      "G\x3f\xf8\x00\x00\x00\x00\x00\x00\x88Ne"
      "X\x01\x00\x00\x00"
      "bU\x01xC\x01y\x86"
      "X\x01\x00\x00\x00"
      "ch\x01u."s;
  // The little-endian arguments decode by hand: M 2c 01 is 0x012c = 300, J 70 11 01 00 is
  // 0x00011170 = 70000, and J fe ff ff ff is -2 as a signed 32-bit number. The q opcodes store the
  // dict as memo 0 and the list as memo 1; h 01 fetches that list again for 'c'.
  PickleValue v = unpickle(s, {});
  ASSERT_TRUE(v.is(PickleValue::Kind::Dict));
  const PickleValue* a = v.find("a");
  // The pointer is tested before its kind, so a missing key ends the test here rather than being
  // dereferenced below.
  ASSERT_TRUE(a && a->is(PickleValue::Kind::List));
  ASSERT_EQ(a->items->size(), 7u);
  EXPECT_EQ((*a->items)[0].integer, 1);
  EXPECT_EQ((*a->items)[1].integer, -2);
  EXPECT_EQ((*a->items)[2].integer, 300);
  EXPECT_EQ((*a->items)[3].integer, 70000);
  // G carries its double big-endian, unlike the integer arguments. 1.5 is exact in binary, so
  // plain equality is enough.
  EXPECT_EQ((*a->items)[4].real, 1.5);
  EXPECT_TRUE((*a->items)[5].boolean);
  EXPECT_TRUE((*a->items)[6].is(PickleValue::Kind::None));
  const PickleValue* b = v.find("b");
  ASSERT_TRUE(b && b->is(PickleValue::Kind::Tuple));
  // U and C both carry a one-byte length, but the first must come back as text and the second as
  // the Bytes kind.
  EXPECT_EQ((*b->items)[0].text, "x");
  EXPECT_TRUE((*b->items)[1].is(PickleValue::Kind::Bytes));
  const PickleValue* c = v.find("c");
  ASSERT_TRUE(c && c->is(PickleValue::Kind::List));
  EXPECT_EQ(c->items.get(), a->items.get());  // the memo shares the object
}

TEST(PickleReader, CallsBecomeOpaqueObjectsAndAreNeverRun) {
  // os.system('touch <marker>') as a pickle: must come back as a named object.
  const ScratchDir dir;
  // The command would create this path if it ever ran, so its absence at the end shows that the
  // call was not carried out.
  const fs::path marker = dir.file("marker");
  const std::string cmd = "touch " + marker.string();
  std::string s =
      "\x80\x02"
      "cos\nsystem\nX"s;
  // X takes a 4-byte little-endian length before its text. The integer's own bytes are copied,
  // which gives that order on a little-endian host.
  const uint32_t n = static_cast<uint32_t>(cmd.size());
  s.append(reinterpret_cast<const char*>(&n), 4);
  // \x85 wraps the command in a one-element tuple, R applies the named function to it, and the dot
  // stops the stream.
  s += cmd + "\x85R.";
  bool hook_saw = false;
  PickleHooks hooks;
  // The hook receives module and name joined by a space. Returning nullopt declines the call, and
  // the reader then leaves an opaque object bearing that name.
  hooks.reduce = [&](const std::string& name, const PickleValue&) -> std::optional<PickleValue> {
    hook_saw = name == "os system";
    return std::nullopt;
  };
  PickleValue v = unpickle(s, hooks);
  EXPECT_TRUE(hook_saw);
  EXPECT_TRUE(v.is(PickleValue::Kind::Object));
  EXPECT_EQ(v.text, "os system");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(PickleReader, AnObjectsStateGoesToTheBuildHook) {
  // m.C() with the state {'a': 1}, then STOP.
  const std::string s =
      "\x80\x02"
      "cm\nC\n)\x81}X\x01\x00\x00\x00"
      "aK\x01sb."s;
  // Without a build hook the state is discarded, and the object keeps only its class name.
  const PickleValue dropped = unpickle(s, {});
  EXPECT_TRUE(dropped.is(PickleValue::Kind::Object));
  EXPECT_EQ(dropped.text, "m C");
  std::string seen_class;
  PickleHooks hooks;
  hooks.build = [&](const PickleValue& object, const PickleValue& state) -> std::optional<PickleValue> {
    seen_class = object.text;
    // What the hook returns takes the object's place on the stack, so the whole stream yields the
    // state dict instead of an m C object.
    return state;
  };
  const PickleValue built = unpickle(s, hooks);
  EXPECT_EQ(seen_class, "m C");
  ASSERT_TRUE(built.is(PickleValue::Kind::Dict));
  ASSERT_TRUE(built.find("a"));
  EXPECT_EQ(built.find("a")->integer, 1);
}

// The stream is refused with a message holding `message_part`.
void expect_refused(const std::string& name, const std::string& bytes, const std::string& message_part) {
  SCOPED_TRACE(name);
  try {
    // With no hooks set, the refusal comes from the reader itself. The next line is reached only
    // if nothing was thrown, and an exception of another type escapes the handler and fails the
    // test.
    unpickle(bytes, {});
    ADD_FAILURE() << "accepted";
  } catch (const PickleError& e) {
    EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << e.what();
  }
}

TEST(PickleReader, RefusesMalformedStreams) {
  struct Case {
    const char* name;
    // The cases build this with an explicit byte count because the streams may contain NULs.
    // "truncated argument" has 9 bytes: its X announces 16 bytes of text and only "ab" follows.
    // Without the count the string would end at the first NUL, after \x10.
    std::string bytes;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"unknown opcode", std::string("\x80\x02I1\n.", 6), "unsupported opcode"},
      {"no STOP", std::string("\x80\x02K\x01", 4), "STOP"},
      {"truncated argument",
       std::string("\x80\x02X\x10\x00\x00\x00"
                   "ab",
                   9),
       "truncated"},
      {"missing memo", std::string("\x80\x02h\x05.", 5), "memo"},
      {"stack underflow", std::string("\x80\x02\x85.", 4), "underflow"},
      {"append to dict",
       std::string("\x80\x02}K\x01"
                   "a.",
                   7),
       "APPEND"},
      {"persistent id without loader", std::string("\x80\x02K\x01Q.", 6), "persistent"},
      {"bad protocol", std::string("\x80\x09.", 3), "protocol"},
      {"state of a dict", std::string("\x80\x02}}b.", 6), "BUILD on dict"},
  };
  for (const auto& c : cases) expect_refused(c.name, c.bytes, c.message_part);
}

// A pickle's 4-byte little-endian argument.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Lists L0..Ln, each put inside the next only after that one was put into
// its own successor (outermost first), so that the nesting is n + 1 deep
// although no step makes a container deeper than two levels at that time.
std::string chain_built_outside_in(uint32_t n) {
  std::string s = "\x80\x02";
  // The lists are first created apart and reachable only through the memo, since each is popped at
  // once. Memo numbers use the 4-byte form (r, and j to fetch) because they go far beyond 255.
  for (uint32_t i = 0; i <= n; ++i) s.append("]r").append(le32(i)).append("0");  // make Li, memo i, pop
  // For n = 2 this runs L2.append(L1), then L1.append(L0). At each append the inner list is still
  // empty, so a check that looks only at the item being added sees two levels and misses the
  // growing chain. The loop stops at 1 because the body uses i - 1.
  for (uint32_t i = n; i >= 1; --i)                                              // Li.append(Li-1)
    s.append("j").append(le32(i)).append("j").append(le32(i - 1)).append("a0");
  // Fetching Ln, the outermost list, leaves the whole chain as the result.
  return s.append("j").append(le32(n)).append(".");
}

TEST(PickleReader, RefusesStreamsThatWouldExhaustTheReader) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message_part;  // the reason and the byte position
  };
  // Exactly a million lists does not exceed the limit of 1000000 values, so it is the nesting
  // limit that must stop this stream.
  const std::size_t deep = 1'000'000;
  // Byte positions count from zero and name the opcode that was refused. In the first case the
  // lists fill bytes 2 to deep + 1, and the first append, at 2 + deep, makes two levels; the 101st
  // level therefore comes 99 appends later, at 2 + deep + 99. In the self-containing list, the
  // refused append is byte 7, after the prologue, ], q 00 and h 00.
  const std::vector<Case> cases = {
      // A million lists, each appended to the one below: refused at the
      // append that makes the 101st level.
      {"a million nested lists", "\x80\x02" + std::string(deep, ']') + std::string(deep - 1, 'a') + ".",
       "nested deeper than 100 levels (byte " + std::to_string(2 + deep + 99) + ")"},
      {"deep nesting built outside in", chain_built_outside_in(300'000), "nested deeper than 100 levels (byte "},
      {"more values than the limit", "\x80\x02" + std::string(MAX_PICKLE_VALUES + 1, 'N') + ".",
       "more than 1000000 values (byte " + std::to_string(2 + MAX_PICKLE_VALUES) + ")"},
      {"a list that contains itself",
       "\x80\x02]q\x00h\x00"
       "a."s,
       "contains itself (byte 7)"},
      {"a dict inside a list inside the dict",
       "\x80\x02}q\x00]q\x01h\x00"
       "a0K\x01h\x01s."s,
       "contains itself (byte 16)"},
  };
  for (const auto& c : cases) expect_refused(c.name, c.bytes, c.message_part);
}

TEST(PickleReader, ARefusedSelfReferenceFreesEverythingItHeld) {
  // A list holding a built value and itself: once refused, nothing holds
  // the built value any more.
  auto sentinel = std::make_shared<int>(7);
  PickleHooks hooks;
  // The sentinel is captured by reference, so the hook itself adds nothing to the use count. Only
  // the built value holds a further share.
  hooks.persistent_load = [&](const PickleValue&) { return PickleValue::from_native(sentinel); };
  const std::string s =
      "\x80\x02]q\x00NQah\x00"
      "a."s;
  // The stream appends the built value first and then the list to itself. Had that second append
  // gone through, the list would own itself through its shared items and never be released,
  // keeping the sentinel's count above 1.
  EXPECT_THROW(unpickle(s, hooks), PickleError);
  EXPECT_EQ(sentinel.use_count(), 1);
  // The same without the cycle is read, and the value holds it until it goes.
  {
    PickleValue v = unpickle("\x80\x02]q\x00NQa."s, hooks);
    // One share belongs to the local pointer and one to the value inside the list, which shows
    // that the count of 1 above is not simply a hook that never ran.
    EXPECT_EQ(sentinel.use_count(), 2);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
}

// ---------------------------------------------------------- fixture packages

class FixturePackage : public ::testing::TestWithParam<std::string> {};

TEST_P(FixturePackage, ArgumentsAndEveryTensorShapeMatchTheReadme) {
  const std::string key = GetParam();
  const nlohmann::json readme = read_json(htdemucs_fixture("README.json")).at(key);
  // Only the file name of the README's package path is used; the file itself is looked up in the
  // fixture directory.
  const std::string file = fs::path(readme.at("package").get<std::string>()).filename().string();
  const HtdemucsPackage p = load_htdemucs_package(htdemucs_fixture(file));

  const nlohmann::json& kw = readme.at("kwargs");
  const HtdemucsConfig& c = p.config;
  EXPECT_EQ(c.sources, kw.at("sources").get<std::vector<std::string>>());
  EXPECT_EQ(c.audio_channels, kw.at("audio_channels").get<int>());
  EXPECT_EQ(c.samplerate, kw.at("samplerate").get<int>());
  // The segment is kept as a fraction and compared as text, so numerator and denominator must each
  // match: 39 and 5 give "39/5", and an equal but unreduced fraction would fail.
  EXPECT_EQ(std::to_string(c.segment_num) + "/" + std::to_string(c.segment_den), kw.at("segment").get<std::string>());
  EXPECT_EQ(c.channels, kw.at("channels").get<int>());
  EXPECT_EQ(c.growth, kw.at("growth").get<int>());
  EXPECT_EQ(c.nfft, kw.at("nfft").get<int>());
  EXPECT_EQ(c.depth, kw.at("depth").get<int>());
  EXPECT_EQ(c.kernel_size, kw.at("kernel_size").get<int>());
  EXPECT_EQ(c.stride, kw.at("stride").get<int>());
  EXPECT_EQ(c.context, kw.at("context").get<int>());
  EXPECT_EQ(c.context_enc, kw.at("context_enc").get<int>());
  EXPECT_EQ(c.dconv_mode, kw.at("dconv_mode").get<int>());
  EXPECT_EQ(c.dconv_depth, kw.at("dconv_depth").get<int>());
  EXPECT_EQ(c.dconv_comp, kw.at("dconv_comp").get<int>());
  EXPECT_DOUBLE_EQ(c.freq_emb, kw.at("freq_emb").get<double>());
  EXPECT_DOUBLE_EQ(c.emb_scale, kw.at("emb_scale").get<double>());
  EXPECT_EQ(c.bottom_channels, kw.at("bottom_channels").get<int>());
  EXPECT_EQ(c.t_layers, kw.at("t_layers").get<int>());
  EXPECT_EQ(c.t_heads, kw.at("t_heads").get<int>());
  EXPECT_DOUBLE_EQ(c.t_hidden_scale, kw.at("t_hidden_scale").get<double>());
  EXPECT_DOUBLE_EQ(c.t_max_period, kw.at("t_max_period").get<double>());
  EXPECT_DOUBLE_EQ(c.t_weight_pos_embed, kw.at("t_weight_pos_embed").get<double>());
  EXPECT_EQ(c.source_index("vocals"), 3);

  const nlohmann::json& shapes = readme.at("state_dict");
  // Equal sizes here, together with finding every README name below, rule out extra tensors in the
  // package as well as missing ones.
  ASSERT_EQ(p.state.size(), shapes.size());
  int64_t parameters = 0;
  for (const auto& entry : shapes) {
    const std::string name = entry.at(0).get<std::string>();
    auto it = p.state.find(name);
    ASSERT_NE(it, p.state.end()) << name;
    EXPECT_EQ(it->second.sizes().vec(), entry.at(1).get<std::vector<int64_t>>()) << name;
    // Tensors must come out as 32-bit floats whatever they are stored as; tiny.th holds
    // half-precision storages, as the storage-type edit further down relies on.
    EXPECT_EQ(it->second.scalar_type(), torch::kFloat) << name;
    EXPECT_TRUE(it->second.is_contiguous()) << name;
    parameters += it->second.numel();
  }
  EXPECT_EQ(parameters, readme.at("parameters").get<int64_t>());
  // The shape table derived from the configuration alone must have as many entries as the README
  // lists. Names and shapes are not compared here.
  EXPECT_EQ(expected_htdemucs_shapes(c).size(), shapes.size());
}

// Each value is both the key of a README entry and the suffix of the test's name, so a new fixture
// needs its entry there first.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixturePackage, ::testing::Values("tiny", "full"));

// ------------------------------------------------------------ damaged files

// Copies tiny.th to `path`, with `edit` applied to its pickle stream.
void write_edited_package(const std::string& path, const std::function<void(std::string&)>& edit) {
  // Copying record by record makes the writer produce fresh sizes and checksums. The container
  // stays valid, and a refusal can then only come from what the edit changed.
  caffe2::serialize::PyTorchStreamReader reader(htdemucs_fixture("tiny.th"));
  caffe2::serialize::PyTorchStreamWriter writer(path);
  for (const std::string& name : reader.getAllRecords()) {
    if (name == "version") continue;  // the writer adds its own
    auto [data, size] = reader.getRecord(name);
    std::string bytes(static_cast<const char*>(data.get()), size);
    if (name == "data.pkl") edit(bytes);
    writer.writeRecord(name, bytes.data(), bytes.size());
  }
  // This writes the zip's closing directory, without which the archive could not be opened.
  writer.writeEndOfFile();
}

// Changes the first match only. Text inside the pickle is length-prefixed, so such a replacement
// must keep its length, as t_heads to t_headz does; class names after a c opcode end at a newline
// and may change length, as HTDemucs to HDemucs does.
void replace_once(std::string& s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  // A failed ASSERT returns from this helper only. The test is marked failed but goes on with the
  // unedited stream.
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// Sets the boolean that follows the constructor argument `name`.
void set_bool_argument(std::string& pkl, const std::string& name, bool value) {
  // The search includes the opcode and the length, so "cac" is matched as X 03 00 00 00 cac and
  // not as part of a longer string.
  std::string key = "X";
  const uint32_t n = static_cast<uint32_t>(name.size());
  key.append(reinterpret_cast<const char*>(&n), 4);
  key += name;
  std::size_t at = pkl.find(key);
  ASSERT_NE(at, std::string::npos) << name;
  at += key.size();
  // The key may be followed by a memo store, which has to be skipped to reach the value: q has a
  // one-byte index, 2 bytes in all, and r a four-byte one, 5 in all.
  if (pkl[at] == 'q')
    at += 2;  // BINPUT of the key
  else if (pkl[at] == 'r')
    at += 5;  // LONG_BINPUT
  // Confirms that the byte really is a True or False opcode before it is overwritten; both are one
  // byte long, so nothing after it moves.
  ASSERT_TRUE(pkl[at] == '\x88' || pkl[at] == '\x89') << name;
  pkl[at] = value ? '\x88' : '\x89';
}

// The counterpart for whole packages: the message must name the file and contain every given part.
void expect_refused(const std::string& path, const std::vector<std::string>& message_parts) {
  try {
    load_htdemucs_package(path);
    ADD_FAILURE() << "accepted " << path;
  } catch (const WeightFileError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    for (const auto& part : message_parts) EXPECT_NE(what.find(part), std::string::npos) << what;
    // LibTorch's own errors append a backtrace starting with this phrase. The loader has to turn
    // them into a plain message.
    EXPECT_EQ(what.find("Exception raised from"), std::string::npos) << "backtrace in message: " << what;
  }
}

TEST(WeightFileRefusal, DamagedFiles) {
  ScratchDir s;
  const std::string original = read_file_bytes(htdemucs_fixture("tiny.th"));

  // A zip's directory lies at its end, so the first half alone cannot be opened as an archive.
  write_file_bytes(s.file("truncated.th"), original.substr(0, original.size() / 2));
  expect_refused(s.file("truncated.th"), {"not a readable weight archive"});

  write_file_bytes(s.file("empty.th"), "");
  expect_refused(s.file("empty.th"), {"not a readable weight archive"});

  write_file_bytes(s.file("text.th"), "this is not a zip archive at all, just some text\n");
  expect_refused(s.file("text.th"), {"not a readable weight archive"});

  // The pickle stream overwritten with garbage inside an intact container.
  write_edited_package(s.file("garbage.th"),
                       [](std::string& pkl) { std::fill(pkl.begin() + 2, pkl.begin() + 66, '\xff'); });
  // Bytes 2 to 65 were overwritten, leaving the two-byte protocol header intact, so reading gets
  // as far as the first \xff and fails on it as an opcode.
  expect_refused(s.file("garbage.th"), {"unsupported opcode"});

  // A tensor's data record shorter than its declared element count.
  {
    // The copy is written out here because the helper above edits only data.pkl, while this case
    // shortens a tensor record.
    caffe2::serialize::PyTorchStreamReader reader(htdemucs_fixture("tiny.th"));
    caffe2::serialize::PyTorchStreamWriter writer(s.file("short_tensor.th"));
    for (const std::string& name : reader.getAllRecords()) {
      if (name == "version") continue;
      auto [data, size] = reader.getRecord(name);
      // Two bytes is one half-precision element, the smallest shortfall that leaves whole
      // elements.
      writer.writeRecord(name, data.get(), name == "data/0" ? size - 2 : size);
    }
    writer.writeEndOfFile();
  }
  expect_refused(s.file("short_tensor.th"), {"data/0", "bytes"});

  // Nothing was written under this name; a missing file has its own message, apart from that of an
  // unreadable archive.
  expect_refused(s.file("does_not_exist.th"), {"no such file"});
}

TEST(WeightFileRefusal, UnsupportedContents) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::vector<std::string> message_parts;
  };
  // Each edit aims at one check, and the parts name the argument, record or class at fault, so a
  // refusal for another reason does not pass. In the storage case M 00 01 declares 256 elements,
  // and J ff ff ff 7f puts 2147483647 in its place.
  const std::vector<Case> cases = {
      {"other model class",
       [](std::string& p) { replace_once(p, "demucs.htdemucs\nHTDemucs\n", "demucs.hdemucs\nHDemucs\n"); },
       {"demucs.hdemucs HDemucs", "not supported"}},
      {"unknown opcode", [](std::string& p) { p.insert(2, "I1\n0"); }, {"unsupported opcode"}},
      {"unknown storage type",
       [](std::string& p) { replace_once(p, "torch\nHalfStorage\n", "torch\nQuantStorage\n"); },
       {"unsupported storage type"}},
      {"no complex-as-channels", [](std::string& p) { set_bool_argument(p, "cac", false); }, {"'cac'"}},
      {"cross attention first",
       [](std::string& p) { set_bool_argument(p, "t_cross_first", true); },
       {"'t_cross_first'"}},
      {"sparse attention",
       [](std::string& p) { set_bool_argument(p, "t_sparse_self_attn", true); },
       {"'t_sparse_self_attn'"}},
      {"head count missing", [](std::string& p) { replace_once(p, "t_heads", "t_headz"); }, {"'t_heads'", "missing"}},
      // Absent shape arguments take the class default, which this state does not fit.
      {"compression missing",
       [](std::string& p) { replace_once(p, "dconv_comp", "dconv_comx"); },
       {"dconv.layers", "has shape"}},
      // The first storage claims 2^31 - 1 elements: refused before anything is allocated.
      {"storage larger than its data",
       [](std::string& p) { replace_once(p, "cpuqWM\x00\x01"s, "cpuqWJ\xff\xff\xff\x7f"s); },
       {"data/0", "2147483647 elements"}},
      {"renamed tensor",
       [](std::string& p) { replace_once(p, "encoder.0.conv.weight", "encoder.0.conv.weighs"); },
       {"encoder.0.conv.weight", "missing"}},
  };
  ScratchDir s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so it must be usable as one.
    const std::string path = s.file(std::string(c.name) + ".th");
    write_edited_package(path, c.edit);
    expect_refused(path, c.message_parts);
  }
}

TEST(WeightFileRefusal, ForeignCallsOutsideTheModelAreIgnoredNotRun) {
  // A call of an unknown function placed in the stream (and dropped again)
  // neither runs nor stops an otherwise valid package from loading.
  ScratchDir s;
  const std::string path = s.file("foreign.th");
  const fs::path marker = s.file("marker");
  write_edited_package(path, [&](std::string& p) {
    const std::string cmd = "touch " + marker.string();
    std::string call = "cos\nsystem\nX";
    const uint32_t n = static_cast<uint32_t>(cmd.size());
    call.append(reinterpret_cast<const char*>(&n), 4);
    call += cmd + "\x85R0";
    // Offset 2 is just after the protocol header. The call leaves one object on the stack and the
    // final 0 pops it, so the rest of the stream runs on the same stack as without the insertion.
    p.insert(2, call);
  });
  const HtdemucsPackage p = load_htdemucs_package(path);
  // A value from the tiny model's arguments shows that the package was really read past the
  // inserted call.
  EXPECT_EQ(p.config.channels, 8);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorlen::separation
