#pragma once
// The document processors' diagnostic switch: when the environment variable DRAVOQ_VERBOSE,
// with surrounding whitespace removed and lower-cased, is "1", "true", "yes", "y" or "on", a
// processor logs how its optional readers load on first use. The lines go to the service log,
// never to standard output, which carries only protocol lines.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// True when the switch is on (read at each call).
bool legacy_verbose_enabled();

// One optional reader of a processor and whether it can be used.
struct ReaderLoad {
  std::string name;
  bool available = true;
};

// When the switch is on, logs at info level on the processor's logger, each line prefixed
// "[<processor>] ": a start line with the process id and the program arguments, then one line
// before and one after loading each reader. Does nothing otherwise.
void log_processor_load(std::string_view processor, const std::vector<ReaderLoad>& readers);

}  // namespace corvane
