/*
 * Converts RTF into plain UTF-8 text. RtfConverter walks the input once: braces save and restore a
 * per-group State, control words and symbols either change that state or stand for text, and
 * literal characters are emitted unless their group is skipped. Bytes given as \'hh are collected
 * in pending_ and decoded together by CodePageDecoder, using the code page of the current font or
 * of the document. For that reason, every change that can alter the code page, the skipping or the
 * output order flushes them first. Output goes through a TextBudget. A TextCapReached, or nesting
 * past kMaxRtfDepth, ends conversion with the text gathered so far.
 */
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/legacy/doc_reading.h"

namespace corvane {

using namespace doc_reading;

namespace {

// Each open group pushes one State, so this caps stack_ at 4096 entries.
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
  // Each word here emits its text in place: \cell and \tab give a tab, \par and \row a newline,
  // and \sect and \page a blank line.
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
  // Closes every converter that opened; failed opens are cached as invalid and are not closed.
  ~CodePageDecoder() {
    for (auto& [cp, cd] : converters_) {
      if (cd != invalid()) iconv_close(cd);
    }
  }

  void decode(int code_page, std::string_view bytes, std::string& out) {
    iconv_t cd = converter(code_page);
    // An unknown code page falls back to 1252, and then to reading each byte as Latin-1.
    if (cd == invalid()) cd = converter(1252);
    if (cd == invalid()) {  // no converters at all: read the bytes as Latin-1
      for (unsigned char b : bytes) common::append_utf8(out, b);
      return;
    }
    // Resets the shift state, because a cached converter may still hold state from the previous
    // call.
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
      // E2BIG only means the 256-byte buffer filled. Its contents were already appended, so the
      // loop goes on with a fresh buffer.
      if (errno == E2BIG) continue;
      if (errno == EILSEQ) {  // drop the byte and go on
        ++in;
        --in_left;
        // The converter is reset after the dropped byte so that the next byte starts a new
        // sequence.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      break;  // an incomplete sequence at the end
    }
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

  // Converters are opened once per code page and cached, failed opens included, so a missing
  // converter is not retried.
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
        // Other code pages use the CP<number> name; for example, 1251 gives "CP1251".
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
  // Thrown when a group opens beyond kMaxRtfDepth; the text converted before it is kept.
  struct TooDeep {};

  // Only a view of the input is kept, so rtf must outlive the converter.
  explicit RtfConverter(std::string_view rtf) : in_(rtf) {}

  std::string run() {
    try {
      while (pos_ < in_.size()) step();
      // Bytes still pending at the end of input are decoded before returning.
      flush_bytes();
    } catch (const TextCapReached&) {
      // keep what was converted
    } catch (const TooDeep&) {
      logger().warning(fmt::format("RTF nested deeper than {} groups: the text after that point is not read",
                                   kMaxRtfDepth));
    }
    return std::move(out_);
  }

 private:
  struct State {
    bool skip = false;        // inside a group whose text is not document text
    bool font_table = false;  // inside the font table
    int uc = 1;               // characters that stand in for each \uN
    // The current font number, or -1 when none has been chosen.
    long long font = -1;
  };

  void step() {
    const char c = in_[pos_];
    if (c == '{') {
      flush_bytes();
      if (stack_.size() >= kMaxRtfDepth) throw TooDeep{};
      stack_.push_back(state_);
      skip_chars_ = 0;
      ++pos_;
    } else if (c == '}') {
      flush_bytes();
      // An unmatched '}' leaves the state as it is.
      if (!stack_.empty()) {
        state_ = stack_.back();
        stack_.pop_back();
      }
      skip_chars_ = 0;
      ++pos_;
    } else if (c == '\\') {
      control();
    } else if (c == '\r' || c == '\n') {
      // Bare line breaks in RTF source are not text.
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
    // A trailing lone backslash is ignored.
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
          // Digits past about 10^11 are consumed but no longer added, so value cannot overflow.
          if (value < 100000000000LL) value = value * 10 + (in_[p] - '0');
          ++p;
        }
        param = negative ? -value : value;
        // pos_ moves past the parameter only when digits follow, so a lone '-' after a word is
        // read later as text.
        pos_ = p;
      }
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
      control_word(word, param);
      return;
    }
    ++pos_;
    switch (c) {
      case '\'': {
        // \'hh needs two hex digits. Otherwise the symbol is dropped and the characters after it
        // are read as text.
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
        // An escaped backslash or brace is literal text.
        text(std::string_view(&in_[pos_ - 1], 1));
        break;
      case '~':
        text("\u00A0");
        break;
      case '_':
        text("-");
        break;
      case '*':
        // \* marks its group as skipped even when the word that follows is in no list.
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
      // The count is clamped to the bytes left, so a negative or oversized \binN can neither move
      // pos_ backwards nor past the end.
      const long long n =
          std::clamp<long long>(param.value_or(0), 0, static_cast<long long>(in_.size() - pos_));
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    // Inside the font table, \f picks the font being described, and \fcharset or \cpg sets its
    // code page; whichever comes later wins. No other word has any effect here.
    if (state_.font_table) {
      if (word == "f" && param) table_font_ = *param;
      if (word == "fcharset" && param) {
        if (const int cp = code_page_of_charset(*param); cp != 0) font_code_pages_[table_font_] = cp;
      }
      if (word == "cpg" && param && *param > 0) font_code_pages_[table_font_] = static_cast<int>(*param);
      return;
    }
    // \fonttbl sets both flags for its group only, and the closing brace restores them.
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
      // Flushing before a font change makes earlier bytes decode with the font they were written
      // in.
      flush_bytes();
      state_.font = *param;
      return;
    }
    if (word == "plain") {
      flush_bytes();
      // \plain returns to the default font set by \deff.
      state_.font = default_font_;
      return;
    }
    if (word == "deff" && param) {
      default_font_ = *param;
      // \deff also becomes the current font when none was chosen yet.
      if (state_.font < 0) state_.font = *param;
      return;
    }
    if (word == "ansicpg" && param && *param > 0) {
      flush_bytes();
      code_page_ = static_cast<int>(*param);
      return;
    }
    // \mac, \pc and \pca set the document code page directly.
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
    // Flushing first keeps decoded \'hh runs in order before this text.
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
    // Consecutive bytes are held, so a multibyte code page character given as several \'hh symbols
    // decodes as one.
    pending_.push_back(byte);
  }

  void flush_bytes() {
    if (pending_.empty()) return;
    int cp = code_page_;
    // A code page recorded for the current font overrides the document's code page.
    if (auto it = font_code_pages_.find(state_.font); it != font_code_pages_.end()) cp = it->second;
    std::string decoded;
    decoder_.decode(cp, pending_, decoded);
    pending_.clear();
    emit(decoded);
  }

  // All output passes through budget_, which may throw TextCapReached to stop run().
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
  // The document code page: 1252 until \ansicpg, \mac, \pc or \pca changes it.
  int code_page_ = 1252;
  long long default_font_ = -1;
  // The font whose table entry is being read.
  long long table_font_ = -1;
  // Code pages found in the font table, keyed by font number.
  std::map<long long, int> font_code_pages_;
  CodePageDecoder decoder_;
};

}  // namespace

std::string rtf_to_text(std::string_view rtf) {
  return RtfConverter(rtf).run();
}

std::string extract_text_rtf(const std::filesystem::path& path) {
  ensure_loaded();
  // When read_capped gives no bytes, the result is empty text.
  const auto bytes = read_capped(path, kMaxRtfFileBytes);
  // Invalid UTF-8 is dropped first, so the literal-text step in step() sees only whole sequences,
  // apart from one cut off at the end.
  return bytes ? rtf_to_text(common::drop_invalid_utf8(*bytes)) : std::string();
}

}  // namespace corvane
