// The whole road through the real service: the tiny embedding model installed from its archive
// into a data directory of the test's own, files indexed and queried through the service
// interfaces, the service killed and brought back by the health monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include "core/model_manager.h"
#include "integration/health_monitor.h"
#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/tar_zst.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using mf::test::eventually;
using mf::test::RecordingApp;
using mf::test::TempDir;

TEST(ServiceEndToEnd, InstalledModelIndexQueryAndRestartAfterAKill) {
  TempDir data;
  TempDir resources;
  TempDir files;
  // The tiny generated model stands in for the real one, packed the way the archives ship.
  mf::test::write_tar_zst(
      model_archive_path(resources.path(), "bge-base-en-v1.5"),
      mf::test::folder_entries(std::filesystem::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny",
                               "bge-base-en-v1.5"));
  auto app = RecordingApp::make(resources.path());
  auto extracted = extract_model_archive(app, "embedding", data.path());
  ASSERT_OK(extracted);
  ASSERT_EQ(collect_models_to_extract(data.path()), std::vector<std::string>{"vision"});

  ServiceLaunchConfig launch;
  launch.data_dir = data.path();
  launch.command = std::vector<std::string>{MF_CORVANE, "--server"};
  HealthMonitorConfig health;
  health.check_interval = std::chrono::milliseconds(200);
  auto client = mf::test::test_client(launch, health);
  auto started = start_document_service(*client, app);
  ASSERT_OK(started);
  ASSERT_TRUE(eventually([&] { return !client->is_model_loading(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(client->is_available());

  const std::vector<std::pair<std::string, std::string>> documents = {
      {"cake.txt", "chocolate cake recipe with butter and sugar"},
      {"revenue.txt", "quarterly revenue report for the board"},
      {"hiking.txt", "hiking trail along the mountain river"},
  };
  std::shared_ptr<EmbedService> embed = client;
  for (const auto& [name, text] : documents) {
    const auto path = files.write(name, text);
    auto reply =
        embed->process_and_embed(path.string(), "document", {{"extension", ".txt"}, {"directory_id", 1}});
    ASSERT_OK(reply) << name;
  }
  const auto outdir = data / "Embeddings" / "doc_embedding";
  const auto best_match = [&]() -> std::string {
    auto rows = request_query(*client, outdir, "recipe for a chocolate cake", 3);
    if (!rows || rows->empty()) return rows ? "no rows" : rows.error();
    return (*rows)[0].value("fullPath", "");
  };
  EXPECT_EQ(best_match(), (files / "cake.txt").string());

  const auto first = *client->service_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  spawn_health_monitor(client, app);
  ASSERT_TRUE(eventually(
      [&] {
        const auto pid = client->service_pid();
        return pid && *pid != first;
      },
      std::chrono::seconds(30)));
  // The new process answers health once it has loaded its model, which a busy machine makes late.
  EXPECT_TRUE(eventually(
      [&] {
        const auto health = check_service_health(*client);
        return health && *health == HealthStatus::Healthy;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(best_match(), (files / "cake.txt").string());

  client->stop->store(true);
  ASSERT_OK(stop_document_service(*client));
}

}  // namespace
}  // namespace mf
