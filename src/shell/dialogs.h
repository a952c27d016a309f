#pragma once
// The native dialogs the page opens: message boxes (its alert() included) and the file and folder
// chooser. Their texts are cut to what the toolkit accepts (toolkit_text: kMaxMessageChars for a
// message, kMaxTitleChars for a title). Main thread only; each dialog answers once, when the user
// closes it.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/shell.h"

namespace mf::shell {

enum class MessageKind { Info, Warning, Error };

// A modal message box over the main window with `text` and an OK button; `title` empty gives the
// product name. `done` runs once the box is closed.
void show_message_dialog(const std::string& text, const std::string& title, MessageKind kind,
                         std::function<void()> done);

// A message box with `text` and an OK button that returns only once it is closed (the main loop
// runs meanwhile); for a start that cannot go on, before any window is shown.
void show_blocking_message(const std::string& text, MessageKind kind);

// The chooser of files (or of folders with `directory`), several at once with `multiple`. Replies
// null when cancelled, else the chosen path, or with `multiple` the array of chosen paths.
void show_open_dialog(bool directory, bool multiple, const std::string& title, Reply reply);

// The web view's "script-dialog" handler: the page's alert() as a native message box; the page
// waits until it is closed. Other script dialogs keep the web view's own handling.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

}  // namespace mf::shell
