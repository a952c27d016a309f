#pragma once
// The per-user application data directory below which the desktop program writes everything,
// and the fixed names inside it. The directory is a process-wide value that the program sets once.

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/result.h"

namespace mf {

// Fixed names inside the data directory.
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kFileDbName = "job_log.db";
inline constexpr std::string_view kLogsDirName = "logs";
inline constexpr std::string_view kHfCacheDirName = "hf-cache";
inline constexpr std::string_view kModelsDirName = "models";
inline constexpr std::string_view kEmbeddingsDirName = "Embeddings";
inline constexpr std::string_view kInstanceLockName = "marrowfind.lock";

// The data directory used while none is set: relative to the current working directory.
inline constexpr std::string_view kDevelopmentDataDir = "src/shell/files";

// Fixes the data directory for the rest of the process; a second call changes nothing.
// Called once by the setup step, before anything reads the directory. Thread-safe.
void set_app_data_dir(std::filesystem::path dir);

// Sets the data directory again, whether or not it was set; an empty `dir` unsets it (the
// development fall-back then, and the next set_app_data_dir takes effect). For tests, which run one
// after another in one process, each in a directory of its own; the program never calls it.
// Thread-safe: a caller reading the directory meanwhile gets the old one or the new one.
void replace_app_data_dir(std::filesystem::path dir);

// The data directory (the development fall-back while none is set), created with its missing
// parents on every call. A directory that cannot be created is still returned: the first file
// operation there reports the error. Thread-safe.
std::filesystem::path app_data_dir();

// Takes `dir` for this process until it ends: an exclusive lock on its file marrowfind.lock
// (created when missing, never removed; the lock goes with the process). Fails with "Marrowfind is
// already running with the data directory {dir}" while another process holds it, or with the I/O
// error's text. A second call in the same process succeeds. Thread-safe.
Result<void> claim_data_dir(const std::filesystem::path& dir);

// The category embedding directories: `Embeddings`/<name> in the data directory. They create the
// data directory but neither `Embeddings` nor the category directory itself.
std::filesystem::path doc_embedding_dir();    // doc_embedding, category "document"
std::filesystem::path pres_embedding_dir();   // pres_embedding, category "presentation"
std::filesystem::path image_embedding_dir();  // image_embedding, category "image"
std::filesystem::path sheet_embedding_dir();  // sheet_embedding, category "spreadsheet"
std::filesystem::path video_embedding_dir();  // video_embedding, category "video"

// The embedding directory that serves `category` (one of the five above); none for any other text.
std::optional<std::filesystem::path> embedding_dir_for_category(std::string_view category);

}  // namespace mf
