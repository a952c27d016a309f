/*
 * Lets a test drive the running shell by writing one JSON object per line to standard input and
 * reading one JSON reply per line from standard output. Each line is parsed, dispatched on its
 * "op" field, and answered with the same "id", so a test can match replies to commands. The state,
 * eval and screenshot ops read the window and web view held in `g_shell`, and answer with an error
 * or a missing field once those are gone. Eval and screenshot finish in WebKit callbacks, so their
 * replies can arrive after later commands' replies. `start_test_control` stores the stdin channel
 * in `g_shell->control` and installs the watch that feeds every line through this path.
 */
#include "shell/test_control.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "shell/caret.h"
#include "shell/running_shell.h"

namespace mf::shell {
namespace {

using nlohmann::json;

// Each reply is flushed at once, so a test reading line by line sees it without waiting for the
// stdio buffer to fill.
void control_write(const json& message) {
  const std::string line = dump(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Window fields appear only while the window exists, and page fields only while the view exists.
// After the window's destroy handler has cleared both, the reply is just the id and "window":
// false.
void control_state(const json& id) {
  json state{{"id", id}, {"window", g_shell->window != nullptr}};
  if (g_shell->window) {
    // GTK's gboolean is an int, so the cast makes the JSON say true/false rather than 1/0.
    state["visible"] = static_cast<bool>(gtk_widget_get_visible(g_shell->window));
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_shell->window), &w, &h);
    state["width"] = w;
    state["height"] = h;
    state["title"] = gtk_window_get_title(GTK_WINDOW(g_shell->window));
    state["active"] = static_cast<bool>(gtk_window_is_active(GTK_WINDOW(g_shell->window)));
    state["caret_resting"] = caret_resting();
  }
  if (g_shell->view) {
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    // Before the first load the URI can be null, which is reported as "".
    state["uri"] = uri ? uri : "";
    state["loading"] = static_cast<bool>(webkit_web_view_is_loading(g_shell->view));
    // The page's bridge token, so that a test can also send raw messages as the page's own.
    state["bridge_token"] = g_shell->bridge_token;
  }
  control_write(state);
}

void control_eval(const json& id, const std::string& body) {
  if (!g_shell->view) {
    control_write({{"id", id}, {"error", "no web view"}});
    return;
  }
  // The id must outlive this call because the callback runs later. The callback takes it back into
  // a unique_ptr, so it is freed on both the error and success paths.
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
        // A script whose result is undefined answers "value": null.
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          // The non-throwing parse is used because this callback runs from the main loop, outside
          // the try block in `on_control_input`.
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
  // The id and the target path travel together to the callback, which owns the Job through a
  // unique_ptr.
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
        // On success the reply's value is the path that was written. On failure it is cairo's text
        // for the status.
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

// Every top-level window: its title, whether it is shown, and for a message box its text.
void control_windows(const json& id) {
  json windows = json::array();
  // The toplevel list holds no references of its own, so only the list is freed afterwards, not
  // the windows.
  GList* list = gtk_window_list_toplevels();
  for (GList* item = list; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    json entry{{"title", title ? title : ""},
               {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))}};
    if (GTK_IS_MESSAGE_DIALOG(window)) {
      gchar* text = nullptr;
      // The "text" property is returned as a newly allocated copy, which is why it is freed after
      // use.
      g_object_get(window, "text", &text, nullptr);
      entry["message"] = text ? text : "";
      g_free(text);
    }
    windows.push_back(std::move(entry));
  }
  g_list_free(list);
  control_write({{"id", id}, {"value", windows}});
}

// Answers every shown message box with its OK button, as a user would; the number answered.
void control_dismiss(const json& id) {
  // Dialogs are gathered first and answered only after the list is freed, so responses that hide
  // or destroy windows never change the list being walked. The count is written before any
  // response runs.
  std::vector<GtkDialog*> shown;
  GList* list = gtk_window_list_toplevels();
  for (GList* item = list; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      shown.push_back(GTK_DIALOG(item->data));
    }
  }
  g_list_free(list);
  control_write({{"id", id}, {"value", shown.size()}});
  for (GtkDialog* dialog : shown) gtk_dialog_response(dialog, GTK_RESPONSE_OK);
}

// `value` throws when the key exists but has the wrong type. For example, {"op": 1} becomes an
// error reply carrying the library's message through the catch in `on_control_input`.
void run_control(const json& id, const json& command) {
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
    // The reply, whether a tray menu handler exists, goes out before the entry runs. A missing
    // "entry" is passed on as an empty string.
    if (g_shell->tray_menu) (*g_shell->tray_menu)(command.value("entry", ""));
  } else if (op == "windows") {
    control_windows(id);
  } else if (op == "dismiss") {
    control_dismiss(id);
  } else if (op == "screenshot") {
    control_screenshot(id, command.value("path", ""));
  } else {
    control_write({{"id", id}, {"error", "unknown op"}});
  }
}

// One line is handled per wakeup. A line that is not a JSON object, including one that fails to
// parse, is dropped without a reply, and the watch stays. A would-block read keeps the watch. End
// of file, a read error, or a hang-up without input removes it.
gboolean on_control_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      // The line still ends in its newline. JSON parsing treats that as trailing whitespace.
      json command = json::parse(line, nullptr, false);
      g_free(line);
      if (command.is_object()) {
        // A command without an id still gets replies, each with "id": null.
        const json id = command.value("id", json(nullptr));
        try {
          run_control(id, command);
        } catch (const std::exception& e) {  // a malformed control line fails that line only
          control_write({{"id", id}, {"error", e.what()}});
        }
      }
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;  // end of input: the test no longer drives the window
}

}  // namespace

void start_test_control() {
  // The channel is kept in `g_shell` while the watch added next reads from it.
  g_shell->control = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(g_shell->control, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control_input, nullptr);
}

}  // namespace mf::shell
