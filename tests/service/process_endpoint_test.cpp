// A processing job's life over the real server with the real engine and
// ffmpeg: its stages and progress, its files, its result handed over once,
// cancelling it, and the failures that end it.
#include "process_endpoint_fixture.h"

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
  // The upload and the output made ahead; the filter run's input and
  // output go through pipes, not files.
  EXPECT_EQ(names, (std::set<std::string>{"upload1.wav", "upload1_processed.wav"})) << ::testing::PrintToString(names);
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
  const auto inside = [&progress = progress](double lo, double hi) {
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
  const auto seen = [&progress = progress](double lo, double hi) {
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
  EXPECT_EQ(
      report.at("target"),
      (json{{"mode", "lufs"}, {"value", -23.0}, {"measure", "speech"}, {"true_peak_dbtp", -2.0}, {"rule", nullptr}}));
  EXPECT_EQ(report.at("verdict").at("checks")[0].at("name"), "speech_loudness");
  EXPECT_EQ(report.at("verdict").at("checks")[0].at("value"), report.at("output").at("speech_lufs"));
  EXPECT_EQ(report.at("warnings"), json::array());
  for (const char* side : {"input", "output"})
    for (const char* key : {"integrated_lufs", "speech_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs",
                            "max_momentary_lufs", "max_short_term_lufs", "duration_s"})
      EXPECT_TRUE(report.at(side).at(key).is_number()) << side << " " << key;
  // What was seen follows the order of the stages.
  std::size_t at = 0;
  for (const std::string& stage : seen) {
    while (at < STAGES.size() && STAGES[at] != stage) ++at;
    EXPECT_LT(at, STAGES.size()) << "unexpected or out-of-order stage " << stage;
  }
  EXPECT_GE(seen.size(), 3u);
  // The upload went when the job ended; the result waits in the job's directory.
  EXPECT_TRUE(quorlen::testing::one_waiting_result(uploads_, leftovers())) << ::testing::PrintToString(leftovers());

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

// The job finds out on decoding, through either chain: its error says what
// is wrong with the file, in one sentence; the console has the details.
TEST_F(ProcessEndpoint, UndecodableUploadFailsTheJobSayingWhatIsWrong) {
  const std::string head = "Файл не удалось прочитать как аудио или видео: ";
  const struct {
    std::string bytes;
    std::string message;
  } files[] = {
      {"definitely not audio", head + "это не аудио- или видеофайл, либо он повреждён."},
      {"", head + "он пуст."},
      {speech_->substr(0, speech_->size() / 2), head + "он повреждён или обрезан."},
  };
  for (const char* chain : {"voice", "loudnorm"}) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(chain) + ": " + f.message);
      ::testing::internal::CaptureStdout();
      std::string id = start_job(with_file(f.bytes, {{"chain", chain}}, ""));  // an empty name is accepted
      json last;
      wait_for(id, &last);
      const std::string console = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(last["status"], "error");
      EXPECT_EQ(last["error"], f.message);
      EXPECT_EQ(last["stage"], "Загрузка аудио…");
      EXPECT_EQ(console.rfind("❌ Error during voice processing: cannot decode '" + uploads_, 0), 0u) << console;
      EXPECT_TRUE(leftovers().empty());
      for (int i = 0; i < 2; ++i) {
        auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(json::parse(res->body), (json{{"error", f.message}}));
        EXPECT_EQ(status(id)["status"], "error");
      }
    }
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
