#pragma once
// Folder scans. A scan walks one monitored folder (without following links to folders), offers
// every regular file to the gate as created and every stored file of the folder that is gone as
// removed; the gate decides what is queued. A file or folder whose name is not valid UTF-8 cannot be
// indexed: it is left out and named in the log at WARN (escaped), once per scan. A folder whose root
// cannot be walked (an unplugged disk, an unmounted share) gets no removal pass: its inventory is
// kept. A scan never fails as a whole; its problems are listed in the summary. Scans may run on any
// thread, also at the same time.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/file_db.h"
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

}  // namespace mf
