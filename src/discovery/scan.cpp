/*
 * Walks one monitored folder with fts and offers every file the walk yields to the gate as
 * created. It then offers as removed each stored file of that folder the walk did not see, unless
 * the file lies within a place from the caller's keep list or a place the walk could not read. The
 * folder's database id is looked up first and passed with every offer. The database lock is held
 * only for that lookup and for reading the stored files, never during the walk or the gate calls.
 * A root that is not walked as a folder ends the scan before the removal pass, so its stored files
 * stay.
 */
#include "discovery/scan.h"

#include <fmt/format.h>
#include <fts.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "common/io_error.h"
#include "common/utf8.h"
#include "discovery/walk.h"
#include "pipeline/gate.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {

nlohmann::ordered_json to_json(const ScanSummary& summary) {
  nlohmann::ordered_json out;
  out["directory"] = summary.directory;
  out["total_on_disk"] = summary.total_on_disk;
  out["enqueued"] = summary.enqueued;
  out["skipped"] = summary.skipped;
  out["deleted"] = summary.deleted;
  out["errors"] = summary.errors;
  return out;
}

ScanSummary scan_folder(const std::shared_ptr<Locked<FileDb>>& file_db, Gate& gate, const std::string& folder,
                        const ScanKeep& keep) {
  ScanSummary summary;
  summary.directory = folder;

  // Zero only until the lookup succeeds; every path that leaves it zero returns before the walk.
  std::int64_t directory_id = 0;
  {
    auto db = file_db->lock();
    auto found = db->directory_id_for_path(folder);
    if (!found) {
      summary.errors.push_back(fmt::format("DB error: {}", found.error()));
      return summary;
    }
    // The lookup worked but found no row: the folder is reported as unregistered and is not
    // walked.
    if (!*found) {
      summary.errors.push_back("Directory not in database");
      return summary;
    }
    directory_id = **found;
  }

  // The walk: depth first, folders before their content, links to folders not followed below the
  // root. A root that cannot be walked keeps the folder's inventory (no removal pass); so does each
  // place below it that could not be read or looked at.
  std::unordered_set<std::string> seen;
  std::vector<std::string> unread;
  bool root_walked = false;
  int root_error = 0;
  std::string root = folder;
  // fts_open takes a null-terminated array of mutable strings, hence the local copy of the folder.
  // FTS_PHYSICAL reports links as links, so links to folders below the root are not descended.
  // FTS_COMFOLLOW still follows a link given as the root itself.
  char* roots[] = {root.data(), nullptr};
  FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_COMFOLLOW, nullptr);
  if (walk == nullptr) {
    // root_walked stays false, so the scan returns after this block; root_error is still 0, not
    // ENOENT, so the warning is logged too.
    summary.errors.push_back(fmt::format("walk error: {}", common::io_error_text(errno)));
  } else {
    while (FTSENT* entry = ::fts_read(walk)) {
      const bool top = entry->fts_level == FTS_ROOTLEVEL;
      switch (entry->fts_info) {
        // Pre-order visit of a folder. FTS_SKIP on a folder whose own name is not UTF-8 prunes its
        // whole subtree, so one warning stands for all of it and none of its files are counted.
        case FTS_D:
          if (top) {
            root_walked = true;
          } else if (!common::is_valid_utf8(entry->fts_name)) {
            // A path that is not UTF-8 cannot be recorded or sent to the service.
            log::warn(fmt::format("[scan] {} and everything in it are left out: the name is not valid UTF-8",
                                  entry->fts_path));
            ::fts_set(walk, entry, FTS_SKIP);
          }
          continue;
        // Post-order visit of a folder already handled on the way in.
        case FTS_DP:
          continue;
        // A root reported here is not walked, and its errno decides below whether a warning is
        // logged.
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
          if (top) {
            root_walked = false;
            root_error = entry->fts_errno;
          } else if (entry->fts_errno == EACCES || entry->fts_errno == EPERM) {
            // Only EACCES and EPERM below the root spare a place; any other error, such as a
            // folder vanishing mid-walk, is recorded but lets its stored files be offered as
            // removed.
            unread.emplace_back(entry->fts_path);  // not gone: what it holds cannot be seen
          }
          summary.errors.push_back(fmt::format("walk error: IO error for operation on {}: {}",
                                               common::repair_utf8(entry->fts_path),
                                               common::io_error_text(entry->fts_errno)));
          continue;
        default:
          break;
      }
      // Entries the switch did not handle go to walked_file; one without a stamp is neither
      // counted nor offered.
      const std::optional<FileStamp> stamp = walked_file(*entry);
      if (!stamp) continue;
      // Counted before the UTF-8 check, so a file left out for its name still counts in
      // total_on_disk.
      ++summary.total_on_disk;
      if (!common::is_valid_utf8(entry->fts_path)) {
        log::warn(fmt::format("[scan] {} is left out: its name is not valid UTF-8", entry->fts_path));
        continue;
      }
      std::string path = entry->fts_path;
      // Each offer counts once, as either enqueued or skipped.
      const GateDecision decision = gate.admit_file(path, ChangeKind::Created, *stamp, directory_id);
      (decision == GateDecision::Enqueued ? summary.enqueued : summary.skipped) += 1;
      seen.insert(std::move(path));
    }
    ::fts_close(walk);
  }
  // Covers a missing root, a root that is not a folder and a failed fts_open: none of them reaches
  // the removal pass.
  if (!root_walked) {
    // A folder that is not there is named once, by the watcher.
    if (root_error != ENOENT)
      log::warn(fmt::format("[scan] {} cannot be walked; its stored files are kept", folder));
    return summary;
  }

  std::vector<std::string> kept = keep ? keep() : std::vector<std::string>{};
  // Places the walk could not read join the caller's places; a stored file is spared if
  // path_within matches it to any of them.
  kept.insert(kept.end(), unread.begin(), unread.end());
  std::vector<FileRecord> stored;
  {
    auto db = file_db->lock();
    auto files = db->files_in_directory(directory_id);
    // A failed read of the stored files ends the scan quietly: no error is added and nothing is
    // offered as removed.
    if (!files) return summary;
    stored = std::move(*files);
  }
  for (const FileRecord& record : stored) {
    if (seen.contains(record.file_path)) continue;
    if (std::ranges::any_of(kept,
                            [&](const std::string& place) { return path_within(record.file_path, place); }))
      continue;
    // Removals carry zero stamps; deleted counts every offer, whatever the gate then decides.
    gate.admit_file(record.file_path, ChangeKind::Removed, 0, 0, directory_id);
    ++summary.deleted;
  }
  return summary;
}

std::vector<ScanSummary> collect_scan_summaries(const std::shared_ptr<Locked<FileDb>>& file_db, Gate& gate,
                                                const std::vector<std::string>& folders) {
  std::vector<ScanSummary> summaries;
  summaries.reserve(folders.size());
  // No keep list is passed here, so only places the walk could not read spare stored files in
  // these scans.
  for (const std::string& folder : folders) summaries.push_back(scan_folder(file_db, gate, folder));
  return summaries;
}

}  // namespace mf
