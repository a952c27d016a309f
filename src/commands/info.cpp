/*
 * Supplies the build information, the models' licence text and whether the OCR program can run.
 * build_info starts from the compiled-in version and commit with a fixed system name. It replaces
 * that name only when the os-release file reads as valid UTF-8, handing the text to
 * os_from_release, and to_json turns the record into an ordered JSON object. licence_notice
 * returns a static string, and check_tesseract looks the program up and runs it once under a time
 * and output limit; no call keeps state for the next.
 */
#include "commands/info.h"

#include <cstdlib>

#include "common/process.h"
#include "common/utf8.h"
#include "common/version.h"
#include "utils/file_io.h"

namespace mf::commands {
namespace {

// A raw string literal, so the notice comes out byte for byte with its line breaks and a final
// newline after the last line; the test pins its exact length, so any edit here must be matched
// there.
constexpr std::string_view kLicenceNotice =
    R"NOTICE(Marrowfind ships with the models listed below, MIT licensed.

================================================================================
BAAI/bge-base-en-v1.5
================================================================================
MIT License

Copyright (c) 2023 Beijing Academy of Artificial Intelligence (BAAI)

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.

================================================================================
microsoft/Florence-2-base (ONNX weights via onnx-community/Florence-2-base)
================================================================================
MIT License

Copyright (c) Microsoft Corporation.

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
)NOTICE";

}  // namespace

nlohmann::ordered_json to_json(const BuildInfo& info) {
  // An ordered_json object keeps members in insertion order, so the three assignments below fix
  // the key order version, commit, os in the dumped reply.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = info.version;
  out["commit"] = info.commit;
  out["os"] = info.os;
  return out;
}

std::string os_from_release(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  // Consumes the text from the front one line at a time; the first PRETTY_NAME line decides the
  // result and later ones are never examined.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the rest is the last line and the text becomes empty, so the loop ends
    // after this pass.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A line ended by a newline loses its carriage return, so "PRETTY_NAME=\"Fedora 40\"\r\n"
    // yields Fedora 40.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The key must start the line: an indented key or any other variable is skipped.
    if (!line.starts_with(kKey)) continue;
    // Every leading and trailing double quote is then stripped, so """Odd""" gives Odd, while
    // quotes inside the value stay.
    std::string_view value = line.substr(kKey.size());
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // An empty value, as in PRETTY_NAME="", stops the search at once and falls back to the default
    // rather than trying a later line.
    if (value.empty()) break;
    return "linux " + std::string(value);
  }
  return "linux x86_64";
}

BuildInfo build_info(const std::filesystem::path& os_release) {
  // Starts from the default system name so that any failure below still leaves a complete record.
  BuildInfo info{std::string(common::kAppVersion), std::string(kBuildCommit), "linux x86_64"};
  auto text = read_file_if_exists(os_release);
  // The read must succeed and find the file, and text that is not valid UTF-8 leaves the default
  // in place.
  if (text && text->has_value() && common::is_valid_utf8(**text)) info.os = os_from_release(**text);
  return info;
}

std::string_view licence_notice() {
  return kLicenceNotice;
}

// When the program cannot be found it is never run and the probe is simply false.
bool check_tesseract() {
  const auto program = common::find_executable("tesseract");
  if (!program) return false;
  common::RunOptions options;
  // Caps captured output at 64 << 10 = 65536 bytes; only the exit status matters here.
  options.max_output_bytes = 64 << 10;
  options.timeout = std::chrono::seconds(kTesseractProbeSeconds);
  const common::RunResult run = common::run_process({program->string(), "--version"}, options);
  // True only when the process launched, finished before the timeout and exited successfully; a
  // non-zero exit or a kill by signal both give false.
  return run.started && !run.timed_out && run.status.success();
}

}  // namespace mf::commands
