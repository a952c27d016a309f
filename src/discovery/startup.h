#pragma once
// The start-up scan of the monitored folders and the start-up sync (the folders, the directories
// table and the watcher).

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "utils/app_handle.h"
#include "utils/app_state.h"

namespace mf {

// The start-up scan of `folders` (uses state.file_db, state.gate and state.worker_pool): resets the
// progress counters, scans every folder, logs one line per folder and emits `scan:complete` with
// {"summaries": [...]} to `app` when given. Without folders, or without a gate, it does nothing.
void scan_as_at_start(AppHandle* app, const AppState& state, const std::vector<std::string>& folders);

// The start-up scan: scan_as_at_start of the monitored folders in the settings of `data_dir`.
void startup_scan_all(AppHandle& app, const AppState& state, const std::filesystem::path& data_dir);
void startup_scan_all(AppHandle& app, const AppState& state);  // on app_data_dir()

// Runs startup_scan_all on a thread of its own ("startup-scan"); the caller owns it.
std::thread spawn_startup_scan(AppHandlePtr app, AppStatePtr state);

// The start-up sync (setup step, main thread): copies the settings' folders into
// state.monitored_folders, brings the directories table in line (logged), starts a new watcher on
// the gate when there are folders and stores its handle in state.watcher. A settings.json that
// exists but cannot be read, or holds no folder list, changes no stored directory (logged at WARN).
// Then has state.store_healer, if any, heal the stores on its own thread.
void sync_directories_at_startup(const AppState& state, const std::filesystem::path& data_dir);
void sync_directories_at_startup(const AppState& state);  // on app_data_dir()

}  // namespace mf
