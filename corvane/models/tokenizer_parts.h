#pragma once
// Pieces every component of the tokenizer shares: the token on its way out of the model and the
// load failure. Used inside the tokenizer only.

#include <cstdint>
#include <string>

#include "corvane/models/tokenizer.h"

namespace corvane::tokenizer_parts {

// Fails the load with TokenizerError(message).
[[noreturn]] inline void fail(const std::string& message) {
  throw TokenizerError(message);
}

// One token on its way out of the model: its id and its text.
struct Token {
  std::int64_t id;
  std::string text;
};

}  // namespace corvane::tokenizer_parts
