#pragma once
// The service's file logging: one process-wide log file `corvane.log`, one line per record,
//   "2026-03-01 14:02:11 | INFO     | corvane.server.unified_server  | req=- | action=- | elapsed=- | text"
// rotated at local midnight with the 7 newest old files kept. Nothing is ever written to
// standard output or standard error. All functions are thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Request fields a record may carry; an empty field prints as "-".
struct Fields {
  std::string request_id;
  std::string action;
  std::string elapsed_ms;
};

// A named logger. Cheap to copy; every service module logs through one named after itself
// ("corvane.server.handlers", ...). Loggers of outside libraries pass only warnings and worse.
class Logger {
 public:
  explicit Logger(std::string name, bool library = false);

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  void log(Level level, std::string_view message, const Fields& fields = {}) const;
  void debug(std::string_view message, const Fields& fields = {}) const {
    log(Level::Debug, message, fields);
  }
  void info(std::string_view message, const Fields& fields = {}) const { log(Level::Info, message, fields); }
  void warning(std::string_view message, const Fields& fields = {}) const {
    log(Level::Warning, message, fields);
  }
  void error(std::string_view message, const Fields& fields = {}) const {
    log(Level::Error, message, fields);
  }
  void critical(std::string_view message, const Fields& fields = {}) const {
    log(Level::Critical, message, fields);
  }

 private:
  std::string name_;
  bool library_;
};

// The logger of a service module.
Logger get_logger(std::string name);

// The logger of an outside library (ONNX Runtime, poppler, tesseract): warnings and worse only.
Logger get_library_logger(std::string name);

// Maps a level name (any case) to a level; unknown names give Info. "WARN" and "FATAL" are accepted.
Level parse_level(std::string_view name);

// Configures logging once: the level (`verbose` forces Debug), the log file (`log_dir`/corvane.log
// when `log_dir` is given, else `log_file`). Creates the folder. Without a file, records are dropped.
// Throws std::runtime_error when the folder or file cannot be created.
void setup_logging(std::string_view level = "INFO", bool verbose = false,
                   const std::optional<std::filesystem::path>& log_file = std::nullopt,
                   const std::optional<std::filesystem::path>& log_dir = std::nullopt);

// Renders one log line (without its line feed) for a record made at `when` (seconds since epoch).
std::string format_line(double when, Level level, std::string_view logger, std::string_view message,
                        const Fields& fields);

// Times one request: logs "Request started: <action>" when made and "Request completed: <action>"
// with the elapsed time when destroyed, or "Request failed: <action> - ..." when destroyed by an
// exception in flight.
class RequestLogger {
 public:
  RequestLogger(const Logger& logger, std::string request_id, std::string action);
  ~RequestLogger();
  RequestLogger(const RequestLogger&) = delete;
  RequestLogger& operator=(const RequestLogger&) = delete;

 private:
  const Logger& logger_;
  std::string request_id_;
  std::string action_;
  double start_;
  int exceptions_at_start_;
};

// Flushes the log file.
void flush();

// Names as a log line lists them: a bracketed list of quoted names, ['embedding', 'vision'].
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace corvane::log
