/*
 * Builds the application's window and its single web view from `g_shell->config`, sharing one
 * lazily made web context. Page-scheme and bridge setup happen before the view exists and before
 * the page loads. Navigation is confined to the page origin, and new windows are refused. Close
 * requests may only hide the window. Fullscreen changes are mirrored into `g_shell->fullscreen`.
 * On destroy, `g_shell->window` and `g_shell->view` are cleared, so other code sees null instead
 * of a dead widget. Automation sessions are handed the existing view rather than a new one.
 */
#include "shell/window.h"

#include <string>

#include "shell/bridge.h"
#include "shell/caret.h"
#include "shell/dialogs.h"
#include "shell/gl_policy.h"
#include "shell/running_shell.h"
#include "shell/uri_schemes.h"
#include "utils/logging.h"

namespace mf::shell {
namespace {

// How often the web process measures the memory it uses, in seconds. The engine's default is every
// 30 s, and each measurement reads the process's whole memory map: most of what the idle page cost.
constexpr double kMemoryPollSeconds = 300;

// Returning FALSE leaves other decision types, such as responses, to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = std::string(kPageOrigin) + "/";
    // For example, origin + "/index.html" passes. The bare origin with no slash is refused here,
    // although the page scheme itself would serve it.
    if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) {
      log::warn(std::string("[shell] navigation refused: ") + (uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    log::info(std::string("[shell] page loaded: ") + (uri ? uri : ""));
  }
}

// When the close handler answers false, the window is hidden instead of destroyed. With no
// handler, the window closes normally.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell->handlers.close_requested && !g_shell->handlers.close_requested()) {
    hide_main_window();
    return TRUE;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  // Updated on every state event, so the flag also follows fullscreen changes made by the window
  // manager.
  g_shell->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

}  // namespace

// The config's bytes are read as square RGBA rows of `icon_size * 4` bytes each. For example, size
// 64 gives 256-byte rows and 16384 bytes. `g_bytes_new` copies the data and the pixbuf keeps its
// own reference, so dropping ours is fine. The caller owns the returned pixbuf, and an empty icon
// yields null.
GdkPixbuf* icon_pixbuf() {
  const auto& config = g_shell->config;
  if (config.icon_rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_size,
                                                config.icon_size, config.icon_size * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

WebKitWebContext* web_context() {
  // The static initializer runs once, so every caller shares one context, which is never freed.
  static WebKitWebContext* const context = [] {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    auto* made = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    // The boxed property is copied when set, so the settings are freed right after construction.
    webkit_memory_pressure_settings_free(memory);
    return made;
  }();
  return context;
}

void create_window() {
  const auto& config = g_shell->config;
  WebKitWebContext* context = web_context();
  register_uri_schemes(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_bridge(content);

  g_shell->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content, "is-controlled-by-automation", g_shell->automation, nullptr));
  // The view keeps its own reference to the content manager, so ours is dropped.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(g_shell->view);
  webkit_settings_set_enable_developer_extras(settings, g_shell->dev_mode);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!g_shell->automation && software_gl_only()) {
    // Compositing through software GL costs start-up shader compilation and a frame per caret blink.
    // A view driven by WebDriver keeps it: its screenshots never answer without compositing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(g_shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_shell->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(g_shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_application_window_new(g_shell->app);
  g_shell->window = window;
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, config.window.title.c_str());
  gtk_window_set_default_size(gtk_window, config.window.width, config.window.height);
  // Only the minimum size is set as a hint. The other fields stay zero and are ignored.
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gtk_window, config.window.resizable);
  gtk_window_set_decorated(gtk_window, config.window.decorations);
  if (config.window.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf()) {
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  // Clearing both pointers is what makes the test channel and the automation session see that the
  // window is gone.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                   }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(g_shell->view));
  if (!g_shell->automation) watch_caret_blink(window, GTK_WIDGET(g_shell->view));

  // For example, a configured page "index.html" loads origin + "/index.html", which passes the
  // navigation check above.
  const std::string page = std::string(kPageOrigin) + "/" + config.window.page;
  webkit_web_view_load_uri(g_shell->view, page.c_str());
}

// Reports the product name with a fixed version of 0.1.0. When a session asks for a view, the
// existing window is shown first if it still exists, and the existing view is returned, which is
// null once the window has been destroyed.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_shell->config.product_name.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     if (g_shell->window) show_main_window();
                     return g_shell->view;
                   }),
                   nullptr);
}

}  // namespace mf::shell
