#pragma once
// Optical character recognition by the outside program `tesseract`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// A picture of packed 8-bit RGB pixels, rows from top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes
};

// The engine: an executable named "tesseract" on the service's search path (absolute PATH entries
// only, read at each call). Empty when there is none. Nothing is run.
std::optional<std::filesystem::path> find_tesseract();

// True when `find_tesseract` finds the engine.
bool is_tesseract_available();

// The image as a binary PPM (P6) file.
std::string encode_ppm(const RgbImage& image);

// The longest one engine run on one page may take; a run that takes longer is killed and reaped,
// and the page fails.
inline constexpr std::chrono::seconds kOcrPageTimeLimit{120};

// The limit in force: kOcrPageTimeLimit unless a test set another.
std::chrono::milliseconds ocr_page_time_limit();

// Test-only: replaces the per-page limit for the whole process; zero restores kOcrPageTimeLimit.
void set_ocr_page_time_limit_for_tests(std::chrono::milliseconds limit);

// Runs the engine at `engine` once on `image` with its default language and settings and returns its
// plain-text output (invalid UTF-8 dropped). The image goes to the engine's standard input; its
// standard output and error are pipes. Throws ServiceError when the engine cannot be started, ends
// with a failure status or a signal, writes more than 16 MiB of text, runs longer than the page
// limit ("tesseract did not finish within N s", the engine killed and reaped) or is stopped because
// `stop` answered true (asked before the engine starts, which it then never does, and every 100 ms
// on the calling thread; the engine is killed and reaped). The engine runs in a process group of
// its own: whatever it starts is killed with it, and nothing of the run outlives the call.
// Thread-safe.
std::string recognize_text(const std::filesystem::path& engine, const RgbImage& image,
                           const std::function<bool()>& stop = {});

}  // namespace corvane
