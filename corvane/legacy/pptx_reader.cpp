// Office Open XML presentations: the slides in presentation order, each slide's top-level shapes
// (texts, tables, pictures, movies, names and alternative texts) and its speaker notes.

#include <fmt/format.h>

#include <unordered_map>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/office_package.h"
#include "corvane/legacy/ppt_processor.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/xml_stream.h"

namespace corvane::presentation {
namespace {

// The logger name passed to read_member, which logs its warning there before throwing.
constexpr std::string_view kLogger = "corvane.legacy.ppt_processor";
constexpr std::string_view kPresentationNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
// The namespace of the id attribute on p:sldId, which names a relationship of the presentation
// part.
constexpr std::string_view kOfficeRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

using Kind = XmlStream::Kind;

// Matches the current node's namespace and local name, for PresentationML and DrawingML
// respectively.
bool is_p(const XmlStream& x, std::string_view local) {
  return x.is(kPresentationNs, local);
}
bool is_a(const XmlStream& x, std::string_view local) {
  return x.is(kDrawingNs, local);
}

// Moves to the next node; a document that ends or breaks inside an element is a parse failure.
void advance(XmlStream& x) {
  if (!x.next()) throw ServiceError("XML part ended inside an element");
}

// At a text body's start (p:txBody, a:txBody): its paragraphs joined with "\n" (line breaks
// inside a paragraph as "\n"). Ends at the body's end.
std::string text_body(XmlStream& x) {
  // The depth of the body's start tag; the End at this same depth closes the body and ends the
  // loop.
  const int depth = x.depth();
  std::vector<std::string> paragraphs;
  std::string current;
  bool in_paragraph = false;
  int text_depth = -1;  // depth of the open a:t, -1 when none
  for (;;) {
    advance(x);
    if (x.kind() == Kind::End && x.depth() == depth) break;
    if (x.kind() == Kind::Text) {
      // Only text inside an open a:t is kept; text anywhere else in the body is dropped.
      if (text_depth >= 0) current.append(x.text());
      continue;
    }
    if (x.kind() == Kind::End) {
      if (x.depth() == text_depth) text_depth = -1;
      // A paragraph is stored at its end. For example, paragraphs "A" and "B" give "A\nB", and an
      // empty paragraph still adds a line.
      if (is_a(x, "p") && in_paragraph) {
        paragraphs.push_back(std::move(current));
        current.clear();
        in_paragraph = false;
      }
      continue;
    }
    if (x.kind() != Kind::Start) continue;
    if (is_a(x, "p")) {
      in_paragraph = true;
      current.clear();
    } else if (is_a(x, "t")) {
      text_depth = x.depth();
    } else if (is_a(x, "br")) {
      // A line break stays inside its paragraph as a newline.
      current.push_back('\n');
    }
  }
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += paragraphs[i];
  }
  return out;
}

// At a table's start (a:tbl): one text per row, its cells (stripped) joined with " | ".
std::vector<std::string> table_rows(XmlStream& x) {
  // The table's own depth; its matching End stops the loop.
  const int depth = x.depth();
  std::vector<std::string> rows;
  std::vector<std::string> cells;
  bool in_cell = false;
  std::string cell;
  for (;;) {
    advance(x);
    if (x.kind() == Kind::End && x.depth() == depth) break;
    if (x.kind() == Kind::Start) {
      if (is_a(x, "tr")) {
        // A new row starts with no cells.
        cells.clear();
      } else if (is_a(x, "tc")) {
        in_cell = true;
        cell.clear();
      } else if (is_a(x, "txBody") && in_cell) {
        // text_body reads through the end of the txBody, so this loop never sees the cell's a:t
        // nodes.
        cell = text_body(x);
      } else if (is_a(x, "tbl")) {
        x.skip_subtree();  // a nested table is no row of this one
      }
    } else if (x.kind() == Kind::End) {
      if (is_a(x, "tc") && in_cell) {
        // Cells are stripped before joining, so the cells "a", "" and "c" give "a |  | c".
        cells.push_back(common::strip(cell));
        in_cell = false;
      } else if (is_a(x, "tr")) {
        std::string row;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          if (i > 0) row += " | ";
          row += cells[i];
        }
        // A row is kept even when every cell is empty, so three empty cells give " |  | ".
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// Gathered from one slide's shapes: shape texts, table rows, labels from alternative texts and
// names, and picture counts split into images and videos.
struct SlideContent {
  std::vector<std::string> texts;
  std::vector<std::string> rows;
  std::vector<std::string> labels;
  std::int64_t images = 0;
  std::int64_t videos = 0;
};

// Names that begin with one of these prefixes, in any case, are not used as labels.
bool name_is_generic(const std::string& name) {
  const std::string lower = common::lower_text(name);
  return lower.starts_with("rectangle") || lower.starts_with("text box") || lower.starts_with("auto shape");
}

// At a top-level shape's start: what it contributes. Ends at the shape's end.
void read_shape(XmlStream& x, SlideContent& slide) {
  // The shape's own depth. The shape's kind is fixed from its start tag before the loop moves on.
  const int depth = x.depth();
  const bool picture = is_p(x, "pic");
  const bool text_shape = is_p(x, "sp");
  const bool group = is_p(x, "grpSp");
  bool movie = false;
  std::string name;
  std::string descr;
  for (;;) {
    advance(x);
    if (x.kind() == Kind::End && x.depth() == depth) break;
    if (x.kind() != Kind::Start) continue;
    // The cNvPr two levels below the shape carries its name and descr. This is checked before the
    // group rule, so a group keeps its own name.
    if (x.depth() == depth + 2 && is_p(x, "cNvPr")) {
      name = x.attribute("", "name").value_or("");
      descr = x.attribute("", "descr").value_or("");
    } else if (group && x.depth() > depth + 1) {
      x.skip_subtree();  // the members of a group are not visited
    } else if (picture && (is_a(x, "videoFile"))) {
      movie = true;
    } else if (text_shape && x.depth() == depth + 1 && is_p(x, "txBody")) {
      std::string text = common::strip(text_body(x));
      if (!text.empty()) slide.texts.push_back(std::move(text));
    } else if (is_a(x, "tbl")) {
      for (auto& row : table_rows(x)) slide.rows.push_back(std::move(row));
    }
  }
  // Each picture counts exactly once, as either a video or an image.
  if (picture) (movie ? slide.videos : slide.images) += 1;
  // The alternative text comes before the name, and both are added when present. A name is dropped
  // when name_is_generic matches it.
  if (std::string alt = common::strip(descr); !alt.empty()) slide.labels.push_back(std::move(alt));
  if (std::string label = common::strip(name); !label.empty() && !name_is_generic(label)) {
    slide.labels.push_back(std::move(label));
  }
}

// The top-level shapes of a slide part.
SlideContent read_slide(std::string_view xml) {
  SlideContent slide;
  XmlStream x(xml);
  int tree_depth = -1;
  while (x.next()) {
    if (x.kind() != Kind::Start) continue;
    if (tree_depth < 0) {
      // Only a p:spTree at depth 2 opens the tree; every start tag before it is passed over.
      if (x.depth() == 2 && is_p(x, "spTree")) tree_depth = 2;
      continue;
    }
    if (x.depth() <= tree_depth) break;  // a second tree is not read
    // Only direct children of the tree are shapes; deeper nodes are reached through read_shape or
    // skip_subtree.
    if (x.depth() != tree_depth + 1) continue;
    if (is_p(x, "sp") || is_p(x, "pic") || is_p(x, "graphicFrame") || is_p(x, "grpSp") || is_p(x, "cxnSp") ||
        is_p(x, "contentPart")) {
      read_shape(x, slide);
    } else {
      x.skip_subtree();  // the tree's own properties, alternate content
    }
  }
  // A parse error ends the loop the same way the end of input does; failed() tells the two apart.
  if (x.failed()) throw ServiceError("XML part could not be parsed");
  return slide;
}

// The text of the notes page's body placeholder; empty when the page has none.
std::optional<std::string> read_notes(std::string_view xml) {
  XmlStream x(xml);
  std::optional<std::string> notes;
  int shape_depth = -1;
  bool body = false;
  std::optional<std::string> shape_text;
  while (x.next()) {
    // At a shape's end, its text becomes the notes if it was a body placeholder and no earlier
    // body was taken. A body without a txBody gives "", not nullopt.
    if (x.kind() == Kind::End && x.depth() == shape_depth) {
      if (body && !notes) notes = shape_text.value_or("");
      shape_depth = -1;
      continue;
    }
    if (x.kind() != Kind::Start) continue;
    if (is_p(x, "sp")) {
      shape_depth = x.depth();
      body = false;
      shape_text.reset();
    } else if (shape_depth >= 0 && is_p(x, "ph")) {
      // Only a placeholder whose type is exactly "body" counts.
      body = x.attribute("", "type").value_or("") == "body";
    } else if (shape_depth >= 0 && is_p(x, "txBody")) {
      shape_text = text_body(x);
    }
  }
  if (!notes) return std::nullopt;
  // Empty notes are kept as "", so a body placeholder with no text still adds a "Notes:" piece.
  return common::strip(*notes);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace

ReaderResult extract_pptx(const std::filesystem::path& path, std::string_view level) {
  // Any level other than "medium" or "high" reads as low: no labels, no notes and no summary.
  const bool detailed = level == "medium" || level == "high";
  const bool high = level == "high";
  const ZipArchive archive = open_package(path);
  // Falls back to ppt/presentation.xml when the root relationships name no present officeDocument
  // part.
  const std::string presentation = main_part(archive, path, kLogger, "ppt/presentation.xml");
  const auto presentation_xml = read_member(archive, presentation, path, kLogger);
  if (!presentation_xml) {
    throw ServiceError(fmt::format("Package at '{}' holds no presentation part", path.string()));
  }
  std::unordered_map<std::string, std::string> slide_targets;
  for (const auto& rel : read_relationships(archive, presentation, path, kLogger)) {
    // Slide relationships are keyed by Id. When an Id repeats, the first target stays, because
    // emplace does not overwrite.
    if (rel.type.ends_with("/slide")) slide_targets.emplace(rel.id, rel.target);
  }
  // The slide list in presentation order.
  std::vector<std::string> slides;
  {
    XmlStream x(*presentation_xml);
    while (x.next()) {
      // Slides follow the order of the sldId elements, not the order of the relationships.
      if (x.kind() != Kind::Start || !is_p(x, "sldId")) continue;
      const auto id = x.attribute(kOfficeRelNs, "id");
      const auto it = id ? slide_targets.find(*id) : slide_targets.end();
      // Every sldId must map to a slide relationship; a missing or unknown r:id fails the whole
      // file.
      if (it == slide_targets.end()) {
        throw ServiceError(
            fmt::format("Slide {} of '{}' has no slide part", id.value_or("?"), path.string()));
      }
      slides.push_back(it->second);
    }
    if (x.failed())
      throw ServiceError(fmt::format("Presentation part of '{}' could not be parsed", path.string()));
  }

  ReaderResult result;
  result.slide_count = static_cast<std::int64_t>(slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::int64_t number = static_cast<std::int64_t>(i) + 1;
    const auto xml = read_member(archive, slides[i], path, kLogger);
    // A slide relationship whose member is absent fails the file; it is not skipped.
    if (!xml) throw ServiceError(fmt::format("There is no item named '{}' in the archive", slides[i]));
    SlideContent slide;
    try {
      slide = read_slide(*xml);
    } catch (const ServiceError& e) {
      throw ServiceError(fmt::format("Slide {} of '{}': {}", number, path.string(), e.what()));
    }
    result.image_count += slide.images;
    result.video_count += slide.videos;

    std::optional<std::string> notes;
    if (detailed) {
      // Only the first notesSlide relationship is used. An absent notes member, or a notes page
      // with no body placeholder, adds no Notes piece.
      for (const auto& rel : read_relationships(archive, slides[i], path, kLogger)) {
        if (!rel.type.ends_with("/notesSlide")) continue;
        if (const auto notes_xml = read_member(archive, rel.target, path, kLogger))
          notes = read_notes(*notes_xml);
        break;
      }
    }

    std::vector<std::string> pieces;
    // The pieces come in a fixed order: texts, rows, labels, then notes. Each piece is joined by
    // newlines, and the pieces are joined the same way.
    if (!slide.texts.empty()) pieces.push_back(join(slide.texts, "\n"));
    if (!slide.rows.empty()) pieces.push_back(join(slide.rows, "\n"));
    if (detailed && !slide.labels.empty()) pieces.push_back(join(slide.labels, "\n"));
    if (notes) pieces.push_back("Notes:\n" + *notes);
    std::string summary;
    if (high) {
      std::vector<std::string> counts;
      // At high level, 2 images and 1 video give "Images: 2; Videos: 1". With neither, summary
      // stays empty and no imageSummary key is written.
      if (slide.images != 0) counts.push_back(fmt::format("Images: {}", slide.images));
      if (slide.videos != 0) counts.push_back(fmt::format("Videos: {}", slide.videos));
      summary = join(counts, "; ");
    }

    Record chunk;
    chunk["chunkType"] = "slide";
    // chunkId counts from 0 and slide counts from 1.
    chunk["chunkId"] = number - 1;
    chunk["slide"] = number;
    // The heading is taken from shape texts only, never from table rows or labels.
    chunk["heading"] = slide_heading(slide.texts, number, false);
    chunk["text"] = join(pieces, "\n");
    if (!summary.empty()) chunk["imageSummary"] = summary;
    chunk["topics"] = Record::array();
    result.chunks.push_back(std::move(chunk));
  }
  return result;
}

}  // namespace corvane::presentation
