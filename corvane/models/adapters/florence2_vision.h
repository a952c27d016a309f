#pragma once
// The image caption model of the role "vision": Florence-2 base in ONNX form, four graphs run by
// ONNX Runtime (token embedding, vision encoder, multimodal encoder, decoder with its key/value
// cache) and the model's byte-level `tokenizer.json`.
//
// Model folder (`path` of the models information entry; `processor_path` defaults to it):
//   onnx/ (or the folder itself)  embed_tokens_int8.onnx, vision_encoder_int8.onnx,
//                                 encoder_model_int8.onnx, decoder_model_merged_int8.onnx
//   tokenizer.json                in `path`; "</s>" is the end token
//   preprocessor_config.json      in `processor_path`: size {height, width}, image_mean, image_std,
//                                 rescale_factor

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/core/records.h"
#include "corvane/models/registry.h"
#include "corvane/utils/image_io.h"
#include "corvane/utils/image_ops.h"

namespace corvane {

// One row of the quality table.
struct QualitySettings {
  std::string task_prompt;
  int width = 0;
  int height = 0;
  int max_tokens = 0;
  int color_k = 0;
};

class Florence2Vision : public ModelAdapter {
 public:
  // The graph files by key, in load order.
  static const std::vector<std::pair<std::string, std::string>>& onnx_files();

  // Copies `name`, `path` and `processor_path` (default `path`) from the models information entry
  // (ServiceError naming a missing key) and logs the creation; loads at once unless `lazy_load`.
  explicit Florence2Vision(const nlohmann::json& info, bool lazy_load = true);
  ~Florence2Vision() override;

  // "low", "high" or, for any other text (trimmed and lower-cased first), "medium".
  static QualitySettings quality_settings(const std::string& quality = "medium");

  // Loads the four graphs, the tokenizer and the preprocessing settings unless loaded. Throws
  // ServiceError "Failed to load Florence-2 from <path>: <error>" and stays unloaded. One load at a
  // time: a caller arriving during a load waits for it.
  void load_model();
  bool is_loaded() const;

  // The image's caption at `quality`: greedy decoding to the end token or the quality's token
  // budget, special tokens and any remaining <tag> removed, trimmed (possibly empty). Loads first.
  // Throws on an image that cannot be decoded or an inference error. Thread-safe.
  // `interrupt`, when given, is asked between bands of the image's resampling and between tokens.
  std::string caption(const std::string& image_path, const std::string& quality = "medium");
  std::string caption(const img::Image& image, const std::string& quality = "medium",
                      const img::Interrupt& interrupt = {});

  // The image record (type, name, fullPath, resolution, summary = caption + tags, modifiedAt,
  // lastMonitored). A load failure is passed up; so is a decoding or captioning failure, as
  // ServiceError "Error processing image: <error>", so that no error text is ever stored as the
  // image's description. `interrupt`, when given, is asked between bands of the decoding, the
  // resampling and the tags, between the caption's tokens and between the steps; what it throws (a
  // CancelledError) passes up unchanged. `probed`, when given, is the file's header as the caller
  // probed it at `quality` (the file is then not probed again).
  Record process_image(const std::string& image_path, const std::string& quality = "medium",
                       const img::Interrupt& interrupt = {}, const img::ImageInfo* probed = nullptr);

  // The generated token ids of the last caption of this thread (for tests of the decoding loop).
  static const std::vector<std::int64_t>& last_generated_ids();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  std::int64_t eos_token_id() const;

 private:
  struct Loaded;
  std::shared_ptr<Loaded> loaded();
  std::string run_onnx(const Loaded& model, const img::Image& image, const std::string& task_prompt,
                       int max_tokens, const img::Interrupt& interrupt);

  std::string name_;
  std::string path_;
  std::string processor_path_;
  mutable std::mutex mutex_;  // guards loaded_; held across a whole load
  std::shared_ptr<Loaded> loaded_;
};

}  // namespace corvane
