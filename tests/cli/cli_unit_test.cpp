// The pure parts of quorlen-cli: the command line, the batch plan and its
// shards, the verdicts, and the report formats.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "batch_plan.h"
#include "batch_runner.h"
#include "cli_options.h"
#include "file_outcome.h"
#include "output_format.h"
#include "qc_report.h"
#include "../engine/speech_fixture.h"
#include "../read_file.h"

namespace quorlen::cli {
namespace {

using quorlen::testing::ScratchDir;

CliOptions parse(std::initializer_list<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, AcceptsTheDocumentedForms) {
  CliOptions o = parse({"process", "a.wav", "dir", "-o", "out", "--rule", "atsc_a85", "--target", "-24",
                        "--ceiling", "-2", "--nr", "0.5", "--comp", "0.25", "--eq", "1", "--jobs", "3",
                        "--skip-existing", "--shard", "2/3", "--json", "--report-csv", "r.csv", "--mp3"});
  EXPECT_EQ(o.command, Command::process);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.wav", "dir"}));
  EXPECT_EQ(o.output_dir, "out");
  EXPECT_EQ(o.rule, "atsc_a85");
  EXPECT_EQ(*o.target_lufs, -24.0);
  EXPECT_EQ(*o.ceiling_dbtp, -2.0);
  EXPECT_EQ(o.nr_amount, 0.5);
  EXPECT_EQ(o.comp_amount, 0.25);
  EXPECT_EQ(o.eq_amount, 1.0);
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_TRUE(o.skip_existing && o.json_lines && o.mp3);
  EXPECT_EQ(o.shard->index, 2);
  EXPECT_EQ(o.shard->count, 3);
  EXPECT_EQ(o.report_csv, "r.csv");

  o = parse({"process", "--manifest", "list.txt", "--chain", "loudnorm", "--suggest", "--channels", "keep"});
  EXPECT_TRUE(o.inputs.empty());
  EXPECT_EQ(o.manifest, "list.txt");
  EXPECT_EQ(o.chain, Chain::loudnorm);
  EXPECT_TRUE(o.suggest);
  EXPECT_EQ(parse({"report", "--", "-odd-name.wav"}).inputs, std::vector<std::string>{"-odd-name.wav"});
  EXPECT_EQ(parse({"report", "x.wav", "--measure", "speech"}).measure, Measure::speech);
  EXPECT_FALSE(parse({"process", "x.wav"}).measure.has_value());
  EXPECT_EQ(parse({}).command, Command::help);
  EXPECT_EQ(parse({"--help"}).command, Command::help);
}

TEST(CommandLine, RefusesWhatItCannotDo) {
  const std::vector<std::vector<std::string>> bad = {
      {"convert", "a.wav"},                          // unknown command
      {"process"},                                   // no input
      {"process", "a.wav", "--bogus"},               // unknown option
      {"process", "a.wav", "-o"},                    // missing value
      {"process", "a.wav", "--rule", "r128"},        // unknown rule
      {"process", "a.wav", "--target", "loud"},      // not a number
      {"process", "a.wav", "--target", "0"},         // beyond -1 LUFS
      {"process", "a.wav", "--target", "nan"},       // not finite
      {"process", "a.wav", "--peak", "-30"},         // below -24 dB
      {"process", "a.wav", "--target", "-23", "--peak", "-1"},
      {"process", "a.wav", "--nr", "1.5"},           // amount beyond 1
      {"process", "a.wav", "--suggest", "--nr", "0.2"},
      {"process", "a.wav", "--jobs", "0"},
      {"process", "a.wav", "--jobs", "-2"},
      {"process", "a.wav", "--shard", "0/3"},
      {"process", "a.wav", "--shard", "4/3"},
      {"process", "a.wav", "--shard", "3"},
      {"process", "a.wav", "--channels", "mono"},    // not offered by the engine
      {"process", "a.wav", "--channels", "surround"},
      {"process", "a.wav", "--chain", "loudnorm", "--target", "-16"},
      {"process", "a.wav", "--chain", "loudnorm", "--peak", "-1"},
      {"process", "a.wav", "--measure", "dialogue"},
      {"process", "a.wav", "--ceiling", "-12"},      // below what the chain delivers
      {"process", "a.wav", "--chain", "loudnorm", "--measure", "speech"},
      {"merge-reports"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_THROW(parse_command_line(args), UsageError);
  }
}

TEST(BatchPlan, ShardsCoverEveryFileExactlyOnceInNearEqualParts) {
  std::vector<int> files(7);
  for (int i = 0; i < 7; ++i) files[i] = i;
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::vector<int> seen;
    std::size_t smallest = 99, largest = 0;
    for (int k = 1; k <= n; ++k) {
      const std::vector<int> part = take_shard(files, Shard{k, n});
      seen.insert(seen.end(), part.begin(), part.end());
      smallest = std::min(smallest, part.size());
      largest = std::max(largest, part.size());
    }
    EXPECT_EQ(seen, files);  // in order, each once
    EXPECT_LE(largest - smallest, 1u);
  }
}

TEST(BatchPlan, FindsMediaSortedMirrorsFoldersAndReadsManifests) {
  ScratchDir d;
  namespace fs = std::filesystem;
  fs::create_directories(d.path() + "/in/sub");
  for (const char* name : {"in/b.wav", "in/a.MP4", "in/notes.txt", "in/.hidden.wav", "in/sub/c.flac",
                           "in/b_ebu_r128.wav", "in/b_ebu_r128.json", "in/sub/x_streaming.wav"})
    std::ofstream(d.path() + "/" + name) << "x";

  CliOptions o = parse({"process", d.path() + "/in", "-o", d.path() + "/out"});
  std::vector<PlannedFile> plan = plan_batch(o);
  // Not recursive: the sub-folder, the text, the hidden file and a file
  // delivered here before (a WAV with its report) are left.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].input, d.path() + "/in/a.MP4");
  EXPECT_EQ(plan[0].output_wav, d.path() + "/out/a_ebu_r128.wav");
  EXPECT_EQ(plan[0].report_path, d.path() + "/out/a_ebu_r128.json");
  EXPECT_EQ(plan[1].input, d.path() + "/in/b.wav");

  o.recursive = true;
  o.rule = "streaming";
  plan = plan_batch(o);
  ASSERT_EQ(plan.size(), 4u);  // x_streaming.wav has no report beside it: an input like any other
  EXPECT_EQ(plan[2].output_wav, d.path() + "/out/sub/c_streaming.wav");
  EXPECT_EQ(plan[3].output_wav, d.path() + "/out/sub/x_streaming_streaming.wav");

  // Manifest lines are relative to the manifest; comments and blanks are
  // skipped; a file listed twice is taken once.
  std::ofstream(d.path() + "/list.txt") << "# archive\nin/sub/c.flac\n\nin/b.wav\r\n" << d.path() << "/in/b.wav\n";
  o = parse({"report", "--manifest", d.path() + "/list.txt"});
  plan = plan_batch(o);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].input, d.path() + "/in/b.wav");
  EXPECT_EQ(plan[1].input, d.path() + "/in/sub/c.flac");
  EXPECT_TRUE(plan[0].output_wav.empty());

  // Two inputs that would be delivered to one file, and a missing input.
  std::ofstream(d.path() + "/b.wav") << "x";
  EXPECT_THROW(plan_batch(parse({"process", d.path() + "/b.wav", d.path() + "/in/b.wav", "-o", d.path()})),
               UsageError);
  EXPECT_THROW(plan_batch(parse({"process", d.path() + "/missing.wav"})), UsageError);
  EXPECT_THROW(plan_batch(parse({"process", "--manifest", d.path() + "/missing.txt"})), UsageError);
}

TEST(Verdict, JudgesLoudnessTruePeakAndShortTermByTheRule) {
  LoudnessFigures f;
  f.programme_lufs = -23.4;
  f.speech_lufs = -22.8;
  f.true_peak_dbtp = -1.5;
  f.max_short_term_lufs = -19.0;
  struct Case {
    const char* rule;
    std::optional<Measure> measure;  // --measure
    LoudnessFigures figures;
    std::size_t failures;
  };
  LoudnessFigures loud_tp = f, no_speech = f, loud_short = f, low_tp = f;
  loud_tp.true_peak_dbtp = -0.9;
  low_tp.true_peak_dbtp = -2.5;
  no_speech.speech_lufs = -INFINITY;
  loud_short.max_short_term_lufs = -17.5;
  LoudnessFigures quiet_programme = f;
  quiet_programme.programme_lufs = -23.6;
  const std::vector<Case> cases = {
      {"ebu_r128", std::nullopt, f, 0},
      {"ebu_r128", std::nullopt, quiet_programme, 1},  // the rule judges the programme loudness
      {"ebu_r128", Measure::speech, quiet_programme, 0},
      {"ebu_r128", Measure::speech, loud_tp, 1},
      {"ebu_r128", Measure::speech, no_speech, 1},
      {"ebu_r128", Measure::programme, no_speech, 0},
      {"ebu_r128_s1", std::nullopt, loud_short, 1},
      {"ebu_r128", std::nullopt, loud_short, 0},
      {"atsc_a85", std::nullopt, low_tp, 0},
      {"atsc_a85", std::nullopt, f, 1},
      {"streaming", std::nullopt, f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + (!c.measure ? "" : c.measure == Measure::speech ? " speech" : " programme"));
    CliOptions o = parse({"report", "a.wav", "--rule", c.rule});
    o.measure = c.measure;
    const Verdict v = judge(c.figures, effective_rule(o));
    EXPECT_EQ(v.failures.size(), c.failures);
    EXPECT_EQ(v.passed, c.failures == 0);
  }
  // A --target and a --ceiling replace the rule's figures.
  const DeliveryRule r = effective_rule(parse({"process", "a.wav", "--target", "-16", "--ceiling", "-2"}));
  EXPECT_EQ(*r.target_lufs, -16.0);
  EXPECT_EQ(r.max_true_peak_dbtp, -2.0);
  EXPECT_EQ(r.tolerance_lu, 0.5);
  EXPECT_EQ(r.measure, Measure::programme);
  EXPECT_EQ(effective_rule(parse({"process", "a.wav", "--rule", "streaming"})).measure, Measure::speech);
  // A peak delivery is judged by its true peak alone.
  const DeliveryRule peak = effective_rule(parse({"process", "a.wav", "--peak", "-3"}));
  EXPECT_FALSE(peak.target_lufs);
  EXPECT_EQ(peak.max_true_peak_dbtp, -3.0);
  LoudnessFigures quiet = f;
  quiet.programme_lufs = quiet.speech_lufs = -40.0;
  quiet.true_peak_dbtp = -3.1;
  EXPECT_TRUE(judge(quiet, peak).passed);
  const DeliveryRule loudnorm = effective_rule(parse({"process", "a.wav", "--chain", "loudnorm", "--rule", "atsc_a85"}));
  EXPECT_EQ(*loudnorm.target_lufs, -23.0);
  EXPECT_EQ(loudnorm.measure, Measure::programme);
  EXPECT_THROW(delivery_rule("r128"), UsageError);
}

FileOutcome sample_outcome(const std::string& input, FileStatus status) {
  FileOutcome o;
  o.input = input;
  o.status = status;
  o.rule = "ebu_r128";
  if (status == FileStatus::error) {
    o.error = "cannot decode '" + input + "': \"bad\", data";
    return o;
  }
  o.output = "out/" + input;
  o.measured_lufs = -INFINITY;
  o.gain_db = 1.25;
  o.warnings = {"note"};
  LoudnessFigures f;
  f.programme_lufs = -23.25;
  f.speech_lufs = -23.0;
  f.loudness_range_lu = -INFINITY;
  f.true_peak_dbtp = -2.5;
  f.duration_s = 4.5;
  f.frame_rate = 48000;
  f.channels = 2;
  o.figures = f;
  if (status == FileStatus::failed) o.failures = {"true peak, too high", "loudness"};
  return o;
}

TEST(Reports, JsonRoundTripsCsvHasOneRowPerFileAndMergeSortsAndRefusesDuplicates) {
  const std::vector<FileOutcome> batch = {sample_outcome("a.wav", FileStatus::passed),
                                          sample_outcome("b,\"c\".wav", FileStatus::failed),
                                          sample_outcome("d.wav", FileStatus::error)};
  for (const FileOutcome& o : batch) {
    SCOPED_TRACE(o.input);
    const nlohmann::json j = to_json(o);
    EXPECT_EQ(to_json(outcome_from_json(nlohmann::json::parse(j.dump()))), j);
  }
  EXPECT_TRUE(to_json(batch[0])["report"]["loudness_range_lu"].is_null());
  EXPECT_TRUE(std::isinf(outcome_from_json(to_json(batch[0])).figures->loudness_range_lu));
  EXPECT_EQ(exit_status_of({batch[0]}), 0);
  EXPECT_EQ(exit_status_of({batch[0], batch[1]}), 1);
  EXPECT_EQ(exit_status_of(batch), 2);

  // CSV: header plus one record per file; quoted fields keep their commas.
  const std::string csv = report_csv(batch);
  std::size_t records = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    if (csv[i] == '"') quoted = !quoted;
    if (!quoted && csv.compare(i, 2, "\r\n") == 0) ++records;
  }
  EXPECT_EQ(records, 4u);
  EXPECT_NE(csv.find("\"b,\"\"c\"\".wav\""), std::string::npos);
  EXPECT_NE(csv.find(",-23.25,-23.00,,-2.50,"), std::string::npos);

  ScratchDir d;
  write_text_file(d.file("r.json"), report_json({batch[2], batch[0]}).dump());
  EXPECT_EQ(d.entries(), std::vector<std::string>{"r.json"});  // no partial file left
  const std::vector<FileOutcome> merged = merge_outcomes({read_report(d.file("r.json")), {batch[1]}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(report_json(merged), report_json({batch[0], batch[1], batch[2]}));
  EXPECT_THROW(merge_outcomes({{batch[0]}, {batch[0]}}), std::runtime_error);
  std::ofstream(d.file("bad.json")) << "{\"files\": [{\"status\": \"passed\"}]}";
  EXPECT_THROW(read_report(d.file("bad.json")), std::runtime_error);
}

TEST(Console, BarsClockAndQuietOutputWithoutATerminal) {
  EXPECT_EQ(progress_bar(0.5, 4), "[##--]");
  EXPECT_EQ(progress_bar(2.0, 2), "[##]");
  EXPECT_EQ(progress_bar(NAN, 2), "[--]");
  EXPECT_EQ(clock_text(65), "1:05");
  EXPECT_EQ(clock_text(3725), "1:02:05");
  EXPECT_EQ(clock_text(-1), "--:--");

  // Without a terminal: no bar and no cursor movement, one line per file;
  // with --json the JSON object goes to standard output.
  ScratchDir d;
  std::FILE* out = std::fopen(d.file("out").c_str(), "w+");
  std::FILE* err = std::fopen(d.file("err").c_str(), "w+");
  {
    BatchConsole console(2, false, true, out, err);
    console.file_progress(0, "a.wav", 0.5, "stage");
    console.file_done(0, sample_outcome("a.wav", FileStatus::passed), false);
    console.file_done(1, sample_outcome("d.wav", FileStatus::error), false);
    console.close();
  }
  std::fclose(out);
  std::fclose(err);
  const std::string out_text = quorlen::testing::read_file_bytes(d.file("out"));
  EXPECT_EQ(out_text.find('\x1b'), std::string::npos);
  std::istringstream lines(out_text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
    ++n;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(quorlen::testing::read_file_bytes(d.file("err")), "");
}

TEST(Sizing, JobsFollowCoresAndMemoryWithoutOversubscribing) {
  const unsigned long long gib = 1ull << 30;
  EXPECT_EQ(default_jobs(16, 64 * gib, false), 16 / CORES_PER_FILE);
  EXPECT_EQ(default_jobs(16, 3 * gib, false), 3u);
  EXPECT_EQ(default_jobs(16, 9 * gib, true), 2u);
  EXPECT_EQ(default_jobs(1, 0, false), 1u);
  EXPECT_EQ(default_jobs(16, 100, false), 1u);
  EXPECT_EQ(core_share_for(16, 4), 4u);
  EXPECT_EQ(core_share_for(2, 8), 1u);
  EXPECT_GT(available_memory_bytes(), 0u);
}

}  // namespace
}  // namespace quorlen::cli
