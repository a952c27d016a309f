#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <string>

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

// Nesting beyond this is unusual enough to be worth a warning; the text is read all the same.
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
  bool too_deep = false;

  static HtmlTextSink& of(void* ctx) {
    return *static_cast<HtmlTextSink*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  }
  static void on_start(void* ctx, const xmlChar* name, const xmlChar**) {
    HtmlTextSink& s = of(ctx);
    s.in_piece = false;
    ++s.depth;
    if (s.skip_from == 0 && is_non_text_element(name)) s.skip_from = s.depth;
    if (s.depth > kMaxHtmlDepth) s.too_deep = true;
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
      xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));  // keep what was collected
    }
  }
  static void on_comment(void* ctx, const xmlChar*) { of(ctx).in_piece = false; }
  static void on_instruction(void* ctx, const xmlChar*, const xmlChar*) { of(ctx).in_piece = false; }
};

}  // namespace

std::string html_to_text(std::string_view html) {
  prepare_xml_parsing();
  // A NUL is no text in HTML, and the parser would take the first one for the document's end.
  std::string input(html);
  std::erase(input, '\0');
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) return {};
  htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(input.data(), static_cast<int>(input.size()));
  if (ctxt == nullptr) return {};
  HtmlTextSink sink;
  htmlSAXHandler handler{};
  handler.startElement = HtmlTextSink::on_start;
  handler.endElement = HtmlTextSink::on_end;
  handler.characters = HtmlTextSink::on_text;
  handler.cdataBlock = HtmlTextSink::on_text;
  handler.comment = HtmlTextSink::on_comment;
  handler.processingInstruction = HtmlTextSink::on_instruction;
  *ctxt->sax = handler;
  ctxt->_private = &sink;
  // The bytes are UTF-8 whatever the document declares.
  if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) xmlSwitchToEncoding(ctxt, utf8);
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  htmlParseDocument(ctxt);
  htmlFreeParserCtxt(ctxt);
  if (sink.too_deep) {
    logger().warning(fmt::format("HTML nested deeper than {} elements", kMaxHtmlDepth));
  }
  return std::move(sink.out);
}

std::string extract_text_html(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxHtmlFileBytes);
  return bytes ? html_to_text(common::drop_invalid_utf8(*bytes)) : std::string();
}

}  // namespace corvane
