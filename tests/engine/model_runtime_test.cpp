// Loading the model runtime (libquorlen_models.so): a copy beside the
// executable comes first; one there that cannot be loaded, or that is not
// the runtime, is an error naming it, never a silent fall-back to the
// build's copy. Each case runs the probe program copied into a directory of
// its own, since a process loads the runtime once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/base/process_runner.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// What a copy of the probe in `dir` answers: its exit status and output.
quorlen::ProcessOutput run_probe_in(const quorlen::testing::ScratchDir& dir) {
  fs::copy_file(QUORLEN_MODEL_RUNTIME_PROBE, dir.file("probe"));
  try {
    return quorlen::run_process({dir.file("probe")});
  } catch (const quorlen::ProcessError& e) {
    return {e.exit_status, e.out, e.err};
  }
}

TEST(ModelRuntimeLoad, TheLibraryBesideTheExecutableFirstAndAnErrorNamingItWhenItIsNoRuntime) {
  enum class Beside { nothing, text, other_library };
  const struct {
    const char* name;
    Beside beside;
    int status;
    std::string out;
    // Standard error starts with these around the path of the library
    // beside the probe, and the loader's own words follow.
    std::string before_path, after_path;
  } cases[] = {
      {"nothing beside: the build's copy", Beside::nothing, 0, "loaded\n", "", ""},
      {"a file that is no library", Beside::text, 1, "", "cannot load the model runtime '", "': "},
      {"a library without the entry point", Beside::other_library, 1, "", "'", "' is not the model runtime: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quorlen::testing::ScratchDir dir;
    const std::string library = dir.file("libquorlen_models.so");
    if (c.beside == Beside::text) quorlen::testing::write_file_bytes(library, "not a shared library\n");
    if (c.beside == Beside::other_library) fs::copy_file(QUORLEN_NOT_A_MODEL_RUNTIME, library);

    const quorlen::ProcessOutput probe = run_probe_in(dir);
    EXPECT_EQ(probe.exit_status, c.status) << probe.err;
    EXPECT_EQ(probe.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(probe.err, "");
      continue;
    }
    const std::string named = c.before_path + library + c.after_path;
    EXPECT_EQ(probe.err.rfind(named, 0), 0u) << probe.err;
    EXPECT_GT(probe.err.size(), named.size() + 1) << "no word from the loader: " << probe.err;
  }
}

}  // namespace
