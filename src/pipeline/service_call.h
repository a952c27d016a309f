#pragma once
// One process_and_embed call as the processor needs to see it: did the service reply (and what),
// was the request never delivered (no service, a restart under way, a write to a dead service, a
// time-out), or did the service die while the request was in flight? The processor decides from
// this whether a file is failed or stays pending. Any thread.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace mf {

class EmbedService;
class UnifiedServerClient;

struct EmbedCall {
  enum class Ending {
    Replied,       // `reply` holds the service's reply object (success or not)
    NotDelivered,  // no reply and the service is not known to have died with it: `error`
    DiedInFlight,  // the service's output ended while the request waited: `error`
  };
  Ending ending = Ending::Replied;
  nlohmann::json reply;
  std::string error;
};

// An embed service that can tell these endings apart (the client does; test fakes may).
class DetailedEmbedService {
 public:
  virtual ~DetailedEmbedService() = default;
  virtual EmbedCall call_process_and_embed(const std::string& file_path, const std::string& category,
                                           const nlohmann::json& metadata) = 0;
};

// Sends one file through `service`. The service client and DetailedEmbedService implementations
// report all three endings; any other EmbedService's failure text counts as a reply that failed.
EmbedCall call_process_and_embed(EmbedService& service, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata);

// The client's call: the request of process_and_embed (folder, analysis settings, metadata keys,
// time-out by category and size) sent over the client's transport.
EmbedCall call_process_and_embed(UnifiedServerClient& client, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata);

}  // namespace mf
