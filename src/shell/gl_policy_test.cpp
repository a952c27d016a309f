/*
 * Tests the hardware-compositing decision against a table of environments and render drivers, and
 * tests the reading of render node drivers from a made-up sysfs tree in a temporary folder.
 */
#include "shell/gl_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"

namespace mf::shell {
namespace {

namespace fs = std::filesystem;

TEST(GlPolicy, CompositesInHardwareOnlyOnARealGpu) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> drivers;
    bool software;
  };
  // Each row holds environment variables, render node drivers and the expected result; an empty
  // LIBGL_ALWAYS_SOFTWARE, like "0", does not force software.
  const std::vector<Case> cases = {
      {{}, {}, true},                                         // no render node: no GPU
      {{}, {"vgem"}, true},                                   // virtual nodes only
      {{}, {"vkms", "vgem"}, true},                           //
      {{}, {"i915"}, false},                                  // a real GPU
      {{}, {"vgem", "amdgpu"}, false},                        //
      {{}, {""}, false},                                      // unreadable driver: a GPU
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, {"i915"}, true},     // software forced
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {"i915"}, false},    //
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, {"i915"}, false},     //
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, {"i915"}, true},     //
      {{{"GALLIUM_DRIVER", "softpipe"}}, {"amdgpu"}, true},   //
      {{{"GALLIUM_DRIVER", "radeonsi"}}, {"amdgpu"}, false},  //
  };
  for (const Case& c : cases) {
    // Stands in for the process environment: a name absent from the row reads as unset (nullptr).
    const auto getenv = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // Names the failing row in the message, e.g. "GALLIUM_DRIVER=llvmpipe [i915]".
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    for (const auto& d : c.drivers) label += "[" + d + "]";
    EXPECT_EQ(software_gl_only(getenv, c.drivers), c.software) << label;
  }
}

TEST(GlPolicy, ReadsTheDriverOfEachRenderNode) {
  mf::test::TempDir tmp;
  const fs::path drm = tmp.path() / "drm";
  fs::create_directories(drm / "renderD128" / "device");
  fs::create_directories(tmp.path() / "drivers" / "i915");
  fs::create_symlink(tmp.path() / "drivers" / "i915", drm / "renderD128" / "device" / "driver");
  // Reading this node's driver link fails, so it yields "" rather than being skipped.
  fs::create_directories(drm / "renderD129" / "device");  // no driver link
  fs::create_directories(drm / "card0" / "device");       // not a render node
  std::vector<std::string> drivers = render_node_drivers(drm);
  // Directory order is unspecified, so the list is sorted before comparing; card0 is left out by
  // its name.
  std::sort(drivers.begin(), drivers.end());
  EXPECT_EQ(drivers, (std::vector<std::string>{"", "i915"}));
  // A missing folder sets the error code, which ends the loop at once.
  EXPECT_TRUE(render_node_drivers(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace mf::shell
