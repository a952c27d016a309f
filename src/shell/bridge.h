#pragma once
// The shell's end of the script bridge (bridge.js): page messages in, replies and events out.
//
// A page message is one JSON text {"kind": "command" | "shell", "name", "args", "token"}. One
// longer than kMaxPageMessageBytes is refused before it is parsed, one nested deeper than
// kMaxPageMessageDepth while it is parsed (its value is never built). It is answered only when it
// comes from the main frame of our own page: the web view shows a page of our origin and the
// message carries the token that only the bridge script of the top frame knows (other frames get
// no bridge script). The message is read with checked types: a malformed one is refused with a
// text naming the key. Program commands go to `Handlers::invoke`, shell commands to the shell
// command table. Any exception a command throws while it is called is caught here and refused
// with its text: nothing the page sends can end the program. Main thread only, except
// `emit_to_page`.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/json_read.h"

namespace mf::shell {

// The longest page message answered: far above anything the page sends (its largest are folder
// lists and settings), far below what would hold the window while it is read.
inline constexpr std::size_t kMaxPageMessageBytes = 4u << 20;

// The deepest nesting of arrays and objects in a page message, the message itself included.
inline constexpr int kMaxPageMessageDepth = json_read::kMaxJsonDepth;

// Puts the bridge script into the top frame of every page shown with `content` and answers its
// messages. Call once, before the web view loads its page.
void connect_bridge(WebKitUserContentManager* content);

// Delivers the event `event` with `payload` to the page's listeners, on the main loop; any thread.
void emit_to_page(std::string_view event, const nlohmann::json& payload);

}  // namespace mf::shell
