// A job's files: a temporary file named by the suffix asked for, the names a
// job's private directory takes, and the output's path beside its input.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "service/job_worker.h"
#include "service/temp_file.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quorlen::service::output_path_beside;
using quorlen::service::TempDir;
using quorlen::service::TempFile;
using quorlen::testing::PrivateTmpDir;

// A suffix that would put the file in another directory, cut its name at a
// NUL or make a name longer than a file system takes is refused before
// anything is made.
TEST(TempFile, RefusesASuffixThatIsNotTheEndOfOneName) {
  const PrivateTmpDir tmp;
  const struct {
    const char* name;
    std::string suffix;
  } cases[] = {
      {"a folder in front", "/take.wav"},     {"a way up", "/../../etc/take.wav"},       {"a folder inside", "a/b.wav"},
      {"a NUL", std::string(".wav\0.sh", 8)}, {"201 characters", std::string(201, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(TempFile::create(c.suffix), std::invalid_argument);
  }
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(TempFile, MadeEmptyInTheTemporaryDirectoryWithTheSuffixAndGoneWithItsOwner) {
  const PrivateTmpDir tmp;
  for (const std::string& suffix : {std::string(".wav"), std::string(), std::string(200, 's')}) {
    SCOPED_TRACE(suffix.size());
    std::string path;
    {
      const TempFile file = TempFile::create(suffix);
      path = file.path();
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp.path()));
      EXPECT_TRUE(path.ends_with(suffix)) << path;
      EXPECT_EQ(fs::file_size(path), 0u);
    }
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(tmp.entries().empty());
}

// A job's directory takes one name at a time: nothing that leads out of it,
// names itself or its parent, or is cut at a NUL.
TEST(TempDir, RefusesANameThatIsNotOneEntryOfIt) {
  const PrivateTmpDir tmp;
  const TempDir dir = TempDir::create();
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b.wav"), std::string("../up.wav"),
        std::string("/etc/passwd"), std::string("a\0b.wav", 7), std::string(201, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(dir.create_file(name), std::invalid_argument);
    EXPECT_THROW(dir.path_of(name), std::invalid_argument);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(tmp.entries().size(), 1u);  // the directory alone
  const TempFile file = dir.create_file("take.wav");
  EXPECT_EQ(file.path(), dir.path() + "/take.wav");
}

// Only the final ".wav" of the input's path is replaced, so that a ".wav" in
// a folder's name never moves the output elsewhere.
TEST(OutputPathBeside, ReplacesTheFinalWavEndingOrAppends) {
  const struct {
    std::string input, ending, output;
  } cases[] = {
      {"/tmp/quorlen-Ab12Cd/upload.wav", "_processed.wav", "/tmp/quorlen-Ab12Cd/upload_processed.wav"},
      {"/tmp/quorlen-Ab12Cd/upload.wav", "_isolated.wav", "/tmp/quorlen-Ab12Cd/upload_isolated.wav"},
      {"/tmp/takes.wav/upload.wav", "_processed.wav", "/tmp/takes.wav/upload_processed.wav"},
      {"/tmp/takes.wav/upload", "_processed.wav", "/tmp/takes.wav/upload_processed.wav"},
      {"/tmp/clip.mp4", "_processed.wav", "/tmp/clip.mp4_processed.wav"},
      {"/tmp/take.WAV", "_processed.wav", "/tmp/take.WAV_processed.wav"},
      {"/tmp/take.wav.wav", "_out.wav", "/tmp/take.wav_out.wav"},
      {"/tmp/.wav", "_out.wav", "/tmp/_out.wav"},
      {"wav", "_out.wav", "wav_out.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(output_path_beside(c.input, c.ending), c.output);
  }
}

}  // namespace
