#include "common/io_error.h"

#include <fmt/format.h>

#include <cstring>

namespace common {

std::string io_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not live in `buffer`.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error_number);
}

std::string io_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return io_error_text(code.value());
  }
  return code.message();
}

}  // namespace common
