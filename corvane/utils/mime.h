#pragma once
// The service's MIME registry: a built-in table of common types (standard registrations plus a
// short list of common non-standard ones that only lookups allowing them see), extended by the
// system's mime.types files. Extensions carry their leading dot; types and extensions are
// compared without regard to case and answered in lower case.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class MimeRegistry {
 public:
  // The built-in table alone.
  MimeRegistry();

  // Adds one registration. A later registration of an extension replaces the type it gives;
  // a type keeps its extensions in the order they were first registered.
  void add_type(std::string_view type, std::string_view extension, bool standard = true);

  // Adds every "type ext ext ..." line of a mime.types file as standard registrations ("#" starts
  // a comment). Returns false, adding nothing, when the file cannot be read.
  bool read_file(const std::filesystem::path& file);

  // The type registered for an extension (".pdf"); the non-standard list only when allowed.
  std::optional<std::string> type_for_extension(std::string_view extension,
                                                bool allow_non_standard = false) const;

  // The first extension registered for a type ("application/pdf" -> ".pdf"); with
  // `allow_non_standard` the non-standard registrations follow the standard ones.
  std::optional<std::string> extension_for_type(std::string_view type, bool allow_non_standard = false) const;

  // The process-wide registry: the built-in table extended, on first use, by the system files
  // that exist. Read-only afterwards; safe to use from any thread.
  static const MimeRegistry& system();

 private:
  struct Table {
    std::map<std::string, std::string, std::less<>> type_of;                     // extension -> type
    std::map<std::string, std::vector<std::string>, std::less<>> extensions_of;  // type -> extensions
  };
  Table standard_;
  Table non_standard_;
};

// The system's mime.types files, in the order they are read (/etc/mime.types, then the usual
// web-server copies).
const std::vector<std::filesystem::path>& system_mime_files();

// The suffix of a path's last component, with its dot, as written: "" when the name has no dot
// past its first character or ends in a dot ("a.tar.GZ" -> ".GZ", ".bashrc" -> "", "a." -> "").
std::string path_suffix(const std::filesystem::path& path);

}  // namespace corvane
