// The frame store: frames held in a nameless file (or in memory where no
// directory takes one) and read back by range from several threads; and the
// sample file, 32-bit samples in such a file read in place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/wav_writer.h"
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

// 32-bit samples appended in uneven pieces to a SampleFile read in place:
// what data() covers grows a write block (a quarter of a million values) at
// a time and equals what was appended, also once the file has outgrown the
// mapping it began with (no length expected; and a length expected that
// falls short) and after pages have been given back; two threads read it at
// once.
TEST(SampleFile, ReadsInPlaceWhatWasAppended) {
  ScratchDir dir;
  const std::size_t values = (std::size_t{5} << 20) + 12345;  // 20 MiB: beyond the first mapping
  std::vector<int32_t> want(values);
  for (std::size_t i = 0; i < values; ++i) want[i] = static_cast<int32_t>(i * 2654435761u) | 1;
  for (const std::size_t expected : {std::size_t{0}, std::size_t{1} << 20, values}) {
    SCOPED_TRACE(std::to_string(expected) + " values expected");
    const std::unique_ptr<SampleFile> file = SampleFile::create({dir.path()}, expected);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->directory(), std::filesystem::path(dir.path()));
    std::size_t at = 0;
    for (std::size_t piece = 1; at < values; piece = piece * 7 + 3) {
      const std::size_t n = std::min(piece % 300007, values - at);
      file->append(want.data() + at, n);
      at += n;
      ASSERT_EQ(file->appended(), at);
      ASSERT_LE(file->size(), at);
      ASSERT_GT(file->size() + (std::size_t{1} << 18), at);  // at most a write block waits
      const std::size_t seen = file->size();
      if (seen > 0) {
        ASSERT_EQ(file->data()[seen - 1], want[seen - 1]);
        ASSERT_EQ(file->data()[seen / 2], want[seen / 2]);
      }
    }
    file->flush();
    ASSERT_EQ(file->size(), values);
    PcmView view;
    view.wide = file->data();
    view.mapped = true;
    view.frames = values / 3;
    view.channels = 3;
    view.sample_width = 4;
    auto reader = [&](std::size_t from) {
      for (std::size_t f = from; f + 70000 < view.frames; f += 123457) {
        ASSERT_TRUE(std::equal(view.wide + f * 3, view.wide + (f + 70000) * 3, want.begin() + f * 3)) << f;
        view.release(f, f + 70000);
      }
    };
    std::thread other(reader, 777);
    reader(0);
    other.join();
    EXPECT_TRUE(std::equal(file->data(), file->data() + values, want.begin()));
    EXPECT_TRUE(dir.entries().empty());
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
  {
    const std::unique_ptr<SampleFile> file =
        SampleFile::create({dir.file("missing"), dir.file("plain"), dir.file("b"), dir.file("a")});
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->directory(), std::filesystem::path(dir.file("b")));
    const std::vector<int32_t> values(300000, -7);
    file->append(values.data(), values.size());
    file->flush();
    EXPECT_EQ(file->data()[299999], -7);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("b")));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("b")));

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
    // A SampleFile is made where a store's file would be; elsewhere the
    // caller keeps the samples in memory.
    EXPECT_EQ(SampleFile::create(f.dirs, 2 * f.expected_frames) != nullptr, f.in_file);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("a")));

  const std::vector<std::filesystem::path> defaults = frame_store_directories(dir.file("out.wav"));
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0], std::filesystem::path(dir.path()));
  EXPECT_EQ(defaults[1], std::filesystem::temp_directory_path());
}

// A file that cannot grow (here a file-size limit of 1 MiB, in a child
// process so that the limit goes with it) gives an AudioFileError naming the
// directory and the cause: a frame store's when appending or at the end, a
// sample file's likewise, and a 32-bit recording decoded into a holder
// whose samples go to such a file (the file's failure, not one of the
// recording). Nothing is left behind.
TEST(FrameStore, WriteThatCannotBeDoneIsAClearError) {
  ScratchDir dir;
  const std::string files = dir.file("files");
  std::filesystem::create_directory(files);
  DecodedAudio recording;  // 2 MiB of samples
  recording.frame_rate = 48000;
  recording.sample_width = 4;
  recording.channels = 2;
  recording.samples.assign(std::size_t{1} << 19, 0x01020304);
  const std::string wav = dir.file("s32.wav");
  write_wav(recording, wav);
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  auto store_of = [&](std::size_t values) {
    return [&, values] {
      const std::vector<float> samples(values, 0.5f);
      FrameStore store(1, 48000, {files});
      if (store.directory().empty()) ::_exit(11);
      for (std::size_t at = 0; at < values; at += 1000) store.append(samples.data() + at, 1000);
      store.finish();
    };
  };
  auto sample_file_of = [&](std::size_t values) {
    return [&, values] {
      const std::vector<int32_t> samples(values, 5);
      const std::unique_ptr<SampleFile> file = SampleFile::create({files});
      if (!file) ::_exit(11);
      for (std::size_t at = 0; at < values; at += 1000) file->append(samples.data() + at, 1000);
      file->flush();
    };
  };
  const std::vector<Case> cases = {
      {"frame store, appending", store_of(std::size_t{8} << 20)},
      {"frame store, at the end", store_of(300000)},
      {"sample file, appending", sample_file_of(std::size_t{8} << 20)},
      {"sample file, at the end", sample_file_of(300000)},
      {"decoding into a file",
       [&] {
         CompactAudio held;
         held.file_directories = {files};
         decode_audio_file_compact(wav, held);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1 << 20, 1 << 20};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      try {
        c.write();
      } catch (const AudioFileError& e) {
        const std::string text = e.what();
        const bool named = text.find(files) != std::string::npos && text.find("File too large") != std::string::npos &&
                           text.find("cannot decode") == std::string::npos;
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
  EXPECT_TRUE(std::filesystem::is_empty(files));
}

}  // namespace
}  // namespace quorlen
