#pragma once
// The window labelled "main": a GTK window holding the web view of the compiled-in page, with the
// bridge and the URI schemes connected, navigation kept on our own page, and new windows refused.
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mf::shell {

// The web context of the window's view (made on first use): the engine's defaults, except that its
// web process measures its memory every few minutes instead of every half minute.
WebKitWebContext* web_context();

// Creates the window and its web view and starts loading the page; the window stays hidden.
void create_window();

// The default window icon as a pixbuf (caller unrefs); nullptr when the configuration has none.
GdkPixbuf* icon_pixbuf();

// The web context's "automation-started" handler: the web driver's session drives our one view.
void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer);

}  // namespace mf::shell
