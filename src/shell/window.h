// The application window: GTK 3 with one WebKitGTK 4.1 view, the bridge
// attached to every page loaded into it, and the Toolkit that start-up uses
// to reach the page from its own thread.
//
// Closing the window asks the page first (its beforeunload handlers, as a
// browser tab would): when the page wants to keep the user, the window asks
// CLOSE_QUESTION and stays open unless the result is given up. A page whose
// process no longer answers does not hold the window.
//
// Threading: construct, use and destroy AppWindow on the GTK main thread.
// Only the Toolkit members (run_script, show_service_page) and post_to_main
// may be called from other threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/startup.h"

// GTK's own type names, declared as GTK declares them.
typedef struct _GtkWindow GtkWindow;          // NOLINT(bugprone-reserved-identifier)
typedef struct _WebKitWebView WebKitWebView;  // NOLINT(bugprone-reserved-identifier)

namespace quorlen::shell {

constexpr const char* WINDOW_TITLE = "Quorlen";
constexpr int WINDOW_WIDTH = 660;  // initial size, pixels
constexpr int WINDOW_HEIGHT = 940;
constexpr int WINDOW_MIN_WIDTH = 620;  // minimum size, pixels
constexpr int WINDOW_MIN_HEIGHT = 700;
// The background of the window and of its web view until a page paints its
// own: the pages' background colour (CSS text), so that start-up shows no
// white sheet before the loading page.
constexpr const char* WINDOW_BACKGROUND = "#16181b";

// Initialises GTK without reading any command line. Returns nothing on
// success, or the reason it cannot (for instance no display).
std::optional<std::string> init_toolkit();

// Runs `work` on the GTK main thread (queued behind earlier posts, in
// order). Any thread.
void post_to_main(std::function<void()> work);

// Runs the GTK main loop until quit_main_loop() (the window's closing calls it).
void run_main_loop();
void quit_main_loop();

class AppWindow;

// The question the window asks before a page with a result that was not
// saved goes away: its text and the label of the button that gives the
// result up (the other button is "Отмена").
struct DiscardQuestion {
  std::string text;
  std::string discard_label;
};
// When the window is closed, and when its page is left for another (a reload).
extern const DiscardQuestion CLOSE_QUESTION;
extern const DiscardQuestion LEAVE_QUESTION;

// The bridge's host with GTK's native file choosers and the default browser,
// and the window's own questions.
class GtkNativeHost : public NativeHost {
 public:
  explicit GtkNativeHost(AppWindow& window) : window_(window) {}
  bool has_window() override;
  void folder_dialog(PathsCallback done) override;
  void save_dialog(const std::string& start_folder, const std::string& proposed_name, PathsCallback done) override;
  void open_uri(const std::string& url) override;
  // Asks `question` in a modal dialog on the window; `done(true)` when the
  // user gives the result up, `done(false)` when the result stays (also
  // when the dialog goes away unanswered). Without a window: done(true).
  virtual void confirm_discard(const DiscardQuestion& question, std::function<void(bool discard)> done);

 protected:
  AppWindow& window_;
};

class AppWindow : public Toolkit {
 public:
  // Creates and shows the window (title, sizes, resizable) on the local file
  // `loading_page_path` (shown whatever it holds; a missing file is not an
  // error), with the bridge attached.
  explicit AppWindow(const std::string& loading_page_path);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Replaces the bridge's host (tests answer the dialogs with it).
  void set_native_host(std::unique_ptr<GtkNativeHost> host);

  // Starts `routine` once on a new detached thread as soon as the window has
  // been shown on screen.
  void run_when_visible(std::function<void()> routine);

  // Toolkit: any thread.
  void run_script(const std::string& script) override;
  void show_service_page(const std::string& url) override;

  // Main thread only. Null once the window has been closed.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  bool is_open() const;
  // Pages whose URI starts with one of these may use the bridge: the
  // loading page's file URI, then the service's origin.
  void allow_bridge_origin(const std::string& prefix);
  bool bridge_allowed(const std::string& uri) const;
  // Called on the main thread whenever a page has finished loading.
  void on_load_finished(std::function<void(const std::string& uri)> callback);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorlen::shell
