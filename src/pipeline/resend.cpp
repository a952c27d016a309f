#include "pipeline/resend.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>

#include "filters/file_identity.h"
#include "integration/unified_server.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {

namespace {

// Offers `job`'s file to the gate as it is on disk now; false when it is gone or not admitted.
bool offer_again(Gate& gate, const Job& job) {
  auto stamp = read_file_stamp(job.path);
  if (!stamp) return false;
  return gate.admit_file(job.path, job.kind, *stamp, job.directory_id) == GateDecision::Enqueued;
}

std::size_t offer_all(Gate& gate, const std::vector<Job>& jobs) {
  std::size_t queued = 0;
  for (const Job& job : jobs) {
    if (offer_again(gate, job)) ++queued;
  }
  return queued;
}

}  // namespace

std::size_t resend_left_pending(Processor& processor, Gate& gate) {
  const std::vector<Job> jobs = processor.take_left_pending();
  const std::size_t queued = offer_all(gate, jobs);
  if (!jobs.empty()) {
    log::info(fmt::format("[pipeline] Sending {} of {} file(s) again that the document service left pending",
                          queued, jobs.size()));
  }
  return queued;
}

std::size_t resend_waiting(Processor& processor, Gate& gate, std::size_t at_most) {
  const std::vector<Job> jobs = processor.take_waiting(at_most);
  const std::size_t queued = offer_all(gate, jobs);
  if (!jobs.empty()) {
    log::info(fmt::format("[pipeline] Sending {} of {} waiting file(s) again", queued, jobs.size()));
  }
  return queued;
}

bool data_disk_nearly_full(const std::filesystem::path& data_dir, std::uint64_t floor) {
  const auto nearly_full = [floor](const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return false;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize < floor;
  };
  return nearly_full(data_dir) || nearly_full(data_dir / kEmbeddingsDirName);
}

Resender::Resender(std::weak_ptr<Processor> processor, std::weak_ptr<Gate> gate, ResendTiming timing)
    : processor_(std::move(processor)), gate_(std::move(gate)), timing_(timing), pause_(timing.first) {
  try {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "resender");
      loop();
    });
  } catch (const std::system_error& error) {
    stop_program(fmt::format("cannot start the resender: {}", error.what()));
  }
}

Resender::~Resender() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Resender::service_ready() {
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
}

void Resender::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, timing_.tick, [&] { return closing_ || ready_; });
      if (closing_) return;
      if (ready_) {
        ready_ = false;
        pause_ = timing_.first;
        scheduled_ = false;
        probing_ = false;
      }
    }
    auto processor = processor_.lock();
    auto gate = gate_.lock();
    if (processor && gate) tick(*processor, *gate);
  }
}

void Resender::tick(Processor& processor, Gate& gate) {
  const bool full_now = data_disk_nearly_full(processor.data_dir(), timing_.free_floor);
  const bool room_again = was_full_ && !full_now;
  was_full_ = full_now;
  const Processor::Waiting waiting = processor.waiting();
  if (waiting.files == 0) {
    pause_ = timing_.first;
    scheduled_ = false;
    probing_ = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Room again, or a file of a full disk got through: everything waiting goes at once.
  if (room_again || (probing_ && !waiting.disk_full)) {
    if (room_again) log::info("[pipeline] The data disk has room again");
    resend_waiting(processor, gate, SIZE_MAX);
    pause_ = timing_.first;
    scheduled_ = true;
    due_ = now + pause_;
    probing_ = false;
    return;
  }
  if (!scheduled_) {
    scheduled_ = true;
    due_ = now + pause_;
  }
  if (now < due_) {
    resend_waiting(processor, gate, 0);  // late replies only
    return;
  }
  probing_ = waiting.disk_full || full_now;
  resend_waiting(processor, gate, probing_ ? timing_.probe : SIZE_MAX);
  pause_ = std::min(pause_ * 2, timing_.longest);
  due_ = now + pause_;
}

void resend_when_service_ready(UnifiedServerClient& client, std::weak_ptr<Processor> processor,
                               std::weak_ptr<Gate> gate, ResendTiming timing) {
  if (auto held = processor.lock()) {
    held->set_late_resend([gate](const Job& job) {
      if (auto held_gate = gate.lock()) offer_again(*held_gate, job);
    });
  }
  auto resender = std::make_shared<Resender>(processor, gate, timing);
  client.on_service_ready([processor = std::move(processor), gate = std::move(gate), resender] {
    auto held_processor = processor.lock();
    auto held_gate = gate.lock();
    if (held_processor && held_gate) resend_left_pending(*held_processor, *held_gate);
    resender->service_ready();
  });
}

}  // namespace mf
