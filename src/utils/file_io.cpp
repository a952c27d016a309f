/*
 * Reads and writes whole files through POSIX calls, turning each failing errno into io_error_text.
 * Descriptor closes on every return path, and read_to_end and write_all loop over partial reads
 * and writes. Writes go to a uniquely named temporary file beside the target, which is flushed and
 * then renamed over it.
 */
#include "utils/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/io_error.h"

namespace mf {
namespace {

using common::io_error_text;

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's error number (0 on success).
  int close() {
    // Clears fd_ before closing, so the destructor never closes the number again, even when close
    // fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or the errno of the failing write. A write may take fewer bytes than offered, so the
// loop resumes after the bytes taken; EINTR is retried.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The pid separates processes and the atomic counter separates calls within one process. For
// "data.json" in process 4242, the first call gives ".data.json.tmp-4242-0".
std::string temporary_name(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  return "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Reads `fd` to its end, or to one byte past `max_bytes`.
Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  while (content.size() <= max_bytes) {
    // Never asks for more than max_bytes + 1 bytes in total. With max_bytes 10, the first read
    // asks for 11; a longer file leaves content at 11 bytes, which ends the loop and lets the
    // caller see the excess.
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  // Only a missing parent is repaired by recursion. The parent_path() != dir test stops at the
  // root, whose parent is itself.
  if (error == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    error = errno;
  }
  struct stat st {};
  // A directory already there, whether it existed before or was just made by another caller, is
  // success. Anything else reports the mkdir error, such as ENOTDIR for a path below a file.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(io_error_text(error));
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_text(errno));
  }
  // One below max_size, so read_to_end's max_bytes + 1 cannot wrap to 0.
  MF_TRY_ASSIGN(std::string content, read_to_end(fd.get(), std::string().max_size() - 1));
  return std::optional<std::string>{std::move(content)};
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& file,
                                                               std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting. fstat on the open descriptor
  // checks the very file that is then read.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  MF_TRY_ASSIGN(std::string content, read_to_end(fd.get(), max_bytes));
  if (content.size() > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
  return std::optional<std::string>{std::move(content)};
}

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const std::filesystem::path temporary = folder / temporary_name(file);
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(io_error_text(errno));
  // Takes the error number as an argument because close and unlink can overwrite errno before the
  // text is made.
  auto give_up = [&](int error) -> Result<void> {
    if (fd.get() >= 0) fd.close();
    ::unlink(temporary.c_str());
    return fail(io_error_text(error));
  };
  struct stat old {};
  if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    return give_up(errno);
  }
  if (const int error = write_all(fd.get(), bytes)) return give_up(error);
  // Flushed before the rename, so a crash cannot leave the target name pointing at unwritten data.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (const int error = fd.close()) return give_up(error);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return give_up(errno);
  // The new content is in place; flushing the folder only makes the rename itself durable.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace mf
