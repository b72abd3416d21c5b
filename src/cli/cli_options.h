// The command line of quorlen-cli: subcommands and their options.
//
// parse_command_line throws UsageError with a message fit for the user for
// anything it cannot accept (unknown option, missing value, a value out of
// range, a mode this engine does not offer).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { process, report, analyze, merge_reports, help };

// Which loudness the target and the verdict refer to.
enum class Measure { speech, programme };

enum class Chain { voice, loudnorm };

// The K-th (1-based) of N equal parts of the sorted input list.
struct Shard {
  int index = 1;
  int count = 1;
};

struct CliOptions {
  Command command = Command::help;
  std::vector<std::string> inputs;  // files and folders, as given
  std::string output_dir = ".";     // -o
  bool recursive = false;

  // Delivery: the rule names the output and judges it; the target defaults
  // to the rule's loudness.
  std::string rule = "ebu_r128";
  std::optional<double> target_lufs;   // --target (LUFS)
  std::optional<double> peak_db;       // --peak: a true-peak target (dBTP)
  std::optional<Measure> measure;      // --measure; default: the rule's
  std::optional<double> ceiling_dbtp;  // --ceiling: replaces the rule's maximum true peak

  // Controls, each in [0, 1]; --suggest takes them from the analysis.
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_amount = 0.0;
  bool suggest = false;

  std::string channels = "keep";  // keep, mono, left, right, dual_mono, dual_centre (channel_mode.h)
  bool isolate = false;
  Chain chain = Chain::voice;
  bool mp3 = false;

  // Output.
  bool json_lines = false;
  std::string report_csv;
  std::string report_json;
  bool quiet = false;  // no summary table

  // Batch.
  unsigned jobs = 0;  // 0: sized from the machine
  bool skip_existing = false;
  std::optional<Shard> shard;
  std::string manifest;
};

// argv without the program name. "help", "-h" and "--help" give
// Command::help.
CliOptions parse_command_line(const std::vector<std::string>& args);

// The text printed by `quorlen-cli help`.
std::string usage_text();

// The names of the engine's delivery rules (delivery_rule_names).
const std::vector<std::string>& rule_names();

// "k/n" with 1 <= k <= n. Throws UsageError otherwise.
Shard parse_shard(const std::string& text);

}  // namespace quorlen::cli
