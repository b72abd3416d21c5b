// File discovery, ordering, sharding and output names of a batch.
#include "cli/batch_plan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace quorlen::cli {
namespace {

// Entries have to be lower case, because is_media_name lowers the extension before it looks it up.
const std::set<std::string> MEDIA_EXTENSIONS = {".wav", ".wave", ".bwf",  ".flac", ".mp3", ".m4a",  ".aac",
                                                ".ogg", ".oga",  ".opus", ".wma",  ".aif", ".aiff", ".caf",
                                                ".mka", ".mp4",  ".m4v",  ".mov",  ".mkv", ".webm", ".avi",
                                                ".mxf", ".mts",  ".ts",   ".wmv"};

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 can be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A file this tool delivered: <stem>_<rule>.wav or .mp3 with its report
// <stem>_<rule>.json beside it. A folder delivered into itself is not taken
// again as its own input.
bool is_delivered_file(const fs::path& p) {
  const std::string stem = p.stem().string();
  const std::string ext = lower(p.extension().string());
  if (ext != ".wav" && ext != ".mp3") return false;
  for (const std::string& rule : rule_names()) {
    // With a rule ebu_r128, the stem take_ebu_r128 (13 characters) is compared from position 4
    // with the 9-character suffix _ebu_r128. The strict size test asks for at least one character
    // ahead of the suffix.
    const std::string suffix = "_" + rule;
    if (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::error_code ec;
      // The report's name depends on the stem alone, so the first rule that matches settles the
      // answer. The error_code overload makes a missing report a plain false instead of an
      // exception.
      return fs::is_regular_file(p.parent_path() / (stem + ".json"), ec);
    }
  }
  return false;
}

// Appends to out, so several folders and files can share one list; find_inputs sorts it
// afterwards, and the order of the directory walk does not matter.
void add_folder(const fs::path& dir, bool recursive, std::vector<FoundFile>& out) {
  std::error_code ec;
  auto take = [&](const fs::directory_entry& e) {
    if (!e.is_regular_file(ec) || !is_media_name(e.path().string())) return;
    const std::string name = e.path().filename().string();
    if (!name.empty() && name[0] == '.') return;  // hidden, and this tool's own partial files
    if (is_delivered_file(e.path())) return;
    // For the folder in, the file in/day1/a.wav gets "day1", and in/a.wav gets ".", which the
    // normalisation in plan_batch takes out of the output path again.
    out.push_back({e.path().string(), e.path().parent_path().lexically_relative(dir).string()});
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  // Both loops stop as soon as the iterator sets ec, so a folder that cannot be opened or read on
  // ends the command here and is not quietly taken as a shorter list.
  if (ec) throw UsageError("cannot read the folder " + dir.string() + ": " + ec.message());
}

void add_path(const std::string& path, bool recursive, std::vector<FoundFile>& out) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw UsageError("no such file or folder: " + path);
  if (fs::is_directory(st))
    add_folder(path, recursive, out);
  else
    out.push_back({path, ""});
}

}  // namespace

bool is_media_name(const std::string& path) {
  return MEDIA_EXTENSIONS.count(lower(fs::path(path).extension().string())) > 0;
}

std::vector<FoundFile> find_inputs(const std::vector<std::string>& inputs, bool recursive,
                                   const std::string& manifest) {
  std::vector<FoundFile> found;
  for (const std::string& in : inputs) add_path(in, recursive, found);
  if (!manifest.empty()) {
    std::ifstream list(manifest);
    if (!list) throw UsageError("cannot read the manifest " + manifest);
    const fs::path base = fs::path(manifest).parent_path();
    std::string line;
    while (std::getline(list, line)) {
      // Manifests with CRLF line ends keep the '\r' after getline. It goes before the empty test,
      // so that a blank CRLF line is skipped too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const fs::path p(line);
      // In lists/today.txt the line a.wav means lists/a.wav. A manifest named without a folder has
      // an empty base, and its lines stay as written. A line may also name a folder, which is
      // expanded like one from the command line.
      add_path(p.is_absolute() || base.empty() ? line : (base / p).string(), recursive, found);
    }
  }
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  // std::unique drops only neighbours, so it relies on the sort above. Paths are compared as text:
  // a.wav and ./a.wav remain two entries.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const FoundFile& a, const FoundFile& b) { return a.path == b.path; }),
              found.end());
  return found;
}

std::vector<PlannedFile> plan_batch(const CliOptions& options) {
  std::vector<FoundFile> found = find_inputs(options.inputs, options.recursive, options.manifest);
  if (options.shard) found = take_shard(found, *options.shard);

  std::vector<PlannedFile> plan;
  std::map<std::string, std::string> taken;  // output -> input
  for (const FoundFile& f : found) {
    PlannedFile p;
    p.input = f.path;
    if (options.command == Command::process) {
      // With -o out and the rule ebu_r128, in/day1/a.wav found below the folder in is planned as
      // out/day1/a_ebu_r128.wav.
      const fs::path dir = fs::path(options.output_dir) / f.below;
      const std::string stem = fs::path(f.path).stem().string() + "_" + options.rule;
      p.output_wav = (dir / (stem + ".wav")).lexically_normal().string();
      p.report_path = (dir / (stem + ".json")).lexically_normal().string();
      if (options.mp3) p.output_mp3 = (dir / (stem + ".mp3")).lexically_normal().string();
      // emplace leaves an existing entry alone and returns it, so the message can name the earlier
      // input. a.wav and a.mp3 from one folder clash here, as both become a_<rule>.wav. The report
      // and the MP3 share that stem, so checking the WAV name covers them.
      const auto [it, fresh] = taken.emplace(p.output_wav, p.input);
      if (!fresh) throw UsageError(it->second + " and " + p.input + " would both be delivered as " + p.output_wav);
    }
    plan.push_back(std::move(p));
  }
  return plan;
}

}  // namespace quorlen::cli
