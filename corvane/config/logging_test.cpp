// The service's log lines, level names and daily rotation.

#include "corvane/config/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::TempDir;

// The record time is built from local calendar fields through mktime, so the expected text holds
// in any time zone; the extra 0.75 s shows that fractions of a second are not printed, as the line
// still reads 14:02:11.
TEST(LogLine, FormatsFieldsPaddedAndDashed) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 2;
  tm.tm_sec = 11;
  // A value of -1 lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const double when = static_cast<double>(std::mktime(&tm)) + 0.75;
  // The level is padded to 8 columns and the logger name to 30: "corvane.server.unified_server"
  // has 29 characters, so one pad space comes before the " | " separator;
  // "corvane.server.handlers" has 23 and gets 7.
  EXPECT_EQ(log::format_line(when, log::Level::Info, "corvane.server.unified_server", "Server ready", {}),
            "2026-03-01 14:02:11 | INFO     | corvane.server.unified_server  | req=- | action=- | elapsed=- "
            "| Server ready");
  EXPECT_EQ(log::format_line(when, log::Level::Warning, "corvane.server.handlers", "m",
                             {"req-1", "query", "1.50ms"}),
            "2026-03-01 14:02:11 | WARNING  | corvane.server.handlers        | req=req-1 | action=query | "
            "elapsed=1.50ms | m");
  // A 35-character name exceeds the 30 columns and is written whole, followed only by the
  // separator.
  const std::string long_name(35, 'n');
  EXPECT_EQ(log::format_line(when, log::Level::Critical, long_name, "m", {}),
            "2026-03-01 14:02:11 | CRITICAL | " + long_name + " | req=- | action=- | elapsed=- | m");
}

// Outside text in any part of a record (a file name, an error text, a request's id or action) cannot
// start a line of its own or steer a terminal: control characters are written out.
TEST(LogLine, ControlCharactersInEveryValueAreWrittenOut) {
  // Each case holds a label for failure output, the message and fields to log, and the text the
  // line must end with.
  const struct {
    const char* what;
    std::string message;
    log::Fields fields;
    std::string expected_tail;
  } cases[] = {
      {"a file name with a line feed",
       "Invalid image file /p/bad\n2026-01-01 00:00:00 ERROR [forged] line.png: x",
       {},
       "req=- | action=- | elapsed=- | Invalid image file /p/bad\\n2026-01-01 00:00:00 ERROR [forged] "
       "line.png: x"},
      {"an error text with a carriage return, escape, DEL and a tab",
       std::string("a\rb\x1b[2Jc\x7f\td\0e", 13),
       {},
       "elapsed=- | a\\rb\\x1b[2Jc\\x7f\td\\x00e"},
      {"request fields",
       "m",
       {"id\nforged", "act\r\n", "1\x01"},
       "req=id\\nforged | action=act\\r\\n | elapsed=1\\x01 | m"},
      {"a file name with a C1 next line and a right-to-left override",
       "Invalid image file /p/a\u0085b\u202egnp.exe",
       {},
       "| Invalid image file /p/a\\u0085b\\u202egnp.exe"},
      {"line and paragraph separators, the other C1 controls and bidirectional marks",
       "a\u2028b\u2029c\u0080\u009f\u200e\u200f\u061c\u202a\u2066\u2069d",
       {},
       "| a\\u2028b\\u2029c\\u0080\\u009f\\u200e\\u200f\\u061c\\u202a\\u2066\\u2069d"},
      {"bytes that are not UTF-8, a lone C1 byte among them",
       "a\x85"
       "b\xe9\xff",
       {},
       "| a\\x85b\\xe9\\xff"},
      {"UTF-8 text stays as it is",
       "caf\u00e9 \u00b7 \u65e5\u672c \u00a0\u2030",
       {},
       "| caf\u00e9 \u00b7 \u65e5\u672c \u00a0\u2030"},
  };
  // Time 0 and a fixed level and logger keep the start of the line constant, so only the tail
  // carrying the escaped values is compared; a tab and valid UTF-8, the no-break space included,
  // stay as they are.
  for (const auto& c : cases) {
    const std::string line =
        log::format_line(0, log::Level::Error, "corvane.extractors.image", c.message, c.fields);
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.what;
    // This guard keeps the unsigned subtraction below from wrapping when the line is shorter than
    // the expected tail.
    ASSERT_GE(line.size(), c.expected_tail.size()) << c.what;
    EXPECT_EQ(line.substr(line.size() - c.expected_tail.size()), c.expected_tail) << c.what << ": " << line;
  }
}

// Case does not matter, "Warn" and "fatal" are aliases, and an unknown name falls back to Info
// without throwing.
TEST(LogLevel, NamesAnyCaseUnknownGivesInfo) {
  EXPECT_EQ(log::parse_level("debug"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("Warn"), log::Level::Warning);
  EXPECT_EQ(log::parse_level("fatal"), log::Level::Critical);
  EXPECT_EQ(log::parse_level("verbose"), log::Level::Info);
}

TEST(LogLines, NamesAreListedBracketedAndQuoted) {
  EXPECT_EQ(log::quoted_list({}), "[]");
  EXPECT_EQ(log::quoted_list({"embedding", "vision"}), "['embedding', 'vision']");
}

// The existing log file's write time falls two days back, so it belongs to an earlier day and is
// moved aside under that day's date; together with the nine older rotations, only the 7 newest may
// remain.
TEST(LogRotation, AFileFromAnEarlierDayIsMovedAsideAndSevenAreKept) {
  TempDir dir;
  const fs::path log_file = dir.path() / "corvane.log";
  { std::ofstream(log_file) << "old line\n"; }
  // The kept file was last written two days ago; nine older rotations exist.
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(log_file, two_days_ago);
  for (int d = 10; d < 19; ++d)
    std::ofstream(dir.path() / ("corvane.log.2020-01-" + std::to_string(d))) << "x\n";

  // Passing a file rather than a folder makes this path the log file itself.
  log::setup_logging("INFO", false, log_file);
  log::get_logger("corvane.test").info("new line");
  // The log is flushed so that the new line is on disk before the file is read.
  log::flush();

  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name != "corvane.log") rotated.push_back(name);
  }
  // Dated names sort lexically in date order, so after sorting the last entry is the file moved
  // aside just now.
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 7u);
  // The expected date is computed the same way as the file's write time, 48 hours back in local
  // time.
  const std::time_t t = std::time(nullptr) - 48 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(rotated.back(), std::string("corvane.log.") + day);
  EXPECT_EQ(mf::test::read_bytes(dir.path() / rotated.back()), "old line\n");
  EXPECT_NE(mf::test::read_bytes(log_file).find("new line"), std::string::npos);
  // The rotated file holds the old content, and the fresh log file holds only the new record.
  EXPECT_EQ(mf::test::read_bytes(log_file).find("old line"), std::string::npos);
}

}  // namespace
}  // namespace corvane
