// POST /api/isolate-voice/start and its job over the real server, with the
// real engine and the small fixture separation model installed in a test
// resource directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorlen.h"
#include "support/ebur128_reference.h"
#include "support/files.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::TestServer;

namespace {

using quorlen::testing::read_file_bytes;

std::string fixture(const std::string& name) { return quorlen::testing::shared_fixture("htdemucs/" + name); }

// The engines and the temporary directory are built once for the suite, while each test starts its
// own TestServer on top of them. The upload directory is therefore shared between tests: a test
// that leaves something in it makes a later leftovers() check fail.
class IsolationEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Resources live outside the upload directory so that what is left in
    // the latter can be counted.
    tmpdir_ = std::make_unique<quorlen::testing::PrivateTmpDir>();
    // The two paths are different directories: scratch_ takes the resource trees and the tests'
    // own files, uploads_ is the one leftovers() lists.
    scratch_ = tmpdir_->root().path();
    uploads_ = tmpdir_->path();
    // The two engines differ only in their resource directory: one gets a weights file named
    // htdemucs.th, the other an empty name and counts as having no model.
    with_model_ = std::make_shared<const quorlen::Quorlen>(0.5, 16000,
                                                           quorlen::testing::make_resource_dir(scratch_ + "/with",
                                                                                               "htdemucs.th"));
    without_model_ =
        std::make_shared<const quorlen::Quorlen>(0.5, 16000,
                                                 quorlen::testing::make_resource_dir(scratch_ + "/without", ""));
  }
  // The engines go before the directory that holds their resources. Left to static destruction,
  // all of this would last until the process exits.
  static void TearDownTestSuite() {
    with_model_.reset();
    without_model_.reset();
    tmpdir_.reset();
  }

  // Only direct entries are listed, so a job's directory counts as one name however many files it
  // holds. The order is whatever the file system gives.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(uploads_)) names.push_back(e.path().filename().string());
    return names;
  }

  // Starts a job and returns its id.
  static std::string start(httplib::Client& client, const std::string& bytes, const std::string& filename,
                           const std::string& rule = "") {
    // The part says audio/wav whatever the bytes are, which lets the failure cases send junk and
    // empty uploads through the same path. The rule part is left out when empty, so such a request
    // carries the file alone.
    httplib::MultipartFormDataItems items{{"file", bytes, filename, "audio/wav"}};
    if (!rule.empty()) items.push_back({"rule", rule, "", ""});
    auto res = client.Post("/api/isolate-voice/start", items);
    // An ASSERT_ macro needs a function returning void, so a missing answer is thrown instead;
    // GoogleTest reports the exception as a failure of the running test.
    if (!res) throw std::runtime_error("no answer");
    EXPECT_EQ(res->status, 202) << res->body;
    const json body = json::parse(res->body);
    EXPECT_EQ(body.size(), 1u);
    std::string id = body.at("job_id").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    return id;
  }

  // Polls until the job has ended; returns its last status object and the
  // distinct stages seen in order.
  static json wait(httplib::Client& client, const std::string& id, std::vector<std::string>* stages) {
    // The limit is on a steady clock, so a change of the system time neither cuts the wait short
    // nor extends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = client.Get(("/api/jobs/" + id + "/status").c_str());
      if (!res || res->status != 200) throw std::runtime_error("status poll failed");
      json s = json::parse(res->body);
      const std::string stage = s.at("stage").get<std::string>();
      // The empty() test must come first, since back() on an empty vector is undefined. Polls that
      // see A, A, B record A, B.
      if (stages && (stages->empty() || stages->back() != stage)) stages->push_back(stage);
      // Any status other than "running" ends the wait, a failure included, so callers have to
      // check the status themselves.
      if (s.at("status") != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("job did not end");
  }

  static std::unique_ptr<quorlen::testing::PrivateTmpDir> tmpdir_;
  static std::string scratch_, uploads_;
  static std::shared_ptr<const quorlen::Quorlen> with_model_, without_model_;
};
// Static members not declared inline need one definition outside the class, or the program does
// not link.
std::unique_ptr<quorlen::testing::PrivateTmpDir> IsolationEndpoint::tmpdir_;
std::string IsolationEndpoint::scratch_, IsolationEndpoint::uploads_;
std::shared_ptr<const quorlen::Quorlen> IsolationEndpoint::with_model_, IsolationEndpoint::without_model_;

// The page asks before processing whether the model is there.
TEST_F(IsolationEndpoint, TellsWhetherTheModelIsInstalled) {
  // Both tuples deduce to the same type, the string literals decaying to const char*, which the
  // braced list needs. The name is also the directory under scratch_, so it builds the expected
  // folder below.
  for (const auto& [engine, installed, name] :
       {std::tuple{with_model_, true, "with"}, std::tuple{without_model_, false, "without"}}) {
    SCOPED_TRACE(name);
    TestServer server(engine);
    auto res = server.client()->Get("/api/isolation-model");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The whole object is compared, so an additional or missing key fails too; the order of keys
    // does not matter, that of file_names does.
    EXPECT_EQ(json::parse(res->body), (json{{"installed", installed},
                                            {"folder", (fs::path(scratch_) / name / "models" / "htdemucs").string()},
                                            {"file_names", {"htdemucs.th", "955717e8-8726e21a.th"}}}));
  }
}

TEST_F(IsolationEndpoint, RefusesRequestsWithoutAFile) {
  TestServer server(with_model_);
  auto client = server.client();
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* error;
  };
  // The second and third cases both have an empty file name; the third also states a content type
  // and must get the other message. The last rule differs from an accepted one only in case, so
  // names are matched exactly. Its upload is no real recording, yet the answer is about the rule:
  // it is refused at the start, before a job could report on the file.
  const std::vector<Case> cases = {
      {"no file field", {{"other", "x", "", ""}}, "No file provided"},
      {"file sent as a text field", {{"file", "x", "", ""}}, "No file provided"},
      {"empty file name", {{"file", "RIFF....", "", "audio/wav"}}, "No file selected"},
      {"unknown rule",
       {{"file", "RIFF....", "a.wav", "audio/wav"}, {"rule", "EBU_R128", "", ""}},
       "Unknown rule \"EBU_R128\": expected one of \"ebu_r128\", \"ebu_r128_s1\", \"atsc_a85\", \"streaming\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Post("/api/isolate-voice/start", c.items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), (json{{"error", c.error}}));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IsolationEndpoint, JobReportsStagesAndHandsOverTheVocalWithItsSizes) {
  TestServer server(with_model_);
  auto client = server.client();
  const std::string upload = read_file_bytes(fixture("mix_3s.wav"));
  const std::string id = start(*client, upload, "Микс.wav", "ebu_r128");

  std::vector<std::string> stages;
  const json status = wait(*client, id, &stages);
  EXPECT_EQ(status.at("status"), "done") << status.dump();
  EXPECT_TRUE(status.at("error").is_null());
  // Polling may miss stages, never reorder them.
  const std::vector<std::string> order = {"Запуск…", "Загрузка модели…", "Разделение источников…",
                                          "Сохранение результата…"};
  // The position only moves forward. Seeing the first and third stages takes it from 0 to 2 and
  // passes; the second stage after that would run it to 4, the end, and fail.
  std::size_t at = 0;
  for (const auto& s : stages) {
    while (at < order.size() && order[at] != s) ++at;
    EXPECT_LT(at, order.size()) << "unexpected or out-of-order stage " << s;
  }
  EXPECT_EQ(stages.back(), "Сохранение результата…");
  // The upload went when the job ended; the result waits in the job's directory.
  EXPECT_TRUE(quorlen::testing::one_waiting_result(uploads_, leftovers())) << ::testing::PrintToString(leftovers());

  // The download comes after the check for the waiting result because sending the result removes
  // it.
  auto res = client->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(res->get_header_value("X-Original-Size"), std::to_string(upload.size()));
  EXPECT_EQ(res->get_header_value("X-Isolated-Size"), std::to_string(res->body.size()));
  // Without this header a browser hides the two size headers from a page that makes a cross-origin
  // request.
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "X-Original-Size, X-Isolated-Size");
  // 24-bit stereo PCM at the upload's rate: 3 s of 44.1 kHz, with the
  // Broadcast WAV chunk (602 bytes and a 40-byte coding history) before the
  // data.
  ASSERT_GE(res->body.size(), 44u);
  EXPECT_EQ(res->body.compare(0, 4, "RIFF"), 0);
  // In the 44-byte header layout the channel count starts at byte 22 and the bits per sample at
  // byte 34, low byte first, so one byte is enough for values this small.
  EXPECT_EQ(static_cast<unsigned char>(res->body[22]), 2);
  EXPECT_EQ(static_cast<unsigned char>(res->body[34]), 24);
  EXPECT_EQ(res->body.compare(36, 4, "bext"), 0);
  // The history text starts at 36 + 8 + 602 = 646 and is 39 bytes long; one more byte makes 40,
  // which puts the data chunk at the even offset 686.
  EXPECT_EQ(res->body.find("A=PCM,F=44100,W=24,M=stereo,T=Quorlen\r\n"), 36u + 8 + 602);
  EXPECT_EQ(res->body.compare(36 + 8 + 602 + 40, 4, "data"), 0);
  // 686 plus the 8-byte data chunk header is 694, that is 44 + 650. With 132300 frames of 2
  // channels and 3 bytes the file has 794494 bytes.
  EXPECT_EQ(res->body.size(), 44u + 650u + 132300u * 2 * 3);

  // The report: the delivered file's figures as an independent meter reads
  // them from the bytes handed over, judged by the rule sent.
  const json& report = status.at("report");
  EXPECT_EQ(report.at("target").at("rule"), "ebu_r128");
  EXPECT_TRUE(report.at("target").at("value").is_null());
  EXPECT_EQ(report.at("verdict").at("checks").size(), 2u);
  EXPECT_EQ(report.at("verdict").at("checks")[0].at("name"), "programme_loudness");
  EXPECT_EQ(report.at("warnings"), json::array());
  const std::string delivered = scratch_ + "/delivered.wav";
  // The temporary stream is closed at the end of this statement, so the reference meter reads a
  // complete file. It lies in scratch_, where it does not count as a leftover.
  std::ofstream(delivered, std::ios::binary) << res->body;
  const quorlen::testing::ReferenceFigures ref = quorlen::testing::reference_figures(delivered);
  const json& out = report.at("output");
  EXPECT_NEAR(out.at("integrated_lufs").get<double>(), ref.integrated_lufs, 0.05);
  EXPECT_NEAR(out.at("true_peak_dbtp").get<double>(), ref.true_peak_dbtp, 0.05);
  EXPECT_NEAR(out.at("sample_peak_dbfs").get<double>(), ref.sample_peak_dbfs, 0.05);
  EXPECT_NEAR(out.at("max_momentary_lufs").get<double>(), ref.max_momentary_lufs, 0.05);
  EXPECT_NEAR(out.at("max_short_term_lufs").get<double>(), ref.max_short_term_lufs, 0.05);
  EXPECT_NEAR(out.at("loudness_range_lu").get<double>(), ref.loudness_range_lu, 0.05);
  EXPECT_DOUBLE_EQ(out.at("duration_s").get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(report.at("input").at("duration_s").get<double>(), 3.0);
  EXPECT_TRUE(report.at("input").at("integrated_lufs").is_number());
  fs::remove(delivered);

  // Sent whole, the result goes with its directory and its record.
  EXPECT_TRUE(quorlen::testing::eventually([] { return leftovers().empty(); }));
  auto again = client->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST_F(IsolationEndpoint, SimultaneousJobsCompleteIndependently) {
  TestServer server(with_model_);
  auto client = server.client();
  const std::string full = read_file_bytes(fixture("mix_3s.wav"));
  // A shorter copy: same header layout, a third of the frames.
  std::string shorter = full.substr(0, 44 + 44100 * 4);
  // One second of 16-bit stereo is 44100 * 4 = 176400 bytes, and the RIFF size is 176436, the
  // file's 176444 bytes less the first 8.
  const uint32_t data_size = 44100 * 4, riff_size = 36 + data_size;
  // The sizes are patched at fixed offsets, which is right only if the data chunk starts at byte
  // 36.
  ASSERT_EQ(shorter.compare(36, 4, "data"), 0);
  shorter.replace(40, 4, reinterpret_cast<const char*>(&data_size), 4);
  shorter.replace(4, 4, reinterpret_cast<const char*>(&riff_size), 4);

  // Both jobs are started before either is waited for, so they can overlap.
  const std::string a = start(*client, full, "a.wav");
  const std::string b = start(*client, shorter, "b.wav");
  EXPECT_NE(a, b);
  EXPECT_EQ(wait(*client, a, nullptr).at("status"), "done");
  EXPECT_EQ(wait(*client, b, nullptr).at("status"), "done");
  auto ra = client->Get(("/api/jobs/" + a + "/result").c_str());
  auto rb = client->Get(("/api/jobs/" + b + "/result").c_str());
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->get_header_value("X-Original-Size"), std::to_string(full.size()));
  EXPECT_EQ(rb->get_header_value("X-Original-Size"), std::to_string(shorter.size()));
  // The lengths differ, 794494 against 265294 bytes, so results handed to the wrong job would
  // show.
  EXPECT_EQ(ra->body.size(), 44u + 650u + 132300u * 2 * 3);
  EXPECT_EQ(rb->body.size(), 44u + 650u + 44100u * 2 * 3);
  // Sent whole, the results go with their directories just after their last bytes.
  EXPECT_TRUE(quorlen::testing::eventually([] { return leftovers().empty(); }));
}

TEST_F(IsolationEndpoint, FailuresBecomeTheJobsErrorAndLeaveNoFiles) {
  struct Case {
    const char* name;
    std::shared_ptr<const quorlen::Quorlen> engine;
    std::string upload;
    std::string error_part;    // in the job's error
    std::string console_part;  // in the console line
  };
  const std::string model_dir = (fs::path(scratch_) / "without" / "models" / "htdemucs").string();
  const std::vector<Case> cases = {
      {"weights not installed", without_model_, read_file_bytes(fixture("mix_3s.wav")), model_dir, model_dir},
      // The upload is told what is wrong with it; its stored path goes to the console only.
      {"upload is not audio", with_model_, std::string(5000, 'x'),
       "Файл не удалось прочитать как аудио или видео: это не аудио- или видеофайл, либо он повреждён.", uploads_},
      {"upload is empty", with_model_, "", "Файл не удалось прочитать как аудио или видео: он пуст.", uploads_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.engine);
    auto client = server.client();
    // Capturing begins before the job starts and ends once its end is seen, so the service has to
    // print its line before the status stops being "running".
    testing::internal::CaptureStdout();
    const std::string id = start(*client, c.upload, "recording.wav");
    const json status = wait(*client, id, nullptr);
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status.at("status"), "error");
    const std::string error = status.at("error").get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // The client must not learn where uploads are stored. The model folder in the first case may
    // appear, as it lies outside that directory.
    EXPECT_EQ(error.find(uploads_), std::string::npos) << error;
    EXPECT_NE(console.find("❌ Error during voice isolation: "), std::string::npos) << console;
    EXPECT_NE(console.find(c.console_part), std::string::npos) << console;
    // Checked at once, without eventually(): the files must be gone by the time the error is
    // reported.
    EXPECT_TRUE(leftovers().empty());

    // Asking twice shows that a failure stays available, unlike a delivered result, which answers
    // 404 afterwards.
    for (int i = 0; i < 2; ++i) {
      auto res = client->Get(("/api/jobs/" + id + "/result").c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 500);
      EXPECT_EQ(json::parse(res->body), (json{{"error", error}}));
    }
  }
}

}  // namespace
