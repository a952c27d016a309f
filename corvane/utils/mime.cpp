/*
 * Maps file extensions to MIME types and back through two tables: standard registrations, and
 * non-standard ones that lookups see only when they allow them. The constructor loads the two
 * lists below, read_file adds mime.types lines to the standard table, and system() builds one
 * shared registry from both. Every type and extension is lowered before it is stored or looked up,
 * so lookups ignore case. path_suffix takes a path's last suffix as written, which
 * type_for_extension then matches without regard to case.
 */
#include "corvane/utils/mime.h"

#include <utf8proc.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>

#include "common/utf8.h"
#include "corvane/utils/paths.h"

namespace corvane {
namespace {

// One registration line, added in list order by the constructor, so the first extension listed
// becomes the one extension_for_type answers.
struct Entry {
  const char* type;
  std::initializer_list<const char*> extensions;  // the first one is the type's usual extension
};

// Standard registrations of common types. The word-processor, spreadsheet and presentation
// formats of the office suites and Markdown are left to the system's files.
const Entry kStandard[] = {
    {"application/json", {".json"}},
    {"application/msword", {".doc", ".dot", ".wiz"}},
    {"application/octet-stream", {".bin", ".a", ".dll", ".exe", ".o", ".obj", ".so"}},
    {"application/oda", {".oda"}},
    {"application/pdf", {".pdf"}},
    {"application/pkcs7-mime", {".p7c"}},
    {"application/postscript", {".ps", ".ai", ".eps"}},
    {"application/vnd.apple.mpegurl", {".m3u", ".m3u8"}},
    {"application/vnd.ms-excel", {".xls", ".xlb"}},
    {"application/vnd.ms-powerpoint", {".ppt", ".pot", ".ppa", ".pps", ".pwz"}},
    {"application/wasm", {".wasm"}},
    {"application/x-bcpio", {".bcpio"}},
    {"application/x-cpio", {".cpio"}},
    {"application/x-csh", {".csh"}},
    {"application/x-dvi", {".dvi"}},
    {"application/x-gtar", {".gtar"}},
    {"application/x-hdf", {".hdf"}},
    {"application/x-hdf5", {".h5"}},
    {"application/x-latex", {".latex"}},
    {"application/x-mif", {".mif"}},
    {"application/x-netcdf", {".nc", ".cdf"}},
    {"application/x-pkcs12", {".p12", ".pfx"}},
    {"application/x-python-code", {".pyc", ".pyo"}},
    {"application/x-sh", {".sh"}},
    {"application/x-shar", {".shar"}},
    {"application/x-shockwave-flash", {".swf"}},
    {"application/x-sv4cpio", {".sv4cpio"}},
    {"application/x-sv4crc", {".sv4crc"}},
    {"application/x-tar", {".tar"}},
    {"application/x-tcl", {".tcl"}},
    {"application/x-tex", {".tex"}},
    {"application/x-texinfo", {".texi", ".texinfo"}},
    {"application/x-troff", {".roff", ".t", ".tr"}},
    {"application/x-troff-man", {".man"}},
    {"application/x-troff-me", {".me"}},
    {"application/x-troff-ms", {".ms"}},
    {"application/x-ustar", {".ustar"}},
    {"application/x-wais-source", {".src"}},
    {"application/xml", {".xsl", ".rdf", ".wsdl", ".xpdl"}},
    {"application/xhtml+xml", {".xhtml"}},
    {"application/zip", {".zip"}},
    {"audio/aac", {".aac", ".adts", ".loas", ".ass"}},
    {"audio/basic", {".au", ".snd"}},
    {"audio/flac", {".flac"}},
    {"audio/mpeg", {".mp3", ".mp2"}},
    {"audio/ogg", {".opus"}},
    {"audio/x-aiff", {".aif", ".aifc", ".aiff"}},
    {"audio/x-pn-realaudio", {".ra"}},
    {"audio/x-wav", {".wav"}},
    {"font/otf", {".otf"}},
    {"font/ttf", {".ttf"}},
    {"font/woff", {".woff"}},
    {"font/woff2", {".woff2"}},
    {"image/avif", {".avif"}},
    {"image/bmp", {".bmp"}},
    {"image/gif", {".gif"}},
    {"image/heic", {".heic"}},
    {"image/heif", {".heif"}},
    {"image/ief", {".ief"}},
    {"image/jpeg", {".jpg", ".jpe", ".jpeg"}},
    {"image/png", {".png"}},
    {"image/svg+xml", {".svg"}},
    {"image/tiff", {".tiff", ".tif"}},
    {"image/vnd.microsoft.icon", {".ico"}},
    {"image/webp", {".webp"}},
    {"image/x-cmu-raster", {".ras"}},
    {"image/x-portable-anymap", {".pnm"}},
    {"image/x-portable-bitmap", {".pbm"}},
    {"image/x-portable-graymap", {".pgm"}},
    {"image/x-portable-pixmap", {".ppm"}},
    {"image/x-rgb", {".rgb"}},
    {"image/x-xbitmap", {".xbm"}},
    {"image/x-xpixmap", {".xpm"}},
    {"image/x-xwindowdump", {".xwd"}},
    {"message/rfc822", {".eml", ".mht", ".mhtml", ".nws"}},
    {"text/css", {".css"}},
    {"text/csv", {".csv"}},
    {"text/html", {".html", ".htm"}},
    {"text/javascript", {".js", ".mjs"}},
    {"text/plain", {".txt", ".bat", ".c", ".h", ".ksh", ".pl", ".srt"}},
    {"text/richtext", {".rtx"}},
    {"text/tab-separated-values", {".tsv"}},
    {"text/x-python", {".py"}},
    {"text/x-setext", {".etx"}},
    {"text/x-sgml", {".sgm", ".sgml"}},
    {"text/x-vcard", {".vcf"}},
    {"text/xml", {".xml"}},
    {"video/mp4", {".mp4"}},
    {"video/mpeg", {".mpeg", ".m1v", ".mpa", ".mpe", ".mpg"}},
    {"video/quicktime", {".mov", ".qt"}},
    {"video/webm", {".webm"}},
    {"video/x-msvideo", {".avi"}},
    {"video/x-sgi-movie", {".movie"}},
};

// Common registrations that no standard lists; only lookups allowing them see these.
const Entry kNonStandard[] = {
    {"application/rtf", {".rtf"}}, {"audio/midi", {".mid", ".midi"}},
    {"image/jpg", {".jpg"}},       {"image/pict", {".pict", ".pct", ".pic"}},
    {"text/xul", {".xul"}},
};

}  // namespace

// Normalising first drops a trailing separator and "." parts, so "/x/notes.htm/" yields ".htm"; an
// empty path becomes ".", which the dot-at-zero rule turns into "".
std::string path_suffix(const std::filesystem::path& path) {
  const std::string normal = normalize_path_text(path.string());
  const std::size_t slash = normal.rfind('/');
  const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The checks see only the last component, so in "/x/.bashrc" the dot is at index 0 of ".bashrc",
  // and in "/x.d/file" the directory's dot is never seen.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// The two lists go into separate tables, so ".jpg" is held by both "image/jpeg" and "image/jpg"
// without either replacing the other.
MimeRegistry::MimeRegistry() {
  for (const Entry& e : kStandard) {
    for (const char* ext : e.extensions) add_type(e.type, ext, true);
  }
  for (const Entry& e : kNonStandard) {
    for (const char* ext : e.extensions) add_type(e.type, ext, false);
  }
}

// The extension map is overwritten on every call, while the type's list grows only with extensions
// it has not seen, so its first-registered extension stays at the front and a repeated
// registration changes nothing.
void MimeRegistry::add_type(std::string_view type, std::string_view extension, bool standard) {
  Table& table = standard ? standard_ : non_standard_;
  const std::string t = common::lower_text(type);
  const std::string ext = common::lower_text(extension);
  table.type_of[ext] = t;
  auto& exts = table.extensions_of[t];
  for (const auto& known : exts) {
    if (known == ext) return;
  }
  exts.push_back(ext);
}

// In binary mode a trailing carriage return stays in the line, but the >> extraction treats it as
// whitespace, so it never reaches a type or extension.
bool MimeRegistry::read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type;
    // Blank lines fail the first extraction, and a successful one is never empty, so type[0] is in
    // range. A line holding only a type, such as "text/x-lonely", registers nothing.
    if (!(words >> type) || type[0] == '#') continue;
    std::string ext;
    while (words >> ext) {
      if (ext[0] == '#') break;
      // File entries always go to the standard table, even for a type that is only non-standard
      // built in; this is how ".rtf" becomes visible to plain lookups.
      add_type(type, "." + ext, true);
    }
  }
  return true;
}

std::optional<std::string> MimeRegistry::type_for_extension(std::string_view extension,
                                                            bool allow_non_standard) const {
  const std::string ext = common::lower_text(extension);
  // The standard table answers first, so ".jpg" gives "image/jpeg" even when non-standard types
  // are allowed.
  if (auto it = standard_.type_of.find(ext); it != standard_.type_of.end()) return it->second;
  if (allow_non_standard) {
    if (auto it = non_standard_.type_of.find(ext); it != non_standard_.type_of.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> MimeRegistry::extension_for_type(std::string_view type,
                                                            bool allow_non_standard) const {
  const std::string t = common::lower_text(type);
  // front() is the first extension ever registered for the type, so "text/plain" keeps answering
  // ".txt" after a file adds "txt text conf".
  if (auto it = standard_.extensions_of.find(t); it != standard_.extensions_of.end() && !it->second.empty()) {
    return it->second.front();
  }
  if (allow_non_standard) {
    if (auto it = non_standard_.extensions_of.find(t);
        it != non_standard_.extensions_of.end() && !it->second.empty()) {
      return it->second.front();
    }
  }
  return std::nullopt;
}

const std::vector<std::filesystem::path>& system_mime_files() {
  // Files are read in this order, so a later file's registration of an extension replaces an
  // earlier one's type.
  static const std::vector<std::filesystem::path> files = {
      "/etc/mime.types",
      "/etc/httpd/mime.types",
      "/etc/httpd/conf/mime.types",
      "/etc/apache/mime.types",
      "/etc/apache2/mime.types",
      "/usr/local/etc/httpd/conf/mime.types",
      "/usr/local/lib/netscape/mime.types",
      "/usr/local/etc/mime.types",
  };
  return files;
}

const MimeRegistry& MimeRegistry::system() {
  // Static initialisation runs this lambda once, even with concurrent first callers; after that
  // the registry is const and lookups only read its maps.
  static const MimeRegistry registry = [] {
    MimeRegistry r;
    // A missing file makes read_file return false, and that file is skipped.
    for (const auto& file : system_mime_files()) r.read_file(file);
    return r;
  }();
  return registry;
}

}  // namespace corvane
