#pragma once
// The monitored-folder update: the one place where a new folder list reaches the service, the
// stores, the file database, settings.json and the watcher.

#include <filesystem>
#include <string>
#include <vector>

#include "utils/app_state.h"
#include "utils/result.h"
#include "utils/settings.h"

namespace mf {

// The monitored-folder update (set_monitored_folders, on a thread of the blocking pool). For each
// stored folder that is not in `folders` (byte-wise): asks the service to cancel its work, deletes
// its rows from every category store and removes it from the file database; then saves the new list
// in settings.json, registers the new folders, replaces state.monitored_folders and has the running
// watcher, if any, watch the new list. When the folder list read first was not known (a settings
// file without one, or one that could not be read, after which the start kept the stored folders
// and scanned none), the saved folders are then scanned as at start (scan_as_at_start, with
// state.gate and state.worker_pool, `scan:complete` to the application handle of state.app_handle
// when there is one) before the answer. Answers the settings as saved. Fails with "DB lock failed",
// a database error's text or the save's text (what was done before stays done). One update runs at
// a time: a second one waits for the first to end (not for the scan). Uses state.file_db,
// state.server (may be empty: no service), state.monitored_folders and state.watcher.
Result<StoredSettings> sync_monitored_folders(std::vector<std::string> folders, const AppState& state,
                                              const std::filesystem::path& data_dir);
Result<StoredSettings> sync_monitored_folders(std::vector<std::string> folders, const AppState& state);

}  // namespace mf
