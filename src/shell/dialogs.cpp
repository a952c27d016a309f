/*
 * Shows the native message boxes and file chooser, and sends each dialog's single answer to its
 * caller. The non-blocking ones move their callback onto the heap and hand it to the "response"
 * handler's closure, which frees it when the dialog is destroyed. The blocking box runs its own
 * loop instead.
 */
#include "shell/dialogs.h"

#include "shell/running_shell.h"

namespace mf::shell {
namespace {

// Info, and any value outside the enum, leave the switch and give an information box.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

void show_message_dialog(const std::string& text, const std::string& title, MessageKind kind,
                         std::function<void()> done) {
  // The text goes through "%s" so that a percent sign in it is shown rather than read as a format;
  // with no main window left, the box has no parent.
  GtkWidget* dialog = gtk_message_dialog_new(
      g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      message_type(kind), GTK_BUTTONS_OK, "%s", toolkit_text(text, kMaxMessageChars).c_str());
  gtk_window_set_title(
      GTK_WINDOW(dialog),
      toolkit_text(title.empty() ? g_shell->config.product_name : title, kMaxTitleChars).c_str());
  // Owned by the signal connection: its destroy notifier deletes it when the dialog is destroyed,
  // so nothing may touch it after the gtk_widget_destroy below.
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

void show_blocking_message(const std::string& text, MessageKind kind) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK,
                                             "%s", toolkit_text(text, kMaxMessageChars).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), g_shell->config.product_name.c_str());
  // Spins a nested main loop until any response, then destroys the box.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void show_open_dialog(bool directory, bool multiple, const std::string& title, Reply reply) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      toolkit_text(title, kMaxTitleChars).c_str(), g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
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
        // Stays null for cancel or a closed window, and for an accepted single choice with no
        // file.
        nlohmann::json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          nlohmann::json paths = nlohmann::json::array();
          // The list and each name are the caller's to free, so each name is copied into the JSON
          // before g_free.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* item = files; item; item = item->next) {
            paths.push_back(static_cast<char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(files);
          // With `multiple`, two chosen files give ["/a", "/b"]; without it, the first path alone
          // is the reply.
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

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Confirm, prompt and other dialogs return FALSE, so the web view's own handling runs.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  // TRUE marks the alert handled. The extra reference keeps the script dialog alive until the
  // box's `done` closes it, which lets the page go on, and then drops the reference.
  webkit_script_dialog_ref(dialog);
  show_message_dialog(webkit_script_dialog_get_message(dialog), "", MessageKind::Info, [dialog] {
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

}  // namespace mf::shell
