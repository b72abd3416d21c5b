// The operations the page's script may ask of the host (choose_folder,
// save_wav, save_to_folder, open_url), independent of the window toolkit.
//
// Threading: an Api and its NativeHost are used on the toolkit's main thread
// only. Operations answer through a callback, possibly later (a dialog is
// open meanwhile), so a call never blocks the page.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base64.h"

namespace quorlen::shell {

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
  virtual void save_dialog(const std::string& start_folder, const std::string& proposed_name, PathsCallback done) = 0;
  // Opens `url` in the default browser; failures are not reported.
  virtual void open_uri(const std::string& url) = 0;
};

// A result for the page: null, a text, or an object with one key.
using BridgeResult = nlohmann::json;
using ResultCallback = std::function<void(BridgeResult)>;

// Base64 text of one save_wav or save_to_folder call arriving in pieces
// (see BridgeChannel).
struct SaveUpload {
  std::string filename;
  // save_wav: the dialog's start folder; save_to_folder: the folder written into.
  std::optional<std::string> directory;
  bool into_folder = false;  // save_to_folder: no dialog
  Base64Decoder decoder;
  std::optional<std::string> error;  // first failure, answered after the dialog
};

// The bridge object offered to the page. Its one state besides the host is
// the list of folders the user has chosen in the folder dialog since the
// page was loaded: save_to_folder writes into those and nowhere else.
class Api {
 public:
  explicit Api(NativeHost& host) : host_(host) {}

  // Answers the chosen folder's path, or null (no window, cancelled).
  void choose_folder(ResultCallback done);
  // Answers {"path": p}, {"cancelled": true}, {"error": "no window"} or
  // {"error": message} (bad Base64, the file cannot be written).
  void save_wav(const std::string& filename, std::string_view base64_data, const std::optional<std::string>& directory,
                ResultCallback done);
  // Writes the decoded bytes, without a dialog, into `folder` as a new file
  // called `filename` or, when that is taken, a numbered form of it (see
  // write_new_file: nothing is ever replaced). `folder` must be a path
  // choose_folder answered since the last forget_chosen_folders(), and
  // `filename` a plain file name. Answers {"path": p} with the file written,
  // or {"error": message} (a folder not chosen, a name that is not plain,
  // bad Base64, the file cannot be written; nothing is then left behind).
  void save_to_folder(const std::string& filename, std::string_view base64_data, const std::string& folder,
                      ResultCallback done);
  // save_wav or save_to_folder (upload->into_folder) for Base64 text already
  // fed into `upload`.
  void save_upload(const std::shared_ptr<SaveUpload>& upload, ResultCallback done);
  // Hands the URL to the default browser; answers null.
  void open_url(const std::string& url, const ResultCallback& done);

  // Dispatches a call by name with positional arguments (a JSON array).
  // Unknown names and unusable arguments answer {"error": message}.
  void call(const std::string& name, const nlohmann::json& args, ResultCallback done);

  // Forgets the chosen folders (the page that chose them is gone), also
  // those of folder dialogs still open.
  void forget_chosen_folders();

 private:
  struct ChosenFolders {
    std::set<std::string> paths;
    unsigned generation = 0;  // counts forget_chosen_folders()
  };
  void save_into_folder(SaveUpload& upload, const ResultCallback& done);

  NativeHost& host_;
  // Shared with the answers of open folder dialogs, which may outlive the Api.
  std::shared_ptr<ChosenFolders> chosen_ = std::make_shared<ChosenFolders>();
};

// Positional argument `i` of `args` (a JSON array) as text: nothing when it
// is absent or null. Throws std::invalid_argument ("<what> must be text")
// for any other kind.
std::optional<std::string> text_arg(const nlohmann::json& args, std::size_t i, const char* what);
// The same for an argument that must be there: throws std::invalid_argument
// ("<op>() missing required argument '<what>'") when it is absent or null.
std::string required_text_arg(const nlohmann::json& args, std::size_t i, const char* op, const char* what);

}  // namespace quorlen::shell
