// Reading request bodies for the routes, and answering the ones that could
// not be read.
#include "service/http_body.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "service/temp_file.h"

namespace quorlen::service::http {

namespace {

std::string strip_media_parameters(const std::string& type) {
  // Without a semicolon find gives npos and the whole text is kept; "audio/wav; rate=16000"
  // becomes "audio/wav".
  std::string t = type.substr(0, type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  std::size_t start = t.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : t.substr(start);
}

std::string seconds_text(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// "64 KiB", "1 MiB": a limit in the largest binary unit that divides it.
std::string size_text(std::uint64_t bytes) {
  // Units are tried from the largest down, so 1572864 reads "1536 KiB" and 1536 reads "1536
  // bytes". Zero divides by every unit and would otherwise read "0 GiB".
  for (const auto& [shift, unit] : {std::pair{30, " GiB"}, std::pair{20, " MiB"}, std::pair{10, " KiB"}}) {
    if (bytes != 0 && bytes % (std::uint64_t(1) << shift) == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

// A form field's name as an error quotes it: printable ASCII only, cut
// after 64 characters (the client chose it).
std::string quoted_name(const std::string& name) {
  constexpr std::size_t SHOWN = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size() && i < SHOWN; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (name.size() > SHOWN) out += "...";
  return out + "\"";
}

}  // namespace

void send_json_error(httplib::Response& res, int status, const std::string& message) {
  Response r = Response::error(status, message);
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

void send_generic_500(httplib::Response& res) {
  res.status = 500;
  res.set_content("Internal Server Error", "text/plain");
}

std::string small_body_error() {
  return "The request body is too large: at most " + size_text(MAX_SMALL_BODY_BYTES) + " are accepted by this endpoint";
}

std::string upload_size_error(std::uint64_t upload_limit) {
  return "The upload is too large: at most " + size_text(upload_limit) + " of files per request are accepted";
}

// The library calls the first callback at the start of each part and the second with pieces of its
// content; `cur` carries the destination from one to the other. Either callback stops the reading
// by returning false, after setting `outcome` to the reason.
BodyRead read_multipart(const httplib::ContentReader& content_reader, const Route& route, std::uint64_t upload_limit,
                        Request& r, BodyState& body, std::string& field) {
  // Where the current part's bytes go: an open file, a text field, or nowhere. The pointers lead
  // into r.files and r.fields and are cleared before the next part can add an entry there.
  struct Sink {
    std::FILE* fp = nullptr;
    UploadedFile* file = nullptr;
    std::string* text = nullptr;
    bool dropped_file = false;
  } cur;
  BodyRead outcome = BodyRead::WHOLE;
  std::uint64_t text_bytes = 0, file_bytes = 0;
  auto close_current = [&] {
    if (cur.fp) {
      // fclose writes out what stdio still buffers, so a full disk may show only here, after every
      // fwrite succeeded.
      if (std::fclose(cur.fp) != 0) outcome = BodyRead::STORE_FAILED;
      cur.fp = nullptr;
    }
  };
  // This must be set before reading starts, since LimitedStream tests it ahead of each read of the
  // body.
  body.unkept_limit = MAX_BODY_FRAMING_BYTES;
  const bool ok = content_reader(
      [&](const httplib::MultipartFormData& part) {
        // No callback marks the end of a part, so the start of the next one closes the previous
        // file.
        close_current();
        cur = Sink{};
        try {
          // A content type alone makes a part a file, even when it has no file name.
          const bool is_file = !part.filename.empty() || !part.content_type.empty();
          // Both maps are searched, so one name cannot stand for a file and a text field at once.
          if (r.files.count(part.name) || r.fields.count(part.name)) {
            field = part.name;
            outcome = BodyRead::REPEATED_FIELD;
            return false;
          }
          if (is_file) {
            if (std::find(route.file_fields.begin(), route.file_fields.end(), part.name) == route.file_fields.end()) {
              cur.dropped_file = true;
              return true;
            }
            const std::string suffix =
                route.upload_suffix ? route.upload_suffix(part.name, part.filename) : std::string(".wav");
            UploadedFile up;
            up.filename = part.filename;
            up.content_type = strip_media_parameters(part.content_type);
            // The directory is made for the first stored file only; a form with just text fields
            // creates none.
            if (r.temp_dir.empty()) r.temp_dir = TempDir::create();
            std::string path;
            // The name comes from the count of stored files, as in "upload1.wav", so the client's
            // file name is not used as the name on disk.
            const int fd = r.temp_dir.open_file("upload" + std::to_string(r.files.size() + 1) + suffix, path);
            up.file = TempFile(path);
            cur.fp = ::fdopen(fd, "wb");
            // A failed fdopen leaves the descriptor open; after a successful one, fclose closes
            // it.
            if (!cur.fp) ::close(fd);
            // The entry is added even when fdopen failed, so the request owns the file on that
            // path too.
            auto [it, inserted] = r.files.emplace(part.name, std::move(up));
            cur.file = &it->second;
            if (!cur.fp) {
              outcome = BodyRead::STORE_FAILED;
              return false;
            }
          } else {
            // Indexing creates the field at once, so one sent without content is present and empty
            // rather than absent.
            cur.text = &r.fields[part.name];
          }
        } catch (const std::exception&) {
          outcome = BodyRead::STORE_FAILED;
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t len) {
        // Dropped content counts as kept too; what remains of `read` is framing, which
        // LimitedStream holds to unkept_limit.
        body.kept += len;
        if (cur.fp || cur.dropped_file) {
          // Tested before writing, so the piece that crosses the limit never reaches the disk; a
          // total equal to the limit passes.
          if (file_bytes + len > upload_limit) {
            outcome = BodyRead::FILE_TOO_LARGE;
            return false;
          }
          file_bytes += len;
        }
        if (cur.fp) {
          if (std::fwrite(data, 1, len, cur.fp) != len) {
            outcome = BodyRead::STORE_FAILED;
            return false;
          }
          cur.file->size += len;
        } else if (cur.text) {
          text_bytes += len;
          if (text_bytes > MAX_FORM_TEXT_BYTES) {
            outcome = BodyRead::TEXT_TOO_LARGE;
            return false;
          }
          cur.text->append(data, len);
        }
        return true;
      });
  // The last part has no successor to close its file, and closing may still change `outcome`, so
  // this comes before the test below.
  close_current();
  // A callback that returned false also makes the reader fail, so its specific reason is looked at
  // before the general BROKEN.
  if (outcome != BodyRead::WHOLE) return outcome;
  if (!ok) return BodyRead::BROKEN;
  // complete() relies on this for a chunked body; while it is false the connection is closed after
  // the answer instead of being reused.
  body.chunks_done = true;
  return BodyRead::WHOLE;
}

BodyRead read_and_drop(const httplib::ContentReader& content_reader, bool multipart, BodyState& body) {
  std::uint64_t size = 0;
  bool too_large = false;
  body.unkept_limit = MAX_BODY_FRAMING_BYTES;
  const auto take = [&](const char*, std::size_t len) {
    body.kept += len;
    size += len;
    // Only content counts here, and exactly MAX_SMALL_BODY_BYTES still passes; form framing is
    // bounded by unkept_limit.
    too_large = size > MAX_SMALL_BODY_BYTES;
    return !too_large;
  };
  const bool ok =
      multipart ? content_reader([](const httplib::MultipartFormData&) { return true; }, take) : content_reader(take);
  if (too_large) return BodyRead::BODY_TOO_LARGE;
  if (!ok) return BodyRead::BROKEN;
  body.chunks_done = true;
  return BodyRead::WHOLE;
}

// Outcomes with a cause of their own are answered in the switch; BROKEN falls through to the flags
// that LimitedStream set on the body.
bool answer_unread_body(BodyRead outcome, const BodyState& body, const Request& r, const ConnectionLimits& limits,
                        const FormBounds& form, httplib::Response& res) {
  switch (outcome) {
    case BodyRead::WHOLE:
      return false;
    case BodyRead::FILE_TOO_LARGE:
      send_json_error(res, 413, upload_size_error(form.upload_limit));
      return true;
    case BodyRead::REPEATED_FIELD:
      send_json_error(res, 400, "The form field " + quoted_name(form.field) + " was sent more than once");
      return true;
    case BodyRead::TEXT_TOO_LARGE:
      send_json_error(res, 413,
                      "The form's text fields are too large: at most " + size_text(MAX_FORM_TEXT_BYTES) +
                          " in all are accepted");
      return true;
    case BodyRead::BODY_TOO_LARGE:
      send_json_error(res, 413, small_body_error());
      return true;
    case BodyRead::STORE_FAILED:
      send_generic_500(res);
      return true;
    case BodyRead::BROKEN:
      break;
  }
  if (body.over_unkept_limit) {
    send_json_error(res, 413,
                    "The request body is too large outside its content: at most " + size_text(MAX_BODY_FRAMING_BYTES) +
                        " of boundaries, part headers and chunk lines are accepted");
  } else if (body.stalled) {
    // The client may still be listening; if it is not, the write fails
    // and the connection closes unanswered.
    send_json_error(res, 408, "The request body stalled: nothing arrived for " + seconds_text(limits.body_idle));
  } else if (body.too_slow) {
    send_json_error(res, 408,
                    "The request body came too slowly: less than " + size_text(limits.body_min_bytes) + " arrived in " +
                        seconds_text(limits.body_idle));
  } else if (body.ended) {
    send_json_error(res, 400, "The request body ended before its announced end");
  } else if (r.files.empty()) {
    // No flag is set, so the connection delivered its bytes but the parser gave up. With no file
    // stored, the handler runs and answers for itself.
    return false;
  } else {
    // A stored file may be cut short here, so the handler must not run on it.
    send_generic_500(res);
  }
  return true;
}

}  // namespace quorlen::service::http
