#pragma once
// Deleting rows from the service's category stores (`items` in Embeddings/<category>/embeddings.db
// of the data directory) over short connections of our own, for folders that leave the monitored
// list and for files that are gone. Each store gets a 5 s busy wait; a store that still cannot be
// changed keeps its rows and the failure is logged at WARN. A missing store is skipped and never
// created. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mf {

class FileDb;

// The category store folders in the order they are visited.
inline constexpr std::string_view kCategoryStoreDirs[] = {
    "doc_embedding", "image_embedding", "video_embedding", "pres_embedding", "sheet_embedding"};
inline constexpr int kStoreBusyTimeoutMs = 5000;

// Deletes the folder's rows (by directory_id) from every category store. Always succeeds.
void remove_directory_embeddings(const std::filesystem::path& data_dir, std::int64_t directory_id);
void remove_directory_embeddings(std::int64_t directory_id);  // on app_data_dir()

// For every folder stored in `db` that is not in `folders` (byte-wise), deletes its rows from every
// category store as remove_directory_embeddings does; the folders' records stay. A list that cannot
// be read prunes nothing. The caller holds the FileDb mutex.
void prune_dropped_folders(FileDb& db, const std::vector<std::string>& folders,
                           const std::filesystem::path& data_dir);

// Deletes the file's row (by fullPath) from every category store. Always succeeds.
void remove_file_embeddings(const std::filesystem::path& data_dir, std::string_view file_path);

}  // namespace mf
