// The processing endpoint's form fields: what reaches the engine, the
// delivery's loudness fields, the spellings of numbers accepted, and the
// input refused before any job exists.
#include "process_endpoint_fixture.h"

// The form's text and the numbers given to process_voice below are the same settings written
// twice: " 0.3 " is 0.3 and "+6e-1" is 0.6. A field dropped, swapped or rounded on its way shows
// up as a different gain or different samples.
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
  // wait_for also returns when its five minutes are over, so this catches a job still running as
  // well as a failed one.
  ASSERT_EQ(last["status"], "done") << last.dump();
  auto res = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(res);
  ScratchDir direct;
  quorlen::ProcessResult want =
      (*engine_)->process_voice(speech_path_, direct.file("out.wav"), 0.3, 0.6, 1.0, -30.0, "peak_db");
  // The gain is compared as text made by float_repr, with no tolerance: both runs must arrive at
  // the same number.
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  expect_same_delivery(res->body, read_file_bytes(direct.file("out.wav")));
}

// Silence has no finite loudness to correct, yet the job must end as done, with a warning and an
// unchanged level, not as an error.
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
  // The header is plain text and can carry minus infinity, which a JSON number cannot.
  EXPECT_EQ(res->get_header_value("X-Measured-Lufs"), "-inf");
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), "0.0");
  // Braces around one string build a JSON array of one element, so this warning must be there and
  // be the only one.
  EXPECT_EQ(last["warnings"], (json{"Речь не найдена: уровень не изменён"}));
  EXPECT_TRUE(nothing_left());
}

TEST_F(ProcessEndpoint, DeliveryFieldsReachTheEngineAndUnknownMeasuresAreRefused) {
  std::string id = start_job(
      with_file(*speech_, {{"target_lufs", "-23"}, {"target_measure", "programme"}, {"true_peak_dbtp", "-1.5"}}));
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
  // The amounts the form leaves out are passed here as zeros, and -23.0 repeats the target it
  // sent.
  quorlen::ProcessResult want =
      (*engine_)->process_voice(speech_path_, direct.file("out.wav"), 0, 0, 0, -23.0, "lufs", {}, options);
  EXPECT_EQ(res->get_header_value("X-Gain-Db"), quorlen::float_repr(want.gain_db));
  expect_same_delivery(res->body, read_file_bytes(direct.file("out.wav")));

  EXPECT_TRUE(last.at("report").at("target").at("rule").is_null());
  EXPECT_EQ(last.at("report").at("target").at("measure"), "programme");
  EXPECT_EQ(last.at("report").at("target").at("true_peak_dbtp"), -1.5);

  // A rule judges the delivered file by its own limits.
  const std::string judged = start_job(with_file(*speech_, {{"rule", "ebu_r128_s1"}}));
  // `last` is overwritten here and describes the judged job from now on; `checks` below refers
  // into it, so it must not be reassigned while `checks` is in use.
  wait_for(judged, &last);
  ASSERT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last.at("report").at("target").at("rule"), "ebu_r128_s1");
  const json& checks = last.at("report").at("verdict").at("checks");
  // The size is asserted before indexing, because reading past the end of a const JSON array is
  // undefined.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].at("name"), "programme_loudness");
  EXPECT_EQ(checks[0].at("limit"), "-23.0 ±0.5 LUFS");
  EXPECT_EQ(checks[2].at("name"), "max_short_term");
  // Collecting the result also lets the service remove the job's directory; left waiting, it would
  // be counted by the leftovers() checks in the loop below.
  ASSERT_TRUE(client_->Get(("/api/jobs/" + judged + "/result").c_str()));

  // These words are matched exactly, unlike the numbers: a capital letter or a trailing space is
  // refused, and an empty value is not taken as a field left out.
  for (const auto& [field, word] : std::vector<std::pair<std::string, std::string>>{{"target_measure", "Speech"},
                                                                                    {"target_measure", "dialogue"},
                                                                                    {"target_measure", ""},
                                                                                    {"rule", "EBU R128"},
                                                                                    {"rule", "ebu_r128 "},
                                                                                    {"rule", ""}}) {
    SCOPED_TRACE(field + "=" + word);
    // start() is used rather than start_job(), which expects a 202 and a job id.
    auto refused = start(with_file(*speech_, {{field, word}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const json body = json::parse(refused->body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_NE(body.value("error", "").find(field), std::string::npos) << refused->body;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ProcessEndpoint, BadInputIsRefusedBeforeAnyJobExists) {
  // This form has a valid field but no file part, so the missing file is the reason for the
  // refusal.
  auto missing = start({{"nr_amount", "0.5", "", ""}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body), (json{{"error", "Missing file"}}));

  // Each refused field answers 400 with a message that names it; no job
  // and no file is left.
  const struct {
    const char* field;
    const char* value;
    // Only the beginning of the message is compared. Text that cannot be read as a number "is not
    // a number"; nan, inf and 1e999, which overflows a double, do count as numbers and are refused
    // by the range instead.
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
    // The recording itself is good, so the one bad field is what gets refused.
    auto res = start(with_file(*speech_, {{c.field, c.value}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // With exceptions off, an answer that is not JSON parses to a discarded value; is_object() is
    // then false and the assertion prints the body.
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << res->body;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(body["error"].get<std::string>().rfind(c.message_start, 0), 0u) << res->body;
    EXPECT_TRUE(leftovers().empty());
  }
}

// The values include both ends of the ranges: "-1E2" is exactly -100, and "-0" compares equal to
// the lower limit 0 of comp_amount.
TEST_F(ProcessEndpoint, AcceptedNumberSpellings) {
  // Each starts a job on bytes that do not decode, which fails at once.
  const std::pair<const char*, const char*> accepted[] = {
      {"target_lufs", "0"},    {"target_lufs", "-1"},   {"target_lufs", "-1e-3"},   {"target_lufs", " -2.5\t"},
      {"target_lufs", "+0"},   {"target_lufs", "-100"}, {"target_lufs", "-1E2"},    {"target_lufs", "-.5"},
      {"target_lufs", "-5."},  {"nr_amount", "1"},      {"comp_amount", "+1"},      {"eq_amount", ".5"},
      {"nr_amount", " 1e-1 "}, {"comp_amount", "-0"},   {"target_mode", "peak_db"},
  };
  for (const auto& [field, value] : accepted) {
    SCOPED_TRACE(std::string(field) + "=" + value);
    // Acceptance is proved here, by start_job's check for a 202 and a job id; the error awaited
    // below comes from the junk bytes, not from the field.
    std::string id = start_job(with_file("junk", {{field, value}}));
    json last;
    wait_for(id, &last);
    EXPECT_EQ(last["status"], "error");
  }
  // A failed job keeps no result to collect, so nothing has to be fetched before the directory is
  // counted.
  EXPECT_TRUE(leftovers().empty());
}
