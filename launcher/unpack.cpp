/*
 * Unpacks a payload block stored at the end of an open file into a folder, and empties such a
 * folder again. locate_block reads the block's length from the file's trailer. unpack_block checks
 * the block's three-byte header, then reads zstd-decoded entries through PayloadReader until an
 * empty name. Each entry is a NUL-ended name and a flags byte, followed either by a NUL-ended link
 * target or by an eight-byte little-endian size and that many bytes. Entries are created below the
 * folder's descriptor through open_parent. remove_folder_contents works on descriptors and
 * recurses into subfolders.
 */
#include "launcher/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "launcher/payload_format.h"

namespace launcher {
namespace {

// Serves as the size of both the compressed input buffer and the decoded output buffer.
constexpr std::size_t kDecodedBufferSize = 128 * 1024;
// The most bytes of a file's contents read from the decoder and written to disk in one step.
constexpr std::size_t kWritePiece = 32 * 1024;

// Splits at every '/' and keeps empty parts, which the safety checks depend on: "a//b/" gives "a",
// "", "b", "". A name without a slash gives one part, so the result is never empty and back() is
// always valid.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = text.find('/', from);
    parts.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

std::string with_errno(const std::string& message, int error) {
  return message + ": " + std::strerror(error);
}

// Pulls bytes from the payload's zstd frame, refilling its decoded buffer as it empties.
class PayloadReader {
 public:
  // `start` and `end` bound the compressed bytes as file offsets [start, end). init must succeed
  // before read or read_text is called.
  PayloadReader(int fd, std::uint64_t start, std::uint64_t end) : fd_(fd), pos_(start), end_(end) {}
  ~PayloadReader() { ZSTD_freeDCtx(ctx_); }

  bool init() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return false;
    // Caps the decoder's window, which bounds the memory a frame can make it take.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kMaxWindowLog);
    in_.reset(new (std::nothrow) char[kDecodedBufferSize]);
    out_.reset(new (std::nothrow) char[kDecodedBufferSize]);
    // Both buffers are needed; a failed allocation leaves one of them null.
    return in_ && out_;
  }

  // Fills `size` bytes; false on a decoder error or a frame that ends too early.
  bool read(void* into, std::size_t size) {
    // Serves bytes from the decoded buffer and refills it whenever it is used up. A request larger
    // than one buffer is served over several refills.
    auto* dest = static_cast<char*>(into);
    while (size > 0) {
      if (out_pos_ == out_len_ && !refill()) return false;
      const std::size_t n = std::min(size, out_len_ - out_pos_);
      std::memcpy(dest, out_.get() + out_pos_, n);
      out_pos_ += n;
      dest += n;
      size -= n;
    }
    return true;
  }

  // Reads up to and without the next NUL byte; false when longer than `max` or the data ends.
  bool read_text(std::string& text, std::size_t max, bool& too_long) {
    text.clear();
    too_long = false;
    for (;;) {
      if (out_pos_ == out_len_ && !refill()) return false;
      const char* from = out_.get() + out_pos_;
      const auto* nul = static_cast<const char*>(std::memchr(from, '\0', out_len_ - out_pos_));
      const std::size_t n = nul == nullptr ? out_len_ - out_pos_ : static_cast<std::size_t>(nul - from);
      text.append(from, n);
      out_pos_ += n;
      if (text.size() > max) {
        too_long = true;
        return false;
      }
      if (nul != nullptr) {
        // Steps over the NUL itself, so the next read starts at the byte after it.
        ++out_pos_;
        return true;
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  // Loops until the decoder yields at least one byte, because a decompress call may use input and
  // produce nothing.
  bool refill() {
    out_pos_ = out_len_ = 0;
    while (out_len_ == 0) {
      if (in_pos_ == in_len_) {
        if (pos_ >= end_) return fail();
        // Reads no further than `end_`, so bytes after the block are never fed to the decoder.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDecodedBufferSize, end_ - pos_));
        ssize_t got;
        do {
          got = ::pread(fd_, in_.get(), want, static_cast<off_t>(pos_));
        } while (got < 0 && errno == EINTR);
        // A read of zero bytes means the file ended before the block did; it counts as a failure
        // like an error.
        if (got <= 0) return fail();
        pos_ += static_cast<std::uint64_t>(got);
        in_pos_ = 0;
        in_len_ = static_cast<std::size_t>(got);
      }
      ZSTD_inBuffer in{in_.get(), in_len_, in_pos_};
      ZSTD_outBuffer out{out_.get(), kDecodedBufferSize, 0};
      const std::size_t result = ZSTD_decompressStream(ctx_, &out, &in);
      if (ZSTD_isError(result)) return fail();
      // The decoder may leave part of the input unused. in_pos_ keeps that place for the next
      // call.
      in_pos_ = in.pos;
      out_len_ = out.pos;
      // The frame is complete and every decoded byte has been handed out: nothing more follows.
      if (result == 0 && out_len_ == 0) return fail();
    }
    return true;
  }

  // Records the failure and gives false, so each failing path fits in a single return.
  bool fail() {
    failed_ = true;
    return false;
  }

  int fd_;
  // Offset of the next compressed byte to read; it only grows, up to end_.
  std::uint64_t pos_;
  std::uint64_t end_;
  ZSTD_DCtx* ctx_ = nullptr;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> out_;
  // in_pos_ counts bytes passed to the decoder; in_len_ counts bytes read into in_.
  std::size_t in_pos_ = 0, in_len_ = 0;
  // out_pos_ counts bytes handed out; out_len_ counts bytes decoded into out_.
  std::size_t out_pos_ = 0, out_len_ = 0;
  bool failed_ = false;
};

// Opens (creating with mode 0700 where missing) the folders of `parts` below `dir_fd`, never
// following a link. Returns the innermost folder's descriptor or -1 with errno set.
int open_parent(int dir_fd, const std::vector<std::string>& parts) {
  // Works on a duplicate, so the caller's descriptor is never closed. The loop skips the last
  // part, which is the entry's own name; a one-part name gives back just this duplicate.
  int current = ::dup(dir_fd);
  for (std::size_t i = 0; i + 1 < parts.size() && current >= 0; ++i) {
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder at a path component fail instead of
    // being followed.
    int next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is taken as success: the folder appeared between the failed open and mkdirat, so it
      // is opened again.
      if (::mkdirat(current, parts[i].c_str(), 0700) == 0 || errno == EEXIST) {
        next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    // close may change errno, so errno from the failed open is kept for the caller.
    const int saved = errno;
    ::close(current);
    errno = saved;
    current = next;
  }
  return current;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write cut short by a signal is retried. A write of zero bytes fails, so the loop can never
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

UnpackResult payload_error(UnpackStatus status, const char* message) {
  UnpackResult result;
  result.status = status;
  result.message = message;
  // Messages about the payload itself go to standard output; error() leaves to_stdout false.
  result.to_stdout = true;
  return result;
}

UnpackResult error(UnpackStatus status, std::string message) {
  UnpackResult result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

}  // namespace

// Callers pass a non-empty name; unpack_block ends before this is reached when the name is empty.
// Examples: "a/../b" gives "'..' component", and "a/" or "a//b" give "empty name component".
bool entry_name_is_safe(const std::string& name, std::string& why) {
  if (name.front() == '/') {
    why = "absolute name";
    return false;
  }
  for (const auto& part : split(name)) {
    if (part.empty() || part == "." || part == "..") {
      why = part.empty() ? "empty name component" : "'" + part + "' component";
      return false;
    }
  }
  return true;
}

bool link_target_is_safe(const std::string& name, const std::string& target, std::string& why) {
  if (target.empty() || target.front() == '/') {
    why = target.empty() ? "empty link target" : "absolute link target";
    return false;
  }
  // Depth of the folder that holds the link, then walk the target from there.
  long depth = static_cast<long>(split(name).size()) - 1;
  for (const auto& part : split(target)) {
    // Empty and "." parts leave the depth unchanged, so "a//b" and "./a" count as "a/b" and "a".
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) {
      why = "link target leaves the folder";
      return false;
    }
  }
  return true;
}

bool locate_block(int fd, std::uint64_t file_size, std::uint64_t& start, std::uint64_t& length) {
  // The file must hold the trailer plus at least the three-byte header.
  if (file_size < kTrailerSize + 3) return false;
  unsigned char trailer[kTrailerSize];
  if (::pread(fd, trailer, kTrailerSize, static_cast<off_t>(file_size - kTrailerSize)) !=
      static_cast<ssize_t>(kTrailerSize)) {
    return false;
  }
  std::uint64_t value = 0;
  // The first eight trailer bytes form a little-endian length.
  for (int i = 7; i >= 0; --i) value = (value << 8) | trailer[i];
  // A length larger than the bytes before the trailer would put the start before offset 0. A
  // length below 3 cannot hold the header.
  if (value < 3 || value > file_size - kTrailerSize) return false;
  // The block ends right where the trailer begins: with a trailer of T bytes and a length L, the
  // block is [size - T - L, size - T).
  start = file_size - kTrailerSize - value;
  length = value;
  return true;
}

UnpackResult unpack_block(int fd, std::uint64_t start, std::uint64_t length, int dir_fd,
                          const std::string& dir_path, const volatile int* stop_requested) {
  char header[3];
  if (length < 3 || ::pread(fd, header, 3, static_cast<off_t>(start)) != 3 || header[0] != kMagic[0] ||
      header[1] != kMagic[1] || header[2] != kKindZstd) {
    return payload_error(UnpackStatus::BadHeader, "Error, couldn't find attached data header.");
  }
  // The decoder reads only the bytes after the header and up to the block's end.
  PayloadReader reader(fd, start + 3, start + length);
  if (!reader.init()) return payload_error(UnpackStatus::NoMemory, "Error, couldn't allocate memory.");
  const auto bad_data = [] {
    return payload_error(UnpackStatus::BadData, "Error, couldn't decode attached data.");
  };

  UnpackResult result;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kWritePiece]);
  if (!piece) return payload_error(UnpackStatus::NoMemory, "Error, couldn't allocate memory.");
  std::string name;
  std::string target;
  for (;;) {
    // The stop flag is checked only between entries, so an entry already under way is finished
    // first.
    if (stop_requested != nullptr && *stop_requested != 0)
      return error(UnpackStatus::Refused, "Error, stopped by a signal.");
    bool too_long = false;
    if (!reader.read_text(name, kMaxPath, too_long)) {
      // A name longer than kMaxPath is refused; every other read failure means the data could not
      // be decoded.
      return too_long ? error(UnpackStatus::Refused, "Error, refused an entry: name too long.") : bad_data();
    }
    // An empty name, which is a lone NUL, ends the stream with success. If it comes first,
    // program_path stays empty.
    if (name.empty()) return result;
    const std::string path = dir_path + "/" + name;
    std::string why;
    // The full path length is tested before the name's own checks, so an overlong name is reported
    // as "path too long".
    if (path.size() > kMaxPath) why = "path too long";
    if (why.empty()) entry_name_is_safe(name, why);
    if (!why.empty())
      return error(UnpackStatus::Refused, "Error, refused entry '" + name + "': " + why + ".");
    // Only the first accepted entry sets the program path.
    if (result.program_path.empty()) result.program_path = path;

    std::uint8_t flags = 0;
    if (!reader.read(&flags, 1)) return bad_data();
    const auto parts = split(name);
    const std::string& base = parts.back();

    // A link entry carries a target and no size, so the loop goes straight on to the next entry.
    if (flags & kFlagSymlink) {
      if (!reader.read_text(target, kMaxPath, too_long)) {
        return too_long ? error(UnpackStatus::Refused,
                                "Error, refused entry '" + name + "': link target too long.")
                        : bad_data();
      }
      if (!link_target_is_safe(name, target, why)) {
        return error(UnpackStatus::Refused, "Error, refused entry '" + name + "': " + why + ".");
      }
      const int parent = open_parent(dir_fd, parts);
      bool made = false;
      if (parent >= 0) {
        ::unlinkat(parent, base.c_str(), 0);
        made = ::symlinkat(target.c_str(), parent, base.c_str()) == 0;
        ::close(parent);
      }
      if (!made)
        return error(UnpackStatus::CannotCreate, "Error, failed to open '" + path + "' for writing.");
      continue;
    }

    // The file's size is eight little-endian bytes.
    unsigned char size_bytes[8];
    if (!reader.read(size_bytes, 8)) return bad_data();
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | size_bytes[i];

    const int parent = open_parent(dir_fd, parts);
    int file = -1;
    if (parent >= 0) {
      // Whatever stands at the name (a link included) is removed, never written through.
      ::unlinkat(parent, base.c_str(), 0);
      // O_EXCL with O_NOFOLLOW creates a new file or fails. Anything that reappears at the name
      // after the unlink is never opened. The mode 0666 is reduced by the umask.
      file = ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      ::close(parent);
    }
    if (file < 0)
      return error(UnpackStatus::CannotCreate, "Error, failed to open '" + path + "' for writing.");
    while (size > 0) {
      // Copies in pieces of at most kWritePiece: a size of 70000 gives 32768, 32768 and 4464.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kWritePiece));
      if (!reader.read(piece.get(), n)) {
        ::close(file);
        return bad_data();
      }
      if (!write_all(file, piece.get(), n)) {
        // errno is kept before close can overwrite it.
        const int saved = errno;
        ::close(file);
        return error(UnpackStatus::CannotWrite,
                     with_errno("Error, couldn't unpack file to target path.", saved));
      }
      size -= n;
    }
    if (flags & kFlagExecutable) {
      struct stat info {};
      // An fstat or fchmod failure is only printed; the entry still counts as unpacked.
      if (::fstat(file, &info) != 0) {
        std::fprintf(stderr, "%s\n", with_errno("fstat", errno).c_str());
      } else {
        // Masking with 07777 keeps only the permission bits. The owner's execute bit is always
        // added.
        mode_t mode = info.st_mode & 07777;
        mode |= 0100;
        if (mode & 0040) mode |= 0001;
        if (::fchmod(file, mode) != 0) std::fprintf(stderr, "%s\n", with_errno("fchmod", errno).c_str());
      }
    }
    // An error reported by close counts as a failed write.
    if (::close(file) != 0) {
      return error(UnpackStatus::CannotWrite,
                   with_errno("Error, couldn't unpack file to target path.", errno));
    }
  }
}

bool remove_folder_contents(int dir_fd) {
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate keeps `dir_fd` open
  // for the caller.
  const int listing = ::dup(dir_fd);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  // All names are collected before any removal, so removing entries never disturbs the listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link count as a non-folder: the link itself is removed and its
    // target is left untouched.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return false;
      const bool emptied = remove_folder_contents(child);
      ::close(child);
      // A subfolder is removed only after it has been emptied; the first failure anywhere stops
      // the whole walk.
      if (!emptied || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace launcher
