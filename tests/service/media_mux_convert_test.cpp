// The endpoints that produce a file: the video muxed with its new sound
// and the audio converted, the names their uploads are stored under, and
// what they make of hostile upload names and planted links.
#include "media_endpoints_fixture.h"

TEST_F(MediaEndpoints, MuxVideoGivesMp4WithCopiedVideoAndAac) {
  auto res = post("/api/mux-video", {file_part("video", bytes_of("clip.mov"), "take.MOV", "video/quicktime"),
                                     file_part("audio", bytes_of("song.mp3"), "processed.wav", "audio/wav")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  const json probed = probe_bytes(res->body);
  const json& streams = probed.at("streams");
  ASSERT_EQ(streams.size(), 2u);
  std::set<std::string> codecs;
  for (const json& s : streams)
    codecs.insert(s.at("codec_type").get<std::string>() + ":" + s.at("codec_name").get<std::string>());
  EXPECT_EQ(codecs, (std::set<std::string>{"video:mpeg4", "audio:aac"}));
  const json format = probe_bytes(res->body, "-show_format").at("format");
  EXPECT_NE(format.at("format_name").get<std::string>().find("mp4"), std::string::npos);

  // The video is stored under its suffix as written; all paths are temporary
  // (as the console line shows).
  const std::string message = guarded_500_detail("/api/mux-video",
                                                 {file_part("video", "not a video", "take.MOV", "video/quicktime"),
                                                  file_part("audio", bytes_of("ramp.wav"))},
                                                 400);
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".MOV " + reading() + tmp_.string() + "/quorlen-"), std::string::npos) << message;
  EXPECT_NE(message.find(".wav -map 0:v:0 -map 1:a:0 -c:v copy -c:a aac -b:a 320k " + tmp_.string()), std::string::npos)
      << message;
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
    // The probe is kept in a local: a loop over a member of a temporary
    // would read it after it is gone.
    const json probe = probe_bytes(res->body);
    int audio_streams = 0;
    for (const json& s : probe.at("streams")) {
      if (s.at("codec_type") != "audio") continue;
      ++audio_streams;
      EXPECT_EQ(s.at("codec_name"), c.codec);
      // AAC keeps the rate of the sound as sent (8 kHz here); PCM in a
      // QuickTime file is delivered at 48 kHz.
      EXPECT_EQ(s.at("sample_rate"), c.codec == "pcm_s24le" ? "48000" : "8000");
      if (c.codec == "pcm_s24le") {
        EXPECT_EQ(s.at("bits_per_sample"), 24);
      }
      EXPECT_NEAR(std::stod(s.at("duration").get<std::string>()), 2.0, 0.05);
    }
    EXPECT_EQ(audio_streams, 1);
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
                           "Content-Type: audio/wav\r\n\r\n" +
                           bytes_of("ramp.wav");
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  quorlen::testing::RawConnection conn(server_->port);
  ASSERT_TRUE(conn.send(
      "POST /api/trim-audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port) +
      "\r\nX-App-Token: " + server_->service.APP_TOKEN + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(head.size() + tail.size()) + "\r\nConnection: close\r\n\r\n" + head));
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
      guarded_500_detail("/api/convert-audio", {file_part("file", "plain text"), text_part("format", "mp3")}, 400);
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".wav -codec:a libmp3lame -b:a 320k " + tmp_.string() + "/quorlen-"), std::string::npos)
      << message;
  EXPECT_NE(message.find(".wav.mp3' returned non-zero exit status"), std::string::npos) << message;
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
      {"../../x.wav", true},
      {"a.mp4/..", true},
      {"x.-i", true},
      {"..", true},
      {"...", true},
      {"/etc/passwd", true},
      {"C:\\temp\\..\\x.mov", true},
      {"\xff\xfe\xfd.\xc3\x28", true},
      {"clip.\xff", true},
      {"-i.mov", true},
      {"file:clip.mov", true},
      {"concat:a.mov|b.mov", true},
      {"x.mov;rm -rf", true},
      {std::string(4000, 'a'), true},
      {"x." + std::string(4000, 'm'), true},
      {std::string(4000, '.'), true},
      {std::string(10000, 'a'), false},
      {"x." + std::string(9998, 'm'), false},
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
