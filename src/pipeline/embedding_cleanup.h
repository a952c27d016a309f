#pragma once
// Deleting rows from the service's category stores (`items` in Embeddings/<category>/embeddings.db
// of the data directory) over short connections of our own, for folders that leave the monitored
// list and for files that are gone. A delete takes the store's write lock before it reads anything
// (BEGIN IMMEDIATE), so it never has to upgrade a read lock beside the service's writer, and waits
// for that lock with back-off for up to kStoreWriteWait; a store that still cannot be changed keeps
// its rows, the failure is logged at WARN and the call answers false, so that the caller can leave
// the rows to the store healing (pipeline/store_healer.h). A missing store, or one without the
// table, is skipped and never created. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

struct sqlite3;

namespace mf {

class FileDb;

// The category store folders in the order they are visited.
inline constexpr std::string_view kCategoryStoreDirs[] = {
    "doc_embedding", "image_embedding", "video_embedding", "pres_embedding", "sheet_embedding"};
// How long one delete waits for a store's write lock before it gives up.
inline constexpr std::chrono::milliseconds kStoreWriteWait{5000};

// Deletes the folder's rows (by directory_id) from every category store. True when every store
// was changed (or had nothing to change); false when one kept its rows.
bool remove_directory_embeddings(const std::filesystem::path& data_dir, std::int64_t directory_id);
bool remove_directory_embeddings(std::int64_t directory_id);  // on app_data_dir()

// For every folder stored in `db` that is not in `folders` (byte-wise), deletes its rows from every
// category store as remove_directory_embeddings does; the folders' records stay. A list that cannot
// be read prunes nothing. The caller holds the FileDb mutex. False when a store kept rows.
bool prune_dropped_folders(FileDb& db, const std::vector<std::string>& folders,
                           const std::filesystem::path& data_dir);

// Deletes the file's row (by fullPath, as given and in the service's form) from every category
// store. False when a store kept its row.
bool remove_file_embeddings(const std::filesystem::path& data_dir, std::string_view file_path);

// The path as the service stores it: doubled separators, "." parts and a trailing separator dropped.
std::string service_path_form(std::string_view path);

// Whether the open store has the `items` table: true, false, or a failure with SQLite's text.
Result<bool> store_has_items(sqlite3* db);

// What one write to a store came to.
struct StoreWrite {
  enum class Outcome { Done, Missing, Failed };
  Outcome outcome = Outcome::Done;
  long long changed = 0;  // rows changed when Done
  std::string error;      // SQLite's text when Failed
};

// Runs `work` on the store file `db_path` inside one write transaction taken up front: BEGIN
// IMMEDIATE, `work` (the rows it changed, or a failure), COMMIT. SQLITE_BUSY at BEGIN or COMMIT is
// waited out with growing pauses until `wait` has passed; then, or when `work` fails, the
// transaction is rolled back and the write is Failed. A file that does not exist is Missing; a
// store without the `items` table is Done with nothing changed.
StoreWrite write_store(const std::filesystem::path& db_path, std::chrono::milliseconds wait,
                       const std::function<Result<long long>(sqlite3*)>& work);

}  // namespace mf
