// The HTTP adapter's reading of request bodies: a form's files streamed to
// disk as they arrive, anything else counted and dropped, and the answer to
// a body that could not be read to its end. Private to the adapter.
#pragma once

#include <httplib.h>

#include <chrono>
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

// How reading a request body ended.
enum class BodyRead {
  WHOLE,           // read to its end
  FILE_TOO_LARGE,  // a file of the form grew beyond MAX_UPLOAD_BYTES
  TEXT_TOO_LARGE,  // the form's text fields grew beyond MAX_FORM_TEXT_BYTES
  BODY_TOO_LARGE,  // a body that is no form grew beyond MAX_SMALL_BODY_BYTES
  STORE_FAILED,    // an upload could not be written to its file
  BROKEN,          // the reading stopped: the body's BodyState tells why
};

// Reads a multipart body, streaming each file part to its own file in the
// request's private directory; everything stored so far is owned by `r`
// whatever the outcome. Only the first part of a name counts; the others
// are read and dropped.
BodyRead read_multipart(const httplib::ContentReader& content_reader, const Route& route, Request& r,
                        BodyState& body);

// Reads a body and drops it: a body that is no form, or any body of a
// route that takes none. The library parses every multipart body as a
// form, so a form is read through its part callbacks.
BodyRead read_and_drop(const httplib::ContentReader& content_reader, bool multipart, BodyState& body);

// Answers a body whose reading did not end WHOLE. False when the route's
// handler should still run: on a body the parser could not follow, when the
// handler needs nothing from it or no file of the form was stored (the
// handler then answers for the missing field).
bool answer_unread_body(BodyRead outcome, const BodyState& body, const Request& r,
                        std::chrono::milliseconds body_idle, httplib::Response& res);

}  // namespace quorlen::service::http
