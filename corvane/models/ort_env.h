#pragma once
// The service's one ONNX Runtime environment and the session options that every model adapter uses.

#include <onnxruntime_cxx_api.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The process-wide ONNX Runtime environment. The first call creates it (the service makes that call
// once at start, before any model loads); ONNX Runtime's own messages of error level and worse go to
// the service log under the logger "onnxruntime". Never destroyed, so sessions may outlive static
// destruction. The files ONNX Runtime writes into the temporary folder while the environment is
// created are removed at once; the first call changes TMPDIR for that moment, so it must come before
// other threads start. Thread-safe afterwards.
Ort::Env& ort_env();

// Intra-operator threads for a machine with `logical_processors` (0 when unknown, taken as 4): one
// per processor. A session's pool is shared by every caller running it at the same time (the
// indexing workers all run the one text model), so a pool sized for one caller left most of the
// processor idle while indexing; with spinning off, threads without work cost nothing.
int default_intra_threads(unsigned logical_processors);

// Session options with explicit thread counts (`intra_threads`, else default_intra_threads of this
// machine; `inter_threads`, else 2) and spinning of both thread pools off, or on when
// `allow_spinning`. Logs the counts at info level ("corvane.config.onnx_config"). Other settings stay
// at ONNX Runtime's defaults.
Ort::SessionOptions make_session_options(std::optional<int> intra_threads = std::nullopt,
                                         std::optional<int> inter_threads = std::nullopt,
                                         bool allow_spinning = false);

// Appends the CUDA execution provider to `options` when this ONNX Runtime offers it; the CPU provider
// always comes last. Returns the providers the session will use, in order of preference.
std::vector<std::string> add_execution_providers(Ort::SessionOptions& options);

// Opens the graph at `graph_path` with the service's session options and providers. When the
// CUDA provider is offered but the session cannot start with it (no usable GPU), the graph is opened
// again on the CPU alone. `providers` receives the providers of the session that opened.
Ort::Session open_session(const std::string& graph_path, std::vector<std::string>& providers);

}  // namespace corvane
