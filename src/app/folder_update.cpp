/*
 * Applies a new monitored-folder list everywhere while a process-wide mutex serialises updates.
 * Folders in the database but missing from the list are cancelled with the service, pruned from
 * the stores and removed from the database. The list is then saved, synced into the database,
 * copied into the state and given to the watcher. When settings had no known list, the saved
 * folders are scanned afterwards, outside the mutex.
 */
#include "app/folder_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "db/file_db.h"
#include "discovery/startup.h"
#include "discovery/watcher.h"
#include "integration/service_requests.h"
#include "pipeline/embedding_cleanup.h"
#include "pipeline/store_healer.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {

namespace {

// ["/a", "/b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Each path is encoded as a compact JSON string. Invalid UTF-8 is replaced instead of
    // throwing, so the log line never fails.
    out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// One monitored-folder update at a time, from its first read to its watcher restart.
std::mutex& folder_update_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The update itself; `was_unknown` tells whether the folder list read first was not known.
Result<StoredSettings> update_folder_list(const std::vector<std::string>& folders, const AppState& state,
                                          const std::filesystem::path& data_dir, bool& was_unknown) {
  // Held until the watcher restart, so two updates never mix their database, settings and watcher
  // steps.
  std::lock_guard update_lock(folder_update_mutex());
  const SettingsRead read = read_settings(data_dir);
  was_unknown = read.folders_unknown;
  StoredSettings settings = read.settings;
  {
    // The database lock stays held across the cancels, the pruning, the save and the sync.
    auto db = state.file_db->lock();
    auto stored = db->list_directories();
    if (!stored) return fail(stored.error());
    std::vector<DirectoryRecord> removed;
    for (DirectoryRecord& record : *stored) {
      // The comparison is exact: "/a/" does not match a stored "/a".
      if (std::find(folders.begin(), folders.end(), record.path) == folders.end()) removed.push_back(record);
    }
    for (const DirectoryRecord& record : removed) {
      // Without a service client there is nothing to cancel.
      if (!state.server) break;
      auto cancelled = cancel_directory_request(*state.server, std::to_string(record.id));
      // A failed cancel is only logged; the folder is still removed.
      if (!cancelled) {
        log::error(
            fmt::format("[settings] Failed to cancel directory {}: {}", record.path, cancelled.error()));
      }
    }
    // Becomes false as soon as any folder's embeddings could not all be removed.
    bool pruned = true;
    for (const DirectoryRecord& record : removed) {
      pruned &= remove_directory_embeddings(data_dir, record.id);
      // A failed removal is logged and the loop goes on. The "Removed directory" line is written
      // either way.
      if (auto gone = db->remove_directory(record.path); !gone) {
        log::error(
            fmt::format("[settings] Failed to remove directory from DB {}: {}", record.path, gone.error()));
      }
      log::info(fmt::format("[settings] Removed directory: {}", record.path));
    }
    settings.monitored_folders = folders;
    // A failed save returns at once. Cancels and removals already done stay done, and the database
    // is not synced.
    if (auto saved = save_settings(data_dir, settings); !saved) return fail(saved.error());
    // Rows a locked store kept lost their records with their folders: the healer finds them.
    if (!pruned && state.store_healer) state.store_healer->request();
    // The sync adds the new folders to the database.
    auto synced = db->sync_directories(folders);
    if (!synced) return fail(synced.error());
    if (!synced->removed.empty())
      log::debug(fmt::format("[settings] Sync removed directories: {}", quoted_list(synced->removed)));
    if (!synced->added.empty())
      log::debug(fmt::format("[settings] Added directories to DB: {}", quoted_list(synced->added)));
  }
  {
    // The state's copy changes only after the database and settings are updated.
    auto monitored = state.monitored_folders->lock();
    *monitored = folders;
  }
  {
    auto slot = state.watcher->lock();
    // The slot must hold a handle, and that handle must not be null.
    if (*slot && **slot) {
      auto restarted = restart_file_watcher(***slot, folders);
      if (restarted) {
        log::debug("[settings] watcher updated with new folders");
      } else {
        log::error(fmt::format("[settings] failed to update watcher: {}", restarted.error()));
      }
    }
  }
  return settings;
}

}  // namespace

Result<StoredSettings> sync_monitored_folders(std::vector<std::string> folders, const AppState& state,
                                              const std::filesystem::path& data_dir) {
  bool was_unknown = false;
  auto saved = update_folder_list(folders, state, data_dir, was_unknown);
  // A scan needs all three: a successful save, a list that was unknown, and at least one folder.
  // The update lock is already released, so another update need not wait for the scan.
  if (saved && was_unknown && !saved->monitored_folders.empty()) {
    // No start scanned these folders (it kept their records as they were): what changed while the
    // list was not known is found now.
    log::info("[settings] The monitored folders were not known until now; they are scanned as at start");
    // No registered application handle gives a null app; the scan runs without it.
    AppHandlePtr app = state.app_handle ? *state.app_handle->lock() : nullptr;
    scan_as_at_start(app.get(), state, saved->monitored_folders);
  }
  return saved;
}

Result<StoredSettings> sync_monitored_folders(std::vector<std::string> folders, const AppState& state) {
  // Uses the application's own data directory.
  return sync_monitored_folders(std::move(folders), state, app_data_dir());
}

}  // namespace mf
