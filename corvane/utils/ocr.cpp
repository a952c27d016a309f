#include "corvane/utils/ocr.h"

#include <atomic>

#include "common/process.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxTextBytes = 16u << 20;
constexpr std::size_t kMaxErrorChars = 500;
constexpr const char* kStoppedText = "tesseract was stopped: the request was cancelled";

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

namespace {

// Milliseconds; 0 means the built-in limit.
std::atomic<std::int64_t> page_time_limit_override_ms{0};

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::chrono::milliseconds ocr_page_time_limit() {
  const std::int64_t ms = page_time_limit_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kOcrPageTimeLimit);
}

void set_ocr_page_time_limit_for_tests(std::chrono::milliseconds limit) {
  page_time_limit_override_ms.store(limit.count() > 0 ? limit.count() : 0);
}

std::string recognize_text(const std::filesystem::path& engine, const RgbImage& image,
                           const std::function<bool()>& stop) {
  // A cancelled request starts no engine.
  if (stop && stop()) throw ServiceError(kStoppedText);
  const std::string ppm = encode_ppm(image);
  common::RunOptions options;
  options.input = ppm;
  options.max_output_bytes = kMaxTextBytes;
  const std::chrono::milliseconds limit = ocr_page_time_limit();
  options.timeout = limit;
  options.cancelled = stop;
  // One engine thread per run: the pages of a batch already run in parallel, and the engine's own
  // busy-waiting threads multiply its time many times over on a loaded machine.
  options.extra_env = {"OMP_THREAD_LIMIT=1"};
  // Whatever the engine starts is killed with it, and nothing of it outlives the call.
  options.own_process_group = true;
  // "stdin" and "stdout" name the engine's standard streams as its image and text output.
  const common::RunResult run = common::run_process({engine.string(), "stdin", "stdout"}, options);
  if (!run.started) throw ServiceError("cannot start tesseract: " + run.error);
  if (run.timed_out) throw ServiceError("tesseract did not finish within " + limit_text(limit));
  if (run.cancelled) throw ServiceError(kStoppedText);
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
