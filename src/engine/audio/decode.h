// Decoding any audio or video file into interleaved PCM with libav, and
// the checks that keep a user's file within what the engine accepts before
// it is read (or handed to ffmpeg).
//
// Thread safety: every function is reentrant. Errors: AudioFileError
// (MediaRefused for a refused kind or size) naming the file and the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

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

// A file whose content cannot be read as the media it was taken for: empty,
// not a media file at all, damaged or cut short, or without the stream that
// is needed. `path` is the file that was read (so that a caller can tell a
// user's file from one of its own); the message names it and the reason in
// detail, `problem` says which of these it was.
class UnreadableMedia : public AudioFileError {
 public:
  enum class Problem {
    empty,        // no bytes at all
    not_media,    // no accepted format recognises it (or it is damaged beyond recognition)
    damaged,      // recognised, but its streams or samples cannot be read through
    no_audio,     // no audio stream
    no_video,     // no video stream (where a picture is needed)
    unsupported,  // an audio stream in a codec there is no decoder for
    not_finite,   // floating-point samples that are NaN or infinite
  };
  UnreadableMedia(Problem problem, std::string path, const std::string& message)
      : AudioFileError(message), problem(problem), path(std::move(path)) {}
  Problem problem;
  std::string path;
};

// What a stream-reading program needs of its input.
enum class MediaKind { audio, video };

// Checks that `path` opens as an accepted media file holding a stream of
// `kind`: for telling, once another program (ffmpeg) has failed on it,
// whether the file itself is at fault. Throws UnreadableMedia when it is
// (its message is `context`, when given, followed by the reason),
// MediaRefused for a refused format; returns otherwise.
void check_readable_media(const std::string& path, MediaKind kind, const std::string& context = "");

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

// The number of frames the container of `path` states for its first audio
// stream (an estimate for lossy streams), without decoding it; -1 when it
// states none, or when the file cannot be opened or is refused (decoding it
// reports why).
int64_t declared_audio_frames(const std::string& path);

// Decodes the first audio stream of the file at `path`, recognising the
// format from its content (never from the name). Widths: 8-bit sources give
// 1 byte, 16-bit give 2, 24-bit, 32-bit and floating-point sources give 4
// (24-bit and float are scaled to the full int32 range).
// Throws MediaRefused for a format that is not accepted or audio beyond the
// limits, UnreadableMedia for a file that is empty, is not media, has no
// audio stream, cannot be decoded, or holds floating-point samples that are
// not finite (NaN or infinity), and AudioFileError for a file that cannot
// be opened at all.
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

// Called while a file is decoded into a CompactAudio, as DecodeProgress.
using CompactDecodeProgress = std::function<void(const CompactAudio& so_far)>;

// Decodes as decode_audio_file_into does, into `out` at the source's width
// (the same values, 8- and 16-bit sources held as int16, sources the
// decoder states to carry at most 24 bits in 32-bit integers packed in three
// bytes as long as their values allow). Its storage is reused; throws as
// decode_audio_file.
void decode_audio_file_compact(const std::string& path, CompactAudio& out, const CompactDecodeProgress& on_frames = {});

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

// Decodes into floats as decode_audio_file_float does, block by block
// without keeping them, as decode_audio_file_blocks. Returns the number of
// frames decoded in all.
using FloatDecodeBlock = std::function<void(const FloatAudio& block, int64_t declared_frames)>;
int64_t decode_audio_file_float_blocks(const std::string& path, const FloatDecodeBlock& on_block);

}  // namespace quorlen
