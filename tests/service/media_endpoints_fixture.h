// The fixture of the direct media endpoints' tests (media_*_test.cpp): the
// real server on 127.0.0.1, with the real ffmpeg and the real speech model.
// The service's temporary directory is a private one (TMPDIR) so that after
// every answer the test can check that nothing of the request is left and
// nothing was written outside it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/audio/clipping.h"
#include "engine/audio/decode.h"
#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "service/endpoints.h"
#include "support/ebur128_reference.h"
#include "support/files.h"
#include "support/media_fixtures.h"
#include "support/scratch_dir.h"
#include "support/service_suite.h"
#include "support/test_server.h"
#include "support/wav_bytes.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::testing::TestServer;

using quorlen::testing::entry_names;
using quorlen::testing::read_file_bytes;
using quorlen::testing::write_file_bytes;

inline httplib::MultipartFormData file_part(const std::string& name, const std::string& bytes,
                                            const std::string& filename = "upload.wav",
                                            const std::string& type = "audio/wav") {
  return {name, bytes, filename, type};
}

// The options before every input path of an ffmpeg run on an upload, as a
// command line shows them.
inline std::string reading() {
  return std::string("-protocol_whitelist file -format_whitelist ") + quorlen::ACCEPTED_MEDIA_FORMATS + " -i ";
}

inline httplib::MultipartFormData text_part(const std::string& name, const std::string& value) {
  return {name, value, "", ""};
}

class MediaEndpoints : public quorlen::testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    make_directories();
    make_fixtures();
    start(std::make_shared<quorlen::Quorlen>());
  }

  // Fixtures, made once: a 1 s 8 kHz 16-bit ramp, an empty WAV, a small
  // video with sound (clip.mov), a song as MP3, a 48 kHz stereo tone, a
  // synthesised voice, a video whose picture outlasts its sound, 4 s of sine,
  // a hard-clipped tone; 5 s of stereo noise under a tone (a different one
  // in each channel) as WAV, FLAC and MP3, and 10 s of a tone whose level
  // steps every second.
  static void make_fixtures() {
    quorlen::testing::make_ramp_wav(fixture("ramp.wav"));
    quorlen::testing::write_wav16(fixture("empty.wav"), {}, 8000, 1);
    quorlen::testing::make_clip_video(fixture("clip.mov"));
    quorlen::testing::make_song_mp3(fixture("song.mp3"));
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", fixture("tone48k.wav")});
    quorlen::testing::make_voice_wav(fixture("voice.wav"));
    // 2 s of picture at 25 frames/s (50 frames) with 0.6 s of sound.
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2",
                                "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=0.6", "-c:v",
                                "mpeg4", "-c:a", "aac", fixture("long_picture.mp4")});
    // 4 s of a 1 kHz sine at amplitude 1/8: -18.06 dBFS, so -21.07 LUFS
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=48000:duration=4", fixture("sine4s.wav")});
    std::vector<int16_t> clipped(48000 * 4);
    for (std::size_t i = 0; i < clipped.size(); ++i)
      clipped[i] = static_cast<int16_t>(std::clamp(3.0 * 32767 * std::sin(double(i) * 0.05), -32768.0, 32767.0));
    quorlen::testing::write_wav16(fixture("clipped.wav"), clipped, 48000, 1);
    quorlen::testing::run_tool(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=5:c=pink:r=44100:a=0.3:seed=7", "-f", "lavfi", "-i",
         "aevalsrc=0.4*sin(2*PI*220*t)|0.4*sin(2*PI*330*t):s=44100:d=5", "-filter_complex",
         "[0][1]amerge=inputs=2,pan=stereo|c0=c0+c1|c1=c0+c2", "-c:a", "pcm_s16le", fixture("stretch.wav")});
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-i", fixture("stretch.wav"), fixture("stretch.flac")});
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-i", fixture("stretch.wav"), "-codec:a", "libmp3lame", "-b:a",
                                "192k", fixture("stretch.mp3")});
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "aevalsrc=0.05*(1+mod(floor(t)\\,4))*sin(2*PI*1000*t):s=48000:d=10",
                                fixture("levels.wav")});
  }

  // Posts the form and checks that the request left nothing behind: the
  // private temporary directory is empty again and the scratch root holds
  // only its two folders.
  httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto result = server_->client()->Post(path.c_str(), items);
    EXPECT_TRUE(entry_names(tmp_).empty()) << path << " left " << entry_names(tmp_).size() << " file(s), e.g. "
                                           << (entry_names(tmp_).empty() ? "" : *entry_names(tmp_).begin());
    EXPECT_EQ(root_->root().entries(), (std::set<std::string>{"fixtures", "tmp"})) << path;
    EXPECT_EQ(entry_names(fixtures_).size(), 13u) << path;
    return result;
  }

  static void expect_error(const httplib::Result& res, int status, const std::string& message) {
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(json::parse(res->body), (json{{"error", message}})) << res->body;
  }

  // An error answer from a guarded stretch (500 by default; 400 for an
  // upload that cannot be read): the flat body with a message.
  static std::string expect_guarded_500(const httplib::Result& res, int status = 500) {
    if (!res) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(res->status, status);
    const json body = json::parse(res->body);
    EXPECT_EQ(body.size(), 1u);
    return body.at("error").get<std::string>();
  }

  // Posts a form whose operation fails: the answer is a guarded error
  // (status `status`) with a short message that names no temporary path and
  // no command line, and the console line holds the details, which are
  // returned.
  std::string guarded_500_detail(const std::string& path, const httplib::MultipartFormDataItems& items,
                                 int status = 500) {
    ::testing::internal::CaptureStdout();
    auto res = post(path, items);
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string message = expect_guarded_500(res, status);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(tmp_.string()), std::string::npos) << message;
    EXPECT_EQ(message.find("Command '"), std::string::npos) << message;
    EXPECT_LE(message.size(), 200u) << message;
    const std::size_t colon = console.find(": ");
    EXPECT_EQ(console.rfind("❌ ", 0), 0u) << console;
    return colon == std::string::npos ? console : console.substr(colon + 2);
  }

  // Decodes answer bytes through a scratch file.
  static quorlen::DecodedAudio decode_bytes(const std::string& bytes) {
    quorlen::testing::ScratchDir dir;
    const std::string path = dir / "answer.bin";
    write_file_bytes(path, bytes);
    return quorlen::decode_audio_file(path);
  }
  static json probe_bytes(const std::string& bytes, const char* what = "-show_streams") {
    quorlen::testing::ScratchDir dir;
    const std::string path = dir / "answer.bin";
    write_file_bytes(path, bytes);
    const auto out = quorlen::run_process({"ffprobe", "-v", "error", what, "-of", "json", path});
    return json::parse(out.out);
  }
};
