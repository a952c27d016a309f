#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/legacy/doc_reading.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/xml_stream.h"

namespace corvane {

using namespace doc_reading;

namespace {

bool is_non_text_element(const xmlChar* name) {
  if (name == nullptr) return false;
  const std::string lower = common::lower_text(reinterpret_cast<const char*>(name));
  return lower == "script" || lower == "style" || lower == "template";
}

// Past this nesting the parser's work per end tag grows too large (it searches its stack of open
// elements), so the rest of the document is read by a fresh parser from that point; the text is
// gathered all the same.
constexpr std::size_t kMaxHtmlDepth = 1024;

// The text pieces of an HTML document gathered from the parser's events, in document order. No
// document tree is built, so neither a long text nor deep nesting stops the parser early.
struct HtmlTextSink {
  std::string out;
  TextBudget budget;
  bool any = false;           // a piece has been written
  bool in_piece = false;      // the last event was text: more text continues the same piece
  std::size_t depth = 0;      // elements open
  std::size_t skip_from = 0;  // depth of the open script, style or template element; 0 when none
  bool too_deep = false;      // the nesting passed kMaxHtmlDepth somewhere
  bool full = false;          // the text reached its cap: nothing more is read
  std::size_t resume_at = 0;  // where a fresh parser takes over; 0 when the parser ran to the end

  static HtmlTextSink& of(void* ctx) {
    return *static_cast<HtmlTextSink*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  }
  static void on_start(void* ctx, const xmlChar* name, const xmlChar**) {
    HtmlTextSink& s = of(ctx);
    s.in_piece = false;
    ++s.depth;
    if (s.skip_from == 0 && is_non_text_element(name)) s.skip_from = s.depth;
    if (s.depth > kMaxHtmlDepth && s.resume_at == 0) {
      s.too_deep = true;
      const auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
      // The position in the parser's UTF-8 text, which is the input's own (it is UTF-8 already).
      const xmlParserInputPtr in = ctxt->input;
      const std::size_t position = in->consumed + static_cast<std::size_t>(in->cur - in->base);
      if (position > 0) {
        s.resume_at = position;
        xmlStopParser(ctxt);
      }
    }
  }
  static void on_end(void* ctx, const xmlChar*) {
    HtmlTextSink& s = of(ctx);
    s.in_piece = false;
    if (s.depth == 0) return;
    if (s.depth == s.skip_from) s.skip_from = 0;
    --s.depth;
  }
  static void on_text(void* ctx, const xmlChar* text, int len) {
    HtmlTextSink& s = of(ctx);
    if (s.skip_from != 0 || len <= 0) return;
    try {
      if (!s.in_piece) {
        if (s.any) s.budget.append(s.out, "\n");
        s.any = true;
        s.in_piece = true;
      }
      s.budget.append(s.out,
                      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)));
    } catch (const TextCapReached&) {
      s.full = true;
      xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));  // keep what was collected
    }
  }
  static void on_comment(void* ctx, const xmlChar*) { of(ctx).in_piece = false; }
  static void on_instruction(void* ctx, const xmlChar*, const xmlChar*) { of(ctx).in_piece = false; }
};

// Parses `input` from `from` on into `sink`; gives where a fresh parser must take over because the
// nesting grew too deep, or 0 when the document was read to its end (or the text is full).
std::size_t parse_html_from(std::string_view input, std::size_t from, HtmlTextSink& sink);

}  // namespace

std::string html_to_text(std::string_view html) {
  prepare_xml_parsing();
  // A NUL is no text in HTML, and the parser would take the first one for the document's end.
  std::string input(html);
  std::erase(input, '\0');
  HtmlTextSink sink;
  for (std::size_t from = 0; from < input.size();) {
    from = parse_html_from(input, from, sink);
    if (from == 0) break;
    // The parser reports a start tag before it takes the tag's closing ">" (or "/>").
    if (input.compare(from, 2, "/>") == 0) {
      from += 2;
    } else if (from < input.size() && input[from] == '>') {
      ++from;
    }
  }
  if (sink.too_deep) {
    logger().warning(fmt::format("HTML nested deeper than {} elements", kMaxHtmlDepth));
  }
  return std::move(sink.out);
}

namespace {

std::size_t parse_html_from(std::string_view input, std::size_t from, HtmlTextSink& sink) {
  sink.resume_at = 0;
  sink.depth = 0;
  sink.skip_from = 0;
  sink.in_piece = false;
  htmlSAXHandler handler{};
  handler.startElement = HtmlTextSink::on_start;
  handler.endElement = HtmlTextSink::on_end;
  handler.characters = HtmlTextSink::on_text;
  handler.cdataBlock = HtmlTextSink::on_text;
  handler.comment = HtmlTextSink::on_comment;
  handler.processingInstruction = HtmlTextSink::on_instruction;
  // Fed in pieces, so that a fresh parser never copies more of the document than it reads.
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
  if (ctxt == nullptr) return 0;
  ctxt->_private = &sink;
  // The bytes are UTF-8 whatever the document declares.
  if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) xmlSwitchToEncoding(ctxt, utf8);
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  bool stopped = false;
  for (std::size_t at = from; at < input.size() && !stopped;) {
    const std::size_t n = std::min(kPiece, input.size() - at);
    htmlParseChunk(ctxt, input.data() + at, static_cast<int>(n), 0);
    at += n;
    stopped = sink.full || sink.resume_at != 0 || ctxt->instate == XML_PARSER_EOF;
  }
  if (!stopped) htmlParseChunk(ctxt, nullptr, 0, 1);
  htmlFreeParserCtxt(ctxt);
  return sink.resume_at == 0 ? 0 : from + sink.resume_at;
}

}  // namespace

std::string extract_text_html(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxHtmlFileBytes);
  return bytes ? html_to_text(common::drop_invalid_utf8(*bytes)) : std::string();
}

}  // namespace corvane
