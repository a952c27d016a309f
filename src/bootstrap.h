#pragma once
// The desktop program's start: the entry that builds the configuration and runs the window
// shell, the one-time setup step, and the handlers of the window, the second start and the tray.
// Everything here runs on the main thread unless a comment says otherwise.

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/desktop_actions.h"
#include "utils/app_state.h"
#include "utils/result.h"

namespace mf {

// The program: checks the display, builds the application configuration on a thread with an
// 8 MiB stack (a failure there ends the program with status 101), runs the shell until the
// program ends and returns the exit code. Reads no command-line argument.
int run_program(int argc, char** argv);

// The setup step, run once by the shell before the window is shown: data directory (claimed for
// this process), logging, pipeline and state, tray, a warning when settings.json cannot be read,
// folder sync, model check and back-end start. Fails with the text of the first of data directory,
// its claim, logging or file database that fails (the database's text names the file, left
// untouched).
Result<void> app_setup();

// The data directory: MARROWFIND_DATA_DIR when set to a non-empty path (for tests and
// development runs only), else the shell's per-user configuration folder of the application.
Result<std::filesystem::path> resolve_data_dir();

// The main window's close request: true lets the window close (after Quit); otherwise the window
// is to be hidden instead.
bool main_window_close_allowed();

// A second start of the program: shows and focuses the main window.
void single_instance_handler();

// Creates the tray icon with the entries "Show" (tray_show) and "Quit" (tray_quit).
Result<void> setup_tray();

// A chosen tray menu entry: tray_show shows the window, tray_quit quits; other ids do nothing.
void on_tray_menu_event(std::string_view id);

// Quit: sets `quit_requested`, closes the main window (which then really closes) and ends the
// program with status 0.
void quit_sequence();

// The file the asset scheme serves for the page's `path`: an image file inside one of the monitored
// folders held open for reading (commands::open_page_image), or its refusal.
Result<commands::OpenedPath> asset_file(const AppState& state, const std::string& path);

}  // namespace mf
