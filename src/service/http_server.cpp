// The one file that includes the HTTP library. It translates between the
// library's types and the service's own (http_types.h), streams uploads to
// temporary files as they arrive, and applies the host check, the token
// guard and the method check before any route runs. Each connection is
// served on a thread of its own under the read limits of ConnectionLimits.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

// The library's Stream over a ConnectionSocket.
class LimitedStream : public httplib::Stream {
 public:
  explicit LimitedStream(ConnectionSocket& socket) : socket_(socket) {}
  bool is_readable() const override { return socket_.readable(); }
  bool is_writable() const override { return socket_.writable(); }
  ssize_t read(char* ptr, size_t size) override { return socket_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.peer_address(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.local_address(ip, port); }
  socket_t socket() const override { return socket_.fd(); }

 private:
  ConnectionSocket& socket_;
};

// The library's server with each connection read through a ConnectionSocket.
// The library reads a request with a timeout per read only, so a client
// that sends a byte now and then would hold its connection for good.
// process_and_close_socket() is the library's hook for serving one accepted
// connection (its TLS server overrides it the same way); this one keeps the
// library's keep-alive rules (at most keep_alive_max_count_ requests, each
// awaited for keep_alive_timeout_sec_, none once the server stops) and
// lets process_request() do all the HTTP.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(ConnectionLimits limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionSocket socket(sock, limits_.request_headers, limits_.body_idle,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::seconds(write_timeout_sec_) +
                                std::chrono::microseconds(write_timeout_usec_)));
    LimitedStream stream(socket);
    const auto mark_headers_read = [&socket](httplib::Request&) { socket.headers_read(); };
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      socket.begin_request();
      if (!socket.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      bool closed = false;
      served = process_request(stream, left == 1, closed, mark_headers_read);
      if (!served || closed || socket.timed_out()) break;
    }
    return served;
  }  // the socket's destructor shuts the connection down and closes it

  const ConnectionLimits limits_;
};

constexpr std::size_t MAX_TEXT_FIELD_BYTES = 1 << 20;  // a form's text field, bytes
constexpr std::uintmax_t MAX_UPLOAD_BYTES = std::uintmax_t(4) << 30;  // one uploaded file, bytes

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

// Reads a multipart body, streaming each file part to its own file in the
// request's private directory.
// Returns false (with everything stored so far owned by `r`) when storing
// failed, or when a file grew beyond MAX_UPLOAD_BYTES (then `too_large`). A body the parser cannot follow (a form without parts, say) keeps
// what was read before that point: with no file stored, the handler then
// answers for the missing field as usual.
bool read_multipart(const httplib::ContentReader& content_reader, const Route& route, Request& r,
                    bool& too_large) {
  struct Sink {
    std::FILE* fp = nullptr;
    UploadedFile* file = nullptr;
    std::string* text = nullptr;
    bool skip = false;
  } cur;
  bool failed = false;
  auto close_current = [&] {
    if (cur.fp) {
      if (std::fclose(cur.fp) != 0) failed = true;
      cur.fp = nullptr;
    }
  };
  bool ok = content_reader(
      [&](const httplib::MultipartFormData& part) {
        close_current();
        cur = Sink{};
        try {
          const bool is_file = !part.filename.empty() || !part.content_type.empty();
          if (is_file) {
            if (r.files.count(part.name)) {
              cur.skip = true;  // only the first file of a name counts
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
              failed = true;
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
          failed = true;
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t len) {
        if (cur.skip) return true;
        if (cur.fp) {
          if (cur.file->size + len > MAX_UPLOAD_BYTES) {
            too_large = failed = true;
            return false;
          }
          if (std::fwrite(data, 1, len, cur.fp) != len) {
            failed = true;
            return false;
          }
          cur.file->size += len;
        } else if (cur.text) {
          if (cur.text->size() + len > MAX_TEXT_FIELD_BYTES) {
            failed = true;
            return false;
          }
          cur.text->append(data, len);
        }
        return true;
      });
  close_current();
  if (failed) return false;
  return ok || r.files.empty();
}

}  // namespace

bool Service::serve(const std::string& host, int port, const std::function<void(bool bound)>& on_bound) {
  std::shared_ptr<httplib::Server> server = std::make_shared<LimitedServer>(connection_limits);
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

  server->set_pre_routing_handler([this, compiled, host_numeric, host_named](const httplib::Request& req,
                                                                             httplib::Response& res) {
    // Only this machine's own names reach the service: a foreign Host header
    // means a page elsewhere pointed its name at the loopback address.
    // A header that says twice where the request goes or how long its body
    // is cannot be trusted either way.
    for (const char* once : {"Host", "Content-Length"}) {
      if (req.get_header_value_count(once) > 1) {
        send_json_error(res, 400, std::string("Duplicate ") + once + " header");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Answers are never cut into ranges: a Range of many parts would make
    // the library repeat the body for each.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string host_header = req.get_header_value("Host");
    if (host_header != host_numeric && host_header != host_named) {
      send_json_error(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      if (!req.has_header("X-App-Token") ||
          !constant_time_equals(req.get_header_value("X-App-Token"), APP_TOKEN)) {
        send_json_error(res, 403, "Forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    bool known_path = false, method_ok = false;
    for (const auto& c : *compiled) {
      if (std::regex_match(req.path, c.re)) {
        known_path = true;
        if (c.route->method == req.method || (req.method == "HEAD" && c.route->method == "GET")) method_ok = true;
      }
    }
    if (known_path && !method_ok) {
      res.status = 405;
      res.set_content("Method Not Allowed", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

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
      server->Post(re, [route](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content_reader) {
        try {
          Request r = base_request(req);
          if (req.is_multipart_form_data()) {
            bool too_large = false;
            if (!read_multipart(content_reader, *route, r, too_large)) {
              if (too_large) {
                send_json_error(res, 413, "The upload is too large: at most 4 GiB per file are accepted");
              } else {
                send_generic_500(res);
              }
              return;  // r's destructor removes whatever was stored
            }
          } else {
            content_reader([](const char*, std::size_t) { return true; });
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
  if (on_bound) on_bound(bound);
  return bound && server->listen_after_bind();
}

void Service::stop() {
  if (auto server = std::static_pointer_cast<httplib::Server>(server_)) server->stop();
}

}  // namespace quorlen::service
