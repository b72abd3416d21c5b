// Stored uploads over the real server on 127.0.0.1, with the real engine,
// ffmpeg and the small separation model: POST /api/files keeps a file, and
// every endpoint that reads an upload takes its id instead. The service's
// temporary directory is a private one (TMPDIR), so the test sees every
// directory the store and the requests make.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorlen.h"
#include "service/file_store.h"
#include "service/temp_file.h"
#include "support/files.h"
#include "support/media_fixtures.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/service_suite.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::entry_names;
using quorlen::testing::read_file_bytes;
using quorlen::testing::TestServer;

namespace {

// The entries of `dir` once they equal `expected`, or after two seconds: a
// job's directory goes just after its result has been sent whole.
std::set<std::string> entries_settled(const fs::path& dir, const std::set<std::string>& expected) {
  std::set<std::string> now = entry_names(dir);
  for (int i = 0; i < 100 && now != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = entry_names(dir);
  }
  return now;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file of a form: its field, the fixture it holds, the client's name and type.
struct FilePart {
  std::string field, fixture, filename, type;
};

// One endpoint that reads uploads, with the form around them.
struct Case {
  std::string label;
  std::string path;
  std::vector<FilePart> files;
  httplib::MultipartFormDataItems text;
  bool job = false;
};

class StoredFiles : public quorlen::testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    make_directories();
    quorlen::testing::make_ramp_wav(fixture("ramp.wav"));
    quorlen::testing::make_voice_wav(fixture("voice.wav"));
    quorlen::testing::make_clip_video(fixture("clip.mov"));
    quorlen::testing::make_song_mp3(fixture("song.mp3"));

    const std::string resources = quorlen::testing::make_resource_dir(root_->root().file("resources"), "htdemucs.th");
    start(std::make_shared<quorlen::Quorlen>(0.5, 16000, resources));
  }
  void SetUp() override {
    store().remove_all();
    store().set_limits(quorlen::service::STORED_FILE_LIFETIME, quorlen::service::MAX_STORED_FILES);
  }

  static quorlen::service::FileStore& store() { return server_->service.files; }

  // Stores `bytes` under the client's name; returns the id (empty on failure).
  static std::string store_bytes(const std::string& bytes, const std::string& filename,
                                 const std::string& type = "audio/wav") {
    auto res = server_->client()->Post("/api/files", httplib::MultipartFormDataItems{{"file", bytes, filename, type}});
    if (!res || res->status != 201) {
      ADD_FAILURE() << "storing " << filename << ": " << (res ? res->body : "no answer");
      return {};
    }
    return json::parse(res->body).at("file_id").get<std::string>();
  }

  // The answer to `path`; for a started job, the result once it has ended
  // (status 0 with the error when it failed).
  static httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items, bool job) {
    auto client = server_->client();
    auto res = client->Post(path.c_str(), items);
    if (!job || !res || res->status != 202) return res;
    const std::string id = json::parse(res->body).at("job_id");
    for (int i = 0; i < 6000; ++i) {
      auto status = client->Get(("/api/jobs/" + id + "/status").c_str());
      if (!status) return status;
      const std::string state = json::parse(status->body).at("status");
      if (state == "done") return client->Get(("/api/jobs/" + id + "/result").c_str());
      if (state == "error") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job of " << path << " did not end";
    return res;
  }

  // Every endpoint that reads an upload.
  static std::vector<Case> cases() {
    const FilePart ramp{"file", "ramp.wav", "ramp.wav", "audio/wav"};
    const FilePart voice{"file", "voice.wav", "voice.wav", "audio/wav"};
    return {
        {"waveform", "/api/waveform-peaks", {ramp}, {{"buckets", "50", "", ""}}},
        {"waveform per channel",
         "/api/waveform-peaks",
         {voice},
         {{"buckets", "80", "", ""}, {"channels", "each", "", ""}, {"loudness", "short_term", "", ""}}},
        {"waveform of a stretch",
         "/api/waveform-peaks",
         {voice},
         {{"buckets", "40", "", ""},
          {"channels", "each", "", ""},
          {"start_ms", "500", "", ""},
          {"end_ms", "900", "", ""}}},
        {"trim", "/api/trim-audio", {ramp}, {{"start_ms", "100", "", ""}, {"end_ms", "600", "", ""}}},
        {"prepare video", "/api/prepare-audio", {{"file", "clip.mov", "clip.MOV", "video/quicktime"}}, {}},
        {"prepare audio", "/api/prepare-audio", {{"file", "song.mp3", "song.mp3", "audio/mpeg"}}, {}},
        {"analyze", "/api/analyze-voice", {voice}, {}},
        {"measure", "/api/measure-audio", {voice}, {}},
        {"convert wav", "/api/convert-audio", {ramp}, {{"format", "wav", "", ""}}},
        {"convert mp3", "/api/convert-audio", {ramp}, {{"format", "mp3", "", ""}}},
        {"mux",
         "/api/mux-video",
         {{"video", "clip.mov", "clip.mov", "video/quicktime"}, {"audio", "ramp.wav", "ramp.wav", "audio/wav"}},
         {{"audio_format", "pcm", "", ""}}},
        {"process", "/api/process-voice/start", {voice}, {}, true},
        {"isolate", "/api/isolate-voice/start", {voice}, {}, true},
    };
  }

  // The form of `c` with its files sent as they are, or named by the ids in
  // `ids` (field → id) where one is given.
  static httplib::MultipartFormDataItems form(const Case& c, const std::map<std::string, std::string>& ids = {}) {
    httplib::MultipartFormDataItems items = c.text;
    for (const FilePart& f : c.files) {
      if (auto it = ids.find(f.field); it != ids.end())
        items.push_back({f.field + "_id", it->second, "", ""});
      else
        items.push_back({f.field, bytes_of(f.fixture), f.filename, f.type});
    }
    return items;
  }
};

TEST_F(StoredFiles, AStoredFileIsPrivateAndNamedByAnUnguessableId) {
  const std::string bytes = bytes_of("ramp.wav");
  auto res =
      server_->client()->Post("/api/files", httplib::MultipartFormDataItems{{"file", bytes, "ramp.wav", "audio/wav"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const json body = json::parse(res->body);
  const std::string id = body.at("file_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(body.at("size"), bytes.size());

  // One private directory holding the upload, readable by its owner only.
  const std::set<std::string> dirs = entry_names(tmp_);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = tmp_ / *dirs.begin();
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_EQ(entry_names(dir).size(), 1u);
  const fs::path file = dir / *entry_names(dir).begin();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file_bytes(file), bytes);
  EXPECT_EQ(file.filename().string().find(id), std::string::npos) << "the id is no part of a path";
  EXPECT_EQ(dir.filename().string().find(id), std::string::npos);

  // A second upload of the same bytes is another file with another id.
  const std::string second = store_bytes(bytes, "ramp.wav");
  EXPECT_NE(second, id);
  EXPECT_EQ(entry_names(tmp_).size(), 2u);
  EXPECT_EQ(store().size(), 2u);

  // The token guards it; a form without the file is refused and stores nothing.
  auto bare = server_->bare_client()->Post("/api/files",
                                           httplib::MultipartFormDataItems{{"file", bytes, "ramp.wav", "audio/wav"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  auto empty = server_->client()->Post("/api/files", httplib::MultipartFormDataItems{{"format", "wav", "", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(json::parse(empty->body), (json{{"error", "No file provided"}}));
  EXPECT_EQ(entry_names(tmp_).size(), 2u);
}

TEST_F(StoredFiles, EveryEndpointAnswersByIdAsByUploadAndLeavesTheStoredFileAsItWas) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> ids;
    for (const FilePart& f : c.files) ids[f.field] = store_bytes(bytes_of(f.fixture), f.filename, f.type);
    const std::set<std::string> stored_dirs = entry_names(tmp_);

    auto by_upload = post(c.path, form(c), c.job);
    auto by_id = post(c.path, form(c, ids), c.job);
    ASSERT_TRUE(by_upload);
    ASSERT_TRUE(by_id);
    ASSERT_EQ(by_upload->status, 200) << by_upload->body.substr(0, 300);
    EXPECT_EQ(by_id->status, 200) << by_id->body.substr(0, 300);
    EXPECT_EQ(by_id->get_header_value("Content-Type"), by_upload->get_header_value("Content-Type"));
    if (c.job) {
      // The delivered WAV carries the time it was made; the figures and
      // sizes are the input's.
      for (const char* header : {"X-Measured-Lufs", "X-Gain-Db", "X-Original-Size", "X-Isolated-Size"})
        EXPECT_EQ(by_id->get_header_value(header), by_upload->get_header_value(header)) << header;
      EXPECT_EQ(by_id->body.size(), by_upload->body.size());
    } else {
      EXPECT_TRUE(by_id->body == by_upload->body)
          << "answers differ: " << by_id->body.size() << " vs " << by_upload->body.size() << " bytes";
    }

    // The request's own directory is gone; the stored files are where they
    // were, unchanged, and still usable.
    EXPECT_EQ(entries_settled(tmp_, stored_dirs), stored_dirs);
    for (const FilePart& f : c.files) {
      const auto stored = store().find(ids[f.field]);
      ASSERT_TRUE(stored) << f.field;
      EXPECT_EQ(read_file_bytes(stored->upload.file.path()), bytes_of(f.fixture));
    }
    auto again = post(c.path, form(c, ids), c.job);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(entries_settled(tmp_, stored_dirs), stored_dirs);
  }
}

TEST_F(StoredFiles, AnUploadAndAnIdMayBeMixedInOneForm) {
  const std::string video_id = store_bytes(bytes_of("clip.mov"), "clip.mov", "video/quicktime");
  const std::string audio_id = store_bytes(bytes_of("ramp.wav"), "ramp.wav");
  const httplib::MultipartFormData video{"video", bytes_of("clip.mov"), "clip.mov", "video/quicktime"};
  const httplib::MultipartFormData audio{"audio", bytes_of("ramp.wav"), "ramp.wav", "audio/wav"};
  for (const auto& items : {httplib::MultipartFormDataItems{video, {"audio_id", audio_id, "", ""}},
                            httplib::MultipartFormDataItems{{"video_id", video_id, "", ""}, audio}}) {
    auto res = post("/api/mux-video", items, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  }
}

TEST_F(StoredFiles, IdsThatCannotBeUsedAreRefusedByEveryEndpoint) {
  const std::string known = store_bytes(bytes_of("ramp.wav"), "ramp.wav");
  const std::set<std::string> stored_dirs = entry_names(tmp_);
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  ASSERT_NE(known, unknown);
  const std::vector<std::string> not_ids = {"",
                                            "../../../etc/passwd",
                                            "0123456789ABCDEF0123456789ABCDEF",
                                            "0123456789abcdef0123456789abcde",
                                            "0123456789abcdef0123456789abcdef0",
                                            "0123456789abcdef/123456789abcdef",
                                            known + " ",
                                            " " + known,
                                            std::string("0123456789abcdef\0"
                                                        "123456789abcdef",
                                                        32)};
  for (const Case& c : cases()) {
    for (const FilePart& f : c.files) {
      SCOPED_TRACE(c.label + ", " + f.field);
      const std::string id_field = f.field + "_id";
      for (const std::string& bad : not_ids) {
        std::map<std::string, std::string> ids;
        for (const FilePart& g : c.files) ids[g.field] = known;
        ids[f.field] = bad;
        auto res = post(c.path, form(c, ids), false);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_EQ(json::parse(res->body), (json{{"error", "Invalid " + id_field}})) << bad;
      }
      std::map<std::string, std::string> ids;
      for (const FilePart& g : c.files) ids[g.field] = known;
      ids[f.field] = unknown;
      auto res = post(c.path, form(c, ids), false);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(json::parse(res->body), (json{{"error", "Unknown or expired " + id_field}}));

      // The file and its id together: which one was meant is not known.
      httplib::MultipartFormDataItems both = form(c);
      both.push_back({id_field, known, "", ""});
      auto twice = post(c.path, both, false);
      ASSERT_TRUE(twice);
      EXPECT_EQ(twice->status, 400);
      EXPECT_EQ(entry_names(tmp_), stored_dirs);
    }
  }
}

TEST_F(StoredFiles, AFileExpiresAfterItsLastUseAndEveryUseKeepsItLonger) {
  // Uses a quarter of the lifetime apart leave room for a slow machine
  // between one use and the next.
  constexpr auto LIFETIME = std::chrono::milliseconds(4000);
  constexpr auto BETWEEN_USES = LIFETIME / 4;
  store().set_limits(LIFETIME, quorlen::service::MAX_STORED_FILES);
  const std::string id = store_bytes(bytes_of("ramp.wav"), "ramp.wav");
  const auto stored_at = std::chrono::steady_clock::now();
  const auto peaks = [&] {
    return post("/api/waveform-peaks", {{"file_id", id, "", ""}, {"buckets", "10", "", ""}}, false);
  };
  // Used again and again, it outlives its lifetime after the upload: the
  // last use finds it later than that...
  auto last_use = stored_at;  // no later than the store's last use
  do {
    std::this_thread::sleep_for(BETWEEN_USES);
    last_use = std::chrono::steady_clock::now();
    auto res = peaks();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  } while (last_use - stored_at < LIFETIME);
  EXPECT_EQ(entry_names(tmp_).size(), 1u);
  // ...and left alone it goes, with its directory, no sooner than its
  // lifetime after the last use.
  EXPECT_TRUE(quorlen::testing::eventually([&] { return entry_names(tmp_).empty(); }, 60.0));
  EXPECT_GE(std::chrono::steady_clock::now() - last_use, LIFETIME);
  EXPECT_EQ(store().size(), 0u);
  auto res = peaks();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "Unknown or expired file_id"}}));
}

TEST_F(StoredFiles, AJobKeepsItsInputWhenTheStoredFileGoesMeanwhile) {
  for (const char* path : {"/api/process-voice/start", "/api/isolate-voice/start"}) {
    SCOPED_TRACE(path);
    const std::string id = store_bytes(bytes_of("voice.wav"), "voice.wav");
    auto client = server_->client();
    auto started = client->Post(path, httplib::MultipartFormDataItems{{"file_id", id, "", ""}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 202) << started->body;
    // The file goes as it would on expiry, while the job has barely begun.
    store().remove_all();
    const std::string job = json::parse(started->body).at("job_id");
    std::string state = "running";
    for (int i = 0; i < 6000 && state == "running"; ++i) {
      auto status = client->Get(("/api/jobs/" + job + "/status").c_str());
      ASSERT_TRUE(status);
      const json s = json::parse(status->body);
      state = s.at("status");
      if (state == "error") ADD_FAILURE() << s.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state, "done");
    auto result = client->Get(("/api/jobs/" + job + "/result").c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_GT(result->body.size(), 44u);
    EXPECT_TRUE(entries_settled(tmp_, {}).empty());
  }
}

TEST_F(StoredFiles, TheLeastRecentlyUsedFileGoesWhenTheStoreIsFull) {
  store().set_limits(quorlen::service::STORED_FILE_LIFETIME, 3);
  const std::string a = store_bytes(bytes_of("ramp.wav"), "a.wav");
  const std::string b = store_bytes(bytes_of("ramp.wav"), "b.wav");
  const std::string c = store_bytes(bytes_of("ramp.wav"), "c.wav");
  auto used = post("/api/waveform-peaks", {{"file_id", a, "", ""}}, false);
  ASSERT_TRUE(used);
  ASSERT_EQ(used->status, 200);
  const std::string d = store_bytes(bytes_of("ramp.wav"), "d.wav");
  EXPECT_EQ(entry_names(tmp_).size(), 3u);
  for (const auto& [id, kept] :
       std::vector<std::pair<std::string, bool>>{{a, true}, {b, false}, {c, true}, {d, true}}) {
    auto res = post("/api/waveform-peaks", {{"file_id", id, "", ""}}, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, kept ? 200 : 404) << id;
  }
}

TEST_F(StoredFiles, TheStoredFilesGoWithTheService) {
  {
    quorlen::service::FileStore files;
    quorlen::service::TempDir dir = quorlen::service::TempDir::create();
    quorlen::service::UploadedFile upload;
    upload.file = dir.create_file("upload1.wav");
    const std::string dir_path = dir.path();
    files.add(std::move(dir), std::move(upload));
    files.add(quorlen::service::TempDir::create(), quorlen::service::UploadedFile{});
    EXPECT_TRUE(fs::exists(dir_path));
    EXPECT_EQ(entry_names(tmp_).size(), 2u);
  }
  EXPECT_TRUE(entry_names(tmp_).empty());
}

TEST(LinkOrCopy, AcrossFileSystemsTheFileIsCopiedPrivately) {
  // /dev/shm is a file system of its own on Linux: a link to it fails with
  // EXDEV, so the file must be copied.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string pattern = "/dev/shm/quorlen-link-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path shm = pattern;
  const std::string bytes(3 << 20, 'q');  // more than one copy buffer
  { std::ofstream(shm / "source.wav", std::ios::binary) << bytes; }
  quorlen::service::TempDir dir = quorlen::service::TempDir::create();
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((shm / "source.wav").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
  {
    quorlen::service::TempFile copy = quorlen::service::link_or_copy((shm / "source.wav").string(), dir, "copy.wav");
    EXPECT_EQ(read_file_bytes(copy.path()), bytes);
    EXPECT_EQ(mode_of(copy.path()), 0600u);
    if (a.st_dev == b.st_dev) {
      SUCCEED() << "same file system here: linked";
    } else {
      struct stat c {};
      ASSERT_EQ(::stat(copy.path().c_str(), &c), 0);
      EXPECT_NE(c.st_ino, a.st_ino) << "a copy, not the same file";
    }
    // Nothing already at the name is followed or replaced.
    fs::create_symlink(shm / "source.wav", dir.path() + "/planted.wav");
    EXPECT_THROW(quorlen::service::link_or_copy((shm / "source.wav").string(), dir, "planted.wav"), std::exception);
    EXPECT_EQ(read_file_bytes(shm / "source.wav"), bytes);
  }
  fs::remove_all(shm);
}

}  // namespace
