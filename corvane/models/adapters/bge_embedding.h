#pragma once
// The text embedder of the role "embedding": an English sentence-embedding model in ONNX form
// (BAAI/bge-base-en-v1.5), run by ONNX Runtime with its own `tokenizer.json`.
//
// Model folder (`path` of the models information entry):
//   onnx/model.onnx   inputs "input_ids", "attention_mask", "token_type_ids" (int64 [1, sequence]);
//                     first output the hidden states, float [1, sequence, 768]
//   tokenizer.json    truncated to 512 tokens, special tokens included
//
// The sequence axis of "input_ids" is read when the graph opens. Where it is dynamic, each text runs
// at its own length (special tokens included); where the graph fixes it, every text is padded with
// [PAD] (id 0) to that length. Padded positions are masked out of attention and pooling, so both
// give the same vector; the real length only saves the work on padding.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/models/registry.h"

namespace corvane {

class BgeEmbeddingOnnx : public TextEmbedder {
 public:
  static constexpr int kDimension = 768;
  // The most tokens a text runs with, special tokens included.
  static constexpr std::size_t kSequenceLength = 512;

  // Copies `name` and `path` from the models information entry (ServiceError naming a missing key)
  // and logs the creation; loads the model at once unless `lazy_load`, and then a load failure fails
  // the construction.
  explicit BgeEmbeddingOnnx(const nlohmann::json& info, bool lazy_load = true);
  ~BgeEmbeddingOnnx() override;

  // The masked mean of the model's hidden states over the text's tokens ([CLS] and [SEP] included,
  // padding not), divided by its Euclidean norm (plus 1e-8) when `normalize`. One text per call;
  // texts longer than 510 word pieces are cut. Loads the model first when needed. Inference failures
  // (a graph that does not fit the contract above) throw with ONNX Runtime's text. Thread-safe.
  std::vector<float> encode(const std::string& text, bool normalize = true) override;

  // 768, also before the model is loaded.
  int dimension() const override { return kDimension; }

  // Loads the graph and the tokenizer unless loaded. Throws ServiceError
  // "Failed to load BGE ONNX model from <path>: <error>" and stays unloaded, so the next use tries
  // again. One load at a time: a caller arriving during a load waits for it.
  void load_model();
  bool is_loaded() const;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  struct Loaded;
  std::shared_ptr<Loaded> loaded();

  std::string name_;
  std::string path_;
  mutable std::mutex mutex_;  // guards loaded_; held across a whole load
  std::shared_ptr<Loaded> loaded_;
};

}  // namespace corvane
