/*
 * Checks that LineReader splits a pipe's bytes at line feeds, reports TimedOut while only part of
 * a line has arrived, and hands back a last line without a line feed before it reports End once
 * the write end is closed.
 */
#include "common/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace common {
namespace {

TEST(LineReader, SplitsAtLineFeedsAndGivesAnUnterminatedLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  std::string line;
  EXPECT_EQ(reader.next(line, std::chrono::milliseconds(10)), LineReader::Status::TimedOut);
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  // A zero timeout still gives TimedOut, because the buffered "a" has no line feed yet.
  EXPECT_EQ(reader.next(line, std::chrono::milliseconds(0)), LineReader::Status::TimedOut) << "no line yet";

  const std::string long_line(300000, 'x');  // longer than the pipe and than one read
  // The 300000 bytes are more than the pipe holds, so they are written from a second thread;
  // written from this one, the write would block before the reader could drain it.
  std::thread writer([&] {
    const std::string data = "\n\n" + long_line + "\nlast";
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  EXPECT_EQ(reader.next_line(), "a");
  // The first "\n" ends the earlier "a"; the second one gives this empty line.
  EXPECT_EQ(reader.next_line(), "");
  EXPECT_EQ(reader.next_line(), long_line);
  EXPECT_EQ(reader.next_line(), "last");
  // "last" could only be returned after the writer closed its end, so nothing is left and End
  // follows.
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace common
