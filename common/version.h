#pragma once
// The product's version. Its one definition is the top-level CMakeLists.txt (the project's version
// and the desktop program's pre-release tag), handed to every target through the `common` library.

#include <string_view>

namespace common {

// The package version: what the document service prints for --version ("corvane 0.1.0").
inline constexpr std::string_view kVersion = MF_VERSION;

// The desktop program's version: the package version with its pre-release tag ("0.1.0-beta.1"),
// shown in the About overlay, sent with feedback and written in the start-up log line.
inline constexpr std::string_view kAppVersion = MF_APP_VERSION;

}  // namespace common
