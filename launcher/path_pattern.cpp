/*
 * Turns a brace-token pattern into a path in a caller's fixed buffer, looking each token up in the
 * environment, the password database, the clock, the kernel's random source or /proc. Tokens for
 * time and randomness are drawn once and stored in environment variables, so the launcher and
 * anything that inherits its environment see the same values until a variable is unset.
 * random_token and own_executable_path are also used on their own.
 */
#include "launcher/path_pattern.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "launcher/payload_format.h"

namespace launcher {
namespace {

// Tells an unset variable (nothing) apart from one set to empty text, which callers then treat by
// their own rules.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// Only ASCII a-z are upper-cased, so "temp" matches "TEMP" but every other byte must be equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// HOME wins even when empty; only an unset HOME falls back to the password entry of the real user
// id. Trailing slashes are dropped, so "/home/u/" gives "/home/u" and "/" gives empty text.
std::optional<std::string> home_folder() {
  std::string home;
  if (auto value = env("HOME")) {
    home = *value;
  } else {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    home = entry->pw_dir;
  }
  strip_trailing_slashes(home);
  return home;
}

// The value of the token `name`, or nothing when the token is unknown or has no value.
std::optional<std::string> token_value(std::string_view name) {
  if (equals_ignoring_case(name, "TEMP")) {
    // An empty TMPDIR counts as unset.
    std::string temp = env("TMPDIR").value_or("");
    if (temp.empty()) temp = "/tmp";
    strip_trailing_slashes(temp);
    return temp;
  }
  if (equals_ignoring_case(name, "PROGRAM")) return own_executable_path();
  if (equals_ignoring_case(name, "PROGRAM_BASE")) {
    std::string program = own_executable_path();
    // Cuts a case-insensitive ".bin" suffix, so "/opt/a.BIN" gives "/opt/a"; a path without that
    // suffix is kept whole.
    if (program.size() > 3 &&
        equals_ignoring_case(std::string_view(program).substr(program.size() - 4), ".bin")) {
      program.resize(program.size() - 4);
    }
    return program;
  }
  if (equals_ignoring_case(name, "PROGRAM_DIR")) {
    std::string program = own_executable_path();
    // Keeps everything before the last slash: "/opt/a.bin" gives "/opt", "/a" gives empty text,
    // and a path with no slash gives empty text too.
    program.resize(program.rfind('/') == std::string::npos ? 0 : program.rfind('/'));
    return program;
  }
  if (equals_ignoring_case(name, "PID")) {
    // A parent pid already in the environment wins over getpid, so a program run by the launcher
    // expands PID to the launcher's id; text that is not plain digits aborts.
    if (auto value = env(kEnvParentPid)) {
      if (value->empty() || value->find_first_not_of("0123456789") != std::string::npos) std::abort();
      return *value;
    }
    return std::to_string(::getpid());
  }
  if (equals_ignoring_case(name, "HOME")) return home_folder();
  if (equals_ignoring_case(name, "CACHE_DIR")) {
    std::string cache = env("XDG_CACHE_HOME").value_or("");
    // A relative or empty XDG_CACHE_HOME is ignored in favour of the home folder plus "/.cache".
    if (cache.empty() || cache.front() != '/') {
      auto home = home_folder();
      if (!home) return std::nullopt;
      cache = *home + "/.cache";
    }
    strip_trailing_slashes(cache);
    return cache;
  }
  if (equals_ignoring_case(name, "RANDOM")) {
    // An existing value is reused, so a fresh random part needs the variable unset first.
    if (auto value = env(kEnvRandom)) return *value;
    std::string token = random_token();
    if (token.empty()) return std::nullopt;
    ::setenv(kEnvRandom, token.c_str(), 1);
    return token;
  }
  if (equals_ignoring_case(name, "TIME_US")) {
    if (auto value = env(kEnvTimeUs)) return *value;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    char digits[32];
    // Microseconds are padded to six digits, so 4213 becomes "004213".
    std::snprintf(digits, sizeof digits, "%06ld", static_cast<long>(now.tv_usec));
    ::setenv(kEnvTimeUs, digits, 1);
    return std::string(digits);
  }
  if (equals_ignoring_case(name, "TIME")) {
    if (auto value = env(kEnvTime)) return *value;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    char text[64];
    // Seconds and microseconds are joined by an underscore; here the microseconds are not padded.
    std::snprintf(text, sizeof text, "%ld_%ld", static_cast<long>(now.tv_sec),
                  static_cast<long>(now.tv_usec));
    ::setenv(kEnvTime, text, 1);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling, retries on EINTR and
  // stops on any other failure or a zero return.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // The 'e' mode asks for close-on-exec; the device read replaces any partial getrandom bytes,
    // and a short read gives an empty token.
    FILE* urandom = std::fopen("/dev/urandom", "rbe");
    if (urandom == nullptr) return {};
    got = std::fread(bytes, 1, sizeof bytes, urandom);
    std::fclose(urandom);
    if (got < sizeof bytes) return {};
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  std::uint32_t bits = 0;
  int count = 0;
  // Emits six bits per character from a 64-character alphabet: eight bytes are 64 bits, giving ten
  // characters for 60 bits, and the last four bits become an eleventh.
  for (unsigned char byte : bytes) {
    // After each byte at most 13 bits are pending, so the bits pushed out of the 32-bit word were
    // already emitted.
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      token.push_back(kAlphabet[(bits >> count) & 0x3f]);
    }
  }
  // Shifts the leftover bits up to fill a six-bit group, padding them with zero bits.
  if (count > 0) token.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
  return token;
}

std::string own_executable_path() {
  char buffer[kMaxPath + 2];
  // readlink writes no NUL, and the buffer is kMaxPath + 2 bytes so that a path longer than
  // kMaxPath can fill past it and be caught below.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxPath) std::abort();
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool expand_path_spec(char* out, const char* spec) {
  std::size_t used = 0;
  // One byte is kept for the terminating NUL.
  const std::size_t limit = kSpecBufferSize - 1;
  for (const char* p = spec; *p != '\0';) {
    if (*p == '{') {
      // The token name runs to the first '}', so "{TEMP}/x" looks up "TEMP"; an unmatched '{'
      // fails.
      const char* close = std::strchr(p, '}');
      if (close == nullptr) return false;
      const auto value = token_value(std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)));
      if (!value) return false;
      // A token value that would not fit aborts, while plain text that would not fit returns false
      // below.
      if (used + value->size() > limit) std::abort();
      std::memcpy(out + used, value->data(), value->size());
      used += value->size();
      p = close + 1;
      continue;
    }
    if (used + 1 > limit) return false;
    out[used++] = *p++;
  }
  out[used] = '\0';
  return true;
}

}  // namespace launcher
