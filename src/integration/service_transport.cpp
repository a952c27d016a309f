// The request transport of the service client: request ids, writing a request and waiting for its
// reply, and the two reader threads that follow the service's standard output (replies and status
// lines) and standard error. Declared in integration/unified_server.h.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "integration/unified_server.h"
#include "utils/logging.h"

namespace mf {
namespace {

// Bytes asked for per read; a line longer than this builds up in `pending` over several reads.
constexpr std::size_t kReadBufferSize = 8 * 1024;

// Reads `fd` in lines (line feed, with a carriage return before it dropped; the last line may
// lack its line feed) and hands each to `on_line` until the stream ends.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  // Holds bytes read but not yet ended by a line feed, so a line split across two reads is handed
  // over whole once its line feed arrives.
  std::string pending;
  char buffer[kReadBufferSize];
  for (;;) {
    // A return of 0 is the end of the stream; EINTR is retried and any other error ends the loop
    // just as the end of the stream does.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // Example: with `pending` "ab\r\ncd", the inner loop hands over "ab" and leaves start at 4, so
    // "cd" is kept for the next read.
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      // The view points into `pending` and is only valid during the call; `on_line` must copy what
      // it keeps.
      on_line(std::string_view(pending).substr(start, end - start));
      start = nl + 1;
    }
    // Consumed lines are erased once per read rather than once per line.
    pending.erase(0, start);
  }
  // After the stream ends, a last line without a line feed is still delivered, with a trailing
  // carriage return dropped.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    on_line(std::string_view(pending));
  }
  ::close(fd);
}

// The payload is built before `next` is moved into the shared state; the lock is a temporary
// released at the end of the assignment, so `emit` runs unlocked.
void set_state(const std::shared_ptr<Locked<ServiceState>>& state, const AppHandlePtr& app,
               ServiceState next) {
  const nlohmann::json payload = nlohmann::json::parse(next.to_json().dump());
  *state->lock() = std::move(next);
  if (app) app->emit("server:status", payload);
}

// Returns a copy, so the lock is held only while copying.
ServiceState current_state(const std::shared_ptr<Locked<ServiceState>>& state) {
  return *state->lock();
}

// `in_flight` counts `processing` lines not yet matched by `idle`: only the first (0 to 1)
// switches to indexing, and only the `idle` that takes it back to zero switches to idle. Example:
// processing, processing, idle leaves the count at 1 and the state indexing; the next idle sets
// idle.
void apply_status(const nlohmann::json& line, std::string_view status,
                  const std::shared_ptr<Locked<ServiceState>>& state, std::atomic<std::uint64_t>& in_flight,
                  const AppHandlePtr& app) {
  if (status == "processing") {
    if (in_flight.fetch_add(1) == 0) set_state(state, app, ServiceState::indexing());
  } else if (status == "idle") {
    // An `idle` that ends a search does not consume a processing count; it returns to indexing if
    // work is still counted.
    if (current_state(state).kind == ServiceState::Kind::Searching) {
      set_state(state, app, in_flight.load() > 0 ? ServiceState::indexing() : ServiceState::idle());
      return;
    }
    std::uint64_t before = in_flight.load();
    if (before == 0) {
      set_state(state, app, ServiceState::idle());
      return;
    }
    // On failure `compare_exchange_weak` reloads `before`; the loop also stops if another thread
    // has already brought the count to zero.
    while (before > 0 && !in_flight.compare_exchange_weak(before, before - 1)) {
    }
    // Either this `idle` took the last count or the count was already zero; the store pins it at
    // zero before the state goes idle.
    if (before <= 1) {
      in_flight.store(0);
      set_state(state, app, ServiceState::idle());
    }
  } else if (status == "ready") {
    // The worker count is only logged, and only when it is a non-negative integer.
    const auto workers = line.find("indexing_workers");
    if (workers != line.end() && workers->is_number_integer() &&
        (workers->is_number_unsigned() || workers->get<std::int64_t>() >= 0)) {
      log::info(fmt::format("[unified-server] corvane reports {} indexing workers", workers->dump()));
    }
    // A `ready` line clears every state except model loading, including the error set after a
    // death, which the restart tests rely on.
    if (current_state(state).kind != ServiceState::Kind::ModelLoading)
      set_state(state, app, ServiceState::idle());
  } else if (status == "searching") {
    const auto query = line.find("query");
    // A missing or non-string query gives an empty query.
    set_state(
        state, app,
        ServiceState::searching(query != line.end() && query->is_string() ? query->get<std::string>() : ""));
  } else if (status == "model_loading") {
    set_state(state, app, ServiceState::model_loading());
  } else if (status == "preload_failed") {
    const auto error = line.find("error");
    // A missing or non-string error gives the fixed reason.
    std::string reason = error != line.end() && error->is_string() ? error->get<std::string>()
                                                                   : std::string("model preload failed");
    log::error("[unified-server] preload_failed: " + reason);
    set_state(state, app, ServiceState::error(std::move(reason)));
  } else {
    // Unknown statuses change nothing and are only logged.
    log::warn(fmt::format("[unified-server] status: {}", status));
  }
}

}  // namespace

// A channel takes one delivery: the first reply or line wins, and anything after it or after
// `close` is dropped.
void ReplyChannel::deliver(nlohmann::json reply) {
  {
    std::lock_guard lock(mutex_);
    if (reply_ || line_ || closed_) return;
    reply_ = std::move(reply);
  }
  // Waiters are woken after the mutex is released.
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

// Closing does not discard a reply already delivered; `wait_for` still returns it.
void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// `*closed` is true only when the channel closed with nothing delivered. A raw line is parsed
// after unlocking, so a large reply does not hold the mutex; a line that fails to parse gives
// nullopt with `*closed` false, which the caller cannot tell apart from a time-out.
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

// The generation tells this start apart from later ones; `restart_after_death` and
// `restart_document_service` compare it with the installed handle.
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

// Ids are wall-clock nanoseconds, raised to one past the last id when the clock has not moved on
// or has gone back, so ids strictly increase within the process. Example: two calls both reading
// 1000 give req-1000 and req-1001.
std::string next_request_id() {
  static std::atomic<std::uint64_t> last{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch counts as 0, so the id falls back to previous + 1.
  const std::uint64_t now = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return "req-" + std::to_string(next);
}

// The waiter is registered before the line is written, so a reply that arrives at once finds it.
// Registration is refused once the stdout reader has closed the map.
Result<std::pair<std::shared_ptr<ReplyChannel>, std::string>> send_service_request(ServerHandle& handle,
                                                                                   nlohmann::json request) {
  auto channel = std::make_shared<ReplyChannel>();
  std::string id = next_request_id();
  {
    auto pending = handle.pending()->lock();
    if (pending->closed) return fail(std::string(kServiceOutputEnded));
    auto [it, inserted] = pending->waiters.try_emplace(id, channel);
    // An older waiter under the same id is closed, so it ends now instead of waiting out its
    // time-out.
    if (!inserted) {
      it->second->close();
      it->second = channel;
    }
  }
  // The id is added after registration and replaces any id the caller put in the request.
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

// A reply counts as success only with a boolean `success` that is true; otherwise its string
// `error` is returned, or "unknown error".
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
  // The service's output ended with no reply, so the request fails at once with the shared ended
  // message.
  if (closed) return fail(std::string(kServiceOutputEnded));
  // On a time-out the service is asked to cancel the request, under its own id prefixed with
  // "cancel-"; the result of that write is ignored and the caller gets "server timeout".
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
  // Set only when a top-level "id" key has a string value.
  std::optional<std::string> id;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Returning false stops the parse, so nothing after the id is read.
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
  // Only a top-level "id" key arms `at_id_`; any value that is not a string disarms it through
  // `value()`.
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  // Parsing stops at the first error. A broken line whose id came first is still routed as a
  // reply, and its parse error then shows up in `ReplyChannel::wait_for`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool value() {
    at_id_ = false;
    return true;
  }
  // Opening a nested container disarms `at_id_`, so an object or array under "id" is never taken
  // as the id.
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

  // 0 outside the line's value, 1 inside the top-level object.
  int depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

// Lines that are not valid UTF-8 are dropped without a log entry. A line whose id has no waiter,
// because it timed out or was never registered, is dropped as well.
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
      // The raw line is handed over unparsed; the caller parses it in `wait_for`.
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
      // Status lines are lines without a string id; they update the shared state and, for `ready`,
      // run the ready hooks after the state has been applied.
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
    // `closed` is set under the same lock that `send_service_request` checks, so no request can
    // register after the swap and then wait forever.
    auto map = pending->lock();
    map->closed = true;
    waiters.swap(map->waiters);
  }
  // The waiters are closed outside the map's lock.
  for (auto& [id, waiter] : waiters) waiter->close();
  log::info("[unified-server] stdout reader thread exited");
  // Run last, after the waiters are released; it queues this start's generation for the restart
  // thread.
  if (on_end) on_end();
}

// Every valid UTF-8 line of the service's standard error is logged as a warning; invalid lines are
// dropped.
void service_stderr_reader(int fd) {
  read_lines(fd, [](std::string_view line) {
    if (!common::is_valid_utf8(line)) return;
    log::warn(fmt::format("[unified-server] {}", line));
  });
  log::info("[unified-server] stderr reader thread exited");
}

}  // namespace mf
