/*
 * Starts, stops and replaces the document service child process and keeps the client's view of it.
 * `start_document_service` spawns the child under the write lock of `server_lock`, hands its
 * output to two detached reader threads, and installs a `ServerHandle` with a new generation;
 * requests hold the read lock and may wait in `await_service` for a replacement. When a start's
 * output ends, its generation is queued in `ServiceEvents`; the client's restart thread checks
 * that the same handle is still installed, wanted and not being replaced, then logs the exit, sets
 * the error state and starts again after a delay that doubles up to a maximum. Stopping clears
 * `wanted` and restarting marks the handle `replaced`, so the restart thread leaves either alone.
 */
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
#include "integration/service_groups.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

#ifndef MF_DEV_SERVICE_PATH
// Program run in dev mode when the dev service variable is unset or empty.
#define MF_DEV_SERVICE_PATH "corvane"
#endif

namespace mf {
namespace {

// `start_document_service` sleeps this long after spawning while it still holds the write lock, so
// requests wait until the handle is installed; `restart_document_service` also pauses this long,
// without the lock, before starting.
constexpr std::chrono::milliseconds kStartPause(500);
// Poll interval for a dead service's exit status in `restart_after_death`.
constexpr std::chrono::milliseconds kReapPoll(20);
// How long a dead service's exit status is waited for, only for the log line that reports it.
constexpr std::chrono::milliseconds kExitStatusWait(500);

// A service that has ended, in words for the log.
std::string exit_text(const std::optional<common::ExitStatus>& status) {
  // nullopt means no status was had in time; a nonzero signal is reported in preference to the
  // exit code, for example "killed by signal 9" or "exit status 3".
  if (!status) return "its output ended";
  if (status->signal != 0) return fmt::format("killed by signal {}", status->signal);
  return fmt::format("exit status {}", status->code);
}

// Failure to create a thread ends the program through `stop_program`.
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

// Only an unset variable gives the fallback; a variable set to empty gives "".
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

// Only checks that `stat` succeeds, not that the file can be run.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
  // Reached only for a value outside the listed kinds.
  return "idle";
}

nlohmann::ordered_json ServiceState::to_json() const {
  // An ordered object keeps "state" first; only processing, searching and error add fields.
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

// The child record is moved into a detached reaper, so the destructor never blocks on the process;
// stdin is closed first to let the service end by itself.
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

// True once the stdout reader has closed the request map, which happens when the service's output
// ends.
bool ServerHandle::output_ended() const {
  return pending_->lock()->closed;
}

// Shares `stdin_mutex_` with `write_line`, so the child record is never used by both at once;
// gives nullopt both while the child runs and when there is no child.
std::optional<common::ExitStatus> ServerHandle::try_exit_status() {
  std::lock_guard lock(stdin_mutex_);
  return child_ ? child_->try_wait() : std::nullopt;
}

// The mutex keeps lines from different requests from interleaving. Partial writes are continued,
// EINTR is retried, and because SIGPIPE is ignored a gone service gives an error instead of ending
// the program.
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
  // Signals a new ended start or closing; `restart_after_death` also waits on it during its delay,
  // so destruction cuts the delay short.
  std::condition_variable changed;
  std::deque<std::uint64_t> ended;  // starts whose service's output has ended, oldest first
  bool closing = false;             // the client is being destroyed
  // Copied out by each start's `on_ready`, then run without the mutex.
  std::vector<std::function<void()>> ready_hooks;
  unsigned quick_deaths = 0;  // restart thread only: deaths in a row soon after their start
};

// The state starts as model loading and a stop flag is made when none is given. The restart thread
// captures `this` and starts at once, so the destructor must join it before members go.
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

// `closing` is set under the mutex so the restart thread's wait predicate cannot miss it; a
// restart waiting out its delay returns, but one inside `start_document_service` is waited for by
// the join. Only then is the handle reset.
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

// Hooks run on each start's stdout reader thread whenever that service sends `ready`, for every
// start and not only the first.
void UnifiedServerClient::on_service_ready(std::function<void()> hook) {
  std::lock_guard lock(events_->mutex);
  events_->ready_hooks.push_back(std::move(hook));
}

// The caller holds the read lock, which the wait gives up while it sleeps. It waits at most
// `replace_wait` in total, and not at all when the service is not wanted or auto restart is off;
// it may still return null or a handle whose output has ended.
ServerHandle* UnifiedServerClient::await_service(std::shared_lock<WriterPreferringLock>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + launch_config.replace_wait;
  while (wanted && health_config.auto_restart && (!server || server->output_ended())) {
    if (server_changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return server.get();
}

// Deaths are handled one at a time, oldest first; closing is checked first, so deaths still queued
// at destruction are dropped.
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

// Decides under the write lock whether this death is to be restarted, computes the delay and drops
// the dead handle; then, without the lock, waits and starts again until a start succeeds or the
// client closes.
void UnifiedServerClient::restart_after_death(std::uint64_t dead) {
  std::chrono::milliseconds delay{0};
  AppHandlePtr start_app;
  ServiceState down;
  {
    std::unique_lock lock(server_lock);
    // Stopped or replaced meanwhile, or left as it is by choice.
    if (!server || server->generation() != dead || !wanted || !health_config.auto_restart) return;
    // The program is ending and ended it: an asked-for stop, not a death.
    if (service_processes_ending()) {
      log::info(fmt::format("[unified-server] Service {} ended with the program", server->pid()));
      return;
    }
    // Being replaced by the health monitor, which starts the new one.
    if (server->pending()->lock()->replaced) return;
    const auto lived = std::chrono::steady_clock::now() - server->started_at();
    unsigned& quick = events_->quick_deaths;
    // Example with restart_delay 50 ms, max 400 ms and stable_after 60 s: deaths in a row give
    // quick counts 1 to 5 and pauses 50, 100, 200, 400, 400. A service that lived past
    // stable_after resets the count to 1, so it waits 50 ms.
    quick = lived < launch_config.stable_after ? quick + 1 : 1;
    delay = launch_config.restart_delay;
    for (unsigned i = 1; i < quick && delay < launch_config.restart_delay_max; ++i) delay *= 2;
    delay = std::min(delay, launch_config.restart_delay_max);
    // The status is polled for up to `kExitStatusWait` while the write lock is held, only for the
    // log line.
    std::optional<common::ExitStatus> status = server->try_exit_status();
    const auto give_up = std::chrono::steady_clock::now() + kExitStatusWait;
    while (!status && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kReapPoll);
      status = server->try_exit_status();
    }
    log::error(fmt::format("[unified-server] Service {} stopped unexpectedly ({}); restarting in {} ms",
                           server->pid(), exit_text(status), delay.count()));
    // Dropping the handle closes its stdin and reaps the child in the background.
    server.reset();
    // Nothing can be searched until a new service says it is ready (its `ready` line ends this).
    down = ServiceState::error(
        fmt::format("the document service stopped ({}) and is being restarted", exit_text(status)));
    *state->lock() = down;
    start_app = app;
    server_changed.notify_all();
  }
  if (start_app) start_app->emit("server:status", down.to_json());
  for (;;) {
    {
      std::unique_lock lock(events_->mutex);
      if (events_->changed.wait_for(lock, delay, [&] { return events_->closing; })) return;
    }
    // `only_if_wanted` makes a stop during the delay cancel the restart; the start also succeeds
    // without spawning when a handle is already installed.
    auto started = start_document_service(*this, start_app, /*only_if_wanted=*/true);
    if (started) return;
    // A failed start doubles the delay up to the maximum, independent of the death count; for
    // example 100 ms becomes 200 ms.
    delay = std::min(delay * 2, launch_config.restart_delay_max);
    log::error(fmt::format("[unified-server] Restart failed: {}; trying again in {} ms", started.error(),
                           delay.count()));
  }
}

// Gives the installed handle's pid even when that service has died, as with auto restart off.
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

// Only the exact value "1" enables dev mode.
bool is_dev_mode() {
  const char* value = std::getenv("MARROWFIND_DEV");
  return value != nullptr && std::string_view(value) == "1";
}

// Dev mode does not check that the program exists. Otherwise the two names are tried in the
// executable's directory, the first that exists wins, and the error lists both.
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

// Holds the write lock for the whole start, spawn and start pause included. With a handle
// installed it only marks the service wanted; the restart thread passes `only_if_wanted` so a stop
// made meanwhile is respected.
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
  // Errors creating the directories are ignored; the spawn goes ahead regardless.
  const std::filesystem::path data_dir = launch.data_dir.empty() ? app_data_dir() : launch.data_dir;
  const auto hf_cache = data_dir / kHfCacheDirName;
  const auto logs = data_dir / kLogsDirName;
  std::error_code ignored;
  std::filesystem::create_directories(hf_cache, ignored);
  std::filesystem::create_directories(logs, ignored);
  const auto log_path = logs / "corvane.log";

  const bool dev = is_dev_mode();
  std::vector<std::string> argv;
  // A configured command replaces the lookup; the executable path is resolved only when it is
  // needed outside dev mode.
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
  // The child gets its own process group, and its pid is recorded with `track_service_group`.
  options.new_process_group = true;
  options.extra_env = {"HF_HOME=" + hf_cache.string(), "CORVANE_LOG_DIR=" + logs.string(),
                       "CORVANE_LOG_LEVEL=" + log_level, "CORVANE_MODELS_INFO=" + models_info};
  // Launch-specific variables come after the defaults.
  options.extra_env.insert(options.extra_env.end(), launch.extra_env.begin(), launch.extra_env.end());
  auto spawned = common::ChildProcess::spawn(argv, options);
  if (!spawned.child) return fail("failed to spawn server process: " + spawned.error);
  common::ChildProcess child = std::move(*spawned.child);
  track_service_group(child.pid());
  // The generation is taken before the checks below, so a start that gives up still uses a number;
  // that generation is never installed and never restarted.
  const std::uint64_t generation = ++client.generation;

  // The readers own their own copies of the output descriptors; the child record keeps standard input.
  const int out_fd = child.stdout_fd() >= 0 ? ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  const int err_fd = child.stderr_fd() >= 0 ? ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  child.close_stdout();
  child.close_stderr();
  // A temporary handle is destroyed at once, closing the child's stdin and reaping it in the
  // background; no reader runs, so no end is queued.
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
  // Holds the events weakly because the readers may outlive the client; hooks are copied under the
  // mutex and run after it is released.
  auto on_ready = [events = std::weak_ptr<ServiceEvents>(client.events())] {
    std::vector<std::function<void()>> hooks;
    if (auto alive = events.lock()) {
      std::lock_guard events_lock(alive->mutex);
      hooks = alive->ready_hooks;
    }
    for (const auto& hook : hooks) hook();
  };
  // Queues this start's generation; the restart thread acts only if that generation is still the
  // installed one.
  auto on_end = [events = std::weak_ptr<ServiceEvents>(client.events()), generation] {
    if (auto alive = events.lock()) {
      {
        std::lock_guard events_lock(alive->mutex);
        alive->ended.push_back(generation);
      }
      alive->changed.notify_all();
    }
  };
  // The reader and the handle share the same request map, which is how requests reach their
  // replies and are released when output ends.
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
  // `wanted` and the window handle are set only when the start succeeds.
  client.wanted = true;
  client.app = app;
  client.server_changed.notify_all();
  return {};
}

// Never fails and may be called twice. Clearing `wanted` makes a pending restart skip its start
// and lets requests waiting in `await_service` return.
Result<void> stop_document_service(UnifiedServerClient& client) {
  std::unique_lock lock(client.server_lock);
  client.server.reset();
  client.wanted = false;
  *client.state->lock() = ServiceState::idle();
  client.server_changed.notify_all();
  return {};
}

Result<void> restart_document_service(UnifiedServerClient& client, const AppHandlePtr& app) {
  // Killed under the read lock, so that its requests in flight (which hold that lock) end now
  // instead of at their time-outs, and the write lock below is had at once.
  std::optional<std::uint64_t> hung;
  {
    std::shared_lock lock(client.server_lock);
    if (client.server) {
      // The mark makes the restart thread treat this death as a replacement, not a crash.
      client.server->pending()->lock()->replaced = true;
      hung = client.server->generation();
      if (!kill_service_group(client.server->pid(), client.launch_config.kill_grace))
        log::warn("[unified-server] The service that stopped answering is not gone yet");
    }
  }
  {
    std::unique_lock lock(client.server_lock);
    // The handle is dropped only if it is still the one killed; if another start was installed
    // between the two locks, it is kept and the start below only marks it wanted.
    if (client.server && hung && client.server->generation() == *hung) client.server.reset();
    client.wanted = true;
    *client.state->lock() = ServiceState::idle();
    client.server_changed.notify_all();
  }
  // The pause runs without the lock, before the new start.
  std::this_thread::sleep_for(kStartPause);
  return start_document_service(client, app);
}

}  // namespace mf
