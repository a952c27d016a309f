#pragma once
// Lines of any length from a pipe or other file descriptor, split at line feeds.
//
// The reader does not own the descriptor: it never closes it, and the descriptor must stay open
// for as long as next() may be called (its owner closes it after the reader's last use). The
// reader buffers what it has read past the last line, so one descriptor has one reader.
// Not thread-safe: one thread at a time reads through a reader (the service's main thread reads
// its standard input through one). A signal that arrives while next() waits ends the wait with
// Interrupted; the reader is unchanged and may be called again.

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

  // Reads from `fd`, which the caller keeps open and closes.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line feed, into `line`. Waits at most `timeout` when one is given,
  // else until a line is complete or the input ends. Throws std::runtime_error when reading fails.
  Status next(std::string& line, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The same as an optional: empty at the end of input, on a time-out and on an interrupt.
  std::optional<std::string> next_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Also ends a wait with Interrupted when `fd` becomes readable: a wake-up pipe that a signal
  // handler writes to, so that a signal taken by any thread, or just before the wait began, still
  // ends it. The caller keeps `fd` open; nothing is read from it.
  void wake_on(int fd) { wake_fd_ = fd; }

  // Bytes read but not yet given as a line.
  const std::string& pending() const { return buffer_; }
  bool ended() const { return eof_; }

 private:
  int fd_;
  int wake_fd_ = -1;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  bool eof_ = false;
};

}  // namespace common
