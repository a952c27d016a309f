// Texts per second of the text embedder on 512-token inputs through a BERT-base-shaped graph
// (12 layers, width 768, 12 heads, feed-forward 3072, random weights), printed next to a bare
// ONNX Runtime run of the same graph with the same inputs and the same explicit thread counts.
// The figure is the counter `vs_bare`: the embedder's texts per second over the bare run's.
//
// The graph (~350 MB) is generated on demand, never committed:
//   cmake --build build --target bench_model
// Without it the benchmark is skipped with a message saying so.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/models/adapters/bge_embedding.h"
#include "corvane/models/ort_env.h"
#include "corvane/models/tokenizer.h"

namespace {

namespace fs = std::filesystem;

const fs::path kModelDir = fs::path(MF_FIXTURE_DIR) / "bench" / "bert-base";
constexpr const char* kMissing =
    "benchmark model missing: run `cmake --build build --target bench_model` to generate it";

// A document text of well over 512 word pieces, cut to 512 tokens by the tokenizer.
std::string long_text() {
  const char* words[] = {"the", "quarterly", "revenue", "report", "shows", "growth", "in",   "sales",
                         "for", "our",       "team",    "and",    "the",   "budget", "plan", "meeting"};
  std::string text;
  for (int i = 0; i < 700; ++i) text += std::string(words[i % 16]) + (i % 11 == 10 ? ". " : " ");
  return text;
}

// The bare run: a session with the same explicit thread counts and spinning setting as the
// embedder's, fed the same tokenized input as prepared tensors.
class BareRun {
 public:
  BareRun() : session_(corvane::ort_env(), (kModelDir / "onnx" / "model.onnx").c_str(), options()) {
    corvane::Tokenizer tokenizer = corvane::Tokenizer::from_file(kModelDir / "tokenizer.json");
    tokenizer.enable_padding(0, "[PAD]", 512);
    tokenizer.enable_truncation(512);
    const corvane::Encoding encoding = tokenizer.encode(long_text());
    ids_ = encoding.ids;
    mask_ = encoding.attention_mask;
    types_.assign(ids_.size(), 0);
  }

  void run() {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids_.size())};
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, ids_.data(), ids_.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask_.data(), mask_.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, types_.data(), types_.size(), shape.data(), 2)};
    const std::array<const char*, 3> input_names{"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    auto outputs =
        session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), 3, &output_name, 1);
    benchmark::DoNotOptimize(outputs);
  }

 private:
  static Ort::SessionOptions options() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(corvane::default_intra_threads(std::thread::hardware_concurrency()));
    options.SetInterOpNumThreads(2);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    return options;
  }

  Ort::Session session_;
  std::vector<std::int64_t> ids_, mask_, types_;
};

double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration encodes the text once with the embedder and runs the bare session once, so that
// both see the same machine load; the benchmark's own time is the sum of the two.
void BM_TextEmbedderVsBareOnnxRuntime(benchmark::State& state) {
  if (!fs::exists(kModelDir / "onnx" / "model.onnx")) {
    state.SkipWithError(kMissing);
    return;
  }
  corvane::BgeEmbeddingOnnx embedder({{"name", "bert-base-random"}, {"path", kModelDir.string()}}, false);
  BareRun bare;
  const std::string text = long_text();
  auto embed = [&] { benchmark::DoNotOptimize(embedder.encode(text)); };
  auto reference = [&] { bare.run(); };
  embed();  // warm-up of both sessions
  reference();

  double embed_seconds = 0, bare_seconds = 0;
  bool embed_first = true;  // alternated, so that neither run always follows the other
  for (auto _ : state) {
    if (embed_first) embed_seconds += seconds_of(embed);
    bare_seconds += seconds_of(reference);
    if (!embed_first) embed_seconds += seconds_of(embed);
    embed_first = !embed_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["embedder_texts_per_s"] = n / embed_seconds;
  state.counters["bare_texts_per_s"] = n / bare_seconds;
  state.counters["vs_bare"] = bare_seconds / embed_seconds;
}

BENCHMARK(BM_TextEmbedderVsBareOnnxRuntime)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
