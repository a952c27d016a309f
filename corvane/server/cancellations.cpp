/*
 * Holds the two cancellation sets behind one mutex. Every method locks it for its whole body, so a
 * check never sees a half-finished insert or erase. Folder marks are never removed, while request
 * marks last until forget_request drops them.
 */
#include "corvane/server/cancellations.h"

#include <fmt/format.h>

#include "corvane/config/logging.h"

namespace corvane {

// Inserting an id that is already marked changes nothing, and the method still reports 1.
int Cancellations::mark_directory(std::int64_t directory_id) {
  std::lock_guard lock(lock_);
  directories_.insert(directory_id);
  return 1;
}

bool Cancellations::is_directory_cancelled(std::int64_t directory_id) {
  // The function-local static is initialized once, on the first check, even when several threads
  // race to it.
  static const log::Logger logger = log::get_logger("corvane.server.unified_server");
  std::lock_guard lock(lock_);
  const bool cancelled = directories_.count(directory_id) > 0;
  logger.debug(
      fmt::format("Cancellation check for directory {}: {}", directory_id, cancelled ? "True" : "False"));
  return cancelled;
}

void Cancellations::mark_request(const std::string& req_id) {
  std::lock_guard lock(lock_);
  requests_.insert(req_id);
}

bool Cancellations::is_request_cancelled(const std::string& req_id) {
  std::lock_guard lock(lock_);
  return requests_.count(req_id) > 0;
}

// Erasing an id that was never marked is a no-op.
void Cancellations::forget_request(const std::string& req_id) {
  std::lock_guard lock(lock_);
  requests_.erase(req_id);
}

}  // namespace corvane
