#pragma once
// Build and mode information, the models' licence notice and the OCR-engine probe, as the About
// overlay, the feedback link and the status bar ask for them. Callable from any thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mf::commands {

// The reply of get_build_info. JSON keys, in this order: version, commit, os.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string os;
};

nlohmann::ordered_json to_json(const BuildInfo& info);

inline constexpr std::string_view kBuildCommit = "74eda19";

// "linux " followed by the PRETTY_NAME value of the os-release text (the first such line, double
// quotes stripped from both ends); "linux x86_64" when there is none or it is empty.
std::string os_from_release(std::string_view os_release_text);

// The build information, the system named from `os_release` ("linux x86_64" when it cannot be read
// as UTF-8 text).
BuildInfo build_info(const std::filesystem::path& os_release = "/etc/os-release");

// The licence notice of the models shipped with the application.
std::string_view licence_notice();

// The longest the OCR-engine probe may run; a probe that takes longer counts as failed.
inline constexpr int kTesseractProbeSeconds = 10;

// True when `tesseract --version` starts from the PATH and ends with status 0 in time.
bool check_tesseract();

}  // namespace mf::commands
