/*
 * Process-wide logging: a Logger filters a record by level and formats it as one pipe-separated
 * line, which the single never-destroyed Sink appends to its file and flushes. setup_logging sets
 * the threshold and opens the file; while no file is open, records are dropped. The sink rotates
 * its file at local midnight, naming the old file after the day it holds and keeping the seven
 * newest. RequestLogger writes a start record when built and, when destroyed, a completion or
 * failure record with the elapsed time.
 */
#include "corvane/config/logging.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/utf8.h"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The first local midnight strictly after `t`.
std::time_t next_midnight(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // mktime normalises an out-of-range day (31 January + 1 becomes 1 February), and tm_isdst -1
  // lets it work out daylight saving time for the new date.
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

// The one log sink of the process. `mutex` guards the file and the rotation state; no other
// lock is taken while it is held.
struct Sink {
  std::mutex mutex;
  // Atomic so that enabled() can read it without taking the mutex; Warning until setup_logging
  // runs.
  std::atomic<int> level{static_cast<int>(Level::Warning)};
  std::FILE* file = nullptr;
  fs::path path;
  std::time_t rollover_at = 0;

  void open_locked() {
    file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
      throw std::runtime_error(
          fmt::format("cannot open log file {}: {}", path.string(), std::generic_category().message(errno)));
    }
    // A file kept from an earlier run rolls over at the midnight after its last write.
    std::time_t base = std::time(nullptr);
    struct stat st {};
    // When stat fails, base stays at the current time.
    if (::stat(path.c_str(), &st) == 0) base = st.st_mtime;
    rollover_at = next_midnight(base);
  }

  void rotate_locked(std::time_t now) {
    std::fclose(file);
    file = nullptr;
    // The file holds the day that ended at the rollover time.
    const std::string day = local_time_text(rollover_at - 1, "%Y-%m-%d");
    std::error_code ec;
    fs::path target = path;
    target += "." + day;
    // Removing first lets the rename replace a file already carrying that date; errors are ignored
    // through ec.
    fs::remove(target, ec);
    fs::rename(path, target, ec);
    prune_locked();
    // When reopening fails, file stays null, so later writes return early until setup_logging
    // opens a file again.
    try {
      open_locked();
    } catch (...) {
      file = nullptr;
    }
    // Moves a rollover time that has already passed to the next midnight, as happens when
    // open_locked did not get as far as setting it.
    if (rollover_at <= now) rollover_at = next_midnight(now);
  }

  void prune_locked() {
    std::error_code ec;
    const std::string prefix = path.filename().string() + ".";
    std::vector<fs::path> rotated;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Prefix plus exactly 10 characters, the length of YYYY-MM-DD; with a fixed width, sorting
      // by name is date order, so the oldest files are removed first until 7 remain.
      if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0) {
        rotated.push_back(entry.path());
      }
    }
    std::sort(rotated.begin(), rotated.end());
    while (rotated.size() > 7) {
      fs::remove(rotated.front(), ec);
      rotated.erase(rotated.begin());
    }
  }

  void write(const std::string& line) {
    std::lock_guard lock(mutex);
    if (file == nullptr) return;
    const std::time_t now = std::time(nullptr);
    // Rotation is checked only when a record is written, so the file is renamed on the first write
    // after midnight.
    if (now >= rollover_at) rotate_locked(now);
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }
};

Sink& sink() {
  // Never destroyed: records may arrive from threads that outlive static destruction.
  static Sink* s = new Sink();
  return *s;
}

}  // namespace

Level parse_level(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // NOTSET maps to Debug; unknown names fall back to Info.
  if (upper == "DEBUG" || upper == "NOTSET") return Level::Debug;
  if (upper == "INFO") return Level::Info;
  if (upper == "WARNING" || upper == "WARN") return Level::Warning;
  if (upper == "ERROR") return Level::Error;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::Critical;
  return Level::Info;
}

std::string format_line(double when, Level level, std::string_view logger, std::string_view message,
                        const Fields& fields) {
  // Every value is written with its control characters escaped, so that a record is one line
  // whatever a file name, an error text or a request field holds.
  const auto dash = [](const std::string& v) {
    // An empty field is shown as "-".
    return v.empty() ? std::string("-") : common::escape_control_characters(v);
  };
  // Level padded to 8 characters and logger name to 30, so the columns line up.
  return fmt::format("{} | {:<8} | {:<30} | req={} | action={} | elapsed={} | {}",
                     local_time_text(static_cast<std::time_t>(when), "%Y-%m-%d %H:%M:%S"), level_name(level),
                     common::escape_control_characters(logger), dash(fields.request_id), dash(fields.action),
                     dash(fields.elapsed_ms), common::escape_control_characters(message));
}

Logger::Logger(std::string name, bool library) : name_(std::move(name)), library_(library) {}

bool Logger::enabled(Level level) const {
  // A library logger never goes below Warning: with the sink at Debug, a library logger's Info
  // record is still dropped.
  const int threshold =
      std::max(sink().level.load(std::memory_order_relaxed), library_ ? static_cast<int>(Level::Warning) : 0);
  return static_cast<int>(level) >= threshold;
}

void Logger::log(Level level, std::string_view message, const Fields& fields) const {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const double when = std::chrono::duration<double>(now.time_since_epoch()).count();
  sink().write(format_line(when, level, name_, message, fields));
}

Logger get_logger(std::string name) {
  return Logger(std::move(name));
}

Logger get_library_logger(std::string name) {
  return Logger(std::move(name), true);
}

void setup_logging(std::string_view level, bool verbose, const std::optional<fs::path>& log_file,
                   const std::optional<fs::path>& log_dir) {
  const Level lvl = verbose ? Level::Debug : parse_level(level);
  std::optional<fs::path> file = log_file;
  if (log_dir) {
    // log_dir overrides log_file; create_directories throws on failure before the sink is touched.
    fs::create_directories(*log_dir);
    file = *log_dir / "corvane.log";
  }
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.level.store(static_cast<int>(lvl));
  // Closing the previous file lets a second call switch files; a call with no file leaves the sink
  // closed, so records are dropped.
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (file) {
    if (file->has_parent_path()) fs::create_directories(file->parent_path());
    s.path = *file;
    s.open_locked();
  }
}

namespace {
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

RequestLogger::RequestLogger(const Logger& logger, std::string request_id, std::string action)
    : logger_(logger),
      request_id_(std::move(request_id)),
      action_(std::move(action)),
      start_(monotonic_seconds()),
      exceptions_at_start_(std::uncaught_exceptions()) {
  logger_.debug("Request started: " + action_, Fields{request_id_, action_, ""});
}

RequestLogger::~RequestLogger() {
  // Steady-clock time in milliseconds with two decimals, e.g. "12.34ms".
  const std::string elapsed = fmt::format("{:.2f}ms", (monotonic_seconds() - start_) * 1000.0);
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    logger_.error("Request failed: " + action_ + " - unhandled exception",
                  Fields{request_id_, action_, elapsed});
  } else {
    logger_.debug("Request completed: " + action_, Fields{request_id_, action_, elapsed});
  }
}

void flush() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) std::fflush(s.file);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // Each name is wrapped in single quotes, e.g. {"a", "b"} becomes ['a', 'b']; an empty vector
    // gives "[]".
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace corvane::log
