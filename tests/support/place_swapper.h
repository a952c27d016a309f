#pragma once
// Two paths that trade places in one step (renameat2 with RENAME_EXCHANGE), over and over on a
// thread of the swapper's own until it is stopped or destroyed: a name that is always there and
// leads to one or the other by turns, for tests of checks that such a swap may meet.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

namespace mf::test {

class PlaceSwapper {
 public:
  PlaceSwapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
          failed_ = true;
          return;
        }
        swaps_.fetch_add(1);
      }
    });
  }
  PlaceSwapper(const PlaceSwapper&) = delete;
  PlaceSwapper& operator=(const PlaceSwapper&) = delete;
  ~PlaceSwapper() { stop(); }

  // Ends the swapping and waits for its thread; the paths are then in either order.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_.load(); }
  // True once a swap failed; the swapping then ended.
  bool failed() const { return failed_.load(); }

 private:
  const std::filesystem::path a_;
  const std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace mf::test
