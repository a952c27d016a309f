#pragma once
// The post-processor: the special tokens around a single sequence.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/models/tokenizer_parts.h"

namespace corvane::tokenizer_parts {

struct Template {
  struct Item {
    bool sequence = false;  // the text's own tokens
    std::vector<Token> specials;
    std::int64_t type_id = 0;
  };
  std::vector<Item> items{Item{true, {}, 0}};

  std::size_t added_count() const {
    std::size_t n = 0;
    for (const Item& item : items) n += item.specials.size();
    return n;
  }
};

}  // namespace corvane::tokenizer_parts
