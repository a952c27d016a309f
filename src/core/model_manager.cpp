#include "core/model_manager.h"

#include "utils/data_dir.h"

namespace mf {

std::filesystem::path model_dir_path(const std::filesystem::path& data_dir, std::string_view role,
                                     std::string_view model_id) {
  return data_dir / kModelsDirName / role / model_id;
}
std::filesystem::path model_dir_path(std::string_view role, std::string_view model_id) {
  return model_dir_path(app_data_dir(), role, model_id);
}
ModelFileStatus check_model_installed(const std::filesystem::path&, std::string_view, const ModelSpec&) {
  return {};
}
ModelFileStatus check_model_installed(std::string_view role, const ModelSpec& spec) {
  return check_model_installed(app_data_dir(), role, spec);
}
std::map<std::string, ModelFileStatus> collect_model_statuses(const std::filesystem::path&) {
  return {};
}
std::map<std::string, ModelFileStatus> collect_model_statuses() {
  return collect_model_statuses(app_data_dir());
}
std::vector<std::string> collect_missing_required(const std::map<std::string, ModelFileStatus>&) {
  return {};
}
std::vector<std::string> collect_models_to_extract(const std::filesystem::path&) {
  return {};
}
std::vector<std::string> collect_models_to_extract() {
  return collect_models_to_extract(app_data_dir());
}
nlohmann::json build_models_info(const std::filesystem::path&) {
  return nlohmann::json::object();
}
nlohmann::json build_models_info() {
  return build_models_info(app_data_dir());
}
std::filesystem::path model_archive_path(const std::filesystem::path& resource_dir,
                                         std::string_view model_id) {
  return resource_dir / "models" / (std::string(model_id) + ".tar.zst");
}
std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr&,
                                                              const std::filesystem::path&) {
  return std::nullopt;
}
std::optional<std::vector<std::string>> check_required_models(const AppHandlePtr& app) {
  return check_required_models(app, app_data_dir());
}
Result<void> extract_model_archive(const AppHandlePtr&, std::string_view, const std::filesystem::path&) {
  return fail("not yet");
}
Result<void> extract_model_archive(const AppHandlePtr& app, std::string_view role) {
  return extract_model_archive(app, role, app_data_dir());
}
void extract_all_models(const AppHandlePtr&, const std::filesystem::path&) {}
void extract_all_models(const AppHandlePtr& app) {
  extract_all_models(app, app_data_dir());
}
void model_extraction_thread(std::vector<std::string>, AppHandlePtr, std::filesystem::path) {}

}  // namespace mf
