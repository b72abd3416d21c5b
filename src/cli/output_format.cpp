// Console output and batch reports.
#include "cli/output_format.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cli/file_tasks.h"
#include "engine/base/number_text.h"

namespace fs = std::filesystem;

namespace quorlen::cli {
namespace {

// Formats outcomes for people and for programs. While the batch runs, BatchConsole prints a line
// as each file ends and, if asked, keeps a redrawn display of the running files below it; its
// state is shared by the worker threads under one mutex, which the _locked methods expect to be
// held. Afterwards the same outcomes become the summary table, the CSV and the JSON report.
// read_report and merge_outcomes turn JSON reports back into one sorted list.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 24;
constexpr std::size_t NAME_WIDTH = 32;

// Pads or cuts to width, counted in bytes. The end is kept because a path's file name is there: at
// width 32, a 40-byte ASCII name becomes "…" and its last 31 bytes.
std::string shorten(const std::string& name, std::size_t width) {
  if (name.size() <= width) return name + std::string(width - name.size(), ' ');
  return "…" + name.substr(name.size() - (width - 1));
}

// Figures that are not finite, such as the -inf of silence, become an empty CSV cell here and a
// dash in the table below.
std::string figure(double v, int decimals) { return std::isfinite(v) ? fixed_text(v, decimals) : ""; }
std::string figure_or_dash(double v, int decimals) { return std::isfinite(v) ? fixed_text(v, decimals) : "-"; }

// Quotes a field only if it holds a comma, quote or line break, and doubles the quotes inside: say
// "hi" becomes "say ""hi""".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

// The line printed for a finished file when no progress display is drawn
// (followed by the chain's warnings).
std::string outcome_head(const FileOutcome& o, bool skipped) {
  switch (o.status) {
    case FileStatus::passed:
      // output is empty for report and analyze, which deliver nothing, so the arrow is left out.
      return "✅ " + o.input + (o.output.empty() ? "" : " → " + o.output) + (skipped ? " (already delivered)" : "");
    case FileStatus::failed:
      return "⚠️  " + o.input + (o.output.empty() ? "" : " → " + o.output) + ": " + joined(o.failures, "; ");
    case FileStatus::error:
      return "❌ " + o.input + ": " + o.error;
  }
  return "";
}

std::string outcome_line(const FileOutcome& o, bool skipped) {
  std::string notes;
  for (const std::string& w : o.warnings) notes += "\n   ⚠️  " + w;
  return outcome_head(o, skipped) + notes;
}

}  // namespace

std::string progress_bar(double fraction, int width) {
  // NaN and infinities count as 0, so the cast below gets a value from 0 to width.
  fraction = std::max(0.0, std::min(1.0, std::isfinite(fraction) ? fraction : 0.0));
  // Rounds down, so the bar is full only at 1.0: 0.99 of 24 cells is 23.76 and fills 23.
  const int full = static_cast<int>(fraction * width);
  std::string s = "[";
  for (int i = 0; i < width; ++i) s += i < full ? "#" : "-";
  return s + "]";
}

std::string clock_text(double seconds) {
  // Callers pass a negative number for an unknown time; the negated comparison catches NaN too.
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "--:--";
  // Rounding comes before the split into units, so 59.6 gives 1:00 and not 0:60. 3725 gives
  // 1:02:05.
  const long long t = std::llround(seconds);
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  return buf;
}

BatchConsole::BatchConsole(std::size_t total, bool progress, bool json_lines, std::FILE* out, std::FILE* err)
    : total_(total),
      progress_(progress),
      json_lines_(json_lines),
      out_(out),
      err_(err),
      started_(std::chrono::steady_clock::now()) {}

void BatchConsole::file_progress(std::size_t index, const std::string& name, double fraction,
                                 const std::string& stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A file's first report creates its entry and starts the clock behind its time estimate.
  auto [it, fresh] = running_.try_emplace(index);
  if (fresh) {
    it->second.name = name;
    it->second.started = std::chrono::steady_clock::now();
  }
  // Keeps the bar from moving back, for instance when a stage text without a known span reports
  // the start of its part.
  it->second.fraction = std::max(it->second.fraction, fraction);
  // An empty text, as process_file sends at the start, leaves the last stage shown.
  if (!stage.empty()) it->second.stage = stage;
  // A new file is drawn at once; further progress waits for the redraw interval.
  draw_locked(fresh);
}

void BatchConsole::file_done(std::size_t index, const FileOutcome& outcome, bool skipped) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does nothing for a skipped delivery, which never reported progress.
  running_.erase(index);
  ++done_;
  // The display has to go before anything is printed, so that the finished line takes its place
  // and the display is redrawn below.
  erase_locked();
  if (json_lines_) {
    std::fputs((to_json(outcome).dump() + "\n").c_str(), out_);
    // Flushed for each file, so a program reading the pipe gets every result as it is ready. The
    // mutex keeps lines of different files apart.
    std::fflush(out_);
  }
  // With JSON lines and no display, the JSON line is the only output for the file.
  if (!json_lines_ || progress_) {
    std::fputs((outcome_line(outcome, skipped) + "\n").c_str(), err_);
  }
  draw_locked(true);
}

void BatchConsole::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
  std::fflush(err_);
}

void BatchConsole::erase_locked() {
  // The count is zeroed after erasing, so the second call, from draw_locked after file_done, does
  // not climb into finished lines.
  if (!progress_ || drawn_lines_ == 0) return;
  // Up to the first line of the display, then clear to the end of screen.
  std::fprintf(err_, "\r\x1b[%dA\x1b[J", drawn_lines_);
  drawn_lines_ = 0;
}

void BatchConsole::draw_locked(bool force) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  // Limits unforced redraws to about ten a second, however often the engine reports.
  if (!force && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  erase_locked();
  std::string text;
  // Finished files count as 1 and running ones as their fraction: 3 done and two at 0.5 make 4,
  // which is 0.4 of 10 files.
  double overall = static_cast<double>(done_);
  for (const auto& [index, r] : running_) {
    overall += r.fraction;
    const double elapsed = std::chrono::duration<double>(now - r.started).count();
    // Assumes a steady pace: 30 s for 0.25 leaves 30 * 0.75 / 0.25 = 90 s. Up to 2 % that would be
    // too rough, and -1 is shown as "--:--".
    const double left = r.fraction > 0.02 ? elapsed * (1.0 - r.fraction) / r.fraction : -1.0;
    text += "  " + shorten(r.name, NAME_WIDTH) + " " + progress_bar(r.fraction, BAR_WIDTH) + " " + clock_text(left) +
            "  " + r.stage + "\n";
  }
  // An empty batch counts as complete, which also avoids dividing by zero.
  const double fraction = total_ > 0 ? overall / static_cast<double>(total_) : 1.0;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double left = fraction > 0.01 ? elapsed * (1.0 - fraction) / fraction : -1.0;
  text += "  " + shorten(std::to_string(done_) + " of " + std::to_string(total_) + " files", NAME_WIDTH) + " " +
          progress_bar(fraction, BAR_WIDTH) + " " + clock_text(left) + " left\n";
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  // One line for each running file plus the total; it must match the line breaks in text, as
  // erase_locked moves up by this number.
  drawn_lines_ = static_cast<int>(running_.size()) + 1;
}

std::string summary_table(const std::vector<FileOutcome>& outcomes) {
  std::ostringstream s;
  char line[512];
  std::snprintf(line, sizeof line, "%-40s %-7s %9s %9s %7s %8s  %s\n", "file", "status", "prog LUFS", "spch LUFS",
                "LRA LU", "TP dBTP", "notes");
  s << line;
  std::size_t passed = 0, failed = 0, errors = 0;
  for (const FileOutcome& o : outcomes) {
    std::string prog = "-", speech = "-", lra = "-", tp = "-";
    if (o.figures) {
      const LoudnessStats& f = o.figures->stats;
      prog = figure_or_dash(f.integrated_lufs, 1);
      speech = figure_or_dash(f.speech_lufs, 1);
      lra = figure_or_dash(f.loudness_range_lu, 1);
      tp = figure_or_dash(f.true_peak_dbtp, 1);
    } else if (o.analysis) {
      // Reached for analyze, and for a delivery with suggested settings that failed after its
      // analysis: its figures are reset but the analysis stays.
      speech = figure_or_dash(o.analysis->speech_lufs, 1);
    }
    std::string notes = o.status == FileStatus::error ? o.error : joined(o.failures, "; ");
    // A delivery with suggested settings has figures too, so its notes keep the failed checks.
    if (o.analysis && o.status != FileStatus::error && !o.figures)
      notes = "nr " + fixed_text(o.analysis->nr_amount, 2) + ", comp " + fixed_text(o.analysis->comp_amount, 2) +
              ", eq " + fixed_text(o.analysis->eq_amount, 2);
    std::snprintf(line, sizeof line, "%-40s %-7s %9s %9s %7s %8s  %s\n", shorten(o.input, 40).c_str(),
                  status_text(o.status), prog.c_str(), speech.c_str(), lra.c_str(), tp.c_str(), notes.c_str());
    s << line;
    (o.status == FileStatus::passed ? passed : o.status == FileStatus::failed ? failed : errors)++;
  }
  s << outcomes.size() << " files: " << passed << " passed, " << failed << " failed their rule, " << errors
    << " could not be processed\n";
  return s.str();
}

std::string report_csv(const std::vector<FileOutcome>& outcomes) {
  // The figures' columns carry the engine's names, in its order.
  std::vector<std::string> header = {"input", "status", "rule", "output"};
  // A default LoudnessStats is enough to get the names. The rows go through the same function, so
  // header and cells stay in step.
  for (const auto& [name, value] : loudness_stats_fields(LoudnessStats{})) header.push_back(name);
  header.insert(header.end(), {"measured_lufs", "gain_db", "nr_amount", "comp_amount", "eq_amount", "notes"});
  std::string s = joined(header, ",") + "\r\n";
  for (const FileOutcome& o : outcomes) {
    std::vector<std::string> row = {o.input, status_text(o.status), o.rule, o.output};
    for (const auto& [name, value] : loudness_stats_fields(o.figures ? o.figures->stats : LoudnessStats{})) {
      // A file without figures still gets one empty cell per column, or the later columns would
      // shift.
      if (!o.figures)
        row.push_back("");
      else if (std::string(name) == "duration_s")
        row.push_back(fixed_text(value, 3));
      else
        row.push_back(figure(value, 2));
    }
    row.push_back(o.measured_lufs ? figure(*o.measured_lufs, 2) : "");
    row.push_back(o.gain_db ? figure(*o.gain_db, 2) : "");
    if (o.analysis) {
      for (double v : {o.analysis->nr_amount, o.analysis->comp_amount, o.analysis->eq_amount})
        row.push_back(fixed_text(v, 2));
    } else {
      row.insert(row.end(), 3, "");
    }
    row.push_back(o.status == FileStatus::error ? o.error : joined(o.failures, "; "));
    // Escaped once the row is complete and before joining, as the separating commas must stay
    // bare.
    for (std::string& field : row) field = csv_field(field);
    s += joined(row, ",") + "\r\n";
  }
  return s;
}

nlohmann::json report_json(const std::vector<FileOutcome>& outcomes) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileOutcome& o : outcomes) files.push_back(to_json(o));
  return {{"files", files}};
}

std::vector<FileOutcome> read_report(const std::string& path) {
  std::ifstream in(path);
  // Checked outside the try, so a file that cannot be opened is not described as a malformed
  // report.
  if (!in) throw std::runtime_error("cannot read the report " + path);
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    std::vector<FileOutcome> out;
    // One bad entry rejects the whole report, so a merge never drops files silently.
    for (const nlohmann::json& f : j.at("files")) out.push_back(outcome_from_json(f));
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(path + " is not a batch report: " + e.what());
  }
}

std::vector<FileOutcome> merge_outcomes(const std::vector<std::vector<FileOutcome>>& reports) {
  std::vector<FileOutcome> all;
  for (const auto& r : reports) all.insert(all.end(), r.begin(), r.end());
  // Sorting makes the result independent of the order of the reports and puts equal inputs side by
  // side, so comparing neighbours finds every duplicate, even within one report.
  std::stable_sort(all.begin(), all.end(),
                   [](const FileOutcome& a, const FileOutcome& b) { return a.input < b.input; });
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].input == all[i - 1].input) throw std::runtime_error(all[i].input + " appears in two reports");
  return all;
}

void write_text_file(const std::string& path, const std::string& text) {
  // out/report.csv is first written as out/.report.part.csv. Being in the same folder, it can be
  // renamed over the target in one step, and readers never see half a file.
  const std::string part = partial_name(path);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes out buffered text, so that a full disk shows in the check below; a failed open is
    // caught there as well.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw std::runtime_error("cannot write " + path);
    }
  }
  // The stream is closed by now, as its block has ended. Errors from removing the partial file are
  // ignored so that the rename's own error is the one reported.
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw std::runtime_error("cannot write " + path + ": " + ec.message());
  }
}

}  // namespace quorlen::cli
