// The direct media endpoints that answer from one upload (trim, prepare,
// analyse, measure), their refusals of missing uploads, the console line
// of a failure, and the downloads folder.
#include "media_endpoints_fixture.h"
#include "support/scoped_env.h"

// Each form here lacks a file the endpoint needs, or carries it under another field name. A text
// part called "file" counts as missing too, because it has no filename. Muxing needs both of its
// files, so either one alone gets the same message as none.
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
      {"/api/mux-video",
       {file_part("video", bytes_of("clip.mov"), "clip.mov", "video/quicktime")},
       "Missing video or audio file"},
      {"/api/mux-video", {file_part("audio", wav)}, "Missing video or audio file"},
  };
  // The ASSERT inside expect_error leaves only that helper, so a case without an answer is
  // reported and the loop still goes on to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + std::to_string(c.items.size()) + " part(s)");
    expect_error(post(c.path, c.items), 400, c.message);
  }
}

TEST_F(MediaEndpoints, TrimRangesAndRefusals) {
  const std::string ramp = bytes_of("ramp.wav");
  // std::nullopt leaves the field out of the form, while an empty string sends it empty. The two
  // differ: a missing start counts as 0, but an empty start is refused as unparsable.
  const auto trim = [&](std::optional<std::string> start, std::optional<std::string> end, const std::string& upload) {
    httplib::MultipartFormDataItems items{file_part("file", upload)};
    if (start) items.push_back(text_part("start_ms", *start));
    if (end) items.push_back(text_part("end_ms", *end));
    return post("/api/trim-audio", items);
  };

  // Accepted ranges: first sample and frame count of the answer (8 frames per ms).
  const struct {
    // Times are cut to whole milliseconds towards zero, not rounded: "12.9" to "13.9" becomes 12
    // to 13, so the answer starts at frame 96 and has 8 frames. In the same way "-0.5" becomes 0
    // and is accepted. An end past the audio is brought back to it: 500 to 99999 on the 1000 ms
    // ramp gives 4000 frames. Surrounding spaces, a plus sign and exponents are all allowed.
    std::optional<std::string> start, end;
    std::size_t first_frame, frames;
  } good[] = {
      {"99.9", "900", 99 * 8, (900 - 99) * 8}, {"-0.5", "500", 0, 500 * 8},         {"12.9", "13.9", 12 * 8, 8},
      {"500", "99999", 500 * 8, 500 * 8},      {" 250 ", "+750", 250 * 8, 500 * 8}, {"1e2", "2e2", 100 * 8, 100 * 8},
      {std::nullopt, "1000", 0, 8000},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.start.value_or("(none)") + " .. " + c.end.value_or("(none)"));
    auto res = trim(c.start, c.end, ramp);
    ASSERT_TRUE(res);
    // This has to stop the test, since the body of a refusal is JSON and could not be decoded as
    // audio below.
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
    const quorlen::DecodedAudio audio = decode_bytes(res->body);
    EXPECT_EQ(audio.frame_rate, 8000);
    EXPECT_EQ(audio.sample_width, 2);
    EXPECT_EQ(audio.channels, 1);
    // The length must be right before front() is called, which is undefined on an empty vector.
    ASSERT_EQ(audio.samples.size(), c.frames);
    // The ramp rises by 4 per frame from -16000, so the value of the first sample tells which
    // frame the cut began at. For "99.9" that is frame 792, and 792 * 4 - 16000 = -12832.
    EXPECT_EQ(audio.samples.front(), static_cast<int32_t>(c.first_frame * 4) - 16000);
  }

  // Two refusals are kept apart. Numbers that parse but start below 0, or end at or before the
  // start, make an invalid range; text that is not a finite decimal number is invalid input.
  // "1e400" is in the second group because it overflows a double, just as "inf" and "nan" are not
  // finite.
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
  // The range is a good one this time, so the failure comes from the upload alone.
  EXPECT_FALSE(expect_guarded_500(trim("0", "100", "garbage")).empty());
  // A start at or past the end of the audio gives a valid, empty WAV.
  auto past = trim("2000", "3000", ramp);
  ASSERT_TRUE(past);
  ASSERT_EQ(past->status, 200) << past->body;
  EXPECT_TRUE(decode_bytes(past->body).samples.empty());
  // A tiny value underflows to zero and is a valid start.
  auto res = trim("1e-400", "10", ramp);
  // 1e-400 is as far outside a double's range as the refused 1e400, but it falls to 0, so the
  // range is simply 0 to 10 ms.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(MediaEndpoints, PrepareAudioExtractsVideoAndPassesOtherUploads) {
  // The upper-case suffix is part of the test: the upload must still be taken for a video and have
  // its sound extracted.
  auto res = post("/api/prepare-audio", {file_part("file", bytes_of("clip.mov"), "clip.MOV", "video/quicktime")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
  // The streams are copied out of the probe's result, which is a temporary and gone after this
  // statement. A single stream means that the picture was dropped.
  const json streams = probe_bytes(res->body).at("streams");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), 2);
  EXPECT_EQ(res->get_header_value("X-Frame-Rate"), "10/1");  // the picture's rate, for timecode

  const std::string song = bytes_of("song.mp3");
  // The same MP3 bytes are sent each time, so only the name and the declared type vary. The
  // declared type comes back as it was sent, with application/octet-stream standing in for an
  // empty one. A name ending in a dot has no suffix, so "clip.mov." is not treated as a video.
  const struct {
    std::string filename, declared, answered;
  } passes[] = {
      {"song.mp3", "audio/mpeg", "audio/mpeg"},      {"recording", "audio/x-custom", "audio/x-custom"},
      {"recording", "", "application/octet-stream"}, {".mov", "audio/mpeg", "audio/mpeg"},  // only dot first: no suffix
      {"clip.mov.", "audio/mpeg", "audio/mpeg"},
  };
  for (const auto& c : passes) {
    SCOPED_TRACE(c.filename + " as " + c.declared);
    res = post("/api/prepare-audio", {file_part("file", song, c.filename, c.declared)});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.answered);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary bodies into the log.
    EXPECT_TRUE(res->body == song) << "bytes changed";
  }

  // A "video" that ffmpeg cannot read is the client's fault; the console
  // line names the command. The stored name ends in the lower-cased suffix,
  // the produced file is named after it, and both lie in the temporary
  // directory.
  const std::string message =
      guarded_500_detail("/api/prepare-audio", {file_part("file", "not a video", "Broken.MP4", "video/mp4")}, 400);
  // The text checked here is the console detail after the first ": ", not the answer, which
  // guarded_500_detail has already checked for paths and commands. Finding the text at position 0
  // with rfind is a prefix test.
  EXPECT_EQ(message.rfind("Command 'ffmpeg -y " + reading() + tmp_.string() + "/quorlen-", 0), 0u) << message;
  EXPECT_NE(message.find(".mp4 -vn -acodec pcm_s24le -ar 48000 -t 21601 " + tmp_.string() + "/quorlen-"),
            std::string::npos)
      << message;
  // The closing quote shows that the produced file is the last argument of the command.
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
  // Order is checked on the raw text because json sorts its keys when parsing, so the comparison
  // of whole objects below could not notice a change of order.
  EXPECT_LT(res->body.find("\"comp_amount\""), res->body.find("\"eq_amount\"")) << res->body;
  const json body = json::parse(res->body);
  const quorlen::VoiceSuggestions direct = engine_->analyze_voice(voice);
  // eq_amount is compared with the constant 0.4, while the other two must equal the engine's own
  // result for the same file exactly.
  EXPECT_EQ(body, (json{{"nr_amount", direct.nr_amount}, {"comp_amount", direct.comp_amount}, {"eq_amount", 0.4}}));

  EXPECT_FALSE(expect_guarded_500(post("/api/analyze-voice", {file_part("file", "noise")}), 400).empty());
}

// The source's figures before anything is processed: as an independent
// libebur128 meter reads them, the speech loudness of the engine's speech
// measure, the clipped samples counted; null where nothing is measurable.
TEST_F(MediaEndpoints, MeasureAudioAnswersTheFiguresOfTheFile) {
  const std::string keys[] = {"integrated_lufs",     "speech_lufs",      "loudness_range_lu",
                              "true_peak_dbtp",      "sample_peak_dbfs", "max_momentary_lufs",
                              "max_short_term_lufs", "duration_s",       "clipped_samples"};
  for (const std::string& path : {fixture("voice.wav"), fixture("clip.mov"), fixture("clipped.wav")}) {
    SCOPED_TRACE(path);
    auto res = post("/api/measure-audio", {file_part("file", read_file_bytes(path), fs::path(path).filename())});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    std::size_t last = 0;
    for (const std::string& key : keys) {  // in this order, and no others
      const std::size_t at = res->body.find("\"" + key + "\"");
      // The opening brace is at position 0, so even the first key lies past the initial value of
      // last.
      EXPECT_GT(at, last) << key;
      last = at;
    }
    // The walk above looks only for the known keys; this count is what rules out extra ones.
    EXPECT_EQ(body.size(), 9u);
    const quorlen::testing::ReferenceFigures ref = quorlen::testing::reference_figures(path);
    // The reference is a separate meter, so the levels get a tolerance of 0.05. The duration is
    // plain frames divided by rate and must agree almost exactly.
    EXPECT_NEAR(body.at("integrated_lufs").get<double>(), ref.integrated_lufs, 0.05);
    EXPECT_NEAR(body.at("true_peak_dbtp").get<double>(), ref.true_peak_dbtp, 0.05);
    EXPECT_NEAR(body.at("sample_peak_dbfs").get<double>(), ref.sample_peak_dbfs, 0.05);
    EXPECT_NEAR(body.at("max_momentary_lufs").get<double>(), ref.max_momentary_lufs, 0.05);
    EXPECT_NEAR(body.at("duration_s").get<double>(), double(ref.frames) / ref.frame_rate, 1e-9);

    const quorlen::DecodedAudio audio = quorlen::decode_audio_file(path);
    // The expected speech loudness is rebuilt from the engine's own steps: find the speech
    // regions, turn them into a mask over the frames, keep only the masked samples and measure
    // those.
    const quorlen::SpeechMask mask =
        quorlen::Quorlen::_regions_to_mask(engine_->_detect_speech(audio), audio.frame_count(), audio.frame_rate);
    const double speech =
        engine_->_measure_array_loudness(quorlen::Quorlen::_masked(engine_->_segment_to_float_array(audio, true), mask),
                                         audio.frame_rate, audio.channels);
    // JSON has no infinity or NaN, so a loudness that is not finite must arrive as null. A finite
    // one is compared exactly, since it comes from the same calculation on the same samples.
    if (std::isfinite(speech))
      EXPECT_EQ(body.at("speech_lufs").get<double>(), speech);
    else
      EXPECT_TRUE(body.at("speech_lufs").is_null());
    EXPECT_EQ(body.at("clipped_samples").get<std::size_t>(), quorlen::count_clipped_samples(audio));
  }
  // The loop accepts null where no speech is measurable. This makes sure that the voice fixture
  // really gives a number.
  EXPECT_TRUE(json::parse(post("/api/measure-audio", {file_part("file", read_file_bytes(fixture("voice.wav")))})->body)
                  .at("speech_lufs")
                  .is_number());
  auto clipped_answer = post("/api/measure-audio", {file_part("file", read_file_bytes(fixture("clipped.wav")))});
  // The tone is a sine at three times full scale, so about 78% of its 192000 samples sit at the
  // limits, some 150000. The bound of 10000 is a loose floor.
  EXPECT_GT(json::parse(clipped_answer->body).at("clipped_samples").get<std::size_t>(), 10000u);

  // A file with no samples: every figure null, nothing clipped.
  auto empty = post("/api/measure-audio", {file_part("file", bytes_of("empty.wav"))});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->status, 200) << empty->body;
  const json nothing = json::parse(empty->body);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Length and clipped count are true zeros even without samples, whereas a level of nothing has
    // no value. The comparison with 0 holds whether the answer writes 0 or 0.0.
    if (key == "duration_s" || key == "clipped_samples")
      EXPECT_EQ(nothing.at(key), 0);
    else
      EXPECT_TRUE(nothing.at(key).is_null());
  }
}

// A file that cannot be read as audio or video is the client's fault: 400
// with one short sentence saying what is wrong with it (trim answers 500,
// as every failure of its decoding does, with the same sentence); the
// console line gives the details, paths and command lines included.
TEST_F(MediaEndpoints, UnreadableUploadsAreToldWhatIsWrongWithThem) {
  const std::string clip = bytes_of("clip.mov");
  const std::string cut_short = clip.substr(0, clip.size() * 6 / 10);  // its index comes last: lost
  const std::string ramp = bytes_of("ramp.wav");
  const std::string truncated_wav = ramp.substr(0, ramp.size() / 2);  // the header promises more
  quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                              "-c:v", "mpeg4", fixture("silent.mp4")});
  const std::string silent_video = bytes_of("silent.mp4");
  // post() expects exactly 13 entries in the fixtures folder, so a file left here would fail every
  // later request. The bytes are already in memory.
  fs::remove(fixture("silent.mp4"));  // the fixtures stay as the suite made them
  const std::string text = "this is a letter, not a recording\n";

  // The expected sentences are this opening, "the file could not be read as audio or video",
  // followed by one of four reasons: not a media file or damaged, empty, damaged or cut short, no
  // sound track.
  const std::string any = "Файл не удалось прочитать как аудио или видео: ";
  const std::string not_media = "это не аудио- или видеофайл, либо он повреждён.";
  const std::string empty = "он пуст.";
  const std::string damaged = "он повреждён или обрезан.";
  const std::string no_sound = "в нём нет звуковой дорожки.";
  // Builds a form that is valid for the endpoint in everything but the file's content, so the
  // error can only come from the upload. Prepare needs a video name, as other uploads pass through
  // unread, and convert needs "mp3", as "wav" never looks at the content.
  const auto one = [](const std::string& path, const std::string& bytes) -> httplib::MultipartFormDataItems {
    if (path == "/api/trim-audio")
      return {file_part("file", bytes), text_part("start_ms", "0"), text_part("end_ms", "9")};
    if (path == "/api/prepare-audio") return {file_part("file", bytes, "clip.mp4", "video/mp4")};
    if (path == "/api/convert-audio") return {file_part("file", bytes), text_part("format", "mp3")};
    return {file_part("file", bytes)};
  };
  const struct {
    std::string path;
    std::string phrase;
    bool decodes;  // read in process (ffmpeg, which reads a cut-short WAV as far as it goes, otherwise)
  } endpoints[] = {
      {"/api/waveform-peaks", "Error computing waveform peaks", true},
      {"/api/trim-audio", "Error trimming audio", true},
      {"/api/prepare-audio", "Error extracting audio from video", false},
      {"/api/analyze-voice", "Error during voice analysis", true},
      {"/api/measure-audio", "Error measuring audio", true},
      {"/api/convert-audio", "Error during audio conversion", false},
  };
  struct Case {
    std::string path, phrase;
    httplib::MultipartFormDataItems items;
    std::string message;
  };
  std::vector<Case> cases;
  for (const auto& e : endpoints) {
    cases.push_back({e.path, e.phrase, one(e.path, ""), any + empty});
    cases.push_back({e.path, e.phrase, one(e.path, text), any + not_media});
    cases.push_back({e.path, e.phrase, one(e.path, cut_short), any + not_media});
    cases.push_back({e.path, e.phrase, one(e.path, silent_video), any + no_sound});
    if (e.decodes) cases.push_back({e.path, e.phrase, one(e.path, truncated_wav), any + damaged});
  }
  // Muxing names which of its two files is at fault.
  const std::string mux = "/api/mux-video", mux_phrase = "Error muxing video";
  cases.push_back({mux,
                   mux_phrase,
                   {file_part("video", text, "take.mov", "video/quicktime"), file_part("audio", ramp)},
                   "Видеофайл не удалось прочитать: " + not_media});
  // A WAV under a .mov name is readable media, so the complaint is the missing video track: the
  // content decides, not the suffix.
  cases.push_back({mux,
                   mux_phrase,
                   {file_part("video", ramp, "take.mov", "video/quicktime"), file_part("audio", ramp)},
                   "Видеофайл не удалось прочитать: в нём нет видеодорожки."});
  // From here the video is a good one, so the message has to blame the sound file.
  cases.push_back({mux,
                   mux_phrase,
                   {file_part("video", clip, "take.mov", "video/quicktime"), file_part("audio", "")},
                   "Звуковой файл не удалось прочитать: " + empty});
  cases.push_back({mux,
                   mux_phrase,
                   {file_part("video", clip, "take.mov", "video/quicktime"), file_part("audio", silent_video)},
                   "Звуковой файл не удалось прочитать: " + no_sound});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " → " + c.message);
    ::testing::internal::CaptureStdout();
    auto res = post(c.path, c.items);  // checks that nothing is left behind
    // The capture ends before the checks below, so their failures reach the real output.
    const std::string console = ::testing::internal::GetCapturedStdout();
    expect_error(res, c.path == "/api/trim-audio" ? 500 : 400, c.message);
    EXPECT_EQ(console.rfind("❌ " + c.phrase + ": ", 0), 0u) << console;
    EXPECT_NE(console.find(tmp_.string()), std::string::npos) << "the details name the stored file: " << console;
  }

  // An ffmpeg that fails on a good upload is the service's failure: 500.
  const std::string bin = fixture("failing_bin");
  // This folder is a 14th entry among the fixtures, so post() would fail its count. The requests
  // below therefore go straight to the client and check the temporary directory themselves.
  fs::create_directories(bin);
  quorlen::testing::write_script(bin + "/ffmpeg", "exit 1");
  {
    // The folder goes in front of the old PATH: its ffmpeg is found first, while every other tool
    // is still found where it was.
    const quorlen::testing::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    for (const std::string endpoint : {"/api/convert-audio", "/api/prepare-audio"}) {
      SCOPED_TRACE(endpoint + " with a failing ffmpeg");
      ::testing::internal::CaptureStdout();
      auto res =
          server_->client()->Post(endpoint.c_str(), one(endpoint, endpoint == "/api/convert-audio" ? ramp : clip));
      const std::string console = ::testing::internal::GetCapturedStdout();
      expect_error(res, 500, "ffmpeg failed with exit status 1");
      EXPECT_NE(console.find("returned non-zero exit status 1"), std::string::npos) << console;
      EXPECT_TRUE(entry_names(tmp_).empty());
    }
  }
  // Removed only after the block that uses it in PATH, and before another test's post() counts the
  // fixtures again.
  fs::remove_all(bin);
}

TEST_F(MediaEndpoints, SelectFolderReportsDownloads) {
  auto res = server_->client()->Post("/api/select-folder");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const char* home = std::getenv("HOME");
  // Building a path from a null pointer is undefined, so an unset HOME must stop the test here.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(json::parse(res->body),
            (json{{"path", (fs::path(home) / "Downloads").string()}, {"folder_name", "Загрузки"}}));
}
