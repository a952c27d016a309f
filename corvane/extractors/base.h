#pragma once
// What every extractor shares: the file check and the options a request hands to extraction.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane {

// A callable with no argument answering whether work should stop; empty when not given.
using CancelCheck = std::function<bool()>;

// Options the request handler builds for the document extractor (defaults as a request without them).
struct DocumentOptions {
  std::string ocr_mode = "auto";
  std::string ocr_lang = "eng";
  nlohmann::json ocr_threshold = 200;  // handed on as received; no reader uses it
  int max_chars = 1800;
  int word_overlap = 10;
  std::optional<std::string> extension;
  std::optional<std::string> mime_type;
  CancelCheck is_cancelled;
  CancelCheck is_request_cancelled;
};

// Throws FileNotFoundError "File not found: <path>" when the path does not exist (a path holding
// a NUL byte never does; the message shows the NUL as \0),
// ValueError "Not a file: <path>" when it is not a regular file and "Empty file: <path>" when empty.
void validate_file(const std::filesystem::path& path);

}  // namespace corvane
