// POST /api/process-voice/start and the job endpoints over the real server
// with the real engine and ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../engine/speech_fixture.h"
#include "number_text.h"
#include "quorlen.h"
#include "test_server.h"
#include "../read_file.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::ScratchDir;
using quorlen::testing::TestServer;

namespace {

const std::vector<std::string> STAGES = {
    "Запуск…",
    "Загрузка аудио…",
    "Определение речи (VAD)…",
    "Анализ шумового пола…",
    "Предварительная нормализация (gain staging)…",
    "Шумоподавление, компрессия, EQ (ffmpeg)…",
    "Измерение громкости после обработки…",
    "True-peak safe лимитер…",
};

using quorlen::testing::read_file_bytes;

class ProcessEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new ScratchDir();
    // Uploads and job files go to a temporary directory of this test alone,
    // so that what is left in it can be counted.
    uploads_ = fixtures_->file("tmp");
    fs::create_directory(uploads_);
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", uploads_.c_str(), 1);

    quorlen::testing::SpeechSpec spec;
    spec.seconds = 7.0;
    spec.speech_gain_db = -12.0;
    speech_path_ = fixtures_->file("speech.wav");
    quorlen::testing::write_speech_wav(speech_path_, spec, fixtures_->path());
    speech_ = new std::string(read_file_bytes(speech_path_));
    engine_ = new std::shared_ptr<const quorlen::Quorlen>(
        std::make_shared<quorlen::Quorlen>(0.5, 16000, QUORLEN_SOURCE_DIR));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete speech_;
    delete fixtures_;
    if (had_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  void SetUp() override {
    server_ = std::make_unique<TestServer>(*engine_);
    client_ = server_->client();
  }
  void TearDown() override {
    // Every job of a test has ended before its server goes away.
    client_.reset();
    server_.reset();
  }

  // The job files of the service left in the temporary directory.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("quorlen-test-", 0) != 0) out.push_back(name);  // this test's own scratch directories
    }
    return out;
  }

  httplib::Result start(const httplib::MultipartFormDataItems& items) {
    return client_->Post("/api/process-voice/start", items);
  }
  httplib::MultipartFormDataItems with_file(const std::string& bytes,
                                            std::vector<std::pair<std::string, std::string>> fields = {},
                                            const std::string& filename = "take.wav") {
    httplib::MultipartFormDataItems items{{"file", bytes, filename, "audio/wav"}};
    for (auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return items;
  }
  std::string start_job(const httplib::MultipartFormDataItems& items) {
    auto res = start(items);
    if (!res) {
      ADD_FAILURE() << "no answer";
      return "";
    }
    EXPECT_EQ(res->status, 202) << res->body;
    json body = json::parse(res->body);
    EXPECT_EQ(body.size(), 1u);
    std::string id = body.value("job_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    return id;
  }
  json status(const std::string& id) {
    auto res = client_->Get(("/api/jobs/" + id + "/status").c_str());
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
  // Polls until the job has ended; returns every distinct stage seen, in order.
  std::vector<std::string> wait_for(const std::string& id, json* last = nullptr) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      json s = status(id);
      std::string stage = s.value("stage", "");
      if (seen.empty() || seen.back() != stage) seen.push_back(stage);
      if (s.value("status", "") != "running" || std::chrono::steady_clock::now() > deadline) {
        if (last) *last = s;
        return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static ScratchDir* fixtures_;
  static std::string uploads_;
  static std::string speech_path_;
  static std::string* speech_;
  static std::shared_ptr<const quorlen::Quorlen>* engine_;
  static std::string saved_tmpdir_;
  static bool had_tmpdir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

ScratchDir* ProcessEndpoint::fixtures_ = nullptr;
std::string ProcessEndpoint::uploads_;
std::string ProcessEndpoint::speech_path_;
std::string* ProcessEndpoint::speech_ = nullptr;
std::shared_ptr<const quorlen::Quorlen>* ProcessEndpoint::engine_ = nullptr;
std::string ProcessEndpoint::saved_tmpdir_;
bool ProcessEndpoint::had_tmpdir_ = false;

TEST_F(ProcessEndpoint, JobRunsThroughItsStagesAndHandsItsResultOverOnce) {
  std::string id = start_job(with_file(*speech_));
  // The chain takes far longer than this answer.
  auto early = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_EQ(json::parse(early->body), (json{{"error", "Still running"}}));

  json last;
  std::vector<std::string> seen = wait_for(id, &last);
  EXPECT_EQ(last["status"], "done");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(last["stage"], STAGES.back());
  EXPECT_EQ(last["warnings"], json::array());
  // What was seen follows the order of the stages.
  std::size_t at = 0;
  for (const std::string& stage : seen) {
    while (at < STAGES.size() && STAGES[at] != stage) ++at;
    EXPECT_LT(at, STAGES.size()) << "unexpected or out-of-order stage " << stage;
  }
  EXPECT_GE(seen.size(), 3u);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "X-Measured-Lufs, X-Gain-Db");

  // The defaults (0, 0, 0, -23, "lufs") give what the engine gives directly.
  ScratchDir direct;
  quorlen::ProcessResult want = (*engine_)->process_voice(speech_path_, direct.file("out.wav"));
  EXPECT_EQ(res->get_header_value("X-Measured-Lufs"), quorlen::float_repr(want.measured_lufs));
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  EXPECT_EQ(res->body, read_file_bytes(direct.file("out.wav")));
  EXPECT_EQ(res->body.substr(0, 4), "RIFF");

  for (const char* what : {"result", "status"}) {
    auto gone = client_->Get(("/api/jobs/" + id + "/" + what).c_str());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(json::parse(gone->body), (json{{"error", "Unknown job"}}));
  }
}

TEST_F(ProcessEndpoint, FieldsReachTheEngineUnchanged) {
  // Accepted values the engine clamps (a peak target below -24 dBFS) reach
  // it as sent; white space, a plus sign and exponents are accepted.
  std::string id = start_job(with_file(*speech_, {{"nr_amount", " 0.3 "},
                                                  {"comp_amount", "+6e-1"},
                                                  {"eq_amount", "1"},
                                                  {"target_lufs", "-30"},
                                                  {"target_mode", "peak_db"}}));
  json last;
  wait_for(id, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  ScratchDir direct;
  quorlen::ProcessResult want =
      (*engine_)->process_voice(speech_path_, direct.file("out.wav"), 0.3, 0.6, 1.0, -30.0, "peak_db");
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  EXPECT_EQ(res->body, read_file_bytes(direct.file("out.wav")));
}

TEST_F(ProcessEndpoint, SilenceIsMeasuredAsMinusInfinity) {
  quorlen::DecodedAudio silence;
  silence.frame_rate = 44100;
  silence.samples.assign(44100 * 2, 0);
  const std::string path = fixtures_->file("silence.wav");
  quorlen::write_wav(silence, path);
  std::string id = start_job(with_file(read_file_bytes(path)));
  json last;
  wait_for(id, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("X-Measured-Lufs"), "-inf");
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), "0.0");
  EXPECT_EQ(last["warnings"], (json{"Речь не найдена: уровень не изменён"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProcessEndpoint, DeliveryFieldsReachTheEngineAndUnknownMeasuresAreRefused) {
  std::string id = start_job(with_file(*speech_, {{"target_lufs", "-23"},
                                                  {"target_measure", "programme"},
                                                  {"true_peak_dbtp", "-1.5"}}));
  json last;
  wait_for(id, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_TRUE(last["warnings"].is_array());
  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  ScratchDir direct;
  quorlen::DeliveryOptions options;
  options.target_measure = "programme";
  options.true_peak_dbtp = -1.5;
  quorlen::ProcessResult want =
      (*engine_)->process_voice(speech_path_, direct.file("out.wav"), 0, 0, 0, -23.0, "lufs", {}, options);
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  EXPECT_EQ(res->body, read_file_bytes(direct.file("out.wav")));

  for (const char* word : {"Speech", "dialogue", ""}) {
    SCOPED_TRACE(word);
    auto refused = start(with_file(*speech_, {{"target_measure", word}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const json body = json::parse(refused->body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_NE(body.value("error", "").find("target_measure"), std::string::npos) << refused->body;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ProcessEndpoint, UndecodableUploadFailsTheJobWithTheEngineError) {
  std::string id = start_job(with_file("definitely not audio", {}, ""));  // an empty name is accepted
  json last;
  wait_for(id, &last);
  EXPECT_EQ(last["status"], "error");
  ASSERT_TRUE(last["error"].is_string());
  const std::string message = last["error"];
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(last["stage"], "Загрузка аудио…");
  EXPECT_TRUE(leftovers().empty());
  for (int i = 0; i < 3; ++i) {
    auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(json::parse(res->body), (json{{"error", message}}));
    EXPECT_EQ(status(id)["status"], "error");
  }
}

TEST_F(ProcessEndpoint, FailedFfmpegRunFailsTheJobNamingTheCommand) {
  ScratchDir bin;
  {
    std::ofstream script(bin.file("ffmpeg"));
    script << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(bin.file("ffmpeg"), fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  std::string id = start_job(with_file(*speech_));
  json last;
  wait_for(id, &last);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(last["status"], "error");
  const std::string message = last.value("error", "");
  EXPECT_NE(message.find("ffmpeg"), std::string::npos) << message;
  EXPECT_NE(message.find("exit status 1"), std::string::npos) << message;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProcessEndpoint, TwoJobsAtOnceCompleteIndependently) {
  std::string a = start_job(with_file(*speech_, {{"target_lufs", "-16"}}));
  std::string b = start_job(with_file(*speech_, {{"target_lufs", "-30"}}));
  EXPECT_NE(a, b);
  json last_a, last_b;
  wait_for(a, &last_a);
  wait_for(b, &last_b);
  EXPECT_EQ(last_a["status"], "done");
  EXPECT_EQ(last_b["status"], "done");
  auto ra = client_->Get(("/api/jobs/" + a + "/result").c_str());
  auto rb = client_->Get(("/api/jobs/" + b + "/result").c_str());
  ASSERT_TRUE(ra && rb);
  ASSERT_EQ(ra->status, 200);
  ASSERT_EQ(rb->status, 200);
  EXPECT_EQ(ra->get_header_value("X-Measured-Lufs"), rb->get_header_value("X-Measured-Lufs"));
  double gain_a = std::stod(ra->get_header_value("X-Gain-Db"));
  double gain_b = std::stod(rb->get_header_value("X-Gain-Db"));
  // The louder target also makes good the loudness its limiting takes
  // (at most 6 dB more gain).
  EXPECT_GE(gain_a - gain_b, 14.0 - 1.5);
  EXPECT_LE(gain_a - gain_b, 14.0 + 6.0 + 1.5);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProcessEndpoint, BadInputIsRefusedBeforeAnyJobExists) {
  auto missing = start({{"nr_amount", "0.5", "", ""}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body), (json{{"error", "Missing file"}}));

  // Each refused field answers 400 with a message that names it; no job
  // and no file is left.
  const struct {
    const char* field;
    const char* value;
    const char* message_start;
  } refused[] = {
      {"nr_amount", "", "nr_amount is not a number"},
      {"comp_amount", "abc", "comp_amount is not a number"},
      {"eq_amount", "1,5", "eq_amount is not a number"},
      {"target_lufs", "0x10", "target_lufs is not a number"},
      {"target_lufs", "-23 dB", "target_lufs is not a number"},
      {"nr_amount", "--1", "nr_amount is not a number"},
      {"nr_amount", "nan", "nr_amount must be a number from 0 to 1"},
      {"comp_amount", "inf", "comp_amount must be a number from 0 to 1"},
      {"eq_amount", "1e308", "eq_amount must be a number from 0 to 1"},
      {"eq_amount", "1e999", "eq_amount must be a number from 0 to 1"},
      {"nr_amount", "-0.1", "nr_amount must be a number from 0 to 1"},
      {"comp_amount", "1.5", "comp_amount must be a number from 0 to 1"},
      {"target_lufs", "-inf", "target_lufs must be a number from -100 to 0"},
      {"target_lufs", "NaN", "target_lufs must be a number from -100 to 0"},
      {"target_lufs", "5", "target_lufs must be a number from -100 to 0"},
      {"target_lufs", "-1e308", "target_lufs must be a number from -100 to 0"},
      {"target_mode", "LUFS", "Unknown target_mode \"LUFS\": expected one of \"lufs\", \"peak_db\""},
      {"target_mode", "", "Unknown target_mode \"\""},
      {"target_mode", "peak", "Unknown target_mode \"peak\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    auto res = start(with_file(*speech_, {{c.field, c.value}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << res->body;
    EXPECT_EQ(body["error"].get<std::string>().rfind(c.message_start, 0), 0u) << res->body;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ProcessEndpoint, AcceptedNumberSpellings) {
  // Each starts a job on bytes that do not decode, which fails at once.
  const std::pair<const char*, const char*> accepted[] = {
      {"target_lufs", "0"},      {"target_lufs", "-1"},    {"target_lufs", "-1e-3"}, {"target_lufs", " -2.5\t"},
      {"target_lufs", "+0"},     {"target_lufs", "-100"},  {"target_lufs", "-1E2"},  {"target_lufs", "-.5"},
      {"target_lufs", "-5."},    {"nr_amount", "1"},       {"comp_amount", "+1"},    {"eq_amount", ".5"},
      {"nr_amount", " 1e-1 "},   {"comp_amount", "-0"},    {"target_mode", "peak_db"},
  };
  for (const auto& [field, value] : accepted) {
    SCOPED_TRACE(std::string(field) + "=" + value);
    std::string id = start_job(with_file("junk", {{field, value}}));
    json last;
    wait_for(id, &last);
    EXPECT_EQ(last["status"], "error");
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
