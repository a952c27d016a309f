/*
 * Starts the window shell and carries out what the program asks of it. `run` creates the process's
 * Shell, then a GtkApplication. In the running instance only, its startup creates the window, runs
 * the program's setup and may start the test control; its activations show the window first and
 * report later starts afterwards. The other functions are called once the shell runs; request_exit
 * leaves through the main loop, while exit_now ends the process at once.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/running_shell.h"
#include "shell/test_control.h"
#include "shell/window.h"
#include "utils/logging.h"

namespace mf::shell {
namespace {

using nlohmann::json;

// Lets the program reach the shell through AppHandle: events go to the page through the bridge,
// and exit ends the process at once.
class ShellAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override { emit_to_page(event, payload); }

  std::filesystem::path resource_dir() const override {
    // A non-empty MARROWFIND_RESOURCE_DIR wins; otherwise the executable's folder is used, and if
    // /proc/self/exe cannot be read, the current folder (empty if that fails too).
    if (const char* dir = std::getenv("MARROWFIND_RESOURCE_DIR"); dir && *dir) return dir;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
  }

  void exit(int code) override { exit_now(code); }
};

void on_startup(GApplication*, gpointer) {
  // Lets `run` tell the running instance apart from a start that was handed over to another.
  g_shell->registered = true;
  g_set_application_name(g_shell->config.product_name.c_str());
  if (g_shell->automation) {
    // Automation is allowed on the web context before the window and its view are created.
    WebKitWebContext* context = web_context();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  create_window();
  if (g_shell->handlers.setup) {
    auto result = g_shell->handlers.setup();
    if (!result) {
      const std::string message = "Marrowfind could not start: " + result.error();
      log::error(message);
      std::fprintf(stderr, "%s\n", message.c_str());
      // A start from a menu has no terminal: the reason is also shown in a window.
      if (env_is("MARROWFIND_TEST_CONTROL", "1")) start_test_control();
      // The box returns only once it is closed, so the test control is started before it; exit_now
      // then ends the process with 101, and the start below is not reached.
      show_blocking_message(message, MessageKind::Error);
      exit_now(101);
    }
  }
  if (env_is("MARROWFIND_TEST_CONTROL", "1")) start_test_control();
}

void on_activate(GApplication*, gpointer) {
  // The first activation shows the window if the configuration asks for it; later ones go to
  // second_instance, as when another start hands over to this instance.
  if (!g_shell->started) {
    g_shell->started = true;
    if (g_shell->window && g_shell->config.window.visible) show_main_window();
    return;
  }
  if (g_shell->handlers.second_instance) g_shell->handlers.second_instance();
}

}  // namespace

bool display_available(std::string& why) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    why = "Marrowfind needs a graphical desktop: no display is set (neither DISPLAY nor WAYLAND_DISPLAY).";
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    // Either variable set and non-empty passes the first check; the display named here is
    // DISPLAY's when it is set, else WAYLAND_DISPLAY's.
    why = std::string("Marrowfind needs a graphical desktop: the display ") + (x11 && *x11 ? x11 : wayland) +
          " cannot be opened.";
    return false;
  }
  return true;
}

int run(AppConfig config, Handlers handlers, const std::vector<std::string>& args) {
  g_shell = new Shell{};
  g_shell->config = std::move(config);
  g_shell->handlers = std::move(handlers);
  g_shell->dev_mode = env_is("MARROWFIND_DEV", "1");
  for (const auto& arg : args) {
    if (arg == "--automation") g_shell->automation = true;
  }
  g_set_prgname("marrowfind");
  // An automation session (the web driver of the page tests) runs beside other instances.
  const auto flags = g_shell->automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  // The identifier names the instance: with default flags, a second start with the same identifier
  // hands over to the first.
  g_shell->app = gtk_application_new(g_shell->config.identifier.c_str(), flags);
  g_signal_connect(g_shell->app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(g_shell->app, "activate", G_CALLBACK(on_activate), nullptr);
  // The command line is not read: a second start passes nothing on to the first.
  char program[] = "marrowfind";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(g_shell->app), 1, argv);
  // Startup runs only in the running instance: a second start handed over to it and ends here.
  if (!g_shell->registered) return status;
  // A code set by request_exit wins over the loop's own status.
  return g_shell->exit_code != 0 ? g_shell->exit_code : status;
}

Result<std::filesystem::path> config_dir() {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) return fail("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  return std::filesystem::path(base) / std::string(kAppIdentifier);
}

bool main_window_exists() {
  return g_shell && g_shell->window;
}

void show_main_window() {
  if (!main_window_exists()) return;
  // Show makes the window visible again after a hide; present raises it and asks for focus.
  gtk_widget_show(g_shell->window);
  gtk_window_present(GTK_WINDOW(g_shell->window));
}

void hide_main_window() {
  if (main_window_exists()) gtk_widget_hide(g_shell->window);
}

void close_main_window() {
  if (main_window_exists()) gtk_window_close(GTK_WINDOW(g_shell->window));
}

Result<void> create_tray(const std::vector<std::pair<std::string, std::string>>& entries,
                         std::string_view tooltip, std::function<void(std::string_view id)> on_menu) {
  if (!g_shell) return fail("the shell is not running");
  GtkWidget* menu = gtk_menu_new();
  auto* callback =
      new std::function<void(std::string_view)>(std::move(on_menu));  // lives as long as the tray
  for (const auto& [id, text] : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // Each item keeps its own copy of its id, freed with the item; all items share the one
    // callback.
    g_object_set_data_full(G_OBJECT(item), "menu-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(self), "menu-id"));
                       (*static_cast<std::function<void(std::string_view)>*>(data))(id ? id : "");
                     }),
                     callback);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  // The indicator takes its image from a file: the default icon is written to the cache folder.
  std::string icon_path;
  // Without an icon, or if writing it fails, the indicator gets the themed name image-missing.
  if (GdkPixbuf* icon = icon_pixbuf()) {
    const auto dir = std::filesystem::path(g_get_user_cache_dir()) / std::string(kAppIdentifier);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const auto file = dir / "tray-icon.png";
    if (gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr)) icon_path = file.string();
    g_object_unref(icon);
  }
  AppIndicator* tray =
      app_indicator_new("marrowfind", icon_path.empty() ? "image-missing" : icon_path.c_str(),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray) return fail("the tray indicator could not be created");
  app_indicator_set_menu(tray, GTK_MENU(menu));
  app_indicator_set_title(tray, std::string(tooltip).c_str());
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  g_shell->tray = tray;
  g_shell->tray_menu = callback;
  return {};
}

void show_warning(const std::string& text) {
  show_message_dialog(text, "", MessageKind::Warning, [] {});
}

AppHandlePtr app_handle() {
  // Made once on the first call and shared by every caller.
  static const AppHandlePtr handle = std::make_shared<ShellAppHandle>();
  return handle;
}

void request_exit(int code) {
  // exit_now never returns, so the shell is read only when it exists; otherwise the code is kept
  // for `run` to return once the main loop quits.
  if (!g_shell) exit_now(code);
  g_shell->exit_code = code;
  g_application_quit(G_APPLICATION(g_shell->app));
}

void exit_now(int code) {
  // _exit skips atexit handlers and stdio buffers, so the log and both streams are flushed first;
  // no destructors run.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace mf::shell
