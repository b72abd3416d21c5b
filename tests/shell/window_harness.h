// Helpers for tests of the real window: waiting for a page of the window to
// load, and the dialogs' user (the one test double), who answers the file
// dialogs and the window's discard question with prepared answers.
// Main thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/window.h"
#include "support/page_script.h"

namespace quorlen::testing {

// Waits until a page whose URI contains `uri_part` has finished loading.
// Call right after the window is made or the load is started.
inline bool wait_loaded(quorlen::shell::AppWindow& window, const std::string& uri_part, double seconds = 60.0) {
  auto finished = std::make_shared<std::vector<std::string>>();
  window.on_load_finished([finished](const std::string& uri) { finished->push_back(uri); });
  return quorlen::testing::spin_until(
      [&] {
        for (const auto& uri : *finished)
          if (uri.find(uri_part) != std::string::npos) return true;
        return false;
      },
      seconds);
}

// The dialogs' user: answers every file dialog with `answer`, and each
// discard question with the next of `discard_answers` (true: give the
// result up), later, from the main loop, as a person would.
class AnsweringHost : public quorlen::shell::GtkNativeHost {
 public:
  using GtkNativeHost::GtkNativeHost;
  std::vector<std::string> answer;
  std::string start_folder, proposed_name;
  int dialogs = 0;
  std::deque<bool> discard_answers;
  std::vector<std::string> questions;                        // texts of the discard questions asked
  std::shared_ptr<int> answered = std::make_shared<int>(0);  // of those, answered so far

  void folder_dialog(quorlen::shell::PathsCallback done) override {
    ++dialogs;
    quorlen::shell::post_to_main([done, a = answer] { done(a); });
  }
  void save_dialog(const std::string& folder, const std::string& name, quorlen::shell::PathsCallback done) override {
    ++dialogs;
    start_folder = folder;
    proposed_name = name;
    quorlen::shell::post_to_main([done, a = answer] { done(a); });
  }
  void confirm_discard(const quorlen::shell::DiscardQuestion& question, std::function<void(bool)> done) override {
    questions.push_back(question.text);
    bool discard = false;  // a question nobody prepared for keeps the result
    if (!discard_answers.empty()) {
      discard = discard_answers.front();
      discard_answers.pop_front();
    }
    quorlen::shell::post_to_main([done, discard, answered = answered] {
      ++*answered;
      done(discard);
    });
  }
};

// Puts a new AnsweringHost in as the window's host and answers it.
inline AnsweringHost& install_answering_host(quorlen::shell::AppWindow& window) {
  auto owned = std::make_unique<AnsweringHost>(window);
  AnsweringHost& host = *owned;
  window.set_native_host(std::move(owned));
  return host;
}

}  // namespace quorlen::testing
