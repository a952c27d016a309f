#include "integration/service_groups.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "utils/logging.h"

namespace mf {
namespace {

constexpr std::chrono::milliseconds kReapPoll(20);
// At the program's end a service gets this long after SIGTERM before its group is killed.
constexpr std::chrono::milliseconds kQuitKillGrace(3000);

// The process groups of every service this program started and has not reaped yet; at the end of
// the program they are ended without waiting out their stop grace. Never destroyed: detached
// reapers may still use it while the process exits.
struct ServiceGroups {
  std::mutex mutex;  // guards the fields below; a leaf
  std::condition_variable changed;
  std::set<pid_t> live;
  bool hurry = false;  // the program is ending
};

ServiceGroups& service_groups() {
  static auto* groups = new ServiceGroups;
  return *groups;
}

bool hurried() {
  auto& groups = service_groups();
  std::lock_guard lock(groups.mutex);
  return groups.hurry;
}

void signal_group(pid_t group, int signal) {
  if (group > 0) ::kill(-group, signal);
}

}  // namespace

void reap_service(common::ChildProcess child, std::chrono::milliseconds stop_grace,
                  std::chrono::milliseconds kill_grace) {
  const pid_t group = child.pid();
  const auto wait_until = [&](std::chrono::milliseconds limit, bool cut_short_at_exit) {
    const auto start = std::chrono::steady_clock::now();
    while (!child.try_wait()) {
      const auto allowed = cut_short_at_exit && hurried() ? std::chrono::milliseconds(0) : limit;
      if (std::chrono::steady_clock::now() - start >= allowed) return false;
      std::this_thread::sleep_for(kReapPoll);
    }
    return true;
  };
  bool ended = wait_until(stop_grace, true);
  if (!ended) {
    log::warn(fmt::format("[unified-server] Service {} still running after its input closed; sending SIGTERM",
                          group));
    signal_group(group, SIGTERM);
    signal_group(group, SIGCONT);
    ended = wait_until(kill_grace, false);
  }
  if (!ended) {
    std::vector<pid_t> others = common::process_group_members(group);
    std::erase(others, group);
    if (!others.empty()) {
      log::warn(
          fmt::format("[unified-server] Service {} ignored SIGTERM; sending SIGKILL to the {} other "
                      "process(es) of its group",
                      group, others.size()));
      for (const pid_t other : others) ::kill(other, SIGKILL);
      ended = wait_until(kill_grace, false);
    }
  }
  if (!ended) {
    log::warn(fmt::format("[unified-server] Service {} ignored SIGTERM; sending SIGKILL", group));
    signal_group(group, SIGKILL);
    child.wait();
  }
  // Nothing the service started outlives it.
  signal_group(group, SIGKILL);
  auto& groups = service_groups();
  {
    std::lock_guard lock(groups.mutex);
    groups.live.erase(group);
  }
  groups.changed.notify_all();
}

void track_service_group(pid_t group) {
  auto& groups = service_groups();
  std::lock_guard lock(groups.mutex);
  groups.live.insert(group);
}

bool kill_service_group(pid_t group, std::chrono::milliseconds limit) {
  log::warn(
      fmt::format("[unified-server] Service {} stopped answering; sending SIGKILL to its group", group));
  signal_group(group, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!common::process_group_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
  return true;
}

bool service_processes_ending() {
  return hurried();
}

bool end_service_processes(std::chrono::milliseconds limit) {
  auto& groups = service_groups();
  std::set<pid_t> live;
  {
    std::lock_guard lock(groups.mutex);
    groups.hurry = true;
    live = groups.live;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto all_ended = [&] {
    for (const pid_t group : live) {
      if (!common::process_group_members(group).empty()) return false;
    }
    return true;
  };
  const auto wait_all = [&](std::chrono::steady_clock::time_point until) {
    while (!all_ended()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kReapPoll);
    }
    return true;
  };
  // Termination lets a launcher remove what it unpacked; a stopped process is woken to see it.
  for (const pid_t group : live) {
    signal_group(group, SIGTERM);
    signal_group(group, SIGCONT);
  }
  if (wait_all(std::min(deadline, std::chrono::steady_clock::now() + kQuitKillGrace))) return true;
  for (const pid_t group : live) {
    for (const pid_t member : common::process_group_members(group)) {
      if (member != group) ::kill(member, SIGKILL);
    }
  }
  if (wait_all(std::min(deadline, std::chrono::steady_clock::now() + kQuitKillGrace))) return true;
  for (const pid_t group : live) signal_group(group, SIGKILL);
  return wait_all(deadline);
}

}  // namespace mf
