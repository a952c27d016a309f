#pragma once
// The ignore rules: lock files, temporary copies, partial downloads and too small files that are
// never indexed, decided from the file name (never the folders above it) and optionally the size.
// The watcher and the admission gate only ask whether the answer is Keep.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mf {

// The fixed name literals in test order: the first three begin a name, the others end it.
inline constexpr std::array<std::string_view, 3> kIgnoredNamePrefixes = {"~$", ".~lock.", "._"};
inline constexpr std::array<std::string_view, 4> kIgnoredNameSuffixes = {".tmp", ".part", ".crdownload", "~"};

// The ignore expressions, searched anywhere in the name, in this order.
inline constexpr std::array<std::string_view, 2> kIgnorePatterns = {R"(^\.\#)", R"(\.sb-[0-9a-f]+-)"};

// Files smaller than this many bytes are ignored when the size test is asked for.
inline constexpr std::uint64_t kMinimumFileSize = 16;

struct IgnoreReason {
  enum class Kind { TooSmall, NamePattern, IgnorePattern, Keep };

  Kind kind = Kind::Keep;
  std::uint64_t size = 0;         // TooSmall: the file's size
  std::string_view literal;       // NamePattern: the matching literal (static text)
  std::size_t pattern_index = 0;  // IgnorePattern: index into kIgnorePatterns

  static IgnoreReason too_small(std::uint64_t size) { return {Kind::TooSmall, size, {}, 0}; }
  static IgnoreReason name_pattern(std::string_view literal) { return {Kind::NamePattern, 0, literal, 0}; }
  static IgnoreReason ignore_pattern(std::size_t index) { return {Kind::IgnorePattern, 0, {}, index}; }
  static IgnoreReason keep() { return {}; }

  bool is_keep() const { return kind == Kind::Keep; }
  friend bool operator==(const IgnoreReason&, const IgnoreReason&) = default;
};

// Why `path` is ignored, or Keep. With `check_size`, a size below 16 gives TooSmall first. A path
// without a file name (a root, a trailing "..") or whose name is not UTF-8 is kept. Literals match
// byte-wise and case-sensitively. Pure and thread-safe (the expressions are compiled once).
IgnoreReason ignore_reason(std::string_view path, bool check_size, std::uint64_t size);

}  // namespace mf
