#pragma once
// The one shared client of the document service `corvane`: the child process with piped standard
// streams, its start and stop, the request transport over its standard input (one JSON object per
// line, replies matched by id) and the reader threads that follow its standard output and error.
// The service state the window is sent as `server:status` is kept here.
//
// Threads: any thread may send requests and read the state. Lock order: `server` (read or write)
// before a handle's standard-input mutex or its pending map (those two are never held together);
// `state`, `ocr_available`, `failures` and the restart events' mutex are leaves, taken alone and
// never across a request.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "integration/rw_lock.h"
#include "integration/service_requests.h"
#include "utils/app_handle.h"
#include "utils/locked.h"
#include "utils/result.h"

namespace mf {

// Health settings, fixed when the client is made; read by the health monitor.
struct HealthMonitorConfig {
  std::chrono::milliseconds check_interval = std::chrono::seconds(60);
  std::chrono::milliseconds check_timeout = std::chrono::seconds(5);  // the health request's wait
  std::uint32_t failure_threshold = 3;
  bool auto_restart = true;
};

// How the service child is started. The defaults are the program's; tests replace them.
struct ServiceLaunchConfig {
  // The application data directory; empty means app_data_dir().
  std::filesystem::path data_dir;
  // When set, this argument vector is run instead of the chosen program (followed by nothing).
  std::optional<std::vector<std::string>> command;
  // "NAME=value" entries added after the service's own variables.
  std::vector<std::string> extra_env;
  // A stopped service that has not exited this long after its input closed gets SIGTERM, and
  // SIGKILL when it is still there after `kill_grace` more.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
  // A service that dies without being asked to stop is started again after `restart_delay`; the
  // pause doubles, up to `restart_delay_max`, while each new service dies within `stable_after` of
  // its start.
  std::chrono::milliseconds restart_delay = std::chrono::milliseconds(500);
  std::chrono::milliseconds restart_delay_max = std::chrono::seconds(30);
  std::chrono::milliseconds stable_after = std::chrono::seconds(60);
  // How long a file's request waits for a service that is being replaced before it gives up.
  std::chrono::milliseconds replace_wait = std::chrono::seconds(90);
  // When set, every file's request waits this long for its reply instead of its category's time
  // limit (tests shorten it).
  std::optional<std::chrono::milliseconds> process_timeout;
};

// The service state as the client keeps it. JSON form: {"state": name, then the kind's fields}.
struct ServiceState {
  enum class Kind { Idle, Indexing, Processing, Searching, ModelLoading, Error };
  Kind kind = Kind::ModelLoading;
  std::string file;      // Processing
  std::string category;  // Processing
  std::string query;     // Searching
  std::string reason;    // Error

  static ServiceState idle() { return {Kind::Idle, {}, {}, {}, {}}; }
  static ServiceState indexing() { return {Kind::Indexing, {}, {}, {}, {}}; }
  static ServiceState processing(std::string file, std::string category) {
    return {Kind::Processing, std::move(file), std::move(category), {}, {}};
  }
  static ServiceState searching(std::string query) { return {Kind::Searching, {}, {}, std::move(query), {}}; }
  static ServiceState model_loading() { return {Kind::ModelLoading, {}, {}, {}, {}}; }
  static ServiceState error(std::string reason) { return {Kind::Error, {}, {}, {}, std::move(reason)}; }

  // "idle", "indexing", "processing", "searching", "model_loading" or "error".
  std::string_view name() const;
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// The receiving side of a one-shot reply: filled once by the stdout reader, or closed without a
// value when the sending side goes (the service's output ended, or the entry was replaced).
class ReplyChannel {
 public:
  // Hands over the reply; later calls change nothing.
  void deliver(nlohmann::json reply);
  // Hands over the reply's line as received, parsed by the waiting caller (so that the reader never
  // spends its time on a large record while other replies queue behind it); later calls change
  // nothing. A line that does not parse ends the wait like a time-out, its error logged.
  void deliver_line(std::string line);
  // Marks the channel closed without a reply (a no-op once a reply is in).
  void close();
  // The reply, or empty on time-out or when the channel was closed without one.
  // `closed` tells the two apart.
  std::optional<nlohmann::json> wait_for(std::chrono::milliseconds timeout, bool* closed = nullptr);

 private:
  std::mutex mutex_;  // guards reply_, line_ and closed_
  std::condition_variable ready_;
  std::optional<nlohmann::json> reply_;
  std::optional<std::string> line_;  // a reply not parsed yet
  bool closed_ = false;
};

// The waiters of one start: request id → its reply channel. `closed` is set when the service's
// standard output has ended; every waiter is then released and new requests fail at once.
struct PendingMap {
  std::map<std::string, std::shared_ptr<ReplyChannel>, std::less<>> waiters;
  bool closed = false;
  // Set before a service that stopped answering is killed to be replaced: its requests in flight
  // were not ended by what they asked for.
  bool replaced = false;
};
using PendingRequests = Locked<PendingMap>;

// The running child as the client's `server` slot holds it; the child leads a process group of
// its own (the launcher and the service it unpacks). Dropping the handle closes the child's
// standard input and leaves it to end by itself; a group still running after the stop grace is
// sent SIGTERM (and SIGCONT, so that a stopped process sees it), then its other members SIGKILL
// (so that the child can clean up after them), then the whole group SIGKILL. Every child is reaped.
class ServerHandle {
 public:
  ServerHandle(common::ChildProcess child, std::shared_ptr<PendingRequests> pending,
               std::filesystem::path log_path, std::chrono::milliseconds stop_grace,
               std::chrono::milliseconds kill_grace, std::uint64_t generation = 0);
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  pid_t pid() const { return pid_; }
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  // The number of the start that made this child (1 for the client's first).
  std::uint64_t generation() const { return generation_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  // True once the child's standard output has ended: it answers nothing more.
  bool output_ended() const;
  // How the child ended, once it has (it is then reaped); empty while it runs. Only with the
  // `server` lock held for writing.
  std::optional<common::ExitStatus> try_exit_status();

  // Writes `line` (which ends with a line feed) whole under the standard-input mutex. Fails with
  // the system's error text ("Broken pipe (os error 32)" once the child has gone).
  Result<void> write_line(std::string_view line);

 private:
  std::mutex stdin_mutex_;  // guards writes to the child's standard input
  std::optional<common::ChildProcess> child_;
  pid_t pid_ = -1;
  std::shared_ptr<PendingRequests> pending_;
  std::filesystem::path log_path_;
  std::chrono::milliseconds stop_grace_;
  std::chrono::milliseconds kill_grace_;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
};

struct ServiceEvents;

// The one client of the service in a process; shared by AppState, the pipeline's service
// interfaces and the health monitor. Its request operations and the two interfaces live in
// integration/service_requests.h.
//
// A service whose output ends while the program has not asked it to stop is replaced by the
// client's own restart thread (started with the client, ended by its destructor): the dead child is
// dropped, the state becomes `error` with the reason (sent as `server:status`) until a new service
// says it is ready, and, after a pause that grows while new services keep dying soon after their start, a
// new one is started through start_document_service, so that one start runs at a time under the
// `server` lock. Requests for files wait (bounded) while a service is being replaced.
class UnifiedServerClient : public EmbedService, public ServiceStatusSource {
 public:
  UnifiedServerClient(std::shared_ptr<std::atomic<bool>> stop, HealthMonitorConfig health,
                      ServiceLaunchConfig launch);
  ~UnifiedServerClient() override;
  UnifiedServerClient(const UnifiedServerClient&) = delete;
  UnifiedServerClient& operator=(const UnifiedServerClient&) = delete;

  const HealthMonitorConfig health_config;
  const ServiceLaunchConfig launch_config;
  // The service state; the same cell is handed to every start's stdout reader.
  const std::shared_ptr<Locked<ServiceState>> state;
  // The OCR flag of the last healthy health reply that carried one.
  const std::shared_ptr<Locked<bool>> ocr_available;
  // Ends the health monitor; nothing in the program sets it.
  const std::shared_ptr<std::atomic<bool>> stop;
  // The running child; start and stop take it for writing, every request for reading.
  WriterPreferringLock server_lock;
  std::unique_ptr<ServerHandle> server;  // guarded by server_lock; null while none runs
  bool wanted = false;                   // guarded by server_lock: set by a start, cleared by a stop
  AppHandlePtr app;                      // guarded by server_lock: the last start's, used by restarts
  std::uint64_t generation = 0;          // guarded by server_lock: the number of the last start
  // Notified (with server_lock held for writing) whenever `server` or `wanted` changes; requests
  // wait on it with server_lock held for reading.
  std::condition_variable_any server_changed;
  // Consecutive failed health checks.
  Locked<std::uint32_t> failures;

  // Runs `hook` on a reader thread each time a newly started service says it is ready. Hooks are
  // kept for the client's life; a hook takes no lock of the client.
  void on_service_ready(std::function<void()> hook);

  // With `lock` (this client's server_lock) held for reading: the stored service when it can take
  // a request; while a service that is wanted is missing or has died, waits up to the launch's
  // `replace_wait` for its replacement. Null when none came (or none is wanted and none is stored);
  // otherwise a stored handle, which may be one that has died when the wait ran out.
  ServerHandle* await_service(std::shared_lock<WriterPreferringLock>& lock);

  // Shared with the reader threads of each start.
  const std::shared_ptr<ServiceEvents>& events() const { return events_; }

  // The process id of the stored child, if any (takes the `server` lock for reading).
  std::optional<pid_t> service_pid();

  // EmbedService
  Result<nlohmann::json> process_and_embed(const std::string& file_path, const std::string& category,
                                           const nlohmann::json& metadata) override;
  // ServiceStatusSource
  bool is_model_loading() override;
  bool is_searching() override;
  std::optional<std::string> current_query() override;
  bool is_available() override;
  std::string unavailable_reason() override;
  bool is_ocr_available() override;

 private:
  void restart_loop();
  void restart_after_death(std::uint64_t generation);

  const std::shared_ptr<ServiceEvents> events_;
  std::thread restarter_;  // owned; ends when the client is destroyed
};

// The client with the default health settings and launch; `stop` becomes its stop flag.
std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop);
std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop,
                                                          HealthMonitorConfig health,
                                                          ServiceLaunchConfig launch = {});

// Development mode: MARROWFIND_DEV is exactly "1".
bool is_dev_mode();

// The environment variable that names the service program run in development mode; when unset or
// empty, the `corvane` of the build tree is run.
inline constexpr std::string_view kDevServiceVariable = "MARROWFIND_DEV_CORVANE";

// The service's argument vector: in development mode the build tree's service (or the program the
// variable above names), otherwise `corvane` or else `corvane-x86_64-unknown-linux-gnu` beside
// `executable`; then "--server". Fails with the texts of a start that finds no program.
Result<std::vector<std::string>> service_command(bool dev_mode, const std::filesystem::path& executable);

// Starts the service unless one is stored: builds its environment (models information, log folder
// and level), spawns it, starts its two reader threads (events through `app`) and stores it after a
// 500 ms pause under the write lock. Fails with the reason; nothing is stored then.
Result<void> start_document_service(UnifiedServerClient& client, const AppHandlePtr& app);
// The same; with `only_if_wanted`, starts nothing (and succeeds) once a stop has been asked for
// since the last start.
Result<void> start_document_service(UnifiedServerClient& client, const AppHandlePtr& app,
                                    bool only_if_wanted);

// Drops the stored child (its input closes; see ServerHandle) and sets the state to idle without
// an event. Succeeds also with no child stored. No restart follows.
Result<void> stop_document_service(UnifiedServerClient& client);

// The health monitor's restart of a service that stopped answering: kills its process group first
// and waits (up to the launch's kill_grace) until the group is gone, so that nothing of it still
// writes when the new one starts; its requests in flight end as not delivered (the pending map is
// marked `replaced`). Then drops the stored child as a stop does, but the service stays wanted, so
// requests wait for the new one; after a 500 ms pause starts a new one (unless another start got
// there first).
Result<void> restart_document_service(UnifiedServerClient& client, const AppHandlePtr& app);

// The next request id: "req-" and the nanoseconds since the epoch, strictly increasing within the
// process. Thread-safe.
std::string next_request_id();

// Sends `request` with a fresh `id` (replacing any) and registers its waiter. Gives the waiter and
// the id, or the failure text (a write failure leaves the waiter registered).
Result<std::pair<std::shared_ptr<ReplyChannel>, std::string>> send_service_request(ServerHandle& handle,
                                                                                   nlohmann::json request);

// Sends `request` and waits up to `timeout` for its reply. The reply when its `success` is true;
// else its `error` text or "unknown error"; "server timeout" after a time-out (a cancel line is
// sent); a failure text at once when the service's output ends first.
Result<nlohmann::json> call_service(ServerHandle& handle, nlohmann::json request,
                                    std::chrono::milliseconds timeout);

// The failure of a request whose service ended its output before replying.
inline constexpr std::string_view kServiceOutputEnded = "server output ended before the reply";
// The failure of a request in flight when the service was replaced for not answering.
inline constexpr std::string_view kServiceReplaced =
    "the document service stopped answering and was replaced";

// Thread bodies started by start_document_service; each owns its descriptor and closes it.
// `on_ready` runs on the `ready` line, `on_end` once the output has ended (both may be empty).
void service_stdout_reader(int fd, std::shared_ptr<PendingRequests> pending,
                           std::shared_ptr<Locked<ServiceState>> state,
                           std::shared_ptr<std::atomic<std::uint64_t>> in_flight, AppHandlePtr app,
                           std::function<void()> on_ready = {}, std::function<void()> on_end = {});
void service_stderr_reader(int fd);

}  // namespace mf
