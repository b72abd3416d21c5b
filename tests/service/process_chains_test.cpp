// The processing endpoint's choice of chain (the voice chain or the
// two-pass loudness chain) and of channels.
#include "process_endpoint_fixture.h"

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
    interview.samples[2 * i] = speech.samples[i];                                       // left, first half
    interview.samples[2 * (n + i) + 1] = static_cast<int32_t>(speech.samples[i] / 10);  // right, second half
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
  } cases[] = {{"chain", "Loudnorm"},  {"chain", "two_pass"}, {"chain", ""},
               {"channels", "stereo"}, {"channels", "Left"},  {"channels", ""}};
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

// A rule sent with the job judges the delivered file, whichever chain made
// it: the verdict holds the rule's checks, each decided on the delivered
// figures by the rule's limits, and the file's chunk names the rule.
TEST_F(ProcessEndpoint, BothChainsJudgeTheDeliveryByTheRuleSent) {
  const struct {
    const char* rule;
    double target_lufs, tolerance_lu, ceiling_dbtp;
    const char* loudness_limit;
    const char* peak_limit;
  } rules[] = {{"streaming", -16.0, 1.0, -1.0, "-16.0 ±1.0 LUFS", "≤ -1.0 dBTP"},
               {"atsc_a85", -24.0, 2.0, -2.0, "-24.0 ±2.0 LUFS", "≤ -2.0 dBTP"}};
  struct Run {
    std::string chain;
    std::size_t rule;
    std::string id;
  };
  std::vector<Run> runs;
  for (const char* chain : {"voice", "loudnorm"})
    for (std::size_t r = 0; r < std::size(rules); ++r)
      runs.push_back({chain, r, start_job(with_file(*speech_, {{"chain", chain}, {"rule", rules[r].rule}}))});
  bool some_failed = false;
  for (const Run& run : runs) {
    const auto& rule = rules[run.rule];
    SCOPED_TRACE(run.chain + " " + rule.rule);
    json last;
    wait_for(run.id, &last);
    ASSERT_EQ(last["status"], "done") << last.dump();
    const json& report = last.at("report");
    EXPECT_EQ(report.at("target").at("rule"), rule.rule);
    const json& checks = report.at("verdict").at("checks");
    ASSERT_EQ(checks.size(), 2u) << checks.dump();
    EXPECT_EQ(checks[0].at("name"), "programme_loudness");
    EXPECT_EQ(checks[0].at("limit"), rule.loudness_limit);
    const double loudness = report.at("output").at("integrated_lufs").get<double>();
    EXPECT_EQ(checks[0].at("value").get<double>(), loudness);
    const bool loudness_ok = std::fabs(loudness - rule.target_lufs) <= rule.tolerance_lu;
    EXPECT_EQ(checks[0].at("passed").get<bool>(), loudness_ok) << loudness;
    EXPECT_EQ(checks[1].at("name"), "true_peak");
    EXPECT_EQ(checks[1].at("limit"), rule.peak_limit);
    const double peak = report.at("output").at("true_peak_dbtp").get<double>();
    const bool peak_ok = peak <= rule.ceiling_dbtp;
    EXPECT_EQ(checks[1].at("passed").get<bool>(), peak_ok) << peak;
    EXPECT_EQ(report.at("verdict").at("passed").get<bool>(), loudness_ok && peak_ok);
    some_failed = some_failed || !(loudness_ok && peak_ok);

    ScratchDir dir;
    const std::string out = dir.file("delivered.wav");
    auto res = client_->Get(("/api/jobs/" + run.id + "/result").c_str());
    ASSERT_TRUE(res && res->status == 200);
    std::ofstream(out, std::ios::binary) << res->body;
    const std::optional<quorlen::BextFields> bext = quorlen::read_bext_chunk(out);
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(bext->description, "take.wav; rule " + std::string(rule.rule));
  }
  // Both chains aim at -23 LUFS here, which streaming's -16 does not allow.
  EXPECT_TRUE(some_failed);
  EXPECT_TRUE(nothing_left());
}
