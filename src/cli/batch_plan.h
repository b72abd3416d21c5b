// Which files a batch works on, in which order, and where each result goes.
//
// The list is sorted by path (byte order), so every run over the same
// inputs, on any machine, sees the same list and the same shards.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace quorlen::cli {

// One file of the batch.
struct PlannedFile {
  std::string input;        // the path as found (relative paths stay relative)
  std::string output_wav;   // process only: <dir>/<sub>/<stem>_<rule>.wav
  std::string output_mp3;   // with --mp3: the same with .mp3
  std::string report_path;  // process only: <dir>/<sub>/<stem>_<rule>.json
};

// File extensions (lower case, with the dot) taken from folders; files
// named on the command line or in a manifest are taken whatever their name.
bool is_media_name(const std::string& path);

// The inputs of the command: files as given, folders expanded (their media
// files; subfolders too with `recursive`), plus the lines of `manifest` (one
// path per line; empty lines and lines starting with '#' skipped; relative
// paths taken from the manifest's folder). Sorted, duplicates dropped.
// Folders leave out hidden files and the files this tool delivered
// (<stem>_<rule>.wav/.mp3 with <stem>_<rule>.json beside them).
// Each entry carries the path below the folder it came from ("" for a file
// named directly), which the output layout mirrors. Throws UsageError for a
// path that does not exist or a manifest that cannot be read.
struct FoundFile {
  std::string path;
  std::string below;  // sub-folder relative to the folder given, "" for none
};
std::vector<FoundFile> find_inputs(const std::vector<std::string>& inputs, bool recursive, const std::string& manifest);

// Part `shard.index` (1-based) of `shard.count` near-equal contiguous parts
// of `files`: the first (size % count) parts hold one file more.
template <typename T>
std::vector<T> take_shard(const std::vector<T>& files, const Shard& shard) {
  const std::size_t n = files.size();
  const std::size_t count = static_cast<std::size_t>(shard.count);
  const std::size_t k = static_cast<std::size_t>(shard.index - 1);
  const std::size_t base = n / count, extra = n % count;
  const std::size_t first = k * base + std::min(k, extra);
  const std::size_t size = base + (k < extra ? 1 : 0);
  return std::vector<T>(files.begin() + static_cast<std::ptrdiff_t>(first),
                        files.begin() + static_cast<std::ptrdiff_t>(first + size));
}

// The batch of a command: find_inputs, the shard, and for process the
// output names under `options.output_dir`. Throws UsageError when two
// inputs would be delivered to the same file.
std::vector<PlannedFile> plan_batch(const CliOptions& options);

}  // namespace quorlen::cli
