/*
 * Turns the registry JSON compiled into the program into a map of ModelSpec by role, and answers
 * whether a role's required model is missing. parse_model_registry checks the root object and
 * hands each entry of "models" to read_spec. model_registry parses the embedded text on its first
 * call and stops the program if it does not parse, so every later caller shares the same read-only
 * registry.
 */
#include "core/model_registry.h"

#include "registries/embedded.h"
#include "utils/json_read.h"

namespace mf {
namespace {

namespace jr = json_read;

// Reads the members in order, and the first one missing or of the wrong type ends the parse with
// the parser's message, e.g. "missing field `required`".
ModelSpec read_spec(const nlohmann::json& value) {
  jr::object(value, "a model");
  ModelSpec spec;
  spec.id = jr::text(value, "id");
  spec.name = jr::text(value, "name");
  spec.runtime = jr::text(value, "runtime");
  spec.required = jr::boolean(value, "required");
  // hf_config is optional, but when it is present it must be an object with all three members.
  if (const auto* hf = jr::optional_field(value, "hf_config")) {
    jr::object(*hf, "an hf_config");
    spec.hf_config =
        HfConfig{jr::text(*hf, "repo_id"), jr::text(*hf, "revision"), jr::texts(*hf, "required_files")};
  }
  const auto& download = jr::object(jr::field(value, "download"), "a download");
  spec.download.url = jr::text(download, "url");
  // size_bytes must be an unsigned integer read with UINT64_MAX as its bound.
  spec.download.size_bytes = jr::unsigned_integer(download, "size_bytes", UINT64_MAX);
  spec.download.checksum = jr::text(download, "checksum");
  spec.download.checksum_type = jr::text(download, "checksum_type");
  spec.download.extract = jr::boolean(download, "extract");
  // lazy_load is read only when the key exists; otherwise the ModelSpec default of true stays.
  if (value.contains("lazy_load")) spec.lazy_load = jr::boolean(value, "lazy_load");
  return spec;
}

}  // namespace

Result<ModelRegistry> parse_model_registry(std::string_view text) {
  return jr::parse_document<ModelRegistry>(text, [](const nlohmann::json& root) {
    jr::object(root, "a registry");
    return ModelRegistry{jr::read_map<decltype(ModelRegistry::models)>(jr::field(root, "models"),
                                                                       "a map of models", read_spec)};
  });
}

const ModelRegistry& model_registry() {
  static const ModelRegistry registry =
      jr::parsed_or_stop(parse_model_registry(embedded::model_registry_json()), "model_registry.json");
  return registry;
}

bool is_missing_required_model(const ModelRegistry& registry, std::string_view role,
                               const ModelFileStatus& status) {
  const auto it = registry.models.find(role);
  // A role that is not in the registry is never reported missing, whatever its status says.
  return it != registry.models.end() && it->second.required && !status.exists;
}

bool is_missing_required_model(std::string_view role, const ModelFileStatus& status) {
  return is_missing_required_model(model_registry(), role, status);
}

}  // namespace mf
