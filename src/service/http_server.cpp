// The one file that includes the HTTP library. It translates between the
// library's types and the service's own (http_types.h), streams uploads to
// temporary files as they arrive, and applies the host check, the token
// guard, the method check and the body limits before any route runs. Each
// connection is served on a thread of its own under the read limits of
// ConnectionLimits.
//
// No request body is read into memory whole. Every body is either read by
// a route's own reader (a form's files go to disk as they arrive, anything
// else is counted and dropped) or refused before a byte of it is read: a
// request without the token, to an unknown path or method, or whose
// announced length is beyond its route's bound. A connection whose request
// left part of its body unread is closed after the answer.
#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "service/app_token.h"
#include "service/connection_socket.h"
#include "service/form_fields.h"
#include "service/service.h"

namespace quorlen::service {

namespace {

// Runs every connection on a thread of its own, so a long request never
// holds up another (the library's default is a small fixed pool).
// shutdown() waits until every running connection has ended.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;  // guarded by mutex_
};

// How a request's body is delimited and how much of it has been read. Made
// by LimitedServer for each request once its headers are read, counted by
// LimitedStream and read by the routing code below, which reaches the state
// of the request it serves through `current_body`: a connection is served
// on one thread from its first byte to its close.
struct BodyState {
  enum class Framing {
    UNKNOWN,  // headers not read, or they do not say where the body ends
    NONE,     // no body (no Content-Length and no Transfer-Encoding, or a length of 0)
    LENGTH,   // `length` bytes
    CHUNKED,
  };
  Framing framing = Framing::UNKNOWN;
  std::uint64_t length = 0;
  // When the framing headers cannot be followed: the answer, before any
  // byte of the body is read.
  int refusal_status = 0;
  std::string refusal;

  std::uint64_t read = 0;  // bytes of the body read from the connection
  std::uint64_t kept = 0;  // of those, bytes a route's reader was handed as content
  // Reads fail once more than this has been read and not kept: the
  // library keeps a form's part headers, and a chunk line, whole before
  // it judges them.
  std::uint64_t unkept_limit = std::numeric_limits<std::uint64_t>::max();
  bool over_unkept_limit = false;  // a read failed on unkept_limit
  bool stalled = false;            // a read failed after the body idle limit
  bool ended = false;              // the connection ended inside the body
  bool chunks_done = false;        // CHUNKED: read to its last chunk

  // Nothing of the body is left unread on the connection: the next
  // request may follow on it.
  bool complete() const {
    switch (framing) {
      case Framing::NONE: return true;
      case Framing::LENGTH: return read == length;
      case Framing::CHUNKED: return chunks_done;
      case Framing::UNKNOWN: break;
    }
    return false;
  }
};

thread_local BodyState* current_body = nullptr;

// The body framing that `req`'s headers announce. A duplicated header
// leaves it UNKNOWN (the routing answers for the duplicate).
BodyState body_state(const httplib::Request& req) {
  BodyState b;
  if (req.get_header_value_count("Content-Length") > 1 || req.get_header_value_count("Transfer-Encoding") > 1)
    return b;
  const bool has_length = req.has_header("Content-Length");
  auto refuse = [&b](int status, std::string why) {
    b.refusal_status = status;
    b.refusal = std::move(why);
    return b;
  };
  if (req.has_header("Transfer-Encoding")) {
    // Both would let a sender and this server disagree on where the body ends.
    if (has_length) return refuse(400, "A request may not have both Content-Length and Transfer-Encoding headers");
    if (::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
      return refuse(501, "Unsupported Transfer-Encoding: only chunked is accepted");
    b.framing = BodyState::Framing::CHUNKED;
    return b;
  }
  if (has_length) {
    const std::string text = req.get_header_value("Content-Length");
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, b.length);
    if (text.empty() || error != std::errc() || at != end) return refuse(400, "Invalid Content-Length header");
    b.framing = b.length == 0 ? BodyState::Framing::NONE : BodyState::Framing::LENGTH;
    return b;
  }
  b.framing = BodyState::Framing::NONE;  // a request without either has no body
  return b;
}

// The library's Stream over a ConnectionSocket. Counts the reads of a
// request's body into the BodyState given by count_body().
class LimitedStream : public httplib::Stream {
 public:
  explicit LimitedStream(ConnectionSocket& socket) : socket_(socket) {}
  // From now on reads are of the body that `body` describes (null: of a
  // request line and headers).
  void count_body(BodyState* body) { body_ = body; }

  bool is_readable() const override { return socket_.readable(); }
  bool is_writable() const override { return socket_.writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (!body_) return socket_.read(ptr, size);
    if (body_->read - std::min(body_->kept, body_->read) > body_->unkept_limit) {
      body_->over_unkept_limit = true;
      return -1;
    }
    const ssize_t n = socket_.read(ptr, size);
    if (n > 0) body_->read += static_cast<std::uint64_t>(n);
    if (n == 0) body_->ended = true;
    if (n < 0 && socket_.body_stalled()) body_->stalled = true;
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.peer_address(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.local_address(ip, port); }
  socket_t socket() const override { return socket_.fd(); }

 private:
  ConnectionSocket& socket_;
  BodyState* body_ = nullptr;
};

// How long a connection that is closed over an unread body takes in what
// the client still sends, so that the answer written before reaches it.
constexpr std::chrono::milliseconds UNREAD_BODY_LINGER{1000};

// The library's server with each connection read through a ConnectionSocket.
// The library reads a request with a timeout per read only, so a client
// that sends a byte now and then would hold its connection for good.
// process_and_close_socket() is the library's hook for serving one accepted
// connection (its TLS server overrides it the same way); this one keeps the
// library's keep-alive rules (at most keep_alive_max_count_ requests, each
// awaited for keep_alive_timeout_sec_, none once the server stops), ends a
// connection whose request left body bytes unread (they are no request of
// their own), and lets process_request() do all the HTTP.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(ConnectionLimits limits) : limits_(limits) {}

  // The library listens with a backlog of 5: a burst of more connections
  // than that overflows the kernel's queue, and the ones dropped wait for
  // the client's SYN retries (1 s, then 3 s). Linux takes listen(2) on a
  // listening socket as a new backlog; on failure the old one stays.
  void widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionSocket socket(sock, limits_.request_headers, MAX_REQUEST_HEADER_BYTES, limits_.body_idle,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::seconds(write_timeout_sec_) +
                                std::chrono::microseconds(write_timeout_usec_)));
    LimitedStream stream(socket);
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      socket.begin_request();
      if (!socket.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      BodyState body;
      const auto headers_read = [&](httplib::Request& req) {
        socket.headers_read();
        body = body_state(req);
        stream.count_body(&body);
      };
      current_body = &body;
      bool closed = false;
      served = process_request(stream, left == 1, closed, headers_read);
      current_body = nullptr;
      stream.count_body(nullptr);
      if (!body.complete()) {
        if (served) socket.linger(UNREAD_BODY_LINGER);
        break;
      }
      if (!served || closed || socket.timed_out()) break;
    }
    return served;
  }  // the socket's destructor shuts the connection down and closes it

  const ConnectionLimits limits_;
};

std::string route_regex(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '<') {
      std::size_t close = pattern.find('>', i);
      out += "([^/]+)";
      i = close;
    } else if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string strip_media_parameters(const std::string& type) {
  std::string t = type.substr(0, type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  std::size_t start = t.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : t.substr(start);
}

void send_json_error(httplib::Response& res, int status, const std::string& message) {
  Response r = Response::error(status, message);
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

void send_generic_500(httplib::Response& res) {
  res.status = 500;
  res.set_content("Internal Server Error", "text/plain");
}

Request base_request(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (std::size_t i = 1; i < req.matches.size(); ++i) r.params.push_back(req.matches[i].str());
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  return r;
}

constexpr std::size_t FILE_BODY_CHUNK_BYTES = 64 * 1024;  // read from a file body per write

// Streams a file body. The library's own verdict on the provider's success
// also counts a send cut short by the server stopping as a success, so the
// bytes written are counted here and `on_sent` runs only when all were.
void apply_file_body(FileBody&& file_body, const std::string& content_type, httplib::Response& res) {
  auto body = std::make_shared<FileBody>(std::move(file_body));
  if (body->size == 0) {
    res.set_header("Content-Type", content_type);
    if (body->on_sent) body->on_sent();
    return;
  }
  auto written = std::make_shared<std::uintmax_t>(0);
  res.set_content_provider(
      static_cast<std::size_t>(body->size), content_type,
      [body, written](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        try {
          std::vector<char> chunk(std::min(length, FILE_BODY_CHUNK_BYTES));
          const std::size_t n = body->file.read_at(offset, chunk.data(), chunk.size());
          if (n == 0) return false;  // the file is shorter than announced
          if (!sink.write(chunk.data(), n)) return false;
          *written = offset + n;
          return true;
        } catch (const std::exception& e) {
          std::printf("❌ Error while sending a file: %s\n", e.what());
          std::fflush(stdout);
          return false;
        }
      },
      [body, written](bool) {
        if (*written != body->size || !body->on_sent) return;
        auto on_sent = std::move(body->on_sent);  // once, whatever copies the library makes
        body->on_sent = nullptr;
        try {
          on_sent();
        } catch (...) {
        }
      });
}

void apply_response(Response&& out, httplib::Response& res) {
  res.status = out.status;
  if (out.file_body) {
    apply_file_body(std::move(*out.file_body), out.content_type, res);
  } else {
    res.body = std::move(out.body);
    res.set_header("Content-Type", out.content_type);
  }
  for (auto& [name, value] : out.headers) {
    res.headers.erase(name);
    res.set_header(name.c_str(), value);
  }
}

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
                        BodyState& body) {
  struct Sink {
    std::FILE* fp = nullptr;
    UploadedFile* file = nullptr;
    std::string* text = nullptr;
    bool skip = false;
  } cur;
  BodyRead outcome = BodyRead::WHOLE;
  std::uint64_t text_bytes = 0;
  auto close_current = [&] {
    if (cur.fp) {
      if (std::fclose(cur.fp) != 0) outcome = BodyRead::STORE_FAILED;
      cur.fp = nullptr;
    }
  };
  body.unkept_limit = MAX_BODY_FRAMING_BYTES;
  const bool ok = content_reader(
      [&](const httplib::MultipartFormData& part) {
        close_current();
        cur = Sink{};
        try {
          const bool is_file = !part.filename.empty() || !part.content_type.empty();
          if (is_file) {
            if (r.files.count(part.name)) {
              cur.skip = true;
              return true;
            }
            const std::string suffix =
                route.upload_suffix ? route.upload_suffix(part.name, part.filename) : std::string(".wav");
            UploadedFile up;
            up.filename = part.filename;
            up.content_type = strip_media_parameters(part.content_type);
            if (r.temp_dir.empty()) r.temp_dir = TempDir::create();
            std::string path;
            const int fd = r.temp_dir.open_file("upload" + std::to_string(r.files.size() + 1) + suffix, path);
            up.file = TempFile(path);
            cur.fp = ::fdopen(fd, "wb");
            if (!cur.fp) ::close(fd);
            auto [it, inserted] = r.files.emplace(part.name, std::move(up));
            cur.file = &it->second;
            if (!cur.fp) {
              outcome = BodyRead::STORE_FAILED;
              return false;
            }
          } else {
            if (r.fields.count(part.name)) {
              cur.skip = true;
              return true;
            }
            cur.text = &r.fields[part.name];
          }
        } catch (const std::exception&) {
          outcome = BodyRead::STORE_FAILED;
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t len) {
        body.kept += len;
        if (cur.skip) return true;
        if (cur.fp) {
          if (cur.file->size + len > MAX_UPLOAD_BYTES) {
            outcome = BodyRead::FILE_TOO_LARGE;
            return false;
          }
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
  close_current();
  if (outcome != BodyRead::WHOLE) return outcome;
  if (!ok) return BodyRead::BROKEN;
  body.chunks_done = true;
  return BodyRead::WHOLE;
}

// Reads a body and drops it: a body that is no form, or any body of a
// route that takes none. The library parses every multipart body as a
// form, so a form is read through its part callbacks.
BodyRead read_and_drop(const httplib::ContentReader& content_reader, bool multipart, BodyState& body) {
  std::uint64_t size = 0;
  bool too_large = false;
  body.unkept_limit = MAX_BODY_FRAMING_BYTES;
  const auto take = [&](const char*, std::size_t len) {
    body.kept += len;
    size += len;
    too_large = size > MAX_SMALL_BODY_BYTES;
    return !too_large;
  };
  const bool ok = multipart ? content_reader([](const httplib::MultipartFormData&) { return true; }, take)
                            : content_reader(take);
  if (too_large) return BodyRead::BODY_TOO_LARGE;
  if (!ok) return BodyRead::BROKEN;
  body.chunks_done = true;
  return BodyRead::WHOLE;
}

std::string seconds_text(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// "64 KiB", "1 MiB": a limit in the largest binary unit that divides it.
std::string size_text(std::uint64_t bytes) {
  for (const auto& [shift, unit] : {std::pair{30, " GiB"}, std::pair{20, " MiB"}, std::pair{10, " KiB"}}) {
    if (bytes != 0 && bytes % (std::uint64_t(1) << shift) == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

std::string small_body_error() {
  return "The request body is too large: at most " + size_text(MAX_SMALL_BODY_BYTES) +
         " are accepted by this endpoint";
}

// Answers a body whose reading did not end WHOLE. False when the route's
// handler should still run: on a body the parser could not follow, when the
// handler needs nothing from it or no file of the form was stored (the
// handler then answers for the missing field).
bool answer_unread_body(BodyRead outcome, const BodyState& body, const Request& r,
                        std::chrono::milliseconds body_idle, httplib::Response& res) {
  switch (outcome) {
    case BodyRead::WHOLE:
      return false;
    case BodyRead::FILE_TOO_LARGE:
      send_json_error(res, 413, "The upload is too large: at most 4 GiB per file are accepted");
      return true;
    case BodyRead::TEXT_TOO_LARGE:
      send_json_error(res, 413, "The form's text fields are too large: at most " + size_text(MAX_FORM_TEXT_BYTES) +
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
    send_json_error(res, 413, "The request body is too large outside its content: at most " +
                                  size_text(MAX_BODY_FRAMING_BYTES) +
                                  " of boundaries, part headers and chunk lines are accepted");
  } else if (body.stalled) {
    // The client may still be listening; if it is not, the write fails
    // and the connection closes unanswered.
    send_json_error(res, 408, "The request body stalled: nothing arrived for " + seconds_text(body_idle));
  } else if (body.ended) {
    send_json_error(res, 400, "The request body ended before its announced end");
  } else if (r.files.empty()) {
    return false;
  } else {
    send_generic_500(res);
  }
  return true;
}

}  // namespace

bool Service::serve(const std::string& host, int port, const std::function<void(bool bound)>& on_bound) {
  std::shared_ptr<LimitedServer> server = std::make_shared<LimitedServer>(connection_limits);
  server_ = server;
  server->new_task_queue = [] { return new ThreadPerConnection(); };

  struct Compiled {
    const Route* route;
    std::regex re;
  };
  auto compiled = std::make_shared<std::vector<Compiled>>();
  for (const Route& route : routes_) compiled->push_back({&route, std::regex(route_regex(route.pattern))});

  const std::string host_numeric = "127.0.0.1:" + std::to_string(port);
  const std::string host_named = "localhost:" + std::to_string(port);

  // Whether `req` is answered from its headers alone; if so, fills `res`.
  // Runs before any byte of a body is read: on an Expect: 100-continue
  // before the library would invite the body, and again before routing.
  auto refuse = [this, compiled, host_numeric, host_named](const httplib::Request& req, httplib::Response& res) {
    // Only this machine's own names reach the service: a foreign Host header
    // means a page elsewhere pointed its name at the loopback address.
    // A header that says twice where the request goes or how long its body
    // is cannot be trusted either way.
    for (const char* once : {"Host", "Content-Length", "Transfer-Encoding"}) {
      if (req.get_header_value_count(once) > 1) {
        send_json_error(res, 400, std::string("Duplicate ") + once + " header");
        return true;
      }
    }
    const std::string host_header = req.get_header_value("Host");
    if (host_header != host_numeric && host_header != host_named) {
      send_json_error(res, 403, "Forbidden");
      return true;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      if (!req.has_header("X-App-Token") ||
          !constant_time_equals(req.get_header_value("X-App-Token"), APP_TOKEN)) {
        send_json_error(res, 403, "Forbidden");
        return true;
      }
    }
    const BodyState& body = *current_body;
    if (body.refusal_status != 0) {
      send_json_error(res, body.refusal_status, body.refusal);
      return true;
    }
    const bool has_body = body.framing != BodyState::Framing::NONE;
    // The library would decompress a body on the fly, past every bound
    // counted here.
    if (has_body && req.has_header("Content-Encoding") &&
        ::strcasecmp(req.get_header_value("Content-Encoding").c_str(), "identity") != 0) {
      send_json_error(res, 415, "Compressed request bodies are not accepted");
      return true;
    }
    const Route* route = nullptr;
    bool known_path = false;
    for (const auto& c : *compiled) {
      if (std::regex_match(req.path, c.re)) {
        known_path = true;
        if (c.route->method == req.method || (req.method == "HEAD" && c.route->method == "GET")) route = c.route;
      }
    }
    if (!known_path) {
      res.status = 404;
      return true;
    }
    if (!route) {
      res.status = 405;
      res.set_content("Method Not Allowed", "text/plain");
      return true;
    }
    if (route->method == "POST") {
      const bool form = route->body == BodyKind::FORM && req.is_multipart_form_data();
      if (form && body.framing == BodyState::Framing::CHUNKED) {
        send_json_error(res, 411, "A form must be sent with a Content-Length header");
        return true;
      }
      if (!form && body.framing == BodyState::Framing::LENGTH && body.length > MAX_SMALL_BODY_BYTES) {
        send_json_error(res, 413, small_body_error());
        return true;
      }
    }
    return false;
  };

  server->set_expect_100_continue_handler([refuse](const httplib::Request& req, httplib::Response& res) {
    return refuse(req, res) ? res.status : 100;
  });
  server->set_pre_routing_handler([refuse](const httplib::Request& req, httplib::Response& res) {
    // Answers are never cut into ranges: a Range of many parts would make
    // the library repeat the body for each.
    const_cast<httplib::Request&>(req).ranges.clear();
    return refuse(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  // An answer that leaves body bytes unread ends its connection (see
  // LimitedServer); the client learns it from the answer.
  server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (current_body && !current_body->complete()) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  });

  const std::chrono::milliseconds body_idle = connection_limits.body_idle;
  for (const auto& c : *compiled) {
    const Route* route = c.route;
    const std::string re = route_regex(route->pattern);
    if (route->method == "GET") {
      server->Get(re, [route](const httplib::Request& req, httplib::Response& res) {
        try {
          Request r = base_request(req);
          apply_response(route->handler(r), res);
        } catch (const FieldError& e) {
          send_json_error(res, 400, e.what());
        } catch (...) {
          send_generic_500(res);
        }
      });
    } else {
      server->Post(re, [route, body_idle](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& content_reader) {
        try {
          Request r = base_request(req);
          BodyState& body = *current_body;
          if (body.framing != BodyState::Framing::NONE) {
            const bool multipart = req.is_multipart_form_data();
            const BodyRead outcome = route->body == BodyKind::FORM && multipart
                                         ? read_multipart(content_reader, *route, r, body)
                                         : read_and_drop(content_reader, multipart, body);
            if (answer_unread_body(outcome, body, r, body_idle, res)) return;  // r's destructor removes what was stored
          }
          apply_response(route->handler(r), res);
        } catch (const FieldError& e) {
          send_json_error(res, 400, e.what());
        } catch (...) {
          send_generic_500(res);
        }
      });
    }
  }

  // The library's default socket options include SO_REUSEPORT, under which
  // a second process (another start of this application, say) may listen
  // on the same port and take a share of its connections. SO_REUSEADDR
  // alone still lets a port left in TIME_WAIT be taken again.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  const bool bound = server->bind_to_port(host, port);
  if (bound) server->widen_backlog();
  if (on_bound) on_bound(bound);
  return bound && server->listen_after_bind();
}

void Service::stop() {
  if (auto server = std::static_pointer_cast<httplib::Server>(server_)) server->stop();
}

}  // namespace quorlen::service
