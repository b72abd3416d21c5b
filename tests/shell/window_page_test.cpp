// The application's own page in the real window under X, with the real
// service started in this process by the start-up routine: the window asks
// before a result that was not saved is lost, and the queue's results go
// into one chosen folder. Only the dialogs' user is a test double.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "service/service.h"
#include "shell/startup.h"
#include "shell/window.h"
#include "support/app_harness.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/page_script.h"
#include "support/scratch_dir.h"
#include "window_harness.h"

namespace {

using namespace quorlen::testing;
using quorlen::shell::AppWindow;
using quorlen::testing::run_in_page;
using quorlen::testing::spin_until;

const std::string LOADING_PAGE = quorlen::testing::source_dir() + "/web/loading.html";
// A speech recording of the shared fixtures, 14 s of 16 kHz mono.
const std::string SPEECH = quorlen::testing::shared_dir() + "/fixtures/vad/speech16k.wav";

// Start-up's view of the window: only the page's address is kept.
class AddressRecorder : public quorlen::shell::Toolkit {
 public:
  void run_script(const std::string&) override {}
  void show_service_page(const std::string& url) override { url_ = url; }
  std::string url_;
};

// The service of this process, started once, as the application starts
// it; it lives until the process ends. Empty when start-up failed.
const std::string& service_url() {
  static const std::string url = [] {
    auto* service = new quorlen::service::Service();
    AddressRecorder recorder;
    return quorlen::shell::run_startup(*service, &recorder) ? recorder.url_ : std::string();
  }();
  return url;
}

// The real page of the service in a window whose dialogs `host` answers.
class PageInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& url = service_url();
    ASSERT_FALSE(url.empty());
    window.show_service_page(url);
    ASSERT_TRUE(wait_loaded(window, url + "/", EVENT_SECONDS));
    // With nothing remembered the page starts on its first preset, EBU R128.
    page("localStorage.removeItem('quorlen.lastSettings'); location.reload(); return true;");
    ASSERT_TRUE(wait_loaded(window, url + "/", EVENT_SECONDS));
    ASSERT_EQ(page("return typeof window.quorlenBridge.saveToFolder;"), "\"function\"");
  }

  WebKitWebView* view() { return window.web_view(); }
  std::string page(const std::string& body, double seconds = 30.0) { return run_in_page(view(), body, seconds); }

  // Drops recordings of SPEECH under `names` onto the page, as the desktop
  // does with files dragged from a folder.
  void drop(const std::vector<std::string>& names) {
    const std::string bytes = quorlen::testing::read_file_bytes(SPEECH);
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    const std::string b64 = nlohmann::json(std::string(text)).dump();
    g_free(text);
    EXPECT_EQ(page(
                  "const bytes = Uint8Array.from(atob(" + b64 +
                  "), (c) => c.charCodeAt(0));"
                  "const files = new DataTransfer();"
                  "for (const name of " +
                  nlohmann::json(names).dump() +
                  ")"
                  "  files.items.add(new File([bytes], name, {type: 'audio/wav'}));"
                  "window.dispatchEvent(new DragEvent('drop', {dataTransfer: files, bubbles: true, cancelable: true}));"
                  "return files.files.length;"),
              std::to_string(names.size()));
  }

  // Asks the window to close as its close button does; true when it closed.
  bool close_window(double seconds = EVENT_SECONDS) {
    gtk_window_close(window.gtk_window());
    return spin_until([&] { return !window.is_open(); }, seconds);
  }
  // Asks the window to close while the page keeps a result, and waits for
  // the page's question to be answered (by the next of host.discard_answers,
  // "keep" where the test means it); true when the window then stays open.
  bool close_is_refused() {
    const int answered = *host.answered;
    gtk_window_close(window.gtk_window());
    if (!spin_until([&] { return *host.answered > answered; }, EVENT_SECONDS)) return false;
    return !spin_until([&] { return !window.is_open(); }, 1.5);
  }

  AppWindow window{LOADING_PAGE};
  AnsweringHost& host = install_answering_host(window);
};

// The service page's own background is the one the window shows before any
// page has painted, so that passing from one to the other does not flicker.
TEST_F(PageInWindow, PageBackgroundIsTheWindowsBackground) {
  GdkRGBA expected;
  ASSERT_TRUE(gdk_rgba_parse(&expected, quorlen::shell::WINDOW_BACKGROUND));
  const auto channel = [](double v) { return std::to_string(std::lround(v * 255)); };
  EXPECT_EQ(page("return getComputedStyle(document.documentElement).backgroundColor;"),
            "\"rgb(" + channel(expected.red) + ", " + channel(expected.green) + ", " + channel(expected.blue) + ")\"");
}

TEST_F(PageInWindow, ClosingWithAnUnsavedResultAsksFirst) {
  drop({"interview.wav"});
  ASSERT_TRUE(
      spin_until([&] { return page("return document.getElementById('editor').dataset.opened || '';") == "\"1\""; },
                 EVENT_SECONDS));
  ASSERT_EQ(page("document.getElementById('processBtn').click(); return true;"), "true");
  ASSERT_TRUE(
      spin_until([&] { return page("return document.getElementById('runPanel').dataset.runs || '';") == "\"1\""; },
                 120.0));
  ASSERT_EQ(page("return document.querySelectorAll('#steps li.failed').length;"), "0");

  const std::string result_shown =
      "const r = document.getElementById('result'); return !r.hidden && r.offsetHeight > 0;";
  ASSERT_EQ(page(result_shown), "true");

  // Kept: the page stays with its result. Given up: the window closes.
  host.discard_answers = {false, false, true};
  page("location.reload(); return true;");
  ASSERT_TRUE(spin_until([&] { return *host.answered == 1; }, EVENT_SECONDS));
  EXPECT_EQ(host.questions.back(), quorlen::shell::LEAVE_QUESTION.text);
  EXPECT_TRUE(close_is_refused());
  ASSERT_EQ(host.questions.size(), 2u);
  EXPECT_EQ(host.questions.back(), quorlen::shell::CLOSE_QUESTION.text);
  EXPECT_EQ(page(result_shown), "true");
  EXPECT_TRUE(close_window());
  EXPECT_EQ(host.questions.size(), 3u);
  EXPECT_EQ(host.dialogs, 0);
}

TEST_F(PageInWindow, QueueSavesEveryClipIntoOneChosenFolderWithoutReplacingAFile) {
  ScratchDir dir;
  const std::string folder = dir / "air";
  std::filesystem::create_directories(folder);
  drop({"Первый.wav", "second.wav", "third.wav"});
  const std::string states =
      "return [...document.querySelectorAll('#queueTable tbody tr')].map((r) => r.dataset.status);";
  ASSERT_TRUE(spin_until([&] { return page(states) == "[\"done\",\"done\",\"done\"]"; }, 240.0)) << page(states);
  // The second clip's name is taken in the folder already.
  write_file_bytes(folder + "/second_R128.wav", "keep");

  // Results not saved yet keep the window open when the user says so.
  host.discard_answers = {false};
  EXPECT_TRUE(close_is_refused());
  EXPECT_EQ(host.questions.size(), 1u);

  host.answer = {folder};
  ASSERT_EQ(page("document.getElementById('queueSaveAllBtn').click(); return true;"), "true");
  const std::string saved = "return document.querySelectorAll('#queueTable tbody tr[data-saved=true]').length;";
  ASSERT_TRUE(spin_until([&] { return page(saved) == "3"; }, 60.0)) << page(saved);
  EXPECT_EQ(host.dialogs, 1);  // one folder dialog, no save dialog per clip

  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(folder)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Nothing else: no part file left.
  EXPECT_EQ(entries,
            (std::vector<std::string>{"second_R128.wav", "second_R128_2.wav", "third_R128.wav", "Первый_R128.wav"}));
  EXPECT_EQ(quorlen::testing::read_file_bytes(folder + "/second_R128.wav"), "keep");
  // Each file holds the clip's processed recording, whole.
  for (const char* name : {"Первый_R128.wav", "second_R128_2.wav", "third_R128.wav"}) {
    SCOPED_TRACE(name);
    const std::string bytes = quorlen::testing::read_file_bytes(folder + "/" + std::string(name));
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    uint32_t riff_size = 0;
    for (int i = 3; i >= 0; --i) riff_size = (riff_size << 8) | static_cast<uint8_t>(bytes[4 + i]);
    EXPECT_EQ(riff_size + 8u, bytes.size());
  }

  // Everything saved: the window closes without a question.
  EXPECT_TRUE(close_window());
  EXPECT_EQ(host.questions.size(), 1u);
}

}  // namespace
