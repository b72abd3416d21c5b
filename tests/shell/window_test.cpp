// The window under a real X server (Xvfb started here when there is no
// DISPLAY): the window itself, the loading page reached from other threads,
// the bridge as the page sees it, and the real executable with a display.
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "engine/base/home_directory.h"
#include "support/app_harness.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/page_script.h"
#include "support/scratch_dir.h"
#include "window_harness.h"

// Xlib last: its macros (None, Bool, Status) must not meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using quorlen::testing::run_in_page;
using quorlen::testing::spin_until;

using namespace quorlen::testing;
using quorlen::shell::AppWindow;

// Starts Xvfb on a display it picks itself when none is given, and the
// recording browser for everything in this process.
class DisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDir>();
    browser_ = std::make_unique<RecordingBrowser>(scratch_->path() + "/browser");
    for (const auto& [k, v] : browser_->environment()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      xvfb_ = ::fork();
      if (xvfb_ == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(fds[1]);
      std::string number;
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      ::close(fds[0]);
      ASSERT_FALSE(number.empty()) << "Xvfb did not start";
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ASSERT_EQ(quorlen::shell::init_toolkit(), std::nullopt);
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      int status;
      ::waitpid(xvfb_, &status, 0);
    }
  }
  static RecordingBrowser& browser() { return *browser_; }

 private:
  pid_t xvfb_ = -1;
  std::unique_ptr<ScratchDir> scratch_;
  static inline std::unique_ptr<RecordingBrowser> browser_;
};

[[maybe_unused]] testing::Environment* const display_env = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

const std::string LOADING_PAGE = quorlen::testing::source_dir() + "/web/loading.html";

TEST(Window, SizesTitleAndLoadingPageReachedFromAnotherThread) {
  AppWindow window(LOADING_PAGE);
  ASSERT_TRUE(wait_loaded(window, "/web/loading.html"));
  GtkWindow* gw = window.gtk_window();
  EXPECT_STREQ(gtk_window_get_title(gw), "Quorlen");
  int w = 0, h = 0;
  gtk_window_get_default_size(gw, &w, &h);
  EXPECT_EQ(w, 660);
  EXPECT_EQ(h, 940);
  gtk_widget_get_size_request(GTK_WIDGET(gw), &w, &h);
  EXPECT_EQ(w, 620);
  EXPECT_EQ(h, 700);
  EXPECT_TRUE(gtk_window_get_resizable(gw));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gw)); }, EVENT_SECONDS));

  // Start-up's thread runs once the window is visible and reports through
  // the toolkit; the texts reach the page unchanged.
  std::atomic<bool> ran{false};
  window.run_when_visible([&] {
    quorlen::shell::set_loading_status(&window, "Загрузка AI-моделей… it's C:\\models");
    ran = true;
  });
  ASSERT_TRUE(spin_until([&] { return ran.load(); }, EVENT_SECONDS));
  std::string status;
  ASSERT_TRUE(spin_until(
      [&] {
        status = run_in_page(window.web_view(), "return document.getElementById('status').textContent;");
        return status != "\"Запуск…\"";
      },
      EVENT_SECONDS));
  EXPECT_EQ(status, "\"Загрузка AI-моделей… it's C:\\\\models\"");
  std::thread([&] { quorlen::shell::set_loading_error(&window, "Ошибка запуска: 'x'"); }).join();
  std::string error;
  ASSERT_TRUE(spin_until(
      [&] {
        error = run_in_page(window.web_view(), "return document.getElementById('error').textContent;");
        return error != "\"\"";
      },
      EVENT_SECONDS));
  EXPECT_EQ(error, "\"Ошибка запуска: 'x'\"");
  EXPECT_EQ(run_in_page(window.web_view(), "return document.body.classList.contains('failed');"), "true");
}

// The window's pixels as the X server holds them: (red, green, blue) of
// every `step`-th pixel of every `step`-th row.
std::vector<std::array<int, 3>> window_pixels(GtkWindow* window, int step) {
  std::vector<std::array<int, 3>> pixels;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return pixels;
  const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> shot(gdk_pixbuf_get_from_window(gdk, 0, 0, width, height),
                                                             g_object_unref);
  if (!shot) return pixels;
  const guchar* data = gdk_pixbuf_get_pixels(shot.get());
  const int stride = gdk_pixbuf_get_rowstride(shot.get()), channels = gdk_pixbuf_get_n_channels(shot.get());
  for (int y = 0; y < height; y += step)
    for (int x = 0; x < width; x += step) {
      const guchar* p = data + y * stride + x * channels;
      pixels.push_back({p[0], p[1], p[2]});
    }
  return pixels;
}

// Until its first page has painted, the window shows the pages' own dark
// background, not a white sheet. The page here waits in its head for a
// script that a loopback server holds back until the pixels are taken; then
// it is the real loading page, whose background the window's must equal.
TEST(Window, ShowsThePagesBackgroundBeforeTheFirstPaint) {
  // Answers /held.js once `release` is set; stops with the test, released.
  struct HeldScript {
    std::atomic<bool> release{false};
    httplib::Server server;
    std::thread serving;
    int port = 0;
    HeldScript() {
      server.Get("/held.js", [this](const httplib::Request&, httplib::Response& res) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("", "text/javascript");
      });
      port = server.bind_to_any_port("127.0.0.1");
      serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~HeldScript() {
      release = true;
      server.stop();
      serving.join();
    }
  } held;
  ASSERT_GT(held.port, 0);

  ScratchDir dir;
  std::string page = quorlen::testing::read_file_bytes(LOADING_PAGE);
  page.insert(page.find("<head>") + 6,
              "<script src=\"http://127.0.0.1:" + std::to_string(held.port) + "/held.js\"></script>");
  write_file_bytes(dir / "loading.html", page);
  AppWindow window(dir / "loading.html");
  GtkWindow* gw = window.gtk_window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gw)); }, EVENT_SECONDS));
  spin_until([] { return false; }, 1.0);  // all that the window draws by itself

  GdkRGBA expected;
  ASSERT_TRUE(gdk_rgba_parse(&expected, quorlen::shell::WINDOW_BACKGROUND));
  const std::array<int, 3> background{static_cast<int>(std::lround(expected.red * 255)),
                                      static_cast<int>(std::lround(expected.green * 255)),
                                      static_cast<int>(std::lround(expected.blue * 255))};
  const auto is_background = [&](const std::array<int, 3>& p) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(p[i] - background[i]) > 1) return false;
    return true;
  };
  const auto text = [](const std::array<int, 3>& p) {
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  const auto before = window_pixels(gw, 16);
  ASSERT_FALSE(before.empty());
  const auto other = std::find_if_not(before.begin(), before.end(), is_background);
  EXPECT_EQ(other, before.end()) << text(*other) << " at sample " << other - before.begin();

  // The loading page paints its panel in the middle, and around it the
  // same colour as before.
  held.release = true;
  ASSERT_TRUE(wait_loaded(window, "loading.html"));
  std::vector<std::array<int, 3>> after;
  const std::size_t middle = before.size() / 2;
  ASSERT_TRUE(spin_until(
      [&] {
        after = window_pixels(gw, 16);
        return after.size() == before.size() && !is_background(after[middle]);
      },
      EVENT_SECONDS));
  EXPECT_TRUE(is_background(after.front())) << text(after.front());
  EXPECT_TRUE(is_background(after.back())) << text(after.back());
}

TEST(Window, PageWithoutReportFunctionsIsLeftAlone) {
  ScratchDir dir;
  write_file_bytes(dir / "loading.html", "<!doctype html><title>bare</title><p id=p>bare</p>");
  AppWindow window(dir / "loading.html");
  ASSERT_TRUE(wait_loaded(window, "loading.html"));
  quorlen::shell::set_loading_status(&window, "Проверка ffmpeg…");
  quorlen::shell::set_loading_error(&window, "Не удалось найти свободный порт");
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(run_in_page(window.web_view(), "return document.getElementById('p').textContent;"), "\"bare\"");
  // A missing loading page is no error either: the window stays usable.
  AppWindow missing(dir / "nowhere.html");
  spin_until([] { return false; }, 0.5);
  EXPECT_TRUE(missing.is_open());
}

// A page whose script no longer returns cannot be asked whether it may go:
// the window closes all the same.
TEST(Window, AHungPageDoesNotHoldTheWindowOpen) {
  AppWindow window(LOADING_PAGE);
  ASSERT_TRUE(wait_loaded(window, "/web/loading.html"));
  EXPECT_EQ(run_in_page(window.web_view(), "setTimeout(() => { for (;;) {} }, 200); return true;"), "true");
  spin_until([] { return false; }, 0.5);
  const auto start = std::chrono::steady_clock::now();
  while (window.is_open() && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(EVENT_SECONDS)) {
    gtk_window_close(window.gtk_window());
    spin_until([&] { return !window.is_open(); }, 1.0);
  }
  EXPECT_FALSE(window.is_open());
}

// A script that answers only after the helper has given up on it: its late
// answer stays its own and never becomes the answer of the next script.
TEST(Window, AScriptAnsweringAfterItsTimeOutLeavesTheNextOneAlone) {
  AppWindow window(LOADING_PAGE);
  ASSERT_TRUE(wait_loaded(window, "/web/loading.html"));
  EXPECT_EQ(run_in_page(window.web_view(), "await new Promise((r) => setTimeout(r, 400)); return 'late';", 0.05),
            "timeout");
  EXPECT_EQ(run_in_page(window.web_view(), "await new Promise((r) => setTimeout(r, 1500)); return 'next';"),
            "\"next\"");
  // and once both have answered, the page still runs script as before
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(run_in_page(window.web_view(), "return 1 + 1;"), "2");
}

// The window's own question, as GTK shows it: a modal dialog on the window
// whose buttons keep the page or give it up.
TEST(Window, CloseQuestionIsAModalDialogOnTheWindow) {
  ScratchDir dir;
  write_file_bytes(dir / "keep.html",
                   "<!doctype html><script>addEventListener('beforeunload', (e) => e.preventDefault());</script>");
  AppWindow window(dir / "keep.html");
  ASSERT_TRUE(wait_loaded(window, "keep.html"));
  // (a script run from here counts as the user's doing, which WebKit wants
  // before a page may keep the user)
  ASSERT_EQ(run_in_page(window.web_view(), "return document.readyState;"), "\"complete\"");
  const auto question = [] {
    GtkDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        found = GTK_DIALOG(item->data);
    g_list_free(toplevels);
    return found;
  };
  for (const GtkResponseType answer : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    SCOPED_TRACE(answer);
    gtk_window_close(window.gtk_window());
    ASSERT_TRUE(spin_until([&] { return question() != nullptr; }, EVENT_SECONDS));
    GtkDialog* dialog = question();
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, quorlen::shell::CLOSE_QUESTION.text.c_str());
    g_free(text);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window.gtk_window());
    GtkWidget* keep = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
    GtkWidget* discard = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(keep && discard);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(keep)), "Отмена");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(discard)), quorlen::shell::CLOSE_QUESTION.discard_label.c_str());
    gtk_button_clicked(GTK_BUTTON(answer == GTK_RESPONSE_CANCEL ? keep : discard));
    // Kept: the window stays (and can be asked again). Given up: it closes.
    if (answer == GTK_RESPONSE_ACCEPT) {
      EXPECT_TRUE(spin_until([&] { return !window.is_open(); }, EVENT_SECONDS));
    } else {
      EXPECT_FALSE(spin_until([&] { return !window.is_open(); }, 1.5));
    }
    EXPECT_EQ(question(), nullptr);
  }
}

// A window on the loading page, its file dialogs answered by `host`.
class Bridge : public ::testing::Test {
 protected:
  Bridge() : host(install_answering_host(window)) {}
  void SetUp() override { ASSERT_TRUE(wait_loaded(window, "/web/loading.html")); }
  AppWindow window{LOADING_PAGE};
  AnsweringHost& host;
};

TEST_F(Bridge, PageCallsReachTheNativeSide) {
  ScratchDir dir;
  WebKitWebView* view = window.web_view();
  EXPECT_EQ(run_in_page(view, "return typeof window.quorlenBridge.call;"), "\"function\"");

  // Small save: Base64 text with line breaks.
  const std::string target = dir / "voice.wav";
  host.answer = {target};
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.call('save_wav', 'voice.wav', 'UklG\\nRg==', '" + dir.path() +
                                  "');"),
            "{\"path\":\"" + target + "\"}");
  EXPECT_EQ(quorlen::testing::read_file_bytes(target), "RIFF");
  EXPECT_EQ(host.start_folder, dir.path());
  EXPECT_EQ(host.proposed_name, "voice.wav");

  // A 10 MB Blob goes in several pieces under one request and arrives whole.
  const std::string big = dir / "big.wav";
  host.answer = {big};
  const int size = 10 * 1024 * 1024 + 5;
  std::string js = "const n = " + std::to_string(size) +
                   "; const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = (i * 7 + 3) & 255;"
                   "let progress = 0; const r = await quorlenBridge.saveWav('big.wav', new Blob([a]), '', "
                   "{onProgress: (s, t) => { progress = s / t; }}); return [r, progress];";
  EXPECT_EQ(run_in_page(view, js, 60.0), "[{\"path\":\"" + big + "\"},1]");
  const std::string bytes = quorlen::testing::read_file_bytes(big);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(size));
  bool same = true;
  for (int i = 0; i < size && same; ++i) same = static_cast<unsigned char>(bytes[i]) == ((i * 7 + 3) & 255);
  EXPECT_TRUE(same);
  EXPECT_EQ(host.start_folder, quorlen::home_directory() + "/Downloads");

  // Cancelled, bad Base64, a folder that does not exist.
  host.answer = {};
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.saveWav('a.wav', 'QUJD');"), "{\"cancelled\":true}");
  host.answer = {dir / "bad.wav"};
  const std::string bad = run_in_page(view, "return await quorlenBridge.saveWav('a.wav', 'QUJDR');");
  EXPECT_EQ(bad.rfind("{\"error\":", 0), 0u) << bad;
  host.answer = {dir / "missing/x.wav"};
  const std::string unwritable = run_in_page(view, "return await quorlenBridge.saveWav('a.wav', 'QUJD');");
  EXPECT_NE(unwritable.find("No such file or directory"), std::string::npos) << unwritable;
  // The page is still usable afterwards.
  host.answer = {"/chosen/folder"};
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.chooseFolder();"), "\"/chosen/folder\"");
  host.answer = {};
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.call('choose_folder');"), "null");

  // open_url goes to the real default browser of this session.
  const std::size_t before = DisplayEnvironment::browser().opened().size();
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.openUrl('https://example.org/help?q=1');"), "null");
  ASSERT_TRUE(spin_until([&] { return DisplayEnvironment::browser().opened().size() > before; }, EVENT_SECONDS));
  EXPECT_EQ(DisplayEnvironment::browser().opened().back(), "https://example.org/help?q=1");
}

TEST_F(Bridge, OtherPagesAreRefused) {
  ScratchDir dir;
  write_file_bytes(dir / "other.html", "<!doctype html><title>other</title>");
  webkit_web_view_load_uri(window.web_view(), ("file://" + dir / "other.html").c_str());
  ASSERT_TRUE(wait_loaded(window, "other.html"));
  host.answer = {dir / "x.wav"};
  EXPECT_EQ(run_in_page(window.web_view(), "return await quorlenBridge.chooseFolder();"),
            "{\"error\":\"the bridge is not available to this page\"}");
  EXPECT_EQ(host.dialogs, 0);
}

// Frames of another origin inside one of the application's own pages get
// nowhere near the native side: no handler, no bridge, and what they post to
// the top window is not taken for a call. The page's own calls still work.
TEST_F(Bridge, FramesOfAnotherOriginAreRefused) {
  WebKitWebView* view = window.web_view();
  host.answer = {"/chosen/by/frame"};

  // Every way a frame could try: the handler in its own window, the
  // bridge of the top window, and the host script's message form.
  const std::string attack = R"(
    const folder = {op: 'call', name: 'choose_folder', args: []};
    const seen = {
      handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorlen),
      own_bridge: typeof window.quorlenBridge,
      top_bridge: (() => { try { return typeof top.quorlenBridge; } catch (e) { return 'blocked'; } })(),
    };
    try { window.webkit.messageHandlers.quorlen.postMessage(Object.assign({id: 'frame-1'}, folder)); } catch (e) {}
    try { top.quorlenBridge.chooseFolder(); } catch (e) {}
    top.postMessage({'quorlen-bridge': 'call', message: Object.assign({id: 'frame-2'}, folder)}, '*');
    top.postMessage({'quorlen-bridge': 'settle', id: 'frame-3', value: 'forged'}, '*');
    top.postMessage({frame_report: JSON.stringify(seen)}, '*');
  )";
  nlohmann::json frames = nlohmann::json::array();
  frames.push_back({{"src", "data:text/html," + std::string("<script>") + attack + "</script>"}});
  frames.push_back({{"srcdoc", "<script>" + attack + "</script>"}, {"sandbox", "allow-scripts"}});
  EXPECT_EQ(run_in_page(view,
                        "window.frameReports = [];"
                        "window.addEventListener('message', (e) => {"
                        "  if (e.data && e.data.frame_report) window.frameReports.push(e.data.frame_report); });"
                        "for (const f of " +
                            frames.dump() +
                            ") {"
                            "  const el = document.createElement('iframe');"
                            "  if (f.sandbox) el.sandbox = f.sandbox;"
                            "  if (f.src) el.src = f.src; else el.srcdoc = f.srcdoc;"
                            "  document.body.appendChild(el); }"
                            "return true;"),
            "true");
  std::string reports;
  ASSERT_TRUE(spin_until(
      [&] {
        reports = run_in_page(view, "return window.frameReports;");
        return nlohmann::json::parse(reports, nullptr, false).size() == frames.size();
      },
      EVENT_SECONDS))
      << reports;
  for (const auto& report : nlohmann::json::parse(reports)) {
    SCOPED_TRACE(report.get<std::string>());
    EXPECT_EQ(nlohmann::json::parse(report.get<std::string>()),
              (nlohmann::json{{"handler", false}, {"own_bridge", "undefined"}, {"top_bridge", "blocked"}}));
  }
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(host.dialogs, 0);

  // The page's own script world has no handler either; its bridge works.
  EXPECT_EQ(run_in_page(view,
                        "return !!(window.webkit && window.webkit.messageHandlers && "
                        "window.webkit.messageHandlers.quorlen);"),
            "false");
  host.answer = {"/chosen/by/page"};
  EXPECT_EQ(run_in_page(view, "return await quorlenBridge.chooseFolder();"), "\"/chosen/by/page\"");
  EXPECT_EQ(host.dialogs, 1);
}

TEST(AppWithDisplay, ServicePageReplacesLoadingPageAndSeesTheBridge) {
  ScratchDir dir;
  RecordingBrowser browser(dir / "browser");
  // The page reports through the bridge that it was loaded in the window.
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><script>"
      "if (window.quorlenBridge) window.quorlenBridge.openUrl(location.href + '#bridge-ok-' + "
      "'__APP_TOKEN_PLACEHOLDER__'.length);</script>";
  const auto layout = make_packaged_layout(dir / "app", true, true, page);
  ChildApp::Options options;
  options.executable = layout.executable;
  options.set_env = browser.environment();
  options.set_env["DISPLAY"] = std::getenv("DISPLAY");
  options.unset_env = {"WAYLAND_DISPLAY"};
  ChildApp app(options);
  const auto port = app.wait_for_port(90.0);
  ASSERT_TRUE(port) << app.output();
  EXPECT_EQ(app.output().find("Native window unavailable"), std::string::npos);
  EXPECT_EQ(app.output().find("Press Ctrl+C to stop"), std::string::npos);
  const std::string expected = "http://127.0.0.1:" + std::to_string(*port) + "/#bridge-ok-43";
  eventually([&] { return !browser.opened().empty(); }, EVENT_SECONDS);
  EXPECT_EQ(browser.opened(), std::vector<std::string>{expected}) << app.output();
  EXPECT_TRUE(app.running());
}

// Asks the top-level windows of process `pid` titled "Quorlen" to close, the
// way a window manager's close button does (WM_DELETE_WINDOW). Answers how
// many it asked.
int close_windows_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (wm_pid != 0 && XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      const bool has_pid = XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                                              &items, &after, &value) == Success &&
                           value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid;
      if (value) XFree(value);
      char* name = nullptr;
      const bool titled = XFetchName(display, children[i], &name) && name && std::string(name) == "Quorlen";
      if (name) XFree(name);
      if (!has_pid || !titled) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++asked;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return asked;
}

// Closing the window, or a stop signal, while a processing job's ffmpeg
// runs ends the process with its children, and leaves no temporary file or
// directory.
TEST(AppWithDisplay, StoppingDuringAJobLeavesNoChildAndNoTemporaryFile) {
  for (const char* how : {"close", "SIGTERM"}) {
    SCOPED_TRACE(how);
    ScratchDir dir;
    RecordingBrowser browser(dir / "browser");
    const auto layout =
        make_packaged_layout(dir / "app", true, true, "<!doctype html><p>TOKEN=[__APP_TOKEN_PLACEHOLDER__]</p>");
    ChildApp::Options options;
    options.executable = layout.executable;
    options.set_env = browser.environment();
    options.set_env["DISPLAY"] = std::getenv("DISPLAY");
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    options.set_env["TMPDIR"] = tmp;
    options.unset_env = {"WAYLAND_DISPLAY"};
    ChildApp app(options);
    const auto port = app.wait_for_port(90.0);
    ASSERT_TRUE(port) << app.output();
    const std::string started = start_processing_job(*port, long_recording(LONG_RECORDING_SECONDS));
    ASSERT_EQ(started, "202");
    const std::vector<ProcessInfo> children = wait_for_child(app.pid(), "ffmpeg", 240.0);
    ASSERT_FALSE(children.empty()) << app.output();
    EXPECT_FALSE(files_under(tmp).empty());

    if (std::string(how) == "close") {
      ASSERT_EQ(close_windows_of(app.pid()), 1);
    } else {
      app.send_signal(SIGTERM);
    }
    EXPECT_EQ(app.wait_exit(EVENT_SECONDS), 0) << app.output();
    EXPECT_TRUE(all_gone(children, EVENT_SECONDS));
    const auto left = files_under(tmp);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}
}  // namespace
