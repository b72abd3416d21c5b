// A user's media file opened for decoding, as every reader of the audio-file
// layer opens it: through our own file handle, the format recognised from
// the content alone among the accepted demuxers, no further file or address
// opened, the limits its container declares checked, and the decoder of its
// first audio stream open with every other stream discarded. Private to
// engine/audio.
#pragma once

#include <cstdint>
#include <string>

#include "engine/audio/libav.h"

namespace quorlen::libav {

struct OpenedAudio {
  IoPtr io;  // declared first: the format context reads through it until it is closed
  FormatPtr fmt;
  AVStream* stream = nullptr;  // the first audio stream
  CodecPtr dec;                // its decoder, open; packets in the stream's time base
};

// Throws MediaRefused for a format that is not accepted or a stream beyond
// the limits as declared, AudioFileError ("cannot decode '<path>': ...")
// for a file that is not media, has no audio stream or no decoder for it.
OpenedAudio open_audio(const std::string& path);

// The frame count the container states for `stream` at `frame_rate`, or -1.
int64_t declared_frames(const AVFormatContext& fmt, const AVStream& stream, int frame_rate);

}  // namespace quorlen::libav
