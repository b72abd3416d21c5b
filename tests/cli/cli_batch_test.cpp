// quorlen-cli on real recordings: the executable run as a child process on
// speech made with espeak-ng, a video made with ffmpeg, and a file that is
// not media at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "engine/base/process_runner.h"
#include "engine/loudness/bwf.h"
#include "engine/loudness/delivery_rule.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/quorlen.h"
#include "support/ebur128_reference.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/wav_bytes.h"

namespace quorlen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Indexes the objects by the text of one field, so two batches can be compared without regard to
// order. An object lacking the field throws from at(), and of two objects with the same value the
// later one stays, which is why callers check the number of objects as well.
std::map<std::string, json> by_key(const std::vector<json>& objects, const char* key) {
  std::map<std::string, json> out;
  for (const json& j : objects) out[j.at(key).get<std::string>()] = j;
  return out;
}

// Every entry below `dir` whose name starts with '.' (partial and
// intermediate files) or that the engine names as an intermediate.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator throws when `dir` does not exist, so a caller whose run may have created no
  // folder has to test for it first. Subfolders are searched too.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' || name.find(".part") != std::string::npos || name.find(".staged") != std::string::npos ||
        name.find(".prenorm") != std::string::npos || name.find(".dsp") != std::string::npos)
      out.push_back(e.path().string());
  }
  return out;
}

// Describes the first audio stream of a file. ffprobe writes sample_rate as text and channels as a
// number, hence the tests compare with "48000" but with 1. A file without an audio stream makes
// at(0) throw.
json probe_stream(const std::string& path) {
  const ProcessOutput p = run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=sample_rate,channels,codec_name", "-of", "json", path});
  return json::parse(p.out).at("streams").at(0);
}

// The bytes of a WAV file with the origination date and time of its `bext`
// chunk (if it has one) blanked: they record when the file was made.
std::string without_origination_time(std::string wav) {
  // In a `bext` chunk the date follows the description (256 bytes), the originator (32) and its
  // reference (32): 256 + 32 + 32 = 320. Date (10) and time (8) then end at 338.
  constexpr std::size_t DATE_AT = 320, TIME_END = 338;  // within the chunk's data
  const std::optional<std::size_t> at = find_chunk(wav, "bext");
  // The 8 bytes are the chunk's id and size, which stand before its data. A chunk too short to
  // hold both fields leaves the bytes unchanged, so std::fill stays inside the string. `wav` is a
  // copy, and the caller's bytes are not touched.
  if (at && *at + 8 + TIME_END <= wav.size())
    std::fill(wav.begin() + static_cast<std::ptrdiff_t>(*at + 8 + DATE_AT),
              wav.begin() + static_cast<std::ptrdiff_t>(*at + 8 + TIME_END), '\0');
  return wav;
}

// Two folders with different lifetimes: root_ holds the recordings, made once and shared by the
// tests, while scratch_ belongs to one test and takes what that test writes. Tests must not write
// into root_, because a later test counts the files in its folders; one that needs another mix
// copies a clip into scratch_.
class CliBatch : public ::testing::Test {
 protected:
  // Made once for the suite: a folder with a 44.1 kHz mono clip, a 48 kHz
  // stereo clip and a video; a folder of three longer clips; seven short
  // clips for the shards.
  static void SetUpTestSuite() {
    root_ = new ScratchDir();
    const std::string three = root_->file("three");
    fs::create_directories(three);
    SpeechRecipe mono;
    mono.frame_rate = 44100;
    mono.seconds = 4.0;
    write_speech_wav(three + "/mono44.wav", mono, root_->path());
    SpeechRecipe stereo;
    stereo.channels = 2;
    stereo.seconds = 4.0;
    stereo.seed = 2;
    write_speech_wav(three + "/stereo48.wav", stereo, root_->path());
    SpeechRecipe voice;
    voice.seconds = 4.0;
    voice.seed = 3;
    // The sound track goes beside the `three` folder, not into it: a fourth recording there would
    // break the tests that expect three results.
    write_speech_wav(root_->file("video_sound.wav"), voice, root_->path());
    // The picture is a plain colour of 4 seconds at 25 frames per second, matching the 4 seconds
    // of speech; -shortest ends the file with the shorter of the two.
    run_process({"ffmpeg", "-y", "-f", "lavfi", "-i", "color=c=navy:s=160x120:r=25:d=4", "-i",
                 root_->file("video_sound.wav"), "-shortest", "-c:v", "libx264", "-c:a", "aac", three + "/video.mp4"});

    const std::string longer = root_->file("longer");
    fs::create_directories(longer);
    // Twelve seconds a clip give the interruption test time to send its signal while take1 is
    // still being processed. Shorter clips would make that test depend on the speed of the
    // machine.
    for (int i = 0; i < 3; ++i) {
      SpeechRecipe s;
      s.seconds = 12.0;
      s.seed = 10 + static_cast<unsigned>(i);
      write_speech_wav(longer + "/take" + std::to_string(i) + ".wav", s, root_->path());
    }
    const std::string seven = root_->file("seven");
    fs::create_directories(seven);
    // Seven files cannot be divided evenly between two or three shards, so the shard test also
    // meets shards of unequal size.
    for (int i = 0; i < 7; ++i) {
      SpeechRecipe s;
      s.frame_rate = 16000;
      s.seconds = 2.5;
      s.seed = 20 + static_cast<unsigned>(i);
      write_speech_wav(seven + "/clip" + std::to_string(i) + ".wav", s, root_->path());
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static std::string three() { return root_->file("three"); }
  ScratchDir scratch_;
  static ScratchDir* root_;
};
ScratchDir* CliBatch::root_ = nullptr;

// Follows a delivery through separate readings: ffprobe for the format, the `bext` chunk for the
// stored figures, the JSON file beside the output, and a second run of the executable that
// measures the delivered files afresh.
TEST_F(CliBatch, ProcessDeliversAFolderAndTheReportsEqualTheMeterReadingOfTheOutputs) {
  const std::string out = scratch_.file("out");
  const CliResult r = run_cli({"process", three(), "-o", out, "--json", "--report-csv", scratch_.file("r.csv"),
                               "--report-json", scratch_.file("r.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  // Not a terminal: no progress display, no cursor movement.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("files ["), std::string::npos) << r.err;

  // Without --channels the channel count of the input is expected to be kept. The video's sound
  // was made from a recipe with the default channel count, here one.
  const std::map<std::string, int> channels = {{"mono44", 1}, {"stereo48", 2}, {"video", 1}};
  std::vector<std::string> outputs;
  for (const json& j : lines) {
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["status"], "passed");
    // The output name is the input's stem plus the rule's name: mono44.wav becomes
    // mono44_ebu_r128.wav. No --rule is given, so this also pins ebu_r128 as the default rule.
    const std::string stem = fs::path(j["input"].get<std::string>()).stem().string();
    const std::string output = out + "/" + stem + "_ebu_r128.wav";
    EXPECT_EQ(j["output"], output);
    const json s = probe_stream(output);
    EXPECT_EQ(s["codec_name"], "pcm_s24le");
    // One of the inputs has 44100 Hz, so this holds for it only when the chain has resampled it.
    EXPECT_EQ(s["sample_rate"], "48000");
    EXPECT_EQ(s["channels"], channels.at(stem));
    // The per-file report beside the output holds the same outcome.
    EXPECT_EQ(json::parse(read_file_bytes(out + "/" + stem + "_ebu_r128.json")), j);
    // A Broadcast WAV file: its loudness chunk names the input and the rule
    // and holds the reported figures.
    const std::optional<BextFields> bext = read_bext_chunk(output);
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(bext->description, fs::path(j["input"].get<std::string>()).filename().string() + "; rule ebu_r128");
    const json& figures = j["report"];
    // The chunk stores loudness as whole hundredths, -23.0 LUFS as -2300, while the report carries
    // doubles. Converting both sides to the stored word keeps digits that the chunk cannot hold
    // from failing the comparison.
    EXPECT_EQ(bext_loudness_word(bext->loudness_value), bext_loudness_word(figures["integrated_lufs"].get<double>()));
    EXPECT_EQ(bext_loudness_word(bext->loudness_range), bext_loudness_word(figures["loudness_range_lu"].get<double>()));
    EXPECT_EQ(bext_loudness_word(bext->max_true_peak_level),
              bext_loudness_word(figures["true_peak_dbtp"].get<double>()));
    EXPECT_EQ(bext_loudness_word(bext->max_short_term_loudness),
              bext_loudness_word(figures["max_short_term_lufs"].get<double>()));
    outputs.push_back(output);
  }
  EXPECT_TRUE(leftovers(out).empty());

  // `report` of the delivered files reads what `process` reported.
  std::vector<std::string> args = {"report", "--json"};
  args.insert(args.end(), outputs.begin(), outputs.end());
  const CliResult measured = run_cli(args);
  ASSERT_EQ(measured.status, 0) << measured.err;
  // The files that `process` wrote are the inputs of `report`, so its results are looked up by the
  // output path of the first run.
  const auto reports = by_key(json_lines(measured.out), "input");
  for (const json& j : lines) {
    SCOPED_TRACE(j["output"].get<std::string>());
    const json& m = reports.at(j["output"].get<std::string>());
    // Exact equality is intended: the figures `process` reports have to be those of the finished
    // file, as read again from disk, and not an estimate made before it was written.
    EXPECT_EQ(m["report"], j["report"]);
    EXPECT_NEAR(m["report"]["integrated_lufs"].get<double>(), -23.0, 0.5);
    EXPECT_LE(m["report"]["true_peak_dbtp"].get<double>(), -1.0);
  }

  // The batch reports: the CSV has a header and one row per file, the JSON
  // report the three outcomes in input order.
  const std::string csv = read_file_bytes(scratch_.file("r.csv"));
  // Counting line ends gives 1 header + 3 rows = 4, which also requires the last row to end with
  // one.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
  const json batch = json::parse(read_file_bytes(scratch_.file("r.json")));
  ASSERT_EQ(batch["files"].size(), 3u);
  EXPECT_LT(batch["files"][0]["input"].get<std::string>(), batch["files"][1]["input"].get<std::string>());
  EXPECT_EQ(by_key(batch["files"].get<std::vector<json>>(), "input"), by_key(lines, "input"));
}

TEST_F(CliBatch, ExitStatusSaysWhetherEveryFilePassedFailedItsRuleOrCouldNotBeProcessed) {
  const std::string mixed = scratch_.file("mixed");
  fs::create_directories(mixed);
  fs::copy_file(three() + "/mono44.wav", mixed + "/good.wav");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // executable reads the folder.
  std::ofstream(mixed + "/broken.wav") << "this is not audio";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> statuses;  // stem -> status
  };
  // The cases separate status 1, a file that was measured but misses its rule, from status 2, a
  // file that could not be processed. In the mixed folder one error gives 2 although the other
  // file passes. The first case fails because -3 LUFS cannot be reached by speech whose peaks are
  // held at -1 dBTP.
  const std::vector<Case> cases = {
      // A target beyond what the rule's -1 dBTP ceiling lets through.
      {"target beyond the ceiling", {"process", three() + "/mono44.wav", "--target", "-3"}, 1, {{"mono44", "failed"}}},
      {"undecodable file", {"process", mixed}, 2, {{"good", "passed"}, {"broken", "error"}}},
      {"report of a good file", {"report", three() + "/mono44.wav", "--rule", "streaming"}, 1, {{"mono44", "failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position of the case in the vector names its folder (out-0, out-1, out-2), so no case
    // sees another's files. This needs `c` to be a reference into `cases`; a copy would make the
    // subtraction meaningless.
    const std::string out = scratch_.file("out-" + std::to_string(&c - cases.data()));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "--json"});
    const CliResult r = run_cli(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto outcomes = json_lines(r.out);
    ASSERT_EQ(outcomes.size(), c.statuses.size());
    for (const json& j : outcomes) {
      const std::string stem = fs::path(j["input"].get<std::string>()).stem().string();
      EXPECT_EQ(j["status"], c.statuses.at(stem)) << j.dump();
      // A file that misses its rule is still delivered; an error leaves no output, and `report`
      // writes no audio. So mono44 at target -3 must exist, while broken.wav must have no
      // counterpart.
      const bool delivered = c.args[0] == "process" && j["status"] != "error";
      EXPECT_EQ(fs::exists(out + "/" + stem + "_ebu_r128.wav"), delivered) << stem;
      if (j["status"] == "error") {
        EXPECT_NE(j["error"].get<std::string>().find("broken.wav"), std::string::npos) << j.dump();
      }
      if (j["status"] == "failed") {
        EXPECT_FALSE(j["failures"].empty());
      }
    }
    // The `report` case may leave no folder, and leftovers() would throw on a missing one.
    if (fs::exists(out)) {
      EXPECT_TRUE(leftovers(out).empty());
    }
  }

  // A wrong command line is refused before anything is done.
  const CliResult usage = run_cli({"process", three(), "--channels", "surround", "-o", scratch_.file("never")});
  // Status 2 also stands for an undecodable file, so the message and the absent folder are what
  // show that the command line itself was refused.
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--channels takes keep, mono"), std::string::npos) << usage.err;
  EXPECT_FALSE(fs::exists(scratch_.file("never")));
}

// The number of jobs may change the order of the work but not its result. Origination times are
// blanked first, since the two runs happen at different moments and would differ there.
TEST_F(CliBatch, OneJobAndFourJobsDeliverTheSameBytes) {
  const CliResult one = run_cli({"process", three(), "-o", scratch_.file("j1"), "--jobs", "1", "--mp3"});
  const CliResult four = run_cli({"process", three(), "-o", scratch_.file("j4"), "--jobs", "4", "--mp3"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(four.status, 0) << four.err;
  std::size_t compared = 0;
  for (const auto& e : fs::directory_iterator(scratch_.file("j1"))) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    if (e.path().extension() == ".json") continue;  // names its own folder
    const std::string other = scratch_.file("j4") + "/" + name;
    if (e.path().extension() == ".wav") {
      // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print the whole contents
      // of both audio files on a failure.
      EXPECT_TRUE(without_origination_time(read_file_bytes(e.path())) ==
                  without_origination_time(read_file_bytes(other)));
    } else {
      EXPECT_TRUE(read_file_bytes(e.path()) == read_file_bytes(other));
    }
    ++compared;
  }
  // The count keeps the loop from passing without having compared anything, for instance if the
  // run had written no MP3 files.
  EXPECT_EQ(compared, 6u);  // three WAV and three MP3 files
}

TEST_F(CliBatch, AnInterruptedBatchLeavesNoPartialFileAndResumesWithoutRedoingFinishedFiles) {
  const std::string out = scratch_.file("out");
  {
    // With one job the clips are processed one after another, so once the first has finished the
    // second is in work and the third has not begun. The assertions on take0 and take1 rest on
    // this order.
    CliProcess run({cli_path(), "process", root_->file("longer"), "-o", out, "--jobs", "1"});
    // The check mark on the error stream tells that a file is finished. Waiting for it, instead of
    // for a fixed time, places the signal between the end of take0 and the end of take1.
    ASSERT_TRUE(run.wait_for_err("✅ ")) << "the first file never finished";
    run.signal(SIGINT);  // while the second file is processed
    const CliResult r = run.finish();
    // 130 is the shell's convention for a process ended by a signal: 128 plus 2, the number of
    // SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("Interrupted: 1 of 3"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(leftovers(out).empty());
  EXPECT_TRUE(fs::exists(out + "/take0_ebu_r128.wav"));
  EXPECT_TRUE(fs::exists(out + "/take0_ebu_r128.json"));
  EXPECT_FALSE(fs::exists(out + "/take1_ebu_r128.wav"));
  struct stat first {};
  ASSERT_EQ(::stat((out + "/take0_ebu_r128.wav").c_str(), &first), 0);

  const CliResult resumed = run_cli({"process", root_->file("longer"), "-o", out, "--jobs", "1", "--skip-existing",
                                     "--report-json", scratch_.file("r.json")});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("take0.wav → " + out + "/take0_ebu_r128.wav (already delivered)"), std::string::npos)
      << resumed.err;
  struct stat again {};
  ASSERT_EQ(::stat((out + "/take0_ebu_r128.wav").c_str(), &again), 0);
  // A file replaced by a rename would have another inode, and one rewritten in place another
  // modification time. Checking both, down to the nanoseconds, shows that take0 was left alone.
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(out + "/take" + std::to_string(i) + "_ebu_r128.wav")) << i;
  EXPECT_TRUE(leftovers(out).empty());
  // The resumed batch's report covers every file, the finished one too.
  EXPECT_EQ(json::parse(read_file_bytes(scratch_.file("r.json")))["files"].size(), 3u);

  // Other settings are not "already delivered".
  const CliResult changed =
      run_cli({"process", root_->file("longer") + "/take0.wav", "-o", out, "--skip-existing", "--nr", "0.5"});
  // take0 has been delivered under this same name, but with other settings; --nr 0.5 must
  // therefore have it processed again despite --skip-existing.
  EXPECT_EQ(changed.err.find("already delivered"), std::string::npos) << changed.err;
}

// Each case runs the same stereo clip with one set of options and checks a trace that those
// options leave in the result: a figure, a field of the settings or the format of the output.
TEST_F(CliBatch, ChainOptionsReachTheEngine) {
  const std::string file = three() + "/stereo48.wav";
  struct Case {
    std::vector<std::string> args;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {{"--peak", "-6"},
       [](const json& j) {
         EXPECT_LE(j["report"]["true_peak_dbtp"].get<double>(), -6.0 + 0.05);
         // The lower bound shows that the limit was applied rather than undershot: the peak has to
         // lie above -7 and at most at -5.95 dBTP.
         EXPECT_GT(j["report"]["true_peak_dbtp"].get<double>(), -7.0);
         EXPECT_EQ(j["status"], "passed");
       }},
      {{"--measure", "speech", "--target", "-20", "--ceiling", "-3"},
       [](const json& j) {
         EXPECT_NEAR(j["report"]["speech_lufs"].get<double>(), -20.0, 0.5);
         EXPECT_LE(j["report"]["true_peak_dbtp"].get<double>(), -3.0 + 0.05);
       }},
      {{"--chain", "loudnorm"},
       [](const json& j) {
         EXPECT_EQ(j["settings"]["chain"], "loudnorm");
         EXPECT_NEAR(j["report"]["integrated_lufs"].get<double>(), -23.0, 1.0);
       }},
      {{"--suggest"},
       [&](const json& j) {
         // The engine analyses the same file inside the test process. Exact equality also requires
         // the JSON text to carry enough digits for each double to be read back unchanged.
         const VoiceSuggestions s = Quorlen().analyze_voice(file);
         EXPECT_EQ(j["analysis"]["nr_amount"].get<double>(), s.nr_amount);
         EXPECT_EQ(j["analysis"]["comp_amount"].get<double>(), s.comp_amount);
         EXPECT_TRUE(j["settings"]["suggest"].get<bool>());
       }},
      {{"--channels", "mono"},
       [](const json& j) {
         EXPECT_EQ(probe_stream(j["output"].get<std::string>())["channels"], 1);
         EXPECT_EQ(j["settings"]["channels"], "mono");
         EXPECT_EQ(j["report"]["channels"], 1);
       }},
      // The two-pass chain reads a reduced copy; the chunk still names the
      // input.
      {{"--chain", "loudnorm", "--channels", "left"},
       [](const json& j) {
         const std::string output = j["output"].get<std::string>();
         EXPECT_EQ(probe_stream(output)["channels"], 1);
         EXPECT_NEAR(j["report"]["integrated_lufs"].get<double>(), -23.0, 1.0);
         // rfind with position 0 is a test for a prefix: the description has to begin with the
         // input's own name, not with that of an intermediate copy.
         EXPECT_EQ(read_bext_chunk(output)->description.rfind("stereo48.wav; ", 0), 0u)
             << read_bext_chunk(output)->description;
       }},
      {{"--rule", "atsc_a85"},
       [](const json& j) {
         // "_atsc_a85.wav" has 13 characters, so the last 13 of the output path are compared.
         EXPECT_EQ(j["output"].get<std::string>().substr(j["output"].get<std::string>().size() - 13), "_atsc_a85.wav");
         EXPECT_NEAR(j["report"]["integrated_lufs"].get<double>(), -24.0, 1.0);
         EXPECT_LE(j["report"]["true_peak_dbtp"].get<double>(), -2.0);
       }},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a;
    // The joined options serve as the trace and as the folder name, for instance out--peak-6,
    // which keeps the cases from writing into one folder.
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"process", file, "-o", scratch_.file("out" + name), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run_cli(args);
    // Some options lead away from the default rule's target, so a delivered file may pass or miss
    // it. A case that cares about the verdict checks the status itself; 2 would mean that nothing
    // was delivered.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    ASSERT_TRUE(lines[0].contains("report")) << lines[0].dump();
    EXPECT_EQ(probe_stream(lines[0]["output"].get<std::string>())["sample_rate"], "48000");
    c.check(lines[0]);
  }
}

// Speech with two-second pauses of steady noise (espeak-ng and sox): the
// noise counts in the programme loudness, not in the speech loudness.
std::string write_noisy_pauses(const ScratchDir& dir) {
  std::vector<std::string> parts;
  const std::string noise = dir.file("noise.wav");
  // sox joins files only when their rate and channel count agree, so the noise is made as 22050 Hz
  // mono, the format espeak-ng writes.
  run_process({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", noise, "synth", "2.0", "whitenoise", "vol", "0.05"});
  parts.push_back(noise);
  // The result is noise, phrase, noise, phrase, noise, phrase, noise: four stretches of two
  // seconds, 8 seconds of noise around three phrases.
  for (int i = 0; i < 3; ++i) {
    const std::string phrase = dir.file("phrase" + std::to_string(i) + ".wav");
    run_process({"espeak-ng", "-s", "160", "-w", phrase, speech_phrases()[static_cast<std::size_t>(i)]});
    parts.insert(parts.end(), {phrase, noise});
  }
  std::vector<std::string> sox = {"sox"};
  sox.insert(sox.end(), parts.begin(), parts.end());
  sox.push_back(dir.file("pauses.wav"));
  run_process(sox);
  return dir.file("pauses.wav");
}

// Aiming at speech loudness and judging by programme loudness are different things. One recording
// is delivered both ways, then `report` and the engine judge each output by the rule alone and
// must agree.
TEST_F(CliBatch, StreamingIsJudgedOnTheProgrammeLoudnessAsTheEngineJudgesIt) {
  const std::string input = write_noisy_pauses(scratch_);
  const Quorlen engine;
  const DeliveryRule streaming = *find_delivery_rule("streaming");
  struct Case {
    const char* name;
    std::vector<std::string> options;  // beside --rule streaming
    const char* aimed;                 // the figure brought to -16 LUFS
    const char* report_status;         // `report --rule streaming` of the delivered file
  };
  // In the second case `process` succeeds, as the speech is at -16 LUFS, yet `report` fails the
  // same file, because the pauses pull its programme loudness below the target.
  const std::vector<Case> cases = {
      {"the rule as it stands", {}, "integrated_lufs", "passed"},
      {"speech loudness asked for", {"--measure", "speech"}, "speech_lufs", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"process", input, "--rule", "streaming", "-o", scratch_.file(c.name), "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliResult delivered = run_cli(args);
    ASSERT_EQ(delivered.status, 0) << delivered.out << delivered.err;  // each judged by what it aimed at
    const json j = json_lines(delivered.out).at(0);
    const std::string output = j["output"].get<std::string>();
    EXPECT_NEAR(j["report"][c.aimed].get<double>(), -16.0, 0.3);
    // The fixture shows the difference between the two measures.
    ASSERT_GT(j["report"]["speech_lufs"].get<double>() - j["report"]["integrated_lufs"].get<double>(), 1.2);

    // No --measure is passed here, so the verdict follows the rule's own measure, whatever the
    // delivery aimed at.
    const CliResult measured = run_cli({"report", output, "--rule", "streaming", "--json"});
    const json m = json_lines(measured.out).at(0);
    EXPECT_EQ(m["status"], c.report_status) << m.dump();
    EXPECT_EQ(measured.status, std::string(c.report_status) == "passed" ? 0 : 1);
    ASSERT_FALSE(m["verdict"]["checks"].empty());
    EXPECT_EQ(m["verdict"]["checks"][0]["name"], "programme_loudness");
    // The engine's verdict on the same file (the service's QC) agrees.
    const SpeechDetection speech = engine.speech_detection();
    const LoudnessStats stats = measure_file_loudness_stats(output, &speech);
    // Both readings come from the same file, so they are compared without a tolerance.
    EXPECT_EQ(stats.integrated_lufs, m["report"]["integrated_lufs"].get<double>());
    EXPECT_EQ(judge_delivery(stats, streaming).passed, m["status"] == "passed");
  }
}

TEST_F(CliBatch, ReportReadsPeaksBeyondFullScaleAsTheMeterDoes) {
  // Float and lossy sources may peak above full scale; `report` gives the
  // figures an independent meter reads from the decoded floats, not those of
  // a copy clipped at full scale.
  struct Case {
    const char* name;
    std::vector<std::string> encoding;
  };
  for (const Case& c : {Case{"over_float.wav", {"-c:a", "pcm_f32le"}}, Case{"over.mp3", {"-c:a", "libmp3lame"}},
                        Case{"full_scale16.wav", {"-c:a", "pcm_s16le"}}}) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.file(c.name);
    // An amplitude of 1.4 is about 2.9 dB above full scale (20 · log10 1.4). The float file keeps
    // it, while the 16-bit file is cut off at full scale and serves as the contrast. 997 Hz does
    // not divide 48000, so the samples fall on many phases of the wave and come close to its
    // crest.
    std::vector<std::string> make = {"ffmpeg", "-y",
                                     "-v",     "error",
                                     "-f",     "lavfi",
                                     "-i",     "aevalsrc=1.4*sin(2*PI*997*t)|1.4*sin(2*PI*997*t):s=48000:d=4"};
    make.insert(make.end(), c.encoding.begin(), c.encoding.end());
    make.push_back(path);
    run_process(make);
    const CliResult r = run_cli({"report", path, "--json"});
    // The JSON object is the first line of the output; if there is no line end, the whole text is
    // parsed.
    const json j = json::parse(r.out.substr(0, r.out.find('\n')));
    const quorlen::testing::ReferenceFigures want = quorlen::testing::reference_figures(path);
    EXPECT_NEAR(j["report"]["true_peak_dbtp"].get<double>(), want.true_peak_dbtp, 0.05);
    EXPECT_NEAR(j["report"]["sample_peak_dbfs"].get<double>(), want.sample_peak_dbfs, 0.05);
    EXPECT_NEAR(j["report"]["integrated_lufs"].get<double>(), want.integrated_lufs, 0.05);
  }
}

TEST_F(CliBatch, AnalyzeGivesTheEngineSuggestionsAndTheirFigures) {
  const std::string file = three() + "/stereo48.wav";
  const CliResult r = run_cli({"analyze", file, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const json& a = lines[0]["analysis"];
  const Quorlen engine;
  const VoiceSuggestions s = engine.analyze_voice(file);
  EXPECT_EQ(a["nr_amount"].get<double>(), s.nr_amount);
  EXPECT_EQ(a["comp_amount"].get<double>(), s.comp_amount);
  EXPECT_EQ(a["eq_amount"].get<double>(), s.eq_amount);
  // The suggestions are compared with the engine, but these figures only with each other: noise
  // must lie below the speech, and the speech peak above its loudness.
  EXPECT_LT(a["noise_lufs"].get<double>(), a["speech_lufs"].get<double>());
  EXPECT_GT(a["speech_peak_dbfs"].get<double>(), a["speech_lufs"].get<double>());
}

TEST_F(CliBatch, ProgressIsDrawnOnATerminal) {
  const CliResult r = run_cli_on_terminal({"report", three() + "/mono44.wav"});
  EXPECT_EQ(r.status, 1) << r.out;  // the raw recording is quieter than the rule
  // Both counts have to occur in the captured output, so the display was drawn before the file was
  // finished and again afterwards. The escape sequence checked below clears from the cursor to the
  // end of the screen.
  EXPECT_NE(r.out.find("1 of 1 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 of 1 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\x1b[J"), std::string::npos) << r.out;
}

// The command line that the Slurm script and the Kubernetes manifest run.
std::string deploy_line(const std::string& text) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    // Cutting the line at the command drops indentation and anything before it, so a shell script
    // and a YAML block can yield equal text. The command has to stand on one line, since a
    // continuation would not be picked up.
    const std::size_t at = line.find("quorlen-cli process");
    if (at == std::string::npos) continue;
    EXPECT_TRUE(found.empty()) << "a second command line: " << line;
    found = line.substr(at);
  }
  return found;
}

json yaml_file(const std::string& path) {
  // Python's yaml module turns the manifest into JSON. The path is passed as an argument of the
  // script, so it needs no quoting, and safe_load accepts a single document only.
  const ProcessOutput p = run_process(
      {"python3", "-c", "import json, sys, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))", path});
  return json::parse(p.out);
}

TEST_F(CliBatch, DeployFilesAreValidAndRunOneCommandLine) {
  const std::string deploy = quorlen::testing::source_dir() + "/deploy";
  const std::string slurm = deploy + "/slurm/quorlen-shards.sbatch";
  // bash -n parses the script without running any of it.
  EXPECT_NO_THROW(run_process({"bash", "-n", slurm}));

  const json job = yaml_file(deploy + "/kubernetes/quorlen-shards.yaml");
  EXPECT_EQ(job["apiVersion"], "batch/v1");
  EXPECT_EQ(job["kind"], "Job");
  const json& job_body = job["spec"];
  EXPECT_EQ(job_body["completionMode"], "Indexed");
  ASSERT_TRUE(job_body["completions"].is_number_integer());
  ASSERT_TRUE(job_body["parallelism"].is_number_integer());
  EXPECT_GE(job_body["completions"].get<int>(), job_body["parallelism"].get<int>());
  const json& pod = job_body["template"]["spec"];
  EXPECT_EQ(pod["restartPolicy"], "Never");
  const json& container = pod["containers"][0];
  std::string script;
  // The parts are joined with line ends so that deploy_line() can search them line by line. `args`
  // is optional in a container, hence the empty array as its default.
  for (const json& part : container["command"]) script += part.get<std::string>() + "\n";
  for (const json& part : container.value("args", json::array())) script += part.get<std::string>() + "\n";
  EXPECT_NE(script.find("JOB_COMPLETION_INDEX"), std::string::npos);
  std::string shards;
  for (const json& e : container["env"])
    if (e["name"] == "SHARDS") shards = e["value"].get<std::string>();
  // Kubernetes holds environment values as text, so the number is converted before comparing. If
  // the two differed, some shards would have no pod or some pods no shard; a missing SHARDS entry
  // leaves the text empty and fails here.
  EXPECT_EQ(shards, std::to_string(job_body["completions"].get<int>())) << "the shard count is the completion count";
  EXPECT_FALSE(container["volumeMounts"].empty());

  const std::string line = deploy_line(read_file_bytes(slurm));
  ASSERT_FALSE(line.empty());
  // Because both files hold the same command, the shard test below can take it from the Slurm
  // script and speak for the Kubernetes manifest as well.
  EXPECT_EQ(deploy_line(script), line);
  const std::string recipe = read_file_bytes(deploy + "/container/Containerfile");
  EXPECT_NE(recipe.find("FROM debian:12"), std::string::npos);
  EXPECT_NE(recipe.find("scripts/setup"), std::string::npos);
}

TEST_F(CliBatch, ShardRunsOfTheDeployCommandCoverEveryFileOnceAndMergeToTheSingleRun) {
  const std::string line =
      deploy_line(read_file_bytes(quorlen::testing::source_dir() + "/deploy/slurm/quorlen-shards.sbatch"));
  ASSERT_FALSE(line.empty());
  const std::string manifest = scratch_.file("manifest.txt");
  {
    std::ofstream m(manifest);
    for (int i = 6; i >= 0; --i) m << root_->file("seven") << "/clip" << i << ".wav\n";  // any order
  }
  std::map<int, json> merged;
  // The run with one shard is the reference; splitting the same manifest over two and three shards
  // must merge to an equal report.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    const std::string dir = scratch_.file("n" + std::to_string(n));
    fs::create_directories(dir);
    std::map<std::string, int> seen;
    // Shards run one after another, numbered from 1 to n. PATH begins with the build folder so
    // that the command's plain `quorlen-cli` finds the executable under test.
    for (int k = 1; k <= n; ++k) {
      // The same variables the scheduler scripts set; paths relative to the
      // run's folder, so every N writes the same names.
      CliProcess shard({"env", "QUORLEN_MANIFEST=" + manifest, "SHARD=" + std::to_string(k),
                        "SHARDS=" + std::to_string(n), "QUORLEN_OUT=out", "QUORLEN_RULE=ebu_r128",
                        "PATH=" + quorlen::testing::build_dir() + ":" + std::getenv("PATH"), "bash", "-c", line},
                       dir);
      const CliResult r = shard.finish();
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> args = {"merge-reports"};
    for (const auto& e : fs::directory_iterator(dir + "/out/reports")) {
      args.push_back(e.path().string());
      const json report = json::parse(read_file_bytes(e.path()));
      for (const json& f : report["files"]) ++seen[f["input"].get<std::string>()];
    }
    // `args` already holds the subcommand, so n + 1 entries mean one report per shard: 4 entries
    // for three shards.
    EXPECT_EQ(args.size(), static_cast<std::size_t>(n + 1));
    // Seven distinct inputs, each counted once, rule out both a file that no shard took and a file
    // that two shards took.
    EXPECT_EQ(seen.size(), 7u);
    for (const auto& [input, count] : seen) EXPECT_EQ(count, 1) << input;
    args.insert(args.end(), {"--report-json", dir + "/merged.json", "--quiet"});
    const CliResult m = run_cli(args);
    ASSERT_EQ(m.status, 0) << m.err;
    merged[n] = json::parse(read_file_bytes(dir + "/merged.json"));
  }
  // Checking the reference first keeps the two comparisons below from passing on equally empty
  // reports.
  ASSERT_EQ(merged[1]["files"].size(), 7u);
  EXPECT_EQ(merged[2], merged[1]);
  EXPECT_EQ(merged[3], merged[1]);
}

}  // namespace
}  // namespace quorlen::testing
