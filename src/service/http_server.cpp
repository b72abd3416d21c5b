// The HTTP adapter: with http_connection.* and http_body.*, the only files
// that include the HTTP library. It translates between the library's types
// and the service's own (http_types.h), streams uploads to temporary files
// as they arrive, and applies the host check, the token guard, the method
// check and the body limits before any route runs. Each connection is
// served on a thread of its own under the read limits of ConnectionLimits.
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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <vector>

#include "service/app_token.h"
#include "service/form_fields.h"
#include "service/http_body.h"
#include "service/http_connection.h"
#include "service/service.h"

namespace quorlen::service {

using http::answer_unread_body;
using http::BodyRead;
using http::BodyState;
using http::current_body;
using http::FormBounds;
using http::LimitedServer;
using http::read_and_drop;
using http::read_multipart;
using http::send_generic_500;
using http::send_json_error;
using http::small_body_error;
using http::upload_size_error;

namespace {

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

}  // namespace

bool Service::serve(const std::string& host, int port, const std::function<void(bool bound)>& on_bound) {
  std::shared_ptr<LimitedServer> server = std::make_shared<LimitedServer>(connection_limits);
  server_ = server;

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
  const std::uint64_t upload_limit = max_upload_bytes;
  auto refuse = [this, compiled, host_numeric, host_named, upload_limit](const httplib::Request& req,
                                                                         httplib::Response& res) {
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
      if (!req.has_header("X-App-Token") || !constant_time_equals(req.get_header_value("X-App-Token"), APP_TOKEN)) {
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
      // Beyond its files, a form holds at most its text and its framing.
      if (form && body.framing == BodyState::Framing::LENGTH &&
          body.length > upload_limit + MAX_FORM_TEXT_BYTES + MAX_BODY_FRAMING_BYTES) {
        send_json_error(res, 413, upload_size_error(upload_limit));
        return true;
      }
    }
    return false;
  };

  server->set_expect_100_continue_handler(
      [refuse](const httplib::Request& req, httplib::Response& res) { return refuse(req, res) ? res.status : 100; });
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

  const ConnectionLimits limits = connection_limits;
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
      server->Post(re, [route, limits, upload_limit](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& content_reader) {
        try {
          Request r = base_request(req);
          BodyState& body = *current_body;
          if (body.framing != BodyState::Framing::NONE) {
            const bool multipart = req.is_multipart_form_data();
            FormBounds form{"", upload_limit};
            const BodyRead outcome = route->body == BodyKind::FORM && multipart
                                         ? read_multipart(content_reader, *route, upload_limit, r, body, form.field)
                                         : read_and_drop(content_reader, multipart, body);
            if (answer_unread_body(outcome, body, r, limits, form, res))
              return;  // r's destructor removes what was stored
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
