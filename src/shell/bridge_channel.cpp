/*
 * Handles the page's messages one at a time and answers through scripts that acknowledge or settle
 * a request id. A call goes straight to the Api, while a save sent in pieces is collected under
 * its id: begin creates the upload, chunk feeds its decoder, and end hands it to
 * Api::save_upload(). Bad arguments and bad Base64 are stored in the upload and still
 * acknowledged, so the page hears of them only after end.
 */
#include "shell/bridge_channel.h"

#include <stdexcept>

namespace quorlen::shell {

std::string BridgeChannel::settle_script(const std::string& id, const BridgeResult& result) {
  const auto dump = [](const nlohmann::json& v) {
    // Non-ASCII characters are escaped, and bytes that are not valid UTF-8 are replaced instead of
    // making dump() throw. Id "7" with a null result gives _settle("7",null).
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  return "window.quorlenBridge&&window.quorlenBridge._settle(" + dump(id) + "," + dump(result) + ")";
}

std::string BridgeChannel::ack_script(const std::string& id) {
  return "window.quorlenBridge&&window.quorlenBridge._ack(" +
         nlohmann::json(id).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
}

void BridgeChannel::handle(const nlohmann::json& message, std::string_view data) {
  // Without a text id there is nothing to address an answer to, so the message is dropped
  // silently.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_string()) return;
  const std::string id = message["id"].get<std::string>();
  // Only a text names an operation; anything else is answered as unknown.
  const std::string op = message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
  // Copies the sink and the id, because a dialog may answer long after handle() has returned.
  auto settle = [run = run_, id](const BridgeResult& result) { run(settle_script(id, result)); };

  if (op == "call") {
    const std::string name =
        message.contains("name") && message["name"].is_string() ? message["name"].get<std::string>() : "";
    const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::array();
    api_.call(name, args, settle);
  } else if (op == "begin") {
    auto upload = std::make_shared<SaveUpload>();
    const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::array();
    // Without a name the upload is a save_wav.
    const nlohmann::json name = message.contains("name") ? message["name"] : nlohmann::json();
    try {
      if (name.is_null() || name == "" || name == "save_wav") {
        upload->filename = required_text_arg(args, 0, "save_wav", "filename");
        upload->directory = text_arg(args, 1, "directory");
      } else if (name == "save_to_folder") {
        // Set before the arguments are read, so that a bad folder is refused at end without a save
        // dialog.
        upload->into_folder = true;
        upload->filename = required_text_arg(args, 0, "save_to_folder", "filename");
        upload->directory = required_text_arg(args, 1, "save_to_folder", "folder");
      } else {
        throw std::invalid_argument("unknown bridge upload '" +
                                    (name.is_string() ? name.get<std::string>() : name.dump()) + "'");
      }
    } catch (const std::invalid_argument& e) {
      upload->error = e.what();
    }
    if (message.contains("invalid") && message["invalid"].is_string() && !upload->error)
      upload->error = message["invalid"].get<std::string>();
    uploads_[id] = std::move(upload);
    run_(ack_script(id));
  } else if (op == "chunk") {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) {
      settle({{"error", "unknown save request"}});
      return;
    }
    SaveUpload& upload = *it->second;
    // After the first failure later pieces are skipped but still acknowledged, which lets the page
    // go on to end.
    if (!upload.error) {
      try {
        upload.decoder.feed(data);
      } catch (const std::exception& e) {
        upload.error = e.what();
      }
    }
    run_(ack_script(id));
  } else if (op == "end") {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) {
      settle({{"error", "unknown save request"}});
      return;
    }
    // Taken out of the map before saving, so a second end for this id is answered as unknown even
    // while the dialog is open.
    std::shared_ptr<SaveUpload> upload = std::move(it->second);
    uploads_.erase(it);
    // An upload that cannot name its file, or that would not open a dialog
    // to be cancelled first, is refused at once.
    if (upload->error && (upload->filename.empty() || upload->into_folder)) {
      settle({{"error", *upload->error}});
      return;
    }
    api_.save_upload(upload, settle);
  } else if (op == "abort") {
    uploads_.erase(id);
  } else {
    settle({{"error", "unknown bridge message '" + op + "'"}});
  }
}

void BridgeChannel::reset() {
  uploads_.clear();
  api_.forget_chosen_folders();
}

}  // namespace quorlen::shell
