// The program's log file: level filter, line format, daily file name and a failing folder.
#include "utils/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

// The table covers upper-case level names and a level that is unreadable or empty, which falls
// back to the bare default "warn". It also covers "off", which gives no level, and other
// components' entries, which never change the program's level.
TEST(ProgramLogLevel, FollowsTheProgramsEntryElseTheDefault) {
  struct Case {
    const char* filter;
    std::optional<log::Level> level;
  };
  const Case cases[] = {
      {"marrowfind=info,warn", log::Level::Info},
      {"marrowfind=debug,warn", log::Level::Debug},
      {"marrowfind=trace,warn", log::Level::Trace},
      {"marrowfind=error,warn", log::Level::Error},
      {"marrowfind=TRACE,warn", log::Level::Trace},
      // A level the filter cannot read is dropped: the default entry holds.
      {"marrowfind=verbose,warn", log::Level::Warn},
      {"marrowfind=,warn", log::Level::Warn},
      {"marrowfind=off,warn", std::nullopt},
      {"marrowfind=debug,other=trace,warn", log::Level::Debug},
      {"marrowfind=info,other=trace,error", log::Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(program_log_level(c.filter), c.level) << c.filter;
}

TEST(ProgramLogLevel, ComesFromTheEnvironment) {
  struct Case {
    const char* log;  // MARROWFIND_LOG, null when unset
    const char* dev;  // MARROWFIND_DEV, null when unset
    const char* filter;
  };
  // The "true" case shows that only the exact text "1" in MARROWFIND_DEV switches to debug;
  // MARROWFIND_LOG wins over it whenever it is set.
  const Case cases[] = {
      {nullptr, nullptr, "marrowfind=info,warn"},  {nullptr, "1", "marrowfind=debug,warn"},
      {nullptr, "true", "marrowfind=info,warn"},   {"trace", "1", "marrowfind=trace,warn"},
      {"error", nullptr, "marrowfind=error,warn"},
  };
  for (const auto& c : cases) {
    // setenv with 1 overwrites a value left by the previous case, and a null entry unsets the
    // variable, so no case sees another's environment.
    c.log ? setenv("MARROWFIND_LOG", c.log, 1) : unsetenv("MARROWFIND_LOG");
    c.dev ? setenv("MARROWFIND_DEV", c.dev, 1) : unsetenv("MARROWFIND_DEV");
    EXPECT_EQ(log_filter_from_environment(), c.filter);
  }
  unsetenv("MARROWFIND_LOG");
  unsetenv("MARROWFIND_DEV");
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogFile, DailyFileHoldsTimeLevelAndMessageFromTheConfiguredLevelUp) {
  mf::test::TempDir dir;
  const auto logs = dir.path() / "nested" / "logs";
  // The folder "nested/logs" does not exist yet, so this also checks that its parents are created.
  auto guard = init_logging_in(logs, "marrowfind=info,warn");
  ASSERT_OK(guard);
  log::debug("[test] not written");
  log::info("[test] written at info");
  log::error("[test] written at error");
  // flush waits for the writer thread to put the queued lines on disk before the file is read; the
  // empty sink then detaches logging from this temporary folder.
  log::flush();
  log::set_sink({});

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "marrowfind.log.%Y-%m-%d", &local);
  const auto file = logs / name;
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  const std::string text = read_all(file);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  // The whole file must match: local time to the second, the level padded to five characters, the
  // message and a newline, with the debug line absent.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  INFO \[test\] written at info\n)"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR \[test\] written at error\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogFile, AFileNameCannotForgeALine) {
  mf::test::TempDir dir;
  auto guard = init_logging_in(dir.path(), "marrowfind=info,warn");
  ASSERT_OK(guard);
  // A newline inside a logged file name must not start a new line that reads like an ERROR entry
  // from another component.
  const std::string name = "/docs/bad\n2026-12-14 09:00:00 ERROR [tray] forged.png";
  log::warn("[watcher] cannot read " + name);
  // Carriage return, escape, DEL and NUL come out as backslash escapes, while the tab is written
  // as it is, as the pattern below expects.
  log::info(std::string("[test] cr\rescape\x1b[31mdel\x7f nul") + '\0' + "tab\tend");
  log::flush();
  log::set_sink({});

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) text += read_all(entry.path());
  const std::regex lines(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  WARN \[watcher\] cannot read /docs/bad\\n2026-12-14 09:00:00 )"
      R"(ERROR \[tray\] forged\.png\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  INFO \[test\] cr\\rescape\\x1b\[31mdel\\x7f nul\\x00tab\tend\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(LogFile, AFolderThatCannotBeMadeFailsWithTheAppendersText) {
  mf::test::TempDir dir;
  // A regular file named "logs" stands where the folder must go, so the log file cannot be opened.
  // Only the fixed prefix of the error is checked, because the rest is the writer's text.
  const auto blocker = dir.write("logs", "a file where the folder should be");
  auto guard = init_logging_in(blocker, "marrowfind=info,warn");
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().rfind("Failed to build log appender: ", 0), 0u) << guard.error();
}

}  // namespace
}  // namespace mf
