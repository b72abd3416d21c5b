#include "engine/audio/frame_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorlen {
namespace {

// Appended floats gathered before they go to the file (4 MiB).
constexpr std::size_t PENDING_VALUES = std::size_t{1} << 20;

// Values appended to a SampleFile gathered before they are written out (1 MiB).
constexpr std::size_t PENDING_SAMPLES = std::size_t{1} << 18;
// The least length of a SampleFile's mapping (4 MiB of address space).
constexpr std::size_t MIN_MAP_BYTES = std::size_t{4} << 20;

std::string errno_text(int code) { return std::generic_category().message(code); }

// A file without a name in the first of `directories` that takes one and
// whose file system has room for `expected_bytes` (0: not checked), opened
// for reading and writing; -1 where none does. `directory` is set to it.
int open_nameless_file(const std::vector<std::filesystem::path>& directories, double expected_bytes,
                       std::filesystem::path& directory) {
  for (const auto& dir : directories) {
    if (dir.empty()) continue;
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;  // no such directory, no room for a file, or a file system without nameless files
    struct statvfs room {};
    if (expected_bytes > 0 && ::fstatvfs(fd, &room) == 0 &&
        static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize) < expected_bytes) {
      ::close(fd);  // the file system has no room for the whole
      continue;
    }
    directory = dir;
    return fd;
  }
  return -1;
}

// Writes `bytes` at `offset` of `fd`, all of them. Throws AudioFileError,
// naming `directory` and the cause, when the file does not take them.
void write_all(int fd, const char* bytes, std::size_t left, std::size_t offset,
               const std::filesystem::path& directory) {
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, bytes, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : ENOSPC;  // a write that takes nothing: the file system is full
      throw AudioFileError("cannot hold the audio in a temporary file in '" + directory.string() +
                           "': " + errno_text(code));
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
}

}  // namespace

void FloatAudioReader::read(std::size_t first, std::size_t count, float* out) const {
  const std::size_t c = static_cast<std::size_t>(audio_.channels);
  if (first + count > frames()) throw AudioFileError("frames beyond the end of the audio asked for");
  std::memcpy(out, audio_.samples.data() + first * c, count * c * sizeof(float));
}

FrameStore::FrameStore(int channels, int frame_rate, const std::vector<std::filesystem::path>& directories,
                       std::size_t expected_frames)
    : channels_(channels), frame_rate_(frame_rate) {
  if (channels < 1) throw std::invalid_argument("a frame store needs at least one channel");
  const double expected_bytes = static_cast<double>(expected_frames) * static_cast<double>(channels) * sizeof(float);
  fd_ = open_nameless_file(directories, expected_bytes, directory_);
  if (fd_ >= 0) pending_.reserve(PENDING_VALUES);
}

FrameStore::~FrameStore() {
  if (fd_ >= 0) ::close(fd_);
}

void FrameStore::append(const float* samples, std::size_t count) {
  if (finished_) throw std::logic_error("frames appended to a finished frame store");
  const std::size_t c = static_cast<std::size_t>(channels_);
  if (fd_ < 0) {
    memory_.insert(memory_.end(), samples, samples + count * c);
  } else {
    std::size_t done = 0;
    while (done < count * c) {
      const std::size_t n = std::min(count * c - done, PENDING_VALUES - pending_.size());
      pending_.insert(pending_.end(), samples + done, samples + done + n);
      done += n;
      if (pending_.size() == PENDING_VALUES) {
        write_out(pending_.data(), pending_.size());
        pending_.clear();
      }
    }
  }
  frames_ += count;
}

void FrameStore::finish() {
  if (finished_) return;
  if (fd_ >= 0 && !pending_.empty()) write_out(pending_.data(), pending_.size());
  std::vector<float>().swap(pending_);
  finished_ = true;
}

void FrameStore::write_out(const float* samples, std::size_t values) {
  write_all(fd_, reinterpret_cast<const char*>(samples), values * sizeof(float), written_, directory_);
  written_ += values * sizeof(float);
}

void FrameStore::read(std::size_t first, std::size_t count, float* out) const {
  if (!finished_) throw std::logic_error("a frame store read before it is finished");
  if (first + count > frames_) throw AudioFileError("frames beyond the end of the audio asked for");
  const std::size_t c = static_cast<std::size_t>(channels_);
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + first * c, count * c * sizeof(float));
    return;
  }
  char* bytes = reinterpret_cast<char*>(out);
  std::size_t left = count * c * sizeof(float);
  auto at = static_cast<off_t>(first * c * sizeof(float));
  while (left > 0) {
    const ssize_t n = ::pread(fd_, bytes, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw AudioFileError("cannot read the audio back from its temporary file in '" + directory_.string() +
                           "': " + (n < 0 ? errno_text(errno) : std::string("the file is shorter than written")));
    bytes += n;
    left -= static_cast<std::size_t>(n);
    at += n;
  }
}

std::unique_ptr<SampleFile> SampleFile::create(const std::vector<std::filesystem::path>& directories,
                                               std::size_t expected_values) {
  std::filesystem::path directory;
  const int fd = open_nameless_file(directories, static_cast<double>(expected_values) * sizeof(int32_t), directory);
  if (fd < 0) return nullptr;
  return std::unique_ptr<SampleFile>(new SampleFile(fd, std::move(directory), expected_values));
}

SampleFile::SampleFile(int fd, std::filesystem::path directory, std::size_t expected_values)
    : fd_(fd), directory_(std::move(directory)), reserved_bytes_(expected_values * sizeof(int32_t)) {
  pending_.reserve(PENDING_SAMPLES);
}

SampleFile::~SampleFile() {
  if (map_ != nullptr) ::munmap(const_cast<int32_t*>(map_), map_bytes_);
  ::close(fd_);
}

void SampleFile::append(const int32_t* values, std::size_t n) {
  while (n > 0) {
    const std::size_t take = std::min(n, PENDING_SAMPLES - pending_.size());
    pending_.insert(pending_.end(), values, values + take);
    values += take;
    n -= take;
    if (pending_.size() == PENDING_SAMPLES) write_out();
  }
}

void SampleFile::flush() {
  if (!pending_.empty()) write_out();
}

void SampleFile::write_out() {
  const std::size_t at = written_values_ * sizeof(int32_t);
  const std::size_t bytes = pending_.size() * sizeof(int32_t);
  write_all(fd_, reinterpret_cast<const char*>(pending_.data()), bytes, at, directory_);
  pending_.clear();
  const std::size_t end = at + bytes;
  if (end > map_bytes_) {
    // A mapping may reach past the file's end (only the part within it is
    // read), so it is made once for the whole expected length and grown by
    // doubling beyond that.
    const std::size_t want = std::max({end, reserved_bytes_, 2 * map_bytes_, MIN_MAP_BYTES});
    void* map = ::mmap(nullptr, want, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED)
      throw AudioFileError("cannot read the audio from its temporary file in '" + directory_.string() +
                           "': " + errno_text(errno));
    if (map_ != nullptr) ::munmap(const_cast<int32_t*>(map_), map_bytes_);
    map_ = static_cast<const int32_t*>(map);
    map_bytes_ = want;
  }
  written_values_ = end / sizeof(int32_t);
}

std::vector<std::filesystem::path> frame_store_directories(const std::string& output_path) {
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
  dirs.push_back(parent.empty() ? std::filesystem::path(".") : parent);
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) dirs.push_back(tmp);
  return dirs;
}

}  // namespace quorlen
