#pragma once
// Whether the web view should composite in hardware: only where a real GPU renders GL. With a
// software renderer (Mesa's llvmpipe or softpipe) or no GL at all, accelerated compositing costs
// shader compilation at start and a software-rendered frame for every caret blink, so the view
// draws without it.
//
// Environment read here: LIBGL_ALWAYS_SOFTWARE (set and not "0": software GL is forced),
// GALLIUM_DRIVER ("llvmpipe" or "softpipe": a software driver is forced).

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace mf::shell {

// The kernel drivers of the machine's render nodes that render without a GPU.
inline bool is_virtual_render_driver(const std::string& driver) {
  return driver == "vgem" || driver == "vkms";
}

// True when the only GL is a software renderer or none: software GL forced by the environment, or
// no render node of a real GPU. `getenv` reads one variable (nullptr when unset);
// `render_drivers` names the kernel driver of each render node (/dev/dri/renderD*).
inline bool software_gl_only(const std::function<const char*(const char*)>& getenv,
                             const std::vector<std::string>& render_drivers) {
  if (const char* forced = getenv("LIBGL_ALWAYS_SOFTWARE"); forced != nullptr && *forced != '\0') {
    if (std::string(forced) != "0") return true;
  }
  if (const char* gallium = getenv("GALLIUM_DRIVER"); gallium != nullptr) {
    const std::string driver(gallium);
    if (driver == "llvmpipe" || driver == "softpipe") return true;
  }
  for (const std::string& driver : render_drivers) {
    if (!is_virtual_render_driver(driver)) return false;
  }
  return true;
}

// The kernel driver of each render node under `sys_drm` (/sys/class/drm): the last component of
// renderD*/device/driver; "" for a node whose driver cannot be read (taken as a real GPU).
inline std::vector<std::string> render_node_drivers(const std::filesystem::path& sys_drm = "/sys/class/drm") {
  std::vector<std::string> drivers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sys_drm, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path() / "device" / "driver", link_ec);
    drivers.push_back(link_ec ? std::string() : target.filename().string());
  }
  return drivers;
}

// The decision for this machine.
inline bool software_gl_only() {
  return software_gl_only(::getenv, render_node_drivers());
}

}  // namespace mf::shell
