// The HTTP adapter's reading of request bodies: a form's files streamed to
// disk as they arrive, anything else counted and dropped, and the answer to
// a body that could not be read to its end. Private to the adapter.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "service/http_connection.h"
#include "service/http_types.h"

namespace quorlen::service::http {

// Answers `res` with the flat JSON error body.
void send_json_error(httplib::Response& res, int status, const std::string& message);
// Answers `res` with a bare 500 that tells nothing of the cause.
void send_generic_500(httplib::Response& res);
// The message for a body beyond MAX_SMALL_BODY_BYTES.
std::string small_body_error();
// The message for a form whose files come to more than `upload_limit` bytes.
std::string upload_size_error(std::uint64_t upload_limit);

// How reading a request body ended.
enum class BodyRead {
  WHOLE,           // read to its end
  FILE_TOO_LARGE,  // the form's files grew beyond the upload limit, together
  REPEATED_FIELD,  // a second part of a name already sent
  TEXT_TOO_LARGE,  // the form's text fields grew beyond MAX_FORM_TEXT_BYTES
  BODY_TOO_LARGE,  // a body that is no form grew beyond MAX_SMALL_BODY_BYTES
  STORE_FAILED,    // an upload could not be written to its file
  BROKEN,          // the reading stopped: the body's BodyState tells why
};

// Reads a multipart body, streaming each file part to its own file in the
// request's private directory; everything stored so far is owned by `r`
// whatever the outcome. Only the route's file fields are stored: a file
// part of another name is read and dropped (the handler answers for a
// missing file), and a second part of a name already sent ends the reading
// (its name in `field`), so that no form makes the service store more than
// one file per field. The files' bytes, stored or dropped, may come to
// `upload_limit` in all.
BodyRead read_multipart(const httplib::ContentReader& content_reader, const Route& route, std::uint64_t upload_limit,
                        Request& r, BodyState& body, std::string& field);

// Reads a body and drops it: a body that is no form, or any body of a
// route that takes none. The library parses every multipart body as a
// form, so a form is read through its part callbacks.
BodyRead read_and_drop(const httplib::ContentReader& content_reader, bool multipart, BodyState& body);

// Answers a body whose reading did not end WHOLE. False when the route's
// handler should still run: on a body the parser could not follow, when the
// handler needs nothing from it or no file of the form was stored (the
// handler then answers for the missing field).
// What a form that ended its reading early was refused for: the name of
// the part that ended it, and the upload limit.
struct FormBounds {
  std::string field;
  std::uint64_t upload_limit = 0;
};

bool answer_unread_body(BodyRead outcome, const BodyState& body, const Request& r, const ConnectionLimits& limits,
                        const FormBounds& form, httplib::Response& res);

}  // namespace quorlen::service::http
