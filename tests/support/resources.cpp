/*
 * Locates test fixtures and builds what an engine needs to run on them. Paths start from
 * shared_dir() for fixtures and source_dir() for the speech model, and a made resource directory
 * links to both rather than copying.
 */
#include "support/resources.h"
#include "support/locations.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace fs = std::filesystem;

namespace quorlen::testing {

std::string shared_fixture(const std::string& rel) { return quorlen::testing::shared_dir() + "/fixtures/" + rel; }

std::vector<double> vad_fixture_probabilities() {
  const std::string path = shared_fixture("vad/speech16k.probs.csv");
  std::istringstream rows(read_file_bytes(path));
  std::string line;
  std::getline(rows, line);  // window,start_sample,prob
  std::vector<double> probs;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    std::string window, start, prob;
    std::getline(row, window, ',');
    std::getline(row, start, ',');
    std::getline(row, prob, ',');
    // The count of rows read so far is the window expected next: with two probabilities stored,
    // the row must say window 2 and start 1024.
    if (std::stoll(window) != static_cast<long long>(probs.size()) || std::stoll(start) != 512 * std::stoll(window))
      throw std::runtime_error(path + ": row " + std::to_string(probs.size() + 1) + " is not the next window");
    probs.push_back(std::stod(prob));
  }
  return probs;
}

std::string make_resource_dir(const std::string& dir, const std::string& separation_weights) {
  const fs::path models = fs::path(dir) / "models";
  fs::create_directories(models / "htdemucs");
  // Throws when the link is already there, so `dir` can be filled only once.
  fs::create_directory_symlink(fs::path(quorlen::testing::source_dir()) / "models" / "silero-vad",
                               models / "silero-vad");
  if (!separation_weights.empty())
    fs::create_symlink(shared_fixture("htdemucs/tiny.th"), models / "htdemucs" / separation_weights);
  return dir;
}

const Quorlen& source_tree_engine() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Quorlen engine(0.5, 16000, quorlen::testing::source_dir());
  return engine;
}

}  // namespace quorlen::testing
