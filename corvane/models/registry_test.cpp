/*
 * Tests the model registry against small fixture models. It covers single load and caching per
 * role, error texts, the lazy_load rule, clear() while adapters are in use, retry after a failed
 * load, concurrent first calls, and which forms of models information are accepted. Counts of log
 * lines from the ModelTest fixture show how often a model was loaded. PipedModel makes the graph
 * file a named pipe, so a load blocks inside session creation until the test feeds it. Together
 * with BackgroundGet, this lets the last two tests act while a creation is in flight.
 */
#include "corvane/models/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "corvane/core/errors.h"
#include "corvane/models/adapters/bge_embedding.h"
#include "corvane/models/adapters/florence2_vision.h"
#include "tests/support/fixtures.h"
#include "tests/support/model_test.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::embedding_entry;
using mf::test::fixture_model;
using nlohmann::json;

using ModelRegistryTest = mf::test::ModelTest;

json models_info(bool lazy_load = false) {
  // The embedding entry uses the bge-tiny fixture with the given lazy_load; the vision entry's
  // path does not exist, so tests that load vision replace it.
  return {{"embedding", embedding_entry(fixture_model("bge-tiny"), lazy_load)},
          {"vision",
           {{"id", "florence2-base-onnx"},
            {"lazy_load", true},
            {"name", "Florence-2-base ONNX"},
            {"path", "/nonexistent/florence"},
            {"runtime", "onnx"}}}};
}

std::string error_of(ModelRegistry& registry, const std::string& role) {
  // Returns the ServiceError text, or "(no error)" when get succeeds, so tests can compare
  // messages directly; other exception types propagate.
  try {
    registry.get(role);
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ModelRegistryTest, LogsItsRolesAtStart) {
  ModelRegistry registry(models_info());
  EXPECT_EQ(log_count("| corvane.models.registry"), 1);
  // Roles appear in nlohmann::json's sorted key order.
  EXPECT_EQ(log_count("ModelRegistry initialized with models: ['embedding', 'vision']"), 1);
  EXPECT_FALSE(registry.is_loaded("embedding"));
  EXPECT_FALSE(registry.is_loaded("vision"));
}

TEST_F(ModelRegistryTest, GetReturnsTheSameAdapterAndLoadsOnce) {
  ModelRegistry registry(models_info());
  const auto first = registry.get("embedding");
  const auto second = registry.get("embedding");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_EQ(log_count("Loading model: embedding"), 1);
  EXPECT_EQ(log_count("Model embedding loaded and cached"), 1);
  // Only one BGE load line, because the second get is served from the cache.
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 1);
}

TEST_F(ModelRegistryTest, FailuresCarryTheServiceMessages) {
  json info = models_info();
  info["other"] = {{"name", "m"}, {"path", "/m"}, {"runtime", "moondream"}};
  // The bare entry has no runtime, so model_entry_text throws and the message names the key.
  info["bare"] = {{"name", "m"}, {"path", "/m"}};
  ModelRegistry registry(info);
  EXPECT_EQ(error_of(registry, "audio"), "No model configured for type: audio");
  EXPECT_EQ(error_of(registry, "other"), "Unsupported runtime: moondream");
  EXPECT_NE(error_of(registry, "bare").find("'runtime'"), std::string::npos);
  EXPECT_FALSE(registry.is_loaded("other"));
}

TEST_F(ModelRegistryTest, TheVisionRoleIsTheCaptionModelAndItsLoadFailureCachesNothing) {
  json info = models_info();
  info["vision"] = mf::test::vision_entry("florence-tiny");
  ModelRegistry registry(info);
  EXPECT_NE(std::dynamic_pointer_cast<Florence2Vision>(registry.get("vision")), nullptr);
  EXPECT_TRUE(registry.is_loaded("vision"));

  // This fixture's load fails with a missing ONNX file, and the failure reaches get's caller with
  // nothing cached.
  info["vision"] = mf::test::vision_entry("florence-tiny-no-decoder", false);
  ModelRegistry broken(info);
  EXPECT_NE(error_of(broken, "vision").find("Missing ONNX file: "), std::string::npos);
  EXPECT_FALSE(broken.is_loaded("vision"));
}

TEST_F(ModelRegistryTest, LazyLoadDecidesWhenTheModelLoads) {
  ModelRegistry eager(models_info(false));
  // With lazy_load false the model is already loaded when get returns.
  EXPECT_TRUE(std::dynamic_pointer_cast<BgeEmbeddingOnnx>(eager.get("embedding"))->is_loaded());

  ModelRegistry lazy(models_info(true));
  const auto adapter = std::dynamic_pointer_cast<BgeEmbeddingOnnx>(lazy.get("embedding"));
  EXPECT_FALSE(adapter->is_loaded());
  // The first encode loads the lazy model; 768 is the vector size this fixture yields.
  EXPECT_EQ(lazy.get_embedder()->encode("cake").size(), 768u);
  EXPECT_TRUE(adapter->is_loaded());

  json absent = models_info();
  absent["embedding"].erase("lazy_load");  // absent counts as true
  ModelRegistry defaulted(absent);
  EXPECT_FALSE(std::dynamic_pointer_cast<BgeEmbeddingOnnx>(defaulted.get("embedding"))->is_loaded());
}

TEST_F(ModelRegistryTest, ClearDropsAdaptersButNotWhileTheyAreInUse) {
  ModelRegistry registry(models_info());
  const std::shared_ptr<TextEmbedder> in_use = registry.get_embedder();
  // in_use still holds a reference, so the dropped adapter stays alive and usable after clear().
  registry.clear();
  EXPECT_FALSE(registry.is_loaded("embedding"));
  EXPECT_FALSE(registry.is_loaded("vision"));
  EXPECT_EQ(in_use->encode("cake").size(), 768u);  // a request holding the old adapter finishes

  const auto fresh = registry.get_embedder();
  EXPECT_NE(fresh, in_use);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 2);
  // Both adapters load the same files, so their vectors are identical.
  EXPECT_EQ(fresh->encode("cake"), in_use->encode("cake"));
}

TEST_F(ModelRegistryTest, FailedCreationCachesNothingAndIsTriedAgain) {
  json info = models_info();
  // The path does not exist yet, so the first get fails; copying the fixture there afterwards lets
  // the retry succeed.
  info["embedding"]["path"] = (temp() / "not-yet").string();
  ModelRegistry registry(info);
  EXPECT_EQ(error_of(registry, "embedding").rfind("Failed to load BGE ONNX model from ", 0), 0u);
  EXPECT_FALSE(registry.is_loaded("embedding"));
  std::filesystem::copy(fixture_model("bge-tiny"), temp() / "not-yet",
                        std::filesystem::copy_options::recursive);
  EXPECT_EQ(registry.get_embedder()->dimension(), 768);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_EQ(log_count("Loading model: embedding"), 2);
}

TEST_F(ModelRegistryTest, ConcurrentGetsCreateTheRoleOnce) {
  ModelRegistry registry(models_info(false));
  std::vector<std::shared_ptr<ModelAdapter>> adapters(8);
  std::vector<std::thread> threads;
  // Eight threads race for the first get of one role; the per-role creation lock allows one load,
  // and the others receive its adapter.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { adapters[i] = registry.get("embedding"); });
  for (auto& t : threads) t.join();
  for (const auto& a : adapters) EXPECT_EQ(a, adapters[0]);
  EXPECT_EQ(log_count("Loading model: embedding"), 1);
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 1);
}

TEST_F(ModelRegistryTest, ModelsInformationMustBeAnObject) {
  EXPECT_THROW(ModelRegistry(json::array({1})), ServiceError);
  EXPECT_THROW(ModelRegistry(json("text")), ServiceError);
  // Each of these values counts as no models: the registry is built, and every role is
  // unconfigured.
  for (const json& empty : {json(), json::array(), json(false), json(0), json("")}) {
    ModelRegistry registry(empty);
    EXPECT_EQ(error_of(registry, "embedding"), "No model configured for type: embedding");
  }
}

// A model folder whose graph file is a named pipe: a load of it stays inside the session creation
// until `feed` writes the tiny graph into the pipe.
class PipedModel {
 public:
  explicit PipedModel(fs::path folder) : folder_(std::move(folder)) {
    // The folder holds the real tokenizer.json but a FIFO in place of the graph; a reader opening
    // the FIFO blocks until a writer opens it, which holds the load inside session creation.
    fs::create_directories(folder_ / "onnx");
    fs::copy_file(fixture_model("bge-tiny") / "tokenizer.json", folder_ / "tokenizer.json");
    EXPECT_EQ(::mkfifo(graph().c_str(), 0600), 0);
  }

  const fs::path& folder() const { return folder_; }
  fs::path graph() const { return folder_ / "onnx" / "model.onnx"; }

  // Opens the pipe without blocking (it only opens once the load reads it) and writes the graph.
  // False when the load never opened it.
  bool feed() const {
    // A non-blocking write-only open of a FIFO fails while no reader has it open, so this polls:
    // 12000 tries 5 ms apart give up after about 60 seconds.
    int pipe = -1;
    for (int i = 0; i < 12000 && pipe < 0; ++i) {
      pipe = ::open(graph().c_str(), O_WRONLY | O_NONBLOCK);
      if (pipe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pipe < 0) return false;
    ::fcntl(pipe, F_SETFL, 0);
    // The fcntl above clears O_NONBLOCK, so the writes below wait for the reader rather than
    // failing on a full pipe; the loop resumes after partial writes and stops at the first write
    // returning zero or an error.
    const std::string bytes = mf::test::read_bytes(fixture_model("bge-tiny") / "onnx" / "model.onnx");
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
      const ssize_t n = ::write(pipe, bytes.data() + done, bytes.size() - done);
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    ::close(pipe);
    // True only when every byte was written; the close above gives the reader end of file.
    return written;
  }

  // Replaces the pipe by a plain copy of the graph, so that later loads do not block.
  void make_plain() const {
    // With a regular file in place of the FIFO, later loads read the graph without waiting.
    fs::remove(graph());
    fs::copy_file(fixture_model("bge-tiny") / "onnx" / "model.onnx", graph());
  }

 private:
  fs::path folder_;
};

// `get` of one role on a thread of its own; the adapter or the error text lands in the result.
struct BackgroundGet {
  // Declared before thread: members are initialised in declaration order, so adapter and error
  // exist before the thread that writes them starts.
  std::shared_ptr<ModelAdapter> adapter;
  std::string error;
  std::thread thread;

  BackgroundGet(ModelRegistry& registry, const std::string& role)
      : thread([this, &registry, role] {
          try {
            adapter = registry.get(role);
          } catch (const ServiceError& e) {
            error = e.what();
          }
        }) {}
  ~BackgroundGet() {
    // Joining here keeps a destroyed joinable std::thread from calling std::terminate when a test
    // exits early.
    if (thread.joinable()) thread.join();
  }
};

class PipedRegistryTest : public ModelRegistryTest {
 protected:
  // Waits until a load of `model` is inside the session creation (its log line is out).
  void wait_until_loading(const PipedModel& model) const {
    const std::string line = "Loading BGE ONNX model from: " + model.graph().string();
    // Polls the log up to 12000 times 5 ms apart; on timeout it returns quietly, and the following
    // feed() reports the failure.
    for (int i = 0; i < 12000 && log_count(line) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(PipedRegistryTest, CreatingOneRoleDoesNotBlockALoadedRole) {
  const PipedModel slow(temp() / "slow");
  json info = models_info();
  info["slow"] = embedding_entry(slow.folder(), false);
  ModelRegistry registry(info);
  const auto loaded = registry.get("embedding");

  BackgroundGet creator(registry, "slow");
  // From here the slow creation holds its role's lock and is blocked reading the FIFO.
  wait_until_loading(slow);
  // Getting the cached adapter now shows that no registry-wide lock is held across the slow load.
  EXPECT_EQ(registry.get("embedding"), loaded);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_FALSE(registry.is_loaded("slow"));

  EXPECT_TRUE(slow.feed()) << "the load never opened the graph file";
  creator.thread.join();
  EXPECT_EQ(creator.error, "");
  EXPECT_TRUE(registry.is_loaded("slow"));
}

// clear_cache during a creation has the last word: the caller still gets its adapter, but the
// registry does not keep it, and the next `get` loads the model afresh.
TEST_F(PipedRegistryTest, ClearDuringACreationKeepsNothing) {
  // clear() runs while the creation is blocked on the FIFO, so the generation changes and the
  // finished adapter is not stored.
  const PipedModel slow(temp() / "slow");
  json info = models_info();
  info["slow"] = embedding_entry(slow.folder(), false);
  ModelRegistry registry(info);

  BackgroundGet creator(registry, "slow");
  wait_until_loading(slow);
  registry.clear();
  EXPECT_TRUE(slow.feed()) << "the load never opened the graph file";
  creator.thread.join();
  EXPECT_EQ(creator.error, "");
  ASSERT_NE(creator.adapter, nullptr);
  EXPECT_FALSE(registry.is_loaded("slow"));
  EXPECT_EQ(log_count("Model slow loaded and cached"), 0) << "nothing was cached";
  EXPECT_EQ(log_count("Model slow loaded"), 1);

  // Without the FIFO, the next get loads from a regular file instead of blocking.
  slow.make_plain();
  const auto fresh = registry.get("slow");
  EXPECT_NE(fresh, creator.adapter);
  EXPECT_TRUE(registry.is_loaded("slow"));
  EXPECT_EQ(log_count("Loading model: slow"), 2);
  EXPECT_EQ(log_count("Model slow loaded and cached"), 1);
}

}  // namespace
}  // namespace corvane
