/*
 * Decides whether a path is ignored, returning the first reason found. It checks size first when
 * asked, then the final name component against fixed prefixes, then suffixes, then PCRE2 patterns.
 * The patterns compile once into a static table that threads share read-only. A missing name or
 * one that is not valid UTF-8 is kept.
 */
#include "filters/ignore.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// kIgnorePatterns compiled once, shared read-only by every thread.
const std::vector<Code>& ignore_patterns() {
  // A pattern that fails to compile stops the program, so ignore_reason never sees a partial
  // table.
  static const std::vector<Code> patterns = [] {
    std::vector<Code> compiled;
    for (const std::string_view pattern : kIgnorePatterns) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                              &offset, nullptr));
      if (!code) stop_program("Failed to compile ignore pattern " + std::string(pattern));
      compiled.push_back(std::move(code));
    }
    return compiled;
  }();
  return patterns;
}

bool matches(const pcre2_code* code, std::string_view name) {
  // Fresh match data is allocated per call, so threads share only the compiled code; any
  // non-negative result counts as a match, and negative results, whether no match or an error,
  // count as none.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data.get(),
                     nullptr) >= 0;
}

}  // namespace

IgnoreReason ignore_reason(std::string_view path, bool check_size, std::uint64_t size) {
  // With check_size false the size test is skipped and size goes unused.
  if (check_size && size < kMinimumFileSize) return IgnoreReason::too_small(size);
  const auto name = file_name(path);
  if (!name || !common::is_valid_utf8(*name)) return IgnoreReason::keep();
  for (const std::string_view prefix : kIgnoredNamePrefixes) {
    if (name->starts_with(prefix)) return IgnoreReason::name_pattern(prefix);
  }
  for (const std::string_view suffix : kIgnoredNameSuffixes) {
    if (name->ends_with(suffix)) return IgnoreReason::name_pattern(suffix);
  }
  const auto& patterns = ignore_patterns();
  // Reports the index of the first matching pattern, so the order of kIgnorePatterns decides which
  // index a name gets.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (matches(patterns[i].get(), *name)) return IgnoreReason::ignore_pattern(i);
  }
  return IgnoreReason::keep();
}

}  // namespace mf
