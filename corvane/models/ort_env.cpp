#include "corvane/models/ort_env.h"

#include <algorithm>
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

}  // namespace

Ort::Env& ort_env() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "corvane", log_from_ort, nullptr);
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
