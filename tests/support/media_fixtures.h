// Media made and read with the real tools (ffmpeg, ffprobe, espeak-ng) for
// tests: small input files that several suites share, and stream facts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlen::testing {

// Runs a tool (ffmpeg, sox, espeak-ng) from its argument vector; throws
// quorlen::ProcessError, and so fails the caller, when it fails.
void run_tool(const std::vector<std::string>& argv);

// ffprobe's description of the streams of a file (its "streams" array).
nlohmann::json probe_streams(const std::string& path);

// 1 s of 8 kHz 16-bit mono WAV: a ramp from -16000 in steps of 4.
void make_ramp_wav(const std::string& path);
// A sentence spoken by espeak-ng (22.05 kHz mono WAV).
void make_voice_wav(const std::string& path);
// A 1 s video (64x48, 10 frames/s, MPEG-4) with 1 s of a 300 Hz stereo tone
// (AAC from 22.05 kHz); the container by the path's ending (.mov, .mp4).
void make_clip_video(const std::string& path);
// 1 s of a 440 Hz tone at 44.1 kHz as MP3.
void make_song_mp3(const std::string& path);

}  // namespace quorlen::testing
