#include "commands/folder_commands.h"

#include <exception>

#include "app/folder_update.h"
#include "db/file_db.h"
#include "pipeline/gate.h"
#include "pipeline/status.h"

namespace mf::commands {

Result<ScanSummary> scan_directory(const AppState& state, const std::string& dir_path) {
  if (!state.file_db || !state.gate) return fail("DB lock failed");
  {
    auto db = state.file_db->lock();
    MF_TRY_ASSIGN(const std::optional<std::int64_t> id, db->directory_id_for_path(dir_path));
    if (!id) return fail("Directory not registered: " + dir_path);
  }
  if (state.pipeline_status) state.pipeline_status->reset_progress_if_idle();
  return scan_folder(state.file_db, *state.gate, dir_path);
}

std::vector<ScanSummary> scan_monitored_directories(const AppState& state) {
  const StoredSettings settings = load_settings();
  if (settings.monitored_folders.empty()) return {};
  if (state.pipeline_status) state.pipeline_status->reset_progress_if_idle();
  if (!state.file_db || !state.gate) {
    std::vector<ScanSummary> summaries;
    for (const std::string& folder : settings.monitored_folders) {
      summaries.push_back(ScanSummary{folder, 0, 0, 0, 0, {"DB lock failed"}});
    }
    return summaries;
  }
  return scan_folders(state.file_db, *state.gate, settings.monitored_folders);
}

Result<StoredSettings> set_monitored_folders(const AppState& state, const std::vector<std::string>& folders) {
  // Folders monitored so far are spared the look at the disk: those of the settings, and those the
  // file database kept while the settings held no folder list (one may be on a drive that is not
  // plugged in, and is kept as a start keeps it).
  std::vector<std::string> monitored = load_settings().monitored_folders;
  if (state.file_db) {
    auto db = state.file_db->lock();
    if (auto stored = db->list_directories()) {
      for (const DirectoryRecord& directory : *stored) monitored.push_back(directory.path);
    }
  }
  MF_TRY(validate_folders(folders, monitored));
  try {
    return sync_monitored_folders(folders, state);
  } catch (const std::exception& e) {
    return fail("Task join error: " + std::string(e.what()));
  }
}

}  // namespace mf::commands
