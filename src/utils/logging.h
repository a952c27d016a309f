#pragma once
// The desktop program's log, as its modules see it: one process-wide sink (a named singleton)
// that receives each message with its level. Messages carry their component tag themselves
// ("[settings] ..."). Until a sink is set, messages go nowhere. All functions are thread-safe.
//
// `init_logging` installs the program's own sink: a daily log file `marrowfind.log.<date>` in the
// folder `logs` of the data directory, written by one writer thread from a bounded queue, so that
// no caller waits for the disk.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "utils/result.h"

namespace mf::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level level, std::string_view message)>;

// Replaces the sink; an empty one drops every message. The sink is called under a lock, one
// message at a time, and must not log itself. `flush`, when given, is what `flush()` runs.
void set_sink(Sink sink, std::function<void()> flush = {});

void write(Level level, std::string_view message);
inline void error(std::string_view message) {
  write(Level::Error, message);
}
inline void warn(std::string_view message) {
  write(Level::Warn, message);
}
inline void info(std::string_view message) {
  write(Level::Info, message);
}
inline void debug(std::string_view message) {
  write(Level::Debug, message);
}
inline void trace(std::string_view message) {
  write(Level::Trace, message);
}

// Writes out every message queued so far and waits until they are on disk. Called on the way
// out of the program, before it ends without running destructors. Safe from any thread.
void flush();

}  // namespace mf::log

namespace mf {

// At most this many formatted lines wait for the log writer; further lines are dropped.
inline constexpr std::size_t kLogQueueLines = 128000;
// At most this many daily log files are kept; the writer deletes older ones.
inline constexpr int kLogFilesKept = 7;
inline constexpr std::string_view kLogFilePrefix = "marrowfind.log";

// Keeps the log writer thread running while it lives. Held in AppState for the life of the
// process and never dropped.
class LogGuard {
 public:
  virtual ~LogGuard() = default;
};

// The lowest level of the program's own messages that the filter text lets through: the entry
// "marrowfind=<level>" when it parses, else a bare default level entry, else "warn". Entries that
// do not parse are dropped. "off" lets nothing through (empty result).
std::optional<log::Level> program_log_level(std::string_view filter);

// The filter text of the environment: "marrowfind=" + level + ",warn", where the level is
// MARROWFIND_LOG when set, else "debug" when MARROWFIND_DEV is "1", else "info".
std::string log_filter_from_environment();

// Starts logging into `<log_dir>` (created with its parents; a failure there is ignored) and
// installs the sink. Fails with "Failed to build log appender: " and the writer's error text when
// the log file cannot be opened; nothing is installed then.
Result<std::shared_ptr<LogGuard>> init_logging_in(const std::filesystem::path& log_dir,
                                                  std::string_view filter);

// `init_logging_in` the folder `logs` of the application data directory with the filter of the
// environment.
Result<std::shared_ptr<LogGuard>> init_logging();

// The log file writes every message through `escape_control_characters` (common/utf8.h), so each
// message is one line.
using common::escape_control_characters;

// Stops the program on a programming error (a compiled-in document that does not parse, a
// thread that cannot start): logs `message` at ERROR, writes it to standard error and aborts.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace mf
