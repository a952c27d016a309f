/*
 * Turns a document record into one text to embed, and cuts a text to what the embedding model
 * reads. build_doc_text keeps stripped chunk texts within a budget counted in characters, joins
 * them with newlines, and falls back to the topics when no chunk text remains; cut_for_embedding
 * counts UTF-8 lead bytes so its cut falls between characters.
 */
#include "corvane/utils/doc_text.h"

#include <string>
#include <vector>

#include "common/json_truth.h"
#include "common/utf8.h"

namespace corvane {
namespace {

// A topic as text; empty for the values that count as false.
std::string topic_text(const Record& topic) {
  if (!common::json_truthy(topic)) return {};
  if (topic.is_string()) return topic.get<std::string>();
  if (topic.is_boolean()) return "True";
  // Numbers, arrays and objects give their JSON text, so a topic 3 gives "3".
  return topic.dump();
}

}  // namespace

std::string build_doc_text(const Record& record, int max_chars) {
  std::vector<std::string> parts;
  if (record.is_object()) {
    const auto chunks = record.find("chunks");
    if (chunks != record.end() && chunks->is_array()) {
      std::size_t total = 0;
      for (const auto& chunk : *chunks) {
        if (!chunk.is_object()) continue;
        const auto text = chunk.find("text");
        if (text == chunk.end() || !text->is_string()) continue;
        std::string t = common::strip(text->get_ref<const std::string&>());
        if (t.empty()) continue;
        // This check comes after the empty-chunk skip, so a limit of 0 or less still ends the loop
        // at the first non-empty chunk.
        if (max_chars <= 0 || total >= static_cast<std::size_t>(max_chars)) break;
        const std::size_t remaining = static_cast<std::size_t>(max_chars) - total;
        std::size_t length = common::cp_length(t);
        if (length > remaining) {
          // With 3000 characters kept and a limit of 4000, a 3000-character chunk is cut to its
          // first 1000 characters.
          t = common::cp_prefix(t, remaining);
          length = remaining;
        }
        parts.push_back(std::move(t));
        total += length;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  out = common::strip(out);
  if (!out.empty() || !record.is_object()) return out;

  const auto topics = record.find("topics");
  if (topics == record.end() || !topics->is_array()) return out;
  std::string joined;
  for (const auto& topic : *topics) {
    const std::string t = topic_text(topic);
    if (t.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += t;
  }
  return joined;
}

}  // namespace corvane

namespace corvane {

std::string cut_for_embedding(std::string_view text) {
  std::size_t all = 0;
  std::size_t visible = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
    // The limits are tested as each character starts, before it is counted, so a cut never splits
    // a character; after kEmbedVisibleChars 'a', a trailing "  \n" is dropped because its first
    // space meets the limit.
    if (all == kEmbedAllChars || visible == kEmbedVisibleChars) return std::string(text.substr(0, i));
    ++all;
    const bool space =
        byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
    if (!space) ++visible;
  }
  return std::string(text);
}

}  // namespace corvane
