/*
 * Builds and caches one model adapter per role from the models information, choosing the adapter
 * class by the entry's runtime. The constructors normalise the information and log its roles. get
 * looks the role up under mutex_, then serialises creation of that role through a per-role lock,
 * so the load itself runs with no registry-wide lock held. It caches the result only if no clear()
 * happened in the meantime. get_embedder, is_loaded and clear work on the same cached map under
 * mutex_.
 */
#include "corvane/models/registry.h"

#include <utility>

#include "common/json_truth.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/models/adapters/bge_embedding.h"
#include "corvane/models/ort_env.h"

namespace corvane {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.models.registry");
  return instance;
}

nlohmann::json as_models_info(nlohmann::json info) {
  // Non-object values that json_truthy counts false (the tests use null, an empty array, false, 0
  // and the empty text) become an empty object, so every role is then unconfigured; any other
  // non-object value throws with its JSON text.
  if (info.is_object()) return info;
  if (!common::json_truthy(info)) return nlohmann::json::object();
  throw ServiceError("The models information is not a JSON object: " + info.dump());
}

// `lazy_load` as the service reads it: absent means true; other values by their truth.
bool lazy_load_of(const nlohmann::json& entry) {
  return !entry.contains("lazy_load") || common::json_truthy(entry.at("lazy_load"));
}

// The role "vision" (the image caption model) is created here once its adapter exists.
std::shared_ptr<ModelAdapter> make_vision_adapter(const nlohmann::json& /*entry*/, bool /*lazy_load*/) {
  throw ServiceError(
      "The image caption model (runtime onnx) is not available in this version of the service");
}

}  // namespace

ModelAdapter::~ModelAdapter() = default;

std::string model_entry_text(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) {
    throw ServiceError(std::string("Missing key '") + key + "' in the models information entry");
  }
  const nlohmann::json& v = entry.at(key);
  if (!v.is_string())
    throw ServiceError(std::string("Key '") + key + "' of the models information entry is not a text");
  return v.get<std::string>();
}

namespace {
template <typename Json>
std::vector<std::string> roles_of(const Json& info) {
  // Keys come in the container's own order: sorted for nlohmann::json, as listed for ordered_json;
  // a non-object yields no roles.
  std::vector<std::string> roles;
  if (info.is_object()) {
    for (auto it = info.begin(); it != info.end(); ++it) roles.push_back(it.key());
  }
  return roles;
}
}  // namespace

ModelRegistry::ModelRegistry(nlohmann::json models_info)
    : ModelRegistry(models_info, roles_of(models_info)) {}

ModelRegistry::ModelRegistry(const nlohmann::ordered_json& models_info)
    : ModelRegistry(nlohmann::json(models_info), roles_of(models_info)) {}

ModelRegistry::ModelRegistry(nlohmann::json models_info, std::vector<std::string> roles)
    : info_(as_models_info(std::move(models_info))) {
  logger().info("ModelRegistry initialized with models: " + log::quoted_list(roles));
}

std::shared_ptr<ModelAdapter> ModelRegistry::get(const std::string& role) {
  std::shared_ptr<std::mutex> creation_lock;
  nlohmann::json entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = info_.find(role);
    // A role that is absent or whose entry is null counts as not configured.
    if (it == info_.end() || it->is_null()) throw ServiceError("No model configured for type: " + role);
    if (const auto found = instances_.find(role); found != instances_.end()) return found->second;
    // The per-role lock is made once and never removed, not even by clear(); holding it by
    // shared_ptr keeps it alive after mutex_ is released.
    std::shared_ptr<std::mutex>& slot = creation_locks_[role];
    if (!slot) slot = std::make_shared<std::mutex>();
    creation_lock = slot;
    // Copied while mutex_ is held, so create() can read the entry without any registry lock.
    entry = *it;
  }

  // A second caller of the same role waits here until the first finishes, then finds the adapter
  // in instances_ below and returns it without loading; other roles use other locks and are not
  // held up.
  std::lock_guard creating(*creation_lock);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = instances_.find(role); found != instances_.end()) return found->second;
    // The generation at the start of the load; clear() bumps it, so a mismatch afterwards means
    // the cache was dropped during the load.
    generation = generation_;
  }
  logger().info("Loading model: " + role);
  // Only this role's creation lock is held here; a throw leaves instances_ unchanged and releases
  // the creation lock, so the next get tries again.
  std::shared_ptr<ModelAdapter> adapter = create(entry);
  bool cached = false;
  {
    std::lock_guard lock(mutex_);
    // A clear() during the load leaves the new adapter to this caller alone.
    cached = generation == generation_;
    // Example: generation 0 was recorded, a clear() made generation_ 1, so the adapter is returned
    // but not stored.
    if (cached) instances_[role] = adapter;
  }
  logger().info(cached ? "Model " + role + " loaded and cached" : "Model " + role + " loaded");
  return adapter;
}

std::shared_ptr<TextEmbedder> ModelRegistry::get_embedder() {
  // dynamic_pointer_cast gives null when the embedding adapter is not a TextEmbedder, which
  // becomes the error below; get's own errors pass through unchanged.
  auto embedder = std::dynamic_pointer_cast<TextEmbedder>(get("embedding"));
  if (!embedder) throw ServiceError("The model configured for type: embedding is not a text embedder");
  return embedder;
}

bool ModelRegistry::is_loaded(const std::string& role) const {
  std::lock_guard lock(mutex_);
  return instances_.count(role) > 0;
}

void ModelRegistry::clear() {
  std::lock_guard lock(mutex_);
  instances_.clear();
  // Bumping the generation makes any creation already in progress skip caching its result.
  ++generation_;
}

std::shared_ptr<ModelAdapter> ModelRegistry::create(const nlohmann::json& entry) {
  // A missing or non-text runtime throws from model_entry_text before any adapter is built.
  const std::string runtime = model_entry_text(entry, "runtime");
  const bool lazy = lazy_load_of(entry);
  if (runtime == "onnx") return make_vision_adapter(entry, lazy);
  if (runtime == "huggingface") return std::make_shared<BgeEmbeddingOnnx>(entry, lazy);
  throw ServiceError("Unsupported runtime: " + runtime);
}

}  // namespace corvane
