#pragma once
// What identifies one version of a file:
// - its stamp: what the file system says about it at full precision (modification and status
//   change times in nanoseconds, inode and size); equal stamps mean an unchanged file;
// and two identities of its content, both BLAKE3 digests (default mode, 32 bytes) written as 64
// lowercase hexadecimal digits:
// - the fingerprint: size (8 bytes LE), modification time in whole seconds since the epoch (8 bytes
//   LE, 0 before the epoch), the first up to 4 KiB and, for files above 4 KiB, the last up to 4 KiB;
// - the content hash: the whole content, streamed through one 64 KiB buffer.
// Failures are the I/O error's text ("... (os error N)"). Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

struct stat;

namespace mf {

inline constexpr std::size_t kFingerprintChunk = 4096;
inline constexpr std::size_t kContentHashBuffer = 65536;

// A file's stamp (links followed). Times are nanoseconds since the Unix epoch.
struct FileStamp {
  std::int64_t mtime_ns = 0;  // modification time
  std::int64_t ctime_ns = 0;  // status change time
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool regular = true;  // a regular file (not a folder, device or pipe)

  // The modification time in whole seconds, 0 before the epoch.
  std::int64_t mtime_seconds() const;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Why a file could not be read, for callers that decide from it whether the file is gone.
enum class ReadFailure {
  Gone,    // nothing stands at the path (ENOENT, ENOTDIR)
  Denied,  // no permission to look the path up or open it (EACCES, EPERM): it may well be there
  Other,   // any other error
};

// The kind of the error number `error_number` (an errno value).
ReadFailure read_failure_of(int error_number);

// The stamp of the file at `path`, or the I/O error's text; on failure `failure`, when given, is set
// to its kind.
Result<FileStamp> read_file_stamp(const std::filesystem::path& path, ReadFailure* failure = nullptr);

// Whether the file at `path` cannot be read now for lack of permission (Denied): its status cannot
// be read, or it is a regular file that cannot be opened for reading. Reads no content.
bool read_denied(const std::filesystem::path& path);

// The stamp in a status read by the caller.
FileStamp file_stamp_of(const struct stat& info);

// BLAKE3 of `bytes` as hexadecimal.
std::string blake3_hex(std::string_view bytes);

// The quick fingerprint of the file at `path` (links followed). Reads at most 8 KiB.
Result<std::string> compute_fingerprint(const std::filesystem::path& path);

// The content hash of the whole file at `path`.
Result<std::string> compute_content_hash(const std::filesystem::path& path);

}  // namespace mf
