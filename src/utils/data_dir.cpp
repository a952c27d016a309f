/*
 * Keeps the process-wide data directory in a mutex-guarded static cell. set_app_data_dir fills the
 * cell only while it is empty, replace_app_data_dir overwrites or clears it, and app_data_dir
 * reads it. claim_data_dir separately holds an exclusive file lock in the directory for the rest
 * of the process. The embedding-path helpers all build on app_data_dir, so they follow whatever
 * directory is set when they are called.
 */
#include "utils/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/io_error.h"
#include "utils/file_io.h"

namespace mf {
namespace {

// The directory as set; empty while none is.
struct AppDataDirCell {
  std::mutex mutex;  // guards dir; a leaf
  std::optional<std::filesystem::path> dir;
};

// A function-local static, so the cell is built on first use with thread-safe initialisation.
AppDataDirCell& cell() {
  static AppDataDirCell instance;
  return instance;
}

std::filesystem::path embedding_dir(std::string_view name) {
  return app_data_dir() / kEmbeddingsDirName / name;
}

}  // namespace

void set_app_data_dir(std::filesystem::path dir) {
  AppDataDirCell& c = cell();
  std::lock_guard lock(c.mutex);
  // First value wins: once dir holds a path, later calls are ignored.
  if (!c.dir) c.dir = std::move(dir);
}

void replace_app_data_dir(std::filesystem::path dir) {
  AppDataDirCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (dir.empty()) {
    c.dir.reset();
  } else {
    c.dir = std::move(dir);
  }
}

Result<void> claim_data_dir(const std::filesystem::path& dir) {
  // The descriptor that holds the lock; kept open for the life of the process.
  static std::mutex mutex;
  static int held = -1;
  std::lock_guard lock(mutex);
  // A descriptor is already held, so the lock is ours and the call succeeds without reopening the
  // file.
  if (held >= 0) return {};
  MF_TRY(create_dir_all(dir));
  const auto file = dir / kInstanceLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(common::io_error_text(errno));
  // LOCK_NB makes a second instance fail at once instead of blocking. On failure the descriptor is
  // closed and held stays -1, so a later call can try again.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return fail("Marrowfind is already running with the data directory " + dir.string());
    return fail(common::io_error_text(error));
  }
  // The descriptor is never closed, so the lock lasts until the process exits.
  held = fd;
  return {};
}

std::filesystem::path app_data_dir() {
  AppDataDirCell& c = cell();
  std::filesystem::path dir;
  {
    std::lock_guard lock(c.mutex);
    // Only the copy is made under the mutex; the directory creation below runs unlocked.
    dir = c.dir.value_or(std::filesystem::path(kDevelopmentDataDir));
  }
  (void)create_dir_all(dir);  // failures surface at the first file operation there
  return dir;
}

std::filesystem::path doc_embedding_dir() {
  return embedding_dir("doc_embedding");
}
std::filesystem::path pres_embedding_dir() {
  return embedding_dir("pres_embedding");
}
std::filesystem::path image_embedding_dir() {
  return embedding_dir("image_embedding");
}
std::filesystem::path sheet_embedding_dir() {
  return embedding_dir("sheet_embedding");
}
std::filesystem::path video_embedding_dir() {
  return embedding_dir("video_embedding");
}

std::optional<std::filesystem::path> embedding_dir_for_category(std::string_view category) {
  // Matching is exact: "image" maps to .../Embeddings/image_embedding, while "Image" maps to
  // nothing.
  if (category == "document") return doc_embedding_dir();
  if (category == "presentation") return pres_embedding_dir();
  if (category == "image") return image_embedding_dir();
  if (category == "spreadsheet") return sheet_embedding_dir();
  if (category == "video") return video_embedding_dir();
  return std::nullopt;
}

}  // namespace mf
