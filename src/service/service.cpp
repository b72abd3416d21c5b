/*
 * Builds the service's request handling: the constructor makes the token, then fills a route table
 * whose handlers call back into this object, and the page handler reads index.html from disk at
 * each request and writes the token into it. Upload routes go through with_stored_files before
 * reaching their endpoint function. Handlers keep a plain pointer to the Service, so it must stay
 * at its address and outlive every copy of a route.
 */
#include "service/service.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "service/app_token.h"
#include "service/endpoints.h"

namespace quorlen::service {

namespace {

// Throws when the text is not valid UTF-8.
void require_utf8(const std::string& text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern, gets 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bounds check must come before the loop, which reads up to s[i + len - 1].
    if (len == 0 || i + len > text.size()) throw std::runtime_error("page is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) throw std::runtime_error("page is not valid UTF-8");
    i += len;
  }
}

}  // namespace

Response Service::index() const {
  // Calling an unset std::function would throw bad_function_call; here it becomes an empty path
  // and fails with the message below.
  const std::string web = web_dir ? web_dir() : std::string();
  if (web.empty()) throw std::runtime_error("web directory not found");
  const std::string page_path = (std::filesystem::path(web) / "index.html").string();
  std::string page = read_whole_file(page_path);
  require_utf8(page);
  static const std::string placeholder = "__APP_TOKEN_PLACEHOLDER__";
  std::string out;
  out.reserve(page.size());
  // Only the page is searched, never the output. For "a", the 25-character placeholder and "b",
  // hit is 1, "a" and the token are appended, pos becomes 26, and the tail adds "b". Without a
  // placeholder the tail is the whole page.
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = page.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(page, pos, hit - pos);
    out.append(APP_TOKEN);
    pos = hit + placeholder.size();
  }
  out.append(page, pos, std::string::npos);
  Response response = Response::bytes(std::move(out), "text/html; charset=utf-8");
  // The page holds the token: no other site may show it inside a frame.
  response.headers = {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};
  return response;
}

Service::Service() : APP_TOKEN(make_app_token()) {
  auto bind = [this](Response (*fn)(Service&, Request&)) {
    // Copies fn and the Service pointer, so the handler does not depend on this constructor's
    // locals.
    return [this, fn](Request& request) { return fn(*this, request); };
  };
  // A route whose file fields may also be named by the id of a stored file
  // (`<field>_id`, see with_stored_files).
  auto upload_route = [this, &bind](std::string path, Response (*fn)(Service&, Request&),
                                    std::vector<std::string> fields, const UploadSuffix& suffix = {}) {
    // with_stored_files still needs the field names, so they are moved into the route only
    // afterwards.
    Route route{"POST", std::move(path), with_stored_files(files, fields, suffix, bind(fn)), suffix};
    route.file_fields = std::move(fields);
    return route;
  };
  // The route table, in registration order.
  routes_ = {
      {"GET", "/", [this](Request&) { return index(); }, {}},
      {"POST", "/api/files", [this](Request& r) { return store_file(files, r); }, {}},
      upload_route("/api/waveform-peaks", waveform_peaks, {"file"}),
      upload_route("/api/trim-audio", trim_audio, {"file"}),
      upload_route("/api/prepare-audio", prepare_audio, {"file"}, prepare_audio_upload_suffix),
      upload_route("/api/analyze-voice", analyze_voice, {"file"}),
      upload_route("/api/measure-audio", measure_audio, {"file"}),
      upload_route("/api/isolate-voice/start", isolate_voice_start, {"file"}),
      {"GET", "/api/isolation-model", bind(isolation_model), {}},
      upload_route("/api/process-voice/start", process_voice_start, {"file"}),
      {"GET", "/api/jobs/<job_id>/status", [this](Request& r) { return jobs.job_status(r.params.at(0)); }, {}},
      {"GET", "/api/jobs/<job_id>/result", [this](Request& r) { return jobs.job_result(r.params.at(0)); }, {}},
      {"POST",
       "/api/jobs/<job_id>/cancel",
       [this](Request& r) { return jobs.cancel_job(r.params.at(0)); },
       {},
       BodyKind::SMALL},
      upload_route("/api/mux-video", mux_video, {"video", "audio"}, mux_video_upload_suffix),
      upload_route("/api/convert-audio", convert_audio, {"file"}),
      {"POST", "/api/select-folder", bind(select_folder), {}, BodyKind::SMALL},
  };
}

}  // namespace quorlen::service
