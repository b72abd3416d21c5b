// The native bridge that the window attaches to its pages: the Api with its
// host, the message channel, and the two scripts that carry the page's
// calls to the channel.
#pragma once

#include "shell/bridge_api.h"
#include "shell/bridge_channel.h"

namespace quorlen::shell {

// The bridge's two scripts (web/bridge.js and web/bridge_host.js, built into
// the program), both injected into the top frame of every page of the
// window at document start:
// - BRIDGE_SCRIPT, in the page's own script world: defines
//   window.quorlenBridge (call, chooseFolder, saveWav, saveToFolder,
//   openUrl), which posts each message to its own window
//   (window.postMessage) and takes the answers the same way.
// - BRIDGE_HOST_SCRIPT, in the script world BRIDGE_WORLD_NAME, the only world
//   where the script message handler BRIDGE_HANDLER_NAME exists: it passes on
//   messages posted by its own window (never by another frame's) and defines
//   window.quorlenBridge._settle/_ack of that world, which the scripts of
//   BridgeChannel call to answer.
extern const char* const BRIDGE_SCRIPT;
extern const char* const BRIDGE_HOST_SCRIPT;
// The host script names the handler as window.webkit.messageHandlers.quorlen.
inline constexpr char BRIDGE_HANDLER_NAME[] = "quorlen";
inline constexpr char BRIDGE_WORLD_NAME[] = "quorlen-bridge";

}  // namespace quorlen::shell
