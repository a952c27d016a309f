#include "discovery/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "discovery/scan.h"
#include "discovery/watcher.h"
#include "pipeline/embedding_cleanup.h"
#include "pipeline/gate.h"
#include "pipeline/store_healer.h"
#include "pipeline/worker_pool.h"
#include "utils/data_dir.h"
#include "utils/logging.h"
#include "utils/settings.h"

namespace mf {

void scan_as_at_start(AppHandle* app, const AppState& state, const std::vector<std::string>& folders) {
  if (folders.empty() || !state.gate) return;
  state.gate->enqueued.store(0);
  if (state.worker_pool) {
    state.worker_pool->processed.store(0);
    state.worker_pool->failed.store(0);
    state.worker_pool->skipped.store(0);
  }
  const auto summaries = collect_scan_summaries(state.file_db, *state.gate, folders);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ScanSummary& summary : summaries) {
    log::info(fmt::format("[startup-scan] {}: {} enqueued, {} skipped, {} deleted", summary.directory,
                          summary.enqueued, summary.skipped, summary.deleted));
    list.push_back(to_json(summary));
  }
  if (app == nullptr) return;
  nlohmann::ordered_json payload;
  payload["summaries"] = std::move(list);
  app->emit("scan:complete", payload);
}

void startup_scan_all(AppHandle& app, const AppState& state, const std::filesystem::path& data_dir) {
  scan_as_at_start(&app, state, load_settings(data_dir).monitored_folders);
}

void startup_scan_all(AppHandle& app, const AppState& state) {
  startup_scan_all(app, state, app_data_dir());
}

std::thread spawn_startup_scan(AppHandlePtr app, AppStatePtr state) {
  try {
    return std::thread([app = std::move(app), state = std::move(state)] {
      ::pthread_setname_np(::pthread_self(), "startup-scan");
      startup_scan_all(*app, *state);
    });
  } catch (const std::system_error& error) {
    stop_program(fmt::format("cannot start the start-up scan: {}", error.what()));
  }
}

namespace {

// ["/a", "/b"]
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace

void sync_directories_at_startup(const AppState& state, const std::filesystem::path& data_dir) {
  const SettingsRead read = read_settings(data_dir);
  const StoredSettings& settings = read.settings;
  {
    auto folders = state.monitored_folders->lock();
    *folders = settings.monitored_folders;
  }
  if (read.unreadable) {
    // The folders are missing only because the file could not be read: their records stay until
    // the user saves a folder list.
    log::warn(fmt::format("[startup] Settings could not be read ({}); the stored directories are kept",
                          *read.unreadable));
  } else if (read.folders_unknown) {
    // Saved after a file that could not be read, before the user saved a folder list.
    log::warn("[startup] Settings hold no folder list; the stored directories are kept");
  } else {
    auto db = state.file_db->lock();
    // A folder dropped from the settings while the program was closed loses its vectors as in the
    // monitored-folder update, before its rows.
    // What a locked store keeps is found by the healing below, once the records are gone.
    prune_dropped_folders(*db, settings.monitored_folders, data_dir);
    auto synced = db->sync_directories(settings.monitored_folders);
    if (synced) {
      if (!synced->added.empty())
        log::info(fmt::format("[startup] Added directories: {}", debug_list(synced->added)));
      if (!synced->removed.empty())
        log::info(fmt::format("[startup] Removed directories: {}", debug_list(synced->removed)));
    } else {
      log::error(fmt::format("[startup] Directory sync failed: {}", synced.error()));
    }
  }
  // The stores lose the vectors of files that have no record (a delete that failed before, in this
  // or an older version), on the healer's own thread.
  if (state.store_healer) state.store_healer->request();
  auto handle = watcher_handle_new(state.gate);
  if (!settings.monitored_folders.empty()) {
    auto started = start_file_watcher(*handle, settings.monitored_folders);
    if (started) {
      log::debug("[startup] file watcher started");
    } else {
      log::error(fmt::format("[startup] file watcher failed: {}", started.error()));
    }
  }
  auto slot = state.watcher->lock();
  *slot = std::move(handle);
}

void sync_directories_at_startup(const AppState& state) {
  sync_directories_at_startup(state, app_data_dir());
}

}  // namespace mf
