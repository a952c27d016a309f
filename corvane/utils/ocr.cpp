#include "corvane/utils/ocr.h"

#include "common/process.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxTextBytes = 16u << 20;
constexpr std::size_t kMaxErrorChars = 500;

// The engine's own explanation: its standard error, trimmed and bounded.
std::string engine_message(const common::RunResult& run) {
  std::string text = common::strip(common::drop_invalid_utf8(run.err));
  if (common::cp_length(text) > kMaxErrorChars) text = common::cp_prefix(text, kMaxErrorChars) + "...";
  return text.empty() ? "" : ": " + text;
}

}  // namespace

std::optional<std::filesystem::path> find_tesseract() {
  return common::find_executable("tesseract");
}

bool is_tesseract_available() {
  return find_tesseract().has_value();
}

std::string encode_ppm(const RgbImage& image) {
  std::string ppm = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  ppm.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return ppm;
}

std::string recognize_text(const std::filesystem::path& engine, const RgbImage& image) {
  const std::string ppm = encode_ppm(image);
  common::RunOptions options;
  options.input = ppm;
  options.max_output_bytes = kMaxTextBytes;
  // "stdin" and "stdout" name the engine's standard streams as its image and text output.
  const common::RunResult run = common::run_process({engine.string(), "stdin", "stdout"}, options);
  if (!run.started) throw ServiceError("cannot start tesseract: " + run.error);
  if (run.status.signal != 0) {
    throw ServiceError("tesseract was ended by signal " + std::to_string(run.status.signal) +
                       engine_message(run));
  }
  if (run.status.code != 0) {
    throw ServiceError("tesseract failed with exit status " + std::to_string(run.status.code) +
                       engine_message(run));
  }
  if (run.out_truncated) throw ServiceError("tesseract wrote more than 16 MiB of text for one page");
  return common::drop_invalid_utf8(run.out);
}

}  // namespace corvane
