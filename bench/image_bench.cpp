// Images: captioning through the vision adapter against bare ONNX Runtime running the same four
// graphs for the same steps, on the Florence-2-base-shaped set (`bench_vision_model` target); and
// decoding plus resizing a 24-megapixel JPEG against ImageMagick's `convert` doing the same.
// Each pair runs in turn within one iteration, so both see the same machine load.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "common/process.h"
#include "corvane/models/adapters/florence2_vision.h"
#include "corvane/models/ort_env.h"
#include "corvane/utils/image_io.h"
#include "corvane/utils/image_ops.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The Florence-2-base-shaped graph set; the caption benchmark checks for its int8 merged decoder
// before running.
const fs::path kModel = fs::path(MF_FIXTURE_DIR) / "bench" / "florence-base";
constexpr int kSteps = 120;  // the "medium" token budget; the bench decoder never ends early

// Wall-clock seconds on the steady clock since `t`; each side of a pair adds its own span to its
// total.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The same runs as a caption, fed with ready tensors: one vision, embedding and encoder run, then per
// step one embedding and one decoder run with the cache bound by reference.
struct BareCaption {
  // Keyed by the names that `Florence2Vision::onnx_files()` gives; `run()` looks up
  // "vision_encoder", "embed_tokens", "encoder_model" and "decoder_model_merged" with `at()`,
  // which throws if a key is absent.
  std::map<std::string, Ort::Session> sessions;

  // One session per graph file the adapter lists, so the bare run loads the same graphs the
  // adapter does.
  BareCaption() {
    for (const auto& [key, file] : corvane::Florence2Vision::onnx_files()) {
      std::vector<std::string> providers;
      sessions.emplace(key, corvane::open_session((kModel / "onnx" / file).string(), providers));
    }
  }

  // Runs session `key` with one named input and one named output, and moves out the single result.
  Ort::Value one(const std::string& key, const char* input, Ort::Value& value, const char* output) {
    return std::move(sessions.at(key).Run(Ort::RunOptions{nullptr}, &input, &value, 1, &output, 1).at(0));
  }

  // The timed bare caption; building the input tensors and the cache is inside the time, but no
  // image decode is.
  void run() {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::AllocatorWithDefaultOptions allocator;
    // A fixed three-channel 768 x 768 tensor filled with 0.1.
    std::vector<float> pixels(3 * 768 * 768, 0.1f);
    const std::array<std::int64_t, 4> pixel_shape{1, 3, 768, 768};
    Ort::Value pixel_value =
        Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), pixel_shape.data(), 4);
    Ort::Value features = one("vision_encoder", "pixel_values", pixel_value, "image_features");
    std::vector<std::int64_t> ids(12, 100);
    const std::array<std::int64_t, 2> ids_shape{1, 12};
    Ort::Value id_value =
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), ids_shape.data(), 2);
    Ort::Value prompt = one("embed_tokens", "input_ids", id_value, "inputs_embeds");
    // The encoder's sequence: 577 image-feature rows plus 12 prompt rows, 589 in all; the mask and
    // the encoder-side cache use this length.
    const std::int64_t s = 577 + 12;
    std::vector<float> joined(static_cast<std::size_t>(s) * 768);
    // Features first, then the prompt embeddings, so the copies expect exactly 577 x 768 and 12 x
    // 768 floats from the two runs.
    std::copy_n(features.GetTensorData<float>(), 577 * 768, joined.begin());
    std::copy_n(prompt.GetTensorData<float>(), 12 * 768, joined.begin() + 577 * 768);
    std::vector<std::int64_t> mask(static_cast<std::size_t>(s), 1);
    const std::array<std::int64_t, 3> joined_shape{1, s, 768};
    const std::array<std::int64_t, 2> mask_shape{1, s};
    std::array<Ort::Value, 2> encoder_in{
        Ort::Value::CreateTensor<float>(memory, joined.data(), joined.size(), joined_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), mask_shape.data(), 2)};
    const std::array<const char*, 2> encoder_names{"inputs_embeds", "attention_mask"};
    const char* states_name = "last_hidden_state";
    auto states =
        sessions.at("encoder_model")
            .Run(Ort::RunOptions{nullptr}, encoder_names.data(), encoder_in.data(), 2, &states_name, 1);

    Ort::Session& decoder = sessions.at("decoder_model_merged");
    std::vector<std::string> outputs;
    std::map<std::string, Ort::Value> cache;
    // Each `past_key_values` input starts as zeros shaped {1, 12, L, 64}, where L is `s` for the
    // encoder entries and 0 for the decoder's own, so step 0 has no self-attention history.
    for (std::size_t i = 0; i < decoder.GetInputCount(); ++i) {
      const std::string name = decoder.GetInputNameAllocated(i, allocator).get();
      if (name.find("past_key_values") == std::string::npos) continue;
      const std::array<std::int64_t, 4> shape{1, 12, name.find(".encoder.") != std::string::npos ? s : 0, 64};
      Ort::Value zeros = Ort::Value::CreateTensor<float>(allocator, shape.data(), 4);
      // The count is L x 12 x 64: 589 x 768 = 452,352 floats for an encoder entry, none for a
      // decoder entry.
      std::fill_n(zeros.GetTensorMutableData<float>(), shape[2] * 12 * 64, 0.0f);
      cache.insert_or_assign(name, std::move(zeros));
    }
    // Output names in the decoder's order; `results[i]` below pairs with `outputs[i]`.
    for (std::size_t i = 0; i < decoder.GetOutputCount(); ++i)
      outputs.emplace_back(decoder.GetOutputNameAllocated(i, allocator).get());
    std::int64_t token = 2;
    for (int step = 0; step < kSteps; ++step) {
      // False on step 0, true afterwards; the flag tensor wraps this variable's address, so it
      // must outlive the run.
      bool use_cache = step > 0;
      const std::array<std::int64_t, 2> one_shape{1, 1};
      const std::array<std::int64_t, 1> flag_shape{1};
      Ort::Value token_value = Ort::Value::CreateTensor<std::int64_t>(memory, &token, 1, one_shape.data(), 2);
      Ort::Value embedded = one("embed_tokens", "input_ids", token_value, "inputs_embeds");
      Ort::Value flag = Ort::Value::CreateTensor<bool>(memory, &use_cache, 1, flag_shape.data(), 1);
      Ort::Value mask_value =
          Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), mask_shape.data(), 2);
      // A fresh binding each step, because the cache map's values are replaced after every run.
      Ort::IoBinding binding(decoder);
      binding.BindInput("inputs_embeds", embedded);
      binding.BindInput("encoder_hidden_states", states[0]);
      binding.BindInput("encoder_attention_mask", mask_value);
      binding.BindInput("use_cache_branch", flag);
      for (auto& [name, value] : cache) binding.BindInput(name.c_str(), value);
      for (const auto& name : outputs) binding.BindOutput(name.c_str(), memory);
      decoder.Run(Ort::RunOptions{nullptr}, binding);
      auto results = binding.GetOutputValues();
      // `results[0]` is read as logits over the vocabulary (shape[2]); with one input position the
      // greedy choice is the argmax of that single row.
      const float* logits = results[0].GetTensorData<float>();
      const auto vocabulary = results[0].GetTensorTypeAndShapeInfo().GetShape()[2];
      token = std::max_element(logits, logits + vocabulary) - logits;
      // Present outputs become next step's past inputs by swapping their first 8 characters:
      // "present.0.decoder.key" becomes "past_key_values.0.decoder.key". Encoder entries are taken
      // only from step 0, so those values stay for every later step.
      for (std::size_t i = 1; i < results.size(); ++i) {
        std::string name = outputs[i];
        name.replace(0, 8, "past_key_values.");
        if (step > 0 && name.find(".encoder.") != std::string::npos) continue;
        cache.insert_or_assign(name, std::move(results[i]));
      }
    }
  }
};

// Each iteration captions the same JPEG through the adapter and then does the bare run;
// `adapter_to_bare` above 1 means the adapter took longer, and it is 0 when no bare time was
// measured.
void BM_CaptionVsBareRuntime(benchmark::State& state) {
  if (!fs::exists(kModel / "onnx" / "decoder_model_merged_int8.onnx")) {
    state.SkipWithError("build the bench_vision_model target first");
    return;
  }
  corvane::Florence2Vision adapter({{"name", "florence-base"}, {"path", kModel.string()}}, false);
  BareCaption bare;
  const fs::path image = fs::path(MF_FIXTURE_DIR) / "images" / "red.jpg";
  double adapter_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(adapter.caption(image.string(), "medium"));
    adapter_s += seconds_since(t);
    t = Clock::now();
    bare.run();
    bare_s += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["adapter_s"] = adapter_s / n;
  state.counters["bare_s"] = bare_s / n;
  state.counters["adapter_to_bare"] = bare_s > 0 ? adapter_s / bare_s : 0;
  // The length of the adapter's last generated sequence, which shows whether the caption really
  // ran all the steps.
  state.counters["tokens"] = static_cast<double>(corvane::Florence2Vision::last_generated_ids().size());
}
BENCHMARK(BM_CaptionVsBareRuntime)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// A 6000 x 4000 noisy JPEG, made once with `convert`.
std::optional<fs::path> big_jpeg(benchmark::State& state) {
  // Generated once into the fixture folder from a plasma fractal at quality 90, then reused by
  // later runs.
  const fs::path path = fs::path(MF_FIXTURE_DIR) / "bench" / "photo-24mp.jpg";
  const auto convert = common::find_executable("convert");
  if (!convert) {
    state.SkipWithError("ImageMagick's convert is not installed");
    return std::nullopt;
  }
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    common::run_process(
        {convert->string(), "-size", "6000x4000", "plasma:", "-quality", "90", path.string()});
  }
  return path;
}

// Our decode plus Lanczos resize against `convert`, whose time also includes starting the process
// and writing the PPM file.
void BM_JpegDecodeResizeVsConvert(benchmark::State& state) {
  const auto jpeg = big_jpeg(state);
  if (!jpeg) return;
  // Overwritten on each iteration and removed once the loop ends.
  const fs::path out = fs::temp_directory_path() / "marrowfind-bench-resize.ppm";
  // Present here, since `big_jpeg` returns nothing when `convert` cannot be found.
  const auto convert = common::find_executable("convert");
  double ours_s = 0, convert_s = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    const corvane::img::Image image = corvane::img::decode_image(*jpeg);
    benchmark::DoNotOptimize(corvane::img::resize(image, 448, 448, corvane::img::Filter::Lanczos));
    ours_s += seconds_since(t);
    t = Clock::now();
    // The `!` in "448x448!" makes ImageMagick ignore the aspect ratio, giving the same exact 448 x
    // 448 output our resize produces.
    common::run_process(
        {convert->string(), jpeg->string(), "-filter", "Lanczos", "-resize", "448x448!", out.string()});
    convert_s += seconds_since(t);
  }
  // The error-code form, so a missing output file does not throw.
  std::error_code ignored;
  fs::remove(out, ignored);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours_s / n;
  state.counters["convert_s"] = convert_s / n;
  state.counters["ours_to_convert"] = convert_s > 0 ? ours_s / convert_s : 0;
}
BENCHMARK(BM_JpegDecodeResizeVsConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
