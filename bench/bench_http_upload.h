// Benchmark helpers: timing, a multipart POST whose file part is streamed
// from disk (so a one-hour WAV is never copied into memory on the client
// side), and a GET that reads a large answer in large pieces.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen::bench {

// Seconds taken by `fn`.
inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// POSTs one file field `field` holding the file at `path` as multipart form
// data. Throws when there is no answer or the status is not `expected`.
inline httplib::Result post_file(httplib::Client& client, const std::string& route, const std::string& field,
                                 const std::string& path, const std::string& filename, int expected = 200) {
  const std::string boundary = "----quorlen-bench-boundary-7d1f2a";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) throw std::runtime_error("cannot open " + path);
  in->seekg(0, std::ios::end);
  const std::size_t file_size = static_cast<std::size_t>(in->tellg());
  in->seekg(0);
  const std::size_t total = head.size() + file_size + tail.size();
  auto buffer = std::make_shared<std::vector<char>>(1 << 20);

  auto res = client.Post(
      route.c_str(), total,
      [=](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset < head.size()) {
          sink.write(head.data() + offset, head.size() - offset);
        } else if (offset < head.size() + file_size) {
          const std::size_t want = std::min({length, buffer->size(), head.size() + file_size - offset});
          in->read(buffer->data(), static_cast<std::streamsize>(want));
          sink.write(buffer->data(), static_cast<std::size_t>(in->gcount()));
        } else {
          const std::size_t at = offset - head.size() - file_size;
          sink.write(tail.data() + at, tail.size() - at);
        }
        return true;
      },
      "multipart/form-data; boundary=" + boundary);
  if (!res) throw std::runtime_error("no answer from " + route);
  if (res->status != expected)
    throw std::runtime_error(route + " answered " + std::to_string(res->status) + ": " + res->body);
  return res;
}

// GETs `route` from the server on 127.0.0.1:`port` with the header `name`:
// `value`, reading the answer in pieces of 1 MiB as a browser does, and
// gives its body. (The HTTP library's client reads 4 KiB a call, which on
// a result of many megabytes takes several times the server's own sending:
// 86 MB in about 0.4 s, against 0.08 s for curl; half of it the growing
// of the body, which is given room for its length here.) Throws when there is no
// answer, the status is not 200 or the body is shorter than announced.
inline std::string get_body(int port, const std::string& route, const std::string& name, const std::string& value) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect for " + route);
  const std::string request = "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + name +
                              ": " + value + "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send the request for " + route);
    sent += static_cast<std::size_t>(n);
  }
  // The head first, then the body into room for its announced length.
  std::string answer;
  std::vector<char> piece(std::size_t{1} << 20);
  std::size_t head_end = std::string::npos, length = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
    if (n < 0) throw std::runtime_error("cannot read the answer to " + route);
    if (n == 0) break;
    answer.append(piece.data(), static_cast<std::size_t>(n));
    if (head_end != std::string::npos || (head_end = answer.find("\r\n\r\n")) == std::string::npos) continue;
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error(route + " answered: " + answer);
    std::string head = answer.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) throw std::runtime_error(route + " answered without a length");
    length = std::stoull(head.substr(length_at + 17));
    answer.erase(0, head_end + 4);
    answer.reserve(length);
  }
  if (head_end == std::string::npos) throw std::runtime_error("no answer to " + route);
  if (answer.size() != length)
    throw std::runtime_error(route + " gave " + std::to_string(answer.size()) + " bytes of " + std::to_string(length));
  return answer;
}

}  // namespace quorlen::bench
