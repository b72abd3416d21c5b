// Helpers for tests and benchmarks that drive a real WebKit window: running
// the GTK main context until a condition holds, and running script in a page.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorlen::testing {

// Runs the GTK main context until `done` holds or `seconds` pass.
inline bool spin_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `body` (an async function body) in the page and answers its result
// as JSON text ("undefined" when it has none, "exception: ..." on failure,
// "timeout" when no answer came within `seconds`). The call's state lives
// on the heap, shared by this function and the completion callback, so an
// answer that comes after the time-out (the call is cancelled then) lands
// in state of its own and touches nothing of a later call.
inline std::string run_in_page(WebKitWebView* view, const std::string& body, double seconds = 30.0) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  auto outcome = std::make_shared<Outcome>();
  GCancellable* cancellable = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // This callback's own reference, taken over from the call.
        const std::unique_ptr<std::shared_ptr<Outcome>> owner(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& o = **owner;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          o.text = std::string("exception: ") + error->message;
          g_error_free(error);
        } else {
          gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
          o.text = json ? json : "undefined";
          g_free(json);
          if (value) g_object_unref(value);
        }
        o.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  const bool answered = spin_until([&] { return outcome->done; }, seconds);
  if (!answered) g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  return answered ? outcome->text : "timeout";
}

}  // namespace quorlen::testing
