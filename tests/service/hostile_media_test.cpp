// Uploads that are not plain media files, over the real server on loopback
// with the real engine and ffmpeg: lists that make FFmpeg read other files,
// and recordings beyond the length and channel limits. Every endpoint that
// reads an upload must refuse them, leave no file behind and, for the long
// recordings, answer without decoding them (resident memory stays low).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/decoded_audio.h"
#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "support/files.h"
#include "support/media_fixtures.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"
#include "support/text_fields.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::read_file_bytes;
using quorlen::testing::run_tool;
using quorlen::testing::TestServer;

namespace {

constexpr const char* FORMAT_REFUSAL = "only audio and video files are accepted";

using quorlen::testing::reset_peak_rss;

// Peak resident memory of this process (kB) since the last reset_peak_rss().
long peak_rss_kb() { return quorlen::testing::proc_status_kb("VmHWM"); }

// One upload endpoint: its path, the form around the upload under test
// (which takes the place of the file named `field`), and whether it starts
// a job.
struct Endpoint {
  Endpoint(std::string path, std::string field, bool job = false, std::vector<httplib::MultipartFormData> other = {},
           bool video_name = false)
      : path(std::move(path)),
        field(std::move(field)),
        job(job),
        other_parts(std::move(other)),
        video_name(video_name) {}
  std::string path;
  std::string field;
  bool job;
  std::vector<httplib::MultipartFormData> other_parts;  // further fields and files
  bool video_name;                                      // the upload must carry a video name to be read
};

class HostileMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<quorlen::testing::PrivateTmpDir>();  // before any server thread exists
    uploads_ = root_->path();
    fs::create_directories(uploads_ / "media");
    // A list's relative entries are looked up beside the list (ffmpeg) or in
    // the working directory (in process): the "private" file lies in both.
    old_cwd_ = fs::current_path();
    fs::current_path(uploads_);

    const fs::path media = uploads_ / "media";
    run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=2",
              (media / "private.wav").string()});
    run_tool({"ffmpeg", "-v", "error", "-i", (media / "private.wav").string(), (media / "private.mp3").string()});
    hls_ = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + (media / "private.mp3").string() + "\n#EXT-X-ENDLIST\n";
    concat_ = "ffconcat version 1.0\nfile media/private.wav\n";

    const fs::path fixtures = root_->root().file("fixtures");
    fs::create_directories(fixtures);
    run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=1",
              (fixtures / "good.wav").string()});
    quorlen::testing::make_clip_video((fixtures / "clip.mp4").string());
    // Seven hours of silence, about 170 kB: once with its length in the
    // header, once written as a stream that states no length.
    const std::vector<std::string> silence = {
        "ffmpeg", "-v",    "error", "-f",   "lavfi",       "-i",   "anullsrc=r=8000:cl=mono:nb_samples=16384",
        "-t",     "25200", "-c:a",  "flac", "-frame_size", "16384"};
    std::vector<std::string> args = silence;
    args.push_back((fixtures / "long.flac").string());
    run_tool(args);
    args = silence;
    args.insert(args.end(), {"-f", "flac", "pipe:"});
    std::ofstream(fixtures / "long_unstated.flac", std::ios::binary) << quorlen::run_process(args).out;
    // Twelve channels (two 5.1 beds side by side), one second.
    run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=5.1", "-f", "lavfi", "-i",
              "anullsrc=r=8000:cl=5.1", "-t", "1", "-filter_complex", "amerge=inputs=2", "-c:a", "pcm_s16le",
              (fixtures / "twelve.wav").string()});
    good_wav_ = read_file_bytes(fixtures / "good.wav");
    clip_ = read_file_bytes(fixtures / "clip.mp4");
    long_ = read_file_bytes(fixtures / "long.flac");
    long_unstated_ = read_file_bytes(fixtures / "long_unstated.flac");
    twelve_ = read_file_bytes(fixtures / "twelve.wav");

    const std::string resources = quorlen::testing::make_resource_dir(root_->root().file("resources"), "htdemucs.th");
    engine_ = std::make_shared<quorlen::Quorlen>(0.5, 16000, resources);
    server_ = std::make_unique<TestServer>(engine_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    engine_.reset();
    fs::current_path(old_cwd_);
    root_.reset();
  }

  // Every endpoint that reads an upload, with the upload in `field`.
  static std::vector<Endpoint> endpoints() {
    const httplib::MultipartFormData good_audio{"audio", good_wav_, "sound.wav", "audio/wav"};
    const httplib::MultipartFormData good_video{"video", clip_, "clip.mp4", "video/mp4"};
    return {
        {"/api/files", "file"},
        {"/api/waveform-peaks", "file"},
        {"/api/trim-audio", "file", false, {{"start_ms", "0", "", ""}, {"end_ms", "500", "", ""}}},
        {"/api/prepare-audio", "file", false, {}, /*video_name=*/true},
        {"/api/analyze-voice", "file"},
        {"/api/measure-audio", "file"},
        {"/api/mux-video", "video", false, {good_audio}, /*video_name=*/true},
        {"/api/mux-video", "audio", false, {good_video}},
        {"/api/convert-audio", "file", false, {{"format", "mp3", "", ""}}},
        {"/api/process-voice/start", "file", true},
        {"/api/isolate-voice/start", "file", true},
    };
  }

  // Posts `upload` to `endpoint`; for a job, waits for its end. Returns the
  // status (the job's: 0 when it failed) and the error text.
  static std::pair<int, std::string> submit(const Endpoint& endpoint, const std::string& bytes, std::string filename) {
    if (endpoint.video_name) filename = fs::path(filename).replace_extension(".mp4").string();
    httplib::MultipartFormDataItems items = endpoint.other_parts;
    items.push_back({endpoint.field, bytes, filename, "application/octet-stream"});
    auto client = server_->client();
    auto res = client->Post(endpoint.path.c_str(), items);
    if (!res) return {-1, "no answer"};
    if (!endpoint.job || res->status != 202) {
      const json body = json::parse(res->body, nullptr, false);
      return {res->status, body.is_object() ? body.value("error", "") : std::string()};
    }
    const std::string id = json::parse(res->body).at("job_id");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      auto poll = client->Get(("/api/jobs/" + id + "/status").c_str());
      if (!poll) return {-1, "no status"};
      const json s = json::parse(poll->body);
      if (s.at("status") == "error") return {0, s.value("error", "")};
      if (s.at("status") == "done") return {200, ""};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {-1, "job did not end"};
  }

  // Names in the upload directory besides the private media.
  static std::set<std::string> leftovers() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads_))
      if (e.path().filename() != "media") out.insert(e.path().filename().string());
    return out;
  }

  static inline std::unique_ptr<quorlen::testing::PrivateTmpDir> root_;
  static inline fs::path uploads_, old_cwd_;
  static inline std::string hls_, concat_, good_wav_, clip_, long_, long_unstated_, twelve_;
  static inline std::shared_ptr<quorlen::Quorlen> engine_;
  static inline std::unique_ptr<TestServer> server_;
};

TEST_F(HostileMedia, ListsThatNameOtherFilesAreRefusedByEveryEndpoint) {
  const std::vector<std::pair<std::string, std::string>> lists = {{"HLS playlist", hls_},
                                                                  {"concatenation list", concat_}};
  for (const Endpoint& endpoint : endpoints()) {
    for (const auto& [kind, bytes] : lists) {
      for (const std::string name : {"take.wav", "take.mp4"}) {
        SCOPED_TRACE(endpoint.path + " (" + endpoint.field + "), " + kind + " named " + name);
        const auto [status, error] = submit(endpoint, bytes, name);
        EXPECT_EQ(status, endpoint.job ? 0 : 400) << error;
        EXPECT_NE(error.find(FORMAT_REFUSAL), std::string::npos) << error;
        EXPECT_TRUE(leftovers().empty());
      }
    }
  }
}

TEST_F(HostileMedia, RealMediaStillPassesTheFormatCheck) {
  // The same endpoints take real files of the accepted kinds.
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"good.wav", good_wav_}, {"clip.mp4", clip_}}) {
    SCOPED_TRACE(name);
    Endpoint peaks{"/api/waveform-peaks", "file"};
    EXPECT_EQ(submit(peaks, bytes, name).first, 200);
    Endpoint convert{"/api/convert-audio", "file", false, {{"format", "mp3", "", ""}}};
    EXPECT_EQ(submit(convert, bytes, name).first, 200);
  }
}

TEST_F(HostileMedia, RecordingsBeyondTheLimitsAreRefusedWithoutDecodingThem) {
  const long before_kb = peak_rss_kb();
  ASSERT_GT(before_kb, 0);
  for (const Endpoint& endpoint : endpoints()) {
    SCOPED_TRACE(endpoint.path + " (" + endpoint.field + ")");
    reset_peak_rss();
    const long start_kb = peak_rss_kb();
    const auto [status, error] = submit(endpoint, long_, "long.flac");
    EXPECT_EQ(status, endpoint.job ? 0 : 413) << error;
    EXPECT_NE(error.find("at most 6 hours"), std::string::npos) << error;
    // Seven hours at 8 kHz decode to 800 MB of samples; refused from the
    // header, the request needs next to nothing.
    if (quorlen::testing::RESIDENT_MEMORY_FOLLOWS_THE_CODE) {
      EXPECT_LT(peak_rss_kb() - start_kb, 100 * 1024);
    }

    const auto [ch_status, ch_error] = submit(endpoint, twelve_, "twelve.wav");
    EXPECT_EQ(ch_status, endpoint.job ? 0 : 400) << ch_error;
    EXPECT_NE(ch_error.find("12 channels; at most 8"), std::string::npos) << ch_error;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(HostileMedia, TheAnalysisOfAnHourNeedsLittleMemory) {
  // An hour of silence at 8 kHz, 25 kB as FLAC, decodes to 115 MB of
  // samples and 230 MB at the detection rate; the analysis reads it block
  // by block in two passes and holds neither.
  const std::string hour = root_->root().file("fixtures/hour.flac");
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:nb_samples=16384", "-t",
            "3600", "-c:a", "flac", "-frame_size", "16384", hour});
  reset_peak_rss();
  const long start_kb = peak_rss_kb();
  auto client = server_->client();
  auto res = client->Post("/api/analyze-voice",
                          httplib::MultipartFormDataItems{{"file", read_file_bytes(hour), "hour.flac", "audio/flac"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"nr_amount":0.3,"comp_amount":0.4,"eq_amount":0.4})");
  if (quorlen::testing::RESIDENT_MEMORY_FOLLOWS_THE_CODE) {
    EXPECT_LT(peak_rss_kb() - start_kb, 60 * 1024);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HostileMedia, ALengthTheContainerHidesIsRefusedWhileDecoding) {
  // No length in the header: the decoder stops at the limit. The waveform
  // is computed block by block, so its memory stays low all the way.
  Endpoint peaks{"/api/waveform-peaks", "file"};
  reset_peak_rss();
  const long start_kb = peak_rss_kb();
  const auto [status, error] = submit(peaks, long_unstated_, "long.flac");
  EXPECT_EQ(status, 413) << error;
  EXPECT_NE(error.find("at most 6 hours"), std::string::npos) << error;
  if (quorlen::testing::RESIDENT_MEMORY_FOLLOWS_THE_CODE) {
    EXPECT_LT(peak_rss_kb() - start_kb, 100 * 1024);
  }

  Endpoint job{"/api/process-voice/start", "file", true};
  const auto [job_status, job_error] = submit(job, long_unstated_, "long.flac");
  EXPECT_EQ(job_status, 0);
  EXPECT_NE(job_error.find("at most 6 hours"), std::string::npos) << job_error;
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
