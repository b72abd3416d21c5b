// The media endpoints' answers are sent from their files as the
// connection takes them, over real sockets: a large upload passed through
// as it is comes back byte for byte while the server's resident memory
// stays far below its size, and nothing of the request is left behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/scratch_dir.h"
#include "support/test_server.h"
#include "support/text_fields.h"

using quorlen::testing::PrivateTmpDir;
using quorlen::testing::proc_status_kb;
using quorlen::testing::reset_peak_rss;
using quorlen::testing::RESIDENT_MEMORY_FOLLOWS_THE_CODE;
using quorlen::testing::TestServer;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t UPLOAD = 256 * MiB;
const std::string BOUNDARY = "quorlen-streamed-boundary";

char pattern_at(std::uint64_t i) { return static_cast<char>((i * 7 + (i >> 20)) & 0xff); }

// What came back of one request.
struct Reply {
  std::string head;            // status line and headers
  std::uint64_t body = 0;      // bytes after the head
  bool pattern_intact = true;  // every body byte is the upload's byte at its place
};

// Sends a form with one file part of UPLOAD bytes of the pattern (and the
// text fields `fields`) from a thread, piece by piece, while this thread
// reads the answer and checks it without keeping it: the client holds a
// megabyte at a time, so that the process's memory is the server's.
Reply post_streamed(int port, const std::string& token, const std::string& path, const std::string& filename,
                    const std::string& fields) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the test server");
  const std::string part = fields + "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + BOUNDARY + "--\r\n";
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-App-Token: " + token +
      "\r\nConnection: close\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      BOUNDARY + "\r\nContent-Length: " + std::to_string(part.size() + UPLOAD + tail.size()) + "\r\n\r\n";
  std::thread sender([&] {
    auto send_all = [fd](const std::string& bytes) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (!send_all(head + part)) return;
    std::string piece(MiB, '\0');
    for (std::uint64_t at = 0; at < UPLOAD; at += MiB) {
      for (std::uint64_t i = 0; i < MiB; ++i) piece[i] = pattern_at(at + i);
      if (!send_all(piece)) return;
    }
    send_all(tail);
  });
  Reply reply;
  std::string buffer(MiB, '\0');
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::size_t from = 0;
    if (!in_body) {
      reply.head.append(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t end = reply.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      from = static_cast<std::size_t>(n) - (reply.head.size() - end - 4);
      reply.head.resize(end + 4);
    }
    for (std::size_t i = from; i < static_cast<std::size_t>(n); ++i, ++reply.body)
      reply.pattern_intact = reply.pattern_intact && buffer[i] == pattern_at(reply.body);
  }
  sender.join();
  ::close(fd);
  return reply;
}

// An upload passed through as it is: back byte for byte, with the server's
// peak resident memory (this process's: client and server share it) rising
// by far less than the upload.
TEST(StreamedAnswers, APassedThroughUploadIsSentFromItsFile) {
  const PrivateTmpDir tmp;  // before any server thread exists
  const TestServer server;
  const std::string format_wav =
      std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\nwav\r\n";
  const struct {
    const char* path;
    std::string filename, fields, content_type;
  } cases[] = {
      {"/api/prepare-audio", "take.wav", "", "application/octet-stream"},
      {"/api/convert-audio", "take.wav", format_wav, "audio/wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reset_peak_rss();
    const long start_kb = proc_status_kb("VmHWM");
    const Reply reply = post_streamed(server.port, server.service.APP_TOKEN, c.path, c.filename, c.fields);
    const std::uint64_t growth = static_cast<std::uint64_t>(proc_status_kb("VmHWM") - start_kb) * 1024;
    ASSERT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head;
    EXPECT_NE(reply.head.find("Content-Type: " + c.content_type + "\r\n"), std::string::npos) << reply.head;
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(UPLOAD) + "\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body, UPLOAD);
    EXPECT_TRUE(reply.pattern_intact);
    if (RESIDENT_MEMORY_FOLLOWS_THE_CODE) {
      EXPECT_LT(growth, UPLOAD / 8) << growth / MiB << " MiB more resident memory";
    }
    EXPECT_TRUE(tmp.entries().empty());
  }
}

}  // namespace
