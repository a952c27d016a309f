#include "pipeline/resend.h"

#include <fmt/format.h>

#include "filters/file_identity.h"
#include "integration/unified_server.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "utils/logging.h"

namespace mf {

namespace {

// Offers `job`'s file to the gate as it is on disk now; false when it is gone or not admitted.
bool offer_again(Gate& gate, const Job& job) {
  auto stamp = read_file_stamp(job.path);
  if (!stamp) return false;
  return gate.admit_file(job.path, job.kind, *stamp, job.directory_id) == GateDecision::Enqueued;
}

}  // namespace

std::size_t resend_left_pending(Processor& processor, Gate& gate) {
  std::size_t queued = 0;
  const std::vector<Job> jobs = processor.take_left_pending();
  for (const Job& job : jobs) {
    if (offer_again(gate, job)) ++queued;
  }
  if (!jobs.empty()) {
    log::info(fmt::format("[pipeline] Sending {} of {} file(s) again that the document service left pending",
                          queued, jobs.size()));
  }
  return queued;
}

void resend_when_service_ready(UnifiedServerClient& client, std::weak_ptr<Processor> processor,
                               std::weak_ptr<Gate> gate) {
  if (auto held = processor.lock()) {
    held->set_late_resend([gate](const Job& job) {
      if (auto held_gate = gate.lock()) offer_again(*held_gate, job);
    });
  }
  client.on_service_ready([processor = std::move(processor), gate = std::move(gate)] {
    auto held_processor = processor.lock();
    auto held_gate = gate.lock();
    if (held_processor && held_gate) resend_left_pending(*held_processor, *held_gate);
  });
}

}  // namespace mf
