#include "corvane/server/unified_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/io_error.h"
#include "common/line_reader.h"
#include "common/thread_pool.h"
#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/models/ort_env.h"
#include "corvane/models/registry.h"
#include "corvane/search/index_manager.h"
#include "corvane/server/handlers.h"
#include "corvane/server/protocol.h"

namespace corvane {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("corvane.server.unified_server");
  return l;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::atomic<bool> g_interrupted{false};

// Free heap memory the allocator may keep after a request; more goes back to the system, so that a
// request that needed a lot of memory (a large workbook) leaves an idle service near its idle size.
constexpr std::size_t kKeptFreeHeapBytes = std::size_t{64} << 20;

void return_free_heap() {
  const struct mallinfo2 heap = ::mallinfo2();
  if (heap.fordblks > kKeptFreeHeapBytes) ::malloc_trim(0);
}

// The write end of the read loop's wake-up pipe while the loop runs; -1 otherwise.
std::atomic<int> g_wake_fd{-1};

// May run on any of the service's threads, also just before the read loop begins to wait: the byte
// in the wake-up pipe ends the wait all the same.
extern "C" void on_interrupt(int) {
  const int saved = errno;
  g_interrupted.store(true);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

int UnifiedServer::indexing_workers_for(unsigned processors) {
  const int c = processors == 0 ? 2 : static_cast<int>(processors);
  return std::max(1, std::min(4, c / 2));
}

UnifiedServer::UnifiedServer(const Settings& settings, Record models_info, int out_fd)
    : settings_(settings), models_info_(std::move(models_info)) {
  if (models_info_.is_null()) models_info_ = Record::object();
  if (!models_info_.is_object()) {
    throw std::runtime_error("models information must be a JSON object");
  }
  const std::filesystem::path log_file =
      settings_.storage.logs_dir.value_or(settings_.storage.base_dir / "logs") / "corvane.log";
  log::setup_logging(settings_.log_level, settings_.verbose, log_file);

  const std::string rule(80, '=');
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  logger().info(rule);
  logger().info("Unified Server Initializing");
  logger().info(fmt::format("PID: {}", ::getpid()));
  logger().info(fmt::format("ONNX Runtime: {}", OrtGetApiBase()->GetVersionString()));
  logger().info("Working Directory: " + cwd.string());
  logger().info("Log File: " + log_file.string());
  std::vector<std::string> roles;
  for (auto it = models_info_.begin(); it != models_info_.end(); ++it) roles.push_back(it.key());
  logger().info("Models Info: " + log::quoted_list(roles));
  logger().info(rule);

  ort_env();  // the one ONNX Runtime environment, before any model is loaded
  logger().info("Initializing model registry...");
  model_registry_ = std::make_shared<ModelRegistry>(models_info_);
  logger().info("Initializing index cache...");
  index_cache_ = std::make_unique<IndexCache>(settings_.server.index_cache_size);
  protocol_ = std::make_shared<JSONLProtocol>(out_fd);
  logger().info("Initializing request handler...");
  handler_ = std::make_unique<RequestHandler>(*model_registry_, *index_cache_, settings_, *protocol_,
                                              cancellations_);

  stats_.start_time = now_seconds();
  indexing_workers_ = indexing_workers_for(std::thread::hardware_concurrency());
  query_workers_ = 2;
  logger().info("UnifiedServer initialized successfully");
}

UnifiedServer::~UnifiedServer() = default;

void UnifiedServer::run(int in_fd) {
  Record ready;
  ready["status"] = "ready";
  ready["pid"] = ::getpid();
  ready["indexing_workers"] = indexing_workers_;
  ready["model"] = {{"embedding_model", settings_.model.embedding_model}, {"device", settings_.model.device}};
  protocol_->send(ready);
  logger().info("Server ready, waiting for requests...");

  if (settings_.server.preload_models) preload_models();

  // dispatch_request answers every failure it can catch; what still escapes is only logged.
  const auto report = [](std::string_view what) {
    logger().error("Error in pool task: " + std::string(what));
  };
  common::ThreadPool indexing_pool(static_cast<std::size_t>(indexing_workers_), "indexing", report);
  common::ThreadPool query_pool(static_cast<std::size_t>(query_workers_), "query", report);

  struct sigaction sa {};
  struct sigaction old_sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: an interrupt must end the blocking read
  g_interrupted.store(false);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger().warning("No wake-up pipe for interrupts: " + common::io_error_text(errno));
    wake[0] = wake[1] = -1;
  }
  g_wake_fd.store(wake[1]);
  sigaction(SIGINT, &sa, &old_sa);

  try {
    common::LineReader reader(in_fd);
    reader.wake_on(wake[0]);
    std::string line;
    for (;;) {
      // An interrupt ends the input at once, also one that came while a line was being handled.
      if (g_interrupted.load()) break;
      const auto got = reader.next(line);
      if (got == common::LineReader::Status::Interrupted) continue;
      if (got != common::LineReader::Status::Line) break;
      const std::string text = common::strip(line);
      if (text.empty()) continue;
      try {
        Record request = protocol_->parse_request(text);
        const auto it = request.find("action");
        const std::string action =
            (it != request.end() && it->is_string()) ? it->get<std::string>() : "unknown";
        static const char* const kQueryActions[] = {"query", "health", "clear_cache", "cancel_directory",
                                                    "cancel_request"};
        bool to_query = false;
        for (const char* a : kQueryActions) to_query = to_query || action == a;
        auto task = [this, request = std::move(request)] { dispatch_request(request); };
        if (to_query) {
          query_pool.submit(std::move(task));
        } else {
          indexing_pool.submit(std::move(task));
        }
      } catch (const InvalidJsonError& e) {
        update_stats("unknown", true);
        logger().error(std::string("Invalid JSON received: ") + e.what());
        logger().debug("Invalid line: " + common::cp_prefix(text, 200));
        protocol_->send_error(std::string("Invalid JSON: ") + e.what());
      } catch (const std::exception& e) {
        update_stats("unknown", true);
        logger().error(std::string("Error in dispatch loop: ") + e.what());
        protocol_->send_error(e.what());
      }
    }
    if (g_interrupted.load()) logger().info("Received interrupt signal, shutting down...");
  } catch (const std::exception& e) {
    logger().error(std::string("Fatal error in main loop: ") + e.what());
  }
  sigaction(SIGINT, &old_sa, nullptr);
  g_wake_fd.store(-1);
  for (const int fd : wake) {
    if (fd >= 0) ::close(fd);
  }

  indexing_pool.shutdown();
  query_pool.shutdown();
  shutdown_log();
  // Every accepted request still runs to its end and writes its lines before run() returns.
  indexing_pool.join();
  query_pool.join();
}

void UnifiedServer::dispatch_request(const Record& request) {
  const std::string req_id = request_id_of(request);
  const Record reply_id = request_id_value(request);
  const auto ait = request.find("action");
  const std::string action = (ait != request.end() && ait->is_string()) ? ait->get<std::string>() : "unknown";
  try {
    // A folder id that converts to 0 never triggers the test, like an absent one.
    const auto dit = request.find("directory_id");
    if (dit != request.end() && directory_id_given(&*dit)) {
      const auto id = directory_id_to_int(*dit);
      if (id && *id != 0 && cancellations_.is_directory_cancelled(*id)) {
        const std::string shown = std::to_string(*id);
        update_stats(action, true);
        logger().info("Skipping cancelled directory request: " + req_id + " (directory: " + shown + ")");
        protocol_->send_error("Directory " + shown + " has been cancelled", reply_id);
        return;
      }
    }
    const Record response = handler_->handle(request);
    if (const auto failure = protocol_->send(response)) throw std::runtime_error(*failure);
    update_stats(action);
  } catch (const std::exception& e) {
    // Counted before its log line and its error reply say that it failed, so that statistics taken
    // once either is seen count it.
    update_stats(action, true);
    logger().error(std::string("Error processing request: ") + e.what());
    protocol_->send_error(e.what(), reply_id);
  }
  cancellations_.forget_request(req_id);
  if (action == "process_and_embed" || action == "query") return_free_heap();
}

void UnifiedServer::update_stats(const std::string& action, bool is_error) {
  std::lock_guard lock(stats_lock_);
  if (is_error) {
    ++stats_.errors;
  } else {
    ++stats_.requests_processed;
  }
  for (auto& [name, count] : stats_.requests_by_action) {
    if (name == action) {
      ++count;
      return;
    }
  }
  stats_.requests_by_action.emplace_back(action, 1);
}

void UnifiedServer::preload_models() {
  // The thread holds its own references, so it may outlive the server; it never keeps the
  // process alive (the entry exits without waiting for it).
  std::thread([registry = model_registry_, protocol = protocol_] {
    try {
      logger().info("Starting model preload...");
      protocol->send(Record{{"status", "model_loading"}});
      const auto start = std::chrono::steady_clock::now();
      logger().info("Loading embedding model...");
      registry->get("embedding");
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      logger().info(fmt::format("Embedding model loaded in {:.2f}s", secs));
      protocol->send(Record{{"status", "idle"}});
      logger().info("Model preload completed");
    } catch (const std::exception& e) {
      logger().error(std::string("Model preloading failed: ") + e.what());
      Record line;
      line["status"] = "preload_failed";
      line["error"] = e.what();
      protocol->send(line);
    }
  }).detach();
}

void UnifiedServer::shutdown_log() {
  std::lock_guard lock(stats_lock_);
  const std::string rule(80, '=');
  logger().info(rule);
  logger().info("Server Shutting Down");
  logger().info(fmt::format("Total requests processed: {}", stats_.requests_processed));
  logger().info(fmt::format("Total errors: {}", stats_.errors));
  logger().info(fmt::format("Uptime: {:.2f}s", now_seconds() - stats_.start_time));
  logger().info("Requests by action:");
  for (const auto& [name, count] : stats_.requests_by_action)
    logger().info(fmt::format("  {}: {}", name, count));
}

}  // namespace corvane
