/*
 * Computes the identity of one file version: a stamp taken from stat, a quick BLAKE3 fingerprint
 * over size, whole-second mtime and the head and tail chunks, and a full BLAKE3 content hash read
 * in fixed-size blocks. Each hashing function starts its own hasher, feeds it in a fixed order and
 * hands it to hex_digest, which finalizes it. Errors from stat, open, lseek or read become
 * Failures carrying the errno text. read_failure_of sorts errno values into Gone, Denied or Other
 * so callers can tell a vanished file from a locked one. Descriptors live in Fd, so returning
 * early closes them.
 */
#include "filters/file_identity.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/io_error.h"

namespace mf {
namespace {

// Finalizes the hasher into BLAKE3_OUT_LEN bytes and writes each byte as two lowercase digits,
// high nibble first: byte 0x3a gives '3' then 'a'.
std::string hex_digest(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// Feeds the value as 8 bytes, least significant first, so the digest does not depend on host byte
// order; 4097 goes in as 01 10 00 00 00 00 00 00.
void feed_le64(blake3_hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

// Closes the descriptor when it goes.
struct Fd {
  // -1 means no descriptor; a failed open also stores -1, so the destructor skips close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno at once, so it must run right after the failing system call, before anything else
// can overwrite errno.
Failure errno_failure() {
  return fail(common::io_error_text(errno));
}

// One read of up to `size` bytes (a read interrupted by a signal is repeated).
Result<std::size_t> read_once(int fd, std::uint8_t* buffer, std::size_t size) {
  // Loops only on EINTR; a short read is returned as it is, and 0 means end of file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_failure();
  }
}

// Folds seconds and nanoseconds into one signed count, so a time before the epoch stays negative:
// tv_sec -1 with tv_nsec 500000000 gives -500000000.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

std::int64_t FileStamp::mtime_seconds() const {
  // Negative stamps clamp to 0, as the fingerprint's seconds do; division truncates, so
  // 1700000000999999999 ns gives 1700000000.
  if (mtime_ns < 0) return 0;
  return mtime_ns / 1'000'000'000;
}

// ENOTDIR counts as gone because something that is not a folder stands where a folder of the path
// should be.
ReadFailure read_failure_of(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return ReadFailure::Gone;
    case EACCES:
    case EPERM:
      return ReadFailure::Denied;
    default:
      return ReadFailure::Other;
  }
}

Result<FileStamp> read_file_stamp(const std::filesystem::path& path, ReadFailure* failure) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // errno is copied before io_error_text runs, so the kind and the message describe the same
    // error.
    const int error_number = errno;
    if (failure != nullptr) *failure = read_failure_of(error_number);
    return fail(common::io_error_text(error_number));
  }
  return file_stamp_of(info);
}

bool read_denied(const std::filesystem::path& path) {
  struct stat info {};
  // A failed stat reports true only for EACCES or EPERM; a missing path gives false.
  if (::stat(path.c_str(), &info) != 0) return read_failure_of(errno) == ReadFailure::Denied;
  // Folders, devices and pipes are never reported as denied, and no open is tried on them.
  if (!S_ISREG(info.st_mode)) return false;
  // Without blocking on a pipe put in the file's place meanwhile.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  // A successful open gives false; the descriptor is closed when file leaves scope.
  return file.fd < 0 && read_failure_of(errno) == ReadFailure::Denied;
}

FileStamp file_stamp_of(const struct stat& info) {
  FileStamp stamp;
  stamp.mtime_ns = nanoseconds(info.st_mtim);
  stamp.ctime_ns = nanoseconds(info.st_ctim);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.regular = S_ISREG(info.st_mode);
  return stamp;
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return hex_digest(hasher);
}

Result<std::string> compute_fingerprint(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno_failure();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Pre-epoch times feed 0, matching FileStamp::mtime_seconds; size and seconds are hashed before
  // any content.
  const std::uint64_t seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  feed_le64(hasher, size);
  feed_le64(hasher, seconds);

  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno_failure();
  std::array<std::uint8_t, kFingerprintChunk> head{};
  // A single read of up to kFingerprintChunk bytes; only head_read bytes are hashed, so a 100-byte
  // file contributes 100.
  MF_TRY_ASSIGN(const std::size_t head_read, read_once(file.fd, head.data(), head.size()));
  blake3_hasher_update(&hasher, head.data(), head_read);
  // A file of at most one chunk is covered by the head; at 4097 bytes the tail starts at offset 1
  // and overlaps the head by 4095 bytes.
  if (size > kFingerprintChunk) {
    if (::lseek(file.fd, -static_cast<off_t>(kFingerprintChunk), SEEK_END) < 0) return errno_failure();
    std::array<std::uint8_t, kFingerprintChunk> tail{};
    MF_TRY_ASSIGN(const std::size_t tail_read, read_once(file.fd, tail.data(), tail.size()));
    blake3_hasher_update(&hasher, tail.data(), tail_read);
  }
  return hex_digest(hasher);
}

Result<std::string> compute_content_hash(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno_failure();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // One heap buffer of kContentHashBuffer bytes is reused for every read; the loop ends at the
  // first read that returns zero bytes.
  std::vector<std::uint8_t> buffer(kContentHashBuffer);
  for (;;) {
    MF_TRY_ASSIGN(const std::size_t n, read_once(file.fd, buffer.data(), buffer.size()));
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), n);
  }
  return hex_digest(hasher);
}

}  // namespace mf
