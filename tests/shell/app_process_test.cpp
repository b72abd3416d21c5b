// The real application started windowless (no display) as a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/app_harness.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/processes.h"
#include "support/resources.h"
#include "support/scratch_dir.h"

namespace {

using quorlen::testing::all_gone;
using quorlen::testing::ChildApp;
using quorlen::testing::files_under;
using quorlen::testing::long_recording;
using quorlen::testing::make_packaged_layout;
using quorlen::testing::page_token;
using quorlen::testing::ProcessInfo;
using quorlen::testing::RecordingBrowser;
using quorlen::testing::ScratchDir;
using quorlen::testing::shared_fixture;
using quorlen::testing::start_processing_job;
using quorlen::testing::wait_for_child;

constexpr double START_SECONDS = 90.0;  // LibTorch and the model load first
using quorlen::testing::EVENT_SECONDS;
using quorlen::testing::eventually;
using quorlen::testing::LONG_RECORDING_SECONDS;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The banner as the user sees it, byte for byte.
const std::string BANNER =
    "\n"
    "    ╔" +
    repeat("═", 36) +
    "╗\n"
    "    ║  Quorlen v1.0.0                    ║\n"
    "    ║  Audio Processing for TV Production║\n"
    "    ╚" +
    repeat("═", 36) +
    "╝\n"
    "    \n";

const std::string TEST_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><p>TOKEN=[__APP_TOKEN_PLACEHOLDER__]</p>"
    "<p>again [__APP_TOKEN_PLACEHOLDER__]</p>";

// Without a display; with `tmp`, that directory (made here) as TMPDIR.
ChildApp::Options windowless(const std::string& exe, const RecordingBrowser& browser, const std::string& tmp = "") {
  ChildApp::Options o;
  o.executable = exe;
  o.set_env = browser.environment();
  if (!tmp.empty()) {
    std::filesystem::create_directories(tmp);
    o.set_env["TMPDIR"] = tmp;
  }
  return o;
}

// A packaged copy of the application with its page and model, started
// windowless with a TMPDIR of its own.
struct PackagedRun {
  ScratchDir dir;
  RecordingBrowser browser{dir / "browser"};
  quorlen::testing::PackagedLayout layout = make_packaged_layout(dir / "app", true, true, TEST_PAGE);
  std::string tmp = dir / "tmp";
  ChildApp app{windowless(layout.executable, browser, tmp)};
};

std::string swap_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void expect_forbidden(const httplib::Result& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false), (nlohmann::json{{"error", "Forbidden"}})) << r->body;
}

TEST(WindowlessApp, StartsServesGuardsAndStopsOnInterrupt) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = make_packaged_layout(dir / "app", true, true, TEST_PAGE);
  ChildApp app(windowless(layout.executable, browser));
  const auto port = app.wait_for_port(START_SECONDS);
  ASSERT_TRUE(port) << app.output();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  ASSERT_TRUE(app.wait_for("Press Ctrl+C to stop\n\n", EVENT_SECONDS)) << app.output();

  // A second start, from the source tree (a development run), once the first
  // one listens: it must pass over the taken port. (Two starts in the same
  // instant may both choose one port; the loser then reports that its server
  // did not start.)
  RecordingBrowser browser_b(dir / "browser-b");
  ChildApp dev(windowless(quorlen::testing::build_dir() + "/quorlen", browser_b));

  // Console: exact banner first, then the lines in their order.
  const std::string out = app.output();
  ASSERT_EQ(out.substr(0, BANNER.size()), BANNER);
  std::size_t pos = BANNER.size();
  for (const std::string& line :
       {"📁 Web directory: " + layout.web + "\n", std::string("⚠️  Native window unavailable ("),
        std::string("… Проверка ffmpeg…\n"), std::string("… Загрузка AI-моделей…\n"),
        std::string("… Запуск сервера…\n"), "✅ Server started: " + url + "\n",
        std::string("Press Ctrl+C to stop\n\n")}) {
    SCOPED_TRACE(line);
    const std::size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << out;
    pos = at + line.size();
  }
  EXPECT_EQ(out.find("❌"), std::string::npos) << out;

  // The default browser was pointed at the service URL.
  eventually([&] { return !browser.opened().empty(); }, EVENT_SECONDS);
  EXPECT_EQ(browser.opened(), std::vector<std::string>{url});

  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);

  // The page with the token written in, everywhere it stands.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string token = page_token(page->body);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << page->body;
  EXPECT_EQ(page->body,
            "<!doctype html><meta charset=\"utf-8\"><p>TOKEN=[" + token + "]</p><p>again [" + token + "]</p>");

  // The token guard.
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no header", "POST", "/api/select-folder", {}, 403},
      {"no header, unknown path", "GET", "/api/nope", {}, 403},
      {"no header, job status", "GET", "/api/jobs/abc/status", {}, 403},
      {"token in other letter case", "POST", "/api/select-folder", {{"X-App-Token", swap_case(token)}}, 403},
      {"token with a character more", "POST", "/api/select-folder", {{"X-App-Token", token + "A"}}, 403},
      {"empty token", "POST", "/api/select-folder", {{"X-App-Token", ""}}, 403},
      {"unknown path with token", "GET", "/api/nope", {{"X-App-Token", token}}, 404},
      {"wrong method with token", "GET", "/api/select-folder", {{"X-App-Token", token}}, 405},
      {"lower-case header name", "POST", "/api/select-folder", {{"x-app-token", token}}, 200},
      {"/api itself is not guarded", "GET", "/api", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.method == "GET" ? client.Get(c.path.c_str(), c.headers)
                               : client.Post(c.path.c_str(), c.headers, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) expect_forbidden(r);
  }

  // Only this machine's own names are served.
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"evil.example:" + std::to_string(*port), 403},
                                                {"127.0.0.1:" + std::to_string(*port + 1), 403},
                                                {"localhost:" + std::to_string(*port), 200}}) {
    SCOPED_TRACE(host);
    auto r = client.Get("/", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    if (status == 403) expect_forbidden(r);
  }

  // The development run: the source tree's web directory, another token.
  const auto dev_port = dev.wait_for_port(START_SECONDS);
  ASSERT_TRUE(dev_port) << dev.output();
  EXPECT_NE(*dev_port, *port);
  EXPECT_NE(dev.output().find("📁 Web directory: " + quorlen::testing::source_dir() + "/web\n"), std::string::npos)
      << dev.output();
  const std::string source_page = quorlen::testing::read_file_bytes(quorlen::testing::source_dir() + "/web/index.html");
  const std::size_t placeholder = source_page.find("__APP_TOKEN_PLACEHOLDER__");
  if (placeholder != std::string::npos) {
    httplib::Client dev_client("127.0.0.1", *dev_port);
    auto dev_page = dev_client.Get("/");
    ASSERT_TRUE(dev_page);
    ASSERT_EQ(dev_page->status, 200);
    ASSERT_EQ(dev_page->body.substr(0, placeholder), source_page.substr(0, placeholder));
    const std::string dev_token = dev_page->body.substr(placeholder, 43);
    EXPECT_TRUE(std::regex_match(dev_token, std::regex("[A-Za-z0-9_-]{43}"))) << dev_token;
    EXPECT_NE(dev_token, token);
    EXPECT_EQ(dev_page->body.find("__APP_TOKEN_PLACEHOLDER__"), std::string::npos);
  }

  // Ctrl+C: two empty lines, the farewell, exit status 0.
  app.interrupt();
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0);
  const std::string final_out = app.output();
  EXPECT_EQ(final_out.substr(final_out.size() - std::string("\n\n👋 Shutting down...\n").size()),
            "\n\n👋 Shutting down...\n")
      << final_out;
  dev.interrupt();
  EXPECT_EQ(dev.wait_exit(EVENT_SECONDS), 0);
}

TEST(WindowlessApp, MissingWebDirectoryEndsWithStatusOne) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = make_packaged_layout(dir / "app", false, true);
  ChildApp app(windowless(layout.executable, browser));
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 1);
  EXPECT_EQ(app.output(), BANNER + "❌ Error: Web directory not found at " + dir / "app/web" + "\n");
}

// Keeps 127.0.0.1:8888..8897 unbindable for as long as the object lives:
// each port is bound here, or, while another program holds it, grabbed by a
// background thread the moment that program lets it go.
class ServicePortsHeld {
 public:
  ServicePortsHeld() {
    grab();
    thread_ = std::thread([this] {
      while (!stop_) {
        grab();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~ServicePortsHeld() {
    stop_ = true;
    thread_.join();
    for (auto& [port, fd] : held_) ::close(fd);
  }

 private:
  void grab() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int port = 8888; port <= 8897; ++port) {
      if (held_.count(port)) continue;
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Lets the holder bind over connections of earlier runs that linger
      // in TIME_WAIT; listening keeps the application's own test bind from
      // taking the port.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
        held_[port] = fd;
      } else {
        ::close(fd);  // another program has it for now
      }
    }
  }

  std::mutex mutex_;
  std::map<int, int> held_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A start that fails without a window has nothing to wait for: it ends with
// status 1 at once, and leaves no temporary file behind.
TEST(WindowlessApp, AllTenPortsTakenEndsWithStatusOne) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = make_packaged_layout(dir / "app", true, true, TEST_PAGE);
  ServicePortsHeld ports;
  ChildApp app(windowless(layout.executable, browser, dir / "tmp"));
  ASSERT_TRUE(app.wait_for("❌ Не удалось найти свободный порт\n", START_SECONDS)) << app.output();
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 1) << app.output();
  EXPECT_NE(app.output().find("… Запуск сервера…\n❌ Не удалось найти свободный порт\n"), std::string::npos);
  EXPECT_EQ(app.output().find("✅"), std::string::npos);
  EXPECT_EQ(app.output().find("👋"), std::string::npos);
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// A missing model folder, or one without a readable speech model, ends the
// start before the server, with the reason and status 1.
TEST(WindowlessApp, MissingModelDirectoryIsAStartupError) {
  struct Case {
    const char* name;
    bool folder;             // models/silero-vad exists
    const char* model_file;  // written into it as silero_vad.jit; null: no file
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no model folder", false, nullptr, "the directory does not exist"},
      {"no model file", true, nullptr, "silero_vad.jit not found"},
      {"not an archive", true, "this is no TorchScript archive\n", "not a readable zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RecordingBrowser browser(dir / "browser");
    const auto layout = make_packaged_layout(dir / "app", true, false, TEST_PAGE);
    if (c.folder) std::filesystem::create_directories(layout.models + "/silero-vad");
    if (c.model_file) quorlen::testing::write_file_bytes(layout.models + "/silero-vad/silero_vad.jit", c.model_file);
    ChildApp app(windowless(layout.executable, browser, dir / "tmp"));
    ASSERT_TRUE(app.wait_for("❌ Ошибка запуска: ", START_SECONDS)) << app.output();
    EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 1) << app.output();
    const std::string out = app.output();
    const std::regex re("… Загрузка AI-моделей…\n❌ Startup error: ([^\n]+)\n❌ Ошибка запуска: ([^\n]+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, re)) << out;
    EXPECT_EQ(m[1].str(), m[2].str());
    EXPECT_NE(m[1].str().find(layout.models + "/silero-vad"), std::string::npos) << m[1].str();
    EXPECT_NE(m[1].str().find(c.reason), std::string::npos) << m[1].str();
    EXPECT_EQ(out.find("… Запуск сервера…"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

// Whether the process has LibTorch (or the model runtime built on it) mapped.
bool libtorch_loaded(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libtorch") != std::string::npos || line.find("/libc10") != std::string::npos ||
        line.find("/libquorlen_models") != std::string::npos)
      return true;
  return false;
}

// A packaged application with both models: the source tree's speech model
// and the tiny separation model as models/htdemucs/htdemucs.th.
quorlen::testing::PackagedLayout layout_with_isolation_model(const std::string& dir) {
  auto layout = make_packaged_layout(dir, true, true, TEST_PAGE);
  std::filesystem::create_directories(layout.models + "/htdemucs");
  std::filesystem::create_symlink(shared_fixture("htdemucs/tiny.th"), layout.models + "/htdemucs/htdemucs.th");
  return layout;
}

// Starts an isolation job of the 3 s mix; answers its id, or nothing.
std::optional<std::string> start_isolation(httplib::Client& client, const std::string& token) {
  httplib::MultipartFormDataItems items{
      {"file", quorlen::testing::read_file_bytes(shared_fixture("htdemucs/mix_3s.wav")), "mix.wav", "audio/wav"}};
  auto started = client.Post("/api/isolate-voice/start", {{"X-App-Token", token}}, items);
  if (!started || started->status != 202) return std::nullopt;
  return nlohmann::json::parse(started->body).value("job_id", "");
}

nlohmann::json job_status(httplib::Client& client, const std::string& token, const std::string& job_id) {
  auto status = client.Get(("/api/jobs/" + job_id + "/status").c_str(), {{"X-App-Token", token}});
  return status && status->status == 200 ? nlohmann::json::parse(status->body) : nlohmann::json::object();
}

// The server answers, and speech detection works, before LibTorch is
// loaded; the first isolations load it, the one that comes while another
// loads it waits for that load, and both show the loading stage.
TEST(WindowlessApp, ServesWithoutLibTorchUntilAnIsolationNeedsIt) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = layout_with_isolation_model(dir / "app");
  ChildApp app(windowless(layout.executable, browser));
  const auto port = app.wait_for_port(START_SECONDS);
  ASSERT_TRUE(port) << app.output();
  EXPECT_FALSE(libtorch_loaded(app.pid()));

  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(60);
  client.set_write_timeout(60);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  const std::string token = page_token(page->body);
  httplib::MultipartFormDataItems voice{
      {"file", quorlen::testing::read_file_bytes(shared_fixture("vad/speech16k.wav")), "voice.wav", "audio/wav"}};
  auto analysed = client.Post("/api/analyze-voice", {{"X-App-Token", token}}, voice);
  ASSERT_TRUE(analysed);
  ASSERT_EQ(analysed->status, 200) << analysed->body;
  EXPECT_TRUE(nlohmann::json::parse(analysed->body).contains("nr_amount")) << analysed->body;
  EXPECT_FALSE(libtorch_loaded(app.pid()));

  const std::optional<std::string> first = start_isolation(client, token);
  const std::optional<std::string> second = start_isolation(client, token);
  ASSERT_TRUE(first && second);
  std::map<std::string, std::vector<std::string>> stages;
  std::map<std::string, nlohmann::json> last;
  for (int i = 0; i < 6000; ++i) {
    bool running = false;
    for (const std::string& id : {*first, *second}) {
      last[id] = job_status(client, token, id);
      const std::string stage = last[id].value("stage", "");
      if (stages[id].empty() || stages[id].back() != stage) stages[id].push_back(stage);
      running = running || last[id].value("status", "") == "running";
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& id : {*first, *second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(last[id].value("status", ""), "done") << last[id].dump() << "\n" << app.output();
    EXPECT_NE(std::find(stages[id].begin(), stages[id].end(), "Загрузка модели…"), stages[id].end())
        << ::testing::PrintToString(stages[id]);
  }
  EXPECT_TRUE(libtorch_loaded(app.pid()));
  app.interrupt();
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0);
}

TEST(WindowlessApp, MissingStandardStreamsAreReplacedByDevNull) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = make_packaged_layout(dir / "app", true, true, TEST_PAGE);
  auto options = windowless(layout.executable, browser);
  options.close_standard_streams = true;
  ChildApp app(options);
  const std::string fd_dir = "/proc/" + std::to_string(app.pid()) + "/fd/";
  std::string out_target, err_target;
  eventually(
      [&] {
        std::error_code ec1, ec2;
        out_target = std::filesystem::read_symlink(fd_dir + "1", ec1).string();
        err_target = std::filesystem::read_symlink(fd_dir + "2", ec2).string();
        return out_target == "/dev/null" && err_target == "/dev/null";
      },
      EVENT_SECONDS);
  EXPECT_EQ(out_target, "/dev/null");
  EXPECT_EQ(err_target, "/dev/null");
  // It prints its way through start-up and keeps serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(app.running());
  app.interrupt();
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0);
}

// A stop while the job works in process (no child to kill) cancels that
// work: the job ends as cancelled, and nothing is left behind.
TEST(WindowlessApp, StopDuringInProcessWorkCancelsTheJob) {
  PackagedRun run;
  ChildApp& app = run.app;
  const std::string& tmp = run.tmp;
  const auto port = app.wait_for_port(START_SECONDS);
  ASSERT_TRUE(port) << app.output();
  std::string token, job_id;
  ASSERT_EQ(start_processing_job(*port, long_recording(LONG_RECORDING_SECONDS), &token, &job_id), "202");

  httplib::Client client("127.0.0.1", *port);
  std::string stage;
  for (int i = 0; i < 3000 && stage != "Определение речи (VAD)…"; ++i) {
    auto status = client.Get(("/api/jobs/" + job_id + "/status").c_str(), {{"X-App-Token", token}});
    ASSERT_TRUE(status);
    stage = nlohmann::json::parse(status->body).value("stage", "");
    if (stage != "Определение речи (VAD)…") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stage, "Определение речи (VAD)…");
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0);
  EXPECT_NE(app.output().find("Отменено\n"), std::string::npos) << app.output();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

struct StopCase {
  const char* name;
  int signal;
  bool orderly;  // the application can act on it (SIGKILL it cannot)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringAJob : public ::testing::TestWithParam<StopCase> {};

// A stop signal while the processing chain's ffmpeg runs: the child is gone
// with the application; after an orderly stop no temporary file or directory
// (the job's, a stored upload's) is left either.
TEST_P(StopDuringAJob, LeavesNoChildAndNoTemporaryFile) {
  const StopCase& c = GetParam();
  PackagedRun run;
  ChildApp& app = run.app;
  const std::string& tmp = run.tmp;
  const auto port = app.wait_for_port(START_SECONDS);
  ASSERT_TRUE(port) << app.output();

  std::string token;
  const std::string started = start_processing_job(*port, long_recording(LONG_RECORDING_SECONDS), &token);
  ASSERT_EQ(started, "202") << started;
  // An upload kept for later requests goes with the stop too.
  httplib::Client client("127.0.0.1", *port);
  auto stored = client.Post("/api/files", {{"X-App-Token", token}},
                            httplib::MultipartFormDataItems{{"file", long_recording(1), "take.wav", "audio/wav"}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201) << stored->body;
  // The browser, which outlives the application, was given the temporary
  // directory the application was started with.
  eventually([&] { return !run.browser.tmpdirs().empty(); }, EVENT_SECONDS);
  EXPECT_EQ(run.browser.tmpdirs(), std::vector<std::string>{tmp});

  const std::vector<ProcessInfo> children = wait_for_child(app.pid(), "ffmpeg", 240.0);
  ASSERT_FALSE(children.empty()) << app.output();
  EXPECT_FALSE(files_under(tmp).empty());  // the job's files, for now

  app.send_signal(c.signal);
  const std::optional<int> status = app.wait_exit(EVENT_SECONDS);
  EXPECT_FALSE(app.running());
  EXPECT_TRUE(all_gone(children, EVENT_SECONDS));
  if (c.orderly) {
    EXPECT_EQ(status, 0);
    EXPECT_NE(app.output().find("\n\n👋 Shutting down...\n"), std::string::npos) << app.output();
    const auto left = files_under(tmp);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringAJob,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM, true}, StopCase{"SIGINT", SIGINT, true},
                                           StopCase{"SIGHUP", SIGHUP, true}, StopCase{"SIGKILL", SIGKILL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class StopWhileLibTorchLoads : public ::testing::TestWithParam<StopCase> {};

// A stop signal while the first isolation loads LibTorch: the process ends
// in order all the same, with nothing left behind.
TEST_P(StopWhileLibTorchLoads, EndsInOrderWithNothingLeft) {
  const StopCase& c = GetParam();
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  const auto layout = layout_with_isolation_model(dir / "app");
  const std::string tmp = dir / "tmp";
  ChildApp app(windowless(layout.executable, browser, tmp));
  const auto port = app.wait_for_port(START_SECONDS);
  ASSERT_TRUE(port) << app.output();
  httplib::Client client("127.0.0.1", *port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  const std::string token = page_token(page->body);
  const std::optional<std::string> job = start_isolation(client, token);
  ASSERT_TRUE(job);
  std::string stage;
  for (int i = 0; i < 3000 && stage != "Загрузка модели…"; ++i) {
    stage = job_status(client, token, *job).value("stage", "");
    if (stage != "Загрузка модели…") std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(stage, "Загрузка модели…");
  const std::vector<ProcessInfo> children = quorlen::testing::child_processes(app.pid());

  app.send_signal(c.signal);
  EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0);
  EXPECT_TRUE(all_gone(children, EVENT_SECONDS));
  EXPECT_NE(app.output().find("\n\n👋 Shutting down...\n"), std::string::npos) << app.output();
  const auto left = files_under(tmp);
  EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileLibTorchLoads,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM, true}, StopCase{"SIGINT", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
