#pragma once
// The state of the running window shell, shared by the shell's own files (window, bridge, URI
// schemes, dialogs, shell commands, test control). One instance per process, made by `run` before
// the main loop starts and never freed; every member is touched on the main thread only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app_config.h"
#include "shell/shell.h"

namespace mf::shell {

struct Shell {
  AppConfig config;
  Handlers handlers;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // the window labelled "main"; null once destroyed
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  bool automation = false;
  bool started = false;     // the first activation has run
  bool registered = false;  // this process is the running instance (its startup ran)
  bool fullscreen = false;
  bool dev_mode = false;
  int exit_code = 0;
  std::string bridge_token;  // known only to the bridge script of the window's top frame
  GIOChannel* control = nullptr;
  std::function<void(std::string_view)>* tray_menu = nullptr;  // the tray's menu callback, once created
};

// The process-wide running shell; null before `run`.
extern Shell* g_shell;

// Runs `fn` on the main loop later, whatever thread calls this.
void post(std::function<void()> fn);

// `value` as compact JSON; text that is not UTF-8 is repaired, never thrown on.
std::string dump(const nlohmann::json& value);

// True when the environment variable `name` is set to exactly `value`.
bool env_is(const char* name, std::string_view value);

// The longest title handed to the toolkit (a window's or dialog's title, the tray's title and
// tooltip), in code points: far more than any is shown, far less than the display server accepts
// in one request.
inline constexpr std::size_t kMaxTitleChars = 1024;

// The longest message a dialog shows, in code points.
inline constexpr std::size_t kMaxMessageChars = 16384;

// `text` as the toolkit may be given it: cut to its first `max_chars` code points, invalid UTF-8
// repaired. Reads no further into `text` than the cut needs.
std::string toolkit_text(std::string_view text, std::size_t max_chars);

// True when `uri` is a page of our own origin (marrowfind://app/...).
bool is_own_page_uri(const char* uri);

}  // namespace mf::shell
