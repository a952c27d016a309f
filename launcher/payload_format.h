#pragma once
// The payload block that the build appends to the launcher file, and the entry stream inside it.
//
//   block:   "KA" 'Y' <one zstd frame> <u64 little-endian: 3 + frame length>
//   stream:  entries back to back: name NUL, flags byte, then either (link) target NUL or
//            (file) u64 little-endian size and that many bytes; an empty name ends the stream.
//
// The block sits at the very end of the launcher file, so its start is the file size minus 8
// minus the trailer value, and one launcher build carries any payload.

#include <cstddef>
#include <cstdint>

namespace launcher {

inline constexpr char kMagic[2] = {'K', 'A'};
inline constexpr char kKindZstd = 'Y';
inline constexpr std::size_t kTrailerSize = 8;

inline constexpr std::uint8_t kFlagExecutable = 0x01;
inline constexpr std::uint8_t kFlagSymlink = 0x02;

// Longest unpacked path (unpack folder, "/", entry name) and longest link target, in bytes.
inline constexpr std::size_t kMaxPath = 4095;

// The largest zstd window the launcher decodes (2^27 bytes).
inline constexpr int kMaxWindowLog = 27;

// The name the shipped launcher carries, and the name of its first entry (the program it runs).
inline constexpr const char* kShippedName = "corvane-x86_64-unknown-linux-gnu";
inline constexpr const char* kProgramEntryName = "corvane-x86_64-unknown-linux-gnu.bin";

}  // namespace launcher
