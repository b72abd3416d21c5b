// Float audio read back by frame range: the reader interface the delivery
// works through, and a store that holds a long recording in a private
// temporary file instead of memory; and SampleFile, which holds 32-bit
// integer samples in such a file, read in place through a mapping.
//
// Thread safety: a reader's read() may be called from several threads at
// once. A FrameStore is filled by one thread; once finished, it is read from
// any. A SampleFile is filled by one thread; what data() covers may be read
// from any while no more is written. Errors: AudioFileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Interleaved float frames (channel 0 first, full scale 1.0) of one rate,
// read by frame range.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual std::size_t frames() const = 0;
  virtual int channels() const = 0;
  virtual int frame_rate() const = 0;
  // Copies frames [first, first + count) into `out` (count * channels()
  // floats); first + count <= frames(). Throws AudioFileError when they
  // cannot be read.
  virtual void read(std::size_t first, std::size_t count, float* out) const = 0;
  // All frames in one piece of memory, where they are held so; else
  // nullptr (read() then copies them).
  virtual const float* data() const { return nullptr; }
};

// The frames of a FloatAudio, which must outlive the reader unchanged.
class FloatAudioReader final : public FrameReader {
 public:
  explicit FloatAudioReader(const FloatAudio& audio) : audio_(audio) {}
  std::size_t frames() const override { return audio_.frame_count(); }
  int channels() const override { return audio_.channels; }
  int frame_rate() const override { return audio_.frame_rate; }
  void read(std::size_t first, std::size_t count, float* out) const override;
  const float* data() const override { return audio_.samples.data(); }

 private:
  const FloatAudio& audio_;
};

// Frames appended in order and read back once finished. They are held in a
// file without a name (O_TMPFILE), made in the first of `directories` that
// takes one and whose file system has room for `expected_frames` frames, so
// that nothing of it outlives the store, even when the process dies; where
// none does, in memory.
class FrameStore final : public FrameReader {
 public:
  // Throws std::invalid_argument for fewer than one channel.
  FrameStore(int channels, int frame_rate, const std::vector<std::filesystem::path>& directories,
             std::size_t expected_frames = 0);
  ~FrameStore() override;
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // Appends `count` whole frames. Throws AudioFileError when the file
  // cannot take them (a full disk, a file-size limit), naming the cause;
  // std::logic_error after finish().
  void append(const float* samples, std::size_t count);
  // Ends the appending: the frames can be read from then on. Throws as
  // append().
  void finish();

  std::size_t frames() const override { return frames_; }
  int channels() const override { return channels_; }
  int frame_rate() const override { return frame_rate_; }
  // Throws std::logic_error before finish().
  void read(std::size_t first, std::size_t count, float* out) const override;
  const float* data() const override { return fd_ < 0 ? memory_.data() : nullptr; }

  // The directory of the file holding the frames; empty where they are in memory.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  void write_out(const float* samples, std::size_t values);

  const int channels_, frame_rate_;
  int fd_ = -1;
  std::filesystem::path directory_;
  std::vector<float> memory_;   // the frames, where there is no file
  std::vector<float> pending_;  // appended, not yet written to the file
  std::size_t frames_ = 0;      // appended
  std::size_t written_ = 0;     // bytes in the file
  bool finished_ = false;
};

// 32-bit integer samples appended in order to a file without a name
// (O_TMPFILE, in the first of the directories given that takes one and whose
// file system has room for the values expected, as FrameStore's) and read in
// place through a read-only shared mapping of it. The file's pages come into
// this process only as they are read; giving them back (release_mapped_pages)
// leaves them in the system's file cache, so that reading them again costs a
// page fault, not a read of the disk.
class SampleFile {
 public:
  // nullptr where no directory takes the file.
  static std::unique_ptr<SampleFile> create(const std::vector<std::filesystem::path>& directories,
                                            std::size_t expected_values = 0);
  ~SampleFile();
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;

  // Appends `n` values; they become readable by flush() at the latest (a few
  // at a time as they are written out). Throws AudioFileError when the file
  // cannot take them (a full disk, a file-size limit), naming the cause.
  void append(const int32_t* values, std::size_t n);
  // Writes out every value appended. Throws as append().
  void flush();

  // The values written out, readable through data().
  std::size_t size() const { return written_values_; }
  // The values appended, written out or not.
  std::size_t appended() const { return written_values_ + pending_.size(); }
  // The values written out, in one piece of memory (the mapping); it moves
  // when the file outgrows it (as a vector's storage does when it grows).
  const int32_t* data() const { return map_; }
  // The directory of the file.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  SampleFile(int fd, std::filesystem::path directory, std::size_t expected_values);
  void write_out();

  int fd_ = -1;
  std::filesystem::path directory_;
  const int32_t* map_ = nullptr;
  std::size_t map_bytes_ = 0;  // the mapping's length (it may reach past the file's end)
  std::size_t reserved_bytes_ = 0;
  std::size_t written_values_ = 0;
  std::vector<int32_t> pending_;  // appended, not yet written out
};

// Where a job's store of `output_path`'s audio goes: the output's own
// directory (the file system that has to take the output anyway), then the
// system's temporary directory.
std::vector<std::filesystem::path> frame_store_directories(const std::string& output_path);

}  // namespace quorlen
