// Parsing of the quorlen-cli command line.
#include "cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/base/number_text.h"
#include "engine/chains/channel_mode.h"
#include "engine/loudness/delivery_rule.h"

namespace quorlen::cli {
namespace {

// The whole text has to be a number: "12x" fails because ptr stops before the end, and an empty
// text or a leading space or '+' fails in from_chars. That function also ignores the locale, so
// the decimal sign is always a point. It does accept "inf" and "nan", which isfinite turns away,
// so the range checks of the callers see finite values only.
double parse_number(const std::string& option, const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value))
    throw UsageError(option + " needs a number, not '" + text + "'");
  return value;
}

// Both ends of the range are allowed. The text is quoted in the message as the user typed it.
double parse_amount(const std::string& option, const std::string& text) {
  const double value = parse_number(option, text);
  if (value < 0.0 || value > 1.0) throw UsageError(option + " takes an amount from 0 to 1, not " + text);
  return value;
}

// from_chars takes no minus sign for an unsigned type and reports a value too large for it, so
// neither can wrap round to some other count. Zero is refused as well; for --jobs it is the stored
// default that stands for a size chosen from the machine.
unsigned parse_count(const std::string& option, const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0)
    throw UsageError(option + " needs a whole number of at least 1, not '" + text + "'");
  return value;
}

// Matches exactly, upper and lower case being different. The help spellings count in this first
// place only; a later -h reaches the option loop and is refused as unknown.
Command parse_command(const std::string& word) {
  if (word == "process") return Command::process;
  if (word == "report") return Command::report;
  if (word == "analyze") return Command::analyze;
  if (word == "merge-reports") return Command::merge_reports;
  if (word == "help" || word == "-h" || word == "--help") return Command::help;
  throw UsageError("unknown command '" + word + "' (process, report, analyze, merge-reports, help)");
}

// The separator goes ahead of each word but the first, so a and b with ", " give "a, b", and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& words, const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? sep : "") + words[i];
  return s;
}

// The engine's rules, one line each, for the help text.
std::string rules_text() {
  std::string s;
  for (const std::string& name : delivery_rule_names()) {
    // Dereferenced without a test: the name comes from the engine's own list, so each name in that
    // list has to have a rule behind it.
    const DeliveryRule rule = *find_delivery_rule(name);
    // The default is read from a fresh CliOptions, so the mark in the help text follows a change
    // of the default rule.
    s += "  " + name + (name == CliOptions{}.rule ? " (default)" : "") + ": ";
    // A rule may lack any of these limits, and a missing one is left out of its line. The
    // tolerance and the measure are printed only together with a target.
    if (rule.target_lufs)
      s += fixed_text(*rule.target_lufs, 1) + " LUFS ±" + fixed_text(rule.tolerance_lu, 1) + " LU " + rule.measure;
    if (rule.max_true_peak_dbtp) s += ", true peak at most " + fixed_text(*rule.max_true_peak_dbtp, 1) + " dBTP";
    if (rule.max_short_term_lufs)
      s += ", short-term loudness at most " + fixed_text(*rule.max_short_term_lufs, 1) + " LUFS";
    s += "\n";
  }
  return s;
}

}  // namespace

// The --rule check and the recognition of delivered files in batch_plan.cpp both use this list, so
// a rule added to the engine is accepted and recognised without a change here.
const std::vector<std::string>& rule_names() { return delivery_rule_names(); }

// "2/4" gives index 2 and count 4. "0/4" and "2/" fail in parse_count, and so does "2/4/5", whose
// second part "4/5" is no whole number. take_shard divides by the count and subtracts 1 from the
// index, so it depends on both being at least 1.
Shard parse_shard(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) throw UsageError("--shard takes K/N, not '" + text + "'");
  Shard shard;
  shard.index = static_cast<int>(parse_count("--shard", text.substr(0, slash)));
  shard.count = static_cast<int>(parse_count("--shard", text.substr(slash + 1)));
  if (shard.index > shard.count) throw UsageError("--shard " + text + ": K must lie between 1 and N");
  return shard;
}

// Works in two passes: the loop reads the words and checks each value alone, then the tests after
// it check how the options go together. The order of options therefore does not matter, and a
// repeated option keeps its last value. Nothing here touches the file system.
CliOptions parse_command_line(const std::vector<std::string>& args) {
  CliOptions o;
  // Without arguments the defaults stand, and their command is help.
  if (args.empty()) return o;
  o.command = parse_command(args[0]);
  if (o.command == Command::help) return o;

  bool options_done = false;
  // These record that an option was given, which the amounts cannot show: --nr 0 stores the same
  // 0.0 as no --nr at all.
  bool nr_given = false, comp_given = false, eq_given = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty word count as inputs. A file whose name starts with '-' has to come
    // after "--".
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
      continue;
    }
    // Only the first "--" is dropped; a second one is taken as an input by the test above.
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Moves i on to the value, so the loop does not read that word again as an option or input.
    // The word is taken as it is, even with a leading '-', which lets --target -23 work. The
    // reference a stays bound to the option's own name for the messages. The form --target=-23 is
    // not split and ends as an unknown option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "-o" || a == "--output")
      o.output_dir = value();
    else if (a == "--recursive" || a == "-r")
      o.recursive = true;
    else if (a == "--rule") {
      o.rule = value();
      const auto& rules = rule_names();
      if (std::find(rules.begin(), rules.end(), o.rule) == rules.end())
        throw UsageError("unknown rule '" + o.rule + "' (" + joined(rules, ", ") + ")");
    } else if (a == "--target") {
      // -70 and -1 themselves are allowed. The value is kept as an optional, so that later code
      // can tell a given target from the rule's own.
      o.target_lufs = parse_number(a, value());
      if (*o.target_lufs < -70.0 || *o.target_lufs > -1.0)
        throw UsageError("--target takes a loudness from -70 to -1 LUFS");
    } else if (a == "--peak") {
      o.peak_db = parse_number(a, value());
      if (*o.peak_db < -24.0 || *o.peak_db > 0.0) throw UsageError("--peak takes a true peak from -24 to 0 dBTP");
    } else if (a == "--measure") {
      // Without this option the measure stays unset, which leaves the choice to the rule.
      const std::string& m = value();
      if (m == "speech")
        o.measure = Measure::speech;
      else if (m == "programme")
        o.measure = Measure::programme;
      else
        throw UsageError("--measure takes speech or programme, not '" + m + "'");
    } else if (a == "--ceiling") {
      o.ceiling_dbtp = parse_number(a, value());
      if (*o.ceiling_dbtp < -9.0 || *o.ceiling_dbtp > 0.0)
        throw UsageError("--ceiling takes a true peak from -9 to 0 dBTP");
    } else if (a == "--nr") {
      o.nr_amount = parse_amount(a, value());
      nr_given = true;
    } else if (a == "--comp") {
      o.comp_amount = parse_amount(a, value());
      comp_given = true;
    } else if (a == "--eq") {
      o.eq_amount = parse_amount(a, value());
      eq_given = true;
    } else if (a == "--suggest")
      o.suggest = true;
    else if (a == "--channels") {
      o.channels = value();
      if (!is_channel_mode(o.channels))
        throw UsageError("--channels takes keep, mono, left, right, dual_mono or dual_centre, not '" + o.channels +
                         "'");
    } else if (a == "--isolate")
      o.isolate = true;
    else if (a == "--chain") {
      const std::string& c = value();
      if (c == "voice")
        o.chain = Chain::voice;
      else if (c == "loudnorm")
        o.chain = Chain::loudnorm;
      else
        throw UsageError("--chain takes voice or loudnorm, not '" + c + "'");
    } else if (a == "--mp3")
      o.mp3 = true;
    else if (a == "--json")
      o.json_lines = true;
    else if (a == "--report-csv")
      o.report_csv = value();
    else if (a == "--report-json")
      o.report_json = value();
    else if (a == "--quiet" || a == "-q")
      o.quiet = true;
    else if (a == "--jobs" || a == "-j")
      o.jobs = parse_count(a, value());
    else if (a == "--skip-existing")
      o.skip_existing = true;
    else if (a == "--shard")
      o.shard = parse_shard(value());
    else if (a == "--manifest")
      o.manifest = value();
    else
      throw UsageError("unknown option " + a);
  }

  // These tests need the complete command line, as either option of a pair may come first.
  if (o.target_lufs && o.peak_db) throw UsageError("--target and --peak exclude each other");
  if (o.suggest && (nr_given || comp_given || eq_given))
    throw UsageError("--suggest replaces --nr, --comp and --eq; give one or the other");
  if (o.chain == Chain::loudnorm) {
    if (o.peak_db) throw UsageError("--chain loudnorm normalises loudness; it takes no --peak");
    // --target -23 is let through because it asks for what this chain delivers anyway. The exact
    // comparison is sound, since -23 has an exact double value.
    if (o.target_lufs && *o.target_lufs != -23.0)
      throw UsageError("--chain loudnorm always delivers -23 LUFS; it takes no other --target");
  }
  // An unset measure compares unequal to speech, so the chain runs without --measure or with
  // programme.
  if (o.chain == Chain::loudnorm && o.measure == Measure::speech)
    throw UsageError("--chain loudnorm normalises the programme loudness; it takes no --measure speech");
  // A manifest does not count for merge-reports, which needs its report files as arguments. For
  // the other commands a manifest alone is enough; whether it can be read shows only when
  // find_inputs opens it.
  if (o.command == Command::merge_reports) {
    if (o.inputs.empty()) throw UsageError("merge-reports needs the shard report files");
  } else if (o.inputs.empty() && o.manifest.empty()) {
    throw UsageError("no input files (give files or folders, or --manifest FILE)");
  }
  return o;
}

std::string usage_text() {
  // The first literal is made a std::string so that + can join the parts. The rule lines come from
  // the engine between the two fixed texts; options and their ranges are written by hand, so a
  // change in the parser needs the same change here.
  return std::string(R"(quorlen-cli: batch voice processing and loudness QC

  quorlen-cli process IN... [-o DIR] [--recursive] [--rule RULE]
                      [--target LUFS | --peak DBTP] [--measure speech|programme]
                      [--ceiling DBTP] [--nr A --comp A --eq A | --suggest]
                      [--channels keep|mono|left|right|dual_mono|dual_centre]
                      [--isolate] [--chain voice|loudnorm] [--mp3]
      Delivers <name>_<rule>.wav (48 kHz, 24-bit Broadcast WAV with its
      loudness chunk) for each input in DIR, with a per-file report
      <name>_<rule>.json beside it.
  quorlen-cli report FILE... [--rule RULE] [--measure speech|programme]
      Measures files as a QC meter, without changing them.
  quorlen-cli analyze FILE...
      The suggested control settings and the figures they come from.
  quorlen-cli merge-reports REPORT.json... [--report-json PATH] [--report-csv PATH]
      Joins the report files of several shard runs.

Rules (what a delivery aims at and what QC checks; --target, --measure and
--ceiling replace the rule's own figures, --peak delivers to a true peak and
checks only that):
)") + rules_text() +
         R"(Batch: --jobs N, --skip-existing, --shard K/N (1 <= K <= N), --manifest FILE
       (one path per line), --recursive.
Output: --json (one JSON object per file on standard output), --report-csv PATH,
        --report-json PATH, --quiet (no summary table). A progress display is
        drawn on standard error when it is a terminal.
Isolation: --isolate separates the voice first with the htdemucs model, whose
        weight file has to be installed in models/htdemucs/ (see README).
Exit status: 0 every file delivered and passed, 1 some file failed its rule,
             2 some file could not be processed, or the command line was wrong,
             130 interrupted (SIGINT or SIGTERM; no partial file is left behind).
)";
}

}  // namespace quorlen::cli
