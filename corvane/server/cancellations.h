#pragma once
// The service's two cancellation sets: folders whose later requests are refused and skipped, and
// requests whose work stops (OCR, an image's reading, captioning and tagging) and whose rows are
// not stored. What the request handlers and the read loop see of the server.
// Thread-safe: one lock guards both sets, and only the log writer's lock is taken under it.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace corvane {

class Cancellations {
 public:
  // Adds the folder for the rest of the process; gives the count `cancel_directory` reports (1).
  int mark_directory(std::int64_t directory_id);
  // Logs the check at debug level.
  bool is_directory_cancelled(std::int64_t directory_id);

  void mark_request(const std::string& req_id);
  bool is_request_cancelled(const std::string& req_id);
  // Drops the mark of a request that has finished.
  void forget_request(const std::string& req_id);

 private:
  std::mutex lock_;
  std::set<std::int64_t> directories_;
  std::set<std::string> requests_;
};

}  // namespace corvane
