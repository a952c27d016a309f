/*
 * Routes every message through one process-wide sink slot, which init_logging_in fills with a
 * FileWriter's push and flush. Callers only filter and copy messages into the writer's bounded
 * queue. The writer's thread formats the lines and writes them in batches to a daily spdlog file.
 * program_log_level picks the level from a filter string.
 */
#include "utils/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/data_dir.h"

namespace mf::log {
namespace {

// The sink and its flush are replaced together, so the flush always belongs to the current sink.
struct SinkSlot {
  Sink sink;
  std::function<void()> flush;
};

// Guards `slot()`; taken by every message and by set_sink, never together with another lock.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

SinkSlot& slot() {
  static SinkSlot current;
  return current;
}

}  // namespace

void set_sink(Sink new_sink, std::function<void()> new_flush) {
  std::lock_guard lock(sink_mutex());
  slot() = SinkSlot{std::move(new_sink), std::move(new_flush)};
}

void write(Level level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  // The lock serializes sink calls; with no sink set, messages are dropped.
  if (slot().sink) slot().sink(level, message);
}

void flush() {
  std::function<void()> run;
  {
    std::lock_guard lock(sink_mutex());
    // The flush is copied out and run without the lock, so its wait of up to five seconds does not
    // hold up other threads' messages.
    run = slot().flush;
  }
  if (run) run();
}

}  // namespace mf::log

namespace mf {
namespace {

// Daily files are named by the prefix, a dot and the local date: marrowfind.log.2024-05-01.
struct DatedFileName {
  static spdlog::filename_t calc_filename(const spdlog::filename_t& base, const std::tm& now) {
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    return base + "." + date;
  }
};

using DailySink = spdlog::sinks::daily_file_sink<spdlog::details::null_mutex, DatedFileName>;

std::string_view level_name(log::Level level) {
  // Names are padded to five characters so messages line up; a value outside the enum is written
  // as INFO.
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Info:
      return " INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return " INFO";
}

// Numeric rank: lower is more severe.
int rank(log::Level level) {
  return static_cast<int>(level);
}

// A level name of the filter; `off` lets nothing through.
struct ParsedLevel {
  bool valid = false;
  bool off = false;
  log::Level level = log::Level::Info;
};

ParsedLevel parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return {true, false, log::Level::Error};
  if (lower == "warn") return {true, false, log::Level::Warn};
  if (lower == "info") return {true, false, log::Level::Info};
  if (lower == "debug") return {true, false, log::Level::Debug};
  if (lower == "trace") return {true, false, log::Level::Trace};
  if (lower == "off") return {true, true, log::Level::Error};
  return {};
}

// The writer: one thread draining a bounded queue into the daily file. Lines are formatted by
// the writer; callers only copy the message and the time into the queue.
class FileWriter final : public LogGuard {
 public:
  FileWriter(std::shared_ptr<DailySink> sink, std::optional<log::Level> max_level)
      : sink_(std::move(sink)), max_level_(max_level) {
    // thread_ is assigned in the body, after every other member is built, so run never sees an
    // unready mutex or queue.
    thread_ = std::thread([this] { run(); });
  }
  // Never destroyed while the program runs: the guard lives in AppState until the process ends.
  ~FileWriter() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the writer's wait predicate cannot miss it. run writes what is
      // queued before it returns.
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void push(log::Level level, std::string_view message) {
    // With no level (off), or a level more verbose than max_level_, the message is dropped before
    // the lock is taken.
    if (!max_level_ || rank(level) > rank(*max_level_)) return;
    {
      std::lock_guard lock(mutex_);
      // A full queue drops the new line and counts it rather than blocking the caller.
      if (queue_.size() >= kLogQueueLines) {
        ++dropped_;
        return;
      }
      // The time is taken here, so each line carries the time of the call, not of the write.
      queue_.push_back(Line{std::chrono::system_clock::now(), level, std::string(message)});
      ++pushed_;
    }
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    // Waits until the writer has written as many lines as were pushed so far, for at most five
    // seconds or until it stops.
    const auto target = pushed_;
    wake_.notify_one();
    done_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target || stopping_; });
  }

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    log::Level level;
    std::string text;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      std::deque<Line> batch;
      // Takes the whole queue at once and releases the lock, so pushers never wait on file I/O.
      batch.swap(queue_);
      lock.unlock();
      for (const auto& line : batch) write_line(line);
      if (!batch.empty()) {
        try {
          sink_->flush();
        } catch (...) {
        }
      }
      lock.lock();
      // Counts every line attempted, lost ones included, so a flush is not kept waiting by a line
      // that failed.
      written_ += batch.size();
      done_.notify_all();
      if (stopping_ && queue_.empty()) return;
    }
  }

  void write_line(const Line& line) {
    std::string text;
    text.reserve(line.text.size() + 6);
    text.append(level_name(line.level));
    text.push_back(' ');
    text.append(escape_control_characters(line.text));
    // The sink's pattern prints only the time and the text, so the level passed here never shows;
    // the level name is already in the text.
    spdlog::details::log_msg msg(line.time, spdlog::source_loc{}, "", spdlog::level::info, text);
    try {
      sink_->log(msg);
    } catch (...) {
      // A line that cannot be written (disk full, folder removed) is lost; the next may succeed.
    }
  }

  std::shared_ptr<DailySink> sink_;  // used by the writer thread only
  const std::optional<log::Level> max_level_;
  std::mutex mutex_;  // guards the fields below; never held while writing to the file
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Line> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Splits the filter on commas. An entry without '=' sets the fallback, and a "marrowfind=" entry
// sets the program level; among each kind the last valid one wins, and other entries are ignored.
// "marrowfind=debug,warn" gives Debug, "marrowfind=off" gives nullopt, and "" gives Warn.
std::optional<log::Level> program_log_level(std::string_view filter) {
  ParsedLevel program;
  ParsedLevel fallback;
  std::size_t start = 0;
  // The <= test means an empty filter or a trailing comma still yields one last, empty entry.
  while (start <= filter.size()) {
    const auto end = std::min(filter.find(',', start), filter.size());
    const auto entry = filter.substr(start, end - start);
    start = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry); level.valid) fallback = level;
    } else if (entry.substr(0, eq) == "marrowfind") {
      if (auto level = parse_level(entry.substr(eq + 1)); level.valid) program = level;
    }
  }
  const ParsedLevel chosen = program.valid    ? program
                             : fallback.valid ? fallback
                                              : ParsedLevel{true, false, log::Level::Warn};
  if (chosen.off) return std::nullopt;
  return chosen.level;
}

// MARROWFIND_LOG wins over MARROWFIND_DEV. A value with commas adds entries:
// "debug,marrowfind=trace" gives "marrowfind=debug,marrowfind=trace,warn", which resolves to
// Trace.
std::string log_filter_from_environment() {
  std::string level = "info";
  if (const char* text = std::getenv("MARROWFIND_LOG")) {
    level = text;
  } else if (const char* dev = std::getenv("MARROWFIND_DEV"); dev && std::string_view(dev) == "1") {
    level = "debug";
  }
  return "marrowfind=" + level + ",warn";
}

Result<std::shared_ptr<LogGuard>> init_logging_in(const std::filesystem::path& log_dir,
                                                  std::string_view filter) {
  std::error_code ignored;
  std::filesystem::create_directories(log_dir, ignored);
  std::shared_ptr<DailySink> sink;
  try {
    // Rotates at hour 0, minute 0, appends rather than truncates, and keeps kLogFilesKept files.
    sink = std::make_shared<DailySink>((log_dir / std::string(kLogFilePrefix)).string(), 0, 0, false,
                                       static_cast<std::uint16_t>(kLogFilesKept));
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d %H:%M:%S %v"));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to build log appender: ") + e.what());
  }
  auto writer = std::make_shared<FileWriter>(std::move(sink), program_log_level(filter));
  // The lambdas hold shared_ptr copies, so the writer lives as long as the slot holds it, even if
  // the returned guard is dropped.
  log::set_sink([writer](log::Level level, std::string_view message) { writer->push(level, message); },
                [writer] { writer->flush(); });
  return std::shared_ptr<LogGuard>(writer);
}

Result<std::shared_ptr<LogGuard>> init_logging() {
  return init_logging_in(app_data_dir() / std::string(kLogsDirName), log_filter_from_environment());
}

void stop_program(std::string_view message) {
  log::error(message);
  log::flush();
  // abort runs no destructors, so the line is flushed to the file first. %.*s prints the view
  // without needing a terminating NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace mf
