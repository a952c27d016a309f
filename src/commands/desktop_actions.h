#pragma once
// The desktop actions of the result cards and links: open a web address, open a file with its
// default application, show a file in a file manager, and read an image file as a data URL for a
// thumbnail. Outside programs are found on the PATH and started from argument vectors, never through
// a shell; nothing waits for them, and each is reaped when it ends. Every path the page names goes
// through `open_inside_folders` first, so a path never reads as an option, and neither a link nor
// ".." leads out of the monitored folders: what passed is held open from its folder down and is
// read, served or handed on from that descriptor, never looked up by name again. Callable from any
// thread; the page calls them on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf::commands {

// The largest file read_file_as_data_url serves.
inline constexpr std::uint64_t kMaxDataUrlFileBytes = 25u << 20;

// Starts the user's default application for `target` (a web address or an absolute path) without
// waiting: xdg-open, else `gio open`, else gnome-open, else kde-open, whichever is on the PATH and
// starts first. Fails with a text naming them when none starts.
Result<void> open_with_desktop(const std::string& target);

// True for an absolute http or https address: the scheme (either case) followed by "://", a host
// part, and no white space or control characters.
bool is_web_address(std::string_view url);

// A file or folder that passed the path check, held open. `fd()` is its descriptor, `path()` the
// path of that descriptor (where the file lies, links resolved). Closes the descriptor when
// destroyed unless it was released. Move-only.
class OpenedPath {
 public:
  OpenedPath(int fd, std::string path) noexcept;
  OpenedPath(OpenedPath&& other) noexcept;
  OpenedPath& operator=(OpenedPath&& other) noexcept;
  OpenedPath(const OpenedPath&) = delete;
  OpenedPath& operator=(const OpenedPath&) = delete;
  ~OpenedPath();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
};

// The one check of a path named by the page: `path` must be absolute and free of control
// characters (NUL included); it is then resolved fully (every link and ".." followed) and the
// result must exist and lie within one of `folders` (each opened by its name, links followed;
// folders that do not open are skipped). The part below the folder is then opened from the
// folder's descriptor with openat2, resolved beneath it with no magic links, so that a link put on
// the way since the resolution cannot lead out (Linux 5.6 or later). Gives an O_PATH descriptor of
// the file or folder and its path. Every refusal has the one text "Path not found: " + path, so a
// missing path cannot be told apart from a forbidden one.
Result<OpenedPath> open_inside_folders(std::string_view path, const std::vector<std::string>& folders);

// open_url: a web address to the desktop opener; anything else is refused with
// "Only http and https addresses can be opened: " + url.
Result<void> open_url(const std::string& url);

// open_path_default: the path check; then the desktop opener on the path of the descriptor that
// passed.
Result<void> open_path_default(const std::string& path, const std::vector<std::string>& folders);

// show_in_folder: the path check; then the first of nautilus, nemo, dolphin, thunar on the PATH that
// starts, with "--select" and the path of the descriptor that passed (thunar: its folder); when
// none starts, xdg-open on the folder, failing with the system's text when that cannot start.
Result<void> show_in_folder(const std::string& path, const std::vector<std::string>& folders);

// The MIME type of an image file by the file name's extension (ASCII lower-cased); jpg, jpeg, png,
// gif, bmp, svg, tif, tiff, webp have their image type, anything else "application/octet-stream".
// Used for data URLs and for the images the page loads through the asset scheme.
std::string image_mime_type(std::string_view path);

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// An image file the page may show, open for reading: the path check, then the file that passed
// must be a regular file that the type registry counts as an image (judged by its resolved path);
// it is then opened for reading through its held descriptor, never by name. Refusals as the path
// check's; "read failed: " + the reason for a folder, another kind of file or a file of another
// type.
Result<OpenedPath> open_page_image(std::string_view path, const std::vector<std::string>& folders);

// read_file_as_data_url: open_page_image; then "read failed: " + the reason when the file is
// larger than kMaxDataUrlFileBytes or cannot be read. Otherwise "data:" + MIME type (of the resolved
// path) + ";base64," + the bytes read from the opened file in Base64.
Result<std::string> read_file_as_data_url(const std::string& path, const std::vector<std::string>& folders);

}  // namespace mf::commands
