#pragma once
// The single text the service embeds for a document record.

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/core/records.h"

namespace corvane {

// The record's chunk texts (stripped, empty ones skipped) in order, joined with "\n", holding at
// most `max_chars` chunk characters (the last one cut to fit; separators not counted), stripped.
// When that is empty: the record's non-empty `topics` joined by single spaces, else "".
// Missing or mistyped keys count as empty; `max_chars` of 0 or less gives no chunk text.
std::string build_doc_text(const Record& record, int max_chars = 4000);

// The most characters other than white space that a text to embed keeps: the embedding model reads
// 512 tokens, and each token holds at least one such character.
inline constexpr std::size_t kEmbedVisibleChars = 4000;
// The most characters it keeps in all, white space included.
inline constexpr std::size_t kEmbedAllChars = 16 * kEmbedVisibleChars;
// The most bytes those characters can take in UTF-8.
inline constexpr std::size_t kEmbedMaxBytes = 4 * kEmbedAllChars;

// The part of `text` the embedding model can read, cut before tokenising so that a huge text costs
// no more than a short one: the longest prefix with at most kEmbedVisibleChars characters other than
// white space and at most kEmbedAllChars characters in all.
std::string cut_for_embedding(std::string_view text);

}  // namespace corvane
