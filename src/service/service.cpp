#include "service.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app_token.h"
#include "endpoints.h"
#include "resource_dir.h"

namespace quorlen::service {

namespace {

// Throws when the text is not valid UTF-8.
void require_utf8(const std::string& text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) throw std::runtime_error("page is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) throw std::runtime_error("page is not valid UTF-8");
    i += len;
  }
}

}  // namespace

Response Service::index() const {
  const std::string web = web_dir_override.empty() ? get_web_dir() : web_dir_override;
  if (web.empty()) throw std::runtime_error("web directory not found");
  const std::string page_path = (std::filesystem::path(web) / "index.html").string();
  std::string page = read_whole_file(page_path);
  require_utf8(page);
  static const std::string placeholder = "__APP_TOKEN_PLACEHOLDER__";
  std::string out;
  out.reserve(page.size());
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
    return [this, fn](Request& request) { return fn(*this, request); };
  };
  // The route table, in registration order.
  routes_ = {
      {"GET", "/", [this](Request&) { return index(); }, {}},
      {"POST", "/api/waveform-peaks", bind(waveform_peaks), {}},
      {"POST", "/api/trim-audio", bind(trim_audio), {}},
      {"POST", "/api/prepare-audio", bind(prepare_audio), prepare_audio_upload_suffix},
      {"POST", "/api/analyze-voice", bind(analyze_voice), {}},
      {"POST", "/api/measure-audio", bind(measure_audio), {}},
      {"POST", "/api/isolate-voice/start", bind(isolate_voice_start), {}},
      {"GET", "/api/isolation-model", bind(isolation_model), {}},
      {"POST", "/api/process-voice/start", bind(process_voice_start), {}},
      {"GET", "/api/jobs/<job_id>/status", [this](Request& r) { return jobs.job_status(r.params.at(0)); }, {}},
      {"GET", "/api/jobs/<job_id>/result", [this](Request& r) { return jobs.job_result(r.params.at(0)); }, {}},
      {"POST", "/api/jobs/<job_id>/cancel", [this](Request& r) { return jobs.cancel_job(r.params.at(0)); }, {}},
      {"POST", "/api/mux-video", bind(mux_video), mux_video_upload_suffix},
      {"POST", "/api/convert-audio", bind(convert_audio), {}},
      {"POST", "/api/select-folder", bind(select_folder), {}},
  };
}

}  // namespace quorlen::service
