// The frame store: frames held in a nameless file (or in memory where no
// directory takes one) and read back by range from several threads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/frame_store.h"
#include "support/scratch_dir.h"

namespace quorlen {
namespace {

using testing::ScratchDir;

// Distinct values, none of them zero, so that a frame read from the wrong
// place or a hole in the file shows.
std::vector<float> ramp(std::size_t values) {
  std::vector<float> v(values);
  for (std::size_t i = 0; i < values; ++i) v[i] = static_cast<float>(i + 1) * 0.25f;
  return v;
}

// The store's frames [first, first + count) equal `want`'s.
void expect_range(const FrameReader& store, const std::vector<float>& want, std::size_t first, std::size_t count) {
  const std::size_t c = static_cast<std::size_t>(store.channels());
  std::vector<float> got(count * c, -1.0f);
  store.read(first, count, got.data());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], want[first * c + i]) << "frame " << first + i / c << " channel " << i % c;
}

// Frames appended in uneven pieces, across the store's own write blocks (a
// million floats) and with pieces that are not a whole number of its blocks,
// read back by ranges that cross those boundaries, on two threads at once;
// in a file and in memory alike.
TEST(FrameStore, ReadsBackWhatWasAppendedFromTwoThreads) {
  ScratchDir dir;
  struct Case {
    const char* where;
    std::vector<std::filesystem::path> dirs;
    bool in_file;
  };
  const std::vector<Case> cases = {
      {"file", {dir.path()}, true},
      {"memory", {dir.file("missing")}, false},
  };
  for (const Case& k : cases) {
    for (const int channels : {1, 2, 6}) {
      SCOPED_TRACE(std::string(k.where) + ", " + std::to_string(channels) + " channels");
      const std::size_t c = static_cast<std::size_t>(channels);
      const std::size_t frames = (std::size_t{3} << 20) / c + 4099;  // three write blocks and a part
      const std::vector<float> want = ramp(frames * c);
      FrameStore store(channels, 44100, k.dirs);
      EXPECT_EQ(!store.directory().empty(), k.in_file);
      std::size_t at = 0;
      for (std::size_t piece = 1; at < frames; piece = piece * 7 + 3) {
        const std::size_t n = std::min(piece % 400009, frames - at);
        store.append(want.data() + at * c, n);
        at += n;
      }
      EXPECT_THROW(store.read(0, 1, std::vector<float>(c).data()), std::logic_error);
      store.finish();
      EXPECT_THROW(store.append(want.data(), 1), std::logic_error);
      ASSERT_EQ(store.frames(), frames);
      EXPECT_EQ(store.data() == nullptr, k.in_file);
      EXPECT_EQ(store.channels(), channels);
      EXPECT_EQ(store.frame_rate(), 44100);
      const std::size_t block = (std::size_t{1} << 20) / c;  // frames per write block, about
      auto reader = [&](std::size_t from) {
        for (std::size_t first = from; first + 5000 < frames; first += 99991) expect_range(store, want, first, 5000);
        expect_range(store, want, block - 3, 7);
        expect_range(store, want, frames - 1, 1);
        expect_range(store, want, 0, frames);
      };
      std::thread other(reader, 17);
      reader(0);
      other.join();
      std::vector<float> beyond(2 * c);
      EXPECT_THROW(store.read(frames - 1, 2, beyond.data()), AudioFileError);
    }
  }
}

// The file has no name: nothing appears in its directory while it is
// filled, read or after; a directory that does not exist, a plain file, one
// that cannot take a nameless file, or one on a file system without room
// for the frames expected is passed over for the next, and where none takes
// one the frames are held in memory.
TEST(FrameStore, LeavesNothingInItsDirectoryAndFallsBack) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_directory(dir.file("b"));
  std::ofstream(dir.file("plain")) << "x";
  const std::vector<float> want = ramp(2 * 300000);
  {
    FrameStore store(2, 48000, {dir.file("missing"), dir.file("plain"), dir.file("a"), dir.file("b")});
    EXPECT_EQ(store.directory(), std::filesystem::path(dir.file("a")));
    store.append(want.data(), 300000);
    store.finish();
    expect_range(store, want, 123456, 1000);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("a")));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("a")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("b")));
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"a", "b", "plain"}));

  // /proc takes no file at all; nor does a file system without room for
  // what is expected (an exabyte), where it would take a smaller store.
  struct Fallback {
    std::vector<std::filesystem::path> dirs;
    std::size_t expected_frames;
    bool in_file;
  };
  for (const Fallback& f :
       {Fallback{{dir.file("missing"), "/proc"}, 0, false}, Fallback{{dir.file("a")}, std::size_t{1} << 57, false},
        Fallback{{dir.file("a")}, std::size_t{1} << 20, true}}) {
    SCOPED_TRACE(::testing::Message() << f.dirs.back() << ", " << f.expected_frames << " frames expected");
    FrameStore store(2, 48000, f.dirs, f.expected_frames);
    EXPECT_EQ(store.directory().empty(), !f.in_file);
    store.append(want.data(), 300000);
    store.finish();
    expect_range(store, want, 299000, 1000);
  }

  const std::vector<std::filesystem::path> defaults = frame_store_directories(dir.file("out.wav"));
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0], std::filesystem::path(dir.path()));
  EXPECT_EQ(defaults[1], std::filesystem::temp_directory_path());
}

// A file that cannot grow (here a file-size limit of 1 MiB, in a child
// process so that the limit goes with it) gives an AudioFileError naming the
// directory and the cause, when appending or at the end.
TEST(FrameStore, WriteThatCannotBeDoneIsAClearError) {
  ScratchDir dir;
  for (const std::size_t values : {std::size_t{8} << 20, std::size_t{300000}}) {
    SCOPED_TRACE(std::to_string(values) + " values");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1 << 20, 1 << 20};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      const std::vector<float> samples(values, 0.5f);
      try {
        FrameStore store(1, 48000, {dir.path()});
        if (store.directory().empty()) ::_exit(11);
        for (std::size_t at = 0; at < values; at += 1000) store.append(samples.data() + at, 1000);
        store.finish();
      } catch (const AudioFileError& e) {
        const std::string text = e.what();
        const bool named =
            text.find(dir.path()) != std::string::npos && text.find("File too large") != std::string::npos;
        ::_exit(named ? 0 : 12);
      } catch (...) {
        ::_exit(13);
      }
      ::_exit(14);  // no error
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: no file, 12: unclear message, 13: other error, 14: none";
  }
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace quorlen
