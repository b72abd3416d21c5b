// The native bridge: the operations the page's script may ask of the host
// (choose_folder, save_wav, open_url), independent of the window toolkit.
//
// Threading: an Api and its NativeHost are used on the toolkit's main thread
// only. Operations answer through a callback, possibly later (a dialog is
// open meanwhile), so a call never blocks the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlen::shell {

// A Base64 text whose length or padding does not fit.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lenient streaming Base64 decoder, standard alphabet (RFC 4648, section 4).
// Characters outside the alphabet and '=' are skipped wherever they stand;
// a '=' that does not close a group of four, data after the closing padding,
// and a final group that is neither complete nor correctly padded are
// errors. The text may arrive in pieces cut anywhere.
class Base64Decoder {
 public:
  // Decodes `text` onto the output. Throws Base64Error on misplaced padding.
  void feed(std::string_view text);
  // Ends the text: throws Base64Error when the last group is incomplete.
  // Returns the decoded bytes (moved out; the decoder is then empty).
  std::string finish();
  std::size_t decoded_size() const { return out_.size(); }

 private:
  std::string out_;
  uint32_t group_ = 0;       // bits of the group being read
  int group_chars_ = 0;      // data characters in the current group, 0..3
  int pads_ = 0;             // '=' seen for the current group
  bool closed_ = false;      // padding has ended the text
  std::size_t data_chars_ = 0;
};

// Decodes a whole Base64 text (rules of Base64Decoder). Throws Base64Error.
std::string decode_base64(std::string_view text);

// Writes `bytes` to `path`, creating the file or replacing its content. The
// bytes go to a new file beside it that then takes its place, so a failed
// write leaves an existing file as it was. Throws std::runtime_error naming
// the path and the system's reason.
void write_file_replacing(const std::string& path, std::string_view bytes);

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

// The message protocol between the page's bridge script and the Api. Each
// message carries a request id (text chosen by the page); answers are
// scripts for the page that settle that id:
//   {id, op:"call", name, args}        → _settle(id, result)
//   {id, op:"begin", args:[filename, directory], invalid?}  → _ack(id)
//   {id, op:"chunk", data}             → _ack(id)   (Base64 text, any cut)
//   {id, op:"end"}                     → _settle(id, save_wav result)
//   {id, op:"abort"}                   → nothing (the upload is dropped)
// Main thread only.
class BridgeChannel {
 public:
  using ScriptSink = std::function<void(const std::string& script)>;
  BridgeChannel(Api& api, ScriptSink run_in_page) : api_(api), run_(std::move(run_in_page)) {}

  // `message` is the page's message without its data; `data` the chunk text.
  void handle(const nlohmann::json& message, std::string_view data = {});
  // Drops every unfinished upload (the page that sent it is gone).
  void reset();

  // Script that settles request `id` with `result` in the page.
  static std::string settle_script(const std::string& id, const BridgeResult& result);
  static std::string ack_script(const std::string& id);

  std::size_t open_uploads() const { return uploads_.size(); }

 private:
  Api& api_;
  ScriptSink run_;
  std::map<std::string, std::shared_ptr<SaveUpload>> uploads_;
};

// The bridge's two scripts, both injected into the top frame of every page
// of the window at document start:
// - BRIDGE_SCRIPT, in the page's own script world: defines
//   window.quorlenBridge (call, chooseFolder, saveWav, openUrl), which posts
//   each message to its own window (window.postMessage) and takes the
//   answers the same way.
// - BRIDGE_HOST_SCRIPT, in the script world BRIDGE_WORLD_NAME, the only world
//   where the script message handler BRIDGE_HANDLER_NAME exists: it passes on
//   messages posted by its own window (never by another frame's) and defines
//   window.quorlenBridge._settle/_ack of that world, which the scripts of
//   BridgeChannel call to answer.
extern const char* const BRIDGE_SCRIPT;
extern const char* const BRIDGE_HOST_SCRIPT;
extern const char* const BRIDGE_HANDLER_NAME;
extern const char* const BRIDGE_WORLD_NAME;

}  // namespace quorlen::shell
