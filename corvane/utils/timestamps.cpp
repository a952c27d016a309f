#include "corvane/utils/timestamps.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "corvane/core/errors.h"

namespace corvane {
namespace {

// `micros` lies in [0, 1000000). Only the years 1 to 9999 have the four-digit form. Local time
// has no offset and no "Z".
std::string format_time(std::int64_t seconds, std::int64_t micros, bool local) {
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    throw ValueError("Time stamp out of range");
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr)
    throw ValueError("Time stamp out of range");
  const long long year = tm.tm_year + 1900LL;
  if (year < 1 || year > 9999) throw ValueError("Time stamp out of range");
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  if (!local) out.push_back('Z');
  return out;
}

}  // namespace

std::string iso_z(double seconds) {
  // Whole seconds as doubles are exact up to 2^53; anything beyond the calendar fails below.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) throw ValueError("Time stamp out of range");
  double whole = 0.0;
  const double fraction = std::modf(seconds, &whole);
  double micros = std::nearbyint(fraction * 1e6);  // the default rounding mode: half to even
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1.0;
  } else if (micros < 0.0) {
    micros += 1e6;
    whole -= 1.0;
  }
  return format_time(static_cast<std::int64_t>(whole), static_cast<std::int64_t>(micros), false);
}

// Whole seconds and microseconds of a file system time stamp, rounded half to even.
static std::pair<std::int64_t, std::int64_t> to_micros(std::int64_t seconds, std::int64_t nanoseconds) {
  // Bring the nanoseconds into [0, 1e9), then round them half to even to microseconds.
  seconds += nanoseconds / 1000000000;
  nanoseconds %= 1000000000;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    seconds -= 1;
  }
  std::int64_t micros = nanoseconds / 1000;
  const std::int64_t rest = nanoseconds % 1000;
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  if (micros == 1000000) {
    micros = 0;
    seconds += 1;
  }
  return {seconds, micros};
}

std::string iso_z(std::int64_t seconds, std::int64_t nanoseconds) {
  const auto [whole, micros] = to_micros(seconds, nanoseconds);
  return format_time(whole, micros, false);
}

std::string iso_local(std::int64_t seconds, std::int64_t nanoseconds) {
  const auto [whole, micros] = to_micros(seconds, nanoseconds);
  return format_time(whole, micros, true);
}

}  // namespace corvane
