/*
 * Turns one text into a 768-value embedding with an ONNX graph and its tokenizer, both loaded once
 * on first use. loaded() builds the session, output name and tokenizer under the mutex and hands
 * them out through a shared_ptr, so encode runs the model without holding the lock. encode pads or
 * truncates to exactly kSequenceLength ids and runs the graph with ids, mask and all-zero token
 * types. It then checks the output's type and shape, averages the hidden rows of unmasked tokens,
 * and optionally scales the mean to unit length.
 */
#include "corvane/models/adapters/bge_embedding.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/models/ort_env.h"
#include "corvane/models/tokenizer.h"

namespace corvane {
namespace {

// A function-local static, so it is created once on first call, even with concurrent callers.
const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.models.adapters.bge_embedding_onnx");
  return instance;
}

}  // namespace

struct BgeEmbeddingOnnx::Loaded {
  Ort::Session session;
  Tokenizer tokenizer;
  std::string output_name;  // the first output, taken by position
};

BgeEmbeddingOnnx::BgeEmbeddingOnnx(const nlohmann::json& info, bool lazy_load)
    : name_(model_entry_text(info, "name")), path_(model_entry_text(info, "path")) {
  logger().info("BGEEmbeddingONNX initialized: " + name_ + " (lazy_load=" + (lazy_load ? "True" : "False") +
                ")");
  // An eager load's ServiceError propagates out of the constructor.
  if (!lazy_load) load_model();
}

BgeEmbeddingOnnx::~BgeEmbeddingOnnx() = default;

void BgeEmbeddingOnnx::load_model() {
  loaded();
}

bool BgeEmbeddingOnnx::is_loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_ != nullptr;
}

// Returns the shared instance, so an encode already running keeps its session and tokenizer alive
// through the pointer it holds.
std::shared_ptr<BgeEmbeddingOnnx::Loaded> BgeEmbeddingOnnx::loaded() {
  std::lock_guard lock(mutex_);
  if (loaded_) return loaded_;
  const std::filesystem::path folder(path_);
  const std::string graph = (folder / "onnx" / "model.onnx").string();
  logger().info("Loading BGE ONNX model from: " + graph);
  // Passed to open_session and logged once the load succeeds.
  std::vector<std::string> providers;
  try {
    Ort::Session session = open_session(graph, providers);
    if (session.GetOutputCount() == 0) throw std::runtime_error("the graph has no output");
    std::string output = session.GetOutputNameAllocated(0, Ort::AllocatorWithDefaultOptions()).get();
    Tokenizer tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
    // Padding and truncation both at kSequenceLength make every encoding exactly 512 ids long,
    // which encode requires.
    tokenizer.enable_padding(0, "[PAD]", kSequenceLength);
    tokenizer.enable_truncation(kSequenceLength);
    // Stored only after the session, output name and tokenizer all succeed, so a failed load
    // leaves loaded_ null.
    loaded_ = std::make_shared<Loaded>(Loaded{std::move(session), std::move(tokenizer), std::move(output)});
  } catch (const std::exception& e) {
    throw ServiceError("Failed to load BGE ONNX model from " + path_ + ": " + e.what());
  }
  logger().info("BGE ONNX model loaded, providers: " + log::quoted_list(providers));
  return loaded_;
}

std::vector<float> BgeEmbeddingOnnx::encode(const std::string& text, bool normalize) {
  const std::shared_ptr<Loaded> model = loaded();
  const Encoding encoding = model->tokenizer.encode(text, true);
  const std::size_t n = encoding.ids.size();
  if (n != kSequenceLength) {
    throw ServiceError("The tokenizer gave " + std::to_string(n) + " tokens instead of " +
                       std::to_string(kSequenceLength));
  }
  std::vector<std::int64_t> ids = encoding.ids;
  std::vector<std::int64_t> mask = encoding.attention_mask;
  // Token types are all 0, a single-segment input.
  std::vector<std::int64_t> types(n, 0);

  // The tensors wrap the local vectors without copying, so ids, mask and types must live until Run
  // returns.
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(n)};
  std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), n, shape.data(), shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), n, shape.data(), shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), n, shape.data(), shape.size())};
  const std::array<const char*, 3> input_names{"input_ids", "attention_mask", "token_type_ids"};
  const char* output_name = model->output_name.c_str();
  // Only the first output, named at load, is requested.
  std::vector<Ort::Value> outputs = model->session.Run(Ort::RunOptions{nullptr}, input_names.data(),
                                                       inputs.data(), inputs.size(), &output_name, 1);

  // The hidden states must be [batch >= 1, 512, 768] floats before they are read.
  const Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> dims = info.GetShape();
  // The loop below reads row t at offset t * 768, so this check guards those reads. A batch above
  // 1 passes, and only its first sequence is read.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dims.size() != 3 || dims[0] < 1 ||
      dims[1] != static_cast<std::int64_t>(n) || dims[2] != kDimension) {
    std::string shape_text;
    for (std::size_t i = 0; i < dims.size(); ++i) shape_text += (i ? ", " : "") + std::to_string(dims[i]);
    throw ServiceError("The model's first output is not a [1, " + std::to_string(n) + ", " +
                       std::to_string(kDimension) + "] float tensor (shape [" + shape_text + "])");
  }
  const float* hidden = outputs[0].GetTensorData<float>();

  std::vector<double> sum(kDimension, 0.0);
  double weight = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    // Positions with mask 0 are left out, so a text of 7 tokens averages 7 rows, not 512.
    if (mask[t] == 0) continue;
    const float* row = hidden + t * kDimension;
    for (int j = 0; j < kDimension; ++j) sum[j] += row[j];
    weight += 1.0;
  }
  if (weight == 0.0) weight = 1.0;  // no real token at all: a zero vector, never a division by zero
  std::vector<float> embedding(kDimension);
  for (int j = 0; j < kDimension; ++j) embedding[j] = static_cast<float>(sum[j] / weight);
  if (normalize) {
    double norm = 0.0;
    for (float v : embedding) norm += static_cast<double>(v) * v;
    // The 1e-8 keeps a zero vector at zero instead of dividing by zero.
    const double scale = 1.0 / (std::sqrt(norm) + 1e-8);
    for (float& v : embedding) v = static_cast<float>(v * scale);
  }
  return embedding;
}

}  // namespace corvane
