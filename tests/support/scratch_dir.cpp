/*
 * Makes uniquely named directories with mkdtemp and clears them away on destruction. PrivateTmpDir
 * builds on this by pointing TMPDIR at a folder inside one.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;

namespace quorlen::testing {

ScratchDir::ScratchDir() {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string pattern = fs::absolute(root / "quorlen-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a scratch directory in " + root.string());
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The top directory comes first, since the iterator could not open it without permissions.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    // Runs before the increment descends into this directory. Links are skipped because changing
    // permissions would follow them to targets outside.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

std::set<std::string> ScratchDir::entries() const { return entry_names(path_); }

namespace {

std::string made_directory(const std::string& path) {
  fs::create_directory(path);
  return path;
}

}  // namespace

// Members are built in declaration order and destroyed in reverse, so TMPDIR is restored before
// root_ removes the directory.
PrivateTmpDir::PrivateTmpDir() : tmp_(made_directory(root_.file("tmp"))), tmpdir_("TMPDIR", tmp_) {}

std::set<std::string> PrivateTmpDir::entries() const { return entry_names(tmp_); }

}  // namespace quorlen::testing
