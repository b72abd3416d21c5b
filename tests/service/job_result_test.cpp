// A finished job's result over the real server: it waits on disk in the
// job's private directory, survives a download cut short, goes once sent
// whole, and expires uncollected.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/job_worker.h"
#include "service/service.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorlen::service::Request;
using quorlen::service::Response;
using quorlen::service::Route;
using quorlen::testing::PrivateTmpDir;
using quorlen::testing::TestServer;

namespace {

// Far more than the loopback connection can hold in its buffers, so that a
// client that stops reading half-way leaves most of it unsent.
constexpr std::size_t RESULT_BYTES = 24u << 20;

// The output of the test job: bytes that differ along the whole file, so a
// lost or repeated stretch shows.
std::string result_pattern() {
  std::string bytes(RESULT_BYTES, '\0');
  std::uint32_t x = 0x9E3779B9u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// POST /api/test-job/start: a job through the service's own worker whose
// work writes the pattern, or fails when the form has a "fail" field.
Route test_job_route(quorlen::service::Service& service) {
  return {"POST",
          "/api/test-job/start",
          [&service](Request& request) {
            quorlen::service::TempDir dir = quorlen::service::TempDir::create();
            quorlen::service::TempFile input = dir.create_file("upload.wav");
            const bool fail = request.field("fail").has_value();
            const std::string id =
                quorlen::service::start_job(service.jobs, std::move(dir), std::move(input), "_out.wav",
                                            "Test job failed",
                                            [fail](const std::string&, const std::string& output_path,
                                                   const quorlen::StageCallback&) {
                                              if (fail) throw std::runtime_error("the test job fails");
                                              std::ofstream(output_path, std::ios::binary) << result_pattern();
                                              return quorlen::service::JobOutcome{{{"X-Test", "1"}}, json::object()};
                                            });
            return Response::json(202, json{{"job_id", id}});
          },
          {}};
}

class JobResult : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's directories go to a temporary directory of this test
    // alone, so that what is left in it can be seen.
    tmp_ = std::make_unique<PrivateTmpDir>();
    server_ = std::make_unique<TestServer>(nullptr, "", [](quorlen::service::Service& service) {
      service.add_route(test_job_route(service));
    });
    client_ = server_->client();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    tmp_.reset();
  }

  // Starts the test job and waits until it has ended; returns its id.
  std::string run_job(bool fail = false) {
    httplib::MultipartFormDataItems items{{"x", "1", "", ""}};
    if (fail) items.push_back({"fail", "1", "", ""});
    auto res = client_->Post("/api/test-job/start", items);
    if (!res || res->status != 202) throw std::runtime_error("the test job did not start");
    std::string id = json::parse(res->body).at("job_id");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status(id).value("status", "") == "running" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return id;
  }
  json status(const std::string& id) {
    auto res = client_->Get(("/api/jobs/" + id + "/status").c_str());
    if (!res) return json();
    return json::parse(res->body, nullptr, false);
  }
  // The directories the service has left in the temporary directory.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_->path())) out.push_back(e.path());
    return out;
  }
  bool nothing_left() const {
    return quorlen::testing::eventually([this] { return leftovers().empty(); });
  }
  static void expect_unknown(const httplib::Result& res) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"error", "Unknown job"}}));
  }

  // Asks for the result with a small receive window, reads `keep` bytes of
  // the answer and closes the connection with the rest unread. Returns what
  // was read.
  std::string read_part_and_close(const std::string& id, std::size_t keep) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET /api/jobs/" + id +
                                  "/result HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port) +
                                  "\r\nX-App-Token: " + server_->service.APP_TOKEN + "\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        while (got.size() < keep) {
          const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, keep - got.size()), 0);
          if (n <= 0) break;
          got.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(fd);
    return got;
  }

  std::unique_ptr<PrivateTmpDir> tmp_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(JobResult, WaitsOnDiskSurvivesAnInterruptedDownloadAndGoesOnceSentWhole) {
  const std::string expected = result_pattern();
  const std::string id = run_job();
  ASSERT_EQ(status(id)["status"], "done");

  // Uncollected, the result is a file of its full size in the job's
  // private directory, and nothing else is left.
  const std::vector<fs::path> dirs = leftovers();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dirs[0])) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), RESULT_BYTES);

  // Half of the answer read, then the connection dropped; a HEAD request
  // sends no body at all. Neither collects the result.
  const std::string part = read_part_and_close(id, RESULT_BYTES / 2);
  ASSERT_EQ(part.size(), RESULT_BYTES / 2);
  EXPECT_EQ(part.rfind("HTTP/1.1 200", 0), 0u) << part.substr(0, 200);
  EXPECT_NE(part.find("Content-Length: " + std::to_string(RESULT_BYTES)), std::string::npos);
  auto head = client_->Head(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(status(id)["status"], "done");

  auto whole = client_->Get(("/api/jobs/" + id + "/result").c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->get_header_value("X-Test"), "1");
  ASSERT_EQ(whole->body.size(), expected.size());
  EXPECT_TRUE(whole->body == expected);

  // Sent whole: the record and the directory go.
  EXPECT_TRUE(nothing_left());
  expect_unknown(client_->Get(("/api/jobs/" + id + "/result").c_str()));
  expect_unknown(client_->Get(("/api/jobs/" + id + "/status").c_str()));
}

TEST_F(JobResult, AnUncollectedResultExpiresWithItsFiles) {
  const std::string done = run_job();
  const std::string failed = run_job(/*fail=*/true);
  ASSERT_EQ(status(done)["status"], "done");
  ASSERT_EQ(status(failed)["status"], "error");
  ASSERT_EQ(leftovers().size(), 1u);

  // A lifetime shorter than the time the result has waited already.
  server_->service.jobs.set_result_lifetime(std::chrono::milliseconds(1));
  EXPECT_TRUE(nothing_left());
  expect_unknown(client_->Get(("/api/jobs/" + done + "/status").c_str()));
  expect_unknown(client_->Get(("/api/jobs/" + done + "/result").c_str()));
  // A failed job has no result to expire: it keeps answering its error.
  EXPECT_EQ(status(failed)["error"], "the test job fails");
  auto res = client_->Get(("/api/jobs/" + failed + "/result").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);

  // A result finished under a lifetime is kept for that long.
  server_->service.jobs.set_result_lifetime(std::chrono::minutes(1));
  const std::string kept = run_job();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status(kept)["status"], "done");
  EXPECT_EQ(leftovers().size(), 1u);
}

}  // namespace
