#pragma once
// The caret of the page's text field blinks as a GTK entry's does: for the desktop's blink time-out
// (gtk-cursor-blink-timeout, 10 s by default) after the window was last used (a key, a button or a
// scroll in it, its focus, its showing), then it rests, shown and still, until the window is used
// again. The web engine would otherwise blink it for as long as the window is shown and focused,
// and every blink costs both of its processes a run of frames.
//
// Resting sets this process's cursor blink time to the longest there is (the engine reads it at its
// next blink and stays in the phase it is in), then takes the web view's focus away and gives it
// back a moment later, so that the engine starts the caret again, shown; the window itself stays
// active. Using the window restores the desktop's blink time before the engine sees the key or the
// click. Where the desktop turns blinking off, the caret rests from the start: the engine would
// otherwise redraw it without pause.
//
// Main thread only. Not used in an automation session (a web driver drives the page there).

#include <gtk/gtk.h>

namespace mf::shell {

// Watches `window` (the main window holding the web view `view`) for use; call once after creating
// them. The watch ends with the window.
void watch_caret_blink(GtkWidget* window, GtkWidget* view);

// Whether the caret rests now (for the test control).
bool caret_resting();

}  // namespace mf::shell
