// OpenDocument presentations: one slide per draw:page of content.xml, its headings and paragraphs
// (speaker notes included) and its image count.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/utf8.h"
#include "corvane/legacy/office_package.h"
#include "corvane/legacy/ppt_processor.h"
#include "corvane/utils/xml_stream.h"

namespace corvane::presentation {
namespace {

// Logger name passed to read_member for its warnings about content.xml.
constexpr std::string_view kLogger = "corvane.legacy.ppt_processor";
constexpr std::string_view kDrawNs = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

using Kind = XmlStream::Kind;

// One draw:page's content: headings and paragraphs are stripped and non-empty, while all_text
// keeps every text piece of the page unstripped.
struct Page {
  std::vector<std::string> headings;
  std::vector<std::string> paragraphs;
  std::string all_text;  // the plain text of the whole page
  std::int64_t images = 0;
};

// The pages of content.xml; empty when it is not well-formed.
std::optional<std::vector<Page>> read_pages(std::string_view xml) {
  XmlStream x(xml);
  std::vector<Page> pages;
  // Depth of the open draw:page, or -1 between pages; a draw:page inside a page is not a new
  // slide, because a new page starts only while page_depth is negative.
  int page_depth = -1;
  // Open headings and paragraphs (a paragraph may hold another, as in a note): each collects the
  // text inside it. `order` keeps their document order by start tag.
  struct Open {
    bool heading;
    int depth;
    std::size_t slot;
  };
  std::vector<Open> open;
  std::vector<std::pair<bool, std::string>> order;
  // Text goes to the page's all_text and to every open heading or paragraph, so a note paragraph's
  // text also lands in the paragraph around it.
  const auto add_text = [&](std::string_view text) {
    pages.back().all_text.append(text);
    for (const auto& o : open) order[o.slot].second.append(text);
  };
  while (x.next()) {
    if (x.kind() == Kind::Start && x.is(kDrawNs, "page") && page_depth < 0) {
      page_depth = x.depth();
      pages.emplace_back();
      open.clear();
      order.clear();
      continue;
    }
    // Anything outside a draw:page, such as text before the first page, is ignored.
    if (page_depth < 0) continue;
    if (x.kind() == Kind::End && x.depth() == page_depth) {
      Page& page = pages.back();
      // Entries come out in start-tag order, so an outer paragraph precedes the one nested in it;
      // each goes to the heading or paragraph list, and whitespace-only entries are dropped.
      for (auto& [heading, text] : order) {
        std::string stripped = common::strip(text);
        if (stripped.empty()) continue;
        (heading ? page.headings : page.paragraphs).push_back(std::move(stripped));
      }
      page_depth = -1;
      continue;
    }
    if (x.kind() == Kind::Text) {
      add_text(x.text());
    } else if (x.kind() == Kind::Start) {
      if (x.is(kDrawNs, "image")) {
        ++pages.back().images;
      } else if (x.is(kTextNs, "h") || x.is(kTextNs, "p")) {
        // The depth is kept so that only the end tag at that depth closes this entry.
        open.push_back({x.is(kTextNs, "h"), x.depth(), order.size()});
        order.emplace_back(open.back().heading, std::string());
      } else if (x.is(kTextNs, "s")) {
        const auto count = x.attribute(std::string(kTextNs), "c");
        int n = 1;
        // A missing count gives one space; a zero, negative or non-numeric count also gives one
        // because atoi yields 0, and large counts stop at 10000. Example: c="3" adds three spaces,
        // c="x" adds one.
        if (count) n = std::clamp(std::atoi(count->c_str()), 1, 10000);
        add_text(std::string(static_cast<std::size_t>(n), ' '));
      } else if (x.is(kTextNs, "tab")) {
        add_text("\t");
      } else if (x.is(kTextNs, "line-break")) {
        add_text("\n");
      }
    } else if (x.kind() == Kind::End && !open.empty() && x.depth() == open.back().depth &&
               (x.is(kTextNs, "h") || x.is(kTextNs, "p"))) {
      // Only the innermost open entry is closed, and only when the end tag is a heading or
      // paragraph at its depth.
      open.pop_back();
    }
  }
  // A parse failure discards the pages read so far.
  if (x.failed()) return std::nullopt;
  return pages;
}

// Result for a file that cannot be opened or read: a single slide numbered 1 with a fixed message
// and no topics.
ReaderResult unopenable() {
  ReaderResult result;
  Record chunk;
  chunk["chunkType"] = "slide";
  chunk["chunkId"] = 0;
  chunk["slide"] = 1;
  chunk["heading"] = "Slide 1";
  chunk["text"] = "ODP file could not be opened.";
  chunk["topics"] = Record::array();
  result.chunks.push_back(std::move(chunk));
  result.slide_count = 1;
  return result;
}

}  // namespace

ReaderResult extract_odp(const std::filesystem::path& path, std::string_view level) {
  auto archive = ZipArchive::open(path);
  if (!archive) return unopenable();
  const auto content = read_member(*archive, "content.xml", path, kLogger);
  if (!content) return unopenable();
  auto pages = read_pages(*content);
  if (!pages) return unopenable();
  // A well-formed file with no pages still yields one empty slide.
  if (pages->empty()) pages->emplace_back();

  ReaderResult result;
  result.slide_count = static_cast<std::int64_t>(pages->size());
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const std::int64_t number = static_cast<std::int64_t>(i) + 1;
    Page& page = (*pages)[i];
    // Headings come before paragraphs in the slide text, whatever their order on the page.
    std::vector<std::string> parts = std::move(page.headings);
    for (auto& p : page.paragraphs) parts.push_back(std::move(p));
    // The page's whole text is used only when no heading or paragraph held text, e.g. text that
    // sat outside any text:h or text:p.
    if (parts.empty()) {
      if (std::string all = common::strip(page.all_text); !all.empty()) parts.push_back(std::move(all));
    }
    std::string text;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (j > 0) text.push_back('\n');
      text += parts[j];
    }
    result.image_count += page.images;
    Record chunk;
    chunk["chunkType"] = "slide";
    // chunkId counts from 0 while slide counts from 1.
    chunk["chunkId"] = number - 1;
    chunk["slide"] = number;
    chunk["heading"] = slide_heading(parts, number, true);
    chunk["text"] = std::move(text);
    chunk["topics"] = Record::array();
    // The image summary is added only at level "high" and only for a page with at least one image.
    if (level == "high" && page.images != 0) chunk["imageSummary"] = fmt::format("Images: {}", page.images);
    result.chunks.push_back(std::move(chunk));
  }
  return result;
}

}  // namespace corvane::presentation
