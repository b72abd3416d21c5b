// Audio-file layer: decoding any audio or video file into interleaved integer
// PCM, and the few whole-buffer operations the engine needs on it.
//
// Thread safety: every function is reentrant; a DecodedAudio is a plain value.
// Errors: every failure throws quorlen::AudioFileError whose message names the
// file (where there is one) and the reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen {

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a file read for the user (an upload) may be and hold. Beyond these a
// file is refused before it is decoded whole: from what its container
// declares, and again while it is decoded, since a container may lie.
inline constexpr int64_t MAX_AUDIO_SECONDS = 6 * 3600;  // decoded length
inline constexpr int MAX_AUDIO_CHANNELS = 8;
// Decoded samples in all (frames times channels): six hours of stereo at
// 48 kHz, about 8 GB as 32-bit integers. Bounds the memory of the
// operations that hold a whole recording.
inline constexpr int64_t MAX_AUDIO_SAMPLES = MAX_AUDIO_SECONDS * 48000 * 2;

// The demuxers (FFmpeg's names, comma-separated) of real media files, the
// only ones that may read a user's file: formats that list or reference
// further files or addresses (playlists, concatenation lists, session
// descriptions, image sequences, devices, filter graphs) are not among them.
extern const char* const ACCEPTED_MEDIA_FORMATS;

// A file refused for what it is rather than because it is damaged: not an
// accepted media format, or beyond one of the limits above. The message is
// written for the user, names the limit and holds no path.
class MediaRefused : public AudioFileError {
 public:
  enum class Reason { format, channels, length };
  MediaRefused(Reason reason, const std::string& message) : AudioFileError(message), reason(reason) {}
  Reason reason;
};

// ffmpeg's arguments for reading `path` as an input ("-i" and the path
// included): only the accepted demuxers and only the file protocol.
std::vector<std::string> ffmpeg_input(const std::string& path);

// A whole ffmpeg command that overwrites its output: "ffmpeg", "-y", each of
// `inputs` as ffmpeg_input gives it, then `rest` (output options and the
// output).
std::vector<std::string> ffmpeg_command(std::initializer_list<std::string> inputs,
                                        std::initializer_list<std::string> rest);

// Checks, without decoding it, that `path` is an accepted media file whose
// first audio stream (if it has one) stays within the limits as far as its
// container declares them; for files that another program (ffmpeg) is to
// read. Returns the channel count of that stream (0 without one). Throws
// MediaRefused only: a file that cannot be read at all is left for that
// program to report.
int check_media_file(const std::string& path);

// Decoded PCM audio. Samples are interleaved frame by frame (channel 0 first)
// and held as int32 whatever the width; every value lies in the signed range
// of `sample_width` bytes (1: [-128, 127], 2: [-32768, 32767],
// 4: full int32 range).
struct DecodedAudio {
  std::vector<int32_t> samples;  // interleaved, size == frames * channels
  int frame_rate = 0;            // frames per second (Hz)
  int sample_width = 2;          // bytes per sample: 1, 2 or 4
  int channels = 1;              // channel count, >= 1

  std::size_t frame_count() const {
    return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
  }
  // Length in whole milliseconds: frames * 1000 / frame_rate, truncated.
  int64_t duration_ms() const;
};

// Float PCM audio: samples interleaved frame by frame (channel 0 first),
// full scale = magnitude 1.0, not clipped (values beyond full scale are kept).
struct FloatAudio {
  std::vector<float> samples;  // size == frames * channels
  int frame_rate = 0;          // Hz
  int channels = 1;            // >= 1

  std::size_t frame_count() const;
};

// Decodes the first audio stream of the file at `path`, recognising the
// format from its content (never from the name). Widths: 8-bit sources give
// 1 byte, 16-bit give 2, 24-bit, 32-bit and floating-point sources give 4
// (24-bit and float are scaled to the full int32 range).
// Throws MediaRefused for a format that is not accepted or audio beyond the
// limits, AudioFileError for a file that is not media, has no audio stream,
// cannot be decoded, or holds floating-point samples that are not finite
// (NaN or infinity).
DecodedAudio decode_audio_file(const std::string& path);

// Called while a file is decoded, each time frames were added: `so_far`
// holds the rate, width, channels and the frames decoded up to now (its
// storage may move between calls).
using DecodeProgress = std::function<void(const DecodedAudio& so_far)>;

// The same into `out`, whose sample storage is reused: audio that is no
// longer needed can take the next file's samples without fresh pages; with
// `on_frames`, the frames can be used while the rest is decoded. On failure
// `out` holds no meaningful audio.
void decode_audio_file_into(const std::string& path, DecodedAudio& out, const DecodeProgress& on_frames = {});

// Decodes the file block by block without keeping it: `on_block` gets each
// newly decoded stretch (rate, width, channels and only its frames; the
// storage is reused for the next block) and the number of frames the
// container states for the stream (-1 when it states none; an estimate,
// which the decoded count may not match). Returns the number of frames
// decoded in all. Refuses and fails as decode_audio_file does; on a failure
// the blocks already handed over are to be discarded.
using DecodeBlock = std::function<void(const DecodedAudio& block, int64_t declared_frames)>;
int64_t decode_audio_file_blocks(const std::string& path, const DecodeBlock& on_block);

// Called while a file is decoded into floats, as DecodeProgress.
using FloatDecodeProgress = std::function<void(const FloatAudio& so_far)>;

// Decodes as decode_audio_file does, into floats: integer sources divided by
// 2^(bits - 1), floating-point sources kept as they are, beyond full scale
// too. The storage of `out` is reused. Throws as decode_audio_file.
void decode_audio_file_float(const std::string& path, FloatAudio& out, const FloatDecodeProgress& on_frames = {});

// Builds audio from raw little-endian interleaved integer samples of
// `sample_width` bytes. Throws AudioFileError if the byte count does not fit.
DecodedAudio audio_from_raw(const std::string& raw_le_bytes, int frame_rate,
                            int sample_width, int channels);

// One channel: the mean of the channels of each frame (truncated toward zero
// in integer arithmetic). A mono input is returned unchanged.
DecodedAudio to_mono(const DecodedAudio& audio);

// Resampled to `frame_rate` with libswresample; width and channels kept.
// Long audio is resampled in up to `pieces` pieces at once (0: as many as
// the machine has cores, at most 4); the result does not depend on it.
DecodedAudio resample(const DecodedAudio& audio, int frame_rate, int pieces = 0);
// The same resampler on float audio; nothing is clipped.
FloatAudio resample(const FloatAudio& audio, int frame_rate, int pieces = 0);

// Frames from `start_ms` up to, not including, `end_ms`. A position p maps to
// frame p * frame_rate / 1000 (truncated), clamped to [0, frame_count].
DecodedAudio slice_ms(const DecodedAudio& audio, int64_t start_ms, int64_t end_ms);

// Concatenation of pieces of one format (rate, width, channels). An empty
// list gives empty audio. Throws AudioFileError when the formats differ.
DecodedAudio concat(const std::vector<DecodedAudio>& pieces);

// Sample peak in dBFS relative to 2^(8*width-1); -inf for digital silence or
// no samples.
double peak_dbfs(const DecodedAudio& audio);

// Writes standard PCM WAV (format tag 1) at the audio's rate, width and
// channel count. Throws AudioFileError naming the path on failure.
void write_wav(const DecodedAudio& audio, const std::string& path);

// Sample encodings a WavWriter writes.
enum class WavEncoding {
  pcm8,     // unsigned 8-bit (values given in [-128, 127])
  pcm16,    // values in [-32768, 32767]
  pcm24,    // values in [-8388608, 8388607]
  pcm32,    // full int32 range
  float32,  // IEEE float (format tag 3), full scale 1.0
};

// One RIFF chunk written between "fmt " and "data" (for example a
// Broadcast WAV "bext" chunk): a four-character id and the chunk's bytes.
// An odd size is padded with one zero byte.
struct WavChunk {
  std::string id;
  std::string bytes;
};

// Writes a WAV file frame by frame with a header for `frames` frames stated
// up front (the data chunk last, without a pad byte). Exactly `frames` frames must be written before finish(); a
// writer destroyed before finish() succeeded removes its partial file.
// Throws AudioFileError naming the path when the file cannot be written, or
// for a wrong frame count. Not thread-safe; one writer per file.
class WavWriter {
 public:
  WavWriter(const std::string& path, WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
            const std::vector<WavChunk>& chunks_before_data = {});
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // `count` interleaved frames of integers in the encoding's range
  // (pcm encodings only).
  void write(const int32_t* frames, std::size_t count);
  // `count` interleaved frames of floats (float32 only).
  void write(const float* frames, std::size_t count);
  // Closes the file; throws when the frame count or the writing failed.
  void finish();

 private:
  void put(const void* bytes, std::size_t n);

  std::string path_;
  WavEncoding encoding_;
  std::size_t channels_;
  std::size_t frames_, written_ = 0;
  std::FILE* file_ = nullptr;
  bool ok_ = true;
  std::vector<unsigned char> buffer_;
};


}  // namespace quorlen
