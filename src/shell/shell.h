#pragma once
// The window shell: one GTK application with one window labelled "main" holding a web view that
// shows the compiled-in page. It keeps a single running instance (over D-Bus: a second start only
// calls `second_instance` in the first and ends), serves the page assets and the local images of
// the asset scheme, carries the page's invocations to `invoke` and delivers replies and events on
// the main loop, shows the native dialogs and the tray icon. Its parts: window.h (the window and
// web view), bridge.h (page messages), shell_commands.h, uri_schemes.h, dialogs.h, test_control.h.
//
// Everything here except `app_handle()`'s operations runs on the main thread (the GTK main
// loop); the handlers are called there too. No GTK type crosses this header.
//
// Environment read here: MARROWFIND_DEV ("1": developer tools), MARROWFIND_RESOURCE_DIR (the
// resource folder; the executable's folder when unset), MARROWFIND_TEST_CONTROL ("1": a test drives
// the window over standard input and output, one JSON object per line; for tests only). The test
// control reads {"id", "op", ...} and answers {"id", "value"} or {"id", "error"}; the ops are
// "state" (window, page, the bridge token and whether the caret rests), "eval" ("script": an async function
// body run in the page; its result), "close" (a close request of the main window), "tray" ("entry": a tray
// menu id, chosen as if from the tray), "screenshot" ("path": a PNG of the page), "windows" (every
// top-level window: title, visible and, for a message box, its "message") and "dismiss" (answers every
// shown message box with OK). The channel also runs while the message box of a failed start is shown.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/desktop_actions.h"
#include "shell/app_config.h"
#include "utils/app_handle.h"
#include "utils/result.h"

namespace mf::shell {

// Called exactly once, from any thread, with the invocation's result or its rejection text.
using Reply = std::function<void(Result<nlohmann::json>)>;

struct Handlers {
  // Runs once in the first instance, after the window exists and before it is shown. A failure
  // ends the program (its text is printed).
  std::function<Result<void>()> setup;
  // Every invocation of a program command by the page.
  std::function<void(std::string_view command, const nlohmann::json& args, Reply reply)> invoke;
  // A close request of the main window (the user, or window:close); true lets the window close.
  std::function<bool()> close_requested;
  // A second start of the program; its arguments are not passed on.
  std::function<void()> second_instance;
  // The file the asset scheme serves for the page's `path` (as decoded from the address): held
  // open for reading with its resolved path, or a refusal.
  std::function<Result<commands::OpenedPath>(const std::string& path)> asset_file;
};

// Checks the display, then runs the application until its main loop ends, and returns the exit
// code asked for through `request_exit` (0 when the last window closed). `args` are handed to
// the toolkit only to detect an automation session; the program reads no command line.
int run(AppConfig config, Handlers handlers, const std::vector<std::string>& args);

// True when the program can open a display; otherwise fills `why` with a sentence for the user.
bool display_available(std::string& why);

// The per-user configuration folder of the application: XDG_CONFIG_HOME (else ~/.config)
// joined with the identifier.
Result<std::filesystem::path> config_dir();

// The window labelled "main" (exists from before `setup` until the window closes).
bool main_window_exists();
void show_main_window();  // shows and focuses it; nothing when it does not exist
void hide_main_window();
void close_main_window();  // a close request, answered by `close_requested`

// Creates the tray icon with its menu entries (id, text) in order and the tooltip; `on_menu`
// receives the id of a chosen entry. Fails with a text when the tray cannot be created.
Result<void> create_tray(const std::vector<std::pair<std::string, std::string>>& entries,
                         std::string_view tooltip, std::function<void(std::string_view id)> on_menu);

// A warning message box with `text` and an OK button, over the main window when it is shown;
// returns at once.
void show_warning(const std::string& text);

// The application handle of the running shell (emit, resource folder, exit). Usable from any thread
// once `run` has started.
AppHandlePtr app_handle();

// Ends the main loop; `run` then returns `code`.
void request_exit(int code);

// Ends the process at once with `code` from any thread: flushes the log, then leaves without
// running destructors (threads may still be running).
[[noreturn]] void exit_now(int code);

}  // namespace mf::shell
