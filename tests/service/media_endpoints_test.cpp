// The direct media endpoints over the real server on 127.0.0.1, with the
// real ffmpeg and the real speech model. The service's temporary directory
// is a private one (TMPDIR) so that after every answer the test can check
// that nothing of the request is left and nothing was written outside it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <chrono>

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

namespace {

using quorlen::testing::entry_names;
using quorlen::testing::read_file_bytes;
using quorlen::testing::write_file_bytes;

httplib::MultipartFormData file_part(const std::string& name, const std::string& bytes,
                                     const std::string& filename = "upload.wav",
                                     const std::string& type = "audio/wav") {
  return {name, bytes, filename, type};
}

// The options before every input path of an ffmpeg run on an upload, as a
// command line shows them.
std::string reading() {
  return std::string("-protocol_whitelist file -format_whitelist ") + quorlen::ACCEPTED_MEDIA_FORMATS + " -i ";
}

httplib::MultipartFormData text_part(const std::string& name, const std::string& value) {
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
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "anoisesrc=d=5:c=pink:r=44100:a=0.3:seed=7", "-f", "lavfi", "-i",
                                "aevalsrc=0.4*sin(2*PI*220*t)|0.4*sin(2*PI*330*t):s=44100:d=5", "-filter_complex",
                                "[0][1]amerge=inputs=2,pan=stereo|c0=c0+c1|c1=c0+c2", "-c:a", "pcm_s16le",
                                fixture("stretch.wav")});
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-i", fixture("stretch.wav"), fixture("stretch.flac")});
    quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-i", fixture("stretch.wav"), "-codec:a", "libmp3lame",
                                "-b:a", "192k", fixture("stretch.mp3")});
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

  // A 500 error answer from a guarded stretch: the flat body with a message.
  static std::string expect_guarded_500(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(res->status, 500);
    const json body = json::parse(res->body);
    EXPECT_EQ(body.size(), 1u);
    return body.at("error").get<std::string>();
  }

  // Posts a form whose operation fails: the answer is a guarded 500 with a
  // short message that names no temporary path and no command line, and the
  // console line holds the details, which are returned.
  std::string guarded_500_detail(const std::string& path, const httplib::MultipartFormDataItems& items) {
    ::testing::internal::CaptureStdout();
    auto res = post(path, items);
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string message = expect_guarded_500(res);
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

TEST_F(MediaEndpoints, MissingUploadsAnswer400) {
  const std::string wav = bytes_of("ramp.wav");
  const struct {
    std::string path;
    httplib::MultipartFormDataItems items;
    std::string message;
  } cases[] = {
      {"/api/waveform-peaks", {text_part("note", "x")}, "No file provided"},
      {"/api/waveform-peaks", {text_part("file", "not a file field")}, "No file provided"},
      {"/api/waveform-peaks", {file_part("audio", wav)}, "No file provided"},
      {"/api/trim-audio", {text_part("start_ms", "0"), text_part("end_ms", "10")}, "No file provided"},
      {"/api/prepare-audio", {file_part("video", wav)}, "No file provided"},
      {"/api/analyze-voice", {text_part("note", "x")}, "No file provided"},
      {"/api/measure-audio", {file_part("audio", wav)}, "No file provided"},
      {"/api/convert-audio", {text_part("format", "mp3")}, "No file provided"},
      {"/api/mux-video", {text_part("note", "x")}, "Missing video or audio file"},
      {"/api/mux-video", {file_part("video", bytes_of("clip.mov"), "clip.mov", "video/quicktime")},
       "Missing video or audio file"},
      {"/api/mux-video", {file_part("audio", wav)}, "Missing video or audio file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + std::to_string(c.items.size()) + " part(s)");
    expect_error(post(c.path, c.items), 400, c.message);
  }
}

TEST_F(MediaEndpoints, WaveformPeaksOfRampEmptyAndGarbage) {
  auto res = post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav"))});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body.at("duration_ms"), 1000);
  const json& peaks = body.at("peaks");
  ASSERT_EQ(peaks.size(), 1000u);  // 8000 samples, buckets of 8
  for (std::size_t b : {0u, 1u, 500u, 999u}) {
    EXPECT_EQ(peaks[b].size(), 2u);
    EXPECT_EQ(peaks[b][0].get<double>(), (static_cast<double>(b) * 32 - 16000) / 32768.0);
    EXPECT_EQ(peaks[b][1].get<double>(), (static_cast<double>(b) * 32 + 28 - 16000) / 32768.0);
  }

  res = post("/api/waveform-peaks", {file_part("file", bytes_of("empty.wav"))});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (json{{"peaks", json::array()}, {"duration_ms", 0}}));

  EXPECT_FALSE(expect_guarded_500(post("/api/waveform-peaks", {file_part("file", "garbage bytes")})).empty());
}

// Denser peaks on request, and each channel on its own: the 48 kHz stereo
// tone (lavfi's sine has amplitude 1/8) as two equal lanes whose buckets of
// almost a period reach well towards it; bad field values are refused.
TEST_F(MediaEndpoints, WaveformPeaksPerChannelAtTheAskedDensity) {
  auto res = post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav")), text_part("buckets", "4000")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json body = json::parse(res->body);
  ASSERT_EQ(body.at("peaks").size(), 4000u);  // 8000 samples, buckets of 2
  EXPECT_EQ(body.at("peaks")[10][0].get<double>(), (20.0 * 4 - 16000) / 32768.0);

  res = post("/api/waveform-peaks", {file_part("file", bytes_of("tone48k.wav")), text_part("buckets", "480"),
                                     text_part("channels", "each")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  body = json::parse(res->body);
  EXPECT_EQ(body.at("duration_ms"), 1000);
  ASSERT_FALSE(body.contains("peaks"));
  const json& lanes = body.at("channel_peaks");
  ASSERT_EQ(lanes.size(), 2u);
  for (const json& lane : lanes) {
    ASSERT_EQ(lane.size(), 480u);  // 48000 frames, buckets of 100 (more than one 440 Hz period)
    EXPECT_EQ(lane, lanes[0]);
    EXPECT_GT(lane[100][1].get<double>(), 0.08);
    EXPECT_LT(lane[100][0].get<double>(), -0.08);
    EXPECT_LE(lane[100][1].get<double>(), 0.125);
  }
  // the mono pairs of a ramp are the one lane of its channel pairs
  res = post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav")), text_part("channels", "each")});
  ASSERT_TRUE(res);
  body = json::parse(res->body);
  ASSERT_EQ(body.at("channel_peaks").size(), 1u);
  EXPECT_NEAR(body.at("channel_peaks")[0][500][1].get<double>(), (500.0 * 32 + 28 - 16000) / 32768.0, 1e-5);

  // the short-term loudness curve: a read every 100 ms, none before the
  // first whole 3 s window, then the sine's steady loudness
  res = post("/api/waveform-peaks", {file_part("file", bytes_of("sine4s.wav")), text_part("channels", "each"),
                                     text_part("loudness", "short_term")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  body = json::parse(res->body);
  EXPECT_EQ(body.at("short_term_rate_hz"), 10);
  const json& curve = body.at("short_term_lufs");
  ASSERT_EQ(curve.size(), 40u);
  for (std::size_t i = 0; i < curve.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 29) EXPECT_TRUE(curve[i].is_null());
    else EXPECT_NEAR(curve[i].get<double>(), -21.07, 0.05);
  }

  const struct {
    const char* field;
    const char* value;
    const char* message;
  } refused[] = {
      {"buckets", "0", "buckets must be a number from 1 to 262144, not \"0\""},
      {"buckets", "-3", "buckets must be a number from 1 to 262144, not \"-3\""},
      {"buckets", "262145", "buckets must be a number from 1 to 262144, not \"262145\""},
      {"buckets", "inf", "buckets must be a number from 1 to 262144, not \"inf\""},
      {"buckets", "1.5", "buckets must be a whole number, not \"1.5\""},
      {"buckets", "many", "buckets is not a number: \"many\""},
      {"channels", "all", "Unknown channels \"all\": expected one of \"each\""},
      {"loudness", "short_term", "loudness needs channels \"each\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    expect_error(post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav")), text_part(c.field, c.value)}),
                 400, c.message);
  }
}

// A stretch's peaks are the part of the whole file's at a bucket a frame
// that lies there, within one frame of where the stretch starts; the
// stretch's end is cut at the audio's end.
TEST_F(MediaEndpoints, WaveformPeaksOfAStretchAreThatPartOfTheWholeFile) {
  const auto lanes_of = [](const json& body, bool each) {
    return each ? body.at("channel_peaks") : json::array({body.at("peaks")});
  };
  struct Case {
    const char* file;
    int64_t start_ms, end_ms;
    int buckets;
    bool each;
  };
  const Case cases[] = {
      {"stretch.wav", 1234, 3456, 1000, true},  // buckets of 97 frames
      {"stretch.wav", 0, 50, 5000, true},       // fewer frames than buckets: a bucket a frame
      {"stretch.wav", 4000, 9000, 300, true},   // beyond the end: to the end
      {"stretch.wav", 2000, 2500, 441, false},  // the one-channel mix
      {"stretch.flac", 2500, 2600, 4410, true},
      {"stretch.mp3", 1500, 4200, 777, true},
      {"stretch.mp3", 300, 700, 100, true},
  };
  std::map<std::string, std::pair<json, json>> whole;  // file → full-resolution lanes, mix and per channel
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.start_ms) + "-" + std::to_string(c.end_ms));
    if (!whole.count(c.file)) {
      const std::size_t frames = quorlen::decode_audio_file(fixture(c.file)).frame_count();
      ASSERT_LE(frames, 262144u);
      const auto full = [&](bool each) {
        httplib::MultipartFormDataItems items{file_part("file", bytes_of(c.file)),
                                              text_part("buckets", std::to_string(frames))};
        if (each) items.push_back(text_part("channels", "each"));
        auto res = post("/api/waveform-peaks", items);
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body) : json();
      };
      whole[c.file] = {full(false), full(true)};
    }
    const json& all = c.each ? whole[c.file].second : whole[c.file].first;
    const json full_lanes = lanes_of(all, c.each);
    const int64_t total = static_cast<int64_t>(full_lanes[0].size());
    ASSERT_EQ(all.at("duration_ms"), total * 1000 / 44100);

    httplib::MultipartFormDataItems items{file_part("file", bytes_of(c.file)),
                                          text_part("buckets", std::to_string(c.buckets)),
                                          text_part("start_ms", std::to_string(c.start_ms)),
                                          text_part("end_ms", std::to_string(c.end_ms))};
    if (c.each) items.push_back(text_part("channels", "each"));
    auto res = post("/api/waveform-peaks", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    const int64_t first = c.start_ms * 44100 / 1000;
    const int64_t end = std::min(c.end_ms * 44100 / 1000, total);
    const int64_t size = std::max<int64_t>(1, (end - first) / c.buckets);
    EXPECT_EQ(body.at("frame_rate"), 44100);
    EXPECT_EQ(body.at("bucket_frames"), size);
    EXPECT_EQ(body.at("start_ms"), c.start_ms);
    EXPECT_EQ(body.at("end_ms"), std::min(c.end_ms, total * 1000 / 44100));
    EXPECT_EQ(body.at("duration_ms"), body.at("end_ms").get<int64_t>() - c.start_ms);
    const json lanes = lanes_of(body, c.each);
    ASSERT_EQ(lanes.size(), full_lanes.size());
    // the whole file's pairs over [from, from + size)
    const auto expected = [&](const json& lane, int64_t from) {
      double lo = INFINITY, hi = -INFINITY;
      for (int64_t i = std::max<int64_t>(0, from); i < std::min(from + size, total); ++i) {
        lo = std::min(lo, lane[i][0].get<double>());
        hi = std::max(hi, lane[i][1].get<double>());
      }
      return json::array({lo, hi});
    };
    bool matched = false;
    for (int shift : {0, -1, 1}) {
      bool all_equal = true;
      for (std::size_t l = 0; l < lanes.size() && all_equal; ++l) {
        ASSERT_EQ(static_cast<int64_t>(lanes[l].size()), (end - first) / size);
        for (std::size_t j = 0; j < lanes[l].size() && all_equal; ++j)
          all_equal = lanes[l][j] == expected(full_lanes[l], first + shift + static_cast<int64_t>(j) * size);
      }
      if (all_equal) {
        matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << "first pairs " << lanes[0][0] << " " << lanes[0][1] << ", whole file there "
                         << expected(full_lanes[0], first) << " " << expected(full_lanes[0], first + size);
  }
}

// The short-term curve of a stretch is the whole file's over the same
// marks: the meter starts 3 s before the stretch.
TEST_F(MediaEndpoints, LoudnessCurveOfAStretchIsTheWholeFilesThere) {
  const auto curve = [&](std::vector<httplib::MultipartFormData> extra) {
    httplib::MultipartFormDataItems items{file_part("file", bytes_of("levels.wav")), text_part("buckets", "100"),
                                          text_part("channels", "each"), text_part("loudness", "short_term")};
    items.insert(items.end(), extra.begin(), extra.end());
    auto res = post("/api/waveform-peaks", items);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json::parse(res->body) : json();
  };
  const json full = curve({});
  ASSERT_EQ(full.at("short_term_lufs").size(), 100u);
  for (const auto& [start, end] : {std::pair{4550, 8000}, std::pair{1000, 2500}, std::pair{7000, 20000}}) {
    SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
    const json part = curve({text_part("start_ms", std::to_string(start)), text_part("end_ms", std::to_string(end))});
    const int64_t first_mark = (start / 100 + 1) * 100;  // ms of the first read after the start
    EXPECT_EQ(part.at("short_term_start_ms"), first_mark);
    EXPECT_EQ(part.at("short_term_rate_hz"), 10);
    const json& values = part.at("short_term_lufs");
    ASSERT_EQ(values.size(), static_cast<std::size_t>((std::min(end, 10000) - first_mark) / 100 + 1));
    for (std::size_t k = 0; k < values.size(); ++k) {
      SCOPED_TRACE(k);
      const json& whole = full.at("short_term_lufs").at(first_mark / 100 - 1 + k);
      if (whole.is_null()) EXPECT_TRUE(values[k].is_null());
      else EXPECT_NEAR(values[k].get<double>(), whole.get<double>(), 0.011);
    }
  }
}

TEST_F(MediaEndpoints, WaveformStretchesThatCannotBeReadAre400) {
  const struct {
    const char* start;
    const char* end;
    const char* message;
  } refused[] = {
      {"-1", nullptr, "start_ms must be a number from 0 to 21600000, not \"-1\""},
      {"soon", nullptr, "start_ms is not a number: \"soon\""},
      {nullptr, "nan", "end_ms must be a number from 0 to 21600000, not \"nan\""},
      {"0", "1e12", "end_ms must be a number from 0 to 21600000, not \"1e12\""},
      {"500", "500", "end_ms must be greater than start_ms (500 ms), not 500"},
      {"800", "200.7", "end_ms must be greater than start_ms (800 ms), not 200"},
      {"300.9", "300.2", "end_ms must be greater than start_ms (300 ms), not 300"},
      {nullptr, "0", "end_ms must be greater than start_ms (0 ms), not 0"},
      {"5000", nullptr, "start_ms lies beyond the end of the recording (5000 ms)"},
      {"99000", "99500", "start_ms lies beyond the end of the recording (5000 ms)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    for (const char* file : {"stretch.wav", "stretch.mp3"}) {
      if (std::string(c.message).find("beyond") != std::string::npos && std::string(file) != "stretch.wav") continue;
      httplib::MultipartFormDataItems items{file_part("file", bytes_of(file)), text_part("channels", "each")};
      if (c.start) items.push_back(text_part("start_ms", c.start));
      if (c.end) items.push_back(text_part("end_ms", c.end));
      expect_error(post("/api/waveform-peaks", items), 400, c.message);
    }
  }
}

TEST_F(MediaEndpoints, TrimRangesAndRefusals) {
  const std::string ramp = bytes_of("ramp.wav");
  const auto trim = [&](std::optional<std::string> start, std::optional<std::string> end,
                        const std::string& upload) {
    httplib::MultipartFormDataItems items{file_part("file", upload)};
    if (start) items.push_back(text_part("start_ms", *start));
    if (end) items.push_back(text_part("end_ms", *end));
    return post("/api/trim-audio", items);
  };

  // Accepted ranges: first sample and frame count of the answer (8 frames per ms).
  const struct {
    std::optional<std::string> start, end;
    std::size_t first_frame, frames;
  } good[] = {
      {"99.9", "900", 99 * 8, (900 - 99) * 8},
      {"-0.5", "500", 0, 500 * 8},
      {"12.9", "13.9", 12 * 8, 8},
      {"500", "99999", 500 * 8, 500 * 8},
      {" 250 ", "+750", 250 * 8, 500 * 8},
      {"1e2", "2e2", 100 * 8, 100 * 8},
      {std::nullopt, "1000", 0, 8000},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.start.value_or("(none)") + " .. " + c.end.value_or("(none)"));
    auto res = trim(c.start, c.end, ramp);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
    const quorlen::DecodedAudio audio = decode_bytes(res->body);
    EXPECT_EQ(audio.frame_rate, 8000);
    EXPECT_EQ(audio.sample_width, 2);
    EXPECT_EQ(audio.channels, 1);
    ASSERT_EQ(audio.samples.size(), c.frames);
    EXPECT_EQ(audio.samples.front(), static_cast<int32_t>(c.first_frame * 4) - 16000);
  }

  const struct {
    std::optional<std::string> start, end;
    std::string upload;
    std::string message;
  } bad[] = {
      {std::nullopt, std::nullopt, ramp, "Invalid trim range"},
      {"-1", "500", ramp, "Invalid trim range"},
      {"500", "500", ramp, "Invalid trim range"},
      {"600", "500", ramp, "Invalid trim range"},
      {"abc", "500", ramp, "Invalid start_ms/end_ms"},
      {"0", "five", ramp, "Invalid start_ms/end_ms"},
      {"0", "inf", ramp, "Invalid start_ms/end_ms"},
      {"-Infinity", "100", ramp, "Invalid start_ms/end_ms"},
      {"nan", "100", ramp, "Invalid start_ms/end_ms"},
      {"0", "1e400", ramp, "Invalid start_ms/end_ms"},
      {"", "100", ramp, "Invalid start_ms/end_ms"},
      {"0x10", "100", ramp, "Invalid start_ms/end_ms"},
      {"1,5", "100", ramp, "Invalid start_ms/end_ms"},
      // Parsing comes before the upload is even looked at.
      {"word", "100", "garbage", "Invalid start_ms/end_ms"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.start.value_or("(none)") + " .. " + c.end.value_or("(none)"));
    expect_error(trim(c.start, c.end, c.upload), 400, c.message);
  }

  // Decoding comes before the range test: a wrong range on garbage is a 500.
  EXPECT_FALSE(expect_guarded_500(trim(std::nullopt, std::nullopt, "garbage")).empty());
  EXPECT_FALSE(expect_guarded_500(trim("0", "100", "garbage")).empty());
  // A start at or past the end of the audio gives a valid, empty WAV.
  auto past = trim("2000", "3000", ramp);
  ASSERT_TRUE(past);
  ASSERT_EQ(past->status, 200) << past->body;
  EXPECT_TRUE(decode_bytes(past->body).samples.empty());
  // A tiny value underflows to zero and is a valid start.
  auto res = trim("1e-400", "10", ramp);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(MediaEndpoints, PrepareAudioExtractsVideoAndPassesOtherUploads) {
  auto res = post("/api/prepare-audio", {file_part("file", bytes_of("clip.mov"), "clip.MOV", "video/quicktime")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
  const json streams = probe_bytes(res->body).at("streams");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), 2);
  EXPECT_EQ(res->get_header_value("X-Frame-Rate"), "10/1");  // the picture's rate, for timecode

  const std::string song = bytes_of("song.mp3");
  const struct {
    std::string filename, declared, answered;
  } passes[] = {
      {"song.mp3", "audio/mpeg", "audio/mpeg"},
      {"recording", "audio/x-custom", "audio/x-custom"},
      {"recording", "", "application/octet-stream"},
      {".mov", "audio/mpeg", "audio/mpeg"},   // only dot first: no suffix
      {"clip.mov.", "audio/mpeg", "audio/mpeg"},
  };
  for (const auto& c : passes) {
    SCOPED_TRACE(c.filename + " as " + c.declared);
    res = post("/api/prepare-audio", {file_part("file", song, c.filename, c.declared)});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.answered);
    EXPECT_TRUE(res->body == song) << "bytes changed";
  }

  // A "video" that ffmpeg cannot read: the console line names the command.
  // The stored name ends in the lower-cased suffix, the produced file is
  // named after it, and both lie in the temporary directory.
  const std::string message =
      guarded_500_detail("/api/prepare-audio", {file_part("file", "not a video", "Broken.MP4", "video/mp4")});
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".mp4 -vn -acodec pcm_s24le -ar 48000 -t 21601 " + tmp_.string() + "/quorlen-"), std::string::npos)
      << message;
  EXPECT_NE(message.find(".mp4_extracted.wav'"), std::string::npos) << message;
  EXPECT_NE(message.find("exit status"), std::string::npos) << message;
}

TEST_F(MediaEndpoints, AnalyzeVoiceAnswersTheEngineResult) {
  const std::string voice = fixture("voice.wav");
  auto res = post("/api/analyze-voice", {file_part("file", read_file_bytes(voice))});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  // Keys in their fixed order, values as the engine computes them.
  EXPECT_EQ(res->body.find("\"nr_amount\""), 1u) << res->body;
  EXPECT_LT(res->body.find("\"comp_amount\""), res->body.find("\"eq_amount\"")) << res->body;
  const json body = json::parse(res->body);
  const quorlen::VoiceSuggestions direct = engine_->analyze_voice(voice);
  EXPECT_EQ(body, (json{{"nr_amount", direct.nr_amount}, {"comp_amount", direct.comp_amount},
                        {"eq_amount", 0.4}}));

  EXPECT_FALSE(expect_guarded_500(post("/api/analyze-voice", {file_part("file", "noise")})).empty());
}

// The source's figures before anything is processed: as an independent
// libebur128 meter reads them, the speech loudness of the engine's speech
// measure, the clipped samples counted; null where nothing is measurable.
TEST_F(MediaEndpoints, MeasureAudioAnswersTheFiguresOfTheFile) {
  const std::string keys[] = {"integrated_lufs",    "speech_lufs",         "loudness_range_lu",
                              "true_peak_dbtp",     "sample_peak_dbfs",    "max_momentary_lufs",
                              "max_short_term_lufs", "duration_s",         "clipped_samples"};
  for (const std::string& path : {fixture("voice.wav"), fixture("clip.mov"), fixture("clipped.wav")}) {
    SCOPED_TRACE(path);
    auto res = post("/api/measure-audio", {file_part("file", read_file_bytes(path), fs::path(path).filename())});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    std::size_t last = 0;
    for (const std::string& key : keys) {  // in this order, and no others
      const std::size_t at = res->body.find("\"" + key + "\"");
      EXPECT_GT(at, last) << key;
      last = at;
    }
    EXPECT_EQ(body.size(), 9u);
    const quorlen::testing::ReferenceFigures ref = quorlen::testing::reference_figures(path);
    EXPECT_NEAR(body.at("integrated_lufs").get<double>(), ref.integrated_lufs, 0.05);
    EXPECT_NEAR(body.at("true_peak_dbtp").get<double>(), ref.true_peak_dbtp, 0.05);
    EXPECT_NEAR(body.at("sample_peak_dbfs").get<double>(), ref.sample_peak_dbfs, 0.05);
    EXPECT_NEAR(body.at("max_momentary_lufs").get<double>(), ref.max_momentary_lufs, 0.05);
    EXPECT_NEAR(body.at("duration_s").get<double>(), double(ref.frames) / ref.frame_rate, 1e-9);

    const quorlen::DecodedAudio audio = quorlen::decode_audio_file(path);
    const quorlen::SpeechMask mask = quorlen::Quorlen::_regions_to_mask(engine_->_detect_speech(audio),
                                                                        audio.frame_count(), audio.frame_rate);
    const double speech = engine_->_measure_array_loudness(
        quorlen::Quorlen::_masked(engine_->_segment_to_float_array(audio, true), mask), audio.frame_rate,
        audio.channels);
    if (std::isfinite(speech))
      EXPECT_EQ(body.at("speech_lufs").get<double>(), speech);
    else
      EXPECT_TRUE(body.at("speech_lufs").is_null());
    EXPECT_EQ(body.at("clipped_samples").get<std::size_t>(), quorlen::count_clipped_samples(audio));
  }
  EXPECT_TRUE(json::parse(post("/api/measure-audio", {file_part("file", read_file_bytes(fixture("voice.wav")))})->body)
                  .at("speech_lufs")
                  .is_number());
  auto clipped_answer = post("/api/measure-audio", {file_part("file", read_file_bytes(fixture("clipped.wav")))});
  EXPECT_GT(json::parse(clipped_answer->body).at("clipped_samples").get<std::size_t>(), 10000u);

  // A file with no samples: every figure null, nothing clipped.
  auto empty = post("/api/measure-audio", {file_part("file", bytes_of("empty.wav"))});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->status, 200) << empty->body;
  const json nothing = json::parse(empty->body);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    if (key == "duration_s" || key == "clipped_samples")
      EXPECT_EQ(nothing.at(key), 0);
    else
      EXPECT_TRUE(nothing.at(key).is_null());
  }
}

TEST_F(MediaEndpoints, MuxVideoGivesMp4WithCopiedVideoAndAac) {
  auto res = post("/api/mux-video", {file_part("video", bytes_of("clip.mov"), "take.MOV", "video/quicktime"),
                                     file_part("audio", bytes_of("song.mp3"), "processed.wav", "audio/wav")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  const json probed = probe_bytes(res->body);
  const json streams = probed.at("streams");
  ASSERT_EQ(streams.size(), 2u);
  std::set<std::string> codecs;
  for (const json& s : streams) codecs.insert(s.at("codec_type").get<std::string>() + ":" + s.at("codec_name").get<std::string>());
  EXPECT_EQ(codecs, (std::set<std::string>{"video:mpeg4", "audio:aac"}));
  const json format = probe_bytes(res->body, "-show_format").at("format");
  EXPECT_NE(format.at("format_name").get<std::string>().find("mp4"), std::string::npos);

  // The video is stored under its suffix as written; all paths are temporary
  // (as the console line shows).
  const std::string message =
      guarded_500_detail("/api/mux-video", {file_part("video", "not a video", "take.MOV", "video/quicktime"),
                                            file_part("audio", bytes_of("ramp.wav"))});
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".MOV " + reading() + tmp_.string() + "/quorlen-"), std::string::npos) << message;
  EXPECT_NE(message.find(".wav -map 0:v:0 -map 1:a:0 -c:v copy -c:a aac -b:a 320k " + tmp_.string()),
            std::string::npos) << message;
  EXPECT_NE(message.find(".MOV_muxed.mp4'"), std::string::npos) << message;
}

// Every frame of a picture longer than the new sound stays; the sound is
// padded with silence to the picture's end and the answer says by how much.
// Both deliveries: AAC in MP4 and 48 kHz 24-bit PCM in MOV.
TEST_F(MediaEndpoints, MuxVideoKeepsThePictureAndPadsTheSound) {
  const auto frames = [](const std::string& bytes) {
    quorlen::testing::ScratchDir dir;
    const std::string path = dir / "answer.bin";
    write_file_bytes(path, bytes);
    const auto out = quorlen::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    return std::stoi(out.out);
  };
  ASSERT_EQ(frames(bytes_of("long_picture.mp4")), 50);
  const struct {
    std::optional<std::string> format;
    std::string content_type, container, codec;
  } cases[] = {{std::nullopt, "video/mp4", "mp4", "aac"},
               {"aac", "video/mp4", "mp4", "aac"},
               {"pcm", "video/quicktime", "mov", "pcm_s24le"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)"));
    httplib::MultipartFormDataItems items = {file_part("video", bytes_of("long_picture.mp4"), "take.mp4", "video/mp4"),
                                             file_part("audio", bytes_of("ramp.wav"), "processed.wav")};
    if (c.format) items.push_back(text_part("audio_format", *c.format));
    auto res = post("/api/mux-video", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(frames(res->body), 50);
    // 1 s of sound under 2 s of picture
    EXPECT_NEAR(std::stod(res->get_header_value("X-Audio-Padded-Ms")), 1000.0, 5.0);
    const json format = probe_bytes(res->body, "-show_format").at("format");
    EXPECT_NE(format.at("format_name").get<std::string>().find(c.container), std::string::npos);
    for (const json& s : probe_bytes(res->body).at("streams")) {
      if (s.at("codec_type") != "audio") continue;
      EXPECT_EQ(s.at("codec_name"), c.codec);
      EXPECT_EQ(s.at("sample_rate"), "48000");
      if (c.codec == "pcm_s24le") {
        EXPECT_EQ(s.at("bits_per_sample"), 24);
      }
      EXPECT_NEAR(std::stod(s.at("duration").get<std::string>()), 2.0, 0.05);
    }
  }
  // A sound as long as the picture is not padded.
  auto res = post("/api/mux-video", {file_part("video", bytes_of("clip.mov"), "clip.mov", "video/quicktime"),
                                     file_part("audio", bytes_of("tone48k.wav"), "processed.wav")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Audio-Padded-Ms"), "0");
  expect_error(post("/api/mux-video", {file_part("video", bytes_of("clip.mov"), "clip.mov", "video/quicktime"),
                                       file_part("audio", bytes_of("ramp.wav")), text_part("audio_format", "mp3")}),
               400, "Unknown audio_format \"mp3\": expected one of \"aac\", \"pcm\"");
}

// A link planted at the name of a file the request is about to make is an
// error, never followed: its target keeps its content, and the request
// still leaves nothing behind.
TEST_F(MediaEndpoints, LinkPlantedAtAProducedFileIsNotFollowed) {
  const fs::path victim = root_->root().file("victim.txt");
  std::ofstream(victim) << "precious";
  const std::string boundary = "quorlen-test-boundary";
  const auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string head = field("start_ms", "0") + field("end_ms", "500") + "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" + bytes_of("ramp.wav");
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  quorlen::testing::RawConnection conn(server_->port);
  ASSERT_TRUE(conn.send("POST /api/trim-audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port) +
                        "\r\nX-App-Token: " + server_->service.APP_TOKEN +
                        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(head.size() + tail.size()) +
                        "\r\nConnection: close\r\n\r\n" + head));
  // The stored upload, wherever the service keeps it under TMPDIR.
  fs::path upload;
  for (int i = 0; i < 1000 && upload.empty(); ++i) {
    for (const auto& e : fs::recursive_directory_iterator(tmp_))
      if (e.is_regular_file() && e.path().extension() == ".wav") upload = e.path();
    if (upload.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(upload.empty());
  fs::create_symlink(victim, upload.string() + "_trimmed.wav");
  ASSERT_TRUE(conn.send(tail));
  const std::string answer = conn.read_all(30.0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
  EXPECT_EQ(read_file_bytes(victim), "precious");
  for (int i = 0; i < 200 && !entry_names(tmp_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(entry_names(tmp_).empty());
  fs::remove(victim);
}

TEST_F(MediaEndpoints, ConvertAudioWavPassThroughAndMp3) {
  const std::string ramp = bytes_of("tone48k.wav");
  const struct {
    std::optional<std::string> format;
    bool mp3;
  } cases[] = {{std::nullopt, false}, {"wav", false}, {"mp3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)"));
    httplib::MultipartFormDataItems items{file_part("file", ramp)};
    if (c.format) items.push_back(text_part("format", *c.format));
    auto res = post("/api/convert-audio", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    if (c.mp3) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
      const json streams = probe_bytes(res->body).at("streams");
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].at("codec_name"), "mp3");
      EXPECT_EQ(streams[0].at("bit_rate"), "320000");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
      EXPECT_TRUE(res->body == ramp);
    }
  }
  // Any other word is refused before anything is converted.
  for (const char* word : {"WAV", " wav", "", "mp4", "ogg"}) {
    SCOPED_TRACE(word);
    expect_error(post("/api/convert-audio", {file_part("file", ramp), text_part("format", word)}), 400,
                 "Unknown format \"" + std::string(word) + "\": expected one of \"wav\", \"mp3\"");
  }
  // "wav" never looks at the content.
  auto res = post("/api/convert-audio", {file_part("file", "plain text"), text_part("format", "wav")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "plain text");

  const std::string message =
      guarded_500_detail("/api/convert-audio", {file_part("file", "plain text"), text_part("format", "mp3")});
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".wav -codec:a libmp3lame -b:a 320k " + tmp_.string() + "/quorlen-"), std::string::npos)
      << message;
  EXPECT_NE(message.find(".wav.mp3' returned non-zero exit status"), std::string::npos) << message;
}

TEST_F(MediaEndpoints, FailuresPrintTheirPhraseAndAnswerTheMessage) {
  const struct {
    std::string path;
    httplib::MultipartFormDataItems items;
    std::string phrase;
  } cases[] = {
      {"/api/waveform-peaks", {file_part("file", "junk")}, "Error computing waveform peaks"},
      {"/api/trim-audio", {file_part("file", "junk"), text_part("start_ms", "0"), text_part("end_ms", "9")},
       "Error trimming audio"},
      {"/api/prepare-audio", {file_part("file", "junk", "clip.webm", "video/webm")}, "Error extracting audio from video"},
      {"/api/analyze-voice", {file_part("file", "junk")}, "Error during voice analysis"},
      {"/api/measure-audio", {file_part("file", "junk")}, "Error measuring audio"},
      {"/api/mux-video", {file_part("video", "junk", "a.mkv", "video/x-matroska"), file_part("audio", "junk")},
       "Error muxing video"},
      {"/api/convert-audio", {file_part("file", "junk"), text_part("format", "mp3")}, "Error during audio conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStdout();
    auto res = post(c.path, c.items);
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string message = expect_guarded_500(res);
    ASSERT_FALSE(message.empty());
    // The page gets a short message; the console line gives the details
    // (paths and command lines included).
    EXPECT_EQ(message.find(tmp_.string()), std::string::npos) << message;
    EXPECT_EQ(console.rfind("❌ " + c.phrase + ": ", 0), 0u) << console;
    EXPECT_GT(console.size(), ("❌ " + c.phrase + ": \n").size()) << console;
  }
  // A refused range prints nothing.
  ::testing::internal::CaptureStdout();
  expect_error(post("/api/trim-audio", {file_part("file", bytes_of("ramp.wav"))}), 400, "Invalid trim range");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(MediaEndpoints, SelectFolderReportsDownloads) {
  auto res = server_->client()->Post("/api/select-folder");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(json::parse(res->body), (json{{"path", (fs::path(home) / "Downloads").string()},
                                          {"folder_name", "Загрузки"}}));
}

TEST(UploadSuffix, NameEndingsOfStoredUploads) {
  using quorlen::service::mux_video_upload_suffix;
  using quorlen::service::prepare_audio_upload_suffix;
  const struct {
    std::string filename, prepare, mux_video;
  } cases[] = {
      {"clip.MOV", ".mov", ".MOV"},
      {"take.final.mp4", ".mp4", ".mp4"},
      {"song.mp3", ".mp3", ".mp3"},
      {"recording", ".bin", ".mp4"},
      {".hidden", ".bin", ".mp4"},
      {"name.", ".bin", ".mp4"},
      {"", ".bin", ".mp4"},
      {"...", ".bin", ".mp4"},
      {".", ".bin", ".mp4"},
      {"../../x.wav", ".wav", ".wav"},
      {"a.mp4/..", ".bin", ".mp4"},
      {"dir.d/clip", ".bin", ".mp4"},
      {"C:\\Videos\\Clip.Mkv", ".mkv", ".Mkv"},
      {"x.mp4\\..", ".bin", ".mp4"},
      {"x.-i", ".bin", ".mp4"},
      {"x.mp4 -i", ".bin", ".mp4"},
      {std::string("a.m\0v", 5), ".bin", ".mp4"},
      {std::string("a\0b.mov", 7), ".mov", ".mov"},
      {"clip.\xff\xfe", ".bin", ".mp4"},
      {"\xd0\xba\xd0\xbb\xd0\xb8\xd0\xbf.mov", ".mov", ".mov"},
      {"x." + std::string(9998, 'm'), ".bin", ".mp4"},
      {std::string(9996, 'a') + ".MP4", ".mp4", ".MP4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.substr(0, 40));
    EXPECT_EQ(prepare_audio_upload_suffix("file", c.filename), c.prepare);
    EXPECT_EQ(mux_video_upload_suffix("video", c.filename), c.mux_video);
    EXPECT_EQ(mux_video_upload_suffix("audio", c.filename), ".wav");
  }
}

TEST_F(MediaEndpoints, HostileUploadNamesGiveCleanAnswers) {
  const std::string song = bytes_of("song.mp3");
  const std::string video = bytes_of("clip.mov");
  // A part header longer than the HTTP framework accepts (8 KiB) is refused
  // before any handler runs; every other name must work.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"../../x.wav", true}, {"a.mp4/..", true}, {"x.-i", true}, {"..", true}, {"...", true},
      {"/etc/passwd", true}, {"C:\\temp\\..\\x.mov", true}, {"\xff\xfe\xfd.\xc3\x28", true},
      {"clip.\xff", true}, {"-i.mov", true}, {"file:clip.mov", true}, {"concat:a.mov|b.mov", true},
      {"x.mov;rm -rf", true}, {std::string(4000, 'a'), true}, {"x." + std::string(4000, 'm'), true},
      {std::string(4000, '.'), true}, {std::string(10000, 'a'), false}, {"x." + std::string(9998, 'm'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const fs::path escaped = (tmp_ / c.name).lexically_normal();
    const bool existed = c.name.size() < 255 && fs::exists(escaped);

    auto res = post("/api/prepare-audio", {file_part("file", song, c.name, "audio/mpeg")});
    ASSERT_TRUE(res) << "no answer";
    if (c.accepted) {
      ASSERT_EQ(res->status, 200) << res->body;
      // Either passed through unchanged or, for a video suffix, extracted.
      EXPECT_TRUE(res->body == song || res->get_header_value("Content-Type") == "audio/wav");
    } else {
      EXPECT_GE(res->status, 400);
    }
    res = post("/api/mux-video",
               {file_part("video", video, c.name, "video/quicktime"), file_part("audio", song, c.name, "audio/mpeg")});
    ASSERT_TRUE(res) << "no answer";
    if (c.accepted) {
      EXPECT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    } else {
      EXPECT_GE(res->status, 400);
    }
    if (c.name.size() < 255 && !existed) {
      EXPECT_FALSE(fs::exists(escaped)) << escaped;
    }
  }
}

}  // namespace
