/*
 * Checks the native side of the page bridge in layers: first Base64 decoding, then the operations
 * that save files or open folders and URLs, then the message channel that carries uploads in
 * chunks. The saving tests put a FakeHost in place of the real dialogs and write real files into
 * scratch directories, so results are judged by what is on disk. FakeHost answers inside the
 * dialog call, which lets the helpers return a result as soon as the call comes back. An upload
 * through the channel runs begin, chunk, end under one id, and its answers are scripts collected
 * in a vector.
 */
#include "shell/bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/locations.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using quorlen::shell::Base64Decoder;
using quorlen::shell::Base64Error;
using quorlen::shell::decode_base64;

namespace {

// Reference encoder for the tests (RFC 4648, padded).
std::string encode(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap to a huge unsigned number for texts
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: 0xfb would otherwise be a negative number and
    // its sign bits would spill over the other bytes.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // Here zero, one or two bytes are left, and zero needs no padding. One byte, "A" = 0x41, gives v
  // = 0x410000, whose two top groups of six bits are 16 and 16, so the text is "QQ==".
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes fill 16 of the 18 bits that three characters hold. "AB" gives v = 0x414200 and the
    // groups 16, 20 and 8, so the text is "QUI=".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so a failing test sees the same bytes
// again on the next run. The result may hold NUL bytes and must be handled by length.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(Base64, ValidTextsDecode) {
  struct Case {
    std::string text, bytes;
  };
  // In the "+/+/" row the characters stand for 62, 63, 62, 63. Their bits, 111110 111111 111110
  // 111111, regroup into the bytes fb ff bf, which covers the last two letters of the alphabet.
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJD\nRA==\n", "ABCD"},      // line breaks skipped
      {"QU JD\r\n\tRA ==", "ABCD"},  // spaces and tabs too
      {"Q!U@J#D$", "ABC"},           // any character outside the alphabet
      {"QQ=\n=", "A"},               // padding may be split by a line break
      {"QQ==\n\n", "A"},             // skipped characters after the end
      {"+/+/", "\xfb\xff\xbf"},      // standard alphabet, not URL-safe
      {"-_-_", ""},                  // URL-safe characters are outside the alphabet
  };
  // The trace adds the input text to a failure message, since the rows share one EXPECT line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

TEST(Base64, BadLengthOrPaddingFails) {
  const std::vector<std::string> bad = {
      "Q",         // one data character over a multiple of four
      "QUJDR",     // same after a full group
      "QQ",        // missing padding
      "QUI",       // missing padding
      "QQ=",       // incomplete padding
      "=",         // padding with no data
      "QUJD=",     // padding after a complete group
      "Q===",      // padding after one data character
      "QQ==QUJD",  // data after the closing padding
      "QQ===",     // padding after the closing padding
      "QQ=Q=",     // data inside the padding
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decode_base64(text), Base64Error);
  }
  // EXPECT_THROW cannot look at the message, so one case is caught by hand. "QUJDR" has five
  // characters, and the message must state that number in parentheses.
  try {
    decode_base64("QUJDR");
    // Reached only when nothing was thrown; without it a decoder that accepts the text would pass
    // this block.
    FAIL();
  } catch (const Base64Error& e) {
    EXPECT_NE(std::string(e.what()).find("(5)"), std::string::npos) << e.what();
  }
}

TEST(Base64, BrokenIntoLinesOrPiecesGivesTheSameBytes) {
  // The sizes cover the remainders 0, 1 and 2 of a division by three as well as empty input. 57
  // bytes encode to exactly 76 characters, one full line, while 1000 bytes give 1336 characters
  // and so a short last line.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    const std::string text = encode(bytes);
    EXPECT_EQ(decode_base64(text), bytes);
    std::string lines;
    // substr clamps at the end of the text, so the last line may be shorter than 76 characters.
    // Empty text produces no line at all.
    for (std::size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
    EXPECT_EQ(decode_base64(lines), bytes);
    // Fed in pieces cut at every size from 1 to 7 characters.
    for (std::size_t step = 1; step <= 7; ++step) {
      // A new decoder for each step keeps one pass from affecting the next. For n = 0 feed() is
      // not called at all, and finish() must still return an empty string.
      Base64Decoder d;
      for (std::size_t i = 0; i < lines.size(); i += step) d.feed(std::string_view(lines).substr(i, step));
      EXPECT_EQ(d.finish(), bytes);
    }
  }
}

// The page scripts are built into the program from web/, byte for byte.
TEST(BridgeScripts, AreTheFilesOfTheWebDirectory) {
  // The script is read from the source tree when the test runs, so after an edit in web/ the
  // program has to be rebuilt before this comparison holds again.
  EXPECT_EQ(std::string(quorlen::shell::BRIDGE_SCRIPT),
            quorlen::testing::read_file_bytes(quorlen::testing::source_dir() + "/web/bridge.js"));
  EXPECT_EQ(std::string(quorlen::shell::BRIDGE_HOST_SCRIPT),
            quorlen::testing::read_file_bytes(quorlen::testing::source_dir() + "/web/bridge_host.js"));
}

// ------------------------------------------------------------ save_wav

using quorlen::testing::read_file_bytes;
using quorlen::testing::ScratchDir;

// The dialog's user: answers each dialog with a prepared list of paths.
class FakeHost : public quorlen::shell::NativeHost {
 public:
  // Set to false to play a program without a window; the operations are then expected to answer
  // without opening a dialog.
  bool window = true;
  // Paths handed to the next dialog's callback. An empty list plays a user who cancels.
  std::vector<std::string> answer;
  // Counts folder and save dialogs together, so a test can also show that no dialog of either kind
  // appeared.
  int dialogs = 0;
  // Filled by save_dialog only; they stay empty after a folder dialog.
  std::string start_folder, proposed_name;
  std::vector<std::string> opened;
  bool has_window() override { return window; }
  void folder_dialog(quorlen::shell::PathsCallback done) override {
    ++dialogs;
    // The callback runs before this function returns. The call helpers below depend on that,
    // because their callbacks write to local variables by reference.
    done(answer);
  }
  void save_dialog(const std::string& folder, const std::string& name, quorlen::shell::PathsCallback done) override {
    ++dialogs;
    start_folder = folder;
    proposed_name = name;
    done(answer);
  }
  void open_uri(const std::string& url) override { opened.push_back(url); }
};

nlohmann::json call_save(quorlen::shell::Api& api, const std::string& name, const std::string& data,
                         const std::optional<std::string>& dir) {
  // The start value is one no operation is expected to answer with, so a callback that never ran
  // shows up as a failed comparison.
  nlohmann::json result = "unanswered";
  api.save_wav(name, data, dir, [&](nlohmann::json r) { result = std::move(r); });
  return result;
}

TEST(SaveWav, Answers) {
  ScratchDir dir;
  const std::string bytes = random_bytes(3001, 7);
  const std::string b64 = encode(bytes);
  const std::string target = dir.path() + "/out.wav";
  const std::string readonly_dir = dir.path() + "/ro";
  fs::create_directory(readonly_dir);
  // Read and search permission without write permission: the folder can be listed, but no file can
  // be created in it.
  fs::permissions(readonly_dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so the "Permission denied" check at the end is left
  // out when the tests run as root.
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    bool window;
    std::vector<std::string> answer;
    std::string data;
    nlohmann::json expected;  // null: expect an "error" key
    int dialogs;
  };
  // The order of checks is part of the expectation: "Q" cannot be decoded, yet a cancelled dialog
  // still answers "cancelled". The bad Base64 row uses a path of its own, because the saved rows
  // create the target and the check for a missing file would then say nothing.
  const std::vector<Case> cases = {
      {"no window: no dialog", false, {target}, b64, {{"error", "no window"}}, 0},
      {"cancelled", true, {}, b64, {{"cancelled", true}}, 1},
      {"empty path counts as cancelled", true, {""}, b64, {{"cancelled", true}}, 1},
      {"cancel wins over bad data", true, {}, "Q", {{"cancelled", true}}, 1},
      {"saved", true, {target}, b64, {{"path", target}}, 1},
      {"first of several paths", true, {target, dir.path() + "/other.wav"}, b64, {{"path", target}}, 1},
      {"bad Base64", true, {target + ".bad"}, "QUJDR", nullptr, 1},
      {"folder that does not exist", true, {dir.path() + "/missing/x.wav"}, b64, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and Api for each row start the dialog count at zero again.
    FakeHost host;
    host.window = c.window;
    host.answer = c.answer;
    quorlen::shell::Api api(host);
    const nlohmann::json result = call_save(api, "voice.wav", c.data, dir.path());
    EXPECT_EQ(host.dialogs, c.dialogs);
    if (c.expected.is_null()) {
      // ASSERT stops the test here, because the next line reads result["error"] and needs an
      // object that has this key.
      ASSERT_TRUE(result.is_object() && result.size() == 1 && result.contains("error")) << result.dump();
      EXPECT_TRUE(result["error"].is_string());
      // front() is valid because the rows that expect an error all give a path as their answer. A
      // failed save must not leave a file there.
      EXPECT_FALSE(fs::exists(c.answer.front()));
    } else {
      EXPECT_EQ(result, c.expected);
    }
    // contains() is false for a null value, so rows that expect an error skip this block.
    if (c.expected.contains("path")) {
      EXPECT_EQ(read_file_bytes(target), bytes);
      EXPECT_EQ(host.start_folder, dir.path());
      EXPECT_EQ(host.proposed_name, "voice.wav");
    }
  }
  if (!root) {
    FakeHost host;
    host.answer = {readonly_dir + "/x.wav"};
    quorlen::shell::Api api(host);
    const auto result = call_save(api, "x.wav", b64, std::nullopt);
    ASSERT_TRUE(result.contains("error")) << result.dump();
    EXPECT_NE(result["error"].get<std::string>().find("Permission denied"), std::string::npos);
  }
}

TEST(SaveWav, ReplacesContentExactlyAndLeavesNoPartFile) {
  ScratchDir dir;
  const std::string target = dir.path() + "/take.wav";
  { std::ofstream(target) << std::string(10000, 'x'); }
  ::chmod(target.c_str(), 0640);
  FakeHost host;
  host.answer = {target};
  quorlen::shell::Api api(host);
  // The length 12 is needed because the literal contains NUL bytes; without it the string would
  // end after "RIFF". With 17 random bytes the new file has 29 bytes against 10000 old ones, so
  // leftovers of the old content would be noticed.
  const std::string bytes = std::string("RIFF\0\0\0\0WAVE", 12) + random_bytes(17, 3);
  EXPECT_EQ(call_save(api, "take.wav", encode(bytes), std::nullopt), (nlohmann::json{{"path", target}}));
  EXPECT_EQ(read_file_bytes(target), bytes);
  // Zeroed first, so that a failing stat() leaves mode 0 and the comparison below fails.
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask drops the file type bits. The permissions set with chmod must survive the replacement
  // of the content.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Empty data gives an empty file.
  EXPECT_EQ(call_save(api, "take.wav", "", std::nullopt), (nlohmann::json{{"path", target}}));
  EXPECT_EQ(fs::file_size(target), 0u);
  // A failed decode leaves the earlier file as it was.
  EXPECT_EQ(call_save(api, "take.wav", encode("keep"), std::nullopt), (nlohmann::json{{"path", target}}));
  // "QQ" lacks its padding, so decoding fails although the dialog was answered with a usable path.
  EXPECT_TRUE(call_save(api, "take.wav", "QQ", std::nullopt).contains("error"));
  EXPECT_EQ(read_file_bytes(target), "keep");
  int entries = 0;
  // The comparison adds 1 for each entry other than take.wav, so a temporary file left by any of
  // the saves above, the failed one included, makes the count nonzero.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "take.wav";
  EXPECT_EQ(entries, 0);
}

TEST(SaveWav, EmptyDirectoryStartsInDownloads) {
  ScratchDir home;
  // HOME points into the scratch directory, so the expected folder does not depend on the account
  // that runs the test. The test creates no Downloads directory there; only the proposed path is
  // compared.
  const quorlen::testing::ScopedEnv home_env("HOME", home.path());
  // A missing directory and an empty text must both lead to the same start folder.
  for (const std::optional<std::string>& dir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The host has no answer prepared, so the save ends as cancelled and only the recorded start
    // folder matters.
    FakeHost host;
    quorlen::shell::Api api(host);
    call_save(api, "a.wav", "", dir);
    EXPECT_EQ(host.start_folder, home.path() + "/Downloads");
  }
}

TEST(BridgeOperations, ChooseFolderAndOpenUrl) {
  struct Case {
    bool window;
    std::vector<std::string> answer;
    nlohmann::json expected;
    int dialogs;
  };
  // Without a window the prepared "/x" must not be used: the answer is null and no dialog is
  // counted. Of several chosen folders the first one is the answer.
  for (const Case& c : std::vector<Case>{{false, {"/x"}, nullptr, 0},
                                         {true, {}, nullptr, 1},
                                         {true, {"/chosen", "/second"}, "/chosen", 1}}) {
    FakeHost host;
    host.window = c.window;
    host.answer = c.answer;
    quorlen::shell::Api api(host);
    // Null is a legal answer here, so the start value has to be something else to tell null from
    // no answer.
    nlohmann::json result = "unanswered";
    // The empty array is spelled out because {} would build a null value.
    api.call("choose_folder", nlohmann::json::array(), [&](const nlohmann::json& r) { result = r; });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(host.dialogs, c.dialogs);
  }
  FakeHost host;
  quorlen::shell::Api api(host);
  nlohmann::json result = "unanswered";
  api.call("open_url", {"https://example.org/a?b=c"}, [&](const nlohmann::json& r) { result = r; });
  EXPECT_TRUE(result.is_null());
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.org/a?b=c"});
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"open_url", nlohmann::json::array()},
                                                           {"save_wav", {"a.wav"}},
                                                           {"save_wav", {1, "QQ=="}},
                                                           {"rm", {}},
                                                           {"save_to_folder", {"a.wav", "QQ=="}},
                                                           {"save_to_folder", {"a.wav", "QQ==", nullptr}}}) {
    SCOPED_TRACE(name + args.dump());
    api.call(name, args, [&](const nlohmann::json& r) { result = r; });
    EXPECT_TRUE(result.is_object() && result.contains("error")) << result.dump();
  }
}

// ------------------------------------------------------------ save_to_folder

// Names of the entries of `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator leaves out "." and ".." and lists a dangling link like any other entry. Its order
  // is unspecified, which is why the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Goes through call() by operation name, as a message from the page does, whereas call_save uses
// the method directly.
nlohmann::json call_save_to_folder(quorlen::shell::Api& api, const std::string& name, const std::string& data,
                                   const std::string& folder) {
  nlohmann::json result = "unanswered";
  api.call("save_to_folder", {name, data, folder}, [&](nlohmann::json r) { result = std::move(r); });
  return result;
}

TEST(SaveToFolder, WritesOnlyIntoAChosenFolderUnderANameNotTaken) {
  ScratchDir dir;
  const std::string air = dir.path() + "/air", other = dir.path() + "/other";
  fs::create_directory(air);
  fs::create_directory(other);
  { std::ofstream(air + "/keep.wav") << "keep"; }
  // A check that follows the link finds no file behind it, so the name has to count as taken
  // because of the directory entry itself.
  fs::create_symlink(dir.path() + "/nowhere.wav", air + "/link.wav");  // dangling
  FakeHost host;
  host.answer = {air};
  quorlen::shell::Api api(host);
  const std::string bytes = random_bytes(5000, 5);
  const std::string b64 = encode(bytes);

  // Nothing is written into a folder before the user has chosen it.
  EXPECT_TRUE(call_save_to_folder(api, "take.wav", b64, air).contains("error"));
  nlohmann::json chosen = "unanswered";
  api.choose_folder([&](const nlohmann::json& r) { chosen = r; });
  // The rows below need air to be a chosen folder, so there is no point in going on without it.
  ASSERT_EQ(chosen, air);

  // A long name leaves no room for the hidden file's longer name: it is
  // then written in place, under the same promise.
  const std::string long_stem(246, 'l');
  struct Case {
    std::string name, folder, data;
    std::string written;  // entry written in `air`; empty: an error is expected
  };
  // The rows run in order on one folder and build on each other: the second take.wav becomes
  // take_2.wav because the first is there. The number goes before the last dot, so a.b.wav gives
  // a.b_2.wav, but a leading dot starts no extension and .hidden gives .hidden_2. The long names
  // come to 250 and 252 characters. A folder counts as chosen only if its text is equal to the
  // chosen one, so a trailing slash is refused.
  const std::vector<Case> cases = {
      {"take.wav", air, b64, "take.wav"},
      {"take.wav", air, b64, "take_2.wav"},
      {"take.wav", air, b64, "take_3.wav"},
      {"keep.wav", air, b64, "keep_2.wav"},  // an existing file stays as it is
      {"link.wav", air, b64, "link_2.wav"},  // a dangling link is not written through
      {"noext", air, b64, "noext"},
      {"noext", air, b64, "noext_2"},
      {".hidden", air, b64, ".hidden"},
      {".hidden", air, b64, ".hidden_2"},
      {"a.b.wav", air, b64, "a.b.wav"},
      {"a.b.wav", air, b64, "a.b_2.wav"},
      {long_stem + ".wav", air, b64, long_stem + ".wav"},
      {long_stem + ".wav", air, b64, long_stem + "_2.wav"},
      {"empty.wav", air, "", "empty.wav"},
      {"take.wav", other, b64, ""},       // not chosen
      {"take.wav", air + "/", b64, ""},   // not the chosen text
      {"take.wav", dir.path(), b64, ""},  // the parent of a chosen folder
      {"../escape.wav", air, b64, ""},
      {"sub/x.wav", air, b64, ""},
      {"..", air, b64, ""},
      {".", air, b64, ""},
      {"", air, b64, ""},
      {std::string("nul\0.wav", 8), air, b64, ""},
      {"bad.wav", air, "QUJDR", ""},
  };
  // Starts with the two entries made above; each successful row adds its own name, and the total
  // is compared with the folder after the loop.
  std::vector<std::string> expected = {"keep.wav", "link.wav"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.folder);
    const nlohmann::json result = call_save_to_folder(api, c.name, c.data, c.folder);
    // The host is shared by all rows, so the count stays at the one dialog from choose_folder.
    EXPECT_EQ(host.dialogs, 1);  // the folder dialog only
    if (c.written.empty()) {
      ASSERT_TRUE(result.is_object() && result.size() == 1 && result.contains("error")) << result.dump();
      EXPECT_TRUE(result["error"].is_string());
    } else {
      ASSERT_EQ(result, (nlohmann::json{{"path", air + "/" + c.written}}));
      EXPECT_EQ(read_file_bytes(air + "/" + c.written), c.data.empty() ? "" : bytes);
      expected.push_back(c.written);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_of(air), expected);  // nothing else: no part file, nothing from the refused names
  EXPECT_EQ(read_file_bytes(air + "/keep.wav"), "keep");
  // Saving through link.wav would have created this file.
  EXPECT_FALSE(fs::exists(dir.path() + "/nowhere.wav"));
  EXPECT_TRUE(fs::is_empty(other));
  // A name such as "../escape.wav" that got through would appear here, next to the two folders.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"air", "other"}));

  // Forgotten with the page: the folder must be chosen again.
  api.forget_chosen_folders();
  EXPECT_TRUE(call_save_to_folder(api, "after.wav", b64, air).contains("error"));
  EXPECT_FALSE(fs::exists(air + "/after.wav"));
}

TEST(SaveToFolder, UnwritableFolderIsAnErrorAndLeavesNothing) {
  ScratchDir dir;
  const std::string gone = dir.path() + "/gone", readonly = dir.path() + "/ro";
  fs::create_directory(gone);
  fs::create_directory(readonly);
  std::vector<std::pair<std::string, std::string>> cases = {{gone, "No such file or directory"}};
  // As root the write into the read-only folder would succeed, so that case is added for other
  // users only.
  if (::geteuid() != 0) cases.push_back({readonly, "Permission denied"});
  for (const auto& [folder, reason] : cases) {
    SCOPED_TRACE(folder);
    FakeHost host;
    host.answer = {folder};
    quorlen::shell::Api api(host);
    // The folder is chosen while it is still intact. The failure then comes from the write itself
    // and not from a folder that was never chosen.
    api.choose_folder([](const nlohmann::json&) {});
    fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
    // Runs in both rounds; in the second the folder is already gone, and remove() then returns
    // false without throwing.
    fs::remove(gone);
    const nlohmann::json result = call_save_to_folder(api, "take.wav", encode("RIFF"), folder);
    ASSERT_TRUE(result.contains("error")) << result.dump();
    EXPECT_NE(result["error"].get<std::string>().find(reason), std::string::npos) << result.dump();
    // The message must name the full path of the intended file, not just the system's reason.
    EXPECT_NE(result["error"].get<std::string>().find(folder + "/take.wav"), std::string::npos) << result.dump();
  }
  EXPECT_TRUE(fs::is_empty(readonly));
}

// ------------------------------------------------------------ channel

TEST(BridgeChannel, ChunkedSaveUnderOneRequestId) {
  ScratchDir dir;
  const std::string target = dir.path() + "/big.wav";
  FakeHost host;
  host.answer = {target};
  quorlen::shell::Api api(host);
  std::vector<std::string> scripts;
  // The channel answers by passing script text to this callback; collecting the texts shows both
  // their content and their order.
  quorlen::shell::BridgeChannel channel(api, [&](const std::string& s) { scripts.push_back(s); });

  const std::string bytes = random_bytes(100000, 11);
  const std::string text = encode(bytes);
  // A braced list whose items are all pairs starting with a text becomes a JSON object, while
  // {"big.wav", nullptr} stays an array. The arguments leave out the data, which follows in
  // chunks. The quote in the id checks that it is written correctly into the scripts.
  channel.handle({{"id", "r'1"}, {"op", "begin"}, {"args", {"big.wav", nullptr}}});
  // 100000 bytes encode to 133336 characters, sent as 33 chunks. 4097 is one more than a multiple
  // of four, so the cut moves by one place within the group from chunk to chunk.
  for (std::size_t i = 0; i < text.size(); i += 4097)  // cuts inside groups
    channel.handle({{"id", "r'1"}, {"op", "chunk"}}, std::string_view(text).substr(i, 4097));
  EXPECT_EQ(host.dialogs, 0);  // the dialog waits for all of the data
  EXPECT_EQ(channel.open_uploads(), 1u);
  channel.handle({{"id", "r'1"}, {"op", "end"}});
  EXPECT_EQ(channel.open_uploads(), 0u);
  EXPECT_EQ(host.dialogs, 1);
  EXPECT_EQ(read_file_bytes(target), bytes);
  ASSERT_FALSE(scripts.empty());
  const std::string ack = "window.quorlenBridge&&window.quorlenBridge._ack(\"r'1\")";
  // All scripts but the last must be acknowledgements; i + 1 < size() leaves out the final one,
  // which settles the request.
  for (std::size_t i = 0; i + 1 < scripts.size(); ++i) EXPECT_EQ(scripts[i], ack);
  EXPECT_EQ(scripts.back(),
            "window.quorlenBridge&&window.quorlenBridge._settle(\"r'1\",{\"path\":\"" + target + "\"})");
}

// A save into the chosen folder arrives the same way, without a dialog, and
// only while the page that chose the folder is there.
TEST(BridgeChannel, ChunkedSaveIntoTheChosenFolder) {
  ScratchDir dir;
  FakeHost host;
  host.answer = {dir.path()};
  quorlen::shell::Api api(host);
  std::vector<std::string> scripts;
  quorlen::shell::BridgeChannel channel(api, [&](const std::string& s) { scripts.push_back(s); });
  const std::string bytes = random_bytes(20000, 13);
  const std::string text = encode(bytes);
  // Sends one whole upload and returns the last script. That script is the answer to "end",
  // because the save finishes before handle() returns.
  const auto upload = [&](const std::string& id, const nlohmann::json& name, const nlohmann::json& args) {
    channel.handle({{"id", id}, {"op", "begin"}, {"name", name}, {"args", args}});
    for (std::size_t i = 0; i < text.size(); i += 1001)
      channel.handle({{"id", id}, {"op", "chunk"}}, std::string_view(text).substr(i, 1001));
    channel.handle({{"id", id}, {"op", "end"}});
    return scripts.back();
  };
  // Builds the expected text with the channel's own function, so this test looks at results; the
  // exact wording of the script is compared as a literal in other tests.
  const auto settled = [](const std::string& id, const nlohmann::json& result) {
    return quorlen::shell::BridgeChannel::settle_script(id, result);
  };

  channel.handle({{"id", "f"}, {"op", "call"}, {"name", "choose_folder"}, {"args", nlohmann::json::array()}});
  ASSERT_EQ(scripts.back(), settled("f", dir.path()));
  EXPECT_EQ(upload("a", "save_to_folder", {"clip.wav", dir.path()}),
            settled("a", {{"path", dir.path() + "/clip.wav"}}));
  EXPECT_EQ(upload("b", "save_to_folder", {"clip.wav", dir.path()}),
            settled("b", {{"path", dir.path() + "/clip_2.wav"}}));
  EXPECT_EQ(host.dialogs, 1);
  EXPECT_EQ(read_file_bytes(dir.path() + "/clip.wav"), bytes);
  EXPECT_EQ(read_file_bytes(dir.path() + "/clip_2.wav"), bytes);

  // Refused at the end, before anything is written.
  for (const auto& [name, args] : std::vector<std::pair<nlohmann::json, nlohmann::json>>{
           {"save_to_folder", {"x.wav"}},  // no folder
           {"save_to_folder", {"x.wav", nullptr}},
           {"save_to_folder", {"../x.wav", dir.path()}},  // not a plain name
           {"delete_folder", {"x.wav", dir.path()}},      // not an upload
           {7, {"x.wav", dir.path()}}}) {
    SCOPED_TRACE(name.dump() + args.dump());
    const std::string answer = upload("c", name, args);
    // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
    // with this text.
    EXPECT_EQ(answer.rfind("window.quorlenBridge&&window.quorlenBridge._settle(\"c\",{\"error\":", 0), 0u) << answer;
  }
  // Refused uploads must be released at "end" just like successful ones.
  EXPECT_EQ(channel.open_uploads(), 0u);

  // The page went away: its choice goes with it.
  channel.reset();
  // The same folder was accepted for uploads "a" and "b"; after reset() the upload still gets an
  // answer, but a refusal.
  EXPECT_NE(upload("d", "save_to_folder", {"late.wav", dir.path()}).find("was not chosen"), std::string::npos);
  // The full listing also shows that none of the refused uploads left a file behind.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"clip.wav", "clip_2.wav"}));
}

TEST(BridgeChannel, ErrorsAndAborts) {
  FakeHost host;
  host.answer = {"/nonexistent-dir/x.wav"};
  quorlen::shell::Api api(host);
  std::vector<std::string> scripts;
  quorlen::shell::BridgeChannel channel(api, [&](const std::string& s) { scripts.push_back(s); });

  // A bad chunk is answered after the dialog, with the decoding error.
  channel.handle({{"id", "a"}, {"op", "begin"}, {"args", {"x.wav"}}});
  channel.handle({{"id", "a"}, {"op", "chunk"}}, "QQ==QQ==");
  channel.handle({{"id", "a"}, {"op", "end"}});
  // The folder in the prepared answer is not expected to exist either, yet the decoding error is
  // the one that must be reported.
  EXPECT_NE(scripts.back().find("Excess data after padding"), std::string::npos) << scripts.back();

  // Data that is not text.
  channel.handle({{"id", "b"}, {"op", "begin"}, {"args", {"x.wav"}}, {"invalid", "base64_data must be text"}});
  // No chunk is sent; the reason given as "invalid" at the start must come back as the answer to
  // "end".
  channel.handle({{"id", "b"}, {"op", "end"}});
  EXPECT_NE(scripts.back().find("base64_data must be text"), std::string::npos);

  // An aborted upload is dropped; its id is then unknown.
  channel.handle({{"id", "c"}, {"op", "begin"}, {"args", {"x.wav"}}});
  channel.handle({{"id", "c"}, {"op", "abort"}});
  EXPECT_EQ(channel.open_uploads(), 0u);
  // The late "end" must still be answered with an error, so that a page waiting for this id is not
  // left without a reply.
  channel.handle({{"id", "c"}, {"op", "end"}});
  EXPECT_NE(scripts.back().find("unknown save request"), std::string::npos);

  // reset() forgets uploads of a page that went away.
  channel.handle({{"id", "d"}, {"op", "begin"}, {"args", {"x.wav"}}});
  channel.reset();
  EXPECT_EQ(channel.open_uploads(), 0u);

  // An operation that is not a text is unknown (found by fuzzing: it used
  // to throw out of the message handler).
  for (const nlohmann::json& op : {nlohmann::json::array({"take.wav", nullptr}), nlohmann::json(7), nlohmann::json()}) {
    SCOPED_TRACE(op.dump());
    // The id is a valid text here, so the message has to be answered with an error, not dropped.
    EXPECT_NO_THROW(channel.handle({{"id", "e"}, {"op", op}}));
    EXPECT_NE(scripts.back().find("unknown bridge message"), std::string::npos) << scripts.back();
  }

  // Messages without a text id cannot be answered and are ignored.
  const std::size_t before = scripts.size();
  channel.handle({{"id", 5}, {"op", "call"}, {"name", "open_url"}, {"args", {"x"}}});
  channel.handle(nlohmann::json::array());
  EXPECT_EQ(scripts.size(), before);
  // The message with the numeric id named a real operation with a valid argument, so this shows it
  // was not carried out either.
  EXPECT_TRUE(host.opened.empty());

  // Ids and results are written as JSON, so no text can break out of the script.
  EXPECT_EQ(quorlen::shell::BridgeChannel::settle_script("x\")+alert(1)//", "</script>\u2028"),
            "window.quorlenBridge&&window.quorlenBridge._settle(\"x\\\")+alert(1)//\",\"</script>\\u2028\")");
}

}  // namespace
