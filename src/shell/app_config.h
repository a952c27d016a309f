#pragma once
// The application's configuration, compiled in and built once at start: identity, the one window,
// the security settings of the page (content security policy, the shell commands the page may
// call), the page assets and the default window icon. Nothing here reads a file or the
// environment, and nothing changes it at run time. No window-toolkit types appear here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mf::shell {

inline constexpr std::string_view kProductName = "Marrowfind";
inline constexpr std::string_view kAppIdentifier = "com.marrowfind.desktop";

// The scheme and host under which the page assets are served: marrowfind://app/index.html.
inline constexpr std::string_view kPageScheme = "marrowfind";
inline constexpr std::string_view kPageOrigin = "marrowfind://app";
// The scheme of local images shown by the page: asset://localhost/<percent-encoded path>.
inline constexpr std::string_view kAssetScheme = "asset";

// One compiled-in page asset, by its path below the page root ("index.html", "styles.css").
struct Asset {
  std::string_view path;
  std::string_view mime_type;
  std::string_view bytes;
};

struct WindowConfig {
  std::string label;
  std::string page;  // the asset the window opens
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
};

// A shell command the page may call, and the window labels that may call it.
struct ShellGrant {
  std::string command;
  std::vector<std::string> windows;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::vector<ShellGrant> grants;
  std::span<const Asset> assets;
  std::string_view bridge_script;
  int icon_size = 0;                    // the default window icon is icon_size x icon_size
  std::vector<std::uint8_t> icon_rgba;  // RGBA pixels, row by row
};

// Builds the configuration. Cannot fail except by memory exhaustion.
AppConfig build_app_config();

// True when the configuration grants `command` to the window labelled `window_label`.
bool shell_command_allowed(const AppConfig& config, std::string_view command, std::string_view window_label);

// The asset at `path` ("" and "/" mean the window's page); nullptr when there is none.
const Asset* find_asset(const AppConfig& config, std::string_view path);

// The compiled-in page assets (generated at build time from every file of the page folder).
std::span<const Asset> page_assets();

// The bridge script put into the top frame of every page.
std::string_view bridge_script();

}  // namespace mf::shell
