#pragma once
// The scan and folder commands: scan one registered folder, scan every monitored folder, and
// replace the monitored-folder list. They run on command task threads and do their work without
// yielding; the file database lock is held only where the scans and the folder update take it.

#include <string>
#include <vector>

#include "discovery/scan.h"
#include "utils/app_state.h"
#include "utils/result.h"
#include "utils/settings.h"

namespace mf::commands {

// scan_directory: the folder must be registered in the file database under exactly `dir_path`
// (byte for byte, no normalisation), else "Directory not registered: " + dir_path (a database error
// gives its text). Resets the progress counters when the pipeline is idle, then scans.
Result<ScanSummary> scan_directory(const AppState& state, const std::string& dir_path);

// scan_monitored_directories: every folder of settings.json in order; none scanned and nothing
// reset when the list is empty. Never fails; a folder's problems are in its summary.
std::vector<ScanSummary> scan_monitored_directories(const AppState& state);

// set_monitored_folders: validate_folders, sparing the folders saved so far and those registered in
// the file database the look at the disk (its text on failure, nothing changed), then the folder
// update; the settings as saved, or the update's text. An update that throws fails with "Task join
// error: " + its message.
Result<StoredSettings> set_monitored_folders(const AppState& state, const std::vector<std::string>& folders);

}  // namespace mf::commands
