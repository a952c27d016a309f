/*
 * Tests for JobQueue: first-in-first-out order with no consumer, a push that wakes a consumer
 * already blocked in wait_pop, a push made before the wait, many producers and consumers losing no
 * job, and wake_all releasing a waiter whose stop flag is set.
 */
#include "pipeline/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/threads.h"

namespace mf {
namespace {

// Only the path is set, so each job is told apart by its path alone.
Job job(std::string path) {
  Job j;
  j.path = std::move(path);
  return j;
}

TEST(JobQueue, KeepsEveryJobInOrderWithoutConsumers) {
  JobQueue queue;
  EXPECT_TRUE(queue.is_empty());
  for (int i = 0; i < 300; ++i) queue.push(job(std::to_string(i)));
  EXPECT_EQ(queue.len(), 300u);
  // The pops must come back as 0 to 299 in push order; the -> assumes each pop finds a job.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(queue.try_pop()->path, std::to_string(i));
  // After all 300 jobs are taken, try_pop gives an empty optional rather than waiting.
  EXPECT_FALSE(queue.try_pop());
}

TEST(JobQueue, APushWakesAWaitingConsumer) {
  JobQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> consumer{0};
  auto taken = std::async(std::launch::async, [&] {
    // The consumer's kernel thread id lets the test check that this thread is blocked before it
    // pushes.
    consumer = ::gettid();
    return queue.wait_pop(stop);
  });
  EXPECT_TRUE(test::wait_until_blocked(consumer));
  queue.push(job("a"));
  // The 60-second bound makes a lost wakeup fail the test instead of hanging it.
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(taken.get()->path, "a");
}

// A push made before the consumer starts to wait is not lost.
TEST(JobQueue, APushBeforeTheWaitIsTaken) {
  JobQueue queue;
  std::atomic<bool> stop{false};
  queue.push(job("early"));
  // The queue already holds a job, so wait_pop returns it at once without waiting.
  EXPECT_EQ(queue.wait_pop(stop)->path, "early");
}

TEST(JobQueue, ManyProducersAndConsumersLoseNothing) {
  JobQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      while (queue.wait_pop(stop)) taken.fetch_add(1);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // With 4 producers and i below 500, the paths p*1000+i never collide: 2000 distinct jobs in
      // all.
      for (int i = 0; i < 500; ++i) queue.push(job(std::to_string(p * 1000 + i)));
    });
  }
  for (auto& t : producers) t.join();
  // A 10-second deadline ends the wait if jobs were lost, so the count check below reports it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.load() < 2000 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // The flag is set before wake_all, so every woken consumer sees it and leaves its loop.
  stop.store(true);
  queue.wake_all();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), 2000);
  EXPECT_TRUE(queue.is_empty());
}

TEST(JobQueue, WakeAllReleasesStoppedWaiters) {
  JobQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> consumer{0};
  auto waiting = std::async(std::launch::async, [&] {
    consumer = ::gettid();
    return queue.wait_pop(stop);
  });
  EXPECT_TRUE(test::wait_until_blocked(consumer));
  stop.store(true);
  queue.wake_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Stop was set and the queue is empty, so wait_pop gives an empty optional.
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace mf
