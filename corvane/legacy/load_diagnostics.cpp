/*
 * Decides from the environment whether the document processors' load diagnostics are on. When they
 * are, it writes a start line and per-reader load lines to a logger named after the processor. The
 * program arguments in the start line come from /proc/self/cmdline, split at NUL bytes.
 */
#include "corvane/legacy/load_diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/utils/mime.h"

namespace corvane {
namespace {

// The program arguments as the kernel recorded them.
std::vector<std::string> program_arguments() {
  // Reads the whole file at once; if it cannot be opened the string stays empty and no arguments
  // are returned.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    // Each argument ends in a NUL, so stepping past it lands on the next one; two adjacent NULs
    // give an empty argument.
    start = end + 1;
  }
  return args;
}

}  // namespace

bool legacy_verbose_enabled() {
  const char* value = std::getenv("DRAVOQ_VERBOSE");
  if (value == nullptr) return false;
  const std::string v = common::lower_text(common::strip(value));
  // The value must equal one of these words exactly after trimming and lower-casing, so "2" or
  // "yes please" count as off.
  return v == "1" || v == "true" || v == "yes" || v == "y" || v == "on";
}

void log_processor_load(std::string_view processor, const std::vector<ReaderLoad>& readers) {
  // The switch is checked first so that /proc is not read and no logger is fetched when
  // diagnostics are off.
  if (!legacy_verbose_enabled()) return;
  const auto logger = log::get_logger(fmt::format("corvane.legacy.{}", processor));
  const std::string prefix = fmt::format("[{}] ", processor);
  std::string args;
  // Arguments are joined with single spaces, so in the log an argument holding a space looks like
  // two.
  for (const auto& a : program_arguments()) {
    if (!args.empty()) args += ' ';
    args += a;
  }
  logger.info(fmt::format("{}start pid={} args={}", prefix, ::getpid(), args));
  for (const auto& reader : readers) {
    // Both lines come from the given availability; nothing is loaded here, so they are written
    // back to back.
    logger.info(fmt::format("{}loading {} reader", prefix, reader.name));
    logger.info(
        fmt::format("{}{} reader {}", prefix, reader.name, reader.available ? "loaded" : "not available"));
  }
}

}  // namespace corvane
