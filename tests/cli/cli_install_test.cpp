// The install layout: `cmake --install` of this build into a scratch
// prefix, and the installed quorlen-cli run from there on real recordings.
// The installed copy must read its speech model, its model runtime (loaded
// for isolation only) and the isolation weights from the prefix, not from
// the build or the source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "engine/base/process_runner.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/wav_bytes.h"

#ifndef QUORLEN_CMAKE_COMMAND
#error "QUORLEN_CMAKE_COMMAND must be defined by the build"
#endif

namespace quorlen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string fixture() { return shared_fixture("vad/speech16k.wav"); }

// Each test installs into a prefix of its own, which it may then change.
class InstalledCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Throws (and fails the test) when the install fails.
    run_process({QUORLEN_CMAKE_COMMAND, "--install", quorlen::testing::build_dir(), "--prefix", prefix_.file("usr")});
  }
  std::string app_dir() const { return prefix_.file("usr/" QUORLEN_INSTALL_APPDIR); }
  std::string installed_cli() const { return prefix_.file("usr/bin/quorlen-cli"); }

  CliResult run_installed(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(installed_cli());
    argv.insert(argv.end(), args.begin(), args.end());
    return CliProcess(argv, work_.path()).finish();
  }

  ScratchDir prefix_, work_;
};

TEST_F(InstalledCli, HoldsBothProgramsAndWhatTheyReadAtRunTime) {
  // The commands in bin/ lead to the one folder that holds everything.
  const std::vector<std::string> programs = QUORLEN_INSTALLS_SHELL ? std::vector<std::string>{"quorlen-cli", "quorlen"}
                                                                   : std::vector<std::string>{"quorlen-cli"};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const fs::path link = prefix_.file("usr/bin/" + program);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_relative());
    EXPECT_TRUE(fs::equivalent(link, app_dir() + "/" + program));
  }
  EXPECT_TRUE(fs::is_regular_file(app_dir() + "/libquorlen_models.so"));
  std::vector<std::string> data = {"models/silero-vad/silero_vad.jit", "models/silero-vad/LICENSE"};
  if (QUORLEN_INSTALLS_SHELL) data.insert(data.end(), {"web/index.html", "web/loading.html"});
  for (const std::string& name : data) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_file_bytes(app_dir() + "/" + name) ==
                read_file_bytes(quorlen::testing::source_dir() + "/" + name));
  }
  // The bridge's scripts are built into the program and not read from web/.
  for (const char* embedded : {"web/bridge.js", "web/bridge_host.js"}) {
    SCOPED_TRACE(embedded);
    EXPECT_TRUE(fs::exists(quorlen::testing::source_dir() + "/" + embedded));
    EXPECT_FALSE(fs::exists(app_dir() + "/" + embedded));
  }
  const CliResult help = run_installed({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("quorlen-cli process"), std::string::npos);
}

TEST_F(InstalledCli, ReportsAndDeliversFromThePrefixAsTheBuildDoes) {
  // Speech detection needs no model runtime: the report loads none, neither
  // the prefix's nor the build's.
  const CliResult report = run_installed({"report", fixture(), "--json", "--quiet"}, {"LD_DEBUG=files"});
  ASSERT_EQ(report.status, 1) << report.err;  // the raw recording is quieter than the rule
  EXPECT_EQ(report.err.find("libquorlen_models.so"), std::string::npos) << report.err;
  const CliResult built = run_cli({"report", fixture(), "--json", "--quiet"});
  ASSERT_EQ(json_lines(report.out).size(), 1u);
  EXPECT_EQ(json_lines(report.out), json_lines(built.out));

  // A delivery from the prefix is the build's delivery (apart from the
  // chunk that records when it was made).
  const CliResult installed = run_installed({"process", fixture(), "-o", "installed", "--json"});
  const CliResult from_build = run_cli({"process", fixture(), "-o", work_.file("built"), "--json"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  ASSERT_EQ(from_build.status, 0) << from_build.err;
  const std::string name = "/speech16k_ebu_r128.wav";
  EXPECT_TRUE(without_chunk(read_file_bytes(work_.file("installed") + name), "bext") ==
              without_chunk(read_file_bytes(work_.file("built") + name), "bext"));
  EXPECT_EQ(json_lines(installed.out)[0]["report"], json_lines(from_build.out)[0]["report"]);
}

TEST_F(InstalledCli, ReadsItsSpeechModelFromThePrefix) {
  fs::remove(app_dir() + "/models/silero-vad/silero_vad.jit");
  const CliResult r = run_installed({"report", fixture(), "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(app_dir() + "/models/silero-vad"), std::string::npos) << r.err;
}

TEST_F(InstalledCli, IsolationWithoutTheWeightsIsAClearErrorForEveryFile) {
  fs::remove_all(app_dir() + "/models/htdemucs");  // weights the tree may hold were installed too
  fs::create_directories(work_.file("in"));
  for (const char* name : {"first.wav", "second.wav"}) fs::copy_file(fixture(), work_.file("in/") + name);
  const CliResult r = run_installed({"process", "in", "--isolate", "-o", "out", "--json", "--report-csv", "qc.csv"});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<json> outcomes = json_lines(r.out);
  ASSERT_EQ(outcomes.size(), 2u) << r.out;
  for (const json& j : outcomes) {
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["status"], "error");
    const std::string error = j["error"].get<std::string>();
    EXPECT_NE(error.find("isolation model is not installed"), std::string::npos);
    EXPECT_NE(error.find(app_dir() + "/models/htdemucs"), std::string::npos);
    EXPECT_FALSE(j.contains("output"));
  }
  // Nothing delivered, nothing half-made; the batch report lists both.
  EXPECT_TRUE(!fs::exists(work_.file("out")) || fs::is_empty(work_.file("out")));
  const std::string csv = read_file_bytes(work_.file("qc.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
}

TEST_F(InstalledCli, IsolatesWithTheWeightsPutBesideIt) {
  // A small htdemucs package with random weights: the real runner, a
  // vocal that is not speech.
  fs::create_directories(app_dir() + "/models/htdemucs");
  fs::copy_file(quorlen::testing::shared_dir() + "/fixtures/htdemucs/tiny.th",
                app_dir() + "/models/htdemucs/htdemucs.th", fs::copy_options::overwrite_existing);
  const CliResult isolated =
      run_installed({"process", fixture(), "--isolate", "-o", "isolated", "--json"}, {"LD_DEBUG=files"});
  const CliResult plain = run_installed({"process", fixture(), "-o", "plain", "--json"});
  ASSERT_TRUE(isolated.status == 0 || isolated.status == 1) << isolated.out << isolated.err;
  // The model runtime that the isolation loads is the prefix's own.
  EXPECT_NE(isolated.err.find("file=" + app_dir() + "/libquorlen_models.so"), std::string::npos) << isolated.err;
  EXPECT_EQ(isolated.err.find("file=" + quorlen::testing::build_dir() + "/libquorlen_models.so"), std::string::npos);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const json j = json_lines(isolated.out).at(0);
  EXPECT_NE(j["status"], "error") << j.dump();
  EXPECT_TRUE(j["settings"]["isolate"].get<bool>());
  EXPECT_EQ(j["report"]["frame_rate"], 48000);
  const std::string name = "/speech16k_ebu_r128.wav";
  EXPECT_FALSE(without_chunk(read_file_bytes(work_.file("isolated") + name), "bext") ==
               without_chunk(read_file_bytes(work_.file("plain") + name), "bext"));
  // Only the delivery and its report: the separated voice was an
  // intermediate.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work_.file("isolated"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"speech16k_ebu_r128.json", "speech16k_ebu_r128.wav"}));
}

}  // namespace
}  // namespace quorlen::testing
