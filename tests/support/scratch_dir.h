// A scratch directory for a test or a benchmark: made fresh under the
// temporary directory (TMPDIR when set), removed with everything in it when
// the object goes, also when an assertion has failed on the way.
#pragma once

#include <set>
#include <string>

#include "support/scoped_env.h"

namespace quorlen::testing {

class ScratchDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  ScratchDir();
  // Removes the directory, first giving the owner back every permission on
  // each directory inside (a test may have taken them away). Never throws.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The directory's absolute path; its name starts with "quorlen-test-".
  const std::string& path() const { return path_; }
  // The path of `name` (which may hold further folders) in the directory;
  // nothing is made.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
  // The names of the directory's entries (not recursive).
  std::set<std::string> entries() const;

 private:
  std::string path_;
};

// A scratch directory whose folder tmp/ is the process's TMPDIR for the
// life of the object, so that every temporary file the code under test makes
// lands where the test can count it; TMPDIR is as it was afterwards. Beside
// tmp/ the test may keep what it likes (fixtures, resources) in root().
// Make it before any thread that makes temporary files starts.
class PrivateTmpDir {
 public:
  PrivateTmpDir();
  const ScratchDir& root() const { return root_; }
  // The private temporary directory: root() + "/tmp".
  const std::string& path() const { return tmp_; }
  // The names of its entries.
  std::set<std::string> entries() const;

 private:
  ScratchDir root_;
  std::string tmp_;
  ScopedEnv tmpdir_;
};

}  // namespace quorlen::testing
