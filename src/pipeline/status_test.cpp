/*
 * Tests of PipelineStatus and the progress emitter, run on a PipelineRig holding a gate, queue,
 * worker pool, processor, a scriptable service and a status source. Each test sets the pipeline's
 * state by hand, or lets workers run files against a held service, then reads
 * compute_server_status, progress_snapshot or the payloads the emitter sent. The service's hold
 * keeps a worker inside its call at a chosen moment; each test that holds it releases it before
 * the rig goes.
 */
#include "pipeline/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "integration/unified_server.h"
#include "pipeline/service_call.h"
#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/recording_app.h"

namespace mf {
namespace {

using test::PipelineRig;
using test::wait_until_true;

// Builds a queued job without the gate, so a test that pushes it sets the gate's enqueued itself
// to make total match.
Job job_for(const std::string& path, std::int64_t dir) {
  Job job;
  job.directory_id = dir;
  job.path = path;
  job.category = "document";
  return job;
}

TEST(PipelineStatus, ServerStatusFirstMatchWins) {
  PipelineRig rig(1);
  auto [folder, dir] = rig.add_folder("docs");
  for (int i = 0; i < 3; ++i) rig.queue->push(job_for(folder + "/" + std::to_string(i) + ".txt", dir));
  // Total becomes 3 without admitting files; no worker runs, so done is 0 and current_file is
  // null.
  rig.gate->enqueued = 3;

  EXPECT_EQ(to_json(rig.status->compute_server_status()).dump(),
            R"({"state":"indexing","total":3,"done":0,"failed":0,"current_file":null})");
  // Each step adds a condition that outranks the last: a query beats indexing, loading beats the
  // query, an unavailable service beats all.
  rig.status_source->set_query("budget 2024");
  EXPECT_EQ(to_json(rig.status->compute_server_status()).dump(),
            R"({"state":"searching","query":"budget 2024"})");
  rig.status_source->loading = true;
  EXPECT_EQ(to_json(rig.status->compute_server_status()).dump(), R"({"state":"model_loading"})");
  rig.status_source->available = false;
  EXPECT_EQ(to_json(rig.status->compute_server_status()).dump(),
            R"({"state":"error","reason":"Server unhealthy"})");

  rig.status_source->available = true;
  rig.status_source->loading = false;
  rig.status_source->set_query(std::nullopt);
  // Enqueued stays 3, so idle here follows from the empty queue and no busy worker, not from the
  // counters.
  while (rig.queue->try_pop()) {
  }
  EXPECT_EQ(to_json(rig.status->compute_server_status()).dump(), R"({"state":"idle"})");
}

TEST(PipelineStatus, IndexingNamesTheFileInFlight) {
  PipelineRig rig(2);
  auto [folder, dir] = rig.add_folder("docs");
  test::write_text_file(folder + "/a.txt", "content long enough to index");
  rig.gate->admit_file(folder + "/a.txt", ChangeKind::Created, 1, 28, std::nullopt);
  // With the service held, the one admitted file stays in a slot, so waiting for one busy worker
  // fixes the moment it is in flight.
  rig.service->hold();
  rig.pool->spawn_workers();
  ASSERT_TRUE(wait_until_true([&] { return rig.pool->count_busy_workers() == 1; }));
  const ServerStatus status = rig.status->compute_server_status();
  EXPECT_EQ(status.state, ServerStatus::State::Indexing);
  EXPECT_EQ(status.total, 1u);
  EXPECT_EQ(status.current_file, folder + "/a.txt");
  const ProgressSnapshot snapshot = rig.status->progress_snapshot();
  // The busy slot's path is the only in-flight file; the second slot is free.
  EXPECT_EQ(to_json(snapshot)["in_flight_files"], nlohmann::json::array({folder + "/a.txt"}));
  EXPECT_EQ(snapshot.in_flight, 1u);
  rig.service->release();
}

// Counters of a burst are reset by the first snapshot that finds the pipeline idle after busy.
TEST(PipelineStatus, SnapshotsResetTheCountersAfterABurst) {
  PipelineRig rig(2);
  auto [folder, dir] = rig.add_folder("docs");
  for (int i = 0; i < 5; ++i) {
    const std::string path = folder + "/" + std::to_string(i) + ".txt";
    test::write_text_file(path, "content long enough to index");
    rig.gate->admit_file(path, ChangeKind::Created, i + 1, 28, std::nullopt);
  }
  rig.service->hold();
  rig.pool->spawn_workers();
  // Five files, two held slots: 2 in flight, 3 queued, total 5.
  ASSERT_TRUE(wait_until_true([&] { return rig.pool->count_busy_workers() == 2; }));
  ProgressSnapshot busy = rig.status->progress_snapshot();
  EXPECT_EQ(busy.total, 5u);
  EXPECT_EQ(busy.queued, 3u);
  EXPECT_EQ(busy.in_flight, 2u);
  EXPECT_EQ(busy.in_flight_files.size(), 2u);
  rig.service->release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.pool->processed.load(), 5u);
  // The first snapshot after the burst finds the pipeline idle after a busy snapshot, so it resets
  // and equals a default snapshot.
  EXPECT_EQ(rig.status->progress_snapshot(), ProgressSnapshot{});
  // Shows the payload's key order and that an unset paused is sent as null.
  EXPECT_EQ(
      to_json(ProgressSnapshot{}).dump(),
      R"({"total":0,"queued":0,"in_flight":0,"in_flight_files":[],"done":0,"failed":0,"skipped":0,"waiting":0,"paused":null})");

  // A burst between two snapshots stays visible until the next reset.
  const std::string path = folder + "/late.txt";
  test::write_text_file(path, "content long enough to index");
  rig.gate->admit_file(path, ChangeKind::Created, 1, 28, std::nullopt);
  ASSERT_TRUE(rig.wait_idle());
  // No snapshot saw this burst busy, so this idle snapshot does not reset and still shows total 1
  // and done 1 until the explicit reset.
  ProgressSnapshot after = rig.status->progress_snapshot();
  EXPECT_EQ(after.total, 1u);
  EXPECT_EQ(after.done, 1u);
  rig.status->reset_progress_if_idle();
  EXPECT_EQ(rig.status->progress_snapshot(), ProgressSnapshot{});
}

// A file whose request timed out is in flight while its reply may still come: named, counted and
// keeping the pipeline busy until the reply is settled. One deleted meanwhile (its record gone) is
// no longer named.
TEST(PipelineStatus, AFileWaitingForALateReplyIsInFlightUntilItIsSettled) {
  PipelineRig rig(1);
  auto [folder, dir] = rig.add_folder("docs");
  const std::string a = folder + "/a.txt";
  const std::string b = folder + "/b.txt";
  const std::map<std::string, std::shared_ptr<ReplyChannel>> channels = {
      {a, std::make_shared<ReplyChannel>()}, {b, std::make_shared<ReplyChannel>()}};
  // Each call ends as timed out with that path's own late-reply channel, so both files stay in the
  // processor's waiting set instead of finishing.
  rig.service->set_script([&](const std::string& path, auto&&...) {
    EmbedCall call(EmbedCall::Ending::TimedOut, nullptr, "server timeout");
    call.late_reply = channels.at(path);
    return call;
  });
  for (const std::string& path : {a, b}) {
    test::write_text_file(path, "content long enough to index, in " + path);
    rig.gate->admit_file(path, ChangeKind::Created, 1, 40, std::nullopt);
  }
  rig.pool->spawn_workers();
  // No busy worker and an empty queue: only the late-reply wait keeps a and b in flight.
  ASSERT_TRUE(wait_until_true([&] {
    return rig.processor->waiting().files == 2 && rig.pool->count_busy_workers() == 0 &&
           rig.queue->is_empty();
  }));

  ProgressSnapshot snapshot = rig.status->progress_snapshot();
  EXPECT_EQ(snapshot.in_flight_files, (std::vector<std::string>{a, b}));
  EXPECT_EQ(snapshot.in_flight, 2u);
  EXPECT_FALSE(rig.status->is_idle());
  // With no busy slot, current_file names the first file waiting for a late reply.
  EXPECT_EQ(rig.status->compute_server_status().current_file, a);

  std::filesystem::remove(b);
  // Removing b drops its record, so b is no longer listed although its channel is still open.
  rig.gate->admit_file(b, ChangeKind::Removed, 0, 0, dir);
  ASSERT_TRUE(wait_until_true([&] { return !rig.record(b) && rig.pool->count_busy_workers() == 0; }));
  snapshot = rig.status->progress_snapshot();
  EXPECT_EQ(snapshot.in_flight_files, std::vector<std::string>{a});
  EXPECT_EQ(snapshot.in_flight, 1u);

  // Delivering a's reply and requeueing the waiting jobs lets a worker settle a; only then does
  // the pipeline become idle.
  channels.at(a)->deliver({{"success", true}});
  for (const Job& settle : rig.processor->take_waiting(0)) rig.queue->push(settle);
  ASSERT_TRUE(
      wait_until_true([&] { return rig.record(a) && rig.record(a)->status == FileStatus::Processed; }));
  ASSERT_TRUE(rig.wait_idle());
  snapshot = rig.status->progress_snapshot();
  EXPECT_TRUE(snapshot.in_flight_files.empty());
  EXPECT_EQ(snapshot.in_flight, 0u);
  EXPECT_EQ(rig.status->compute_server_status().state, ServerStatus::State::Idle);
  channels.at(b)->close();
}

TEST(PipelineStatus, ResetIfIdleLeavesABusyPipelineAlone) {
  PipelineRig rig(1);
  auto [folder, dir] = rig.add_folder("docs");
  // The queued job makes the pipeline busy, so the reset must leave enqueued at 1.
  rig.queue->push(job_for(folder + "/x.txt", dir));
  rig.gate->enqueued = 1;
  rig.status->reset_progress_if_idle();
  EXPECT_EQ(rig.gate->enqueued.load(), 1u);
}

// While idle the emitter keeps its rhythm of four snapshots and a pause, but sends a snapshot only
// when it differs from the last one sent: an idle program sends nothing while nothing changes.
TEST(ProgressEmitter, SendsAnIdleSnapshotOnlyWhenItChangesAndStopsOnQuit) {
  test::LogRecorder log;
  PipelineRig rig(1);
  auto app = test::RecordingApp::make();
  auto quit = std::make_shared<std::atomic<bool>>(false);
  // Interval 20 ms, idle pause 100 ms, four idle snapshots per group.
  ProgressEmitterTiming timing{std::chrono::milliseconds(20), std::chrono::milliseconds(100), 4, {}};
  std::atomic<int> pauses{0};
  timing.on_idle_pause = [&] { ++pauses; };
  const auto sent = [&] { return app->payloads("indexing:progress").size(); };
  // Two whole groups of snapshots after `from` pauses.
  const auto two_groups_after = [&](int from) {
    // Two more pauses mean at least eight more idle snapshots were taken.
    return wait_until_true([&] { return pauses.load() >= from + 2; });
  };
  std::thread emitter = spawn_progress_emitter(rig.status, quit, app, timing);

  ASSERT_TRUE(two_groups_after(0));
  // Of eight idle snapshots only the first is sent; the rest equal it, with total 0.
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(app->payloads("indexing:progress").front()["total"], 0);

  // A burst that ended between two snapshots changes the figures: sent once.
  rig.gate->enqueued = 2;
  // Raising enqueued leaves the pipeline idle but changes total, so one new idle snapshot differs
  // and is sent.
  ASSERT_TRUE(app->wait_for_count("indexing:progress", 2));
  ASSERT_TRUE(two_groups_after(pauses.load()));
  // Two further groups send nothing more: the changed figures are sent once.
  EXPECT_EQ(sent(), 2u);
  EXPECT_EQ(app->payloads("indexing:progress").back()["total"], 2);

  quit->store(true);
  emitter.join();
  const auto lines = log.lines();
  // The exit line appears exactly once after quit and join.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO [progress-emitter] Thread exiting"), 1);
}

TEST(ProgressEmitter, SendsEverySnapshotWhileActive) {
  PipelineRig rig(1);
  auto [folder, dir] = rig.add_folder("docs");
  for (int i = 0; i < 3; ++i) {
    const std::string path = folder + "/" + std::to_string(i) + ".txt";
    test::write_text_file(path, "content long enough to index");
    rig.gate->admit_file(path, ChangeKind::Created, 1, 28, std::nullopt);
  }
  rig.service->hold();
  rig.pool->spawn_workers();
  // The worker holds one file in the service; the other two wait in the queue.
  ASSERT_TRUE(wait_until_true([&] { return rig.service->calls().size() == 1; }));
  auto app = test::RecordingApp::make();
  auto quit = std::make_shared<std::atomic<bool>>(false);
  // A 5 s idle pause would stall the count, so eight payloads with no pause shows active snapshots
  // are not grouped by four.
  ProgressEmitterTiming timing{std::chrono::milliseconds(20), std::chrono::seconds(5), 4, {}};
  std::atomic<int> pauses{0};
  timing.on_idle_pause = [&] { ++pauses; };
  std::thread emitter = spawn_progress_emitter(rig.status, quit, app, timing);
  // More than four in a row: no idle pause while work goes on.
  ASSERT_TRUE(app->wait_for_count("indexing:progress", 8));
  EXPECT_EQ(pauses.load(), 0);
  const auto payload = app->payloads("indexing:progress").back();
  EXPECT_EQ(payload["total"], 3);
  EXPECT_EQ(payload["queued"], 2);
  EXPECT_EQ(payload["in_flight"], 1);
  // Quit is set before release; releasing lets the held worker finish so the rig can be torn down
  // after the join.
  quit->store(true);
  rig.service->release();
  emitter.join();
}

}  // namespace
}  // namespace mf
