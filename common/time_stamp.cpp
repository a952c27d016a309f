/*
 * Formats a system-clock time point as UTC RFC 3339 text by splitting it into a calendar day and a
 * time of day in nanoseconds, then choosing a fraction width of 3, 6 or 9 digits.
 */
#include "common/time_stamp.h"

#include <fmt/format.h>

#include <cstdint>

namespace common {

std::string utc_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(when);
  // floor rounds toward the earlier day, so a time before the epoch gets its own date: epoch minus
  // 1 ms gives 1969-12-31 and time of day 23:59:59.999.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const std::int64_t fraction = time.subseconds().count();
  // The width follows the trailing zeros: 123'000'000 gives ".123", 123'456'000 gives ".123456", 1
  // gives ".000000001", and 0 gives no fraction.
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) out += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    out += fmt::format(".{:06}", fraction / 1'000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += "+00:00";
  return out;
}

std::string utc_now_rfc3339() {
  return utc_rfc3339(std::chrono::system_clock::now());
}

}  // namespace common
