// The pure parts of quorlen-cli: the command line, the batch plan and its
// shards, the verdicts, and the report formats.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/batch_plan.h"
#include "cli/batch_runner.h"
#include "cli/cli_options.h"
#include "cli/file_outcome.h"
#include "cli/output_format.h"
#include "cli/qc_report.h"
#include "engine/loudness/delivery_rule.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quorlen::cli {
namespace {

using quorlen::testing::ScratchDir;

// The list holds what follows the program name, so its first element is the command itself.
CliOptions parse(std::initializer_list<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, AcceptsTheDocumentedForms) {
  // One long command line sets many options at once, mixing two inputs with the options, so a
  // value taken by the wrong option shows up in the checks below.
  CliOptions o = parse({"process", "a.wav",     "dir",      "-o",
                        "out",     "--rule",    "atsc_a85", "--target",
                        "-24",     "--ceiling", "-2",       "--nr",
                        "0.5",     "--comp",    "0.25",     "--eq",
                        "1",       "--jobs",    "3",        "--skip-existing",
                        "--shard", "2/3",       "--json",   "--report-csv",
                        "r.csv",   "--mp3"});
  EXPECT_EQ(o.command, Command::process);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.wav", "dir"}));
  EXPECT_EQ(o.output_dir, "out");
  EXPECT_EQ(o.rule, "atsc_a85");
  // The value "-24" starts with a dash and must still be taken as the figure for --target, not as
  // an option. The optional is dereferenced here because a target exists only when one was given.
  // Exact comparison of these doubles works because -24, -2, 0.5, 0.25 and 1 have exact binary
  // forms.
  EXPECT_EQ(*o.target_lufs, -24.0);
  EXPECT_EQ(*o.ceiling_dbtp, -2.0);
  EXPECT_EQ(o.nr_amount, 0.5);
  EXPECT_EQ(o.comp_amount, 0.25);
  EXPECT_EQ(o.eq_amount, 1.0);
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_TRUE(o.skip_existing && o.json_lines && o.mp3);
  // The shard index counts from 1: "2/3" is the second of three parts, which is why "0/3" and
  // "4/3" are refused in the next test.
  EXPECT_EQ(o.shard->index, 2);
  EXPECT_EQ(o.shard->count, 3);
  EXPECT_EQ(o.report_csv, "r.csv");

  // A manifest counts as input, so this line is accepted although it names no file; "process" with
  // neither is refused in the next test.
  o = parse({"process", "--manifest", "list.txt", "--chain", "loudnorm", "--suggest", "--channels", "keep"});
  EXPECT_TRUE(o.inputs.empty());
  EXPECT_EQ(o.manifest, "list.txt");
  EXPECT_EQ(o.chain, Chain::loudnorm);
  EXPECT_TRUE(o.suggest);
  // After "--" nothing is read as an option, which is the way to name a file that starts with a
  // dash.
  EXPECT_EQ(parse({"report", "--", "-odd-name.wav"}).inputs, std::vector<std::string>{"-odd-name.wav"});
  EXPECT_EQ(parse({"report", "x.wav", "--measure", "speech"}).measure, Measure::speech);
  for (const char* mode : {"keep", "mono", "left", "right", "dual_mono", "dual_centre"})
    EXPECT_EQ(parse({"process", "x.wav", "--channels", mode}).channels, mode);
  // An absent --measure stays empty instead of taking a default here, so that effective_rule can
  // tell "not given" from a replacement and keep the measure of the rule.
  EXPECT_FALSE(parse({"process", "x.wav"}).measure.has_value());
  // An empty command line asks for help and is not a UsageError, unlike "process" without an
  // input.
  EXPECT_EQ(parse({}).command, Command::help);
  EXPECT_EQ(parse({"--help"}).command, Command::help);
}

TEST(CommandLine, RefusesWhatItCannotDo) {
  // Each row should hold one fault and be acceptable otherwise. A row with a second fault would
  // still throw after the check it is meant for had gone. Several rows refuse a combination whose
  // options are fine apart, such as --target with --peak, or --suggest with --nr.
  const std::vector<std::vector<std::string>> bad = {
      {"convert", "a.wav"},                      // unknown command
      {"process"},                               // no input
      {"process", "a.wav", "--bogus"},           // unknown option
      {"process", "a.wav", "-o"},                // missing value
      {"process", "a.wav", "--rule", "r128"},    // unknown rule
      {"process", "a.wav", "--target", "loud"},  // not a number
      {"process", "a.wav", "--target", "0"},     // beyond -1 LUFS
      {"process", "a.wav", "--target", "nan"},   // not finite
      {"process", "a.wav", "--peak", "-30"},     // below -24 dB
      {"process", "a.wav", "--target", "-23", "--peak", "-1"},
      {"process", "a.wav", "--nr", "1.5"},  // amount beyond 1
      {"process", "a.wav", "--suggest", "--nr", "0.2"},
      {"process", "a.wav", "--jobs", "0"},
      {"process", "a.wav", "--jobs", "-2"},
      {"process", "a.wav", "--shard", "0/3"},
      {"process", "a.wav", "--shard", "4/3"},
      {"process", "a.wav", "--shard", "3"},
      {"process", "a.wav", "--channels", "surround"},
      {"process", "a.wav", "--chain", "loudnorm", "--target", "-16"},
      {"process", "a.wav", "--chain", "loudnorm", "--peak", "-1"},
      {"process", "a.wav", "--measure", "dialogue"},
      {"process", "a.wav", "--ceiling", "-12"},  // below what the chain delivers
      {"process", "a.wav", "--chain", "loudnorm", "--measure", "speech"},
      {"merge-reports"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    // Only UsageError satisfies this; another exception type, say from a failed number conversion,
    // fails the row.
    EXPECT_THROW(parse_command_line(args), UsageError);
  }
}

TEST(BatchPlan, ShardsCoverEveryFileExactlyOnceInNearEqualParts) {
  // Each value equals its position, so a lost, repeated or moved file is visible in the joined
  // result.
  std::vector<int> files(7);
  for (int i = 0; i < 7; ++i) files[i] = i;
  // N runs to 8, one more than the seven files, so the last round has to produce an empty shard
  // without failing. For N = 3 the sizes can only be two 2s and a 3.
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::vector<int> seen;
    // The starting values lie outside the possible sizes 0 to 7 on the side that lets the first
    // shard replace them; 99 must stay above the number of files.
    std::size_t smallest = 99, largest = 0;
    for (int k = 1; k <= n; ++k) {
      const std::vector<int> part = take_shard(files, Shard{k, n});
      seen.insert(seen.end(), part.begin(), part.end());
      smallest = std::min(smallest, part.size());
      largest = std::max(largest, part.size());
    }
    // Joining the shards in order of k must give back the original order, so each shard is a
    // contiguous run. Dealing files out in turn would fail: for N = 2 it would give 0, 2, 4, 6, 1,
    // 3, 5.
    EXPECT_EQ(seen, files);  // in order, each once
    EXPECT_LE(largest - smallest, 1u);
  }
}

TEST(BatchPlan, FindsMediaSortedMirrorsFoldersAndReadsManifests) {
  ScratchDir d;
  namespace fs = std::filesystem;
  fs::create_directories(d.path() + "/in/sub");
  // Every file holds just "x", so the plan has to be made from names and neighbouring files,
  // without decoding anything. The upper-case extension of a.MP4 checks that case does not matter.
  for (const char* name : {"in/b.wav", "in/a.MP4", "in/notes.txt", "in/.hidden.wav", "in/sub/c.flac",
                           "in/b_ebu_r128.wav", "in/b_ebu_r128.json", "in/sub/x_streaming.wav"})
    std::ofstream(d.path() + "/" + name) << "x";

  CliOptions o = parse({"process", d.path() + "/in", "-o", d.path() + "/out"});
  std::vector<PlannedFile> plan = plan_batch(o);
  // Not recursive: the sub-folder, the text, the hidden file and a file
  // delivered here before (a WAV with its report) are left.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].input, d.path() + "/in/a.MP4");
  // The output name is the input's stem, an underscore and the rule, here the default ebu_r128.
  // The extension becomes .wav whatever the input was, and the report shares the stem.
  EXPECT_EQ(plan[0].output_wav, d.path() + "/out/a_ebu_r128.wav");
  EXPECT_EQ(plan[0].report_path, d.path() + "/out/a_ebu_r128.json");
  EXPECT_EQ(plan[1].input, d.path() + "/in/b.wav");

  // The options are changed in place and planned again. The folder now yields a.MP4, b.wav,
  // sub/c.flac and sub/x_streaming.wav; b_ebu_r128.wav is still left out although the rule is now
  // streaming, so a delivery is recognised under another rule than the current one.
  o.recursive = true;
  o.rule = "streaming";
  plan = plan_batch(o);
  ASSERT_EQ(plan.size(), 4u);  // x_streaming.wav has no report beside it: an input like any other
  // The path below the input folder is kept below the output folder, so in/sub/c.flac goes to
  // out/sub.
  EXPECT_EQ(plan[2].output_wav, d.path() + "/out/sub/c_streaming.wav");
  EXPECT_EQ(plan[3].output_wav, d.path() + "/out/sub/x_streaming_streaming.wav");

  // Manifest lines are relative to the manifest; comments and blanks are
  // skipped; a file listed twice is taken once.
  std::ofstream(d.path() + "/list.txt") << "# archive\nin/sub/c.flac\n\nin/b.wav\r\n" << d.path() << "/in/b.wav\n";
  o = parse({"report", "--manifest", d.path() + "/list.txt"});
  plan = plan_batch(o);
  // Three entries give two files: "in/b.wav" followed by a carriage return and the same file
  // written with its full path count as one. The line ending must therefore be stripped before
  // paths are compared.
  ASSERT_EQ(plan.size(), 2u);
  // The plan is sorted by path and does not follow the manifest, which lists c.flac first.
  EXPECT_EQ(plan[0].input, d.path() + "/in/b.wav");
  EXPECT_EQ(plan[1].input, d.path() + "/in/sub/c.flac");
  // The report command delivers nothing, so its plan carries no output path.
  EXPECT_TRUE(plan[0].output_wav.empty());

  // Two inputs that would be delivered to one file, and a missing input.
  std::ofstream(d.path() + "/b.wav") << "x";
  // Both inputs have the stem b, so both would become b_ebu_r128.wav in the same folder and one
  // would overwrite the other. The whole batch is refused before any work starts.
  EXPECT_THROW(plan_batch(parse({"process", d.path() + "/b.wav", d.path() + "/in/b.wav", "-o", d.path()})), UsageError);
  EXPECT_THROW(plan_batch(parse({"process", d.path() + "/missing.wav"})), UsageError);
  EXPECT_THROW(plan_batch(parse({"process", "--manifest", d.path() + "/missing.txt"})), UsageError);
}

// Figures of a file: programme and speech loudness, true peak, maximum
// short-term loudness; the rest plausible.
LoudnessStats figures(double programme, double speech, double true_peak, double short_term) {
  // The values are matched to the members of LoudnessStats by position. Reordering its doubles
  // would still compile and silently shift the figures. Two values follow the arguments: a true
  // peak of -1.5 puts -1.7 after it, and a short-term value of -19.0 puts -17.5 before it.
  return {programme, speech, 6.0, true_peak, true_peak - 0.2, short_term + 1.5, short_term, 30.0};
}

TEST(Verdict, TheEnginesRulesJudgeWithTheCommandLinesReplacements) {
  // These figures pass ebu_r128: -23.4 is 0.4 LU from the target of -23.0, inside its ±0.5, and
  // -1.5 dBTP is below the ceiling of -1.0.
  const LoudnessStats f = figures(-23.4, -22.8, -1.5, -19.0);
  struct Case {
    const char* rule;
    std::optional<Measure> measure;  // --measure
    LoudnessStats figures;
    std::vector<std::string> failing;  // names of the failed checks
  };
  // Neighbouring rows differ in little, so that each pins down one cause. With a programme
  // loudness of -23.6, 0.6 LU off, ebu_r128 fails, but judged by speech at -22.8, 0.2 LU off, the
  // same figures pass. Speech of -INFINITY means not measurable: it fails when speech is judged
  // and is ignored when the programme is. A short-term maximum of -17.5 fails ebu_r128_s1 but not
  // ebu_r128.
  const std::vector<Case> cases = {
      {"ebu_r128", std::nullopt, f, {}},
      {"ebu_r128", std::nullopt, figures(-23.6, -22.8, -1.5, -19.0), {"programme_loudness"}},
      {"ebu_r128", Measure::speech, figures(-23.6, -22.8, -1.5, -19.0), {}},
      {"ebu_r128", Measure::speech, figures(-23.4, -22.8, -0.9, -19.0), {"true_peak"}},
      {"ebu_r128", Measure::speech, figures(-23.4, -INFINITY, -1.5, -19.0), {"speech_loudness"}},
      {"ebu_r128", Measure::programme, figures(-23.4, -INFINITY, -1.5, -19.0), {}},
      {"ebu_r128_s1", std::nullopt, figures(-23.4, -22.8, -1.5, -17.5), {"max_short_term"}},
      {"ebu_r128", std::nullopt, figures(-23.4, -22.8, -1.5, -17.5), {}},
      {"atsc_a85", std::nullopt, figures(-23.4, -22.8, -2.5, -19.0), {}},
      {"atsc_a85", std::nullopt, f, {"true_peak"}},
      // Streaming judges the programme loudness, whatever the speech reads.
      {"streaming", std::nullopt, figures(-16.8, -15.1, -1.5, -12.0), {}},
      {"streaming", std::nullopt, figures(-17.3, -16.0, -1.5, -12.0), {"programme_loudness"}},
      {"streaming", Measure::speech, figures(-17.3, -16.0, -1.5, -12.0), {}},
      {"streaming", std::nullopt, f, {"programme_loudness"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + (!c.measure ? "" : c.measure == Measure::speech ? " speech" : " programme"));
    CliOptions o = parse({"report", "a.wav", "--rule", c.rule});
    // Set directly and not through --measure, so that an empty value leaves the choice to the
    // rule.
    o.measure = c.measure;
    const QcVerdict v = judge_delivery(c.figures, effective_rule(o));
    std::vector<std::string> failing;
    for (const QcCheck& check : v.checks)
      if (!check.passed) failing.push_back(check.name);
    // The names are compared in the order of the verdict's checks, so a row with several failures
    // would have to list them in that order.
    EXPECT_EQ(failing, c.failing);
    EXPECT_EQ(v.passed, c.failing.empty());
    EXPECT_EQ(failure_texts(v).size(), c.failing.size());
  }

  // Without replacements a batch applies the engine's rule as it stands,
  // and names it to the engine.
  EXPECT_EQ(rule_names(), delivery_rule_names());
  for (const std::string& name : delivery_rule_names()) {
    SCOPED_TRACE(name);
    const DeliveryRule engine_rule = *find_delivery_rule(name);
    const DeliveryRule r = effective_rule(parse({"process", "a.wav", "--rule", name}));
    EXPECT_EQ(r.name, engine_rule.name);
    EXPECT_EQ(r.measure, engine_rule.measure);
    EXPECT_EQ(r.target_lufs, engine_rule.target_lufs);
    EXPECT_EQ(r.tolerance_lu, engine_rule.tolerance_lu);
    EXPECT_EQ(r.max_true_peak_dbtp, engine_rule.max_true_peak_dbtp);
    EXPECT_EQ(r.max_short_term_lufs, engine_rule.max_short_term_lufs);
    EXPECT_EQ(unchanged_rule(parse({"process", "a.wav", "--rule", name})), name);
    // Asking for the measure that the rule already uses is no replacement, so the name is still
    // returned.
    EXPECT_EQ(unchanged_rule(parse({"process", "a.wav", "--rule", name, "--measure", "programme"})), name);
    EXPECT_NE(usage_text().find("  " + name), std::string::npos);
  }
  EXPECT_EQ(effective_rule(parse({"process", "a.wav", "--rule", "streaming"})).measure, MEASURE_PROGRAMME);

  // A --target and a --ceiling replace the rule's figures; the rule keeps
  // its tolerance and its name, but is no longer the engine's as it stands.
  const CliOptions replaced = parse({"process", "a.wav", "--rule", "atsc_a85", "--target", "-16", "--ceiling", "-3"});
  const DeliveryRule r = effective_rule(replaced);
  EXPECT_EQ(r.name, "atsc_a85");
  EXPECT_EQ(*r.target_lufs, -16.0);
  EXPECT_EQ(*r.max_true_peak_dbtp, -3.0);
  EXPECT_EQ(r.tolerance_lu, 2.0);
  EXPECT_EQ(r.measure, MEASURE_PROGRAMME);
  // An empty result means the engine cannot be given the rule by name alone, since its figures
  // have been replaced.
  EXPECT_FALSE(unchanged_rule(replaced));
  EXPECT_FALSE(unchanged_rule(parse({"process", "a.wav", "--rule", "streaming", "--measure", "speech"})));
  // A peak delivery is judged by its true peak alone.
  const DeliveryRule peak = effective_rule(parse({"process", "a.wav", "--peak", "-3"}));
  EXPECT_FALSE(peak.target_lufs);
  EXPECT_EQ(*peak.max_true_peak_dbtp, -3.0);
  // Without a target no loudness check is made, so -40.0 LUFS passes with a peak of -3.1 under the
  // limit of -3.0. The next line has an ordinary loudness and fails because -2.9 is above that
  // limit.
  EXPECT_TRUE(judge_delivery(figures(-40.0, -40.0, -3.1, -35.0), peak).passed);
  EXPECT_FALSE(judge_delivery(figures(-23.0, -23.0, -2.9, -20.0), peak).passed);
  const CliOptions two_pass = parse({"process", "a.wav", "--chain", "loudnorm", "--rule", "atsc_a85"});
  // The loudnorm chain is judged against -23.0 by programme loudness even with atsc_a85 named, so
  // the result is not the engine's rule and unchanged_rule returns nothing.
  EXPECT_EQ(*effective_rule(two_pass).target_lufs, -23.0);
  EXPECT_EQ(effective_rule(two_pass).measure, MEASURE_PROGRAMME);
  EXPECT_FALSE(unchanged_rule(two_pass));

  // The sentences of the failed checks.
  const QcVerdict failed = judge_delivery(figures(-INFINITY, -INFINITY, -0.5, -20.0), *find_delivery_rule("ebu_r128"));
  // An infinite loudness must be worded as not measurable instead of being printed as a number.
  // The peak fails because -0.5 is above -1.0.
  EXPECT_EQ(failure_texts(failed),
            (std::vector<std::string>{"programme loudness not measurable (limit -23.0 ±0.5 LUFS)",
                                      "true peak -0.5 dBTP (limit ≤ -1.0 dBTP)"}));
}

// Builds an outcome with the fields its status would have. An error returns early with only input,
// status, rule and message, leaving output, figures and verdict empty, so the reports are also
// tested on missing parts. The message holds quotes, a colon and a comma, which JSON and CSV must
// escape.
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
  MeterReading f;
  f.stats = figures(-23.25, -23.0, -2.5, -25.0);
  f.stats.loudness_range_lu = -INFINITY;
  f.stats.duration_s = 4.5;
  f.frame_rate = 48000;
  f.channels = 2;
  o.figures = f;
  // The verdict is computed, not written by hand. The figures stay the same and the rule decides:
  // -23.25 is within 0.5 LU of -23.0 and passes ebu_r128, but fails streaming, which makes the
  // verdict agree with the status.
  o.verdict = judge_delivery(f.stats, *find_delivery_rule(status == FileStatus::failed ? "streaming" : "ebu_r128"));
  o.failures = failure_texts(*o.verdict);
  return o;
}

TEST(Reports, JsonRoundTripsCsvHasOneRowPerFileAndMergeSortsAndRefusesDuplicates) {
  const std::vector<FileOutcome> batch = {sample_outcome("a.wav", FileStatus::passed),
                                          sample_outcome("b,\"c\".wav", FileStatus::failed),
                                          sample_outcome("d.wav", FileStatus::error)};
  for (const FileOutcome& o : batch) {
    SCOPED_TRACE(o.input);
    const nlohmann::json j = to_json(o);
    // The outcome goes through text and back, and the two JSON forms are compared, so a field lost
    // when reading shows up as a difference.
    EXPECT_EQ(to_json(outcome_from_json(nlohmann::json::parse(j.dump()))), j);
  }
  // JSON has no infinity, so an unmeasurable figure is written as null and must be read back as
  // infinite, not as zero.
  EXPECT_TRUE(to_json(batch[0])["report"]["loudness_range_lu"].is_null());
  EXPECT_TRUE(std::isinf(outcome_from_json(to_json(batch[0])).figures->stats.loudness_range_lu));
  EXPECT_EQ(to_json(batch[1])["verdict"]["checks"][0]["name"], "programme_loudness");
  EXPECT_FALSE(to_json(batch[1])["verdict"]["passed"].get<bool>());
  // The worst file decides the exit status: 0 when all passed, 1 when a verdict failed, 2 when a
  // file had an error, even beside failed ones.
  EXPECT_EQ(exit_status_of({batch[0]}), 0);
  EXPECT_EQ(exit_status_of({batch[0], batch[1]}), 1);
  EXPECT_EQ(exit_status_of(batch), 2);

  // CSV: header plus one record per file; quoted fields keep their commas.
  const std::string csv = report_csv(batch);
  std::size_t records = 0;
  bool quoted = false;
  // A line end counts only outside quotes. A doubled quote inside a field flips the flag twice and
  // leaves it as it was, so b,"c".wav does not upset the count.
  for (std::size_t i = 0; i < csv.size(); ++i) {
    if (csv[i] == '"') quoted = !quoted;
    if (!quoted && csv.compare(i, 2, "\r\n") == 0) ++records;
  }
  EXPECT_EQ(records, 4u);
  EXPECT_NE(csv.find("\"b,\"\"c\"\".wav\""), std::string::npos);
  // Loudness figures carry two decimals, and the empty field between two commas is the infinite
  // loudness range.
  EXPECT_NE(csv.find(",-23.25,-23.00,,-2.50,"), std::string::npos);

  ScratchDir d;
  write_text_file(d.file("r.json"), report_json({batch[2], batch[0]}).dump());
  EXPECT_EQ(d.entries(), std::set<std::string>{"r.json"});  // no partial file left
  // The report on disk lists d.wav before a.wav, and b comes from a second list, so the order a,
  // b, d checked below can only come from sorting in the merge.
  const std::vector<FileOutcome> merged = merge_outcomes({read_report(d.file("r.json")), {batch[1]}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(report_json(merged), report_json({batch[0], batch[1], batch[2]}));
  // One input in two reports is refused, not silently counted twice or dropped.
  EXPECT_THROW(merge_outcomes({{batch[0]}, {batch[0]}}), std::runtime_error);
  // This is valid JSON, but its entry names no input. The expected type is std::runtime_error,
  // from which the exceptions of nlohmann::json do not derive, so one of those escaping would fail
  // the test.
  std::ofstream(d.file("bad.json")) << "{\"files\": [{\"status\": \"passed\"}]}";
  EXPECT_THROW(read_report(d.file("bad.json")), std::runtime_error);
}

TEST(Console, BarsClockAndQuietOutputWithoutATerminal) {
  // Half of four cells gives two marks. A share above 1 is held at a full bar, and NaN gives an
  // empty one.
  EXPECT_EQ(progress_bar(0.5, 4), "[##--]");
  EXPECT_EQ(progress_bar(2.0, 2), "[##]");
  EXPECT_EQ(progress_bar(NAN, 2), "[--]");
  EXPECT_EQ(clock_text(65), "1:05");
  // 3725 seconds are 3600 + 2 × 60 + 5. Minutes are padded to two digits only when hours are
  // shown, and a negative time reads as unknown.
  EXPECT_EQ(clock_text(3725), "1:02:05");
  EXPECT_EQ(clock_text(-1), "--:--");

  // Without a terminal: no bar and no cursor movement, one line per file;
  // with --json the JSON object goes to standard output.
  ScratchDir d;
  // Ordinary files take the place of the two streams, so the console finds no terminal and the
  // output can be read back afterwards.
  std::FILE* out = std::fopen(d.file("out").c_str(), "w+");
  std::FILE* err = std::fopen(d.file("err").c_str(), "w+");
  {
    // The inner block ends the console's life before the files it writes to are closed.
    BatchConsole console(2, false, true, out, err);
    console.file_progress(0, "a.wav", 0.5, "stage");
    console.file_done(0, sample_outcome("a.wav", FileStatus::passed), false);
    console.file_done(1, sample_outcome("d.wav", FileStatus::error), false);
    console.close();
  }
  // Closing flushes the buffered output; reading the files before this could find them incomplete.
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
  // Two finished files give two lines, so the progress call has added nothing, and the failed file
  // is reported as JSON like the other.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(quorlen::testing::read_file_bytes(d.file("err")), "");
}

TEST(Sizing, JobsFollowCoresAndMemoryWithoutOversubscribing) {
  const unsigned long long gib = 1ull << 30;
  EXPECT_EQ(default_jobs(16, 64 * gib, false), 16 / CORES_PER_FILE);
  // Here memory is the limit: 3 GiB allow three jobs, which also needs 16 / CORES_PER_FILE to be
  // at least 3. With the last argument true a job is reckoned to need far more, so 9 GiB allow
  // only two.
  EXPECT_EQ(default_jobs(16, 3 * gib, false), 3u);
  EXPECT_EQ(default_jobs(16, 9 * gib, true), 2u);
  // One job is the least, even when memory is given as 0 or as 100 bytes, so a batch can always
  // proceed.
  EXPECT_EQ(default_jobs(1, 0, false), 1u);
  EXPECT_EQ(default_jobs(16, 100, false), 1u);
  EXPECT_EQ(core_share_for(16, 4), 4u);
  // Whole-number division of 2 cores by 8 jobs would give 0; the share is raised to 1.
  EXPECT_EQ(core_share_for(2, 8), 1u);
  // This asks the real machine, so only a figure above zero can be expected.
  EXPECT_GT(available_memory_bytes(), 0u);
}

}  // namespace
}  // namespace quorlen::cli
