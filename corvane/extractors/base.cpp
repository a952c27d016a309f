#include "corvane/extractors/base.h"

#include <system_error>

#include "corvane/core/errors.h"

namespace corvane {

void validate_file(const std::filesystem::path& path) {
  // No file's path holds a NUL byte; the system would read the text only up to it.
  if (path.native().find('\0') != std::string::npos) {
    std::string shown;
    for (const char c : path.native()) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw FileNotFoundError("File not found: " + shown);  // the NUL shown as \0
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    throw FileNotFoundError("File not found: " + path.string());
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw ValueError("Not a file: " + path.string());
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size == 0) {
    throw ValueError("Empty file: " + path.string());
  }
}

}  // namespace corvane
