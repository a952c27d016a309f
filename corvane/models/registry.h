#pragma once
// The service's model registry: one model adapter per model role ("embedding", "vision"), created
// from the models information on first use and kept until the registry is cleared.
//
// Models information: a JSON object mapping a role to an entry; the registry reads `runtime`
// ("huggingface": the text embedder, "onnx": the image caption model) and `lazy_load` (true when
// absent: the model loads on first use; false: when the adapter is created); the adapters read
// `name` and `path` (the installed model folder). Other keys are ignored.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane {

// Base of the role adapters. Adapters are shared: a request keeps the adapter it was given alive
// even after the registry has dropped it.
class ModelAdapter {
 public:
  virtual ~ModelAdapter();
};

// The role "embedding": turns a text into one vector.
class TextEmbedder : public ModelAdapter {
 public:
  // The vector of `text` (dimension() floats), of unit length when `normalize`. Loads the model first
  // when it is not loaded yet. Safe to call from several threads at once.
  virtual std::vector<float> encode(const std::string& text, bool normalize = true) = 0;
  // The vector size, known before the model is loaded.
  virtual int dimension() const = 0;
};

// A required text member of a models information entry; ServiceError naming the key when it is
// absent or not a text.
std::string model_entry_text(const nlohmann::json& entry, const char* key);

// The registry. Thread-safe: each role's adapter is created at most once (a caller arriving while the
// role is being created waits for it and receives the same adapter), a creation never blocks `get`
// of a role that is already loaded, and no lock of the registry is held across a model load.
class ModelRegistry {
 public:
  // Keeps the models information as received (null or an empty value counts as no models; any other
  // value that is not an object is a ServiceError) and logs its roles.
  explicit ModelRegistry(nlohmann::json models_info);
  // The same, with the roles logged in the order the information lists them.
  explicit ModelRegistry(const nlohmann::ordered_json& models_info);

  // The role's adapter, created and cached on the first call. ServiceError with
  // "No model configured for type: <role>", "Unsupported runtime: <runtime>", a missing-key text or
  // the adapter's load failure; a failed creation caches nothing, so the next call tries again.
  std::shared_ptr<ModelAdapter> get(const std::string& role);

  // get("embedding") as the text embedder.
  std::shared_ptr<TextEmbedder> get_embedder();

  // Whether the role's adapter is cached (what `health` reports).
  bool is_loaded(const std::string& role) const;

  // Drops every cached adapter (`clear_cache`); the next `get` creates and loads afresh. Adapters
  // in use stay alive until their users let go of them.
  void clear();

 private:
  ModelRegistry(nlohmann::json models_info, std::vector<std::string> roles);

  // A new adapter for one entry, chosen by its runtime.
  std::shared_ptr<ModelAdapter> create(const nlohmann::json& entry);

  const nlohmann::json info_;
  // Lock order: a role's creation lock, then `mutex_`; never the other way round.
  mutable std::mutex mutex_;  // guards instances_, creation_locks_ and generation_
  std::map<std::string, std::shared_ptr<ModelAdapter>> instances_;
  std::map<std::string, std::shared_ptr<std::mutex>> creation_locks_;  // one per role, held while creating
  std::uint64_t generation_ = 0;  // counts clear(); a creation that spans a clear() is not cached
};

}  // namespace corvane
