#pragma once
// One process_and_embed call as the processor needs to see it: did the service reply (and what),
// did it fail for the machine rather than the file, was the request never delivered (no service, a
// restart under way, a write to a dead service, a service replaced for not answering), did it time
// out (its reply may still come), or did the service die while the request was in flight? The processor
// decides from this whether a file is failed or stays pending. Any thread.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mf {

class EmbedService;

// The `error_kind` of a service reply that failed for the machine, not the file, and of one that
// failed for a full disk.
inline constexpr std::string_view kMachineErrorKind = "machine";
inline constexpr std::string_view kDiskFullErrorKind = "disk_full";
class ReplyChannel;
class UnifiedServerClient;

struct EmbedCall {
  enum class Ending {
    Replied,       // `reply` holds the service's reply object (success or not)
    NotDelivered,  // no reply and the service is not known to have died with it: `error`
    DiedInFlight,  // the service's output ended while the request waited: `error`
    // the service replied that the machine, not the file, stopped it (a full disk, a locked store;
    // `error_kind` kMachineErrorKind or kDiskFullErrorKind): `reply` and its text in `error`
    MachineFailure,
    // no reply within the time limit from a service that is still there: `error`, and the request's
    // reply channel in `late_reply`, which its reply may still fill (or the service's end close)
    TimedOut,
  };
  EmbedCall() = default;
  EmbedCall(Ending ending_, nlohmann::json reply_, std::string error_)
      : ending(ending_), reply(std::move(reply_)), error(std::move(error_)) {}

  Ending ending = Ending::Replied;
  nlohmann::json reply;
  std::string error;
  bool disk_full = false;  // MachineFailure: the disk is full
  std::shared_ptr<ReplyChannel> late_reply;
};

// A reply of the service as the processor sees it: Replied, or MachineFailure (with `disk_full`)
// for a failed reply whose `error_kind` names the machine.
EmbedCall classify_reply(nlohmann::json reply);

// An embed service that can tell these endings apart (the client does; test fakes may).
class DetailedEmbedService {
 public:
  virtual ~DetailedEmbedService() = default;
  virtual EmbedCall call_process_and_embed(const std::string& file_path, const std::string& category,
                                           const nlohmann::json& metadata) = 0;
};

// Sends one file through `service`. The service client and DetailedEmbedService implementations
// report every ending (a reply that failed for the machine as MachineFailure); any other EmbedService's
// failure text counts as a reply that failed.
EmbedCall call_process_and_embed(EmbedService& service, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata);

// The client's call: the request of process_and_embed (folder, analysis settings, metadata keys,
// time-out by category and size) sent over the client's transport.
EmbedCall call_process_and_embed(UnifiedServerClient& client, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata);

}  // namespace mf
