/*
 * Checks the ONNX Runtime set-up helpers. It covers how the default intra-op thread count follows
 * the processor count and that each session-options build logs its thread settings. It also checks
 * that the provider list ends with the CPU provider and adds CUDA only when the runtime offers it,
 * and that the environment is one shared object.
 */
#include "corvane/models/ort_env.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/model_test.h"

namespace corvane {
namespace {

using OrtEnvTest = mf::test::ModelTest;

TEST(OrtEnvThreads, DefaultIntraThreadsFollowTheProcessorCount) {
  // Zero processors maps to 4 threads; every other count listed maps to itself.
  const std::pair<unsigned, int> cases[] = {{0, 4}, {1, 1},   {2, 2},   {4, 4},
                                            {8, 8}, {10, 10}, {16, 16}, {64, 64}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(default_intra_threads(processors), threads) << processors << " processors";
  }
}

TEST_F(OrtEnvTest, SessionOptionsLogTheirThreadCounts) {
  make_session_options(default_intra_threads(16));
  make_session_options(3, 5, true);
  EXPECT_EQ(log_count("| corvane.config.onnx_config"), 2);
  EXPECT_EQ(log_count("ONNX SessionOptions: intra_threads=16, inter_threads=2, spinning=False"), 1);
  EXPECT_EQ(log_count("ONNX SessionOptions: intra_threads=3, inter_threads=5, spinning=True"), 1);
}

TEST(OrtEnvProviders, CpuProviderIsLastAndCudaOnlyWhenOffered) {
  Ort::SessionOptions options;
  const std::vector<std::string> used = add_execution_providers(options);
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used.back(), "CPUExecutionProvider");
  const auto available = Ort::GetAvailableProviders();
  // The expected provider count follows what this runtime build offers, so the test holds with or
  // without CUDA.
  const bool cuda = std::find(available.begin(), available.end(), "CUDAExecutionProvider") != available.end();
  EXPECT_EQ(used.size(), cuda ? 2u : 1u);
}

TEST(OrtEnvProviders, EnvironmentIsCreatedOnce) {
  EXPECT_EQ(&ort_env(), &ort_env());
}

}  // namespace
}  // namespace corvane
