#include "corvane/models/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/core/errors.h"
#include "corvane/models/adapters/bge_embedding.h"
#include "corvane/models/model_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::embedding_entry;
using testing_support::fixture_model;

using ModelRegistryTest = testing_support::ModelTest;

json models_info(bool lazy_load = false) {
  return {{"embedding", embedding_entry(fixture_model("bge-tiny"), lazy_load)},
          {"vision",
           {{"id", "florence2-base-onnx"},
            {"lazy_load", true},
            {"name", "Florence-2-base ONNX"},
            {"path", "/nonexistent/florence"},
            {"runtime", "onnx"}}}};
}

std::string error_of(ModelRegistry& registry, const std::string& role) {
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
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 1);
}

TEST_F(ModelRegistryTest, FailuresCarryTheServiceMessages) {
  json info = models_info();
  info["other"] = {{"name", "m"}, {"path", "/m"}, {"runtime", "moondream"}};
  info["bare"] = {{"name", "m"}, {"path", "/m"}};
  ModelRegistry registry(info);
  EXPECT_EQ(error_of(registry, "audio"), "No model configured for type: audio");
  EXPECT_EQ(error_of(registry, "other"), "Unsupported runtime: moondream");
  EXPECT_NE(error_of(registry, "bare").find("'runtime'"), std::string::npos);
  EXPECT_FALSE(registry.is_loaded("other"));
}

TEST_F(ModelRegistryTest, VisionRoleFailsClearlyUntilItsAdapterExists) {
  ModelRegistry registry(models_info());
  EXPECT_NE(error_of(registry, "vision").find("image caption model"), std::string::npos);
  EXPECT_FALSE(registry.is_loaded("vision"));
}

TEST_F(ModelRegistryTest, LazyLoadDecidesWhenTheModelLoads) {
  ModelRegistry eager(models_info(false));
  EXPECT_TRUE(std::dynamic_pointer_cast<BgeEmbeddingOnnx>(eager.get("embedding"))->is_loaded());

  ModelRegistry lazy(models_info(true));
  const auto adapter = std::dynamic_pointer_cast<BgeEmbeddingOnnx>(lazy.get("embedding"));
  EXPECT_FALSE(adapter->is_loaded());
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
  registry.clear();
  EXPECT_FALSE(registry.is_loaded("embedding"));
  EXPECT_FALSE(registry.is_loaded("vision"));
  EXPECT_EQ(in_use->encode("cake").size(), 768u);  // a request holding the old adapter finishes

  const auto fresh = registry.get_embedder();
  EXPECT_NE(fresh, in_use);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 2);
  EXPECT_EQ(fresh->encode("cake"), in_use->encode("cake"));
}

TEST_F(ModelRegistryTest, FailedCreationCachesNothingAndIsTriedAgain) {
  json info = models_info();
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
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { adapters[i] = registry.get("embedding"); });
  for (auto& t : threads) t.join();
  for (const auto& a : adapters) EXPECT_EQ(a, adapters[0]);
  EXPECT_EQ(log_count("Loading model: embedding"), 1);
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 1);
}

TEST_F(ModelRegistryTest, ModelsInformationMustBeAnObject) {
  EXPECT_THROW(ModelRegistry(json::array({1})), ServiceError);
  EXPECT_THROW(ModelRegistry(json("text")), ServiceError);
  for (const json& empty : {json(), json::array(), json(false), json(0), json("")}) {
    ModelRegistry registry(empty);
    EXPECT_EQ(error_of(registry, "embedding"), "No model configured for type: embedding");
  }
}

// A role whose graph file is a named pipe stays in its load until the test writes the graph into the
// pipe; meanwhile `get` of the loaded role answers at once.
TEST_F(ModelRegistryTest, CreatingOneRoleDoesNotBlockALoadedRole) {
  const fs::path slow = temp() / "slow";
  fs::create_directories(slow / "onnx");
  fs::copy_file(fixture_model("bge-tiny") / "tokenizer.json", slow / "tokenizer.json");
  ASSERT_EQ(::mkfifo((slow / "onnx" / "model.onnx").c_str(), 0600), 0);

  json info = models_info();
  info["slow"] = embedding_entry(slow, false);
  ModelRegistry registry(info);
  const auto loaded = registry.get("embedding");

  std::string slow_error;
  std::shared_ptr<ModelAdapter> slow_adapter;
  std::thread creator([&] {
    try {
      slow_adapter = registry.get("slow");
    } catch (const ServiceError& e) {
      slow_error = e.what();
    }
  });
  // Wait until the creator is inside the load (its log line is out), then ask for the loaded role.
  for (int i = 0; i < 2000 && log_count("Loading BGE ONNX model from: " + (slow / "onnx").string()) == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(registry.get("embedding"), loaded);
  EXPECT_TRUE(registry.is_loaded("embedding"));
  EXPECT_FALSE(registry.is_loaded("slow"));

  // Open the pipe without blocking (it only opens once the load reads it), then write the graph.
  int pipe = -1;
  for (int i = 0; i < 2000 && pipe < 0; ++i) {
    pipe = ::open((slow / "onnx" / "model.onnx").c_str(), O_WRONLY | O_NONBLOCK);
    if (pipe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(pipe, 0) << "the load never opened the graph file";
  ::fcntl(pipe, F_SETFL, 0);
  std::ifstream graph(fixture_model("bge-tiny") / "onnx" / "model.onnx", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(graph)), std::istreambuf_iterator<char>());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(pipe, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(pipe);
  creator.join();
  EXPECT_EQ(slow_error, "");
  EXPECT_TRUE(registry.is_loaded("slow"));
}

}  // namespace
}  // namespace corvane
