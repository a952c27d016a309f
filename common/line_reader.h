#pragma once
// Lines of any length from a pipe or other file descriptor, split at line feeds.

#include <chrono>
#include <optional>
#include <string>

namespace common {

class LineReader {
 public:
  enum class Status {
    Line,         // a line was read
    End,          // the input ended (a last line without a line feed is given as a line first)
    TimedOut,     // nothing complete came within the time given
    Interrupted,  // a signal interrupted the wait; the caller decides whether to go on
  };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line feed, into `line`. Waits at most `timeout` when one is given,
  // else until a line is complete or the input ends. Throws std::runtime_error when reading fails.
  Status next(std::string& line, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The same as an optional: empty at the end of input, on a time-out and on an interrupt.
  std::optional<std::string> next_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Bytes read but not yet given as a line.
  const std::string& pending() const { return buffer_; }
  bool ended() const { return eof_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  bool eof_ = false;
};

}  // namespace common
