#pragma once
// Test support: one time limit for a whole test, shared by all of its waits. Used by tests only.

#include <algorithm>
#include <chrono>

namespace mf::test {

// A test's time for all of its waits together, chosen well inside the test's own time-out. Each
// wait takes the time left (or less), so that their sum stays inside the budget however many
// cases the test has: a case that hangs leaves the next ones no time and the test fails with its
// messages instead of being ended by the time-out. Any thread may read it.
class TimeBudget {
 public:
  explicit TimeBudget(std::chrono::milliseconds total) : end_(std::chrono::steady_clock::now() + total) {}

  // The time left, at most `most`; zero once the budget is spent.
  std::chrono::milliseconds left(std::chrono::milliseconds most = std::chrono::milliseconds::max()) const {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::clamp(rest, std::chrono::milliseconds(0), most);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace mf::test
