// The bridge's message channel on any sequence of page messages: every
// message is answered or ignored, never a crash or an escaping exception.
// Each input line is one message: its JSON text, then (after a TAB) the
// chunk data. The dialogs are cancelled at once, so nothing is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge_channel.h"

using namespace quorlen::shell;

namespace {

class CancellingHost : public NativeHost {
 public:
  explicit CancellingHost(bool window) : window_(window) {}
  bool has_window() override { return window_; }
  void folder_dialog(PathsCallback done) override { done({}); }
  void save_dialog(const std::string&, const std::string&, PathsCallback done) override { done({}); }
  void open_uri(const std::string&) override {}

 private:
  bool window_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CancellingHost host((data[0] & 1) != 0);
  Api api(host);
  std::size_t scripts = 0;
  BridgeChannel channel(api, [&](const std::string& script) { scripts += !script.empty(); });
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t tab = std::min(line.find('\t'), line.size());
    const nlohmann::json message = nlohmann::json::parse(line.substr(0, tab), nullptr, false);
    if (message.is_discarded()) continue;
    channel.handle(message, line.substr(std::min(tab + 1, line.size())));
  }
  channel.reset();
  return 0;
}
