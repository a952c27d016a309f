#include "corvane/models/ort_env.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane/config/logging.h"

namespace corvane {
namespace {

constexpr const char* kCuda = "CUDAExecutionProvider";
constexpr const char* kCpu = "CPUExecutionProvider";

void ORT_API_CALL log_from_ort(void* /*param*/, OrtLoggingLevel severity, const char* category,
                               const char* /*logid*/, const char* code_location, const char* message) {
  static const log::Logger logger = log::get_library_logger("onnxruntime");
  const std::string text = std::string("[") + (category ? category : "") + "] " + (message ? message : "") +
                           (code_location && *code_location ? std::string(" (") + code_location + ")" : "");
  if (severity >= ORT_LOGGING_LEVEL_FATAL) {
    logger.critical(text);
  } else if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    logger.error(text);
  } else {
    logger.warning(text);
  }
}

// While it lives, TMPDIR names a new folder inside the temporary folder; the destructor restores
// TMPDIR and removes the folder with what was written into it.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    const char* inherited = ::getenv("TMPDIR");
    had_value_ = inherited != nullptr;
    if (had_value_) saved_ = inherited;
    folder_ = (saved_.empty() ? std::string("/tmp") : saved_) + "/corvane-ort-XXXXXX";
    made_ = ::mkdtemp(folder_.data()) != nullptr;
    if (made_) ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  ~PrivateTempFolder() {
    if (!made_) return;
    if (had_value_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code failed;
    std::filesystem::remove_all(folder_, failed);
    if (failed) {
      log::get_logger("corvane.config.onnx_config")
          .warning("Cannot remove the folder " + folder_ + ": " + failed.message());
    }
  }
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

 private:
  bool had_value_ = false;
  bool made_ = false;
  std::string saved_;
  std::string folder_;
};

// ONNX Runtime's event reporting writes a debug log and a session file into the temporary folder
// when the environment is created, and never removes them: they go to a private folder that is
// removed as soon as the environment exists (nothing is written there later). TMPDIR changes only
// for that moment, which comes before the service starts any thread of its own.
Ort::Env* create_env() {
  const PrivateTempFolder temp;
  return new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "corvane", log_from_ort, nullptr);
}

}  // namespace

Ort::Env& ort_env() {
  static Ort::Env* env = create_env();
  return *env;
}

int default_intra_threads(unsigned logical_processors) {
  return logical_processors == 0 ? 4 : static_cast<int>(logical_processors);
}

Ort::SessionOptions make_session_options(std::optional<int> intra_threads, std::optional<int> inter_threads,
                                         bool allow_spinning) {
  ort_env();  // the environment exists before any session option does
  const int intra = intra_threads.value_or(default_intra_threads(std::thread::hardware_concurrency()));
  const int inter = inter_threads.value_or(2);
  const char* spinning = allow_spinning ? "1" : "0";
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(intra);
  options.SetInterOpNumThreads(inter);
  options.AddConfigEntry("session.intra_op.allow_spinning", spinning);
  options.AddConfigEntry("session.inter_op.allow_spinning", spinning);
  log::get_logger("corvane.config.onnx_config")
      .info("ONNX SessionOptions: intra_threads=" + std::to_string(intra) +
            ", inter_threads=" + std::to_string(inter) + ", spinning=" + (allow_spinning ? "True" : "False"));
  return options;
}

std::vector<std::string> add_execution_providers(Ort::SessionOptions& options) {
  const std::vector<std::string> available = Ort::GetAvailableProviders();
  std::vector<std::string> used;
  if (std::find(available.begin(), available.end(), kCuda) != available.end()) {
    Ort::CUDAProviderOptions cuda;
    options.AppendExecutionProvider_CUDA_V2(*cuda);
    used.push_back(kCuda);
  }
  used.push_back(kCpu);
  return used;
}

Ort::Session open_session(const std::string& graph_path, std::vector<std::string>& providers) {
  Ort::SessionOptions options = make_session_options();
  providers = add_execution_providers(options);
  if (providers.size() == 1) return Ort::Session(ort_env(), graph_path.c_str(), options);
  try {
    return Ort::Session(ort_env(), graph_path.c_str(), options);
  } catch (const Ort::Exception& e) {
    log::get_logger("corvane.config.onnx_config")
        .warning(std::string("CUDA session failed, using the CPU: ") + e.what());
  }
  Ort::SessionOptions cpu_only = make_session_options();
  providers = {kCpu};
  return Ort::Session(ort_env(), graph_path.c_str(), cpu_only);
}

}  // namespace corvane
