// Real ffmpeg runs: the filter-graph builder's run, and the two-pass
// loudnorm chain end to end on synthesized speech with the real speech model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/base/number_text.h"
#include "engine/base/process_runner.h"
#include "engine/chains/filter_graph.h"
#include "engine/chains/loudnorm_chain.h"
#include "engine/loudness/bwf.h"
#include "engine/quorlen.h"
#include "support/ebur128_reference.h"
#include "support/media_fixtures.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::probe_streams;
using testing::run_tool;
using testing::ScopedEnv;
using testing::ScratchDir;

// Integrated loudness of a file by ffmpeg's own EBU R128 meter, LUFS.
double ffmpeg_integrated_lufs(const std::string& path) {
  // The meter also logs running values that carry an "I:" label while it works, so the search
  // starts from the last summary heading and takes the first label after it. From "I:  -23.1
  // LUFS", skipping two characters leaves text from which stod passes over the spaces and stops at
  // the unit.
  ProcessOutput out = run_process({"ffmpeg", "-nostats", "-i", path, "-af", "ebur128", "-f", "null", "-"});
  std::size_t summary = out.err.rfind("Integrated loudness:");
  if (summary == std::string::npos) throw std::runtime_error("no ebur128 summary for " + path);
  std::size_t label = out.err.find("I:", summary);
  return std::stod(out.err.substr(label + 2));
}

// --- the builder's run ---

class FilterGraphRun : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets its own directory and tone. The tone is 16 kHz and
  // 16-bit, which lets a test see that output options for another rate and depth took effect.
  void SetUp() override {
    tone_ = dir_ / "tone.wav";
    run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=16000:d=0.2", "-c:a", "pcm_s16le", tone_});
  }
  ScratchDir dir_;
  std::string tone_;
};

TEST_F(FilterGraphRun, EscapedValueReachesTheFilterUnchanged) {
  // Holds the characters that ffmpeg's graph syntax gives a meaning: separators, brackets, quote,
  // backslash and space. One missed escape would split the value or make ffmpeg refuse the graph.
  const std::string value = "a:b=c,d;e[f]g'h\\i j";
  // The first filter attaches the value to the frames and the second prints it to ffmpeg's log, so
  // it passes through the real graph parser and comes back on standard error.
  ProcessOutput printed = filter_graph::input(tone_)
                              .filter("ametadata", {}, {{"mode", "add"}, {"key", "quorlen_probe"}, {"value", value}})
                              .filter("ametadata", {}, {{"mode", "print"}, {"key", "quorlen_probe"}})
                              .output("-", {{"f", "null"}})
                              .run();
  // The newline after the value makes a value with something left over at its end fail too.
  EXPECT_NE(printed.err.find("quorlen_probe=" + value + "\n"), std::string::npos) << printed.err;
}

TEST_F(FilterGraphRun, WritesTheOutputWithItsOptions) {
  const std::string out = dir_ / "out.wav";
  filter_graph::input(tone_)
      .filter("volume", {"-6.0000dB"})
      .output(out, {{"ar", 48000}, {"acodec", "pcm_s24le"}})
      .run();
  nlohmann::json streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  // ffprobe gives the sample rate as a text, hence the quotes.
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
}

TEST_F(FilterGraphRun, ExistingOutputNeedsOverwrite) {
  const std::string out = dir_ / "out.wav";
  filter_graph::Output plain = filter_graph::input(tone_).output(out);
  plain.run();
  // The same command that just succeeded now fails, because ffmpeg will not replace an existing
  // file without being told to.
  EXPECT_THROW(plain.run(), ProcessError);
  EXPECT_NO_THROW(plain.overwrite_output().run());
}

TEST_F(FilterGraphRun, FailureRaisesWithCommandAndStatus) {
  try {
    filter_graph::input(dir_ / "missing.wav").output("-", {{"f", "null"}}).run();
    // Without this line a run that raised nothing would skip the handler and the test would pass.
    FAIL() << "ffmpeg on a missing input must fail";
  } catch (const ProcessError& e) {
    EXPECT_NE(e.exit_status, 0);
    EXPECT_NE(std::string(e.what()).find("ffmpeg"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(e.exit_status)), std::string::npos) << e.what();
    EXPECT_FALSE(e.err.empty());
  }
}

// --- the chain ---

const std::vector<std::string> STAGES{
    "Загрузка аудио…",
    "Определение речи (VAD)…",
    "Анализ шумового пола…",
    "Предварительная нормализация (gain staging)…",
    "Замер громкости (loudnorm pass 1)…",
    "Применение цепочки и нормализация…",
};

// The engine and the fixtures are shared by the tests of one process, while work_ and stages_ are
// new for each test. The fixtures live in a directory of their own because tests compare the full
// contents of work_ with an expected set.
class LoudnormChainRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new Quorlen();
    fixtures_ = new ScratchDir();
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete engine_;
  }

  // Synthesized on first use: each test runs in a process of its own under
  // CTest, so a suite-wide set-up would make every fixture every time.
  static std::string fixture(const std::string& name) {
    std::string path = *fixtures_ / name;
    // A second request in the same process reuses the file made by the first.
    if (fs::exists(path)) return path;
    if (name == "speech.wav") {
      // Speech at about -29 LUFS, stereo 44.1 kHz 16-bit, 0.6 s pauses at
      // both ends over a pink-noise bed of about -60 dBFS.
      const std::string voice = *fixtures_ / "voice.wav";
      run_tool({"espeak-ng", "-w", voice,
                "Good evening. Here is the news for tonight. The weather will be calm and clear."});
      // The right channel is 0.8 of the left, about 1.9 dB lower, so the two channels differ. The
      // noise lasts 30 s and duration=first cuts it to the length of the padded voice; normalize=0
      // stops amix from scaling its inputs down. The pauses leave stretches of bare noise from
      // which a noise floor can be measured.
      const std::string graph =
          "[0:a]aresample=44100,pan=stereo|c0=c0|c1=0.8*c0,volume=0.3,adelay=600|600,"
          "apad=pad_dur=0.6[v];anoisesrc=r=44100:a=0.001:c=pink:d=30,pan=stereo|c0=c0|c1=c0[n];"
          "[v][n]amix=inputs=2:duration=first:normalize=0[m]";
      run_tool(
          {"ffmpeg", "-v", "error", "-i", voice, "-filter_complex", graph, "-map", "[m]", "-c:a", "pcm_s16le", path});
    } else if (name == "short.wav") {
      // A word and a pause, 1.3 s in all: shorter than loudnorm's 3 s window.
      const std::string voice = *fixtures_ / "word.wav";
      run_tool({"espeak-ng", "-v", "es", "-w", voice, "Hola."});
      // Padding to at least 1.3 s and then cutting at 1.3 s gives that length whether the spoken
      // word is shorter or longer.
      run_tool({"ffmpeg", "-v", "error", "-i", voice, "-af", "aresample=48000,apad=whole_dur=1.3,atrim=end=1.3", "-c:a",
                "pcm_s24le", path});
    } else if (name == "near_silent.wav") {
      // 3 s of white noise at about -100 dBFS, mono 16 kHz.
      run_tool(
          {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=r=16000:a=0.00001:d=3", "-c:a", "pcm_s16le", path});
    } else {
      // A misspelt name stops here instead of handing the test a path to a file that does not
      // exist.
      throw std::invalid_argument("no fixture " + name);
    }
    return path;
  }

  // The callback holds a pointer to the test object, so it must not outlive the test.
  StageCallback recorder() {
    return [this](const std::string& text) { stages_.push_back(text); };
  }

  static Quorlen* engine_;
  static ScratchDir* fixtures_;
  ScratchDir work_;
  std::vector<std::string> stages_;
};

Quorlen* LoudnormChainRun::engine_ = nullptr;
ScratchDir* LoudnormChainRun::fixtures_ = nullptr;

TEST_F(LoudnormChainRun, SpeechNormalisedToTarget) {
  const std::string input = fixture("speech.wav");
  const std::string output = work_ / "out.wav";
  const std::string prenorm = output + ".prenorm.wav";
  // The copy goes beside the scratch directory and not into it, because the test later expects
  // work_ to hold nothing but out.wav.
  const std::string prenorm_copy = work_.path() + "-prenorm.wav";
  // Removal sits in a destructor so that it also happens when an ASSERT ends the test early. The
  // error_code overload keeps it from throwing there.
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_copy{prenorm_copy};

  bool prenorm_seen = false;
  // The intermediate file is gone once the call returns, so this callback is the chance to copy
  // it. The sixth stage is announced when pass 1 has finished with the file and pass 2 has yet to
  // start.
  StageCallback on_stage = [&](const std::string& text) {
    stages_.push_back(text);
    if (text == STAGES[5]) {  // after pass 1, before pass 2
      prenorm_seen = fs::exists(prenorm);
      if (prenorm_seen) fs::copy_file(prenorm, prenorm_copy);
    }
  };
  ProcessResult result = engine_->process_voice_ffmpeg(input, output, 0.3, 0.5, 0.4, on_stage);

  EXPECT_EQ(stages_, STAGES);
  EXPECT_EQ(result.output_path, output);
  EXPECT_EQ(work_.entries(), std::set<std::string>{"out.wav"}) << "intermediate file left behind";

  // The pre-normalisation file held the input as decoded, without the pre-gain.
  ASSERT_TRUE(prenorm_seen);
  DecodedAudio decoded = decode_audio_file(input);
  DecodedAudio prenormalised = decode_audio_file(prenorm_copy);
  EXPECT_EQ(prenormalised.frame_rate, 44100);
  EXPECT_EQ(prenormalised.channels, 2);
  EXPECT_EQ(prenormalised.sample_width, decoded.sample_width);
  // Sample for sample equality shows that the pre-gain is applied inside the filter graph and not
  // written into the intermediate file. Plain EXPECT_TRUE avoids printing the whole buffers on
  // failure.
  EXPECT_TRUE(prenormalised.samples == decoded.samples);

  // 48 kHz 24-bit PCM, channels kept, at the loudness target.
  nlohmann::json streams = probe_streams(output);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), 2);
  EXPECT_NEAR(ffmpeg_integrated_lufs(output), -23.0, 1.0);
  ASSERT_TRUE(result.report);
  // A warning goes with a miss of more than 0.5 LU: -22.6 LUFS gives none, -22.4 gives one. The
  // check holds either way, so it does not require loudnorm to land that close.
  EXPECT_EQ(result.warnings.empty(), std::fabs(result.report->output.integrated_lufs + 23.0) <= 0.5);

  // measured_lufs is the speech loudness before processing; gain_db is the
  // pre-gain plus loudnorm's gain from its measured input loudness.
  SampleBuffer data = engine_->_segment_to_float_array(decoded, true);
  // From here the test repeats the engine's measurements with its own building blocks, starting
  // from the decoded input, to get figures to compare with the result.
  SpeechMask speech =
      Quorlen::_regions_to_mask(engine_->_detect_speech(decoded), data.shape.back(), decoded.frame_rate);
  // Whatever is not speech counts as pause, and the noise floor below is the RMS level of those
  // parts alone.
  SpeechMask pauses(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) pauses[i] = !speech[i];
  double speech_lufs =
      engine_->_measure_array_loudness(Quorlen::_masked(data, speech), decoded.frame_rate, decoded.channels);
  ASSERT_TRUE(std::isfinite(speech_lufs));
  EXPECT_DOUBLE_EQ(result.measured_lufs, speech_lufs);
  EXPECT_NEAR(result.measured_lufs, -29.0, 3.0);

  double noise_floor = Quorlen::_measure_rms_db(Quorlen::_masked(data, pauses));
  // The three amounts must be those given to process_voice_ffmpeg above. Others would build
  // another graph, and the repeated pass 1 would measure another input loudness.
  loudnorm_chain::ChainSettings settings = loudnorm_chain::derive_settings(0.3, 0.5, 0.4, noise_floor, speech_lufs);
  // Repeats pass 1 on the saved copy, since the result carries the total gain but the statistics
  // behind it are needed here. loudnorm prints them on standard error.
  std::optional<LoudnormStats> stats =
      Quorlen::_parse_loudnorm_stats(loudnorm_chain::measure_pass(prenorm_copy, settings).run().err);
  ASSERT_TRUE(stats.has_value()) << "speech must give loudnorm statistics";
  double pre_gain = -23.0 - speech_lufs;
  // input_i is measured after the pre-gain, so the two gains add up. Speech at -29 LUFS gets 6 dB;
  // if loudnorm then reads -24.5, it adds 1.5 and the total is 7.5 dB.
  EXPECT_NEAR(result.gain_db, pre_gain + (-23.0 - stats->input_i), 1e-9);

  // The report: the delivered file's figures as an independent meter reads
  // them, judged by loudnorm's own programme target and ceiling; the input's
  // speech loudness is the chain's speech measure; the file's bext chunk
  // holds the output figures x 100.
  ASSERT_TRUE(result.report.has_value());
  const LoudnessReport& report = *result.report;
  const testing::ReferenceFigures ref = testing::reference_figures(output);
  const std::pair<double, double> figures[] = {{report.output.integrated_lufs, ref.integrated_lufs},
                                               {report.output.loudness_range_lu, ref.loudness_range_lu},
                                               {report.output.true_peak_dbtp, ref.true_peak_dbtp},
                                               {report.output.sample_peak_dbfs, ref.sample_peak_dbfs},
                                               {report.output.max_momentary_lufs, ref.max_momentary_lufs},
                                               {report.output.max_short_term_lufs, ref.max_short_term_lufs}};
  for (const auto& [reported, independent] : figures) EXPECT_NEAR(reported, independent, 0.05);
  EXPECT_DOUBLE_EQ(report.output.duration_s, double(ref.frames) / 48000);
  EXPECT_DOUBLE_EQ(report.input.speech_lufs, speech_lufs);
  EXPECT_TRUE(std::isfinite(report.output.speech_lufs));
  EXPECT_EQ(report.target.measure, "programme");
  EXPECT_EQ(report.target.value, -23.0);
  EXPECT_EQ(report.target.true_peak_dbtp, -2.0);
  // Stops the test on a wrong count, since the next line indexes the list.
  ASSERT_EQ(report.verdict.checks.size(), 2u);
  EXPECT_EQ(report.verdict.checks[0].name, "programme_loudness");
  const std::optional<BextFields> bext = read_bext_chunk(output);
  ASSERT_TRUE(bext.has_value());
  // rfind with position 0 tests for a prefix, so more text may follow the target in the
  // description.
  EXPECT_EQ(bext->description.rfind("speech.wav; target -23.0 LUFS programme", 0), 0u) << bext->description;
  // The chunk stores loudness in hundredths, so the report's figure has to be rounded the same way
  // first: -23.046 is stored as -2305 and reads back as -23.05.
  EXPECT_DOUBLE_EQ(bext->loudness_value * 100, std::nearbyint(report.output.integrated_lufs * 100));
  EXPECT_DOUBLE_EQ(bext->max_true_peak_level * 100, std::nearbyint(report.output.true_peak_dbtp * 100));
  EXPECT_EQ(bext->coding_history, "A=PCM,F=48000,W=24,M=stereo,T=Quorlen\r\n");
}

// The fixture's amplitude of 0.00001 is about a third of one 16-bit step, too little for loudnorm
// to return finite statistics. The chain must still deliver a file, through the same six stages.
TEST_F(LoudnormChainRun, NearSilentInputTakesSinglePass) {
  const std::string output = work_ / "quiet.wav";
  // Out-of-range amounts: ffmpeg refuses the graph unless they are clamped
  // (NaN counts as 1; 7 would give afftdn nr=140, -3 deesser i=-1.5).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ProcessResult result = engine_->process_voice_ffmpeg(fixture("near_silent.wav"), output, nan, 7.0, -3.0, recorder());

  EXPECT_EQ(stages_, STAGES);
  EXPECT_EQ(work_.entries(), std::set<std::string>{"quiet.wav"});
  // Covers both outcomes of the speech measurement: a finite loudness gives the usual distance to
  // -23, and a loudness that is not finite gives no pre-gain.
  double pre_gain = std::isfinite(result.measured_lufs) ? -23.0 - result.measured_lufs : 0.0;
  EXPECT_EQ(result.gain_db, pre_gain) << "without statistics the gain is the pre-gain alone";
  nlohmann::json streams = probe_streams(output);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), 1);
}

TEST_F(LoudnormChainRun, TargetMissedIsSaidInTheWarningsAndTheReport) {
  // loudnorm levels a recording shorter than its window far off its target:
  // the job says what it delivered, and its verdict fails.
  const std::string output = work_ / "short_out.wav";
  ProcessResult result = engine_->process_voice_ffmpeg(fixture("short.wav"), output, 0, 0, 0, recorder());
  ASSERT_TRUE(result.report);
  const double reached = result.report->output.integrated_lufs;
  ASSERT_TRUE(std::isfinite(reached));
  // A precondition of the test: had loudnorm come within 0.5 LU, there would be no warning to
  // check.
  ASSERT_GT(std::fabs(reached + 23.0), 0.5) << "loudnorm met its target on this recording";
  EXPECT_FALSE(result.report->verdict.passed);
  // The message uses a true minus sign and a decimal comma, and level_text writes the reached
  // level for it. The result and its report must carry the same single warning.
  const std::vector<std::string> want{"Цель \u221223,0 LUFS не достигнута: получено " + level_text(reached) + " LUFS"};
  EXPECT_EQ(result.warnings, want);
  EXPECT_EQ(result.report->warnings, want);
}

TEST_F(LoudnormChainRun, FailedSecondPassRemovesIntermediateAndRaises) {
  // A directory where the result should go: pass 1 succeeds, pass 2 cannot write.
  const std::string output = work_ / "taken";
  fs::create_directory(output);
  EXPECT_THROW(engine_->process_voice_ffmpeg(fixture("speech.wav"), output, 0, 0, 0, recorder()), ProcessError);
  // The sixth stage is announced before pass 2 runs, so the full list appears although that pass
  // fails. What remains is the directory made above, without the intermediate file.
  EXPECT_EQ(stages_, STAGES);
  EXPECT_EQ(work_.entries(), std::set<std::string>{"taken"});
}

TEST_F(LoudnormChainRun, FailedFirstPassRemovesIntermediateAndRaises) {
  // The fixture has to be made before PATH is changed, because making it runs espeak-ng and
  // ffmpeg.
  const std::string input = fixture("speech.wav");
  const std::string output = work_ / "out.wav";
  {
    // Points PATH at a directory that does not exist, so that ffmpeg cannot be found. The inner
    // block limits this to the one call.
    const ScopedEnv no_tools("PATH", work_ / "no-tools-here");
    EXPECT_THROW(engine_->process_voice_ffmpeg(input, output, 0, 0, 0, recorder()), ProcessError);
  }
  // The first five stages are reported, the last being the announcement of pass 1. The steps
  // before it therefore got through without finding any tool on PATH.
  EXPECT_EQ(stages_, std::vector<std::string>(STAGES.begin(), STAGES.begin() + 5));
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

TEST_F(LoudnormChainRun, UndecodableInputWritesNothing) {
  const std::string bogus = work_ / "bogus.wav";
  { std::ofstream(bogus) << "not audio at all"; }
  // Decoding fails in the first stage, before an intermediate file is created, so the input stays
  // alone in the directory.
  EXPECT_THROW(engine_->process_voice_ffmpeg(bogus, work_ / "out.wav", 0, 0, 0, recorder()), AudioFileError);
  EXPECT_EQ(stages_, std::vector<std::string>{STAGES[0]});
  EXPECT_EQ(work_.entries(), std::set<std::string>{"bogus.wav"});
}

TEST_F(LoudnormChainRun, EmptyOutputPathOrUnknownRuleRefusedBeforeAnyWork) {
  // in.wav does not exist either. Getting invalid_argument and not AudioFileError shows that the
  // output path is checked before the input is opened.
  EXPECT_THROW(engine_->process_voice_ffmpeg(work_ / "in.wav", "", 0, 0, 0, recorder()), std::invalid_argument);
  // Here both paths are usable, so the unknown rule name is what gets refused.
  EXPECT_THROW(engine_->process_voice_ffmpeg(fixture("speech.wav"), work_ / "out.wav", 0, 0, 0, recorder(), "",
                                             std::string("EBU_R128")),
               std::invalid_argument);
  // Both calls share this recorder, so an empty list means that neither reached even the loading
  // stage.
  EXPECT_TRUE(stages_.empty());
  EXPECT_TRUE(work_.entries().empty());
}

}  // namespace
}  // namespace quorlen
