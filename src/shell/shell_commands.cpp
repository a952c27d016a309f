/*
 * Runs the page's shell commands: `run_shell_command` first checks that the configuration grants
 * the name to the window, then finds it in a fixed table of names and bodies and hands the body a
 * checked argument reader over the JSON object. Each body answers once through its `Reply`, either
 * at once or, for the dialogs, from the dialog's callback. The bodies read the shared
 * running-shell state `g_shell` (config, window, view, tray, developer mode, fullscreen flag).
 * When the window or tray is absent, they skip the toolkit call but still answer null.
 */
#include "shell/shell_commands.h"

#include <array>
#include <string>

#include "commands/arguments.h"
#include "shell/dialogs.h"
#include "shell/running_shell.h"

namespace mf::shell {
namespace {

using commands::Arguments;
using nlohmann::json;

// Takes one argument or answers the argument error and leaves the command's body.
#define MF_SHELL_TAKE(var, expr)      \
  auto var##_taken = (expr);          \
  if (!var##_taken) {                 \
    reply(fail(var##_taken.error())); \
    return;                           \
  }                                   \
  auto var = std::move(*var##_taken)

// Null once the window is gone, so every window command below becomes a no-op that still answers
// null.
GtkWindow* main_window() {
  return g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr;
}

void app_version(const Arguments&, Reply reply) {
  reply(json(g_shell->config.version));
}

void app_exit(const Arguments& args, Reply reply) {
  // The reader is given the bounds 0 and 255; an absent code exits with 0.
  MF_SHELL_TAKE(code, args.optional_integer("code", 0, 255));
  // The page gets its answer before the main loop is asked to end.
  reply(json(nullptr));
  request_exit(static_cast<int>(code.value_or(0)));
}

void dialog_message(const Arguments& args, Reply reply) {
  MF_SHELL_TAKE(message, args.optional_text("message"));
  MF_SHELL_TAKE(title, args.optional_text("title"));
  MF_SHELL_TAKE(kind, args.optional_text("kind"));
  // Any other kind, or none at all, shows an information box.
  MessageKind type = MessageKind::Info;
  if (kind == "warning") type = MessageKind::Warning;
  if (kind == "error") type = MessageKind::Error;
  // The reply is captured by the callback, so the page is answered only when the box closes.
  show_message_dialog(message.value_or(""), title.value_or(""), type, [reply] { reply(json(nullptr)); });
}

void dialog_open(const Arguments& args, Reply reply) {
  MF_SHELL_TAKE(directory, args.optional_boolean("directory"));
  MF_SHELL_TAKE(multiple, args.optional_boolean("multiple"));
  MF_SHELL_TAKE(title, args.optional_text("title"));
  // The default title follows the mode, e.g. "Choose folders" when `directory` is true.
  const bool folders = directory.value_or(false);
  show_open_dialog(folders, multiple.value_or(false),
                   title.value_or(folders ? "Choose folders" : "Choose files"), std::move(reply));
}

// The bridge keeps the page's listeners itself; these only answer.
void event_call(const Arguments&, Reply reply) {
  reply(json(nullptr));
}

void tray_set_text(const Arguments& args, Reply reply) {
  MF_SHELL_TAKE(text, args.optional_text("text"));
  if (g_shell->tray) {
    // Both "tray:set_title" and "tray:set_tooltip" land here, so either one sets the indicator's
    // title.
    app_indicator_set_title(g_shell->tray, toolkit_text(text.value_or(""), kMaxTitleChars).c_str());
  }
  reply(json(nullptr));
}

void tray_set_visible(const Arguments& args, Reply reply) {
  MF_SHELL_TAKE(visible, args.optional_boolean("visible"));
  if (g_shell->tray) {
    app_indicator_set_status(
        g_shell->tray, visible.value_or(true) ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  reply(json(nullptr));
}

void tray_fixed(const Arguments&, Reply reply) {
  reply(fail("the tray menu is fixed by the program"));
}

void webview_toggle_devtools(const Arguments&, Reply reply) {
  // Also refused when there is no web view, even in developer mode.
  if (!g_shell->dev_mode || !g_shell->view) {
    reply(fail("developer tools are available only in development mode"));
    return;
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(g_shell->view);
  // The inspector has a web view only while it is open, so this call toggles it.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  reply(json(nullptr));
}

void window_close(const Arguments&, Reply reply) {
  // The answer goes out before the close request, so it cannot say whether `close_requested` let
  // the window close.
  reply(json(nullptr));
  close_main_window();
}

void window_minimize(const Arguments&, Reply reply) {
  if (GtkWindow* window = main_window()) gtk_window_iconify(window);
  reply(json(nullptr));
}

void window_is_fullscreen(const Arguments&, Reply reply) {
  // Answers the stored flag and does not query the window.
  reply(json(g_shell->fullscreen));
}

void window_set_fullscreen(const Arguments& args, Reply reply) {
  MF_SHELL_TAKE(fullscreen, args.optional_boolean("fullscreen"));
  if (GtkWindow* window = main_window()) {
    // An absent `fullscreen` leaves fullscreen.
    if (fullscreen.value_or(false)) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
  }
  reply(json(nullptr));
}

void window_start_dragging(const Arguments&, Reply reply) {
  if (GtkWindow* window = main_window()) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Starts a move with button 1 at the pointer's current position; without a pointer device
      // nothing moves.
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }
  }
  reply(json(nullptr));
}

#undef MF_SHELL_TAKE

struct ShellCommand {
  std::string_view name;
  void (*run)(const Arguments& args, Reply reply);
};

// Lookup is a linear search by exact name; the three event names share one body.
constexpr std::array kShellCommands = {
    ShellCommand{"app:version", app_version},
    ShellCommand{"app:exit", app_exit},
    ShellCommand{"dialog:message", dialog_message},
    ShellCommand{"dialog:open", dialog_open},
    ShellCommand{"event:emit", event_call},
    ShellCommand{"event:listen", event_call},
    ShellCommand{"event:unlisten", event_call},
    ShellCommand{"tray:set_menu", tray_fixed},
    ShellCommand{"tray:set_show_menu_on_left_click", tray_fixed},
    ShellCommand{"tray:set_title", tray_set_text},
    ShellCommand{"tray:set_tooltip", tray_set_text},
    ShellCommand{"tray:set_visible", tray_set_visible},
    ShellCommand{"webview:toggle_devtools", webview_toggle_devtools},
    ShellCommand{"window:close", window_close},
    ShellCommand{"window:is_fullscreen", window_is_fullscreen},
    ShellCommand{"window:minimize", window_minimize},
    ShellCommand{"window:set_fullscreen", window_set_fullscreen},
    ShellCommand{"window:start_dragging", window_start_dragging},
};

}  // namespace

void run_shell_command(std::string_view name, const json& args, Reply reply) {
  // Not-granted and unknown names get this same text, so the page cannot tell them apart.
  const std::string refusal = "shell command not allowed: " + std::string(name);
  if (!shell_command_allowed(g_shell->config, name, g_shell->config.window.label)) {
    reply(fail(refusal));
    return;
  }
  for (const ShellCommand& command : kShellCommands) {
    if (command.name != name) continue;
    // Only checked after a name matches, so an unknown name with non-object arguments still gets
    // the refusal.
    if (!args.is_object()) {
      reply(fail("shell command `" + std::string(name) + "`: its arguments must be an object"));
      return;
    }
    command.run(Arguments(command.name, args), std::move(reply));
    return;
  }
  reply(fail(refusal));
}

}  // namespace mf::shell
