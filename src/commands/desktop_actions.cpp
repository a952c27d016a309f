#include "commands/desktop_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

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
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  common::SpawnOptions options;
  options.stdin_mode = common::StdioMode::Null;
  options.stdout_mode = common::StdioMode::Null;
  options.stderr_mode = common::StdioMode::Null;
  common::SpawnResult spawned = common::ChildProcess::spawn(argv, options);
  if (!spawned.child) return fail(spawned.error);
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
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Failure read_failed(std::string_view reason) {
  return fail("read failed: " + std::string(reason));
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
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<std::string> resolve_inside_folders(std::string_view path, const std::vector<std::string>& folders) {
  const auto refused = [path] { return fail("Path not found: " + std::string(path)); };
  if (!path.starts_with('/')) return refused();
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refused();
  }
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return refused();
  for (const std::string& folder : folders) {
    if (!folder.starts_with('/')) continue;
    const std::filesystem::path real_folder = std::filesystem::canonical(folder, error);
    if (error) continue;
    if (path_within(real.native(), real_folder.native())) return real.string();
  }
  return refused();
}

Result<void> open_url(const std::string& url) {
  if (!is_web_address(url)) return fail("Only http and https addresses can be opened: " + url);
  return open_with_desktop(url);
}

Result<void> open_path_default(const std::string& path, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(auto real, resolve_inside_folders(path, folders));
  return open_with_desktop(real);
}

Result<void> show_in_folder(const std::string& requested, const std::vector<std::string>& folders) {
  MF_TRY_ASSIGN(const std::string path, resolve_inside_folders(requested, folders));

  // The folder holding the target: the resolved path without its last component.
  const std::filesystem::path as_path(path);
  const std::string folder =
      as_path.has_parent_path() && as_path.parent_path() != as_path ? as_path.parent_path().string() : path;
  for (std::string_view manager : {"nautilus", "nemo", "dolphin", "thunar"}) {
    const auto program = common::find_executable(manager);
    if (!program) continue;
    const std::string& target = manager == "thunar" ? folder : path;
    if (launch(*program, {"--select", target})) return {};
  }
  const auto opener = common::find_executable("xdg-open");
  if (!opener) return fail(common::io_error_text(ENOENT));
  return launch(*opener, {folder});
}

std::string image_mime_type(std::string_view path) {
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
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t left = bytes.size() - i;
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

Result<std::string> resolve_page_image(std::string_view path, const std::vector<std::string>& folders) {
  auto real = resolve_inside_folders(path, folders);
  if (!real) return real;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return read_failed(common::io_error_text(errno));
  if (S_ISDIR(st.st_mode)) return read_failed(common::io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
  if (detect_file_type(*real).category != "image") return read_failed("not an image file");
  return real;
}

Result<std::string> read_file_as_data_url(const std::string& path, const std::vector<std::string>& folders) {
  auto real = resolve_page_image(path, folders);
  if (!real) return real;

  // Opened without following a link put in the file's place since the check, and without
  // blocking, so that a pipe put there cannot stall the caller.
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return read_failed(common::io_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failed(common::io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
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
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(common::io_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return "data:" + image_mime_type(*real) + ";base64," + base64_encode(bytes);
}

}  // namespace mf::commands
