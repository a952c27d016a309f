#pragma once
// Folder scans and the start-up sync. A scan walks one monitored folder (without following links
// to folders), offers every regular file to the gate as created and every stored file of the folder
// that is gone as removed; the gate decides what is queued. A file or folder whose name is not valid
// UTF-8 cannot be indexed: it is left out and named in the log at WARN (escaped), once per scan. A
// folder whose root cannot be walked (an unplugged disk, an unmounted share) gets no removal pass:
// its inventory is kept. A scan never fails as a whole; its problems are listed in the summary.
// Scans may run on any thread, also at the same time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/file_db.h"
#include "utils/app_handle.h"
#include "utils/app_state.h"
#include "utils/locked.h"

namespace mf {

class Gate;

struct ScanSummary {
  std::string directory;  // the folder as passed
  std::uint64_t total_on_disk = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t skipped = 0;
  std::uint64_t deleted = 0;
  std::vector<std::string> errors;

  friend bool operator==(const ScanSummary&, const ScanSummary&) = default;
};

// JSON object with the keys in field order.
nlohmann::ordered_json to_json(const ScanSummary& summary);

// The places inside a folder whose stored files a scan keeps although its walk did not find them
// (a drive unmounted there meanwhile), asked once the walk is done; none when it gives nothing.
using ScanKeep = std::function<std::vector<std::string>()>;

// Scans one folder registered in the file database (errors: "Directory not in database",
// "DB error: {}", "walk error: {}"). Stored files within a place that `keep` names are not offered
// as removals.
ScanSummary scan_folder(const std::shared_ptr<Locked<FileDb>>& file_db, Gate& gate, const std::string& folder,
                        const ScanKeep& keep = {});

// Scans each folder in turn; one summary per folder, in list order.
std::vector<ScanSummary> collect_scan_summaries(const std::shared_ptr<Locked<FileDb>>& file_db, Gate& gate,
                                                const std::vector<std::string>& folders);
inline std::vector<ScanSummary> scan_folders(const std::shared_ptr<Locked<FileDb>>& file_db, Gate& gate,
                                             const std::vector<std::string>& folders) {
  return collect_scan_summaries(file_db, gate, folders);
}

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
