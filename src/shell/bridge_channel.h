// The message protocol between the page's bridge script and the Api.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge_api.h"

namespace quorlen::shell {

// Each message carries a request id (text chosen by the page); answers are
// scripts for the page that settle that id:
//   {id, op:"call", name, args}        → _settle(id, result)
//   {id, op:"begin", name?, args, invalid?}  → _ack(id)
//       name "save_wav" (or none): args [filename, directory]
//       name "save_to_folder":     args [filename, folder]
//   {id, op:"chunk", data}             → _ack(id)   (Base64 text, any cut)
//   {id, op:"end"}                     → _settle(id, result of the upload's operation)
//   {id, op:"abort"}                   → nothing (the upload is dropped)
// Main thread only.
class BridgeChannel {
 public:
  using ScriptSink = std::function<void(const std::string& script)>;
  BridgeChannel(Api& api, ScriptSink run_in_page) : api_(api), run_(std::move(run_in_page)) {}

  // `message` is the page's message without its data; `data` the chunk text.
  void handle(const nlohmann::json& message, std::string_view data = {});
  // Drops every unfinished upload and the Api's chosen folders (the page
  // that sent them is gone).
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

}  // namespace quorlen::shell
