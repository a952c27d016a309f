#pragma once
// Expansion of the unpack folder's name pattern, and the environment the launcher shares with the
// program it runs. Single-threaded: the launcher has one thread.

#include <cstddef>
#include <string>

namespace launcher {

// The variables the launcher sets for itself and for the program it runs.
inline constexpr const char* kEnvParentPid = "CORVANE_LAUNCHER_PID";
inline constexpr const char* kEnvTime = "CORVANE_LAUNCHER_TIME";
inline constexpr const char* kEnvTimeUs = "CORVANE_LAUNCHER_TIME_US";
inline constexpr const char* kEnvRandom = "CORVANE_LAUNCHER_RANDOM";
inline constexpr const char* kEnvFolder = "CORVANE_LAUNCHER_DIR";
inline constexpr const char* kEnvArgv0 = "CORVANE_LAUNCHER_ARGV0";

// The pattern of the unpack folder.
inline constexpr const char* kUnpackSpec = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

// Size of the expansion buffer, terminating NUL included.
inline constexpr std::size_t kSpecBufferSize = 4096;

// Copies `spec` into `out` (kSpecBufferSize bytes), replacing each token in braces (case-insensitive
// name: TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR, RANDOM, TIME_US, TIME) by
// its value. RANDOM, TIME_US and TIME are drawn once and kept in their variables, so a second
// expansion gives the same text until the variable is removed. Returns false for an unknown token,
// a home folder that cannot be found, random bytes that cannot be had, or plain spec text that does
// not fit. Aborts when a token's value does not fit, the own path is unreadable or the parent-pid
// variable is not a decimal number.
bool expand_path_spec(char* out, const char* spec);

// Eleven base64url characters of eight fresh random bytes from the kernel; empty when none can
// be had (there is no weaker fallback).
std::string random_token();

// The launcher's own executable path (from /proc/self/exe); aborts when it cannot be read or is
// longer than 4095 bytes.
std::string own_executable_path();

}  // namespace launcher
