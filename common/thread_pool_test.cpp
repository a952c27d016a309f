/*
 * Tests for ThreadPool: one thread running tasks singly and in order, shutdown refusing new work
 * while still draining the queue, the naming of pool threads, and the failure report for throwing
 * tasks. The tests that count results shut the pool down and join it before checking, so every
 * accepted task has finished by then; the naming test waits on a promise instead.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {
namespace {

TEST(ThreadPool, OneThreadRunsTasksOneAtATimeInTheOrderSubmitted) {
  // One thread, so order and most_at_once show both the queue order and that tasks never overlap.
  ThreadPool pool(1, "indexing", {});
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      const int now = ++running;
      // Raises most_at_once to the number of tasks running now; compare_exchange_weak reloads seen
      // on failure and the loop stops once most_at_once is already at least now.
      int seen = most_at_once.load();
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      // The pause widens the window in which a second running task would be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
    }));
  }
  pool.shutdown();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(most_at_once.load(), 1);
}

TEST(ThreadPool, ShutdownRefusesNewWorkButRunsEverythingAlreadySubmitted) {
  ThreadPool pool(2, "query", {});
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    // Every task blocks on the shared gate, so with two threads two tasks wait at the gate and
    // four stay queued when shutdown() runs.
    ASSERT_TRUE(pool.submit([opened, &done] {
      opened.wait();
      ++done;
    }));
  }
  // Tasks are still waiting (held at the gate or queued) when the pool stops accepting work.
  pool.shutdown();
  // The refused task would add 100, so a final count of exactly 6 shows it never ran.
  EXPECT_FALSE(pool.submit([&done] { done += 100; }));
  gate.set_value();
  pool.join();
  EXPECT_EQ(done.load(), 6);
}

TEST(ThreadPool, ThreadsAreNamedAfterThePool) {
  ThreadPool pool(2, "indexing", {});
  std::promise<std::string> name;
  pool.submit([&name] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  // rfind with position 0 tests for a prefix: the name is "indexing" followed by the thread's
  // index.
  EXPECT_EQ(name.get_future().get().rfind("indexing", 0), 0u);
}

TEST(ThreadPool, ATaskThatThrowsIsReportedAndTheThreadGoesOnWithTheNextTask) {
  std::mutex mutex;
  std::vector<std::string> reports;  // guarded by mutex
  ThreadPool pool(1, "indexing", [&](std::string_view what) {
    std::lock_guard lock(mutex);
    reports.emplace_back(what);
  });
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("extraction failed"); }));
  // A thrown int is not a std::exception, so it reaches the report as "unknown exception".
  ASSERT_TRUE(pool.submit([] { throw 42; }));
  ASSERT_TRUE(pool.submit([&done] { ++done; }));
  pool.shutdown();
  pool.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(reports, (std::vector<std::string>{"extraction failed", "unknown exception"}));
}

TEST(ThreadPool, WithoutAReportAThrowingTaskIsDroppedQuietly) {
  ThreadPool pool(1, "query", {});
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("lost"); }));
  ASSERT_TRUE(pool.submit([&done] { ++done; }));
  pool.shutdown();
  pool.join();
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace common
