/*
 * Implements the helpers every document reader shares: one process-wide logger, a one-time load
 * note, the cut warning, a joiner that charges separators to a TextBudget, and a bounded binary
 * file read. The logger and load note are function-local statics, built on first call, and
 * call_once keeps the load note to a single log line even when readers start concurrently.
 */
#include "corvane/legacy/doc_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "corvane/legacy/load_diagnostics.h"

namespace corvane::doc_reading {

const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.legacy.doc_processor");
  return instance;
}

void ensure_loaded() {
  static std::once_flag once;
  std::call_once(once, [] { log_processor_load("doc_processor", {{"docx"}, {"odt"}, {"rtf"}, {"html"}}); });
}

void warn_cut(const std::filesystem::path& path) {
  logger().warning(fmt::format("Text of {} cut at {} bytes", path.string(),
                               static_cast<std::size_t>(kMaxDocumentTextBytes)));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, TextBudget* budget) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // Only the separators are charged here, and before they are appended, so an overrun throws
      // TextCapReached with `out` left unfinished; the parts were charged as they were built.
      if (budget != nullptr) budget->take(sep.size());
      out.append(sep);
    }
    out.append(parts[i]);
  }
  return out;
}

// Up to `max_bytes` of the file (a warning tells when more was left); empty on a read failure.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    const std::streamsize got = in.gcount();
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    if (in.bad()) return std::nullopt;
    if (in.eof()) return out;
  }
  // The loop also ends when exactly max_bytes were read without reaching end of file; peeking
  // tells whether anything was left, so a file of exactly max_bytes logs no warning.
  if (in.peek() != std::char_traits<char>::eof()) {
    logger().warning(fmt::format("Only the first {} bytes of {} are read", max_bytes, path.string()));
  }
  return out;
}

}  // namespace corvane::doc_reading
