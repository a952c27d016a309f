#pragma once
// Test support: the promise that once the disk is quiet and the queue is empty, the index holds
// exactly the files on disk, each with its latest content, and nothing else. One check compares the
// file database and every category store of a data directory with the monitored folders on disk,
// file for file, reading the databases directly (not through the code under test).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "filters/file_identity.h"
#include "filters/file_type.h"
#include "filters/ignore.h"
#include "tests/support/temp_dir.h"
#include "utils/paths.h"

namespace mf::test {

namespace index_check_detail {

using Row = std::vector<std::optional<std::string>>;

// Every row of `sql` on the database file, columns as texts (NULL as none); none when the file
// cannot be opened or read.
inline std::optional<std::vector<Row>> read_rows(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::vector<Row>> rows;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    rows.emplace();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        if (text == nullptr) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) rows.reset();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

inline std::string text(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : std::string("NULL");
}

// The files that the folder scans offer below `folder` and that the pipeline indexes.
inline std::vector<std::string> indexable_files(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, error);
  for (auto it = walk; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;  // links followed: a link to a file counts
    const std::string path = it->path().string();
    const auto size = std::filesystem::file_size(it->path(), ignored);
    if (ignored || !mf::ignore_reason(path, true, size).is_keep()) continue;
    if (!mf::detect_file_type(path).supported) continue;
    files.push_back(path);
  }
  return files;
}

}  // namespace index_check_detail

// Whether the index of `data_dir` equals the disk below the monitored `folders` (stored as given),
// with every difference in the failure message. Holds when:
// - the file database's `files` hold exactly the files on disk that the folder scans offer and the
//   ignore rules (with the size) and detection keep: each `processed`, with the content hash of its
//   content now, in the innermost monitored folder that holds it;
// - the category stores (every Embeddings/*/embeddings.db) hold exactly one vector for each of
//   those files and nothing else, in the same folder; a text file of one short line has that line
//   as its vector's summary (the vector was made from the content now).
inline ::testing::AssertionResult index_equals_disk(const std::filesystem::path& data_dir,
                                                    const std::vector<std::string>& folders) {
  using namespace index_check_detail;
  std::vector<std::string> problems;

  std::map<std::string, std::string> folder_ids;  // folder path -> id text
  const auto directories = read_rows(data_dir / "job_log.db", "SELECT path, id FROM directories");
  if (!directories) return ::testing::AssertionFailure() << "job_log.db cannot be read";
  for (const Row& row : *directories) folder_ids[row[0].value_or("")] = row[1].value_or("");

  // The disk: path -> the id of its innermost folder.
  std::map<std::string, std::string> disk;
  for (const std::string& folder : folders) {
    for (const std::string& path : indexable_files(folder)) {
      std::string best;
      for (const std::string& other : folders) {
        if (mf::path_within(path, other) && other.size() > best.size()) best = other;
      }
      if (best == folder) disk[path] = folder_ids.count(folder) ? folder_ids[folder] : "(folder not stored)";
    }
  }

  const auto files =
      read_rows(data_dir / "job_log.db", "SELECT file_path, status, content_hash, directory_id FROM files");
  if (!files) return ::testing::AssertionFailure() << "the files of job_log.db cannot be read";
  std::set<std::string> recorded;
  for (const Row& row : *files) {
    const std::string path = row[0].value_or("");
    recorded.insert(path);
    const auto on_disk = disk.find(path);
    if (on_disk == disk.end()) {
      problems.push_back("file database holds a file that is not on disk: " + path);
      continue;
    }
    if (row[1] != "processed") problems.push_back("file database: " + path + " is " + text(row[1]));
    const std::string content = read_bytes(path);
    if (row[2] != mf::blake3_hex(content))
      problems.push_back("file database: " + path + " has the content hash of another content");
    if (row[3] != on_disk->second)
      problems.push_back("file database: " + path + " is in folder " + text(row[3]) + ", not " +
                         on_disk->second);
  }
  for (const auto& [path, id] : disk) {
    if (!recorded.count(path)) problems.push_back("file database lacks a file on disk: " + path);
  }

  std::map<std::string, int> vectors;
  std::error_code error;
  for (const auto& store : std::filesystem::directory_iterator(data_dir / "Embeddings", error)) {
    const auto file = store.path() / "embeddings.db";
    if (!std::filesystem::exists(file)) continue;
    const auto items = read_rows(file, "SELECT fullPath, directory_id, summary FROM items");
    if (!items) {
      problems.push_back("store cannot be read: " + file.string());
      continue;
    }
    const std::string store_name = store.path().filename().string();
    for (const Row& row : *items) {
      const std::string path = row[0].value_or("");
      ++vectors[path];
      const auto on_disk = disk.find(path);
      if (on_disk == disk.end()) {
        problems.push_back(store_name + " holds a vector of a file that is not indexed on disk: " + path +
                           " (folder " + text(row[1]) + ")");
        continue;
      }
      if (row[1] != on_disk->second)
        problems.push_back(store_name + ": the vector of " + path + " is in folder " + text(row[1]) +
                           ", not " + on_disk->second);
      const std::string content = read_bytes(path);
      const std::string line = common::strip(content);
      if (path.ends_with(".txt") && line.size() <= 400 && line.find('\n') == std::string::npos &&
          row[2] != line) {
        problems.push_back(store_name + ": the vector of " + path + " was made from " + text(row[2]) +
                           ", the file holds \"" + line + "\"");
      }
    }
  }
  for (const auto& [path, id] : disk) {
    const int count = vectors.count(path) ? vectors[path] : 0;
    if (count != 1) problems.push_back("stores hold " + std::to_string(count) + " vectors of " + path);
  }

  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the index differs from the disk:";
  for (const std::string& problem : problems) failure << "\n  " << problem;
  return failure;
}

}  // namespace mf::test
