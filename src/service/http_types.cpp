/*
 * Builds the answers that handlers return, looks up request headers and turns exceptions from an
 * endpoint's work into error answers. A text or JSON body is held in the Response itself, while a
 * file body carries an open file and the length to send. The two guarded overloads nest: the one
 * taking the request answers for an unreadable upload and leaves other exceptions to the plain
 * one, which tells refused media from other failures.
 */
#include "service/http_types.h"

#include <cstdio>
#include <exception>

#include "service/error_text.h"

#include "engine/audio/decode.h"

namespace quorlen::service {

namespace {
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F
    // can be negative, hence the casts.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  // When a header is repeated, the first in the list wins.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Response Response::json(int status, const nlohmann::json& value) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // Texts that are not valid UTF-8 (an upload's name, say) are replaced, never thrown on.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::error(int status, const std::string& message) {
  return json(status, nlohmann::json{{"error", message}});
}

Response Response::bytes(std::string body, std::string content_type) {
  Response r;
  r.status = 200;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::from_file(const std::string& path, std::string content_type) {
  Response r;
  r.status = 200;
  r.content_type = std::move(content_type);
  OpenFile file = OpenFile::open_for_reading(path);
  // Read before std::move hands the file over below; this becomes the announced length.
  const std::uintmax_t size = file.size();
  r.file_body = FileBody{std::move(file), size, nullptr};
  return r;
}

Response guarded(const std::string& phrase, const Request& request, const std::function<Response()>& body,
                 int unreadable_status) {
  return guarded(phrase, [&]() -> Response {
    try {
      return body();
    } catch (const UnreadableMedia& e) {
      for (const auto& [field, upload] : request.files) {
        // An empty path names no stored file, so it must not match an error whose own path is
        // empty.
        if (upload.file.path().empty() || upload.file.path() != e.path) continue;
        std::printf("❌ %s: %s\n", phrase.c_str(), e.what());
        std::fflush(stdout);
        return Response::error(unreadable_status, unreadable_upload_text(e, field));
      }
      throw;  // one of the service's own files: its failure, not the client's
    }
  });
}

Response guarded(const std::string& phrase, const std::function<Response()>& body) {
  try {
    return body();
  } catch (const MediaRefused& e) {
    // A file refused for what it is (format or size) is the client's
    // error, not a failure of the service.
    std::printf("❌ %s: %s\n", phrase.c_str(), e.what());
    std::fflush(stdout);
    return Response::error(e.reason == MediaRefused::Reason::length ? 413 : 400, e.what());
  } catch (const std::exception& e) {
    std::printf("❌ %s: %s\n", phrase.c_str(), e.what());
    std::fflush(stdout);
    // The client gets public_message(e), while the console line above keeps the full what().
    return Response::error(500, public_message(e));
  }
}

}  // namespace quorlen::service
