#pragma once
// I/O failures handed on as text: the system's message followed by " (os error N)",
// for example "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace common {

// The text of the error number `error_number` (an errno value).
std::string io_error_text(int error_number);

// The text of a system error code; a code of another category gives its own message.
std::string io_error_text(const std::error_code& code);

}  // namespace common
