#pragma once
// The model manager: whether the models of the registry are installed in the data directory, the
// models information handed to the service, and the unpacking of the model archives shipped in
// the resource directory (`models/<id>.tar.zst`, one top folder named by the id) with progress
// events. Each operation comes in two forms: one on a given data directory, one on app_data_dir().
// Nothing is cached: every call looks at the file system again.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_registry.h"
#include "utils/app_handle.h"
#include "utils/result.h"

namespace mf {

// Where the development resources live, relative to the source tree (the model archives go in
// its `models` folder); written by `make models`.
inline constexpr std::string_view kDevelopmentResourceDir = "resources";

// Events of the archive extraction.
inline constexpr std::string_view kModelExtractProgressEvent = "model-extract-progress";
inline constexpr std::string_view kModelExtractCompleteEvent = "model-extract-complete";

// models/<role>/<model id> in the data directory.
std::filesystem::path model_dir_path(const std::filesystem::path& data_dir, std::string_view role,
                                     std::string_view model_id);
std::filesystem::path model_dir_path(std::string_view role, std::string_view model_id);

// The model's installation status: every required file present (any kind of entry) for the
// "huggingface" and "onnx" runtimes; a file of the right size and checksum for "moondream";
// never for other runtimes. Never fails.
ModelFileStatus check_model_installed(const std::filesystem::path& data_dir, std::string_view role,
                                      const ModelSpec& spec);
ModelFileStatus check_model_installed(std::string_view role, const ModelSpec& spec);

// role → status over every registry model.
std::map<std::string, ModelFileStatus> collect_model_statuses(const std::filesystem::path& data_dir);
std::map<std::string, ModelFileStatus> collect_model_statuses();

// The roles of `statuses` that are required and not installed, in the map's order.
std::vector<std::string> collect_missing_required(const std::map<std::string, ModelFileStatus>& statuses);

// The required roles not installed, in the registry's order.
std::vector<std::string> collect_models_to_extract(const std::filesystem::path& data_dir);
std::vector<std::string> collect_models_to_extract();

// role → {id, lazy_load, name, path (only when installed), runtime}; keys ascending at both levels.
nlohmann::json build_models_info(const std::filesystem::path& data_dir);
nlohmann::json build_models_info();

// models/<id>.tar.zst in the resource directory.
std::filesystem::path model_archive_path(const std::filesystem::path& resource_dir,
                                         std::string_view model_id);

// Start-up check: none when every required model is installed; the missing roles when an archive
// exists for at least one of them; otherwise logs how to prepare the models and ends the program
// through app->exit(1).
std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr& app,
                                                              const std::filesystem::path& data_dir);
std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr& app);

// Unpacks the role's archive from the resource directory into models/<role> of the data
// directory. The archive is unpacked into a staging folder and moved into place when complete, so
// a failure leaves no model behind; entries that would land outside the target (absolute names,
// "..", links leading out, hard links) fail the extraction. Fails with the reason.
Result<void> extract_model_archive(const AppHandlePtr& app, std::string_view role,
                                   const std::filesystem::path& data_dir);
Result<void> extract_model_archive(const AppHandlePtr& app, std::string_view role);

// Command body: unpacks every missing required model (sorted by role) on a thread of its own with
// progress events, or sends the completion event at once when nothing is missing. While an
// extraction runs, a second call starts nothing. Returns at once.
void extract_all_models(const AppHandlePtr& app, const std::filesystem::path& data_dir);
void extract_all_models(const AppHandlePtr& app);

// The extraction thread's body: for each role, "extracting" then "done", or "error" and stop;
// after the last role the completion event.
void model_extraction_thread(std::vector<std::string> roles, AppHandlePtr app,
                             std::filesystem::path data_dir);

}  // namespace mf
