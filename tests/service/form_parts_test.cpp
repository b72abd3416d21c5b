// What the service stores of a form, over real sockets: only the file
// fields its route takes, each at most once, and no more bytes of files in
// all than the upload limit. A hostile form (thousands of file parts, a
// field sent again and again, files that are each within the limit but
// not together) stores nothing beyond that, is answered clearly and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_server.h"

using quorlen::service::Request;
using quorlen::service::Response;
using quorlen::testing::PrivateTmpDir;
using quorlen::testing::RawConnection;
using quorlen::testing::TestServer;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t UPLOAD_LIMIT = 1024 * KiB;  // the server's, for the pair route's cases

httplib::MultipartFormData file_part(const std::string& name, std::size_t size) {
  return {name, std::string(size, 'x'), name + ".wav", "audio/wav"};
}
httplib::MultipartFormData text_part(const std::string& name, const std::string& value) {
  return {name, value, "", ""};
}

class FormParts : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<PrivateTmpDir>();  // before any server thread exists
    server_ = std::make_unique<TestServer>(nullptr, "", [this](quorlen::service::Service& s) {
      s.max_upload_bytes = UPLOAD_LIMIT;
      quorlen::service::Route pair;  // takes a video and an audio file, answers their sizes
      pair.method = "POST";
      pair.pattern = "/api/test-pair";
      pair.file_fields = {"video", "audio"};
      pair.handler = [this](Request& r) {
        ++handled_;
        nlohmann::json sizes = nlohmann::json::object();
        for (const auto& [name, file] : r.files) sizes[name] = file.size;
        std::size_t stored = 0;  // files in the request's directory
        if (!r.temp_dir.empty())
          for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(r.temp_dir.path())) ++stored;
        sizes["stored"] = stored;
        return Response::json(200, sizes);
      };
      s.add_route(pair);
    });
  }
  void TearDown() override {
    server_.reset();
    tmp_.reset();
  }

  std::unique_ptr<PrivateTmpDir> tmp_;
  std::unique_ptr<TestServer> server_;
  std::atomic<int> handled_{0};
};

// A file part of a name the route does not take is read and dropped
// without being stored: however many come, the request's directory holds
// only the route's own files, and a route without them answers for the
// missing file.
TEST_F(FormParts, UndeclaredFilePartsAreDroppedUnstored) {
  httplib::MultipartFormDataItems pair_among_thousands{file_part("video", KiB)}, thousands;
  for (int i = 0; i < 3000; ++i) {
    httplib::MultipartFormData part = file_part(std::string(1, 'f').append(std::to_string(i)), 100);
    pair_among_thousands.push_back(part);
    thousands.push_back(part);
  }
  pair_among_thousands.push_back(file_part("audio", 2 * KiB));
  auto client = server_->client();
  auto res = client->Post("/api/test-pair", pair_among_thousands);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"audio":2048,"stored":2,"video":1024})");
  EXPECT_EQ(handled_, 1);
  res = client->Post("/api/prepare-audio", thousands);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"No file provided"})");
  EXPECT_EQ(tmp_->entries().size(), 0u);
}

// A second part of a name already sent, file or text, ends the form at that
// part: 400 naming the field, nothing stored, on the service's own routes
// as on any other.
TEST_F(FormParts, RepeatedFieldsAreRefusedBeforeTheyAreStored) {
  httplib::MultipartFormDataItems thousands_repeated;
  for (int i = 0; i < 3000; ++i) thousands_repeated.push_back(file_part("file", 100));
  const std::string repeated_file = R"({"error":"The form field \"file\" was sent more than once"})";
  const struct {
    const char* name;
    const char* path;
    httplib::MultipartFormDataItems form;
    std::string error;
  } cases[] = {
      {"thousands of parts of the one file field", "/api/prepare-audio", thousands_repeated, repeated_file},
      {"a stored file field twice", "/api/files", {file_part("file", KiB), file_part("file", KiB)}, repeated_file},
      {"one of two file fields twice",
       "/api/mux-video",
       {file_part("video", KiB), file_part("audio", KiB), file_part("video", KiB)},
       R"({"error":"The form field \"video\" was sent more than once"})"},
      {"a text field twice",
       "/api/convert-audio",
       {text_part("format", "wav"), file_part("file", KiB), text_part("format", "mp3")},
       R"({"error":"The form field \"format\" was sent more than once"})"},
      {"a text field and a file of one name",
       "/api/measure-audio",
       {text_part("file", "x"), file_part("file", KiB)},
       repeated_file},
      {"a name a message may not show as it is",
       "/api/test-pair",
       {text_part(std::string("a\tb\xff") + std::string(100, 'c'), "1"),
        text_part(std::string("a\tb\xff") + std::string(100, 'c'), "2")},
       R"({"error":"The form field \"a?b?)" + std::string(60, 'c') + R"(...\" was sent more than once"})"},
  };
  auto client = server_->client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Post(c.path, c.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, c.error);
    EXPECT_EQ(tmp_->entries().size(), 0u);
  }
  EXPECT_EQ(handled_, 0);
}

// The files of one form together are bounded by the upload limit, however
// they are shared between its fields; a form whose announced length is
// beyond what the limit allows is refused before a byte of it is read.
TEST_F(FormParts, FilesBeyondTheUploadLimitTogetherAreRefused) {
  const std::string too_large =
      R"({"error":"The upload is too large: at most 1 MiB of files per request are accepted"})";
  const struct {
    const char* name;
    std::size_t video, audio, undeclared;  // bytes of each file part; no undeclared part when 0
    int status;
    std::string body;
  } cases[] = {
      {"both within the limit together", 400 * KiB, 400 * KiB, 0, 200, R"({"audio":409600,"stored":2,"video":409600})"},
      {"one file of exactly the limit", UPLOAD_LIMIT, 0, 0, 200, R"({"audio":0,"stored":2,"video":1048576})"},
      {"each within the limit, not together", 600 * KiB, 600 * KiB, 0, 413, too_large},
      {"one byte beyond the limit together", UPLOAD_LIMIT / 2, UPLOAD_LIMIT / 2 + 1, 0, 413, too_large},
      {"one file beyond the limit", UPLOAD_LIMIT + 1, 0, 0, 413, too_large},
      {"beyond the limit with a dropped part", 600 * KiB, 0, 600 * KiB, 413, too_large},
  };
  auto client = server_->client();
  int expected_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::MultipartFormDataItems form{file_part("video", c.video)};
    if (c.undeclared > 0) form.push_back(file_part("extra", c.undeclared));
    form.push_back(file_part("audio", c.audio));
    auto res = client->Post("/api/test-pair", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(tmp_->entries().size(), 0u);
    if (c.status == 200) ++expected_handled;
  }
  EXPECT_EQ(handled_, expected_handled);

  // Announced lengths: the files' limit, 1 MiB of text fields and 1 MiB of
  // framing is the most a form may hold. Only the headers are sent.
  const TestServer default_limits;
  const struct {
    const char* name;
    int port;
    std::uint64_t length;
    std::string error;
  } announced[] = {
      {"beyond the lowered limit", server_->port, UPLOAD_LIMIT + 2048 * KiB + 1, too_large},
      {"beyond the 4 GiB limit", default_limits.port, (std::uint64_t(4) << 30) + 2048 * KiB + 1,
       R"({"error":"The upload is too large: at most 4 GiB of files per request are accepted"})"},
  };
  for (const auto& c : announced) {
    SCOPED_TRACE(c.name);
    const auto& token = c.port == server_->port ? server_->service.APP_TOKEN : default_limits.service.APP_TOKEN;
    RawConnection conn(c.port);
    ASSERT_TRUE(conn.send(
        "POST /api/prepare-audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\nX-App-Token: " + token +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(c.length) +
        "\r\n\r\n"));
    bool closed = false;
    const std::string answer = conn.read_all(5.0, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
  }
  EXPECT_EQ(handled_, expected_handled);
}

}  // namespace
