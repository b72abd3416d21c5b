// POST /api/process-voice/start and the job endpoints over the real server
// with the real engine and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/number_text.h"
#include "engine/loudness/bwf.h"
#include "engine/quorlen.h"
#include "support/ebur128_reference.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/resources.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/test_server.h"
#include "support/wav_bytes.h"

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
    // Uploads and job files go to a temporary directory of this test alone,
    // so that what is left in it can be counted.
    tmpdir_ = new quorlen::testing::PrivateTmpDir();
    fixtures_ = &tmpdir_->root();
    uploads_ = tmpdir_->path();

    quorlen::testing::SpeechRecipe recipe;
    recipe.seconds = 7.0;
    recipe.speech_gain_db = -12.0;
    speech_path_ = fixtures_->file("speech.wav");
    quorlen::testing::write_speech_wav(speech_path_, recipe, fixtures_->path());
    speech_ = new std::string(read_file_bytes(speech_path_));
    engine_ = new std::shared_ptr<const quorlen::Quorlen>(
        std::make_shared<quorlen::Quorlen>(0.5, 16000, QUORLEN_SOURCE_DIR));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete speech_;
    delete tmpdir_;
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

  // Waits until nothing of the service is left: a collected result's files
  // go just after its last byte has been sent.
  static bool nothing_left() {
    return quorlen::testing::eventually([] { return leftovers().empty(); });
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
  // Runs a job of `items` to its end and writes its result to `path`;
  // answers the last status (the test fails when the job did not finish).
  json finished_job(const httplib::MultipartFormDataItems& items, const std::string& path) {
    const std::string id = start_job(items);
    json last;
    wait_for(id, &last);
    EXPECT_EQ(last["status"], "done") << last.dump();
    auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
    EXPECT_TRUE(res && res->status == 200);
    std::ofstream(path, std::ios::binary) << (res ? res->body : std::string());
    return last;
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
  static void expect_error(const httplib::Result& res, int code, const std::string& message) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, code) << res->body;
    EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"error", message}})) << res->body;
  }
  // Waits until the job's filter run (its ffmpeg child) is working.
  bool wait_for_filter_run(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(status(id)["stage"] == "Шумоподавление, компрессия, EQ (ffmpeg)…" &&
             !quorlen::testing::child_pids().empty())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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

  // A minute of speech at 16 kHz: long enough that the levelling filter's
  // look-ahead (some fifteen seconds) is a small part of the run.
  std::string long_speech_bytes() {
    quorlen::testing::SpeechRecipe recipe;
    recipe.seconds = 60.0;
    recipe.frame_rate = 16000;
    const std::string long_path = fixtures_->file("long_speech.wav");
    quorlen::testing::write_speech_wav(long_path, recipe, fixtures_->path());
    return read_file_bytes(long_path);
  }

  // Every status answer's progress until the job has ended (two minutes at
  // most), the last answer, and whether any answer had a remaining time.
  struct ProgressTrace {
    std::vector<double> progress;
    json last;
    bool had_eta = false;
  };
  ProgressTrace trace_progress(const std::string& id) {
    ProgressTrace trace;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      trace.last = status(id);
      const json& eta = trace.last["eta_s"];
      EXPECT_TRUE(eta.is_null() || eta.is_number()) << trace.last.dump();
      if (eta.is_number()) {
        trace.had_eta = true;
        EXPECT_GE(eta.get<double>(), 0.0);
      }
      if (!trace.last["progress"].is_number()) {
        ADD_FAILURE() << "no progress in " << trace.last.dump();
        return trace;
      }
      trace.progress.push_back(trace.last["progress"].get<double>());
      if (trace.last["status"] != "running" || std::chrono::steady_clock::now() > deadline) return trace;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static quorlen::testing::PrivateTmpDir* tmpdir_;
  static const ScratchDir* fixtures_;
  static std::string uploads_;
  static std::string speech_path_;
  static std::string* speech_;
  static std::shared_ptr<const quorlen::Quorlen>* engine_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The job's file and the engine's own are the same but for the bext chunk's
// Description and time; their samples and loudness fields are equal.
void expect_same_delivery(const std::string& job, const std::string& direct) {
  EXPECT_EQ(quorlen::testing::without_chunk(job, "bext"), quorlen::testing::without_chunk(direct, "bext"));
  const std::size_t job_bext = job.find("bext"), direct_bext = direct.find("bext");
  ASSERT_NE(job_bext, std::string::npos);
  ASSERT_NE(direct_bext, std::string::npos);
  EXPECT_EQ(job.substr(job_bext + 8 + 412, 10), direct.substr(direct_bext + 8 + 412, 10));
}

quorlen::testing::PrivateTmpDir* ProcessEndpoint::tmpdir_ = nullptr;
const ScratchDir* ProcessEndpoint::fixtures_ = nullptr;
std::string ProcessEndpoint::uploads_;
std::string ProcessEndpoint::speech_path_;
std::string* ProcessEndpoint::speech_ = nullptr;
std::shared_ptr<const quorlen::Quorlen>* ProcessEndpoint::engine_ = nullptr;

// Puts an `ffmpeg` first on PATH that runs the real one reading its input
// at `speed` times the rate it plays, so that a run on the seven-second
// fixture lasts long enough to watch; PATH is restored on destruction.
class PacedFfmpeg {
 public:
  explicit PacedFfmpeg(const char* speed) : path_("PATH", bin_.path() + ":" + std::getenv("PATH")) {
    std::string real;
    std::stringstream dirs(path_.previous().value_or(""));
    for (std::string dir; std::getline(dirs, dir, ':') && real.empty();)
      if (!dir.empty() && ::access((dir + "/ffmpeg").c_str(), X_OK) == 0) real = dir + "/ffmpeg";
    quorlen::testing::write_script(bin_.file("ffmpeg"), "exec " + real + " -readrate " + speed + " \"$@\"");
  }

 private:
  ScratchDir bin_;
  quorlen::testing::ScopedEnv path_;
};

TEST_F(ProcessEndpoint, CancelStopsTheFfmpegRunAndRemovesTheJobsFiles) {
  PacedFfmpeg paced("1");
  const std::string id = start_job(with_file(*speech_));
  ASSERT_TRUE(wait_for_filter_run(id));
  ASSERT_FALSE(leftovers().empty());  // the staged file at least

  const auto asked = std::chrono::steady_clock::now();
  auto res = client_->Post(("/api/jobs/" + id + "/cancel").c_str());
  ASSERT_TRUE(res);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_LT(seconds, 1.0);
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["error"], "Отменено");
  EXPECT_TRUE(quorlen::testing::child_pids().empty());
  EXPECT_TRUE(leftovers().empty());

  const json after = status(id);
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["error"], "Отменено");
  expect_error(client_->Post(("/api/jobs/" + id + "/cancel").c_str()), 409, "Not running");
  expect_error(client_->Get(("/api/jobs/" + id + "/result").c_str()), 500, "Отменено");
  expect_error(client_->Post("/api/jobs/0123456789abcdef0123456789abcdef/cancel"), 404, "Unknown job");
  // The token guards it like every other route.
  auto bare = server_->bare_client();
  expect_error(bare->Post(("/api/jobs/" + id + "/cancel").c_str()), 403, "Forbidden");
}

// A job's files lie in a directory of its own that only this user can
// enter, each readable by this user alone; they go when the job ends.
TEST_F(ProcessEndpoint, JobFilesLieInAPrivateDirectoryAndAreOwnerOnly) {
  PacedFfmpeg paced("1");
  const std::string id = start_job(with_file(*speech_));
  ASSERT_TRUE(wait_for_filter_run(id));
  const std::vector<std::string> top = leftovers();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(std::regex_match(top[0], std::regex("quorlen-[A-Za-z0-9]{6}"))) << top[0];
  const fs::path dir = fs::path(uploads_) / top[0];
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(dir)));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    names.insert(e.path().filename().string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path())));
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The upload, the output made ahead for ffmpeg, and the filter run's
  // input and output.
  EXPECT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  client_->Post(("/api/jobs/" + id + "/cancel").c_str());
  json last;
  wait_for(id, &last);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProcessEndpoint, ProgressRisesMonotonicallyToOneWithinTheFfmpegStages) {
  const std::string bytes = long_speech_bytes();
  PacedFfmpeg paced("30");
  const std::string id = start_job(with_file(bytes));
  const auto [progress, last, had_eta] = trace_progress(id);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(last["eta_s"], 0.0);
  EXPECT_TRUE(had_eta);
  for (std::size_t i = 1; i < progress.size(); ++i) ASSERT_GE(progress[i], progress[i - 1]) << i;
  // Values between the stage marks come from ffmpeg's own progress in the
  // filter run (0.30 to 0.80).
  const auto inside = [&](double lo, double hi) {
    return std::any_of(progress.begin(), progress.end(), [&](double p) { return p > lo + 0.01 && p < hi - 0.01; });
  };
  EXPECT_TRUE(inside(0.30, 0.80)) << ::testing::PrintToString(progress);
  EXPECT_TRUE(quorlen::testing::one_waiting_result(uploads_, leftovers()));
}

TEST_F(ProcessEndpoint, TwoPassJobProgressMovesThroughBothPasses) {
  const std::string bytes = long_speech_bytes();
  PacedFfmpeg paced("30");
  const std::string id = start_job(with_file(bytes, {{"chain", "loudnorm"}}));
  const auto [progress, last, had_eta] = trace_progress(id);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(progress.back(), 1.0);
  for (std::size_t i = 1; i < progress.size(); ++i) ASSERT_GE(progress[i], progress[i - 1]) << i;
  // The measuring pass and the second pass each move the share on.
  const auto seen = [&](double lo, double hi) {
    return std::any_of(progress.begin(), progress.end(), [&](double p) { return p >= lo && p < hi; });
  };
  EXPECT_TRUE(seen(0.30, 0.65)) << ::testing::PrintToString(progress);
  EXPECT_TRUE(seen(0.65, 1.0)) << ::testing::PrintToString(progress);
  // and within each pass ffmpeg's own progress moves it: values between the
  // marks of its start and its end
  EXPECT_TRUE(seen(0.31, 0.64)) << ::testing::PrintToString(progress);
  EXPECT_TRUE(seen(0.66, 0.99)) << ::testing::PrintToString(progress);
  EXPECT_TRUE(quorlen::testing::one_waiting_result(uploads_, leftovers()));
}

// The delivered file's bext Description names the file the user sent, not
// the job's own copy of it, whichever chain made it.
TEST_F(ProcessEndpoint, TheDeliveredChunkNamesTheUploadedFile) {
  const struct {
    const char* chain;
    const char* channels;
  } cases[] = {{"voice", "keep"}, {"loudnorm", "keep"}, {"loudnorm", "left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chain) + " " + c.channels);
    ScratchDir dir;
    const std::string out = dir.file("delivered.wav");
    finished_job(with_file(*speech_, {{"chain", c.chain}, {"channels", c.channels}}, "studio_take_3.wav"), out);
    const std::optional<quorlen::BextFields> bext = quorlen::read_bext_chunk(out);
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(bext->description.rfind("studio_take_3.wav; ", 0), 0u) << bext->description;
    EXPECT_TRUE(nothing_left());
  }
}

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
  // The report: the job's own target, judged on its speech loudness.
  const json& report = last.at("report");
  EXPECT_EQ(report.at("target"), (json{{"mode", "lufs"},
                                       {"value", -23.0},
                                       {"measure", "speech"},
                                       {"true_peak_dbtp", -2.0},
                                       {"rule", nullptr}}));
  EXPECT_EQ(report.at("verdict").at("checks")[0].at("name"), "speech_loudness");
  EXPECT_EQ(report.at("verdict").at("checks")[0].at("value"), report.at("output").at("speech_lufs"));
  EXPECT_EQ(report.at("warnings"), json::array());
  for (const char* side : {"input", "output"})
    for (const char* key : {"integrated_lufs", "speech_lufs", "loudness_range_lu", "true_peak_dbtp",
                            "sample_peak_dbfs", "max_momentary_lufs", "max_short_term_lufs", "duration_s"})
      EXPECT_TRUE(report.at(side).at(key).is_number()) << side << " " << key;
  // What was seen follows the order of the stages.
  std::size_t at = 0;
  for (const std::string& stage : seen) {
    while (at < STAGES.size() && STAGES[at] != stage) ++at;
    EXPECT_LT(at, STAGES.size()) << "unexpected or out-of-order stage " << stage;
  }
  EXPECT_GE(seen.size(), 3u);
  // The upload went when the job ended; the result waits in the job's directory.
  EXPECT_TRUE(quorlen::testing::one_waiting_result(uploads_, leftovers()))
      << ::testing::PrintToString(leftovers());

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
  expect_same_delivery(res->body, read_file_bytes(direct.file("out.wav")));
  EXPECT_EQ(res->body.substr(0, 4), "RIFF");

  // Sent whole, the result goes with its directory and its record.
  EXPECT_TRUE(nothing_left());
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
  expect_same_delivery(res->body, read_file_bytes(direct.file("out.wav")));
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
  EXPECT_TRUE(nothing_left());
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
  expect_same_delivery(res->body, read_file_bytes(direct.file("out.wav")));

  EXPECT_TRUE(last.at("report").at("target").at("rule").is_null());
  EXPECT_EQ(last.at("report").at("target").at("measure"), "programme");
  EXPECT_EQ(last.at("report").at("target").at("true_peak_dbtp"), -1.5);

  // A rule judges the delivered file by its own limits.
  const std::string judged = start_job(with_file(*speech_, {{"rule", "ebu_r128_s1"}}));
  wait_for(judged, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last.at("report").at("target").at("rule"), "ebu_r128_s1");
  const json& checks = last.at("report").at("verdict").at("checks");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].at("name"), "programme_loudness");
  EXPECT_EQ(checks[0].at("limit"), "-23.0 ±0.5 LUFS");
  EXPECT_EQ(checks[2].at("name"), "max_short_term");
  ASSERT_TRUE(client_->Get(("/api/jobs/" + judged + "/result").c_str()));

  for (const auto& [field, word] : std::vector<std::pair<std::string, std::string>>{
           {"target_measure", "Speech"}, {"target_measure", "dialogue"}, {"target_measure", ""},
           {"rule", "EBU R128"}, {"rule", "ebu_r128 "}, {"rule", ""}}) {
    SCOPED_TRACE(field + "=" + word);
    auto refused = start(with_file(*speech_, {{field, word}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const json body = json::parse(refused->body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_NE(body.value("error", "").find(field), std::string::npos) << refused->body;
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
  quorlen::testing::write_script(bin.file("ffmpeg"), "exit 1");
  json last;
  {
    const quorlen::testing::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
    std::string id = start_job(with_file(*speech_));
    wait_for(id, &last);
  }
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
  EXPECT_TRUE(nothing_left());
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

TEST_F(ProcessEndpoint, LoudnormChainDeliversItsFileWithTheSameReport) {
  std::string id = start_job(with_file(*speech_, {{"chain", "loudnorm"}, {"nr_amount", "0.3"}}));
  json last;
  wait_for(id, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last["warnings"], json::array());
  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ScratchDir direct;
  const quorlen::ProcessResult want =
      (*engine_)->process_voice_ffmpeg(speech_path_, direct.file("out.wav"), 0.3, 0.0, 0.0);
  EXPECT_EQ(res->get_header_value("X-Measured-Lufs"), quorlen::float_repr(want.measured_lufs));
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "X-Measured-Lufs, X-Gain-Db");
  const std::string out = direct.file("served.wav");
  std::ofstream(out, std::ios::binary) << res->body;
  const quorlen::DecodedAudio served = quorlen::decode_audio_file(out);
  EXPECT_EQ(served.frame_rate, 48000);
  EXPECT_EQ(served.sample_width, 4);  // 24-bit PCM
  // The bext chunk names the upload and the time of delivery: the rest is equal.
  EXPECT_EQ(quorlen::testing::without_chunk(res->body, "bext"),
            quorlen::testing::without_chunk(read_file_bytes(direct.file("out.wav")), "bext"));
  EXPECT_TRUE(nothing_left());
}

// A stereo upload: the fixture's speech on the left, a loud tone on the right.
TEST_F(ProcessEndpoint, ChannelFieldPicksTheChannelBeforeEitherChain) {
  const quorlen::DecodedAudio speech = quorlen::decode_audio_file(speech_path_);
  ASSERT_EQ(speech.channels, 1);
  quorlen::DecodedAudio stereo = speech;
  stereo.channels = 2;
  stereo.samples.resize(speech.samples.size() * 2);
  const double top = std::ldexp(1.0, 8 * speech.sample_width - 1);
  for (std::size_t i = 0; i < speech.samples.size(); ++i) {
    stereo.samples[2 * i] = speech.samples[i];
    stereo.samples[2 * i + 1] =
        static_cast<int32_t>(0.5 * top * std::sin(2.0 * 3.141592653589793 * 1000.0 * double(i) / speech.frame_rate));
  }
  const std::string stereo_path = fixtures_->file("stereo.wav");
  quorlen::write_wav(stereo, stereo_path);
  ScratchDir direct;
  // The left channel alone is the fixture itself: the result is the mono
  // fixture's result, byte for byte.
  const std::string voice_ref = direct.file("voice.wav"), loudnorm_ref = direct.file("loudnorm.wav");
  (*engine_)->process_voice(speech_path_, voice_ref);
  (*engine_)->process_voice_ffmpeg(speech_path_, loudnorm_ref);
  const struct {
    const char* chain;
    std::string reference;
  } cases[] = {{"voice", voice_ref}, {"loudnorm", loudnorm_ref}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    std::string id = start_job(with_file(read_file_bytes(stereo_path), {{"chain", c.chain}, {"channels", "left"}}));
    json last;
    wait_for(id, &last);
    ASSERT_EQ(last["status"], "done") << last.dump();
    auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
    ASSERT_TRUE(res);
    const std::string out = direct.file(std::string(c.chain) + "_served.wav");
    std::ofstream(out, std::ios::binary) << res->body;
    EXPECT_EQ(quorlen::decode_audio_file(out).channels, 1);
    EXPECT_TRUE(quorlen::testing::without_chunk(res->body, "bext") ==
                quorlen::testing::without_chunk(read_file_bytes(c.reference), "bext"));
    EXPECT_TRUE(nothing_left());
  }
}

// Two voices, one on each side at levels 20 dB apart, each speaking while
// the other is silent: "dual_centre" levels each side on its own and
// delivers their sum as identical left and right, through either chain; the
// report measures that stereo file.
TEST_F(ProcessEndpoint, BothVoicesToTheCentreGiveIdenticalLeftAndRightAtOneLevel) {
  const quorlen::DecodedAudio speech = quorlen::decode_audio_file(speech_path_);
  ASSERT_EQ(speech.channels, 1);
  const std::size_t n = speech.frame_count();
  quorlen::DecodedAudio interview = speech;
  interview.channels = 2;
  interview.samples.assign(4 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    interview.samples[2 * i] = speech.samples[i];                                          // left, first half
    interview.samples[2 * (n + i) + 1] = static_cast<int32_t>(speech.samples[i] / 10);   // right, second half
  }
  const std::string interview_path = fixtures_->file("two_voices.wav");
  quorlen::write_wav(interview, interview_path);
  ScratchDir direct;
  const int64_t half_ms = static_cast<int64_t>(n) * 1000 / speech.frame_rate;
  for (const char* chain : {"voice", "loudnorm"}) {
    SCOPED_TRACE(chain);
    const std::string out = direct.file(std::string(chain) + "_centre.wav");
    const json last =
        finished_job(with_file(read_file_bytes(interview_path), {{"chain", chain}, {"channels", "dual_centre"}}), out);
    const quorlen::DecodedAudio served = quorlen::decode_audio_file(out);
    ASSERT_EQ(served.channels, 2);
    bool identical = true;
    for (std::size_t i = 0; i < served.frame_count() && identical; ++i)
      identical = served.samples[2 * i] == served.samples[2 * i + 1];
    EXPECT_TRUE(identical) << "left and right differ";
    // each voice at one level: the two halves within 1 LU (20 LU apart as they came)
    double halves[2];
    for (int h = 0; h < 2; ++h) {
      const std::string part = direct.file(std::string(chain) + "_half" + std::to_string(h) + ".wav");
      quorlen::write_wav(quorlen::slice_ms(served, h * half_ms, (h + 1) * half_ms), part);
      halves[h] = quorlen::testing::reference_figures(part).integrated_lufs;
    }
    EXPECT_NEAR(halves[0], halves[1], 1.0);
    // the report's figures are those of the stereo file delivered
    const quorlen::testing::ReferenceFigures figures = quorlen::testing::reference_figures(out);
    EXPECT_EQ(figures.channels, 2);
    EXPECT_NEAR(last.at("report").at("output").at("integrated_lufs").get<double>(), figures.integrated_lufs, 0.05);
    EXPECT_NEAR(last.at("report").at("output").at("true_peak_dbtp").get<double>(), figures.true_peak_dbtp, 0.05);
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(ProcessEndpoint, UnknownChainAndChannelWordsAreRefused) {
  const struct {
    const char* field;
    const char* word;
  } cases[] = {{"chain", "Loudnorm"}, {"chain", "two_pass"}, {"chain", ""},
               {"channels", "stereo"}, {"channels", "Left"}, {"channels", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.word);
    auto refused = start(with_file(*speech_, {{c.field, c.word}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const json body = json::parse(refused->body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body.value("error", "").rfind(std::string("Unknown ") + c.field + " \"" + c.word + "\"", 0), 0u)
        << refused->body;
    EXPECT_TRUE(leftovers().empty());
  }
  expect_error(start(with_file(*speech_, {{"channels", "stereo"}})), 400,
               "Unknown channels \"stereo\": expected one of \"keep\", \"mono\", \"left\", \"right\", \"dual_mono\", "
               "\"dual_centre\"");
}
