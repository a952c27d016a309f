/*
 * Captions images with Florence-2's four ONNX graphs and turns an image file into a record.
 * loaded() builds a shared Loaded bundle once, under the mutex: the sessions, the tokenizer, the
 * preprocessing settings and the decoder's input and output names. The bundle is published only
 * after every part succeeded, and each caller keeps its own shared_ptr to it. caption resizes to
 * the quality's size and calls run_onnx, which runs the chain: prompt tokens, normalised pixels,
 * vision encoder, token embeddings, joint encoder, then greedy decoding that feeds the key/value
 * cache back each step. process_image adds tags, file times and the resolution around the caption.
 */
#include "corvane/models/adapters/florence2_vision.h"

#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/models/adapters/image_tags.h"
#include "corvane/models/ort_env.h"
#include "corvane/models/tokenizer.h"
#include "corvane/utils/image_io.h"
#include "corvane/utils/timestamps.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const log::Logger& logger() {
  // Function-local static, so the logger is created on first use and shared by all threads.
  static const log::Logger instance = log::get_logger("corvane.models.adapters.florence2_vision");
  return instance;
}

// The decoder's start token, and the cache geometry every Florence-2 base graph shares.
constexpr std::int64_t kDecoderStartToken = 2;
constexpr std::int64_t kCacheHeads = 12;
constexpr std::int64_t kCacheHeadSize = 64;

// Maps a task tag to the instruction text actually tokenized; run_onnx uses any other prompt text
// verbatim.
const std::map<std::string, std::string>& task_prompts() {
  static const std::map<std::string, std::string> prompts = {
      {"<CAPTION>", "What does the image describe?"},
      {"<DETAILED_CAPTION>", "Describe in detail what is shown in the image."},
      {"<MORE_DETAILED_CAPTION>", "Describe with a paragraph what is shown in the image."},
  };
  return prompts;
}

std::vector<std::string> input_names(const Ort::Session& session) {
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i)
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  return names;
}

std::vector<std::string> output_names(const Ort::Session& session) {
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  return names;
}

std::vector<float> float_triple(const nlohmann::json& config, const char* key) {
  // at throws on a missing key and get<float> throws on a non-number; loaded() rewraps both as a
  // load failure.
  const nlohmann::json& v = config.at(key);
  if (!v.is_array() || v.size() != 3)
    throw std::runtime_error(std::string("'") + key + "' is not a list of three numbers");
  return {v[0].get<float>(), v[1].get<float>(), v[2].get<float>()};
}

std::vector<std::int64_t> shape_of(const Ort::Value& value) {
  return value.GetTensorTypeAndShapeInfo().GetShape();
}

// Removes every "<...>" tag left in a decoded caption.
std::string strip_tags(const std::string& text) {
  // Compiled once on first use and shared. PCRE2_MATCH_INVALID_UTF lets decoded text containing
  // invalid UTF-8 be searched without an error.
  static pcre2_code* const pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("<[^>]+>"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  }();
  // Removing tags never lengthens the text, so the text's size plus one byte for the terminating
  // zero is normally enough for the output.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  int rc = pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(""), 0, reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                            &length);
  // With PCRE2_SUBSTITUTE_OVERFLOW_LENGTH the first call reports the size it needs in length
  // instead of just failing, and the second call retries with exactly that buffer.
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(length, '\0');
    rc = pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                          PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  }
  // Any other matching error returns the caption as it was decoded.
  if (rc < 0) return text;
  // length now excludes the terminating zero; for example "a<b>c" leaves "ac" with length 2.
  out.resize(length);
  return out;
}

std::string trim(std::string text) {
  return common::strip(text);
}

// Per thread, so concurrent captions do not overwrite each other's ids. run_onnx clears and
// refills it, and last_generated_ids returns the calling thread's copy.
thread_local std::vector<std::int64_t> generated_ids;

}  // namespace

// Everything one successful load produces. It is not changed after publication, so run_onnx reads
// it without taking the mutex. The sessions are keyed by the keys of onnx_files().
struct Florence2Vision::Loaded {
  std::map<std::string, Ort::Session> sessions;
  std::optional<Tokenizer> tokenizer;
  std::int64_t eos_token_id = 2;
  int height = 0;
  int width = 0;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
  float rescale = 1;
  std::vector<std::string> decoder_inputs;
  std::vector<std::string> decoder_outputs;
};

const std::vector<std::pair<std::string, std::string>>& Florence2Vision::onnx_files() {
  // The loop in loaded() opens these in this order and stops at the first missing file.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"embed_tokens", "embed_tokens_int8.onnx"},
      {"vision_encoder", "vision_encoder_int8.onnx"},
      {"encoder_model", "encoder_model_int8.onnx"},
      {"decoder_model_merged", "decoder_model_merged_int8.onnx"},
  };
  return files;
}

Florence2Vision::Florence2Vision(const nlohmann::json& info, bool lazy_load)
    : name_(model_entry_text(info, "name")), path_(model_entry_text(info, "path")) {
  // A processor_path that is absent, or is not a string, falls back to path_.
  processor_path_ = info.contains("processor_path") && info.at("processor_path").is_string()
                        ? info.at("processor_path").get<std::string>()
                        : path_;
  logger().info("Florence2Vision init: " + name_ + " (lazy_load=" + (lazy_load ? "True" : "False") + ")");
  if (!lazy_load) load_model();
}

Florence2Vision::~Florence2Vision() = default;

// The text is trimmed and lower-cased first, so " HIGH " selects the high row. Anything else,
// including an empty string, gets 448 by 448, 120 tokens and color_k 3.
QualitySettings Florence2Vision::quality_settings(const std::string& quality) {
  std::string key = trim(quality);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key == "low") return {"<CAPTION>", 224, 224, 80, 2};
  if (key == "high") return {"<MORE_DETAILED_CAPTION>", img::kLargestResample, img::kLargestResample, 256, 5};
  return {"<DETAILED_CAPTION>", 448, 448, 120, 3};
}

void Florence2Vision::load_model() {
  // The Loaded bundle is discarded here; only its publication matters.
  loaded();
}

bool Florence2Vision::is_loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_ != nullptr;
}

std::int64_t Florence2Vision::eos_token_id() const {
  std::lock_guard lock(mutex_);
  // Before loading this returns 2, the same default that Loaded uses.
  return loaded_ ? loaded_->eos_token_id : 2;
}

const std::vector<std::int64_t>& Florence2Vision::last_generated_ids() {
  return generated_ids;
}

std::shared_ptr<Florence2Vision::Loaded> Florence2Vision::loaded() {
  // The lock is held for the whole load, so concurrent first callers wait and then return the
  // published bundle.
  std::lock_guard lock(mutex_);
  if (loaded_) return loaded_;
  ::setenv("ORT_LOGGING_LEVEL", "3", 0);
  logger().info("Loading Florence-2 ONNX from: " + path_);
  // The bundle is filled in a local object and assigned to loaded_ only at the end, so a throw
  // leaves loaded_ null and the next call retries the whole load.
  auto model = std::make_shared<Loaded>();
  std::vector<std::string> vision_providers;
  try {
    const fs::path folder =
        fs::is_directory(fs::path(path_) / "onnx") ? fs::path(path_) / "onnx" : fs::path(path_);
    for (const auto& [key, file] : onnx_files()) {
      const fs::path graph = folder / file;
      if (!fs::exists(graph)) {
        throw ServiceError("Missing ONNX file: " + graph.string() +
                           "\nRe-run snapshot_download with allow_patterns, or verify that int8 files are "
                           "present in onnx/.");
      }
      logger().debug("  Loading " + file + " ...");
      std::vector<std::string> providers;
      // open_session fills providers; only the vision encoder's list is kept for the ready
      // message.
      model->sessions.emplace(key, open_session(graph.string(), providers));
      if (key == "vision_encoder") vision_providers = providers;
    }
    model->tokenizer.emplace(Tokenizer::from_file(fs::path(path_) / "tokenizer.json"));
    const std::optional<std::int64_t> eos = model->tokenizer->token_to_id("</s>");
    // A missing "</s>" or an id of 0 falls back to 2.
    model->eos_token_id = eos && *eos != 0 ? *eos : 2;

    std::ifstream in(fs::path(processor_path_) / "preprocessor_config.json");
    if (!in)
      throw std::runtime_error("cannot read " +
                               (fs::path(processor_path_) / "preprocessor_config.json").string());
    const nlohmann::json config = nlohmann::json::parse(in);
    model->height = config.at("size").at("height").get<int>();
    model->width = config.at("size").at("width").get<int>();
    // Zero or negative sizes are refused here because run_onnx multiplies width and height to size
    // the pixel buffer.
    if (model->height < 1 || model->width < 1)
      throw std::runtime_error("the preprocessor size is not positive");
    const auto mean = float_triple(config, "image_mean");
    const auto deviation = float_triple(config, "image_std");
    std::copy(mean.begin(), mean.end(), model->mean.begin());
    std::copy(deviation.begin(), deviation.end(), model->std.begin());
    model->rescale = config.at("rescale_factor").get<float>();

    const Ort::Session& decoder = model->sessions.at("decoder_model_merged");
    // The names are read once here so that every decoding step can bind inputs and outputs by
    // name. run_onnx treats output 0 as the logits.
    model->decoder_inputs = input_names(decoder);
    model->decoder_outputs = output_names(decoder);
    if (model->decoder_outputs.empty()) throw std::runtime_error("the decoder graph has no output");
  } catch (const std::exception& e) {
    throw ServiceError("Failed to load Florence-2 from " + path_ + ": " + e.what());
  }
  logger().info("Florence-2 ready \u2014 providers: " + log::quoted_list(vision_providers));
  loaded_ = std::move(model);
  return loaded_;
}

std::string Florence2Vision::caption(const std::string& image_path, const std::string& quality) {
  // Loading first makes a load failure surface before any image work starts.
  loaded();
  const QualitySettings row = quality_settings(quality);
  const img::ImageInfo info = img::probe_image(image_path, row.width, row.height);
  // The share object stays alive across both the decode and the captioning below.
  const img::DecodeShare share(img::working_bytes(info));
  return caption(img::decode_image(image_path, &info), quality);
}

std::string Florence2Vision::caption(const img::Image& image, const std::string& quality,
                                     const img::Interrupt& interrupt) {
  // Keeping this shared_ptr keeps the bundle alive for the whole run.
  const std::shared_ptr<Loaded> model = loaded();
  const QualitySettings row = quality_settings(quality);
  // The quality's size first (detail is lost there), then the processor's size inside the run. The
  // channels are resampled apart, so the image is resized as it is and only the small result made
  // RGB: no full-size copy.
  const img::Image prepared =
      img::to_rgb(img::resize(image, row.width, row.height, img::Filter::Lanczos, interrupt));
  if (interrupt) interrupt();
  return run_onnx(*model, prepared, row.task_prompt, row.max_tokens, interrupt);
}

std::string Florence2Vision::run_onnx(const Loaded& model, const img::Image& image,
                                      const std::string& task_prompt, int max_tokens,
                                      const img::Interrupt& interrupt) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::RunOptions run_options{nullptr};
  // Run is not a const method, while the sessions are reached through the const bundle.
  auto& embed = const_cast<Ort::Session&>(model.sessions.at("embed_tokens"));
  auto& vision = const_cast<Ort::Session&>(model.sessions.at("vision_encoder"));
  auto& encoder = const_cast<Ort::Session&>(model.sessions.at("encoder_model"));
  auto& decoder = const_cast<Ort::Session&>(model.sessions.at("decoder_model_merged"));
  // Each of these three graphs is read through its first output only.
  const auto first_output = [](Ort::Session& session) {
    return std::string(session.GetOutputNameAllocated(0, Ort::AllocatorWithDefaultOptions()).get());
  };
  const std::string embed_out = first_output(embed);
  const std::string vision_out = first_output(vision);
  const std::string encoder_out = first_output(encoder);

  // Prompt tokens.
  const auto found = task_prompts().find(task_prompt);
  const std::string instruction = found != task_prompts().end() ? found->second : task_prompt;
  // Encoded with special tokens, and its attention mask is reused in the encoder mask.
  const Encoding encoding = model.tokenizer->encode(instruction, true);
  std::vector<std::int64_t> ids = encoding.ids;
  std::vector<std::int64_t> prompt_mask = encoding.attention_mask;
  const std::int64_t length = static_cast<std::int64_t>(ids.size());

  // Pixels: the processor's size, rescaled and normalised per channel, channels first.
  const img::Image sized = img::resize(img::to_rgb(image), model.width, model.height, img::Filter::Bicubic);
  const std::size_t plane = static_cast<std::size_t>(model.width) * model.height;
  std::vector<float> pixels(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Converts interleaved RGB to channel planes. For example, with rescale 1/255, mean 0.5 and
      // std 0.5, a value of 255 becomes (1 - 0.5) / 0.5 = 1.
      pixels[c * plane + i] = (sized.pixels[i * 3 + c] * model.rescale - model.mean[c]) / model.std[c];
    }
  }
  const std::array<std::int64_t, 4> pixel_shape{1, 3, model.height, model.width};
  // The tensor wraps pixels without copying, so the vector must outlive every run that reads it.
  Ort::Value pixel_values = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(),
                                                            pixel_shape.data(), pixel_shape.size());

  // Runs a graph with one named input and fetches one named output.
  const auto run_one = [&](Ort::Session& session, const char* input, Ort::Value& value,
                           const std::string& output) {
    const char* out_name = output.c_str();
    auto results = session.Run(run_options, &input, &value, 1, &out_name, 1);
    return std::move(results.at(0));
  };

  Ort::Value features = run_one(vision, "pixel_values", pixel_values, vision_out);
  const auto feature_shape = shape_of(features);
  if (feature_shape.size() != 3 || feature_shape[0] != 1)
    throw ServiceError("The vision encoder's output is not [1, N, D]");
  const std::int64_t n = feature_shape[1];
  const std::int64_t width = feature_shape[2];

  const std::array<std::int64_t, 2> ids_shape{1, length};
  Ort::Value ids_value =
      Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), ids_shape.data(), 2);
  Ort::Value prompt = run_one(embed, "input_ids", ids_value, embed_out);
  const auto prompt_shape = shape_of(prompt);
  // The prompt embeddings must have the same width D as the image features, or they could not be
  // joined below.
  if (prompt_shape.size() != 3 || prompt_shape[1] != length || prompt_shape[2] != width) {
    throw ServiceError("The token embeddings do not match the image features' width");
  }

  // Encoder input: image tokens, then prompt tokens.
  const std::int64_t total = n + length;
  // With N image tokens and L prompt tokens, rows 0 to N-1 hold the image features and rows N to
  // N+L-1 the prompt. The mask is 1 for each image token, followed by the prompt's own mask.
  std::vector<float> joined(static_cast<std::size_t>(total * width));
  std::copy_n(features.GetTensorData<float>(), n * width, joined.begin());
  std::copy_n(prompt.GetTensorData<float>(), length * width, joined.begin() + n * width);
  std::vector<std::int64_t> mask(static_cast<std::size_t>(n), 1);
  mask.insert(mask.end(), prompt_mask.begin(), prompt_mask.end());
  const std::array<std::int64_t, 3> joined_shape{1, total, width};
  const std::array<std::int64_t, 2> mask_shape{1, total};
  std::array<Ort::Value, 2> encoder_inputs{
      Ort::Value::CreateTensor<float>(memory, joined.data(), joined.size(), joined_shape.data(), 3),
      Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), mask_shape.data(), 2)};
  const std::array<const char*, 2> encoder_input_names{"inputs_embeds", "attention_mask"};
  const char* encoder_out_name = encoder_out.c_str();
  auto encoder_results =
      encoder.Run(run_options, encoder_input_names.data(), encoder_inputs.data(), 2, &encoder_out_name, 1);
  Ort::Value& states = encoder_results.at(0);
  const auto states_shape = shape_of(states);
  if (states_shape.size() != 3) throw ServiceError("The encoder's output is not [1, S, D]");
  // S is the encoder sequence length; it sizes the encoder halves of the cache.
  const std::int64_t s = states_shape[1];

  // The cache map owns every cache tensor; the decoder sees them bound by reference.
  std::map<std::string, Ort::Value> cache;
  bool has_cache_branch = false;
  for (const std::string& name : model.decoder_inputs) {
    if (name == "use_cache_branch") has_cache_branch = true;
    if (name.find("past_key_values") == std::string::npos) continue;
    const std::array<std::int64_t, 4> shape{
        1, kCacheHeads, name.find(".encoder.") != std::string::npos ? s : 0, kCacheHeadSize};
    Ort::Value zeros = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
    const std::size_t count = static_cast<std::size_t>(shape[2] * kCacheHeads * kCacheHeadSize);
    std::fill_n(zeros.GetTensorMutableData<float>(), count, 0.0f);
    cache.insert_or_assign(name, std::move(zeros));
  }

  std::int64_t current = kDecoderStartToken;
  std::vector<std::int64_t>& generated = generated_ids;
  generated.clear();
  for (int step = 0; step < max_tokens; ++step) {
    if (interrupt) interrupt();
    // Step 0 runs without the cache branch; later steps reuse the cache that step 0 produced.
    bool use_cache = step > 0;
    std::array<std::int64_t, 2> token_shape{1, 1};
    // The tensor wraps current, which is updated at the end of each step.
    Ort::Value token = Ort::Value::CreateTensor<std::int64_t>(memory, &current, 1, token_shape.data(), 2);
    Ort::Value token_embedding = run_one(embed, "input_ids", token, embed_out);

    // A new binding each step, because the cache tensors bound by reference are replaced after
    // each run.
    Ort::IoBinding binding(decoder);
    const std::array<std::int64_t, 1> flag_shape{1};
    Ort::Value flag = Ort::Value::CreateTensor<bool>(memory, &use_cache, 1, flag_shape.data(), 1);
    Ort::Value encoder_mask =
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), mask_shape.data(), 2);
    binding.BindInput("inputs_embeds", token_embedding);
    binding.BindInput("encoder_hidden_states", states);
    binding.BindInput("encoder_attention_mask", encoder_mask);
    for (auto& [name, value] : cache) binding.BindInput(name.c_str(), value);
    if (has_cache_branch) binding.BindInput("use_cache_branch", flag);
    // The outputs are bound to CPU memory, so ONNX Runtime allocates them and GetOutputValues
    // hands them back.
    for (const std::string& name : model.decoder_outputs) binding.BindOutput(name.c_str(), memory);
    decoder.Run(run_options, binding);
    std::vector<Ort::Value> outputs = binding.GetOutputValues();

    const auto logits_shape = shape_of(outputs.at(0));
    if (logits_shape.size() != 3 || logits_shape[2] < 1)
      throw ServiceError("The decoder's logits are not [1, L, V]");
    const std::int64_t vocabulary = logits_shape[2];
    // Takes the logits row of the last position; with shape [1, 1, V] the offset is 0. The arg-max
    // gives greedy decoding.
    const float* last = outputs[0].GetTensorData<float>() + (logits_shape[1] - 1) * vocabulary;
    const std::int64_t next = std::max_element(last, last + vocabulary) - last;
    generated.push_back(next);
    // The end token is stored before stopping; the decode below skips special tokens.
    if (next == model.eos_token_id) break;
    current = next;

    for (std::size_t i = 1; i < outputs.size() && i < model.decoder_outputs.size(); ++i) {
      std::string name = model.decoder_outputs[i];
      const std::size_t at = name.find("present.");
      // Here 8 is the length of "present.", so "present.0.decoder.key" becomes
      // "past_key_values.0.decoder.key". Output i pairs with decoder_outputs[i].
      if (at != std::string::npos) name.replace(at, 8, "past_key_values.");
      // The encoder entries keep their step-0 values; only the decoder's self-attention cache
      // grows.
      if (step > 0 && name.find(".encoder.") != std::string::npos) continue;
      cache.insert_or_assign(name, std::move(outputs[i]));
    }
  }
  // Special tokens are skipped in decoding, any leftover <tag> is removed, then the text is
  // trimmed.
  return trim(strip_tags(model.tokenizer->decode(generated, true)));
}

Record Florence2Vision::process_image(const std::string& image_path, const std::string& quality,
                                      const img::Interrupt& interrupt, const img::ImageInfo* probed) {
  // Called outside the try, so a load failure passes up as it is rather than as "Error processing
  // image".
  loaded();
  const fs::path path(image_path);
  const std::string name = path.filename().string();
  const QualitySettings row = quality_settings(quality);
  Record record;
  try {
    const img::ImageInfo header = probed != nullptr ? *probed : img::probe_image(path, row.width, row.height);
    const img::DecodeShare share(img::working_bytes(header));
    const img::Image image = img::decode_image(path, &header, interrupt);
    if (interrupt) interrupt();
    const std::string caption_text = caption(image, quality, interrupt);
    if (interrupt) interrupt();
    logger().debug("Tagging " + image_path);
    const std::string tags =
        auto_tags(image, image.width, image.height, image_path, name, row.color_k, interrupt);
    if (interrupt) interrupt();
    struct stat info {};
    // The stat supplies the modification time; a vanished file fails the whole record.
    if (::stat(path.c_str(), &info) != 0) throw ServiceError("File not found: " + image_path);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    record["type"] = "file";
    record["name"] = name;
    record["fullPath"] = image_path;
    record["resolution"] = std::to_string(image.width) + "x" + std::to_string(image.height);
    // The tags text is appended directly to the caption.
    record["summary"] = caption_text + tags;
    record["modifiedAt"] = iso_local(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    // Splits the nanoseconds into seconds and a remainder; for example 1,500,000,000 ns gives 1 s
    // and 500,000,000 ns.
    record["lastMonitored"] = iso_local(now_ns / 1000000000, now_ns % 1000000000);
  } catch (const CancelledError&) {
    // Cancellation passes through unchanged, so it is neither logged nor wrapped.
    throw;
  } catch (const std::exception& e) {
    logger().error("process_image failed for " + image_path + ": " + e.what());
    throw ServiceError(std::string("Error processing image: ") + e.what());
  }
  return record;
}

}  // namespace corvane
