// Benchmark helpers: timing, and a multipart POST whose file part is
// streamed from disk (so a one-hour WAV is never copied into memory on the
// client side).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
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

}  // namespace quorlen::bench
