/*
 * Builds presentation records. extract_presentation chooses a reader from the lower-cased
 * extension, and build_record wraps that reader's chunks and counts in the common file record.
 * Legacy .ppt and .key files get a fixed one-slide placeholder chunk without the file being
 * opened. slide_heading is the heading rule the slide readers share.
 */
#include "corvane/legacy/ppt_processor.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "corvane/legacy/file_record.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/sha256.h"

namespace corvane::presentation {
namespace {

// Words are runs of non-space code points, judged after decoding to UTF-32. For example, "  a  bc
// " counts 2.
std::size_t word_count(std::string_view text) {
  const std::u32string cps = common::to_u32(text);
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : cps) {
    const bool space = common::is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The chunk keys are set in the same order the readers use (chunkType, chunkId, slide, heading,
// text, topics), and slide_count is 1 to match the single chunk.
ReaderResult placeholder(const char* heading, const char* text) {
  ReaderResult result;
  Record chunk;
  chunk["chunkType"] = "slide";
  chunk["chunkId"] = 0;
  chunk["slide"] = 1;
  chunk["heading"] = heading;
  chunk["text"] = text;
  chunk["topics"] = Record::array();
  result.chunks.push_back(std::move(chunk));
  result.slide_count = 1;
  return result;
}

}  // namespace

std::string slide_heading(const std::vector<std::string>& parts, std::int64_t number, bool first_only) {
  for (const auto& part : parts) {
    // A 12-word part is passed over and the next part is tried. With first_only the loop stops
    // after the first part, so an 11-word first part gives "Slide <number>" even when a later part
    // is short.
    if (word_count(part) <= 10) return part;
    if (first_only) break;
  }
  return fmt::format("Slide {}", number);
}

ReaderResult extract_ppt(const std::filesystem::path&, std::string_view) {
  return placeholder(
      "PowerPoint Presentation",
      "Legacy .ppt extraction requires PowerPoint/COM or conversion; not available in this build.");
}

ReaderResult extract_key(const std::filesystem::path&, std::string_view) {
  return placeholder("Keynote Presentation",
                     "Keynote (.key) parsing is platform-specific; basic extraction not available.");
}

ReaderResult extract_presentation(const std::filesystem::path& path, std::string_view level,
                                  const std::optional<std::string>& extension) {
  // An explicit extension wins over the path's suffix. Both are lower-cased, so ".KEY" picks the
  // Keynote placeholder.
  const std::string ext = common::lower_text(extension.value_or(path_suffix(path)));
  if (ext == ".pptx") return extract_pptx(path, level);
  if (ext == ".odp") return extract_odp(path, level);
  if (ext == ".ppt") return extract_ppt(path, level);
  if (ext == ".key") return extract_key(path, level);
  // Any other extension gives a default ReaderResult: an empty chunk array and zero counts.
  return {};
}

Record build_record(const std::filesystem::path& path, std::string_view level, bool compute_hash,
                    const std::optional<std::string>& extension) {
  Record record = begin_file_record(path, "presentation");
  std::optional<std::string> digest;
  // The digest is taken before extraction, but it is stored only at the end so that sha256 stays
  // the last key.
  if (compute_hash) digest = sha256_file(path);
  ReaderResult result = extract_presentation(path, level, extension);
  record["slideCount"] = result.slide_count;
  record["imageCount"] = result.image_count;
  record["videoCount"] = result.video_count;
  record["topics"] = Record::array();
  record["chunks"] = std::move(result.chunks);
  record["warnings"] = Record::array();
  // Records keep insertion order, as the key-order test checks, so sha256 follows warnings.
  if (digest) record["sha256"] = *digest;
  return record;
}

}  // namespace corvane::presentation
