/*
 * Reads members of an office package, which is a ZIP archive, and follows its relationship files
 * to member names. open_package turns a missing archive into ServiceError. read_member gives
 * nullopt for an absent member and throws, after a warning, for a member that is present but
 * cannot be read. read_relationships builds the .rels member name with relationships_member, reads
 * it through read_member, scans its Relationship elements and resolves each internal target
 * against its source part with resolve_target. main_part runs read_relationships on the root part
 * "" to find the main document. No state is kept between calls.
 */
#include "corvane/legacy/office_package.h"

#include <fmt/format.h>

#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/utils/xml_stream.h"

namespace corvane {
namespace {

constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";

}  // namespace

ZipArchive open_package(const std::filesystem::path& path) {
  auto archive = ZipArchive::open(path);
  if (!archive) throw ServiceError(fmt::format("Package not found at '{}'", path.string()));
  return std::move(*archive);
}

std::optional<std::string> read_member(const ZipArchive& archive, std::string_view name,
                                       const std::filesystem::path& path, std::string_view logger_name) {
  // Presence is checked first so the two outcomes stay apart: a missing member gives nullopt,
  // while a present one that read cannot return throws.
  if (!archive.contains(name)) return std::nullopt;
  auto bytes = archive.read(name);
  if (!bytes) {
    const std::string message =
        fmt::format("Member {} of {} could not be read (damaged or past the size caps)", name, path.string());
    log::get_logger(std::string(logger_name)).warning(message);
    throw ServiceError(message);
  }
  return bytes;
}

// For example, "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels", and "" takes the
// no-slash branch to give "_rels/.rels".
std::string relationships_member(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

std::optional<std::string> resolve_target(std::string_view source_part, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::vector<std::string> parts;
  // Relative targets start from the folders of source_part. A rooted target starts from nothing,
  // and its leading '/' becomes an empty piece that is skipped below.
  if (target.front() != '/') {
    const std::size_t slash = source_part.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? "" : source_part.substr(0, slash);
    while (!folder.empty()) {
      const std::size_t next = folder.find('/');
      parts.emplace_back(folder.substr(0, next));
      folder = next == std::string_view::npos ? "" : folder.substr(next + 1);
    }
  }
  std::string_view rest = target;
  // Fragments and queries are no part of a member name.
  rest = rest.substr(0, rest.find_first_of("#?"));
  while (!rest.empty()) {
    const std::size_t next = rest.find('/');
    const std::string_view piece = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    if (piece.empty() || piece == ".") continue;
    // For example, source "ppt/slides/slide1.xml" with target "../media/image1.png" starts from
    // [ppt, slides], ".." pops "slides", and the result is "ppt/media/image1.png".
    if (piece == "..") {
      // Climbing above the package root rejects the whole target; it is not clamped at the root.
      // For example, "../../../x" from a slide empties parts and then returns nullopt.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(piece);
  }
  // A target that reduces to nothing, such as "." or "#top", names no member.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::vector<Relationship> read_relationships(const ZipArchive& archive, std::string_view part,
                                             const std::filesystem::path& path,
                                             std::string_view logger_name) {
  std::vector<Relationship> out;
  const auto xml = read_member(archive, relationships_member(part), path, logger_name);
  if (!xml) return out;
  XmlStream x(*xml);
  while (x.next()) {
    // Only start tags of Relationship in the relationships namespace count; other elements and
    // text are passed over.
    if (x.kind() != XmlStream::Kind::Start || !x.is(kRelationshipsNs, "Relationship")) continue;
    // TargetMode is compared exactly, and an External target names no member.
    if (x.attribute("", "TargetMode").value_or("") == "External") continue;
    const auto target = x.attribute("", "Target");
    if (!target) continue;
    auto resolved = resolve_target(part, *target);
    if (!resolved) continue;
    // A missing Id or Type becomes an empty string; it does not drop the relationship.
    out.push_back({x.attribute("", "Id").value_or(""), x.attribute("", "Type").value_or(""), *resolved});
  }
  return out;
}

std::string main_part(const ZipArchive& archive, const std::filesystem::path& path,
                      std::string_view logger_name, std::string_view fallback) {
  for (const auto& rel : read_relationships(archive, "", path, logger_name)) {
    // The type is matched on its suffix only. The target must also be present in the archive, or
    // the next relationship is tried and finally the fallback.
    if (rel.type.ends_with("/officeDocument") && archive.contains(rel.target)) return rel.target;
  }
  return std::string(fallback);
}

}  // namespace corvane
