#pragma once
// The desktop actions of the result cards and links: open a web address, open a file with its
// default application, show a file in a file manager, and read an image file as a data URL for a
// thumbnail. Outside programs are found on the PATH and started from argument vectors, never through
// a shell; nothing waits for them, and each is reaped when it ends. Paths are accepted only when
// absolute and inside one of the given monitored folders, so a path never reads as an option.
// Callable from any thread; the page calls them on the main thread.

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

// Success when `path` is absolute, has no ".." part and lies within one of `folders`; otherwise the
// text "Path is not inside a monitored folder: " + path.
Result<void> check_inside_folders(std::string_view path, const std::vector<std::string>& folders);

// open_url: a web address to the desktop opener; anything else is refused with
// "Only http and https addresses can be opened: " + url.
Result<void> open_url(const std::string& url);

// open_path_default: "Path not found: " + path when its metadata cannot be read; then the
// folder check; then the desktop opener.
Result<void> open_path_default(const std::string& path, const std::vector<std::string>& folders);

// show_in_folder: "Path not found: " + path, then the folder check; then the first of nautilus,
// nemo, dolphin, thunar on the PATH that starts, with "--select" and the path (thunar: its folder);
// when none starts, xdg-open on the folder, failing with the system's text when that cannot start.
Result<void> show_in_folder(const std::string& path, const std::vector<std::string>& folders);

// The MIME type of a data URL by the file name's extension (ASCII lower-cased); jpg, jpeg, png, gif,
// bmp, svg, tif, tiff, webp have their image type, anything else "application/octet-stream".
std::string data_url_mime_type(std::string_view path);

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// read_file_as_data_url: "Path not found: " + path when its metadata cannot be read; "read failed: "
// + the reason when it lies outside the folders, is no regular file, is no image file of the type
// registry, is larger than kMaxDataUrlFileBytes or cannot be read. Otherwise
// "data:" + MIME type + ";base64," + the bytes in Base64.
Result<std::string> read_file_as_data_url(const std::string& path, const std::vector<std::string>& folders);

}  // namespace mf::commands
