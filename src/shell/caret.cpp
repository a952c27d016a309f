#include "shell/caret.h"

#include <glib.h>

#include <algorithm>

namespace mf::shell {
namespace {

// The blink time of a resting caret, in milliseconds: the longest the setting takes (about 25
// days), so the engine never hides the caret again.
constexpr gint kRestingBlinkMs = G_MAXINT;
// How long the web view stays without focus while the caret is started again: long enough for the
// engine to see it unfocused before it sees it focused again.
constexpr guint kRefocusDelayMs = 50;
// The longest blink time-out taken from the desktop (a day): longer ones never end in practice.
constexpr gint kLongestTimeoutS = 24 * 60 * 60;

struct CaretWatch {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool desktop_blinks = true;  // the desktop's gtk-cursor-blink when the watch began
  guint timeout_s = 10;        // the desktop's gtk-cursor-blink-timeout
  guint rest_timer = 0;        // counts the time-out while the window is shown and active
  guint refocus_timer = 0;     // gives the view its focus back while a rest begins
  bool resting = false;
};

CaretWatch* g_watch = nullptr;

void remove_source(guint& id) {
  if (id != 0) g_source_remove(id);
  id = 0;
}

// Sends `widget` a focus change of our own making, as the toolkit does when the focus moves.
void send_focus_change(GtkWidget* widget, bool in) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gdk_window));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in ? TRUE : FALSE;
  gtk_widget_send_focus_change(widget, event);
  gdk_event_free(event);
}

bool window_in_use(GtkWidget* window) {
  return gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window));
}

void set_resting_blink() {
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kRestingBlinkMs,
               nullptr);
}

gboolean give_focus_back(gpointer) {
  g_watch->refocus_timer = 0;
  send_focus_change(g_watch->view, true);
  return G_SOURCE_REMOVE;
}

gboolean rest(gpointer) {
  g_watch->rest_timer = 0;
  if (!window_in_use(g_watch->window)) return G_SOURCE_REMOVE;
  set_resting_blink();
  g_watch->resting = true;
  send_focus_change(g_watch->view, false);
  g_watch->refocus_timer = g_timeout_add(kRefocusDelayMs, give_focus_back, nullptr);
  return G_SOURCE_REMOVE;
}

// The window was used (or shown, hidden, focused, left): the caret blinks again, and rests once the
// window has been shown, active and unused for the time-out.
void used() {
  if (!g_watch->desktop_blinks) return;
  remove_source(g_watch->rest_timer);
  if (g_watch->resting) {
    GtkSettings* settings = gtk_settings_get_default();
    gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    g_watch->resting = false;
  }
  if (window_in_use(g_watch->window)) {
    g_watch->rest_timer = g_timeout_add_seconds(g_watch->timeout_s, rest, nullptr);
  }
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer) {
  used();
  return FALSE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer) {
  used();
}

void on_shown_or_hidden(GtkWidget*, gpointer) {
  // A rest that is giving the view its focus back does so at once.
  if (g_watch->refocus_timer != 0) {
    remove_source(g_watch->refocus_timer);
    send_focus_change(g_watch->view, true);
  }
  used();
}

void on_destroy(GtkWidget*, gpointer) {
  remove_source(g_watch->rest_timer);
  remove_source(g_watch->refocus_timer);
  delete g_watch;
  g_watch = nullptr;
}

}  // namespace

void watch_caret_blink(GtkWidget* window, GtkWidget* view) {
  if (g_watch != nullptr) return;
  g_watch = new CaretWatch{};
  g_watch->window = window;
  g_watch->view = view;
  gboolean blinks = TRUE;
  gint timeout_s = 10;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout",
               &timeout_s, nullptr);
  g_watch->desktop_blinks = blinks;
  g_watch->timeout_s = static_cast<guint>(std::clamp(timeout_s, 1, kLongestTimeoutS));
  if (!blinks) {
    set_resting_blink();
    g_watch->resting = true;
  }
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
  g_signal_connect(window, "show", G_CALLBACK(on_shown_or_hidden), nullptr);
  g_signal_connect(window, "hide", G_CALLBACK(on_shown_or_hidden), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
}

bool caret_resting() {
  return g_watch != nullptr && g_watch->resting;
}

}  // namespace mf::shell
