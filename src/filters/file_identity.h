#pragma once
// The two identities of a file, both BLAKE3 digests (default mode, 32 bytes) written as 64
// lowercase hexadecimal digits:
// - the fingerprint: size (8 bytes LE), modification time in whole seconds since the epoch (8 bytes
//   LE, 0 before the epoch), the first up to 4 KiB and, for files above 4 KiB, the last up to 4 KiB;
// - the content hash: the whole content, streamed through one 64 KiB buffer.
// Failures are the I/O error's text ("... (os error N)"). Pure functions; any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mf {

inline constexpr std::size_t kFingerprintChunk = 4096;
inline constexpr std::size_t kContentHashBuffer = 65536;

// BLAKE3 of `bytes` as hexadecimal.
std::string blake3_hex(std::string_view bytes);

// The quick fingerprint of the file at `path` (links followed). Reads at most 8 KiB.
Result<std::string> compute_fingerprint(const std::filesystem::path& path);

// The content hash of the whole file at `path`.
Result<std::string> compute_content_hash(const std::filesystem::path& path);

}  // namespace mf
