#pragma once
// The service side of the line protocol: one JSON object per line on standard input and output.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/core/records.h"

namespace corvane {

// A request line that is not JSON; `what()` is the parser's description.
class InvalidJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request line that is JSON but no usable request ("Empty line", "Missing 'action' field").
class BadRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects a request line may hold (the request object is level 1).
inline constexpr std::size_t kMaxRequestDepth = 512;

class JSONLProtocol {
 public:
  // Writes to file descriptor `out_fd` (the protocol's private copy of standard output).
  explicit JSONLProtocol(int out_fd = 1);

  // Strips the line and parses it. Throws BadRequestError "Empty line" for a blank line,
  // InvalidJsonError for text that is not JSON or is nested deeper than kMaxRequestDepth, BadRequestError
  // "Missing 'action' field" for a value without `action` (and for a value that is not an object).
  Record parse_request(std::string_view line) const;

  // Writes the object as one line and flushes it, exclusively. Thread-safe. Gives nothing when the
  // line was written, else the failure's text ("Broken pipe (os error 32)" when the reader went
  // away); the failure is also logged, never fatal.
  std::optional<std::string> send(const Record& response);

  // Sends {"id": request_id, "success": false, "error": error}; `request_id` is a JSON value (the
  // request's `id` as received).
  std::optional<std::string> send_error(const std::string& error, const Record& request_id = "unknown");

 private:
  int out_fd_;
  std::mutex write_lock_;  // makes the writing of one line exclusive; nothing else is taken under it
};

// The request's `id` as text for logs and the cancellation set ("unknown" when absent); a non-text
// id is written in JSON form.
std::string request_id_of(const Record& request);

// The request's `id` as received, for the reply's `id` ("unknown" when absent).
Record request_id_value(const Record& request);

// Converts a `directory_id` value to an integer: a JSON integer unchanged, a number with a fraction
// cut toward zero, a text holding a decimal integer (surrounding blanks allowed). Empty when the
// conversion fails, including values outside the 64-bit range.
std::optional<std::int64_t> directory_id_to_int(const Record& value);

// True when a `directory_id` counts as given: not absent, null, 0, false or an empty text.
bool directory_id_given(const Record* value);

// The value as a message shows it: the converted integer, a text as it is, else its JSON form.
std::string directory_id_text(const Record& value);

}  // namespace corvane
