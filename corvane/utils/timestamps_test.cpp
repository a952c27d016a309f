/*
 * Checks both iso_z overloads against fixed texts: microseconds shown only when non-zero,
 * half-to-even rounding with carry into the next second, and ValueError for values that are not
 * finite or fall outside the years 1 to 9999.
 */
#include "corvane/utils/timestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/core/errors.h"

namespace corvane {
namespace {

TEST(IsoZ, ShowsMicrosecondsOnlyWhenNotZero) {
  // In the -0.5 case, modf gives a fraction of -0.5, so micros is -500000; adding 1e6 and
  // borrowing one second gives 23:59:59.500000 of the day before. In the last case the fraction
  // times 1e6 is about 999999.6, which rounds to 1e6 and carries into second 31.
  const std::pair<double, const char*> cases[] = {
      {1714558830.0, "2024-05-01T10:20:30Z"},
      {1714558830.25, "2024-05-01T10:20:30.250000Z"},
      {0.0, "1970-01-01T00:00:00Z"},
      {-0.5, "1969-12-31T23:59:59.500000Z"},
      {1714558830.9999996, "2024-05-01T10:20:31Z"},  // rounds up into the next second
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(iso_z(seconds), want) << seconds;
}

TEST(IsoZ, RoundsNanosecondsHalfToEven) {
  // 123456500 ns splits into 123456 µs with a rest of 500. The tie goes up only when micros is
  // odd, so 123456 stays, while 123457500 becomes 123458. 999999600 rounds to 1000000 µs and
  // carries into the next second.
  const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
      {1714558830, 0, "2024-05-01T10:20:30Z"},
      {1714558830, 250000000, "2024-05-01T10:20:30.250000Z"},
      {1714558830, 123456499, "2024-05-01T10:20:30.123456Z"},
      {1714558830, 123456500, "2024-05-01T10:20:30.123456Z"},  // tie to the even microsecond
      {1714558830, 123457500, "2024-05-01T10:20:30.123458Z"},
      {1714558830, 999999600, "2024-05-01T10:20:31Z"},
      {1714558830, 400, "2024-05-01T10:20:30Z"},
  };
  // The 400 ns case rounds down to 0 µs, so no fraction is printed at all.
  for (const auto& [s, ns, want] : cases) EXPECT_EQ(iso_z(s, ns), want) << s << " " << ns;
}

TEST(IsoZ, RefusesValuesOutsideTheCalendar) {
  EXPECT_THROW(iso_z(std::nan("")), ValueError);
  EXPECT_THROW(iso_z(std::numeric_limits<double>::infinity()), ValueError);
  // 1e300 is refused by the 9.0e15 magnitude check in iso_z(double) before any conversion to an
  // integer.
  EXPECT_THROW(iso_z(1e300), ValueError);
  // Only the years 1 to 9999 have the four-digit form; a time outside them fails.
  EXPECT_EQ(iso_z(std::int64_t{253402300799}, 999999000), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(iso_z(std::int64_t{-62135596800}, 0), "0001-01-01T00:00:00Z");
  EXPECT_THROW(iso_z(std::int64_t{253402300800}, 0), ValueError);
  // 999999500 ns gives 999999 µs with a rest of 500; 999999 is odd, so it rounds up to 1000000 and
  // carries into second 253402300800, which is already year 10000.
  EXPECT_THROW(iso_z(std::int64_t{253402300799}, 999999500), ValueError);  // rounds into year 10000
  EXPECT_THROW(iso_z(std::int64_t{-62135596801}, 0), ValueError);
  EXPECT_THROW(iso_z(253402300800.0), ValueError);
  // -1e12 passes the magnitude check and is refused by the calendar range in format_time instead.
  EXPECT_THROW(iso_z(-1e12), ValueError);
}

}  // namespace
}  // namespace corvane
