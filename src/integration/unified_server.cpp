#include "integration/unified_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "common/utf8.h"
#include "core/model_manager.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

#ifndef MF_DEV_SERVICE_PATH
#define MF_DEV_SERVICE_PATH "corvane"
#endif

namespace mf {
namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;
constexpr std::chrono::milliseconds kStartPause(500);
constexpr std::chrono::milliseconds kReapPoll(20);
// How long a dead service's exit status is waited for, only for the log line that reports it.
constexpr std::chrono::milliseconds kExitStatusWait(500);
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

// The processes of process group `group` that have not ended (zombies do not count).
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // "pid (name) state ppid pgrp ..."; the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

void signal_group(pid_t group, int signal) {
  if (group > 0) ::kill(-group, signal);
}

// Ends a service that was dropped: waits for it to end by itself after its input closed, then
// terminates its group (waking stopped members), then kills the members other than the service
// itself (a launcher then cleans up after the program it started), then the whole group. Reaps it.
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
    std::vector<pid_t> others = group_members(group);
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

// A service that has ended, in words for the log.
std::string exit_text(const std::optional<common::ExitStatus>& status) {
  if (!status) return "its output ended";
  if (status->signal != 0) return fmt::format("killed by signal {}", status->signal);
  return fmt::format("exit status {}", status->code);
}

template <class Fn>
void spawn_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    stop_program("failed to spawn thread");
  }
}

// A write to a service that has gone must give EPIPE, not end the program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads `fd` in lines (line feed, with a carriage return before it dropped; the last line may
// lack its line feed) and hands each to `on_line` until the stream ends.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  std::string pending;
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      on_line(std::string_view(pending).substr(start, end - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    on_line(std::string_view(pending));
  }
  ::close(fd);
}

void set_state(const std::shared_ptr<Locked<ServiceState>>& state, const AppHandlePtr& app,
               ServiceState next) {
  const nlohmann::json payload = nlohmann::json::parse(next.to_json().dump());
  *state->lock() = std::move(next);
  if (app) app->emit("server:status", payload);
}

ServiceState current_state(const std::shared_ptr<Locked<ServiceState>>& state) {
  return *state->lock();
}

void apply_status(const nlohmann::json& line, std::string_view status,
                  const std::shared_ptr<Locked<ServiceState>>& state, std::atomic<std::uint64_t>& in_flight,
                  const AppHandlePtr& app) {
  if (status == "processing") {
    if (in_flight.fetch_add(1) == 0) set_state(state, app, ServiceState::indexing());
  } else if (status == "idle") {
    if (current_state(state).kind == ServiceState::Kind::Searching) {
      set_state(state, app, in_flight.load() > 0 ? ServiceState::indexing() : ServiceState::idle());
      return;
    }
    std::uint64_t before = in_flight.load();
    if (before == 0) {
      set_state(state, app, ServiceState::idle());
      return;
    }
    while (before > 0 && !in_flight.compare_exchange_weak(before, before - 1)) {
    }
    if (before <= 1) {
      in_flight.store(0);
      set_state(state, app, ServiceState::idle());
    }
  } else if (status == "ready") {
    const auto workers = line.find("indexing_workers");
    if (workers != line.end() && workers->is_number_integer() &&
        (workers->is_number_unsigned() || workers->get<std::int64_t>() >= 0)) {
      log::info(fmt::format("[unified-server] corvane reports {} indexing workers", workers->dump()));
    }
    if (current_state(state).kind != ServiceState::Kind::ModelLoading)
      set_state(state, app, ServiceState::idle());
  } else if (status == "searching") {
    const auto query = line.find("query");
    set_state(
        state, app,
        ServiceState::searching(query != line.end() && query->is_string() ? query->get<std::string>() : ""));
  } else if (status == "model_loading") {
    set_state(state, app, ServiceState::model_loading());
  } else if (status == "preload_failed") {
    const auto error = line.find("error");
    std::string reason = error != line.end() && error->is_string() ? error->get<std::string>()
                                                                   : std::string("model preload failed");
    log::error("[unified-server] preload_failed: " + reason);
    set_state(state, app, ServiceState::error(std::move(reason)));
  } else {
    log::warn(fmt::format("[unified-server] status: {}", status));
  }
}

}  // namespace

std::string_view ServiceState::name() const {
  switch (kind) {
    case Kind::Idle:
      return "idle";
    case Kind::Indexing:
      return "indexing";
    case Kind::Processing:
      return "processing";
    case Kind::Searching:
      return "searching";
    case Kind::ModelLoading:
      return "model_loading";
    case Kind::Error:
      return "error";
  }
  return "idle";
}

nlohmann::ordered_json ServiceState::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = std::string(name());
  switch (kind) {
    case Kind::Processing:
      j["file"] = file;
      j["category"] = category;
      break;
    case Kind::Searching:
      j["query"] = query;
      break;
    case Kind::Error:
      j["reason"] = reason;
      break;
    default:
      break;
  }
  return j;
}

void ReplyChannel::deliver(nlohmann::json reply) {
  {
    std::lock_guard lock(mutex_);
    if (reply_ || line_ || closed_) return;
    reply_ = std::move(reply);
  }
  ready_.notify_all();
}

void ReplyChannel::deliver_line(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (reply_ || line_ || closed_) return;
    line_ = std::move(line);
  }
  ready_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<nlohmann::json> ReplyChannel::wait_for(std::chrono::milliseconds timeout, bool* closed) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return reply_.has_value() || line_.has_value() || closed_; });
  if (closed) *closed = !reply_ && !line_ && closed_;
  if (reply_) return std::move(*reply_);
  if (!line_) return std::nullopt;
  const std::string line = std::move(*line_);
  line_.reset();
  lock.unlock();
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    log::error(fmt::format("[unified-server] parse error: {} - {}", e.what(), line));
    return std::nullopt;
  }
}

ServerHandle::ServerHandle(common::ChildProcess child, std::shared_ptr<PendingRequests> pending,
                           std::filesystem::path log_path, std::chrono::milliseconds stop_grace,
                           std::chrono::milliseconds kill_grace, std::uint64_t generation)
    : child_(std::move(child)),
      pid_(child_->pid()),
      pending_(std::move(pending)),
      log_path_(std::move(log_path)),
      stop_grace_(stop_grace),
      kill_grace_(kill_grace),
      generation_(generation) {}

ServerHandle::~ServerHandle() {
  if (!child_) return;
  child_->close_stdin();
  // The service ends by itself when its input ends; one that hangs is ended so that it never runs
  // beside its successor. Either way it is reaped.
  spawn_detached([child = std::move(*child_), stop_grace = stop_grace_, kill_grace = kill_grace_]() mutable {
    reap_service(std::move(child), stop_grace, kill_grace);
  });
  child_.reset();
}

bool ServerHandle::output_ended() const {
  return pending_->lock()->closed;
}

std::optional<common::ExitStatus> ServerHandle::try_exit_status() {
  std::lock_guard lock(stdin_mutex_);
  return child_ ? child_->try_wait() : std::nullopt;
}

Result<void> ServerHandle::write_line(std::string_view line) {
  std::lock_guard lock(stdin_mutex_);
  const int fd = child_ ? child_->stdin_fd() : -1;
  if (fd < 0) return fail(common::io_error_text(EBADF));
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::io_error_text(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What a start's reader threads tell the client's restart thread, and the hooks run when a service
// is ready. Shared by the client and the readers, which may outlive it.
struct ServiceEvents {
  std::mutex mutex;  // guards the fields below; a leaf, never held while calling out
  std::condition_variable changed;
  std::deque<std::uint64_t> ended;  // starts whose service's output has ended, oldest first
  bool closing = false;             // the client is being destroyed
  std::vector<std::function<void()>> ready_hooks;
  unsigned quick_deaths = 0;  // restart thread only: deaths in a row soon after their start
};

UnifiedServerClient::UnifiedServerClient(std::shared_ptr<std::atomic<bool>> stop_flag,
                                         HealthMonitorConfig health, ServiceLaunchConfig launch)
    : health_config(health),
      launch_config(std::move(launch)),
      state(std::make_shared<Locked<ServiceState>>(ServiceState::model_loading())),
      ocr_available(std::make_shared<Locked<bool>>(false)),
      stop(stop_flag ? std::move(stop_flag) : std::make_shared<std::atomic<bool>>(false)),
      failures(0u),
      events_(std::make_shared<ServiceEvents>()) {
  try {
    restarter_ = std::thread([this] { restart_loop(); });
  } catch (const std::system_error&) {
    stop_program("failed to spawn thread");
  }
}

UnifiedServerClient::~UnifiedServerClient() {
  {
    std::lock_guard lock(events_->mutex);
    events_->closing = true;
  }
  events_->changed.notify_all();
  if (restarter_.joinable()) restarter_.join();
  std::unique_lock lock(server_lock);
  server.reset();
}

void UnifiedServerClient::on_service_ready(std::function<void()> hook) {
  std::lock_guard lock(events_->mutex);
  events_->ready_hooks.push_back(std::move(hook));
}

ServerHandle* UnifiedServerClient::await_service(std::shared_lock<WriterPreferringLock>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + launch_config.replace_wait;
  while (wanted && health_config.auto_restart && (!server || server->output_ended())) {
    if (server_changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return server.get();
}

void UnifiedServerClient::restart_loop() {
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(events_->mutex);
      events_->changed.wait(lock, [&] { return events_->closing || !events_->ended.empty(); });
      if (events_->closing) return;
      generation = events_->ended.front();
      events_->ended.pop_front();
    }
    restart_after_death(generation);
  }
}

void UnifiedServerClient::restart_after_death(std::uint64_t dead) {
  std::chrono::milliseconds delay{0};
  AppHandlePtr start_app;
  {
    std::unique_lock lock(server_lock);
    // Stopped or replaced meanwhile, or left as it is by choice.
    if (!server || server->generation() != dead || !wanted || !health_config.auto_restart) return;
    const auto lived = std::chrono::steady_clock::now() - server->started_at();
    unsigned& quick = events_->quick_deaths;
    quick = lived < launch_config.stable_after ? quick + 1 : 1;
    delay = launch_config.restart_delay;
    for (unsigned i = 1; i < quick && delay < launch_config.restart_delay_max; ++i) delay *= 2;
    delay = std::min(delay, launch_config.restart_delay_max);
    std::optional<common::ExitStatus> status = server->try_exit_status();
    const auto give_up = std::chrono::steady_clock::now() + kExitStatusWait;
    while (!status && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kReapPoll);
      status = server->try_exit_status();
    }
    log::error(fmt::format("[unified-server] Service {} stopped unexpectedly ({}); restarting in {} ms",
                           server->pid(), exit_text(status), delay.count()));
    server.reset();
    *state->lock() = ServiceState::idle();
    start_app = app;
    server_changed.notify_all();
  }
  for (;;) {
    {
      std::unique_lock lock(events_->mutex);
      if (events_->changed.wait_for(lock, delay, [&] { return events_->closing; })) return;
    }
    auto started = start_document_service(*this, start_app, /*only_if_wanted=*/true);
    if (started) return;
    delay = std::min(delay * 2, launch_config.restart_delay_max);
    log::error(fmt::format("[unified-server] Restart failed: {}; trying again in {} ms", started.error(),
                           delay.count()));
  }
}

std::optional<pid_t> UnifiedServerClient::service_pid() {
  std::shared_lock lock(server_lock);
  if (!server) return std::nullopt;
  return server->pid();
}

std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop) {
  return create_server_client(std::move(stop), HealthMonitorConfig{});
}

std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop,
                                                          HealthMonitorConfig health,
                                                          ServiceLaunchConfig launch) {
  return std::make_shared<UnifiedServerClient>(std::move(stop), health, std::move(launch));
}

bool is_dev_mode() {
  const char* value = std::getenv("MARROWFIND_DEV");
  return value != nullptr && std::string_view(value) == "1";
}

Result<std::vector<std::string>> service_command(bool dev_mode, const std::filesystem::path& executable) {
  if (dev_mode) {
    std::string program = env_or(std::string(kDevServiceVariable).c_str(), "");
    if (program.empty()) program = MF_DEV_SERVICE_PATH;
    return std::vector<std::string>{program, "--server"};
  }
  const auto dir = executable.parent_path();
  if (dir.empty()) return fail("Cannot determine executable directory");
  const auto first = dir / "corvane";
  const auto second = dir / "corvane-x86_64-unknown-linux-gnu";
  for (const auto& candidate : {first, second}) {
    if (metadata_readable(candidate)) return std::vector<std::string>{candidate.string(), "--server"};
  }
  return fail(
      fmt::format("Sidecar binary not found. Looked for:\n  {}\n  {}", first.string(), second.string()));
}

Result<void> start_document_service(UnifiedServerClient& client, const AppHandlePtr& app) {
  return start_document_service(client, app, false);
}

Result<void> start_document_service(UnifiedServerClient& client, const AppHandlePtr& app,
                                    bool only_if_wanted) {
  ignore_sigpipe();
  std::unique_lock lock(client.server_lock);
  if (client.server) {
    client.wanted = true;
    return {};
  }
  if (only_if_wanted && !client.wanted) return {};

  const auto& launch = client.launch_config;
  const std::filesystem::path data_dir = launch.data_dir.empty() ? app_data_dir() : launch.data_dir;
  const auto hf_cache = data_dir / kHfCacheDirName;
  const auto logs = data_dir / kLogsDirName;
  std::error_code ignored;
  std::filesystem::create_directories(hf_cache, ignored);
  std::filesystem::create_directories(logs, ignored);
  const auto log_path = logs / "corvane.log";

  const bool dev = is_dev_mode();
  std::vector<std::string> argv;
  if (launch.command) {
    argv = *launch.command;
  } else {
    std::error_code error;
    std::filesystem::path executable;
    if (!dev) {
      executable = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return fail("Cannot resolve current executable: " + common::io_error_text(error));
    }
    auto command = service_command(dev, executable);
    if (!command) return fail(command.error());
    argv = std::move(*command);
  }

  std::string models_info;
  try {
    models_info = build_models_info(data_dir).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Failed to serialize models info: {}", e.what()));
  }
  const std::string log_level = env_or("MARROWFIND_LOG", dev ? "debug" : "info");

  common::SpawnOptions options;
  options.new_process_group = true;
  options.extra_env = {"HF_HOME=" + hf_cache.string(), "CORVANE_LOG_DIR=" + logs.string(),
                       "CORVANE_LOG_LEVEL=" + log_level, "CORVANE_MODELS_INFO=" + models_info};
  options.extra_env.insert(options.extra_env.end(), launch.extra_env.begin(), launch.extra_env.end());
  auto spawned = common::ChildProcess::spawn(argv, options);
  if (!spawned.child) return fail("failed to spawn server process: " + spawned.error);
  common::ChildProcess child = std::move(*spawned.child);
  {
    auto& groups = service_groups();
    std::lock_guard groups_lock(groups.mutex);
    groups.live.insert(child.pid());
  }
  const std::uint64_t generation = ++client.generation;

  // The readers own their own copies of the output descriptors; the child record keeps standard input.
  const int out_fd = child.stdout_fd() >= 0 ? ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  const int err_fd = child.stderr_fd() >= 0 ? ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  child.close_stdout();
  child.close_stderr();
  const auto give_up = [&](const char* message) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    // Left to itself: its input closes and it is reaped.
    ServerHandle(std::move(child), std::make_shared<PendingRequests>(), log_path, launch.stop_grace,
                 launch.kill_grace, generation);
    return fail(message);
  };
  if (child.stdin_fd() < 0) return give_up("server: no stdin");
  if (out_fd < 0) return give_up("server: no stdout");
  if (err_fd < 0) return give_up("server: no stderr");

  auto pending = std::make_shared<PendingRequests>();
  auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto on_ready = [events = std::weak_ptr<ServiceEvents>(client.events())] {
    std::vector<std::function<void()>> hooks;
    if (auto alive = events.lock()) {
      std::lock_guard events_lock(alive->mutex);
      hooks = alive->ready_hooks;
    }
    for (const auto& hook : hooks) hook();
  };
  auto on_end = [events = std::weak_ptr<ServiceEvents>(client.events()), generation] {
    if (auto alive = events.lock()) {
      {
        std::lock_guard events_lock(alive->mutex);
        alive->ended.push_back(generation);
      }
      alive->changed.notify_all();
    }
  };
  spawn_detached([out_fd, pending, state = client.state, in_flight, app, on_ready, on_end] {
    service_stdout_reader(out_fd, pending, state, in_flight, app, on_ready, on_end);
  });
  spawn_detached([err_fd] { service_stderr_reader(err_fd); });

  log::info("[unified-server] Server started successfully");
  log::info("[unified-server] Log file: " + log_path.string());
  std::this_thread::sleep_for(kStartPause);
  log::info("[server-handle] Started. Log: " + log_path.string());
  client.server = std::make_unique<ServerHandle>(std::move(child), pending, log_path, launch.stop_grace,
                                                 launch.kill_grace, generation);
  client.wanted = true;
  client.app = app;
  client.server_changed.notify_all();
  return {};
}

Result<void> stop_document_service(UnifiedServerClient& client) {
  std::unique_lock lock(client.server_lock);
  client.server.reset();
  client.wanted = false;
  *client.state->lock() = ServiceState::idle();
  client.server_changed.notify_all();
  return {};
}

Result<void> restart_document_service(UnifiedServerClient& client, const AppHandlePtr& app) {
  {
    std::unique_lock lock(client.server_lock);
    client.server.reset();
    client.wanted = true;
    *client.state->lock() = ServiceState::idle();
    client.server_changed.notify_all();
  }
  std::this_thread::sleep_for(kStartPause);
  return start_document_service(client, app);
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
      if (!group_members(group).empty()) return false;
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
    for (const pid_t member : group_members(group)) {
      if (member != group) ::kill(member, SIGKILL);
    }
  }
  if (wait_all(std::min(deadline, std::chrono::steady_clock::now() + kQuitKillGrace))) return true;
  for (const pid_t group : live) signal_group(group, SIGKILL);
  return wait_all(deadline);
}

std::string next_request_id() {
  static std::atomic<std::uint64_t> last{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t now = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return "req-" + std::to_string(next);
}

Result<std::pair<std::shared_ptr<ReplyChannel>, std::string>> send_service_request(ServerHandle& handle,
                                                                                   nlohmann::json request) {
  auto channel = std::make_shared<ReplyChannel>();
  std::string id = next_request_id();
  {
    auto pending = handle.pending()->lock();
    if (pending->closed) return fail(std::string(kServiceOutputEnded));
    auto [it, inserted] = pending->waiters.try_emplace(id, channel);
    if (!inserted) {
      it->second->close();
      it->second = channel;
    }
  }
  request["id"] = id;
  std::string line;
  try {
    line = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  line += '\n';
  if (auto written = handle.write_line(line); !written) return fail(written.error());
  return std::make_pair(std::move(channel), std::move(id));
}

Result<nlohmann::json> call_service(ServerHandle& handle, nlohmann::json request,
                                    std::chrono::milliseconds timeout) {
  auto sent = send_service_request(handle, std::move(request));
  if (!sent) return fail(sent.error());
  auto& [channel, id] = *sent;
  bool closed = false;
  auto reply = channel->wait_for(timeout, &closed);
  if (reply) {
    const auto success = reply->find("success");
    if (success != reply->end() && success->is_boolean() && success->get<bool>()) return std::move(*reply);
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return fail(error->get<std::string>());
    return fail("unknown error");
  }
  if (closed) return fail(std::string(kServiceOutputEnded));
  const nlohmann::json cancel = {{"action", "cancel_request"}, {"id", "cancel-" + id}, {"target_req_id", id}};
  try {
    (void)handle.write_line(cancel.dump() + "\n");
  } catch (const nlohmann::json::exception&) {
  }
  return fail("server timeout");
}

namespace {

// Finds the text of a line's top-level "id" member without reading the rest of the line: the
// replies name their id first, so a large record is never parsed here.
class ReplyIdFinder : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> id;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && at_id_) {
      id = std::move(text);
      return false;  // found: stop reading
    }
    return value();
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool value() {
    at_id_ = false;
    return true;
  }
  bool open(bool object) {
    // Only an object line can carry an id; any other line is left to the full parse.
    if (depth_ == 0 && !object) return false;
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

void service_stdout_reader(int fd, std::shared_ptr<PendingRequests> pending,
                           std::shared_ptr<Locked<ServiceState>> state,
                           std::shared_ptr<std::atomic<std::uint64_t>> in_flight, AppHandlePtr app,
                           std::function<void()> on_ready, std::function<void()> on_end) {
  read_lines(fd, [&](std::string_view raw) {
    if (!common::is_valid_utf8(raw)) return;
    std::string text = common::strip(raw);
    if (text.empty()) return;
    // A reply goes to its caller as its line; only lines without a text id are parsed here.
    ReplyIdFinder finder;
    nlohmann::json::sax_parse(text, &finder);
    if (finder.id && !finder.id->empty()) {
      std::shared_ptr<ReplyChannel> waiter;
      {
        auto map = pending->lock();
        const auto it = map->waiters.find(*finder.id);
        if (it != map->waiters.end()) {
          waiter = std::move(it->second);
          map->waiters.erase(it);
        }
      }
      if (waiter) waiter->deliver_line(std::move(text));
      return;
    }
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      log::error(fmt::format("[unified-server] parse error: {} - {}", e.what(), raw));
      return;
    }
    if (value.is_object()) {
      const auto id = value.find("id");
      if (id != value.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        std::shared_ptr<ReplyChannel> waiter;
        {
          auto map = pending->lock();
          const auto it = map->waiters.find(id->get_ref<const std::string&>());
          if (it != map->waiters.end()) {
            waiter = std::move(it->second);
            map->waiters.erase(it);
          }
        }
        if (waiter) waiter->deliver(std::move(value));
        return;
      }
      const auto status = value.find("status");
      if (status != value.end() && status->is_string()) {
        apply_status(value, status->get_ref<const std::string&>(), state, *in_flight, app);
        if (on_ready && status->get_ref<const std::string&>() == "ready") on_ready();
        return;
      }
    }
    log::warn(fmt::format("[unified-server] untagged response: {}", raw));
  });
  // Nobody will answer the requests still waiting: release them now instead of at their time-outs.
  std::map<std::string, std::shared_ptr<ReplyChannel>, std::less<>> waiters;
  {
    auto map = pending->lock();
    map->closed = true;
    waiters.swap(map->waiters);
  }
  for (auto& [id, waiter] : waiters) waiter->close();
  log::info("[unified-server] stdout reader thread exited");
  if (on_end) on_end();
}

void service_stderr_reader(int fd) {
  read_lines(fd, [](std::string_view line) {
    if (!common::is_valid_utf8(line)) return;
    log::warn(fmt::format("[unified-server] {}", line));
  });
  log::info("[unified-server] stderr reader thread exited");
}

}  // namespace mf
