#pragma once
// Time stamps as the desktop program stores them: UTC RFC 3339 texts such as
// "2026-01-31T09:15:02.123456789+00:00".

#include <chrono>
#include <string>

namespace common {

// `when` in UTC as RFC 3339 text with the offset "+00:00" and a fraction of 3, 6 or 9 digits,
// as few as show every non-zero sub-second digit, and no fraction when it is zero.
std::string utc_rfc3339(std::chrono::system_clock::time_point when);

// The current time as `utc_rfc3339` writes it.
std::string utc_now_rfc3339();

}  // namespace common
