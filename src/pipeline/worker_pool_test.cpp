#include "pipeline/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"

namespace mf {
namespace {

using test::FakeEmbedService;
using test::PipelineRig;
using test::wait_until_true;

Job job_for(const std::string& path, std::int64_t dir, ChangeKind kind = ChangeKind::Created) {
  Job job;
  job.directory_id = dir;
  job.path = path;
  job.category = "document";
  job.kind = kind;
  return job;
}

TEST(WorkerPool, CountsEachOutcomeAndLogsFailures) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  test::write_text_file(folder + "/good.txt", "a file that indexes well");
  test::write_text_file(folder + "/bad.txt", "a file the service refuses");
  rig.service->set_script([](const std::string& path, auto&&...) {
    if (path.ends_with("bad.txt"))
      return FakeEmbedService::replied({{"success", false}, {"error", "broken"}});
    return FakeEmbedService::replied({{"success", true}});
  });
  rig.queue->push(job_for(folder + "/good.txt", dir));
  rig.queue->push(job_for(folder + "/bad.txt", dir));
  rig.queue->push(job_for(folder + "/missing.txt", dir));
  rig.queue->push(job_for(folder + "/removed.txt", dir, ChangeKind::Removed));
  rig.pool->spawn_workers();
  ASSERT_TRUE(
      wait_until_true([&] { return rig.pool->processed + rig.pool->failed + rig.pool->skipped == 4; }));
  ASSERT_TRUE(rig.wait_idle());
  rig.pool->stop_workers();
  EXPECT_EQ(rig.pool->processed.load(), 2u);  // the good file and the removal
  EXPECT_EQ(rig.pool->failed.load(), 1u);
  EXPECT_EQ(rig.pool->skipped.load(), 1u);
  EXPECT_EQ(rig.pool->count_busy_workers(), 0u);
  std::vector<std::string> warnings;
  for (const auto& line : log.lines())
    if (line.starts_with("WARN [worker-")) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      warnings[0], std::regex(R"(WARN \[worker-[0-3]\] error processing .*/bad\.txt: server error: broken)")))
      << warnings[0];
}

TEST(WorkerPool, PublishesThePathsInFlight) {
  PipelineRig rig(2);
  auto [folder, dir] = rig.add_folder("docs");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    test::write_text_file(folder + "/" + name, "content that is long enough");
    rig.queue->push(job_for(folder + "/" + name, dir));
  }
  rig.service->hold();
  rig.pool->spawn_workers();
  ASSERT_TRUE(wait_until_true([&] { return rig.pool->count_busy_workers() == 2; }));
  auto paths = rig.pool->collect_in_flight_paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{folder + "/a.txt", folder + "/b.txt"}));
  EXPECT_EQ(rig.queue->len(), 1u);
  rig.service->release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.pool->processed.load(), 3u);
  EXPECT_TRUE(rig.pool->collect_in_flight_paths().empty());
}

// A path queued twice is never processed by two workers at once.
TEST(WorkerPool, ThePathInFlightIsNotTakenTwice) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  const std::string path = folder + "/twice.txt";
  test::write_text_file(path, "content that is long enough");
  std::atomic<int> concurrent{0};
  std::atomic<int> worst{0};
  rig.service->set_script([&](auto&&...) {
    const int now = concurrent.fetch_add(1) + 1;
    worst.store(std::max(worst.load(), now));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    concurrent.fetch_sub(1);
    return FakeEmbedService::replied({{"success", false}, {"error", "again"}});  // failed: not skipped
  });
  for (int i = 0; i < 3; ++i) rig.queue->push(job_for(path, dir));
  rig.pool->spawn_workers();
  ASSERT_TRUE(wait_until_true([&] { return rig.pool->failed.load() == 3; }));
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(rig.service->calls().size(), 3u);
}

// Jobs for one path run in the order they were queued: while the path is in flight its later jobs
// leave the queue and wait for it, and other paths go on meanwhile.
TEST(WorkerPool, JobsForOnePathRunInQueueOrder) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  const std::string path = folder + "/busy.txt";
  test::write_text_file(path, "content that is long enough");
  std::mutex mutex;
  std::condition_variable changed;
  bool first_in = false;
  bool go = false;
  const auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    changed.notify_all();
  };
  // The held job ends even when an assertion fails, so the pool can stop.
  struct LetGo {
    std::function<void()> run;
    ~LetGo() { run(); }
  } let_go_at_end{let_go};
  rig.service->set_script([&](const std::string& called, const std::string& category, auto&&) {
    if (called == path && category == "step-0") {
      std::unique_lock lock(mutex);
      first_in = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
    }
    // Failed, so that the next job for the path is not skipped as unchanged.
    return FakeEmbedService::replied({{"success", false}, {"error", "again"}});
  });
  const int steps = 6;
  std::vector<std::string> others;
  for (int i = 0; i < steps; ++i) {
    Job job = job_for(path, dir);
    job.category = "step-" + std::to_string(i);
    rig.queue->push(job);
    others.push_back(folder + "/other" + std::to_string(i) + ".txt");
    test::write_text_file(others.back(), "another file that is long enough");
    rig.queue->push(job_for(others.back(), dir));
  }
  rig.pool->spawn_workers();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_in; }));
  }
  // Everything else leaves the queue: the other files are done (their workers have let their paths
  // go, not only called the service), the path's jobs wait for it.
  ASSERT_TRUE(wait_until_true(
      [&] {
        return rig.queue->is_empty() && rig.service->calls().size() == others.size() + 1 &&
               rig.pool->count_waiting_jobs() == static_cast<std::size_t>(steps - 1) &&
               rig.pool->collect_in_flight_paths() == std::vector<std::string>{path};
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(rig.pool->count_waiting_jobs(), static_cast<std::size_t>(steps - 1));
  EXPECT_EQ(rig.pool->collect_in_flight_paths(), std::vector<std::string>{path});
  let_go();
  ASSERT_TRUE(
      wait_until_true([&] { return rig.pool->failed.load() == static_cast<std::uint64_t>(2 * steps); },
                      std::chrono::seconds(60)));
  std::vector<std::string> order;
  for (const auto& call : rig.service->calls())
    if (call.path == path) order.push_back(call.category);
  std::vector<std::string> expected;
  for (int i = 0; i < steps; ++i) expected.push_back("step-" + std::to_string(i));
  EXPECT_EQ(order, expected);
  EXPECT_EQ(rig.pool->count_waiting_jobs(), 0u);
}

}  // namespace
}  // namespace mf

namespace mf {
namespace {

// Many jobs for a few paths, interleaved and taken by every worker at once: each path's jobs still
// run in the order they were queued, however the workers' threads are scheduled between taking a
// job and claiming its path.
TEST(WorkerPool, JobsForOnePathKeepTheirOrderUnderContention) {
  PipelineRig rig(8);
  auto [folder, dir] = rig.add_folder("docs");
  std::vector<std::string> paths;
  for (int p = 0; p < 3; ++p) {
    paths.push_back(folder + "/shared" + std::to_string(p) + ".txt");
    test::write_text_file(paths.back(), "content that is long enough");
  }
  // Failed, so that the next job for a path is not skipped as unchanged.
  rig.service->set_script([](const std::string&, const std::string&, auto&&) {
    std::this_thread::yield();
    return FakeEmbedService::replied({{"success", false}, {"error", "again"}});
  });
  constexpr int kSteps = 400;
  for (int i = 0; i < kSteps; ++i) {
    for (const auto& path : paths) {
      Job job = job_for(path, dir);
      job.category = "step-" + std::to_string(i);
      rig.queue->push(job);
    }
  }
  rig.pool->spawn_workers();
  ASSERT_TRUE(wait_until_true(
      [&] { return rig.pool->failed.load() == static_cast<std::uint64_t>(kSteps * paths.size()); },
      std::chrono::seconds(120)));
  for (const auto& path : paths) {
    std::vector<int> order;
    for (const auto& call : rig.service->calls())
      if (call.path == path) order.push_back(std::stoi(call.category.substr(5)));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kSteps)) << path;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << path;
  }
}

}  // namespace
}  // namespace mf
