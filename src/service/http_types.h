// The service's own request and response types. Handlers see only these; the
// one file that includes the HTTP library (http_server.cpp) translates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/temp_file.h"

namespace quorlen::service {

// A file field of a multipart form, already streamed to its own file in the
// request's private directory (see Route::upload_suffix for its name
// ending).
struct UploadedFile {
  std::string filename;      // as the client sent it (may be empty)
  std::string content_type;  // the part's declared media type, parameters stripped; may be empty
  TempFile file;             // owns the stored upload
  std::uintmax_t size = 0;   // bytes stored
};

struct Request {
  std::string method;
  std::string path;
  std::vector<std::string> params;  // the <job_id>-style segments of the route, in order
  std::vector<std::pair<std::string, std::string>> headers;
  // The request's private directory, made for its first upload: the
  // uploads, and every file a handler makes for the request, lie in it. A
  // handler that starts a job moves it (with the upload) into the job.
  TempDir temp_dir;
  std::map<std::string, std::string> fields;  // text fields of the form
  std::map<std::string, UploadedFile> files;  // file fields of the form

  // Header value by name, matched without regard to letter case.
  std::optional<std::string> header(const std::string& name) const;
  const UploadedFile* file(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
  }
  std::optional<std::string> field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// A body sent from an open file as the connection takes it, never held in
// memory whole.
struct FileBody {
  OpenFile file;
  std::uintmax_t size = 0;  // bytes sent from the start of the file: the Content-Length
  // Runs once, on the connection's thread, after the last byte has been
  // written to the connection; never for an answer cut short (a closed
  // connection, a failed read, the server stopping) nor for HEAD. Must not
  // throw.
  std::function<void()> on_sent;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // set in order; a later one replaces
  std::optional<FileBody> file_body;                         // when set, the body comes from it and `body` is unused

  static Response json(int status, const nlohmann::json& value);
  // The flat error body {"error": message}.
  static Response error(int status, const std::string& message);
  static Response bytes(std::string body, std::string content_type);
  // The file at `path`, sent from a descriptor opened now, as the
  // connection takes it: the memory it needs does not grow with the file,
  // and the file may be removed at once (its bytes stay readable until the
  // answer has gone). Throws std::system_error when it cannot be opened.
  static Response from_file(const std::string& path, std::string content_type);
};

// Thrown (or any other exception escaping a handler) → the framework's
// generic 500 answer, which is not the JSON error body.
using Handler = std::function<Response(Request&)>;

// Chooses the name ending of the temporary file for a file field, from the
// field name and the client's file name. Default: ".wav".
using UploadSuffix = std::function<std::string(const std::string& field, const std::string& filename)>;

// Bounds of what the service reads of a request body, so that no body
// makes it hold more than a small, fixed amount of memory. A body beyond
// them is refused with 413 (411 for a form without a Content-Length), before
// it is read when its length is announced.
constexpr std::uint64_t MAX_UPLOAD_BYTES = std::uint64_t(4) << 30;  // all files of a form together, bytes
constexpr std::uint64_t MAX_FORM_TEXT_BYTES = 1 << 20;              // all text fields of a form together, bytes
// A body's bytes that are no content: a form's boundaries and part headers,
// the chunk lines of a chunked body, and whatever the HTTP library's
// parsers hold while they look for the end of one of those.
constexpr std::uint64_t MAX_BODY_FRAMING_BYTES = 1 << 20;
constexpr std::uint64_t MAX_SMALL_BODY_BYTES = 64 << 10;  // any body that is not a form, bytes

// What a POST route reads of its request body.
enum class BodyKind {
  FORM,   // a multipart form: files streamed to the request's directory, text fields
          // kept; any other body is read as SMALL and dropped
  SMALL,  // read and dropped; the route needs nothing from it
};

struct Route {
  std::string method;   // "GET" or "POST"
  std::string pattern;  // e.g. "/api/jobs/<job_id>/status"; <...> matches one segment without '/'
  Handler handler;
  UploadSuffix upload_suffix;  // empty → ".wav"
  BodyKind body = BodyKind::FORM;
  // The file fields a FORM route stores, each at most once. A file part of
  // any other name is read and dropped, never stored.
  std::vector<std::string> file_fields = {"file"};
};

// The guarded stretch of an endpoint: runs `body`; any exception is caught,
// "❌ {phrase}: {message}" is printed and 500 {"error": message} answered;
// for a refused media file (MediaRefused) 400, or 413 when it is too long.
Response guarded(const std::string& phrase, const std::function<Response()>& body);

// The same for a stretch that reads the request's uploads: an upload that
// cannot be read as audio or video (UnreadableMedia about its stored file)
// is the client's fault, answered `unreadable_status` with a short text
// saying what is wrong with it; the details go to the console line.
Response guarded(const std::string& phrase, const Request& request, const std::function<Response()>& body,
                 int unreadable_status = 400);

}  // namespace quorlen::service
