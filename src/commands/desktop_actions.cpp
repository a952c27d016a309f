/*
 * Carries the page's requests to open web addresses and files and to read images; files are
 * reached only through open_inside_folders. open_inside_folders resolves the path, opens it
 * beneath a monitored folder's descriptor with openat2 and rechecks where that descriptor really
 * lies. It returns an OpenedPath that owns the descriptor and closes it when destroyed.
 * open_path_default, show_in_folder and open_page_image build on it, and read_file_as_data_url
 * reads through open_page_image's read descriptor and base64-encodes the bytes. Outside programs
 * are looked up on the PATH in a fixed order and started through launch.
 */
#include "commands/desktop_actions.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/io_error.h"
#include "common/process.h"
#include "filters/file_type.h"
#include "utils/paths.h"

namespace mf::commands {
namespace {

// Starts `program` with `args`, its standard streams on /dev/null, and leaves it running. A thread
// of its own waits for it, so it is reaped when it ends; nothing else waits.
Result<void> launch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // argv[0] is the path of the program that was found, followed by the opener's own arguments and
  // then the target.
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  common::SpawnOptions options;
  options.stdin_mode = common::StdioMode::Null;
  options.stdout_mode = common::StdioMode::Null;
  options.stderr_mode = common::StdioMode::Null;
  common::SpawnResult spawned = common::ChildProcess::spawn(argv, options);
  if (!spawned.child) return fail(spawned.error);
  // The child is moved into the lambda, so the thread owns it after this function returns.
  std::thread([child = std::move(*spawned.child)]() mutable { child.wait(); }).detach();
  return {};
}

// A desktop opener: its name on the PATH and its own arguments before the target.
struct Candidate {
  std::string_view name;
  std::vector<std::string> leading_args;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII A to Z change; every other byte, UTF-8 bytes included, is kept as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Failure read_failed(std::string_view reason) {
  return fail("read failed: " + std::string(reason));
}

// The name under which this process reaches its own descriptor `fd`.
std::string descriptor_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The path the descriptor `fd` stands for; empty when it cannot be read.
std::string descriptor_path(int fd) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(descriptor_link(fd).c_str(), target.data(), target.size());
    if (n < 0) return {};
    // readlink truncates silently, so a result that fills the whole buffer may be cut off; the
    // buffer is then doubled from 4096 bytes and the read is retried.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// `below` (a relative path) opened from the folder `folder_fd` with `flags`, every step resolved
// beneath that folder and no magic link followed; -1 with errno on failure.
int open_beneath(int folder_fd, const std::string& below, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  // RESOLVE_BENEATH refuses any step, whether "..", an absolute path or a symlink, that would
  // leave the folder; RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // openat2 is called through syscall; the result is a descriptor or -1.
  return static_cast<int>(::syscall(SYS_openat2, folder_fd, below.c_str(), &how, sizeof how));
}

}  // namespace

Result<void> open_with_desktop(const std::string& target) {
  const std::array<Candidate, 4> openers = {{
      {"xdg-open", {}},
      {"gio", {"open"}},
      {"gnome-open", {}},
      {"kde-open", {}},
  }};
  std::string last_error;
  // The openers are tried in order. A program that is not found is skipped, and a failed start is
  // remembered, so the last failure's text is returned if none of them starts.
  for (const Candidate& opener : openers) {
    const auto program = common::find_executable(opener.name);
    if (!program) continue;
    std::vector<std::string> args = opener.leading_args;
    args.push_back(target);
    auto started = launch(*program, args);
    if (started) return {};
    last_error = started.error();
  }
  if (!last_error.empty()) return fail(last_error);
  // Reached only when none of the four openers was found on the PATH.
  return fail("No desktop opener could be started (tried xdg-open, gio, gnome-open, kde-open)");
}

bool is_web_address(std::string_view url) {
  const std::string lower = lower_ascii(url.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;  // no host
  // The whole address, scheme included, is scanned; a space, a control byte or DEL refuses it.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

OpenedPath::OpenedPath(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}

// release leaves other holding -1, so other's destructor closes nothing.
OpenedPath::OpenedPath(OpenedPath&& other) noexcept : fd_(other.release()), path_(std::move(other.path_)) {}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
  if (this != &other) {
    // The descriptor held until now is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenedPath::~OpenedPath() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenedPath::release() {
  return std::exchange(fd_, -1);
}

Result<OpenedPath> open_inside_folders(std::string_view path, const std::vector<std::string>& folders) {
  const auto refused = [path] { return fail("Path not found: " + std::string(path)); };
  // Relative paths are refused outright; only absolute paths are looked up.
  if (!path.starts_with('/')) return refused();
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refused();
  }
  std::error_code error;
  // canonical resolves every symlink and fails for a path that does not exist.
  const std::string real = std::filesystem::canonical(std::filesystem::path(path), error).native();
  if (error) return refused();
  for (const std::string& folder : folders) {
    // Relative folder entries are skipped instead of being resolved against the current directory.
    if (!folder.starts_with('/')) continue;
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) continue;
    // The folder's real path is read back from its descriptor, so a folder named through a symlink
    // is compared as its target; the descriptor is closed at the end of each pass.
    const OpenedPath held_folder(folder_fd, descriptor_path(folder_fd));
    const std::string& real_folder = held_folder.path();
    // A folder that does not hold the resolved file is skipped, and a later folder may still
    // match.
    if (real_folder.empty() || !path_within(real, real_folder)) continue;
    // Both paths are resolved, so the folder's is a leading run of the file's.
    std::string below = real.substr(real_folder.size());
    // For example, the real path "/home/a/pics/x.png" under "/home/a/pics" leaves "/x.png", which
    // becomes "x.png".
    below.erase(0, below.find_first_not_of('/'));
    // The requested path is the folder itself.
    if (below.empty()) below = ".";
    // O_PATH only names the file, so it needs no read permission; reading comes later through a
    // reopen.
    const int fd = open_beneath(folder_fd, below, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    OpenedPath opened(fd, descriptor_path(fd));
    // Where it lies now: a file moved out since it was opened is not handed on under its new name.
    if (opened.path().empty() || !path_within(opened.path(), real_folder)) continue;
    return opened;
  }
  // Every refusal, from a malformed path to no matching folder, gives the same "Path not found"
  // text.
  return refused();
}

Result<void> open_url(const std::string& url) {
  // Refused before any program is looked up or started.
  if (!is_web_address(url)) return fail("Only http and https addresses can be opened: " + url);
  return open_with_desktop(url);
}

Result<void> open_path_default(const std::string& path, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(const OpenedPath opened, open_inside_folders(path, folders));
  // The opener gets the path read back from the descriptor, not the requested one.
  return open_with_desktop(opened.path());
}

Result<void> show_in_folder(const std::string& requested, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(const OpenedPath opened, open_inside_folders(requested, folders));
  const std::string& path = opened.path();

  // The folder holding the target: the resolved path without its last component.
  const std::filesystem::path as_path(path);
  // For "/a/b.png" the folder is "/a"; for "/", which is its own parent, the path itself is used.
  const std::string folder =
      as_path.has_parent_path() && as_path.parent_path() != as_path ? as_path.parent_path().string() : path;
  for (std::string_view manager : {"nautilus", "nemo", "dolphin", "thunar"}) {
    const auto program = common::find_executable(manager);
    if (!program) continue;
    // thunar is given the folder after --select; the other managers are given the file itself.
    const std::string& target = manager == "thunar" ? folder : path;
    // A manager that fails to start is passed over for the next one.
    if (launch(*program, {"--select", target})) return {};
  }
  const auto opener = common::find_executable("xdg-open");
  // With no file manager and no xdg-open, the failure is the ENOENT text.
  if (!opener) return fail(common::io_error_text(ENOENT));
  return launch(*opener, {folder});
}

std::string image_mime_type(std::string_view path) {
  // The extension is compared without regard to case, so "P.JPG" gives image/jpeg; no extension,
  // or an unknown one, gives application/octet-stream.
  const auto extension = file_extension(path);
  if (!extension) return "application/octet-stream";
  const std::string ext = lower_ascii(*extension);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters for each three input bytes, rounded up; for example, 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed big-endian into 24 bits and split into four 6-bit indexes into the
    // alphabet.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t left = bytes.size() - i;
  // A final single byte gives two characters and "=="; a final two bytes give three characters and
  // "=". For example, "M" gives "TQ==".
  if (left > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<OpenedPath> open_page_image(std::string_view path, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(OpenedPath held, open_inside_folders(path, folders));
  struct stat st {};
  // fstat works on the O_PATH descriptor, so every check concerns the file that was opened, not
  // whatever its name leads to now.
  if (::fstat(held.fd(), &st) != 0) return read_failed(common::io_error_text(errno));
  if (S_ISDIR(st.st_mode)) return read_failed(common::io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
  if (detect_file_type(held.path()).category != "image") return read_failed("not an image file");
  // Reopened for reading through the held descriptor: the same file, whatever its name now leads to.
  const int fd = ::open(descriptor_link(held.fd()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read_failed(common::io_error_text(errno));
  // The O_PATH descriptor is closed when held goes out of scope; the returned descriptor can be
  // read.
  return OpenedPath(fd, held.path());
}

Result<std::string> read_file_as_data_url(const std::string& path, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(const OpenedPath opened, open_page_image(path, folders));
  const int fd = opened.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failed(common::io_error_text(errno));
  // Refused before reading, so a file over the limit is never loaded.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDataUrlFileBytes) {
    return read_failed("the file is larger than 25 MiB");
  }

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file grew since it was measured: read on, within the limit.
      if (bytes.size() > kMaxDataUrlFileBytes) return read_failed("the file is larger than 25 MiB");
      bytes.resize(bytes.size() + 4096);
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // The loop reads until end of file; a short read just loops, and EINTR retries the read.
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(common::io_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Trimmed to what was read, so a file that shrank after fstat leaves no trailing zero bytes.
  bytes.resize(filled);
  // For example, a one-byte PNG path holding "M" gives "data:image/png;base64,TQ==".
  return "data:" + image_mime_type(opened.path()) + ";base64," + base64_encode(bytes);
}

}  // namespace mf::commands
