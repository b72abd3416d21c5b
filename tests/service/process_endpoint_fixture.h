// The fixture of the processing endpoint's tests (process_*_test.cpp):
// POST /api/process-voice/start and the job endpoints over the real server
// with the real engine and ffmpeg, one fixture recording for the suite.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "support/locations.h"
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

inline const std::vector<std::string> STAGES = {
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
        std::make_shared<quorlen::Quorlen>(0.5, 16000, quorlen::testing::source_dir()));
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
                                            const std::vector<std::pair<std::string, std::string>>& fields = {},
                                            const std::string& filename = "take.wav") {
    httplib::MultipartFormDataItems items{{"file", bytes, filename, "audio/wav"}};
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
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

  static inline quorlen::testing::PrivateTmpDir* tmpdir_ = nullptr;
  static inline const ScratchDir* fixtures_ = nullptr;
  static inline std::string uploads_;
  static inline std::string speech_path_;
  static inline std::string* speech_ = nullptr;
  static inline std::shared_ptr<const quorlen::Quorlen>* engine_ = nullptr;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The job's file and the engine's own are the same but for the bext chunk's
// Description and time; their samples and loudness fields are equal.
inline void expect_same_delivery(const std::string& job, const std::string& direct) {
  EXPECT_EQ(quorlen::testing::without_chunk(job, "bext"), quorlen::testing::without_chunk(direct, "bext"));
  const std::size_t job_bext = job.find("bext"), direct_bext = direct.find("bext");
  ASSERT_NE(job_bext, std::string::npos);
  ASSERT_NE(direct_bext, std::string::npos);
  EXPECT_EQ(job.substr(job_bext + 8 + 412, 10), direct.substr(direct_bext + 8 + 412, 10));
}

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
