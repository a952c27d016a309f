/*
 * Checks utc_rfc3339 against fixed times covering every fraction width, the epoch and a time just
 * before it, and checks utc_now_rfc3339 only by its shape, since its value changes.
 */
#include "common/time_stamp.h"

#include <gtest/gtest.h>

#include <regex>

namespace common {
namespace {

using namespace std::chrono;

TEST(TimeStamp, WritesAsManyFractionDigitsAsNeeded) {
  const sys_days day = year{2026} / January / 31;
  const auto base = day + hours{9} + minutes{15} + seconds{2};
  // 100'000'000 keeps ".100": the width is chosen in steps of 3, 6 or 9 digits, not trimmed digit
  // by digit.
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2026-01-31T09:15:02+00:00"},
      {nanoseconds{123'000'000}, "2026-01-31T09:15:02.123+00:00"},
      {nanoseconds{100'000'000}, "2026-01-31T09:15:02.100+00:00"},
      {nanoseconds{123'456'000}, "2026-01-31T09:15:02.123456+00:00"},
      {nanoseconds{1'000}, "2026-01-31T09:15:02.000001+00:00"},
      {nanoseconds{123'456'789}, "2026-01-31T09:15:02.123456789+00:00"},
      {nanoseconds{1}, "2026-01-31T09:15:02.000000001+00:00"},
  };
  for (const auto& [fraction, want] : cases) {
    // utc_rfc3339 takes a system_clock time point, so the sum is cast to the clock's duration; the
    // nine-digit cases hold only where that clock counts nanoseconds.
    EXPECT_EQ(utc_rfc3339(time_point_cast<system_clock::duration>(base + fraction)), want);
  }
}

TEST(TimeStamp, HandlesTheEpochAndEarlierTimes) {
  EXPECT_EQ(utc_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // One millisecond before the epoch must fall on the previous day with a fraction of .999.
  EXPECT_EQ(utc_rfc3339(system_clock::time_point{} - milliseconds{1}), "1969-12-31T23:59:59.999+00:00");
}

TEST(TimeStamp, NowHasTheStoredShape) {
  // Fraction optional, and only in widths of 3, 6 or 9 digits.
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(utc_now_rfc3339(), shape));
}

}  // namespace
}  // namespace common
