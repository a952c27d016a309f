#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "shell/gl_policy.h"
#include "utils/logging.h"

namespace mf::shell {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool env_is(const char* name, std::string_view value) {
  const char* text = std::getenv(name);
  return text != nullptr && value == text;
}

// The running shell. Touched only on the main thread, except where a member says otherwise.
struct Shell {
  AppConfig config;
  Handlers handlers;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // the window labelled "main"; null once destroyed
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  bool automation = false;
  bool started = false;
  bool fullscreen = false;
  bool dev_mode = false;
  int exit_code = 0;
  GIOChannel* control = nullptr;
  std::function<void(std::string_view)>* tray_menu = nullptr;  // the tray's menu callback, once created
};

Shell* g_shell = nullptr;  // set by run() before the main loop starts; never freed

// Runs `fn` on the main loop later, whatever thread calls this.
void post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- Events to the page -------------------------------------------------------------------

void deliver_event(const std::string& event, const std::string& payload_json) {
  if (!g_shell || !g_shell->view) return;
  const std::string script = "window.__marrowfindDeliver && window.__marrowfindDeliver(" + dump(json(event)) +
                             ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

class ShellAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    post([event = std::string(event), text = dump(payload)] { deliver_event(event, text); });
  }

  std::filesystem::path resource_dir() const override {
    if (const char* dir = std::getenv("MARROWFIND_RESOURCE_DIR"); dir && *dir) return dir;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
  }

  void exit(int code) override { exit_now(code); }
};

// ---- Replies to the page ------------------------------------------------------------------

// One pending answer to a page message; answered at most once, always on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void answer_now(const std::shared_ptr<PendingReply>& pending, const Result<json>& result) {
  json envelope =
      result ? json{{"ok", true}, {"value", *result}} : json{{"ok", false}, {"error", result.error()}};
  const std::string text = dump(envelope);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [pending, once](Result<json> result) {
    if (once->exchange(true)) return;
    post([pending, result = std::move(result)] { answer_now(pending, result); });
  };
}

// ---- Dialogs ------------------------------------------------------------------------------

void show_message_dialog(const std::string& text, const std::string& title, const std::string& kind,
                         std::function<void()> done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog =
      gtk_message_dialog_new(g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
                             GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title.empty() ? g_shell->config.product_name.c_str() : title.c_str());
  auto* callback = new std::function<void()>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

void show_open_dialog(const json& args, Reply reply) {
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  const std::string title = args.value("title", directory ? "Choose folders" : "Choose files");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  struct State {
    Reply reply;
    bool multiple;
  };
  auto* state = new State{std::move(reply), multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* state = static_cast<State*>(data);
        json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          json paths = json::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* item = files; item; item = item->next) {
            paths.push_back(static_cast<char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(files);
          if (state->multiple) {
            result = paths;
          } else if (!paths.empty()) {
            result = paths[0];
          }
        }
        state->reply(result);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

// The page's alert(): a native message dialog; the page waits until it is closed.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  webkit_script_dialog_ref(dialog);
  show_message_dialog(webkit_script_dialog_get_message(dialog), "", "info", [dialog] {
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

// ---- Shell commands of the page -----------------------------------------------------------

void run_shell_command(const std::string& name, const json& args, Reply reply) {
  if (!shell_command_allowed(g_shell->config, name, g_shell->config.window.label)) {
    reply(fail("shell command not allowed: " + name));
    return;
  }
  GtkWindow* window = g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr;
  if (name == "app:version") {
    reply(json(g_shell->config.version));
  } else if (name == "app:exit") {
    reply(json(nullptr));
    request_exit(args.value("code", 0));
  } else if (name == "dialog:message") {
    show_message_dialog(args.value("message", ""), args.value("title", ""), args.value("kind", "info"),
                        [reply] { reply(json(nullptr)); });
  } else if (name == "dialog:open") {
    show_open_dialog(args, reply);
  } else if (name == "event:emit" || name == "event:listen" || name == "event:unlisten") {
    reply(json(nullptr));  // the bridge keeps the page's listeners itself
  } else if (name == "tray:set_tooltip" || name == "tray:set_title") {
    if (g_shell->tray) app_indicator_set_title(g_shell->tray, args.value("text", "").c_str());
    reply(json(nullptr));
  } else if (name == "tray:set_visible") {
    if (g_shell->tray) {
      app_indicator_set_status(g_shell->tray, args.value("visible", true) ? APP_INDICATOR_STATUS_ACTIVE
                                                                          : APP_INDICATOR_STATUS_PASSIVE);
    }
    reply(json(nullptr));
  } else if (name == "tray:set_menu" || name == "tray:set_show_menu_on_left_click") {
    reply(fail("the tray menu is fixed by the program"));
  } else if (name == "webview:toggle_devtools") {
    if (!g_shell->dev_mode || !g_shell->view) {
      reply(fail("developer tools are available only in development mode"));
      return;
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(g_shell->view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    reply(json(nullptr));
  } else if (name == "window:close") {
    reply(json(nullptr));
    close_main_window();
  } else if (name == "window:minimize") {
    if (window) gtk_window_iconify(window);
    reply(json(nullptr));
  } else if (name == "window:is_fullscreen") {
    reply(json(g_shell->fullscreen));
  } else if (name == "window:set_fullscreen") {
    if (window) {
      if (args.value("fullscreen", false)) {
        gtk_window_fullscreen(window);
      } else {
        gtk_window_unfullscreen(window);
      }
    }
    reply(json(nullptr));
  } else if (name == "window:start_dragging") {
    if (window) {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer) {
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      }
    }
    reply(json(nullptr));
  } else {
    reply(fail("shell command not allowed: " + name));
  }
}

bool from_own_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return false;
  const std::string prefix = std::string(kPageOrigin) + "/";
  return std::string_view(uri).substr(0, prefix.size()) == prefix;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                         gpointer) {
  Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
  if (!from_own_page(g_shell->view)) {
    reply(fail("messages are accepted only from the application's page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply(fail("malformed message"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  json message = json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
    reply(fail("malformed message"));
    return TRUE;
  }
  json args = message.value("args", json::object());
  if (args.is_null()) args = json::object();
  const std::string name = message["name"];
  const std::string kind = message.value("kind", "command");
  if (kind == "shell") {
    run_shell_command(name, args, reply);
  } else if (!args.is_object()) {
    reply(fail("command arguments must be an object"));
  } else if (g_shell->handlers.invoke) {
    g_shell->handlers.invoke(name, args, reply);
  } else {
    reply(fail("unknown command: " + name));
  }
  return TRUE;
}

// ---- URI schemes --------------------------------------------------------------------------

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// marrowfind://app/<asset>: the compiled-in page, with the content security policy as a header.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kPageOrigin);
  if (uri.substr(0, origin.size()) != origin || (uri.size() > origin.size() && uri[origin.size()] != '/')) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(g_shell->config, path);
  if (!asset) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              g_shell->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

const char* image_mime(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// asset://localhost/<percent-encoded absolute path>: a local image of a monitored folder.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAssetScheme) + "://localhost/";
  if (uri.compare(0, prefix.size(), prefix) != 0) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string encoded = uri.substr(prefix.size());
  if (auto cut = encoded.find_first_of("?#"); cut != std::string::npos) encoded.resize(cut);
  char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  if (!decoded) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string path = decoded;
  g_free(decoded);
  std::error_code error;
  const bool regular = !path.empty() && path.front() == '/' && std::filesystem::is_regular_file(path, error);
  if (!regular || !g_shell->handlers.asset_allowed || !g_shell->handlers.asset_allowed(path)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GError* open_error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &open_error);
  g_object_unref(file);
  if (!stream) {
    webkit_uri_scheme_request_finish_error(request, open_error);
    g_error_free(open_error);
    return;
  }
  const auto size = std::filesystem::file_size(path, error);
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), error ? -1 : static_cast<gint64>(size),
                                   image_mime(path));
  g_object_unref(stream);
}

// ---- Navigation ---------------------------------------------------------------------------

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

// ---- Test control -------------------------------------------------------------------------

void control_write(const json& message) {
  const std::string line = dump(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void control_state(const json& id) {
  json state{{"id", id}, {"window", g_shell->window != nullptr}};
  if (g_shell->window) {
    state["visible"] = static_cast<bool>(gtk_widget_get_visible(g_shell->window));
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_shell->window), &w, &h);
    state["width"] = w;
    state["height"] = h;
    state["title"] = gtk_window_get_title(GTK_WINDOW(g_shell->window));
  }
  if (g_shell->view) {
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    state["uri"] = uri ? uri : "";
    state["loading"] = static_cast<bool>(webkit_web_view_is_loading(g_shell->view));
  }
  control_write(state);
}

void control_eval(const json& id, const std::string& body) {
  if (!g_shell->view) {
    control_write({{"id", id}, {"error", "no web view"}});
    return;
  }
  auto* boxed = new json(id);
  webkit_web_view_call_async_javascript_function(
      g_shell->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<json> id(static_cast<json*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          control_write({{"id", *id}, {"error", error ? error->message : "failed"}});
          if (error) g_error_free(error);
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) out = json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        control_write({{"id", *id}, {"value", out}});
      },
      boxed);
}

void control_screenshot(const json& id, const std::string& path) {
  if (!g_shell->view) {
    control_write({{"id", id}, {"error", "no web view"}});
    return;
  }
  struct Job {
    json id;
    std::string path;
  };
  webkit_web_view_get_snapshot(
      g_shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          control_write({{"id", job->id}, {"error", error ? error->message : "failed"}});
          if (error) g_error_free(error);
          return;
        }
        const auto status = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          control_write({{"id", job->id}, {"error", cairo_status_to_string(status)}});
        } else {
          control_write({{"id", job->id}, {"value", job->path}});
        }
      },
      new Job{id, path});
}

gboolean on_control_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      json command = json::parse(line, nullptr, false);
      g_free(line);
      if (command.is_object()) {
        const json id = command.value("id", json(nullptr));
        const std::string op = command.value("op", "");
        if (op == "state") {
          control_state(id);
        } else if (op == "eval") {
          control_eval(id, command.value("script", ""));
        } else if (op == "close") {
          close_main_window();
          control_write({{"id", id}, {"value", nullptr}});
        } else if (op == "tray") {
          // A menu entry chosen as if from the tray (the tray host is not scriptable here).
          control_write({{"id", id}, {"value", g_shell->tray_menu != nullptr}});
          if (g_shell->tray_menu) (*g_shell->tray_menu)(command.value("entry", ""));
        } else if (op == "screenshot") {
          control_screenshot(id, command.value("path", ""));
        } else {
          control_write({{"id", id}, {"error", "unknown op"}});
        }
      }
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;  // end of input: the test no longer drives the window
}

// ---- Window -------------------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell->handlers.close_requested && !g_shell->handlers.close_requested()) {
    hide_main_window();
    return TRUE;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_shell->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

GdkPixbuf* icon_pixbuf() {
  const auto& config = g_shell->config;
  if (config.icon_rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_size,
                                                config.icon_size, config.icon_size * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

void create_window() {
  const auto& config = g_shell->config;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request,
                                         nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(config.bridge_script);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::marrowfind", G_CALLBACK(on_page_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "marrowfind", nullptr);

  g_shell->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content, "is-controlled-by-automation", g_shell->automation, nullptr));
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
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                   }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(g_shell->view));

  const std::string page = std::string(kPageOrigin) + "/" + config.window.page;
  webkit_web_view_load_uri(g_shell->view, page.c_str());
}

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

void on_startup(GApplication*, gpointer) {
  g_set_application_name(g_shell->config.product_name.c_str());
  if (g_shell->automation) {
    WebKitWebContext* context = webkit_web_context_get_default();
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
      exit_now(101);
    }
  }
  if (env_is("MARROWFIND_TEST_CONTROL", "1")) {
    g_shell->control = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(g_shell->control, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control_input, nullptr);
  }
}

void on_activate(GApplication*, gpointer) {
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
  g_shell->app = gtk_application_new(g_shell->config.identifier.c_str(), flags);
  g_signal_connect(g_shell->app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(g_shell->app, "activate", G_CALLBACK(on_activate), nullptr);
  // The command line is not read: a second start passes nothing on to the first.
  char program[] = "marrowfind";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(g_shell->app), 1, argv);
  if (g_application_get_is_remote(G_APPLICATION(g_shell->app))) return status;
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

AppHandlePtr app_handle() {
  static const AppHandlePtr handle = std::make_shared<ShellAppHandle>();
  return handle;
}

void request_exit(int code) {
  if (!g_shell) exit_now(code);
  g_shell->exit_code = code;
  g_application_quit(G_APPLICATION(g_shell->app));
}

void exit_now(int code) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace mf::shell
