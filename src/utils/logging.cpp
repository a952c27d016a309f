#include "utils/logging.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace mf::log {
namespace {

// Guards `sink()`; taken by every message and by set_sink, never together with another lock.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& sink() {
  static Sink current;
  return current;
}

}  // namespace

void set_sink(Sink new_sink) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(new_sink);
}

void write(Level level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  if (sink()) sink()(level, message);
}

}  // namespace mf::log

namespace mf {

void stop_program(std::string_view message) {
  log::error(message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace mf
