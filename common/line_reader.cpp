/*
 * Splits a descriptor's bytes into lines. next hands out a complete line from buffer_ when there
 * is one; otherwise it may poll fd_ and the wake descriptor, then reads one chunk and scans again.
 * scan_from_ records how far the buffer has already been searched, so a long line is not rescanned
 * after every chunk, and eof_ lets a last line without a line feed come out before End.
 */
#include "common/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "common/io_error.h"

namespace common {

LineReader::Status LineReader::next(std::string& line, std::optional<std::chrono::milliseconds> timeout) {
  // The deadline is fixed once per call, so several reads within one call share a single time
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    const auto nl = buffer_.find('\n', scan_from_);
    if (nl != std::string::npos) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      scan_from_ = 0;
      return Status::Line;
    }
    // No line feed lies before the buffer's end, so the next search starts here.
    scan_from_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return Status::End;
      line.swap(buffer_);
      buffer_.clear();
      scan_from_ = 0;
      return Status::Line;
    }
    // With neither a timeout nor a wake descriptor, the read below simply blocks.
    if (timeout || wake_fd_ >= 0) {
      // A time of 0 still takes what is already there.
      int wait_ms = -1;
      if (timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(p, wake_fd_ >= 0 ? 2 : 1, wait_ms);
      // Returning here leaves buffer_ and scan_from_ as they were, so the next call resumes where
      // this one stopped.
      if (ready < 0 && errno == EINTR) return Status::Interrupted;
      if (ready < 0) throw std::runtime_error("poll failed: " + io_error_text(errno));
      if (ready == 0) return Status::TimedOut;
      // The wake descriptor ends the wait even when input is also ready.
      if (wake_fd_ >= 0 && p[1].revents != 0) return Status::Interrupted;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) return Status::Interrupted;
      throw std::runtime_error("read failed: " + io_error_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      // Looping back lets the eof_ branch hand out any leftover bytes as a last line.
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineReader::next_line(std::optional<std::chrono::milliseconds> timeout) {
  std::string line;
  if (next(line, timeout) == Status::Line) return line;
  return std::nullopt;
}

}  // namespace common
