/*
 * Turns one process_and_embed call into an EmbedCall ending the processor can act on. For the
 * service client it holds the server lock in shared mode, waits out a service being replaced,
 * builds the request from the stored analysis settings and chosen metadata keys, sends it, and
 * waits with a time-out chosen by category and file size. No reply becomes NotDelivered,
 * DiedInFlight or TimedOut, the last after a cancel request. Replies whose error_kind names the
 * machine or a full disk become MachineFailure through with_machine_failure, which both
 * classify_reply and the generic entry apply.
 */
#include "pipeline/service_call.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/utf8.h"
#include "integration/service_groups.h"
#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "utils/data_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

// Gives the string stored under `key` only when `levels` is an object and that value is a string;
// otherwise the fallback, so with no stored detail levels ocr_mode is "auto".
std::string text_or(const nlohmann::json& levels, const char* key, const char* fallback) {
  if (levels.is_object()) {
    auto it = levels.find(key);
    if (it != levels.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

EmbedCall not_delivered(std::string error) {
  return EmbedCall{EmbedCall::Ending::NotDelivered, nullptr, std::move(error)};
}

// A failed reply whose `error_kind` names the machine becomes a MachineFailure.
EmbedCall with_machine_failure(EmbedCall call) {
  // Only a replied object is examined; every other ending passes through unchanged.
  if (call.ending != EmbedCall::Ending::Replied || !call.reply.is_object()) return call;
  const auto kind = call.reply.find("error_kind");
  if (kind == call.reply.end() || !kind->is_string()) return call;
  const std::string& text = kind->get_ref<const std::string&>();
  // Any other error_kind, or none, stays Replied, so the processor treats it as a failure of the
  // file.
  if (text != kMachineErrorKind && text != kDiskFullErrorKind) return call;
  const auto error = call.reply.find("error");
  call.ending = EmbedCall::Ending::MachineFailure;
  call.disk_full = text == kDiskFullErrorKind;
  // The reply's own error text when it is a string, otherwise "unknown error".
  call.error = error != call.reply.end() && error->is_string() ? error->get<std::string>() : "unknown error";
  return call;
}

}  // namespace

EmbedCall call_process_and_embed(UnifiedServerClient& client, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata) {
  // The shared lock is held for the whole call, including the wait for the reply.
  std::shared_lock server_lock(client.server_lock);
  // A service being replaced is waited for, so that a restart fails no file.
  ServerHandle* live = client.await_service(server_lock);
  // No live service to send to: the file was never delivered and stays pending.
  if (live == nullptr) return not_delivered("Server not started");
  ServerHandle& handle = *live;

  // An empty configured data directory falls back to app_data_dir.
  const std::filesystem::path data_dir =
      client.launch_config.data_dir.empty() ? app_data_dir() : client.launch_config.data_dir;
  const std::filesystem::path outdir = data_dir / kEmbeddingsDirName / embedding_folder_name(category);
  std::error_code ignored;
  // A failure to create the folder is ignored and does not stop the request.
  std::filesystem::create_directories(outdir, ignored);

  // Settings are read on every call, so a change applies from the next file on.
  const StoredSettings settings = load_settings(data_dir);
  const nlohmann::json levels = settings.analysis_detail_levels.value_or(nlohmann::json());
  nlohmann::json request = nlohmann::json::object();
  request["action"] = "process_and_embed";
  request["file_path"] = file_path;
  request["category"] = category;
  request["outdir"] = common::repair_utf8(outdir.string());
  request["ocr_mode"] = text_or(levels, "ocr_mode", "auto");
  request["ocr_lang"] = text_or(levels, "ocr_lang", "eng");
  request["quality"] = text_or(levels, "vision_quality", "medium");
  request["models"] = nlohmann::json::object();
  request["normalize"] = true;
  // Only these four metadata keys are copied, each only when present.
  for (const char* key : {"extension", "mime_type", "directory_id", "content_hash"}) {
    if (metadata.is_object() && metadata.contains(key)) request[key] = metadata[key];
  }
  std::optional<std::uintmax_t> size;
  // When the size cannot be read, it stays empty and process_timeout gets no size.
  if (auto bytes = std::filesystem::file_size(file_path, ignored); !ignored) size = bytes;
  // A time-out set in the launch config overrides the one derived from category and size.
  const auto timeout =
      client.launch_config.process_timeout
          ? *client.launch_config.process_timeout
          : std::chrono::duration_cast<std::chrono::milliseconds>(process_timeout(category, size));

  // A service whose output has already ended never saw this file.
  if (handle.pending()->lock()->closed) return not_delivered(std::string(kServiceOutputEnded));
  auto sent = send_service_request(handle, std::move(request));
  if (!sent) return not_delivered(sent.error());
  auto& [channel, id] = *sent;
  bool closed = false;
  // Gives the reply, or nothing after the time-out or when the channel closes; `closed` tells
  // those apart.
  std::optional<nlohmann::json> reply = channel->wait_for(timeout, &closed);
  if (reply) {
    return EmbedCall{EmbedCall::Ending::Replied, std::move(*reply), {}};
  }
  // Checked in order: a replaced service, then processes ending with the program; only a closed
  // output with neither counts as DiedInFlight.
  if (closed) {
    const auto ended = handle.pending()->lock();
    // A service killed for not answering, or ended with the program, was not ended by this file.
    if (ended->closed && ended->replaced) return not_delivered(std::string(kServiceReplaced));
    if (ended->closed && service_processes_ending()) return not_delivered(std::string(kServiceOutputEnded));
    if (ended->closed) {
      return EmbedCall{EmbedCall::Ending::DiedInFlight, nullptr, std::string(kServiceOutputEnded)};
    }
  }
  // Reached on a plain time-out, or when the channel closed while the pending state was not
  // closed; a failed cancel write is ignored.
  nlohmann::json cancel = nlohmann::json::object();
  cancel["action"] = "cancel_request";
  cancel["id"] = "cancel-" + id;
  cancel["target_req_id"] = id;
  [[maybe_unused]] auto ignored_write = handle.write_line(cancel.dump() + "\n");
  // The service may still answer (it was only slow, or stopped for a while): the channel stays
  // registered for that reply.
  EmbedCall timed_out{EmbedCall::Ending::TimedOut, nullptr, "server timeout"};
  timed_out.late_reply = channel;
  return timed_out;
}

EmbedCall classify_reply(nlohmann::json reply) {
  return with_machine_failure(EmbedCall{EmbedCall::Ending::Replied, std::move(reply), {}});
}

EmbedCall call_process_and_embed(EmbedService& service, const std::string& file_path,
                                 const std::string& category, const nlohmann::json& metadata) {
  // Dispatch by dynamic type: the client first, then a DetailedEmbedService, then any plain
  // EmbedService.
  if (auto* client = dynamic_cast<UnifiedServerClient*>(&service)) {
    return with_machine_failure(call_process_and_embed(*client, file_path, category, metadata));
  }
  if (auto* detailed = dynamic_cast<DetailedEmbedService*>(&service)) {
    return with_machine_failure(detailed->call_process_and_embed(file_path, category, metadata));
  }
  // A plain service's error text becomes a reply with success false, so it always counts as a
  // failure of the file.
  auto result = service.process_and_embed(file_path, category, metadata);
  if (result) return EmbedCall{EmbedCall::Ending::Replied, std::move(*result), {}};
  nlohmann::json reply = nlohmann::json::object();
  reply["success"] = false;
  reply["error"] = result.error();
  return EmbedCall{EmbedCall::Ending::Replied, std::move(reply), {}};
}

}  // namespace mf
