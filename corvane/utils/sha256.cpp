/*
 * Hashes a file's bytes with SHA-256 by reading it in 1 MiB chunks through POSIX calls, returning
 * the hex digest or throwing a ServiceError that names the path and OS error.
 */
#include "corvane/utils/sha256.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/sha256.h"
#include "corvane/core/errors.h"

namespace corvane {

std::string sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto fail = [&](int error) {
    return ServiceError(
        fmt::format("Cannot read {}: {} (os error {})", path.string(), std::strerror(error), error));
  };
  if (fd < 0) throw fail(errno);
  common::Sha256 digest;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return digest.hex_digest();
}

}  // namespace corvane
