/*
 * Builds the compiled-in application configuration and answers two lookups against it.
 * build_app_config fills in the identity constants, the single window, the content security
 * policy, the per-command window grants, the page assets, the bridge script and a procedurally
 * drawn 32x32 icon. shell_command_allowed and find_asset only read the configuration it returns.
 */
#include "shell/app_config.h"

#include <algorithm>
#include <cmath>

#include "common/version.h"

namespace mf::shell {
namespace {

// The default window and tray icon: a magnifying glass over a page, drawn at build time of the
// configuration so that no image file is needed.
std::vector<std::uint8_t> draw_icon(int size) {
  // Four bytes per pixel, all zero, so the image starts fully transparent; at size 32 that is 4096
  // bytes.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size * size * 4), 0);
  // Blends one colour over the pixel. Coverage a is added to what remains of the old alpha, and
  // each channel is weighted by its share. Over an opaque pixel with a = 0.5, keep = 0.5 and out =
  // 1.0, so the channels are averaged and alpha stays 255. Over a transparent pixel keep = 0, so
  // the colour is taken as is and alpha becomes a times 255.
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, double alpha) {
    // Off-image points and zero coverage are ignored; because a is then above zero, out can never
    // be zero in the divisions below.
    if (x < 0 || y < 0 || x >= size || y >= size || alpha <= 0) return;
    auto* p = &rgba[static_cast<std::size_t>((y * size + x) * 4)];
    const double a = std::min(alpha, 1.0);
    const double keep = p[3] / 255.0 * (1 - a);
    const double out = a + keep;
    p[0] = static_cast<std::uint8_t>((r * a + p[0] * keep) / out);
    p[1] = static_cast<std::uint8_t>((g * a + p[1] * keep) / out);
    p[2] = static_cast<std::uint8_t>((b * a + p[2] * keep) / out);
    p[3] = static_cast<std::uint8_t>(out * 255);
  };
  // Shapes are laid out on a 32-unit grid and s scales them, so a 64-pixel icon doubles every
  // length and the 32-pixel default uses s = 1.
  const double s = size / 32.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Each pixel is sampled at its centre.
      const double px = x + 0.5, py = y + 0.5;
      // Rounded square background.
      const double inset = 1.5 * s, radius = 6 * s;
      // dx and dy measure how far the centre lies outside the inner rectangle, which is inset +
      // radius in from each edge; both are zero inside it, so edge is positive inside the rounded
      // square.
      const double dx = std::max({inset + radius - px, px - (size - inset - radius), 0.0});
      const double dy = std::max({inset + radius - py, py - (size - inset - radius), 0.0});
      const double edge = radius - std::sqrt(dx * dx + dy * dy);
      // Adding 0.5 before clamping gives one pixel of antialiasing: a centre exactly on the
      // boundary gets half coverage. The background, ring and handle are drawn in that order, so
      // later shapes cover earlier ones.
      put(x, y, 0x2b, 0x4c, 0x7e, std::clamp(edge + 0.5, 0.0, 1.0));
      // Lens ring.
      const double cx = 13.5 * s, cy = 13.5 * s, ring = std::hypot(px - cx, py - cy);
      // Ring of radius 7 units around (13.5, 13.5). At s = 1, a centre at distance 7 gets
      // clamp(2.1) = 1, and one at distance 9.1 gets 0.
      put(x, y, 0xf4, 0xf6, 0xfb, std::clamp(1.6 * s - std::abs(ring - 7 * s) + 0.5, 0.0, 1.0));
      // Handle.
      const double t = std::clamp(((px - 19 * s) + (py - 19 * s)) / 2, 0.0, 7 * s);
      const double hx = 19 * s + t, hy = 19 * s + t;
      put(x, y, 0xf4, 0xf6, 0xfb, std::clamp(2 * s - std::hypot(px - hx, py - hy) + 0.5, 0.0, 1.0));
    }
  }
  return rgba;
}

// Each command lists the window labels allowed to call it; a command that is absent here is
// refused by shell_command_allowed.
std::vector<ShellGrant> grants() {
  const std::vector<std::string> main_only{"main"};
  const std::vector<std::string> main_and_progress{"main", "progress"};
  return {
      {"app:version", main_only},
      // The terms dialog's Decline ends the program through this one.
      {"app:exit", main_only},
      {"dialog:message", main_only},
      {"dialog:open", main_only},
      {"event:emit", main_and_progress},
      {"event:listen", main_and_progress},
      {"event:unlisten", main_and_progress},
      {"tray:set_menu", main_only},
      {"tray:set_show_menu_on_left_click", main_only},
      {"tray:set_title", main_only},
      {"tray:set_tooltip", main_only},
      {"tray:set_visible", main_only},
      {"webview:toggle_devtools", main_only},
      {"window:close", main_and_progress},
      {"window:is_fullscreen", main_only},
      {"window:minimize", main_only},
      {"window:set_fullscreen", main_only},
      {"window:start_dragging", main_only},
  };
}

}  // namespace

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(common::kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.window = WindowConfig{.label = "main",
                               .page = "index.html",
                               .title = "Marrowfind",
                               .width = 1100,
                               .height = 700,
                               .min_width = 700,
                               .min_height = 500};
  // The bridge is a user script and the events arrive through the web view's own script call,
  // so neither needs an entry here; frames are refused outright.
  config.content_security_policy =
      "default-src 'self'; img-src 'self' asset: data:; script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; frame-src 'none'; object-src 'none'; base-uri 'self'";
  config.grants = grants();
  config.assets = page_assets();
  config.bridge_script = bridge_script();
  config.icon_size = 32;
  // The pixel vector is drawn at icon_size, so its length is icon_size squared times four.
  config.icon_rgba = draw_icon(config.icon_size);
  return config;
}

bool shell_command_allowed(const AppConfig& config, std::string_view command, std::string_view window_label) {
  for (const auto& grant : config.grants) {
    // The first grant naming the command decides the answer; a later entry for the same command is
    // never consulted.
    if (grant.command != command) continue;
    return std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end();
  }
  return false;
}

const Asset* find_asset(const AppConfig& config, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // An empty path, which includes "/" after stripping, means the window's page.
  if (path.empty()) path = config.window.page;
  for (const auto& asset : config.assets) {
    // Paths are compared exactly; the pointer refers into the storage behind config.assets.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace mf::shell
