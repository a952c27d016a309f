#include "corvane/legacy/doc_processor.h"

#include <fmt/format.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_set>

#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/legacy/load_diagnostics.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/xml_stream.h"
#include "corvane/utils/zip_archive.h"

namespace corvane {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.legacy.doc_processor");
  return instance;
}

// The first use of the readers (the moment the processor "loads").
void ensure_loaded() {
  static std::once_flag once;
  std::call_once(once, [] { log_processor_load("doc_processor", {{"docx"}, {"odt"}, {"rtf"}, {"html"}}); });
}

// Thrown inside a reader when its text reached kMaxDocumentTextBytes; the reader keeps what it has.
struct TextCapReached {};
// Thrown inside a reader when its document ends or breaks where it must not.
struct ReadFailed {};

// The text a reader may still collect.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes = kMaxDocumentTextBytes) : left_(bytes) {}
  void take(std::size_t bytes) {
    if (bytes > left_) throw TextCapReached{};
    left_ -= bytes;
  }
  void append(std::string& out, std::string_view text) {
    take(text.size());
    out.append(text);
  }

 private:
  std::size_t left_;
};

void warn_cut(const std::filesystem::path& path) {
  logger().warning(fmt::format("Text of {} cut at {} bytes", path.string(),
                               static_cast<std::size_t>(kMaxDocumentTextBytes)));
}

// The parts joined with `sep`, the separators charged to the budget.
std::string join(const std::vector<std::string>& parts, std::string_view sep, TextBudget* budget = nullptr) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (budget != nullptr) budget->take(sep.size());
      out.append(sep);
    }
    out.append(parts[i]);
  }
  return out;
}

// Up to `max_bytes` of the file (a warning tells when more was left); empty on a read failure.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    const std::streamsize got = in.gcount();
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    if (in.bad()) return std::nullopt;
    if (in.eof()) return out;
  }
  if (in.peek() != std::char_traits<char>::eof()) {
    logger().warning(fmt::format("Only the first {} bytes of {} are read", max_bytes, path.string()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// DOCX

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kCompatNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// The package member holding the main document (from the package relationships).
std::string main_document_part(const ZipArchive& archive) {
  const std::string fallback = "word/document.xml";
  const auto rels = archive.read("_rels/.rels");
  if (!rels) return fallback;
  XmlStream x(*rels);
  while (x.next()) {
    if (x.kind() != XmlStream::Kind::Start || !x.is(kRelationshipsNs, "Relationship")) continue;
    const auto type = x.attribute("", "Type");
    const auto target = x.attribute("", "Target");
    if (!type || !target || !type->ends_with("/officeDocument")) continue;
    std::string part = *target;
    while (part.starts_with("/")) part.erase(0, 1);
    if (part.starts_with("./")) part.erase(0, 2);
    if (archive.contains(part)) return part;
  }
  return fallback;
}

class DocxReader {
 public:
  DocxReader(XmlStream& x, TextBudget& budget) : x_(x), budget_(budget) {}

  // Walks the document body, filling `paragraphs` and `tables` as elements complete.
  void read_body(std::vector<std::string>& paragraphs, std::vector<std::string>& tables) {
    int body_depth = -1;
    while (x_.next()) {
      if (x_.kind() != XmlStream::Kind::Start) continue;
      if (body_depth < 0) {
        if (x_.depth() == 1 && word("body")) body_depth = x_.depth();
        continue;
      }
      if (x_.depth() != body_depth + 1) continue;
      if (word("p")) {
        std::string text = common::strip(paragraph());
        if (!text.empty()) {
          if (!paragraphs.empty()) budget_.take(1);
          paragraphs.push_back(std::move(text));
        }
      } else if (word("tbl")) {
        if (auto text = table()) tables.push_back(std::move(*text));
      } else {
        x_.skip_subtree();
      }
    }
    if (x_.failed()) throw ReadFailed{};
  }

 private:
  bool word(std::string_view local) const {
    const auto ns = x_.namespace_uri();
    return x_.local_name() == local && (ns == kWordNs || ns == kWordStrictNs);
  }

  void advance() {
    if (!x_.next()) throw ReadFailed{};
  }

  bool at_end_of(int depth) const { return x_.kind() == XmlStream::Kind::End && x_.depth() == depth; }

  // At a paragraph's start: the text of its runs (tabs as "\t", line breaks as "\n").
  std::string paragraph() {
    const int depth = x_.depth();
    std::string out;
    bool in_text = false;
    for (;;) {
      advance();
      if (at_end_of(depth)) return out;
      if (x_.kind() == XmlStream::Kind::Text) {
        if (in_text) budget_.append(out, x_.text());
        continue;
      }
      if (x_.kind() == XmlStream::Kind::End) {
        if (word("t")) in_text = false;
        continue;
      }
      if (x_.kind() != XmlStream::Kind::Start) continue;
      if (word("t")) {
        in_text = true;
      } else if (word("tab") || word("ptab")) {
        budget_.append(out, "\t");
      } else if (word("br")) {
        const auto type = x_.attribute(x_.namespace_uri(), "type");
        if (!type || *type == "textWrapping") budget_.append(out, "\n");
      } else if (word("cr")) {
        budget_.append(out, "\n");
      } else if (word("noBreakHyphen")) {
        budget_.append(out, "-");
      } else if (skipped_in_paragraph()) {
        x_.skip_subtree();
      }
    }
  }

  // Parts of a paragraph that hold no text of its own: properties, deleted or moved-away runs,
  // text boxes and drawings, and the fallback copies of alternate content.
  bool skipped_in_paragraph() const {
    static const std::unordered_set<std::string_view> names = {
        "pPr", "rPr", "del", "moveFrom", "txbxContent", "drawing", "pict", "object", "delText", "instrText"};
    if (x_.local_name() == "Fallback" && x_.namespace_uri() == kCompatNs) return true;
    const auto ns = x_.namespace_uri();
    return (ns == kWordNs || ns == kWordStrictNs) && names.contains(x_.local_name());
  }

  // At an element's start: `read` applied to each of its direct children named `child`, in
  // order; other children are skipped. Ends at the element's end.
  template <typename Read>
  std::vector<std::string> children(std::string_view child, Read read) {
    const int depth = x_.depth();
    std::vector<std::string> out;
    for (;;) {
      advance();
      if (at_end_of(depth)) return out;
      if (x_.kind() != XmlStream::Kind::Start || x_.depth() != depth + 1) continue;
      if (word(child)) {
        out.push_back(read());
      } else {
        x_.skip_subtree();
      }
    }
  }

  // At a table's start: its rows on separate lines; nothing for a table without rows.
  std::optional<std::string> table() {
    const auto rows = children("tr", [this] { return row(); });
    if (rows.empty()) return std::nullopt;
    return join(rows, "\n", &budget_);
  }

  // At a row's start: its cells' texts (stripped) joined with " | ".
  std::string row() {
    return join(children("tc", [this] { return common::strip(cell()); }), " | ", &budget_);
  }

  // At a cell's start: its own paragraphs joined with "\n" (nested tables are not its text).
  std::string cell() {
    return join(children("p", [this] { return paragraph(); }), "\n", &budget_);
  }

  XmlStream& x_;
  TextBudget& budget_;
};

// ---------------------------------------------------------------------------------------------
// ODT

constexpr std::string_view kOdfTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::size_t kMaxOdtTableLines = 2000;

// True when the text holds a tab or two whitespace characters in a row.
bool looks_tabular(std::string_view text) {
  const std::u32string cps = common::to_u32(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'\t') return true;
    if (i + 1 < cps.size() && common::is_space(cps[i]) && common::is_space(cps[i + 1])) return true;
  }
  return false;
}

// The paragraphs of content.xml in document order. A paragraph nested in another (a note, a
// frame) gives its own entry and also belongs to the text of the one around it.
void read_odt_paragraphs(XmlStream& x, TextBudget& budget, std::vector<std::string>& paragraphs) {
  std::vector<std::size_t> open;
  const auto add = [&](std::string_view text) {
    for (std::size_t index : open) budget.append(paragraphs[index], text);
  };
  while (x.next()) {
    switch (x.kind()) {
      case XmlStream::Kind::Text:
        if (!open.empty()) add(x.text());
        break;
      case XmlStream::Kind::Start:
        if (x.namespace_uri() != kOdfTextNs) break;
        if (x.local_name() == "p") {
          open.push_back(paragraphs.size());
          paragraphs.emplace_back();
        } else if (open.empty()) {
          break;
        } else if (x.local_name() == "s") {
          long long count = 1;
          if (const auto c = x.attribute(kOdfTextNs, "c")) {
            const auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), count);
            if (ec != std::errc() || end != c->data() + c->size()) count = 1;
          }
          if (count > 0) {
            count = std::min<long long>(count, static_cast<long long>(kMaxDocumentTextBytes) + 1);
            budget.take(static_cast<std::size_t>(count) * open.size());
            for (std::size_t index : open) paragraphs[index].append(static_cast<std::size_t>(count), ' ');
          }
          x.skip_subtree();
        } else if (x.local_name() == "tab") {
          add("\t");
          x.skip_subtree();
        } else if (x.local_name() == "line-break") {
          add("\n");
          x.skip_subtree();
        }
        break;
      case XmlStream::Kind::End:
        if (!open.empty() && x.is(kOdfTextNs, "p")) open.pop_back();
        break;
      case XmlStream::Kind::Other:
        break;
    }
  }
  if (x.failed()) throw ReadFailed{};
}

// ---------------------------------------------------------------------------------------------
// RTF

constexpr std::size_t kMaxRtfDepth = 4096;

// Groups whose text is no document text.
const std::unordered_set<std::string_view>& rtf_skipped_destinations() {
  // clang-format off
  static const std::unordered_set<std::string_view> names = {
      "aftncn", "aftnsep", "aftnsepc", "annotation", "atnauthor", "atndate", "atnid", "atnparent",
      "atnref", "atntime", "author", "bkmkend", "bkmkstart", "blipuid", "buptim", "category",
      "colorschememapping", "colortbl", "comment", "company", "creatim", "datafield", "datastore",
      "defchp", "defpap", "do", "doccomm", "docvar", "falt", "fchars", "ffdeftext", "ffentrymcr",
      "ffexitmcr", "ffformat", "ffhelptext", "ffl", "ffname", "ffstattext", "file", "filetbl", "fldinst",
      "fontemb", "fontfile", "footer", "footerf", "footerl", "footerr", "footnote", "formfield", "ftncn",
      "ftnsep", "ftnsepc", "generator", "header", "headerf", "headerl", "headerr", "hl", "hlfr",
      "hlinkbase", "hlloc", "hlsrc", "info", "keycode", "keywords", "latentstyles", "lchars",
      "levelnumbers", "leveltext", "listname", "listoverridetable", "listpicture", "liststylename",
      "listtable", "listtext", "lsdlockedexcept", "manager", "mmathPr", "nonshppict", "objalias",
      "objclass", "objdata", "object", "objname", "objsect", "objtime", "operator", "panose",
      "passwordhash", "pgptbl", "picprop", "pict", "pn", "pnseclvl", "pntext", "pntxta", "pntxtb",
      "printim", "private", "propname", "protusertbl", "revtbl", "revtim", "rsidtbl", "rxe", "shp",
      "shpinst", "shppict", "sn", "sp", "stylesheet", "subject", "sv", "tc", "template", "themedata",
      "title", "txe", "userprops", "wgrffmtfilter", "windowcaption", "writereservation", "xe", "xmlnstbl",
  };
  // clang-format on
  return names;
}

// Words that stand for text.
const std::map<std::string_view, std::string_view>& rtf_text_words() {
  static const std::map<std::string_view, std::string_view> words = {
      {"par", "\n"},         {"line", "\n"},          {"sect", "\n\n"},        {"page", "\n\n"},
      {"row", "\n"},         {"nestrow", "\n"},       {"tab", "\t"},           {"cell", "\t"},
      {"nestcell", "\t"},    {"emdash", "\u2014"},    {"endash", "\u2013"},    {"emspace", "\u2003"},
      {"enspace", "\u2002"}, {"qmspace", "\u2005"},   {"bullet", "\u2022"},    {"lquote", "\u2018"},
      {"rquote", "\u2019"},  {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"},
  };
  return words;
}

// The Windows code page of an RTF font character set.
int code_page_of_charset(long long charset) {
  switch (charset) {
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 130:
      return 1361;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    case 254:
      return 437;
    default:
      return 0;  // the document's code page
  }
}

// Decodes bytes of Windows code pages to UTF-8, undecodable bytes dropped.
class CodePageDecoder {
 public:
  CodePageDecoder() = default;
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;
  ~CodePageDecoder() {
    for (auto& [cp, cd] : converters_) {
      if (cd != invalid()) iconv_close(cd);
    }
  }

  void decode(int code_page, std::string_view bytes, std::string& out) {
    iconv_t cd = converter(code_page);
    if (cd == invalid()) cd = converter(1252);
    if (cd == invalid()) {  // no converters at all: read the bytes as Latin-1
      for (unsigned char b : bytes) common::append_utf8(out, b);
      return;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[256];
    while (in_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (rc != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EILSEQ) {  // drop the byte and go on
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      break;  // an incomplete sequence at the end
    }
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

  iconv_t converter(int code_page) {
    auto it = converters_.find(code_page);
    if (it != converters_.end()) return it->second;
    std::string name;
    switch (code_page) {
      case 10000:
        name = "MACINTOSH";
        break;
      case 950:
        name = "BIG5";
        break;
      case 1361:
        name = "JOHAB";
        break;
      default:
        name = fmt::format("CP{}", code_page);
        break;
    }
    const iconv_t cd = iconv_open("UTF-8", name.c_str());
    converters_.emplace(code_page, cd);
    return cd;
  }

  std::map<int, iconv_t> converters_;
};

class RtfConverter {
 public:
  explicit RtfConverter(std::string_view rtf) : in_(rtf) {}

  std::string run() {
    try {
      while (pos_ < in_.size()) step();
      flush_bytes();
    } catch (const TextCapReached&) {
      // keep what was converted
    } catch (const ReadFailed&) {
      return {};
    }
    return std::move(out_);
  }

 private:
  struct State {
    bool skip = false;        // inside a group whose text is not document text
    bool font_table = false;  // inside the font table
    int uc = 1;               // characters that stand in for each \uN
    long long font = -1;
  };

  void step() {
    const char c = in_[pos_];
    if (c == '{') {
      flush_bytes();
      if (stack_.size() >= kMaxRtfDepth) throw ReadFailed{};
      stack_.push_back(state_);
      skip_chars_ = 0;
      ++pos_;
    } else if (c == '}') {
      flush_bytes();
      if (!stack_.empty()) {
        state_ = stack_.back();
        stack_.pop_back();
      }
      skip_chars_ = 0;
      ++pos_;
    } else if (c == '\\') {
      control();
    } else if (c == '\r' || c == '\n') {
      ++pos_;
    } else {
      // One character of literal text (a whole UTF-8 sequence).
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      len = std::min(len, in_.size() - pos_);
      text(in_.substr(pos_, len));
      pos_ += len;
    }
  }

  void control() {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (is_letter(c)) {
      const std::size_t start = pos_;
      while (pos_ < in_.size() && is_letter(in_[pos_])) ++pos_;
      const std::string_view word = in_.substr(start, pos_ - start);
      std::optional<long long> param;
      std::size_t p = pos_;
      bool negative = false;
      if (p < in_.size() && in_[p] == '-') {
        negative = true;
        ++p;
      }
      if (p < in_.size() && is_digit(in_[p])) {
        long long value = 0;
        while (p < in_.size() && is_digit(in_[p])) {
          if (value < 100000000000LL) value = value * 10 + (in_[p] - '0');
          ++p;
        }
        param = negative ? -value : value;
        pos_ = p;
      }
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
      control_word(word, param);
      return;
    }
    ++pos_;
    switch (c) {
      case '\'': {
        if (pos_ + 2 > in_.size()) return;
        unsigned int byte = 0;
        const auto [end, ec] = std::from_chars(in_.data() + pos_, in_.data() + pos_ + 2, byte, 16);
        if (ec != std::errc() || end != in_.data() + pos_ + 2) return;
        pos_ += 2;
        code_page_byte(static_cast<char>(byte));
        break;
      }
      case '\\':
      case '{':
      case '}':
        text(std::string_view(&in_[pos_ - 1], 1));
        break;
      case '~':
        text("\u00A0");
        break;
      case '_':
        text("-");
        break;
      case '*':
        state_.skip = true;
        break;
      case '\r':
      case '\n':
        text("\n");
        break;
      default:
        break;  // \- (optional hyphen), \: and other symbols give no text
    }
  }

  void control_word(std::string_view word, const std::optional<long long>& param) {
    if (word == "bin") {  // binary data, wherever it stands, is skipped unread
      const long long n =
          std::clamp<long long>(param.value_or(0), 0, static_cast<long long>(in_.size() - pos_));
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    if (state_.font_table) {
      if (word == "f" && param) table_font_ = *param;
      if (word == "fcharset" && param) {
        if (const int cp = code_page_of_charset(*param); cp != 0) font_code_pages_[table_font_] = cp;
      }
      if (word == "cpg" && param && *param > 0) font_code_pages_[table_font_] = static_cast<int>(*param);
      return;
    }
    if (word == "fonttbl") {
      flush_bytes();
      state_.skip = true;
      state_.font_table = true;
      return;
    }
    if (rtf_skipped_destinations().contains(word)) {
      flush_bytes();
      state_.skip = true;
      return;
    }
    if (word == "u" && param) {
      unicode(*param);
      return;
    }
    if (word == "uc" && param) {
      state_.uc = static_cast<int>(std::clamp<long long>(*param, 0, 16));
      return;
    }
    if (word == "f" && param) {
      flush_bytes();
      state_.font = *param;
      return;
    }
    if (word == "plain") {
      flush_bytes();
      state_.font = default_font_;
      return;
    }
    if (word == "deff" && param) {
      default_font_ = *param;
      if (state_.font < 0) state_.font = *param;
      return;
    }
    if (word == "ansicpg" && param && *param > 0) {
      flush_bytes();
      code_page_ = static_cast<int>(*param);
      return;
    }
    if (word == "mac") code_page_ = 10000;
    if (word == "pc") code_page_ = 437;
    if (word == "pca") code_page_ = 850;
    const auto& words = rtf_text_words();
    if (auto it = words.find(word); it != words.end()) text(it->second);
  }

  void unicode(long long value) {
    if (value < 0) value += 65536;
    const auto cp = static_cast<char32_t>(value & 0x1FFFFF);
    flush_bytes();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_surrogate_ = cp;
    } else {
      char32_t full = cp;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        full = high_surrogate_ != 0 ? 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00) : 0;
      }
      high_surrogate_ = 0;
      if (full != 0 && !state_.skip) {
        std::string utf8;
        common::append_utf8(utf8, full);
        emit(utf8);
      }
    }
    skip_chars_ = state_.uc;
  }

  // A character of literal text or a control symbol standing for one.
  void text(std::string_view utf8) {
    flush_bytes();
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (!state_.skip) emit(utf8);
  }

  // A byte of the font's or document's code page (\'hh); runs of them decode together.
  void code_page_byte(char byte) {
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (state_.skip) return;
    pending_.push_back(byte);
  }

  void flush_bytes() {
    if (pending_.empty()) return;
    int cp = code_page_;
    if (auto it = font_code_pages_.find(state_.font); it != font_code_pages_.end()) cp = it->second;
    std::string decoded;
    decoder_.decode(cp, pending_, decoded);
    pending_.clear();
    emit(decoded);
  }

  void emit(std::string_view utf8) { budget_.append(out_, utf8); }

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  TextBudget budget_;
  State state_;
  std::vector<State> stack_;
  int skip_chars_ = 0;
  char32_t high_surrogate_ = 0;
  std::string pending_;
  int code_page_ = 1252;
  long long default_font_ = -1;
  long long table_font_ = -1;
  std::map<long long, int> font_code_pages_;
  CodePageDecoder decoder_;
};

// ---------------------------------------------------------------------------------------------
// HTML

bool is_non_text_element(const xmlChar* name) {
  if (name == nullptr) return false;
  const std::string lower = lower_text(reinterpret_cast<const char*>(name));
  return lower == "script" || lower == "style" || lower == "template";
}

// Past this nesting the parser's work per end tag grows too large; the rest is not read.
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
    if (s.depth > kMaxHtmlDepth && !s.too_deep) {
      s.too_deep = true;
      xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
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
      xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));  // keep what was collected
    }
  }
  static void on_comment(void* ctx, const xmlChar*) { of(ctx).in_piece = false; }
  static void on_instruction(void* ctx, const xmlChar*, const xmlChar*) { of(ctx).in_piece = false; }
};

}  // namespace

std::string rtf_to_text(std::string_view rtf) {
  return RtfConverter(rtf).run();
}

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
    logger().warning(fmt::format("HTML nested deeper than {} elements: the rest of the document is not read",
                                 kMaxHtmlDepth));
  }
  return std::move(sink.out);
}

TextAndTables extract_text_tables_docx(const std::filesystem::path& path) {
  ensure_loaded();
  const auto archive = ZipArchive::open(path);
  if (!archive) return {};
  const auto document = archive->read(main_document_part(*archive));
  if (!document) return {};
  std::vector<std::string> paragraphs;
  std::vector<std::string> tables;
  TextBudget budget;
  XmlStream x(*document);
  try {
    DocxReader(x, budget).read_body(paragraphs, tables);
  } catch (const ReadFailed&) {
    // what was collected so far stands
  } catch (const TextCapReached&) {
    warn_cut(path);
  }
  return {join(paragraphs, "\n"), std::move(tables)};
}

TextAndTables extract_text_odt_tables(const std::filesystem::path& path) {
  ensure_loaded();
  const auto archive = ZipArchive::open(path);
  if (!archive) return {};
  const auto content = archive->read("content.xml");
  if (!content) return {};
  std::vector<std::string> paragraphs;
  TextBudget budget;
  XmlStream x(*content);
  try {
    read_odt_paragraphs(x, budget, paragraphs);
  } catch (const ReadFailed&) {
    return {};
  } catch (const TextCapReached&) {
    warn_cut(path);
  }
  std::vector<std::string> kept;
  std::vector<std::string> table_lines;
  for (const auto& p : paragraphs) {
    std::string text = common::strip(p);
    if (text.empty()) continue;
    if (table_lines.size() < kMaxOdtTableLines && looks_tabular(text)) table_lines.push_back(text);
    kept.push_back(std::move(text));
  }
  TextAndTables out;
  out.text = join(kept, "\n");
  if (!table_lines.empty()) out.tables.push_back(join(table_lines, "\n"));
  return out;
}

std::string extract_text_rtf(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxRtfFileBytes);
  return bytes ? rtf_to_text(common::drop_invalid_utf8(*bytes)) : std::string();
}

std::string extract_text_plain(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxDocumentTextBytes);
  return bytes ? common::drop_invalid_utf8(*bytes) : std::string();
}

std::string extract_text_html(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxHtmlFileBytes);
  return bytes ? html_to_text(common::drop_invalid_utf8(*bytes)) : std::string();
}

DocumentContents extract_document(const std::filesystem::path& path,
                                  const std::optional<std::string>& extension) {
  ensure_loaded();
  const std::string ext = lower_text(extension ? *extension : path_suffix(path));
  DocumentContents contents;
  if (ext == ".docx") {
    auto read = extract_text_tables_docx(path);
    contents.text = std::move(read.text);
    contents.tables = std::move(read.tables);
  } else if (ext == ".odt") {
    auto read = extract_text_odt_tables(path);
    contents.text = std::move(read.text);
    contents.tables = std::move(read.tables);
  } else if (ext == ".rtf") {
    contents.text = extract_text_rtf(path);
  } else if (ext == ".txt" || ext == ".md") {
    contents.text = extract_text_plain(path);
  } else if (ext == ".html" || ext == ".htm") {
    contents.text = extract_text_html(path);
  }
  contents.has_tables = !contents.tables.empty();
  return contents;
}

}  // namespace corvane
