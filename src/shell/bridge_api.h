// The operations the page's script may ask of the host (choose_folder,
// save_wav, open_url), independent of the window toolkit.
//
// Threading: an Api and its NativeHost are used on the toolkit's main thread
// only. Operations answer through a callback, possibly later (a dialog is
// open meanwhile), so a call never blocks the page.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base64.h"

namespace quorlen::shell {

// The user's home directory ($HOME, else the password database).
std::string home_directory();

// Chosen paths of a dialog; empty when the user cancelled.
using PathsCallback = std::function<void(std::vector<std::string>)>;

// What the bridge needs of the window toolkit and the operating system.
// Main thread only.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  // True while the application window is open.
  virtual bool has_window() = 0;
  // Folder dialog on the window, no start folder.
  virtual void folder_dialog(PathsCallback done) = 0;
  // Save dialog on the window starting in `start_folder` with `proposed_name`.
  virtual void save_dialog(const std::string& start_folder, const std::string& proposed_name,
                           PathsCallback done) = 0;
  // Opens `url` in the default browser; failures are not reported.
  virtual void open_uri(const std::string& url) = 0;
};

// A result for the page: null, a text, or an object with one key.
using BridgeResult = nlohmann::json;
using ResultCallback = std::function<void(BridgeResult)>;

// Base64 text of one save_wav call arriving in pieces (see BridgeChannel).
struct SaveUpload {
  std::string filename;
  std::optional<std::string> directory;
  Base64Decoder decoder;
  std::optional<std::string> error;  // first failure, answered after the dialog
};

// The bridge object offered to the page. Stateless apart from its host.
class Api {
 public:
  explicit Api(NativeHost& host) : host_(host) {}

  // Answers the chosen folder's path, or null (no window, cancelled).
  void choose_folder(ResultCallback done);
  // Answers {"path": p}, {"cancelled": true}, {"error": "no window"} or
  // {"error": message} (bad Base64, the file cannot be written).
  void save_wav(const std::string& filename, std::string_view base64_data,
                const std::optional<std::string>& directory, ResultCallback done);
  // The same for Base64 text already fed into `upload`.
  void save_upload(std::shared_ptr<SaveUpload> upload, ResultCallback done);
  // Hands the URL to the default browser; answers null.
  void open_url(const std::string& url, ResultCallback done);

  // Dispatches a call by name with positional arguments (a JSON array).
  // Unknown names and unusable arguments answer {"error": message}.
  void call(const std::string& name, const nlohmann::json& args, ResultCallback done);

 private:
  NativeHost& host_;
};

// Positional argument `i` of `args` (a JSON array) as text: nothing when it
// is absent or null. Throws std::invalid_argument ("<what> must be text")
// for any other kind.
std::optional<std::string> text_arg(const nlohmann::json& args, std::size_t i, const char* what);
// The same for an argument that must be there: throws std::invalid_argument
// ("<op>() missing required argument '<what>'") when it is absent or null.
std::string required_text_arg(const nlohmann::json& args, std::size_t i, const char* op, const char* what);

}  // namespace quorlen::shell
