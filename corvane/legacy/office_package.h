#pragma once
// Shared pieces of the presentation and spreadsheet readers: members of an office package (a
// ZIP archive) read under the archive caps, and relationship targets resolved as member names.
// A target is never followed outside the package: external targets and targets that climb above
// the package root are left out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/utils/zip_archive.h"

namespace corvane {

// The archive, or ServiceError "Package not found at '<path>'" when the file is no ZIP archive.
ZipArchive open_package(const std::filesystem::path& path);

// The member's bytes. Empty when the package has no such member. A member that is present but
// cannot be read (damaged, or past a size or ratio cap) logs a warning on `logger_name` and
// throws ServiceError "Member <name> of <file> could not be read (damaged or past the size caps)".
std::optional<std::string> read_member(const ZipArchive& archive, std::string_view name,
                                       const std::filesystem::path& path, std::string_view logger_name);

// A relationship of a package part, its target resolved to a member name.
struct Relationship {
  std::string id;
  std::string type;    // the relationship type URI
  std::string target;  // the member name the target points at
};

// The member holding the relationships of `part` ("dir/_rels/name.rels"; "_rels/.rels" for "").
std::string relationships_member(std::string_view part);

// `target` read relative to the folder of `source_part` ("/"-rooted targets from the package
// root) as a member name; empty when it climbs above the root or is empty.
std::optional<std::string> resolve_target(std::string_view source_part, std::string_view target);

// The internal relationships of `part` (its .rels member missing or unreadable gives none).
// Throws as `read_member`.
std::vector<Relationship> read_relationships(const ZipArchive& archive, std::string_view part,
                                             const std::filesystem::path& path, std::string_view logger_name);

// The target of the package's first relationship whose type ends with "/officeDocument" and
// that names a present member, else `fallback`.
std::string main_part(const ZipArchive& archive, const std::filesystem::path& path,
                      std::string_view logger_name, std::string_view fallback);

}  // namespace corvane
