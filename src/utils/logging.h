#pragma once
// The desktop program's log, as its modules see it: one process-wide sink (a named singleton)
// that receives each message with its level. Messages carry their component tag themselves
// ("[settings] ..."). Until a sink is set, messages go nowhere. All functions are thread-safe.

#include <functional>
#include <string_view>

namespace mf::log {

enum class Level { Error, Warn, Info, Debug };

using Sink = std::function<void(Level level, std::string_view message)>;

// Replaces the sink; an empty one drops every message. The sink is called under a lock, one
// message at a time, and must not log itself.
void set_sink(Sink sink);

void write(Level level, std::string_view message);
inline void error(std::string_view message) {
  write(Level::Error, message);
}
inline void warn(std::string_view message) {
  write(Level::Warn, message);
}
inline void info(std::string_view message) {
  write(Level::Info, message);
}
inline void debug(std::string_view message) {
  write(Level::Debug, message);
}

}  // namespace mf::log

namespace mf {

// Stops the program on a programming error (a compiled-in document that does not parse, a
// thread that cannot start): logs `message` at ERROR, writes it to standard error and aborts.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace mf
