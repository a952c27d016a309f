#pragma once
// The inventory of monitored folders and of every file the pipeline has handled, kept in the SQLite
// database job_log.db of the data directory over one connection. Every statement runs in
// auto-commit mode and binds its values; failures are SQLite's own message, passed up unchanged
// (callers wrap it). Not thread-safe: every caller holds AppState's FileDb mutex for the whole call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

struct sqlite3;

namespace mf {

// A file's processing state, stored as "pending", "processed" or "failed".
enum class FileStatus { Pending = 0, Processed = 1, Failed = 2 };

std::string_view file_status_text(FileStatus status);

// Reads a stored status text: "processed" and the older "embedded" give Processed, "failed" gives
// Failed, any other text Pending. Exact and case-sensitive.
FileStatus file_status_from_text(std::string_view text);

// One `files` row as read back (the time stamps are not read).
struct FileRecord {
  std::int64_t id = 0;
  std::string file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> file_type;
  std::optional<std::string> file_category;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> modified_time;  // whole seconds since the Unix epoch
  std::optional<std::string> fingerprint;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> directory_id;
  FileStatus status = FileStatus::Pending;
  std::optional<std::string> error;
  std::optional<std::string> detection_method;
  // The rest of the file's stamp when it was read (none in rows written before it was kept):
  // modification and status change times in nanoseconds since the epoch, and the inode.
  std::optional<std::int64_t> modified_time_ns;
  std::optional<std::int64_t> inode;
  std::optional<std::int64_t> change_time_ns;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// One `directories` row. `file_count` is never written by the program: it reads 0.
struct DirectoryRecord {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::int64_t> file_count;

  friend bool operator==(const DirectoryRecord&, const DirectoryRecord&) = default;
};

// What upsert_file writes, in the order of the statement's parameters.
struct FileUpsert {
  std::string file_path;
  std::string file_name;
  std::string file_type;
  std::optional<std::string> file_category;
  std::optional<std::string> mime_type;
  std::int64_t file_size = 0;
  std::int64_t modified_time = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> directory_id;
  FileStatus status = FileStatus::Pending;
  std::optional<std::string> detection_method;
  std::optional<std::int64_t> modified_time_ns;
  std::optional<std::int64_t> inode;
  std::optional<std::int64_t> change_time_ns;
};

// The columns that tell which version of a file a record describes.
struct FileVersion {
  std::int64_t file_size = 0;
  std::int64_t modified_time = 0;  // whole seconds
  std::optional<std::int64_t> modified_time_ns;
  std::optional<std::int64_t> inode;
  std::optional<std::int64_t> change_time_ns;
  std::optional<std::string> fingerprint;
};

// The answer of sync_directories: the folder paths inserted and those removed, in the order handled.
struct DirectorySync {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  friend bool operator==(const DirectorySync&, const DirectorySync&) = default;
};

class FileDb {
 public:
  // What made the last failed call fail, for callers that retry: the machine (a full disk, a busy
  // or locked database, an I/O error) or anything else.
  enum class FailureKind { Other, DiskFull, Machine };

  // Opens (creating when missing) the database at `path`: foreign keys enforced, write-ahead
  // logging, a 5000 ms busy wait, the tables and indexes created when missing, and the columns
  // added since the first version added to an older `files` table (existing rows read NULL or 0
  // there). Fails with SQLite's message, or "not a regular file" for anything else at `path` (never
  // opened then); a file whose schema cannot be read fails before anything is written to it. The
  // connection is then closed.
  static Result<FileDb> open(const std::filesystem::path& path);

  FileDb(FileDb&&) noexcept;
  FileDb& operator=(FileDb&&) noexcept;
  ~FileDb();  // closes the connection

  // Inserts the file, or updates every column of an existing row but its id, created_at and error.
  // The count of service deaths is kept when the fingerprint is unchanged and starts at 0 otherwise.
  // Both time stamps of a new row, and updated_at of an existing one, are now. A directory_id that
  // names no folder fails with SQLite's foreign-key error.
  Result<void> upsert_file(const FileUpsert& file);

  // The kind of the failure this connection reported last; read right after a failed call, under
  // the same lock.
  FailureKind last_failure_kind();

  // The stored record of `file_path`; empty when there is none (not an error).
  Result<std::optional<FileRecord>> get_file_by_path(std::string_view file_path);

  // Marks the file processed and clears its error / marks it failed with `error` / stores its content
  // hash; each sets updated_at to now. A path with no row changes nothing and is no error.
  Result<void> mark_processed(std::string_view file_path);
  Result<void> mark_failed(std::string_view file_path, std::string_view error);
  Result<void> set_content_hash(std::string_view file_path, std::string_view content_hash);

  // Records that the file's version changed on disk while its content stayed the same: writes the
  // version columns and updated_at, nothing else. A path with no row changes nothing.
  Result<void> set_file_version(std::string_view file_path, const FileVersion& version);

  // Adds one to the file's count of service deaths that happened while its request was in flight and
  // answers the new count (0 when the path has no row). mark_processed sets the count back to 0.
  Result<std::int64_t> record_service_death(std::string_view file_path);
  // The count (0 when the path has no row).
  Result<std::int64_t> service_deaths(std::string_view file_path);

  // Deletes the row of one file (a file that vanished). A path with no row is no error.
  Result<void> delete_file(std::string_view file_path);

  // The id of the folder stored exactly as `folder_path`; empty when there is none.
  Result<std::optional<std::int64_t>> directory_id_for_path(std::string_view folder_path);

  // True when a folder with this id is stored. No id, or a failing query, answers false.
  bool directory_exists(std::optional<std::int64_t> directory_id);

  // The id of the stored folder that `file_path` lies in: the file path equals the folder or lies
  // below it, compared by whole path components (case counts; no wildcards). The longest folder
  // path (in bytes) wins; empty when none matches.
  Result<std::optional<std::int64_t>> directory_for_file(std::string_view file_path);

  // Every stored folder / every file of a folder, in the order SQLite returns them. A row that cannot
  // be read fails the whole call with SQLite's conversion error.
  Result<std::vector<DirectoryRecord>> list_directories();
  Result<std::vector<FileRecord>> files_in_directory(std::int64_t directory_id);

  // The paths of the stored files that lie below `folder_path` (by whole components; any depth).
  Result<std::vector<std::string>> file_paths_under(std::string_view folder_path);
  // The paths of every stored file.
  Result<std::vector<std::string>> all_file_paths();

  // Deletes the folder stored exactly as `folder_path` with all its files (files first). A folder
  // that is not stored deletes nothing and is no error. The first failing statement ends it; what
  // was deleted before stays deleted.
  Result<void> remove_directory(std::string_view folder_path);

  // Makes the folders table hold exactly `wanted` (compared as exact texts): inserts the missing
  // paths in list order, then removes every other stored folder with its files, like
  // remove_directory. The first failing statement ends it; the changes before it stay.
  Result<DirectorySync> sync_directories(const std::vector<std::string>& wanted);

 private:
  // Tests reach the connection itself, to check its settings and run statements of their own.
  friend struct FileDbTestAccess;
  sqlite3* connection();

  struct Impl;
  explicit FileDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mf
