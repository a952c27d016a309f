// Query and document embedding through a BERT-base-shaped graph (12 layers, width 768, 12 heads,
// feed-forward 3072, random weights, dynamic sequence axis), beside bare ONNX Runtime runs of the
// same graph with the same explicit thread counts in the same run:
//   x_bare         the embedder's time per text over the bare run at the text's real length
//                  (tokenizing and pooling included; the goal is at most 1.3)
//   x_bare_padded  the embedder's time over the bare run padded to 512 tokens, as every text ran
//                  before the sequence axis was read from the graph
//   x_faster_than_480_words (4-word query only)  the 480-word text's time over the 4-word one's
//
// The graph (~350 MB) is generated on demand, never committed:
//   cmake --build build --target bench_model
// Without it the benchmark is skipped with a message saying so.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corvane/models/adapters/bge_embedding.h"
#include "corvane/models/ort_env.h"
#include "corvane/models/tokenizer.h"
#include "corvane/server/unified_server.h"

namespace {

namespace fs = std::filesystem;

const fs::path kModelDir = fs::path(MF_FIXTURE_DIR) / "bench" / "bert-base";
constexpr const char* kMissing =
    "benchmark model missing: run `cmake --build build --target bench_model` to generate it";

const char* const kWords[] = {"the", "quarterly", "revenue", "report", "shows", "growth", "in",   "sales",
                              "for", "our",       "team",    "and",    "the",   "budget", "plan", "meeting"};

// A text of `words` words (a full stop after every eleventh); 700 words are well over 512 word pieces.
std::string text_of(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += std::string(kWords[i % 16]) + (i % 11 == 10 ? ". " : " ");
  return text;
}

// The bare runs: a session with the same explicit thread counts and spinning setting as the
// embedder's, fed the tokenized text as prepared tensors, at its real length or padded to 512.
class BareRun {
 public:
  BareRun(const std::string& text, bool padded)
      : session_(corvane::ort_env(), (kModelDir / "onnx" / "model.onnx").c_str(), options()) {
    corvane::Tokenizer tokenizer = corvane::Tokenizer::from_file(kModelDir / "tokenizer.json");
    if (padded) {
      tokenizer.enable_padding(0, "[PAD]", 512);
    } else {
      tokenizer.no_padding();
    }
    tokenizer.enable_truncation(512);
    const corvane::Encoding encoding = tokenizer.encode(text);
    ids_ = encoding.ids;
    mask_ = encoding.attention_mask;
    types_.assign(ids_.size(), 0);
  }

  std::size_t length() const { return ids_.size(); }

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

// The embedder's seconds per text, by word count, for the 4-word run's comparison.
std::map<int, double>& embed_seconds_by_words() {
  static std::map<int, double> seconds;
  return seconds;
}

// Each iteration encodes the text once with the embedder and runs each bare session once, in an
// order that rotates, so that all three see the same machine load.
void BM_TextEmbedderVsBareOnnxRuntime(benchmark::State& state) {
  if (!fs::exists(kModelDir / "onnx" / "model.onnx")) {
    state.SkipWithError(kMissing);
    return;
  }
  const int words = static_cast<int>(state.range(0));
  const std::string text = text_of(words);
  corvane::BgeEmbeddingOnnx embedder({{"name", "bert-base-random"}, {"path", kModelDir.string()}}, false);
  BareRun bare(text, false);
  BareRun padded(text, true);
  const std::array<std::function<void()>, 3> runs{[&] { benchmark::DoNotOptimize(embedder.encode(text)); },
                                                  [&] { bare.run(); }, [&] { padded.run(); }};
  for (const auto& run : runs) run();  // warm-up of every session

  std::array<double, 3> seconds{};
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::size_t which = (first + k) % runs.size();
      seconds[which] += seconds_of(runs[which]);
    }
    first = (first + 1) % runs.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(bare.length());
  state.counters["embed_ms"] = 1e3 * seconds[0] / n;
  state.counters["bare_ms"] = 1e3 * seconds[1] / n;
  state.counters["bare_padded_ms"] = 1e3 * seconds[2] / n;
  state.counters["x_bare"] = seconds[0] / seconds[1];
  state.counters["x_bare_padded"] = seconds[0] / seconds[2];
  embed_seconds_by_words()[words] = seconds[0] / n;
  if (const auto it = embed_seconds_by_words().find(480);
      words == 4 && it != embed_seconds_by_words().end()) {
    state.counters["x_faster_than_480_words"] = it->second / (seconds[0] / n);
  }
}

// 700 words: a document cut to 512 tokens; 480 words: a long query; 4 words: a short one (last, so
// that it can be compared with the 480-word run).
BENCHMARK(BM_TextEmbedderVsBareOnnxRuntime)
    ->Arg(700)
    ->Arg(480)
    ->Arg(4)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// Indexing's embedding load: the service's indexing workers (UnifiedServer::indexing_workers_for
// this machine) each encoding document texts through the one shared embedder, against bare ONNX
// Runtime running the same texts (tokenized beforehand, same lengths) with one session per core,
// each with one thread and a thread of its own feeding it (the sessions share their prepacked
// weights). `vs_session_per_core` is the bare run's time over the embedder's: 1.0 means the
// embedder keeps every core as busy as the bare sessions do (the goal is at least 0.95).
void BM_IndexingEmbeddingVsSessionPerCore(benchmark::State& state) {
  if (!fs::exists(kModelDir / "onnx" / "model.onnx")) {
    state.SkipWithError(kMissing);
    return;
  }
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const int callers = corvane::UnifiedServer::indexing_workers_for(cores);
  std::vector<std::string> texts;
  for (int i = 0; i < 48; ++i) texts.push_back(text_of(120 + 7 * i).substr(static_cast<std::size_t>(i)));

  corvane::Tokenizer tokenizer = corvane::Tokenizer::from_file(kModelDir / "tokenizer.json");
  tokenizer.no_padding();
  tokenizer.enable_truncation(512);
  std::vector<std::vector<std::int64_t>> ids, masks;
  for (const auto& text : texts) {
    const corvane::Encoding encoding = tokenizer.encode(text);
    ids.push_back(encoding.ids);
    masks.push_back(encoding.attention_mask);
  }

  corvane::BgeEmbeddingOnnx embedder({{"name", "bert-base-random"}, {"path", kModelDir.string()}}, false);
  Ort::PrepackedWeightsContainer shared_weights;
  std::vector<Ort::Session> sessions;
  for (unsigned c = 0; c < cores; ++c) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    sessions.emplace_back(corvane::ort_env(), (kModelDir / "onnx" / "model.onnx").c_str(), options,
                          shared_weights);
  }

  // `threads` threads taking the texts in turn until none is left, each running `one(thread, i)`.
  const auto drain = [&](std::size_t threads, const std::function<void(std::size_t, std::size_t)>& one) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t i; (i = next.fetch_add(1)) < texts.size();) one(t, i);
      });
    }
    for (auto& thread : pool) thread.join();
  };
  const auto embed_all = [&] {
    drain(static_cast<std::size_t>(callers),
          [&](std::size_t, std::size_t i) { benchmark::DoNotOptimize(embedder.encode(texts[i])); });
  };
  const auto bare_all = [&] {
    drain(cores, [&](std::size_t t, std::size_t i) {
      const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      std::vector<std::int64_t> types(ids[i].size(), 0);
      const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids[i].size())};
      std::array<Ort::Value, 3> inputs{
          Ort::Value::CreateTensor<std::int64_t>(memory, ids[i].data(), ids[i].size(), shape.data(), 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, masks[i].data(), masks[i].size(), shape.data(), 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape.data(), 2)};
      const std::array<const char*, 3> input_names{"input_ids", "attention_mask", "token_type_ids"};
      const char* output_name = "last_hidden_state";
      auto outputs =
          sessions[t].Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), 3, &output_name, 1);
      benchmark::DoNotOptimize(outputs);
    });
  };
  embed_all();  // warm-up of every session
  bare_all();

  double embed_s = 0;
  double bare_s = 0;
  bool embed_first = true;
  for (auto _ : state) {
    if (embed_first) {
      embed_s += seconds_of(embed_all);
      bare_s += seconds_of(bare_all);
    } else {
      bare_s += seconds_of(bare_all);
      embed_s += seconds_of(embed_all);
    }
    embed_first = !embed_first;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(texts.size());
  state.counters["cores"] = cores;
  state.counters["callers"] = callers;
  state.counters["embed_texts_per_s"] = n / embed_s;
  state.counters["bare_texts_per_s"] = n / bare_s;
  state.counters["vs_session_per_core"] = bare_s / embed_s;
}
BENCHMARK(BM_IndexingEmbeddingVsSessionPerCore)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
