// What a batch prints and writes: the progress display on a terminal, one
// JSON line per file, the summary table, and the batch reports (CSV, JSON).
//
// Thread safety: BatchConsole may be called from every worker at once; the
// free functions are pure or write only the files they are given.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/file_outcome.h"

namespace quorlen::cli {

// The progress display and per-file lines of one batch.
//
// With `progress` (standard error is a terminal) it draws a bar per running
// file and one for the batch, with the remaining time estimated from the
// fractions done so far, redrawn at most ten times a second; otherwise it
// prints one line per finished file. With `json_lines`, each finished
// file's JSON object goes to standard output as one line.
class BatchConsole {
 public:
  BatchConsole(std::size_t total, bool progress, bool json_lines, std::FILE* out = stdout, std::FILE* err = stderr);

  void file_progress(std::size_t index, const std::string& name, double fraction, const std::string& stage);
  void file_done(std::size_t index, const FileOutcome& outcome, bool skipped);
  // Clears the display (before the summary is printed).
  void close();

 private:
  void draw_locked(bool force);
  void erase_locked();

  struct Running {
    std::string name;
    double fraction = 0.0;
    std::string stage;
    std::chrono::steady_clock::time_point started;
  };
  std::mutex mutex_;  // guards everything below and the output streams
  const std::size_t total_;
  const bool progress_, json_lines_;
  std::FILE* out_;
  std::FILE* err_;
  std::size_t done_ = 0;
  std::map<std::size_t, Running> running_;
  std::chrono::steady_clock::time_point started_, last_draw_;
  int drawn_lines_ = 0;
};

// A text bar of `width` cells for `fraction` in [0, 1].
std::string progress_bar(double fraction, int width);
// "1:05", "1:02:05" for whole seconds; "--:--" when not known (negative).
std::string clock_text(double seconds);

// The summary table: one row per file, then the counts.
std::string summary_table(const std::vector<FileOutcome>& outcomes);

// The batch report as CSV: a header, then one row per file (RFC 4180
// quoting). Figures with one or two decimals; an unmeasured one is empty.
std::string report_csv(const std::vector<FileOutcome>& outcomes);

// The batch report as JSON: {"files": [outcome, ...]} in input order.
nlohmann::json report_json(const std::vector<FileOutcome>& outcomes);

// Reads a batch report written by report_json. Throws std::runtime_error
// naming the file when it cannot be read or is not a report.
std::vector<FileOutcome> read_report(const std::string& path);

// Outcomes of several reports joined and sorted by input path. Throws
// std::runtime_error when the same input appears in two of them.
std::vector<FileOutcome> merge_outcomes(const std::vector<std::vector<FileOutcome>>& reports);

// Writes `text` to `path` (through a partial name and a rename). Throws
// std::runtime_error naming the path.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace quorlen::cli
