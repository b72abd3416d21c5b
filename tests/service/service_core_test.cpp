// The service core over real sockets: host check, token guard, routing
// answers, the page, and upload storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "service/app_token.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using quorlen::testing::PrivateTmpDir;
using quorlen::testing::ScratchDir;
using quorlen::testing::TestServer;
using quorlen::testing::write_file_bytes;
using namespace quorlen::service;

// Checks the shape of fresh tokens, then the comparison used on them. Two draws must differ, so a
// token can't be a fixed value carried from one call to the next.
TEST(AppToken, Is43UrlSafeCharactersAndFreshEachTime) {
  const std::string a = make_app_token(), b = make_app_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // The cast matters because std::isalnum is undefined for a negative char, which plain char can
  // hold.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  EXPECT_TRUE(constant_time_equals(a, a));
  EXPECT_FALSE(constant_time_equals(a, b));
  // A 42-character prefix matches at every position it has, so only the length tells the two
  // apart. The empty-string pairs below cover the same rule at zero length.
  EXPECT_FALSE(constant_time_equals(a, a.substr(0, 42)));
  EXPECT_FALSE(constant_time_equals("", "x"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(ServiceGuard, TokenHostAndRoutingAnswers) {
  TestServer server;
  const std::string token = server.service.APP_TOKEN;
  // Builds a token that differs from the real one in letter case alone, to show that the
  // comparison is case-sensitive. Upper case is used unless the token has no lower-case letters;
  // only a token with no letters at all would fail the assertion below.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string other_case = upper != token ? upper : lower;
  ASSERT_NE(other_case, token);

  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
    std::string body;  // expected exact body, or empty to skip
  };
  // The rows fix the order of the checks. A foreign host gets 403 even on "/api" and "/", which
  // need no token. Below "/api/" a missing or wrong token gets 403 before routing, so an unknown
  // route can't be told from a real one; only with the token do 404 and 405 appear. Header names
  // match in any case, and the port in Host must be the server's own, so "localhost:1" is refused.
  const std::vector<Case> cases = {
      {"GET", "/api/jobs/x/status", {}, 403, R"({"error":"Forbidden"})"},
      {"GET", "/api/no-such-route", {}, 403, R"({"error":"Forbidden"})"},
      {"POST", "/api/select-folder", {{"X-App-Token", other_case}}, 403, R"({"error":"Forbidden"})"},
      {"POST", "/api/select-folder", {{"X-App-Token", token + "x"}}, 403, R"({"error":"Forbidden"})"},
      {"GET", "/api/no-such-route", {{"X-App-Token", token}}, 404, ""},
      {"GET", "/api/select-folder", {{"X-App-Token", token}}, 405, ""},
      {"POST", "/api/jobs/abc/status", {{"x-app-token", token}}, 405, ""},
      {"GET", "/api/jobs/abc/status", {{"x-app-token", token}}, 404, R"({"error":"Unknown job"})"},
      {"GET", "/api", {}, 404, ""},
      {"GET", "/api", {{"Host", "evil.example:" + std::to_string(server.port)}}, 403, R"({"error":"Forbidden"})"},
      {"GET", "/", {{"Host", "127.0.0.1.nip.example:" + std::to_string(server.port)}}, 403, R"({"error":"Forbidden"})"},
      {"GET", "/", {{"Host", "localhost:" + std::to_string(server.port)}}, 200, ""},
      {"GET", "/", {{"Host", "localhost:1"}}, 403, R"({"error":"Forbidden"})"},
  };
  auto client = server.bare_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Any method other than GET is sent as a POST with an empty body, so a row with another verb
    // needs a new branch here.
    httplib::Result res = c.method == "GET" ? client->Get(c.path.c_str(), c.headers)
                                            : client->Post(c.path.c_str(), c.headers, "", "text/plain");
    // A Result without a response is false, and reading its status would then be invalid; hence an
    // assertion that ends the test rather than an expectation.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

// Ranges are never applied: a Range header of thousands of parts once made
// the page come back once for each part.
TEST(ServiceGuard, RangeHeadersAreIgnored) {
  const ScratchDir web;
  write_file_bytes(web / "index.html", "<p>page</p>");
  TestServer server(nullptr, web.path());
  std::string many = "bytes=0-";
  // Gives 2501 ranges in a value of 8 + 2500 * 3 = 7508 characters, each range asking for the
  // whole page.
  for (int i = 0; i < 2500; ++i) many += ",0-";  // within the header line limit
  auto client = server.bare_client();
  for (const std::string& range : {std::string("bytes=0-3"), many}) {
    SCOPED_TRACE(range.substr(0, 20));
    auto res = client->Get("/", {{"Range", range}});
    ASSERT_TRUE(res);
    // An applied range would answer 206, and "bytes=0-3" would cut the body to "<p>p". The full
    // 200 answer shows the header had no effect.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<p>page</p>");
  }
}

// Sends hand-written requests over a raw connection, so that repeated headers arrive exactly as
// typed. Every case carries the right host and a valid token, leaving the duplicate as the reason
// for the refusal. Identical copies are refused as well as conflicting ones.
TEST(ServiceGuard, DuplicatedHostOrContentLengthIsRefused) {
  TestServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  const std::string token = "X-App-Token: " + server.service.APP_TOKEN + "\r\n";
  const struct {
    std::string headers;
    std::string error;
  } cases[] = {
      {host + host, "Duplicate Host header"},
      {host + "Host: evil.example\r\n", "Duplicate Host header"},
      {host + "Content-Length: 4\r\nContent-Length: 40\r\n", "Duplicate Content-Length header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    quorlen::testing::RawConnection conn(server.port);
    ASSERT_TRUE(
        conn.send("POST /api/select-folder HTTP/1.1\r\n" + c.headers + token + "Connection: close\r\n\r\nbody"));
    const std::string answer = conn.read_all(10.0);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test on the
    // status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"error\":\"" + c.error + "\"}"), std::string::npos) << answer;
  }
  // One of each is fine.
  quorlen::testing::RawConnection conn(server.port);
  // The control case: the same route, host and token with single headers succeed, so the 400
  // answers above come from the duplication. Content-Length 4 is the length of "body".
  ASSERT_TRUE(conn.send("POST /api/select-folder HTTP/1.1\r\n" + host + token +
                        "Content-Length: 4\r\nConnection: close\r\n\r\nbody"));
  EXPECT_EQ(conn.read_all(10.0).rfind("HTTP/1.1 200", 0), 0u);
}

// A port another service listens on is refused, never shared: with a
// shared port the kernel would hand some connections to the other process,
// whose token differs.
TEST(ServiceGuard, APortInUseIsRefusedNotShared) {
  quorlen::testing::TestServer first;
  quorlen::service::Service second;
  // Carries the bind result from the serving thread to this one. The callback has to run on
  // failure too, or get() below would wait forever, and it may run only once, since a second
  // set_value throws.
  std::promise<bool> bound;
  std::future<bool> bound_result = bound.get_future();
  bool served = true;
  // serve blocks while it is listening, so it runs on its own thread. It writes served by
  // reference, which is why that is read only after the join.
  std::thread t([&] { served = second.serve("127.0.0.1", first.port, [&](bool ok) { bound.set_value(ok); }); });
  const bool shared = bound_result.get();
  if (shared) second.stop();  // the regression: do not leave it listening
  t.join();
  EXPECT_FALSE(shared);
  EXPECT_FALSE(served);
  // The second service has ended by now, so this shows that the failed attempt left the first one
  // answering. A 404 needs the first service's token to be accepted; a different token would give
  // 403.
  auto client = first.client();
  for (int i = 0; i < 20; ++i) {
    auto res = client->Get("/api/nope");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);  // past the first service's guard, every time
  }
}

TEST(ServicePage, EveryPlaceholderReplacedAndReadAnew) {
  const ScratchDir web;
  // Two placeholders on one page catch a replacement that stops after the first.
  write_file_bytes(web / "index.html", "<p>__APP_TOKEN_PLACEHOLDER__|__APP_TOKEN_PLACEHOLDER__</p>");
  TestServer server(nullptr, web.path());
  auto client = server.bare_client();
  auto res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string t = server.service.APP_TOKEN;
  EXPECT_EQ(res->body, "<p>" + t + "|" + t + "</p>");
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  // The page, holding the token, may not be shown inside any frame.
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next request reads it. The new text must appear without a restart, so the page
  // can't be cached.
  std::ofstream(web / "index.html", std::ios::binary) << "changed";
  res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "changed");

  // The bytes 0xFF and 0xFE never occur in valid UTF-8. Such a page is answered with 500 instead
  // of being sent on.
  std::ofstream(web / "index.html", std::ios::binary) << "bad \xff\xfe utf-8";
  res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);

  // A missing page is also a 500, not a 404: the route exists, but its file can't be read.
  fs::remove(web / "index.html");
  res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(ServiceUploads, StreamedToTempFilesAndRemovedAfterTheAnswer) {
  // The route callbacks fill these on the server's side while a request is handled, and the test
  // reads them after the answer arrives. Each request that reaches the recording code overwrites
  // the values of the one before.
  std::string seen_path, seen_suffix_name;
  std::uintmax_t seen_size = 0;
  std::string seen_content, seen_type, seen_field;
  bool existed_during = false;
  std::pair<fs::perms, fs::perms> seen_modes;  // of the request's directory and of the upload

  // Builds a POST route that records what it receives. The callbacks hold the test's locals by
  // reference, so those must outlive the service; throw_outside is copied because it is a
  // parameter that ends when this lambda returns.
  auto make_route = [&](std::string path, bool throw_outside) {
    Route r;
    r.method = "POST";
    r.pattern = std::move(path);
    r.upload_suffix = [&](const std::string& field, const std::string& filename) {
      seen_suffix_name = field + ":" + filename;
      // Upper case on purpose: the client sends "clip.mov", so a stored name ending in ".MOV"
      // proves that the suffix came from this callback.
      return std::string(".MOV");
    };
    r.handler = [&, throw_outside](Request& req) -> Response {
      const UploadedFile* f = req.file("file");
      if (!f) return Response::error(400, "No file provided");
      // Path, modes and content are taken here because the file exists only while the request is
      // handled. The path is stored before either throw, so the failure cases can check that their
      // own upload was removed.
      seen_path = f->file.path();
      seen_size = f->size;
      seen_type = f->content_type;
      existed_during = fs::exists(seen_path);
      seen_modes = {fs::status(fs::path(seen_path).parent_path()).permissions() & fs::perms::all,
                    fs::status(seen_path).permissions() & fs::perms::all};
      seen_content = quorlen::testing::read_file_bytes(seen_path);
      seen_field = req.field("mode").value_or("<none>");
      // Thrown before guarded is entered, so nothing in the handler catches it. The throw inside
      // guarded becomes a 500 whose JSON error is the exception's message.
      if (throw_outside) throw std::runtime_error("outside the guarded stretch");
      return guarded("Error testing", [&]() -> Response {
        if (seen_field == "fail") throw std::runtime_error("boom");
        return Response::json(200, {{"ok", true}});
      });
    };
    return r;
  };

  // Uploads go to a private temporary directory, so that files of tests
  // running beside this one are never counted.
  const PrivateTmpDir private_tmp;

  // Build the server by hand so routes can be added before it listens.
  const auto before = private_tmp.entries();
  quorlen::service::Service service;
  service.add_route(make_route("/api/test-upload", false));
  service.add_route(make_route("/api/test-throw", true));
  const int port = quorlen::testing::pick_free_port();
  std::thread t([&] { service.serve("127.0.0.1", port); });
  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"X-App-Token", service.APP_TOKEN}});
  // Waits for the listener: up to 100 tries, 20 ms apart, about two seconds of sleep. Any answer
  // ends the wait, a 404 included, since only a failed connection makes the result false.
  for (int i = 0; i < 100 && !client.Get("/api/none"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The bytes run 7, 38, 69 and so on; as 31 is odd, all 256 values occur before the pattern
  // repeats. Zero bytes and line breaks are therefore included, and damage to binary data would
  // show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  httplib::MultipartFormDataItems items = {
      {"file", payload, "clip.mov", "video/quicktime; charset=binary"},
      {"mode", "ok", "", ""},
  };
  auto res = client.Post("/api/test-upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(existed_during);
  // Only the owner may enter the directory (0700) or read and write the file (0600).
  EXPECT_EQ(seen_modes.first, fs::perms::owner_all);
  EXPECT_EQ(seen_modes.second, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen_content, payload);
  EXPECT_EQ(seen_size, payload.size());
  // The "; charset=binary" parameter sent with the part is dropped from the recorded type.
  EXPECT_EQ(seen_type, "video/quicktime");
  EXPECT_EQ(seen_field, "ok");
  EXPECT_EQ(seen_suffix_name, "file:clip.mov");
  // In a directory of the request's own under TMPDIR, gone with the answer.
  EXPECT_EQ(fs::path(seen_path).parent_path().parent_path(), fs::path(private_tmp.path()));
  EXPECT_EQ(seen_path.substr(seen_path.size() - 4), ".MOV");
  EXPECT_FALSE(fs::exists(seen_path));
  EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path()));

  // Item 1 is the "mode" field; "fail" makes the handler throw inside guarded. The upload must be
  // removed on this path too.
  items[1].content = "fail";
  res = client.Post("/api/test-upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"boom"})");
  EXPECT_FALSE(fs::exists(seen_path));

  // The exception leaves the handler here, so removal can't depend on the handler returning
  // normally.
  res = client.Post("/api/test-throw", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find('{'), std::string::npos);  // the generic answer, not the error body
  EXPECT_FALSE(fs::exists(seen_path));

  // A file part with an empty file name is still a file field; no multipart → no file.
  httplib::MultipartFormDataItems empty_name = {{"file", "abc", "", "application/octet-stream"}};
  res = client.Post("/api/test-upload", empty_name);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(seen_content, "abc");
  // A raw body yields no file part, so the handler's null check answers 400.
  res = client.Post("/api/test-upload", "raw", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // A form without parts reaches the handler, which answers for the missing file.
  res = client.Post("/api/test-upload", httplib::MultipartFormDataItems{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"No file provided"})");

  // stop must come before join, because the thread ends only when serve returns. Joining also ends
  // the thread's use of the local service before that is destroyed.
  service.stop();
  t.join();
  EXPECT_EQ(private_tmp.entries(), before);
}
