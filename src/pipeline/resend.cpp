#include "pipeline/resend.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "filters/file_identity.h"
#include "integration/unified_server.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {

namespace {

// Offers `job`'s file to the gate as it is on disk now; false when it is gone or not admitted. A
// removal needs no file: it always passes (the processor looks at the path as it is then).
bool offer_again(Gate& gate, const Job& job) {
  if (job.kind == ChangeKind::Removed) {
    return gate.admit_file(job.path, ChangeKind::Removed, 0, 0, job.directory_id) == GateDecision::Enqueued;
  }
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

struct Resender::State {
  State(std::weak_ptr<Processor> processor_, std::weak_ptr<Gate> gate_, ResendTiming timing_)
      : processor(std::move(processor_)), gate(std::move(gate_)), timing(timing_), pause(timing_.first) {}

  const std::weak_ptr<Processor> processor;
  const std::weak_ptr<Gate> gate;
  const ResendTiming timing;
  std::mutex mutex;  // guards closing and ready; a leaf
  std::condition_variable changed;
  bool closing = false;
  bool ready = false;
  // The thread's own.
  std::chrono::milliseconds pause;
  std::chrono::steady_clock::time_point due{};
  bool scheduled = false;
  bool was_full = false;  // the data disk was nearly full at the last look
  bool probing = false;   // the last round tried only a few files of a full disk
};

Resender::Resender(std::weak_ptr<Processor> processor, std::weak_ptr<Gate> gate, ResendTiming timing)
    : state_(std::make_shared<State>(std::move(processor), std::move(gate), timing)) {
  try {
    thread_ = std::thread([state = state_] {
      ::pthread_setname_np(::pthread_self(), "resender");
      loop(state);
    });
  } catch (const std::system_error& error) {
    stop_program(fmt::format("cannot start the resender: {}", error.what()));
  }
}

Resender::~Resender() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  if (!thread_.joinable()) return;
  // Let go on its own thread (it held the processor's last share): it ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Resender::service_ready() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready = true;
  }
  state_->changed.notify_all();
}

void Resender::loop(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait_for(lock, state->timing.tick, [&] { return state->closing || state->ready; });
      if (state->closing) return;
      if (state->ready) {
        state->ready = false;
        state->pause = state->timing.first;
        state->scheduled = false;
        state->probing = false;
      }
    }
    auto processor = state->processor.lock();
    auto gate = state->gate.lock();
    if (processor && gate) tick(*state, *processor, *gate);
  }
}

void Resender::tick(State& state, Processor& processor, Gate& gate) {
  const ResendTiming& timing = state.timing;
  const bool full_now = data_disk_nearly_full(processor.data_dir(), timing.free_floor);
  const bool room_again = state.was_full && !full_now;
  state.was_full = full_now;
  // Said whenever it happens: the files that waited may have been taken by a probe that got
  // through before this look.
  if (room_again) log::info("[pipeline] The data disk has room again");
  const Processor::Waiting waiting = processor.waiting();
  if (waiting.files == 0) {
    state.pause = timing.first;
    state.scheduled = false;
    state.probing = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Room again, or a file of a full disk got through: everything waiting goes at once.
  if (room_again || (state.probing && !waiting.disk_full)) {
    resend_waiting(processor, gate, SIZE_MAX);
    state.pause = timing.first;
    state.scheduled = true;
    state.due = now + state.pause;
    state.probing = false;
    return;
  }
  if (!state.scheduled) {
    state.scheduled = true;
    state.due = now + state.pause;
  }
  if (now < state.due) {
    resend_waiting(processor, gate, 0);  // late replies only
    return;
  }
  state.probing = waiting.disk_full || full_now;
  resend_waiting(processor, gate, state.probing ? timing.probe : SIZE_MAX);
  state.pause = std::min(state.pause * 2, timing.longest);
  state.due = now + state.pause;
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
