// The direct media endpoints: each does its work on its request's thread
// and answers the outcome. Every temporary file a handler touches (the
// stored uploads and the files produced beside them) lies in the request's
// private directory, is made there exclusively (TempDir::create_file), is
// owned by a TempFile and is removed before the answer is returned, on
// every path.
//
// Paths handed to ffmpeg are always absolute paths in that directory, so no
// client text can be read by ffmpeg as an option or a protocol.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/audio/clipping.h"
#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/wav_writer.h"
#include "engine/audio/waveform.h"
#include "engine/base/home_directory.h"
#include "engine/base/process_runner.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/quorlen.h"
#include "service/endpoints.h"
#include "service/form_fields.h"
#include "service/service.h"
#include "service/upload_names.h"

namespace quorlen::service {

namespace {

// File-name suffixes (lower case) that mark an upload as video.
const std::set<std::string> VIDEO_EXTENSIONS = {".avi", ".flv", ".m4v", ".mkv", ".mov", ".wmv", ".webm", ".mp4"};

// Whole milliseconds, truncated toward zero; values beyond the int64 range
// saturate (they still compare as intended with the range test).
int64_t truncate_ms(double value) {
  constexpr double LIMIT = 9223372036854775807.0;  // 2^63
  if (value >= LIMIT) return std::numeric_limits<int64_t>::max();
  if (value <= -LIMIT) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// An upload that ffmpeg reads, and the stream it needs of it.
struct MediaInput {
  const std::string* path;
  MediaKind kind = MediaKind::audio;
};

// Runs the ffmpeg command `argv` on uploads. Every path argument must be
// an absolute temporary path; the caller passes those in `paths`, the
// uploads among them in `inputs`, each of which must be an accepted media
// file within the limits. When the run fails on an input that is not
// media or lacks its stream, that input is named (UnreadableMedia).
void run_ffmpeg(const std::vector<std::string>& argv, std::initializer_list<MediaInput> inputs,
                std::initializer_list<const std::string*> paths) {
  for (const MediaInput& input : inputs)
    if (input.path->empty() || input.path->front() != '/')
      throw std::runtime_error("refusing a non-absolute media path");
  for (const std::string* p : paths)
    if (p->empty() || p->front() != '/') throw std::runtime_error("refusing a non-absolute media path");
  for (const MediaInput& input : inputs) check_media_file(*input.path);
  try {
    run_process(argv);
  } catch (const ProcessError& e) {
    for (const MediaInput& input : inputs) check_readable_media(*input.path, input.kind, e.what());
    throw;
  }
}

// The stored upload of `name`, or null when the form has no such file field.
UploadedFile* upload(Request& request, const std::string& name) {
  auto it = request.files.find(name);
  return it == request.files.end() ? nullptr : &it->second;
}

// Removes every stored upload of the request now (before the answer leaves).
void remove_uploads(Request& request) {
  for (auto& [name, file] : request.files) file.file.remove();
}

// A 200 JSON answer whose keys keep the order in which they were set.
Response ordered_json_answer(const nlohmann::ordered_json& body) {
  Response r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

// What ffprobe prints for `args`, or "" when it fails (the caller then
// goes on without the figure; ffmpeg itself reports an unreadable file).
std::string probe_text(const std::string& path, std::vector<std::string> args) {
  // the file is read as ffmpeg reads an upload: accepted demuxers, file protocol only
  std::vector<std::string> input = ffmpeg_input(path);
  args.insert(args.begin(), input.begin(), input.end());
  args.insert(args.begin(), {"ffprobe", "-v", "error"});
  try {
    return run_process(args).out;
  } catch (const ProcessError&) {
    return {};
  }
}

// Duration in seconds of a file's first stream of `kind` ("v" or "a"), by
// ffprobe; the container's duration where the stream states none. NaN when
// neither is known.
double probe_duration(const std::string& path, const char* kind) {
  const std::string out =
      probe_text(path, {"-select_streams", std::string(kind) + ":0", "-show_entries", "stream=duration:format=duration",
                        "-of", "default=noprint_wrappers=1:nokey=1"});
  // Stream entries come first, then the format's; "N/A" when unknown.
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::optional<double> v = parse_decimal(std::string_view(out).substr(at, end - at));
    if (v && std::isfinite(*v) && *v > 0) return *v;
    at = end + 1;
  }
  return NAN;
}

// Frame rate of a file's first video stream as ffprobe states it ("25/1",
// "30000/1001"), or "" when it has none.
std::string probe_frame_rate(const std::string& path) {
  const std::string out = probe_text(path, {"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of",
                                            "default=noprint_wrappers=1:nokey=1"});
  const std::string rate = out.substr(0, out.find('\n'));
  const bool plain =
      !rate.empty() && std::all_of(rate.begin(), rate.end(), [](char c) { return (c >= '0' && c <= '9') || c == '/'; });
  return plain && rate != "0/0" ? rate : std::string();
}

}  // namespace

// Most buckets the page may ask for per channel.
constexpr double MAX_WAVEFORM_BUCKETS = 262144;  // 2^18

namespace {

// Pairs rounded to 1e-5 (they are for drawing), one list per lane.
nlohmann::ordered_json lanes_json(const std::vector<PeakPairs>& lanes) {
  const auto round5 = [](double v) { return std::round(v * 1e5) / 1e5; };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& lane : lanes) {
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
    for (const auto& [lo, hi] : lane) pairs.push_back(nlohmann::ordered_json::array({round5(lo), round5(hi)}));
    out.push_back(std::move(pairs));
  }
  return out;
}

// Short-term loudness in LUFS to 0.01; null where there is none.
nlohmann::ordered_json curve_json(const std::vector<double>& short_term) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (double v : short_term)
    values.push_back(std::isfinite(v) ? nlohmann::ordered_json(std::round(v * 100) / 100) : nullptr);
  return values;
}

}  // namespace

Response waveform_peaks(Service&, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");
  // Optional: `buckets` (a whole number from 1 to MAX_WAVEFORM_BUCKETS) and
  // `channels` "each", which answers the pairs of every channel on its own
  // as `channel_peaks` (rounded to 1e-5: they are for drawing); with it,
  // `loudness` "short_term" adds the short-term loudness curve. With
  // `start_ms` or `end_ms` (ms, truncated to whole ones; 0 and the end of
  // the audio when left out) only that stretch is decoded and its peaks
  // answered, placed by `start_ms`, `frame_rate` and `bucket_frames`.
  int buckets = 1000;
  bool each_channel = false, curve = false;
  const bool stretch = request.field("start_ms") || request.field("end_ms");
  int64_t start_ms = 0, end_ms = 0;
  try {
    const double b = number_field(request, "buckets", 1000, {1, MAX_WAVEFORM_BUCKETS});
    if (b != std::floor(b))
      throw FieldError("buckets must be a whole number, not \"" + *request.field("buckets") + "\"");
    buckets = static_cast<int>(b);
    each_channel = word_field(request, "channels", "", {"each"}) == "each";
    curve = word_field(request, "loudness", "", {"short_term"}) == "short_term";
    if (curve && !each_channel) throw FieldError("loudness needs channels \"each\"");
    if (stretch) {
      constexpr double LONGEST_MS = MAX_AUDIO_SECONDS * 1000.0;
      start_ms = truncate_ms(number_field(request, "start_ms", 0, {0, LONGEST_MS}));
      end_ms = truncate_ms(number_field(request, "end_ms", LONGEST_MS, {0, LONGEST_MS}));
      if (end_ms <= start_ms)
        throw FieldError("end_ms must be greater than start_ms (" + std::to_string(start_ms) + " ms), not " +
                         std::to_string(end_ms));
    }
  } catch (const FieldError& e) {
    remove_uploads(request);
    return Response::error(400, e.what());
  }
  Response answer = guarded("Error computing waveform peaks", request, [&] {
    nlohmann::ordered_json body;
    if (stretch) {
      RangePeaks range;
      try {
        range = range_peaks(file->file.path(), start_ms, end_ms, buckets, each_channel, curve);
      } catch (const RangeOutsideAudio& e) {
        return Response::error(400, e.what());
      }
      if (each_channel) {
        body["channel_peaks"] = lanes_json(range.lanes);
      } else {
        nlohmann::ordered_json& pairs = body["peaks"] = nlohmann::ordered_json::array();
        for (const auto& [lo, hi] : range.lanes.front()) pairs.push_back(nlohmann::ordered_json::array({lo, hi}));
      }
      body["start_ms"] = range.start_ms;
      body["end_ms"] = range.end_ms;
      body["duration_ms"] = range.end_ms - range.start_ms;
      body["frame_rate"] = range.frame_rate;
      body["bucket_frames"] = range.bucket_frames;
      if (curve) {
        body["short_term_lufs"] = curve_json(range.short_term);
        body["short_term_rate_hz"] = 10;
        body["short_term_start_ms"] = range.short_term_first_frame * 1000 / range.frame_rate;
      }
      return ordered_json_answer(body);
    }
    if (each_channel) {
      std::vector<double> short_term;
      const auto [lanes, duration_ms] =
          Quorlen::compute_channel_peaks(file->file.path(), buckets, curve ? &short_term : nullptr);
      body["channel_peaks"] = lanes_json(lanes);
      body["duration_ms"] = duration_ms;
      if (curve) {
        // 10 reads a second
        body["short_term_lufs"] = curve_json(short_term);
        body["short_term_rate_hz"] = 10;
      }
      return ordered_json_answer(body);
    }
    const auto [peaks, duration_ms] = Quorlen::compute_waveform_peaks(file->file.path(), buckets);
    nlohmann::ordered_json& pairs = body["peaks"] = nlohmann::ordered_json::array();
    for (const auto& [lo, hi] : peaks) pairs.push_back(nlohmann::ordered_json::array({lo, hi}));
    body["duration_ms"] = duration_ms;
    return ordered_json_answer(body);
  });
  remove_uploads(request);
  return answer;
}

Response trim_audio(Service&, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");

  const auto read_ms = [&](const std::string& name) -> std::optional<int64_t> {
    const std::optional<std::string> text = request.field(name);
    if (!text) return 0;
    const std::optional<double> value = parse_decimal(*text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return truncate_ms(*value);
  };
  const std::optional<int64_t> start_ms = read_ms("start_ms");
  const std::optional<int64_t> end_ms = read_ms("end_ms");
  if (!start_ms || !end_ms) {
    remove_uploads(request);
    return Response::error(400, "Invalid start_ms/end_ms");
  }

  TempFile trimmed;
  // An upload that cannot be decoded answers 500, as any failure of the
  // trim does (before the range is looked at), with the same short text as
  // elsewhere.
  Response answer = guarded(
      "Error trimming audio", request,
      [&] {
        const DecodedAudio audio = decode_audio_file(file->file.path());
        if (*end_ms <= *start_ms || *start_ms < 0) return Response::error(400, "Invalid trim range");
        const DecodedAudio piece = slice_ms(audio, *start_ms, std::min(*end_ms, audio.duration_ms()));
        trimmed = request.temp_dir.create_beside(file->file.path(), "_trimmed.wav");
        write_wav(piece, trimmed.path());
        Response r = Response::from_file(trimmed.path(), "audio/wav");
        trimmed.remove();
        return r;
      },
      500);
  remove_uploads(request);
  trimmed.remove();
  return answer;
}

Response prepare_audio(Service&, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");
  const std::string suffix = ascii_lower(file_name_suffix(file->filename));

  if (VIDEO_EXTENSIONS.count(suffix) == 0) {
    // Pass-through, outside the guarded stretch: a read failure is the
    // framework's generic 500 (the TempFile still removes the upload).
    Response r = Response::from_file(file->file.path(),
                                     file->content_type.empty() ? "application/octet-stream" : file->content_type);
    remove_uploads(request);
    return r;
  }

  TempFile extracted;
  Response answer = guarded("Error extracting audio from video", request, [&] {
    const std::string& input = file->file.path();
    if (input.empty() || input.front() != '/') throw std::runtime_error("refusing a non-absolute media path");
    extracted = request.temp_dir.create_beside(input, "_extracted.wav");
    try {
      Quorlen::extract_audio(input, extracted.path());
    } catch (const ProcessError& e) {
      // A file that is not media, or has no sound track, is said to be so;
      // any other failure stays ffmpeg's.
      check_readable_media(input, MediaKind::audio, e.what());
      throw;
    }
    Response r = Response::from_file(extracted.path(), "audio/wav");
    extracted.remove();
    // The picture's frame rate, for showing times as timecode.
    if (const std::string rate = probe_frame_rate(input); !rate.empty()) r.headers.emplace_back("X-Frame-Rate", rate);
    return r;
  });
  remove_uploads(request);
  extracted.remove();
  return answer;
}

Response analyze_voice(Service& service, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");
  Response answer = guarded("Error during voice analysis", request, [&] {
    if (!service.processor) throw std::runtime_error("the engine is not ready");
    const VoiceSuggestions s = service.processor->analyze_voice(file->file.path());
    nlohmann::ordered_json body;
    body["nr_amount"] = s.nr_amount;
    body["comp_amount"] = s.comp_amount;
    body["eq_amount"] = s.eq_amount;
    return ordered_json_answer(body);
  });
  remove_uploads(request);
  return answer;
}

Response mux_video(Service&, Request& request) {
  UploadedFile* video = upload(request, "video");
  UploadedFile* audio = upload(request, "audio");
  if (video == nullptr || audio == nullptr) return Response::error(400, "Missing video or audio file");
  // "aac" (the default): AAC 320 kbit/s in MP4; "pcm": 48 kHz 24-bit PCM in MOV.
  bool pcm = false;
  try {
    pcm = word_field(request, "audio_format", "aac", {"aac", "pcm"}) == "pcm";
  } catch (const FieldError& e) {
    remove_uploads(request);
    return Response::error(400, e.what());
  }

  const std::string& video_path = video->file.path();
  const std::string& audio_path = audio->file.path();
  TempFile output;
  Response answer = guarded("Error muxing video", request, [&] {
    output = request.temp_dir.create_beside(video_path, pcm ? "_muxed.mov" : "_muxed.mp4");
    // The whole picture is kept. A sound shorter than the picture is padded
    // with silence up to the picture's end, and the answer says by how much.
    const double picture_s = probe_duration(video_path, "v");
    const double sound_s = probe_duration(audio_path, "a");
    std::vector<std::string> argv =
        ffmpeg_command({video_path, audio_path}, {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"});
    int64_t padded_ms = 0;
    if (std::isfinite(picture_s) && std::isfinite(sound_s) && sound_s < picture_s - 0.0005) {
      padded_ms = static_cast<int64_t>((picture_s - sound_s) * 1000.0);
      argv.insert(argv.end(), {"-af", "apad=whole_dur=" + std::to_string(picture_s)});
    }
    if (pcm)
      argv.insert(argv.end(), {"-c:a", "pcm_s24le", "-ar", "48000"});
    else
      argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "320k"});
    argv.push_back(output.path());
    run_ffmpeg(argv, {{&video_path, MediaKind::video}, {&audio_path, MediaKind::audio}}, {&output.path()});
    Response r = Response::from_file(output.path(), pcm ? "video/quicktime" : "video/mp4");
    r.headers.emplace_back("X-Audio-Padded-Ms", std::to_string(padded_ms));
    return r;
  });
  // Removal order: the video, the sound, the produced file.
  video->file.remove();
  audio->file.remove();
  output.remove();
  remove_uploads(request);
  return answer;
}

Response convert_audio(Service&, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");
  const std::string format = word_field(request, "format", "wav", {"wav", "mp3"});

  if (format == "wav") {
    // Pass-through of the upload as it is, outside the guarded stretch.
    Response r = Response::from_file(file->file.path(), "audio/wav");
    remove_uploads(request);
    return r;
  }

  const std::string& input = file->file.path();
  TempFile mp3;
  Response answer = guarded("Error during audio conversion", request, [&] {
    mp3 = request.temp_dir.create_beside(input, ".mp3");
    run_ffmpeg(ffmpeg_command({input}, {"-codec:a", "libmp3lame", "-b:a", "320k", mp3.path()}),
               {{&input, MediaKind::audio}}, {&mp3.path()});
    return Response::from_file(mp3.path(), "audio/mpeg");
  });
  remove_uploads(request);
  mp3.remove();
  return answer;
}

Response measure_audio(Service& service, Request& request) {
  UploadedFile* file = upload(request, "file");
  if (file == nullptr) return Response::error(400, "No file provided");
  Response answer = guarded("Error measuring audio", request, [&] {
    if (!service.processor) throw std::runtime_error("the engine is not ready");
    const DecodedAudio audio = decode_audio_file(file->file.path());
    const SpeechMask speech =
        Quorlen::_regions_to_mask(service.processor->_detect_speech(audio), audio.frame_count(), audio.frame_rate);
    const LoudnessStats stats = measure_source_loudness_stats(audio, file->file.path(), &speech);
    nlohmann::ordered_json body;
    for (const auto& [name, value] : loudness_stats_fields(stats))
      body[name] = std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
    body["clipped_samples"] = count_clipped_samples(audio);
    return ordered_json_answer(body);
  });
  remove_uploads(request);
  return answer;
}

Response select_folder(Service&, Request&) {
  std::string home = home_directory();
  const std::string path = (!home.empty() && home.back() == '/') ? home + "Downloads" : home + "/Downloads";
  nlohmann::ordered_json body;
  body["path"] = path;
  body["folder_name"] = "Загрузки";
  return ordered_json_answer(body);
}

}  // namespace quorlen::service
