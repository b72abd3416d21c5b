// The waveform endpoints: peaks of a whole file and of a stretch, the
// loudness curve of a stretch, and the stretches that cannot be read.
#include "media_endpoints_fixture.h"

// The expected pairs describe a ramp that starts at -16000 and climbs 4 per sample. Bucket 1 holds
// samples 8 to 15, so its minimum is 32 - 16000 = -15968 and its maximum 28 more, -15940. Dividing
// by 32768 is exact in a double, so the values can be compared with EXPECT_EQ.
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

  // A file without audio is still a success, with no peaks and a duration of 0, whereas bytes that
  // cannot be decoded are expected to end in a 400.
  res = post("/api/waveform-peaks", {file_part("file", bytes_of("empty.wav"))});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (json{{"peaks", json::array()}, {"duration_ms", 0}}));

  EXPECT_FALSE(expect_guarded_500(post("/api/waveform-peaks", {file_part("file", "garbage bytes")}), 400).empty());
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
  // With 2 samples to a bucket, bucket 10 begins at sample 20, where the ramp stands at 20 * 4 -
  // 16000 = -15920.
  EXPECT_EQ(body.at("peaks")[10][0].get<double>(), (20.0 * 4 - 16000) / 32768.0);

  res = post("/api/waveform-peaks",
             {file_part("file", bytes_of("tone48k.wav")), text_part("buckets", "480"), text_part("channels", "each")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  body = json::parse(res->body);
  EXPECT_EQ(body.at("duration_ms"), 1000);
  // Asking for each channel replaces the mix: the pairs move to "channel_peaks", one lane per
  // channel, and "peaks" is absent.
  ASSERT_FALSE(body.contains("peaks"));
  const json& lanes = body.at("channel_peaks");
  ASSERT_EQ(lanes.size(), 2u);
  for (const json& lane : lanes) {
    ASSERT_EQ(lane.size(), 480u);  // 48000 frames, buckets of 100 (more than one 440 Hz period)
    EXPECT_EQ(lane, lanes[0]);
    // At 48 kHz a 440 Hz period takes about 109 frames, so a bucket of 100 may miss the very crest
    // or trough but not its neighbourhood. The bounds therefore ask for 0.08 on both sides, while
    // the sine's amplitude of 0.125 stays the upper limit.
    EXPECT_GT(lane[100][1].get<double>(), 0.08);
    EXPECT_LT(lane[100][0].get<double>(), -0.08);
    EXPECT_LE(lane[100][1].get<double>(), 0.125);
  }
  // the mono pairs of a ramp are the one lane of its channel pairs
  res = post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav")), text_part("channels", "each")});
  ASSERT_TRUE(res);
  body = json::parse(res->body);
  ASSERT_EQ(body.at("channel_peaks").size(), 1u);
  // The tolerance is under one 16-bit step (1/32768, about 3e-5), so a pair taken from a
  // neighbouring sample would still fail.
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
    // Entry i is the read at (i + 1) * 100 ms. Entry 28 falls at 2.9 s and has no whole window
    // behind it; entry 29 falls at 3.0 s and is the first with a value.
    if (i < 29)
      EXPECT_TRUE(curve[i].is_null());
    else
      EXPECT_NEAR(curve[i].get<double>(), -21.07, 0.05);
  }

  // The number checks are told apart by message: "many" does not parse, "inf" parses but is out of
  // range, and "1.5" is in range but not whole. 262145 is one past the upper limit.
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
    // The row's field is the sole one sent beside the file. That is why "short_term", accepted
    // above together with channels "each", is refused here.
    expect_error(post("/api/waveform-peaks", {file_part("file", bytes_of("ramp.wav")), text_part(c.field, c.value)}),
                 400, c.message);
  }
}

// A stretch's peaks are the part of the whole file's at a bucket a frame
// that lies there, within one frame of where the stretch starts; the
// stretch's end is cut at the audio's end.
TEST_F(MediaEndpoints, WaveformPeaksOfAStretchAreThatPartOfTheWholeFile) {
  // The single mix is wrapped in a one-element array, so the comparison below can loop over lanes
  // in both modes.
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
      {"stretch.flac", 2500, 2600, 4410, true}, {"stretch.mp3", 1500, 4200, 777, true},
      {"stretch.mp3", 300, 700, 100, true},
  };
  // Filled at a file's first case and reused by its later ones, which saves repeating the two
  // full-resolution requests.
  std::map<std::string, std::pair<json, json>> whole;  // file → full-resolution lanes, mix and per channel
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.start_ms) + "-" + std::to_string(c.end_ms));
    if (!whole.count(c.file)) {
      const std::size_t frames = quorlen::decode_audio_file(fixture(c.file)).frame_count();
      // One bucket a frame must fit the endpoint's limit of 262144 buckets, which is just under 6
      // s at 44.1 kHz. A longer fixture would have its request refused.
      ASSERT_LE(frames, 262144u);
      const auto full = [&](bool each) {
        httplib::MultipartFormDataItems items{file_part("file", bytes_of(c.file)),
                                              text_part("buckets", std::to_string(frames))};
        if (each) items.push_back(text_part("channels", "each"));
        auto res = post("/api/waveform-peaks", items);
        EXPECT_TRUE(res && res->status == 200);
        // A lambda that returns a value cannot use ASSERT, so a missing answer becomes a null
        // json, and the at() calls that follow throw on it.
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
    // Rounding the size down can yield more buckets than asked for. For 1234 to 3456 ms the frames
    // run from 54419 to 152409, 97990 in all: 1000 buckets asked give a size of 97, and so 1010
    // buckets, with the last 20 frames in none.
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
      // Clamped to the file's frames, because a shift of -1 on a stretch that starts at 0 would
      // otherwise index before the first pair.
      for (int64_t i = std::max<int64_t>(0, from); i < std::min(from + size, total); ++i) {
        lo = std::min(lo, lane[i][0].get<double>());
        hi = std::max(hi, lane[i][1].get<double>());
      }
      return json::array({lo, hi});
    };
    bool matched = false;
    // One shift has to fit all buckets of all lanes at once, so a start that is off by a frame
    // passes, but channels out of step with each other or a drift along the stretch do not. Within
    // a shift the pairs must be exactly equal.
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
  // The first stretch starts between two marks, the second ends before the first whole 3 s window,
  // so its reads are null, and the third runs past the end of the 10 s file.
  for (const auto& [start, end] : {std::pair{4550, 8000}, std::pair{1000, 2500}, std::pair{7000, 20000}}) {
    SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
    const json part = curve({text_part("start_ms", std::to_string(start)), text_part("end_ms", std::to_string(end))});
    // A start on a mark does not count that mark: 1000 gives 1100, and 4550 gives 4600.
    const int64_t first_mark = (start / 100 + 1) * 100;  // ms of the first read after the start
    EXPECT_EQ(part.at("short_term_start_ms"), first_mark);
    EXPECT_EQ(part.at("short_term_rate_hz"), 10);
    const json& values = part.at("short_term_lufs");
    // Both end marks count: 4600 to 8000 makes 35 reads, and 7100 to the file's end at 10000 makes
    // 30.
    ASSERT_EQ(values.size(), static_cast<std::size_t>((std::min(end, 10000) - first_mark) / 100 + 1));
    for (std::size_t k = 0; k < values.size(); ++k) {
      SCOPED_TRACE(k);
      // The whole curve's entry 0 is the read at 100 ms, so the mark at 4600 ms is entry 45.
      const json& whole = full.at("short_term_lufs").at(first_mark / 100 - 1 + k);
      if (whole.is_null())
        EXPECT_TRUE(values[k].is_null());
      else
        EXPECT_NEAR(values[k].get<double>(), whole.get<double>(), 0.011);
    }
  }
}

TEST_F(MediaEndpoints, WaveformStretchesThatCannotBeReadAre400) {
  // A null pointer leaves the field out of the request. Fractions are cut before the two are
  // compared, so 300.9 and 300.2 both become 300 and count as an empty stretch. A start exactly at
  // the end, 5000, is already beyond the recording.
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
      // Those messages quote a length of exactly 5000 ms, which is checked on the WAV alone; the
      // other refusals must read the same for both formats.
      if (std::string(c.message).find("beyond") != std::string::npos && std::string(file) != "stretch.wav") continue;
      httplib::MultipartFormDataItems items{file_part("file", bytes_of(file)), text_part("channels", "each")};
      if (c.start) items.push_back(text_part("start_ms", c.start));
      if (c.end) items.push_back(text_part("end_ms", c.end));
      expect_error(post("/api/waveform-peaks", items), 400, c.message);
    }
  }
}
