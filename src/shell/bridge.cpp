/*
 * Connects the web page to the program through a WebKit script message handler named "marrowfind"
 * that replies. connect_bridge makes a per-run token, splices it into the bridge script injected
 * into the top frame, and hooks on_page_message to the handler. Each message is checked in turn
 * for the page URI, string type, size, JSON shape and token, then dispatched to a shell command or
 * to the program's invoke handler. Replies go through a one-shot callable that posts the answer
 * envelope. emit_to_page posts events that are delivered by evaluating a call to the page's
 * deliver function.
 */
#include "shell/bridge.h"

#include <atomic>
#include <exception>
#include <memory>
#include <random>
#include <string>

#include "shell/running_shell.h"
#include "shell/shell_commands.h"
#include "utils/json_read.h"
#include "utils/logging.h"

namespace mf::shell {
namespace {

using nlohmann::json;

// The text in bridge.js that the window's token replaces.
constexpr std::string_view kTokenPlaceholder = "__MARROWFIND_BRIDGE_TOKEN__";
constexpr std::string_view kForeignFrame = "messages are accepted only from the application's page";
constexpr std::string_view kTooLarge = "message refused: longer than 4 MiB";
// Ties the text of kTooLarge to the constant: 4u << 20 is 4,194,304 bytes.
static_assert(kMaxPageMessageBytes == 4u << 20, "kTooLarge names the limit");

// Eight draws are each written as eight hex digits, taken from the low nibble upward, which gives
// a 64-character token.
std::string new_token() {
  std::random_device random;  // the kernel's random source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const unsigned int word = random();
    for (int shift = 0; shift < 32; shift += 4) token.push_back(kHex[(word >> shift) & 15]);
  }
  return token;
}

void deliver_event(const std::string& event, const std::string& payload_json) {
  // Events sent before the view exists, or after it is gone, are dropped.
  if (!g_shell || !g_shell->view) return;
  // The event name is JSON-encoded so it becomes a quoted, escaped script string, while
  // payload_json is already JSON text. The && guard makes the script do nothing when the page has
  // not defined the deliver function.
  const std::string script = "window.__marrowfindDeliver && window.__marrowfindDeliver(" + dump(json(event)) +
                             ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// One pending answer to a page message; answered at most once, always on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references so that the reply and context outlive the signal handler that
  // supplied them; they are released when the last shared_ptr copy goes away.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void answer_now(const std::shared_ptr<PendingReply>& pending, const Result<json>& result) {
  // The page receives a string such as {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  json envelope =
      result ? json{{"ok", true}, {"value", *result}} : json{{"ok", false}, {"error", result.error()}};
  const std::string text = dump(envelope);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  // once is shared by every copy of the Reply, so only the first call among them answers. A later
  // call, such as the catch in on_page_message after a command has already replied, does nothing.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [pending, once](Result<json> result) {
    if (once->exchange(true)) return;
    // The posted task holds a copy of pending, which keeps the reply alive until the task runs.
    post([pending, result = std::move(result)] { answer_now(pending, result); });
  };
}

struct PageMessage {
  bool shell = false;  // a shell command, else a program command
  std::string name;
  json args;
};

// Parses a page message within the nesting limit; a text that is no JSON at all, or not an object,
// is refused as not an object.
Result<json> parse_page_message(const std::string& text) {
  json message;
  try {
    message = json_read::parse_bounded(text, kMaxPageMessageDepth);
  } catch (const json_read::JsonReadError& e) {
    return fail("malformed message: " + std::string(e.what()));
  } catch (const json::exception&) {
    return fail("malformed message: not a JSON object");
  }
  if (!message.is_object()) return fail("malformed message: not a JSON object");
  return message;
}

// Reads a page message with checked types; see the header for its form.
Result<PageMessage> read_page_message(const std::string& text) {
  MF_TRY_ASSIGN(json message, parse_page_message(text));
  const auto token = message.find("token");
  // The token is checked before any field, so a message without the right token gets kForeignFrame
  // whatever else it contains.
  if (token == message.end() || !token->is_string() || token->get<std::string>() != g_shell->bridge_token) {
    return fail(std::string(kForeignFrame));
  }
  PageMessage out;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return fail("malformed message: `name` must be a string");
  out.name = name->get<std::string>();
  // An absent or null kind means a program command; only the value "shell" sets shell.
  if (const auto kind = message.find("kind"); kind != message.end() && !kind->is_null()) {
    if (!kind->is_string()) return fail("malformed message: `kind` must be a string");
    const std::string value = kind->get<std::string>();
    if (value != "command" && value != "shell")
      return fail("malformed message: unknown kind `" + value + "`");
    out.shell = value == "shell";
  }
  // Missing or null args become an empty object, so handlers always receive an object.
  out.args = json::object();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return fail("malformed message: the arguments of `" + out.name + "` must be an object");
    }
    out.args = std::move(*args);
  }
  return out;
}

void dispatch(const PageMessage& message, const Reply& reply) {
  if (message.shell) {
    run_shell_command(message.name, message.args, reply);
  } else if (g_shell->handlers.invoke) {
    g_shell->handlers.invoke(message.name, message.args, reply);
  } else {
    reply(fail("unknown command: " + message.name));
  }
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                         gpointer) {
  // The reply is built first so that every refusal below answers the message.
  Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
  // Messages count only while the view shows the application's own page; without a view, a null
  // URI is checked.
  if (!is_own_page_uri(g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr)) {
    reply(fail(std::string(kForeignFrame)));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply(fail("malformed message: not a text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // A null string is treated as empty text, which then fails parsing.
  const std::string text = raw ? raw : "";
  g_free(raw);
  // Size is checked before parsing: 4,194,304 bytes passes and 4,194,305 is refused.
  if (text.size() > kMaxPageMessageBytes) {
    reply(fail(std::string(kTooLarge)));
    return TRUE;
  }
  auto message = read_page_message(text);
  if (!message) {
    reply(fail(message.error()));
    return TRUE;
  }
  // The edge of the bridge: whatever a command throws while it runs here fails that call only.
  try {
    dispatch(*message, reply);
  } catch (const std::exception& e) {
    log::error("[shell] `" + message->name + "` failed: " + e.what());
    reply(fail("`" + message->name + "` failed: " + e.what()));
  } catch (...) {
    log::error("[shell] `" + message->name + "` failed");
    reply(fail("`" + message->name + "` failed"));
  }
  // Returning TRUE tells WebKit that this handler answers the message through the reply.
  return TRUE;
}

}  // namespace

void connect_bridge(WebKitUserContentManager* content) {
  g_shell->bridge_token = new_token();
  std::string bridge(g_shell->config.bridge_script);
  // Only the first placeholder is replaced; without one, the script is injected unchanged.
  if (const auto at = bridge.find(kTokenPlaceholder); at != std::string::npos) {
    bridge.replace(at, kTokenPlaceholder.size(), g_shell->bridge_token);
  }
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::marrowfind", G_CALLBACK(on_page_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "marrowfind", nullptr);
}

void emit_to_page(std::string_view event, const json& payload) {
  // The payload is serialized on the calling thread, so the caller's json need not outlive the
  // call; delivery happens in the posted task.
  post([event = std::string(event), text = dump(payload)] { deliver_event(event, text); });
}

}  // namespace mf::shell
