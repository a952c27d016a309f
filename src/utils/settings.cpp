/*
 * Reads, checks and writes the settings file in the data directory, and carries out the commands
 * that change parts of it. Reading rejects invalid UTF-8, bad JSON, repeated top-level keys and
 * wrong field types. It then drops folder paths that are not absolute or contain "..", and removes
 * nested folders. Writing first keeps the contents of an existing unusable file at the ".corrupt"
 * path. Commands that do not set the folders read, change one field and save, so folders read as
 * unknown stay unknown rather than becoming an empty list.
 */
#include "utils/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/io_error.h"
#include "common/time_stamp.h"
#include "common/utf8.h"
#include "utils/data_dir.h"
#include "utils/file_io.h"
#include "utils/json_read.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

// Keys of the file; to_json writes them in this order, which ordered_json keeps.
constexpr std::string_view kMonitoredFolders = "monitoredFolders";
constexpr std::string_view kAnalysisDetailLevels = "analysisDetailLevels";
constexpr std::string_view kEulaAcceptedVersion = "eulaAcceptedVersion";
constexpr std::string_view kEulaAcceptedAt = "eulaAcceptedAt";

// An unset text is written as null rather than left out, so every key appears in a saved file.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

Result<std::optional<std::string>> read_optional_text(const nlohmann::json& root, std::string_view key) {
  const auto it = root.find(key);
  // A missing key and a null both read as unset; any type other than string fails the whole file.
  if (it == root.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string or null", key));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

nlohmann::ordered_json to_json(const StoredSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kMonitoredFolders] = settings.monitored_folders;
  out[kAnalysisDetailLevels] =
      settings.analysis_detail_levels ? sorted_keys(*settings.analysis_detail_levels) : nullptr;
  out[kEulaAcceptedVersion] = optional_text(settings.eula_accepted_version);
  out[kEulaAcceptedAt] = optional_text(settings.eula_accepted_at);
  return out;
}

nlohmann::ordered_json to_json(const EulaStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accepted"] = status.accepted;
  out["acceptedAt"] = optional_text(status.accepted_at);
  out["version"] = optional_text(status.version);
  return out;
}

std::string settings_file_text(const StoredSettings& settings) {
  return pretty_json(to_json(settings));
}

namespace {

// parse_settings; `has_folders` tells whether the file holds a folder list at all.
Result<StoredSettings> parse_settings_text(std::string_view text, bool& has_folders) {
  // The parser keeps the last of two equal keys silently: top-level repeats are caught on the way.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Depth 1 holds the top object's own keys, so repeats inside nested values are not looked for,
  // and only the first repeat is recorded. Returning true keeps every value.
  const auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  nlohmann::json root;
  try {
    // Any exception from the bounded parse becomes a failure carrying its what() text.
    root = json_read::parse_bounded(text, json_read::kMaxJsonDepth, watch_keys);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("invalid type: expected a settings object");
  if (repeated) return fail(fmt::format("duplicate key `{}`", *repeated));

  StoredSettings settings;
  // has_folders tells a file without the key from one with an empty list; read_settings marks the
  // folders unknown only in the first case.
  has_folders = root.contains(kMonitoredFolders);
  if (const auto it = root.find(kMonitoredFolders); it != root.end()) {
    // An empty array passes all_of and gives no folders; one non-string element fails the whole
    // file.
    const bool strings =
        it->is_array() && std::all_of(it->begin(), it->end(), [](const auto& e) { return e.is_string(); });
    if (!strings)
      return fail(fmt::format("invalid type for `{}`: expected an array of strings", kMonitoredFolders));
    settings.monitored_folders = it->get<std::vector<std::string>>();
  }
  if (const auto it = root.find(kAnalysisDetailLevels); it != root.end() && !it->is_null()) {
    // Any JSON value is kept here unchecked; only null counts as unset.
    settings.analysis_detail_levels = *it;
  }
  // A failure here is returned from the function, so a bad EULA field makes the whole file
  // unusable.
  MF_TRY_ASSIGN(settings.eula_accepted_version, read_optional_text(root, kEulaAcceptedVersion));
  MF_TRY_ASSIGN(settings.eula_accepted_at, read_optional_text(root, kEulaAcceptedAt));
  return settings;
}

}  // namespace

Result<StoredSettings> parse_settings(std::string_view text) {
  bool has_folders = false;
  return parse_settings_text(text, has_folders);
}

std::optional<std::string> nesting_violation(const std::vector<std::string>& folders) {
  const auto pair = first_nested_pair(folders);
  if (!pair) return std::nullopt;
  // Example: for {"/a/b", "/a"} the pair is (0, 1), so the text names "/a/b" as covered by "/a".
  return fmt::format("Nested directories not allowed: '{}' is already covered by '{}'", folders[pair->first],
                     folders[pair->second]);
}

std::vector<std::string> remove_nested_folders(std::vector<std::string> folders) {
  // Entries are walked shortest text first; stable_sort keeps list order among equal lengths, so
  // of two identical paths the earlier one is kept.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // A tree of components: each node is a leading run of components (a child is found by its
  // parent's number and its component) and knows whether a kept entry ends there. An entry lies
  // within a kept one exactly when its walk down the tree passes such a node, so every component is
  // looked at once and a list is cleaned in time linear in its text, however long one entry is.
  using Edge = std::pair<std::size_t, std::string_view>;
  struct EdgeHash {
    std::size_t operator()(const Edge& edge) const {
      // Mixing in the parent's number makes the same component under different parents a different
      // key.
      return std::hash<std::string_view>{}(edge.second) * 31 + edge.first;
    }
  };
  std::unordered_map<Edge, std::size_t, EdgeHash> children;
  std::vector<bool> kept_at(1, false);  // by node; node 0 is the empty run
  std::vector<bool> keep(folders.size(), false);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::size_t at = 0;
    // Starting at the root, covered is true only when a path without components was kept; every
    // later entry then lies within it.
    bool covered = kept_at[at];
    for (const std::string_view part : path_components(folders[i])) {
      // Passing a kept node means the entry lies within a kept folder, so its walk stops and it is
      // dropped.
      if (covered) break;
      const auto [child, added] = children.try_emplace(Edge{at, part}, kept_at.size());
      if (added) kept_at.push_back(false);
      at = child->second;
      covered = kept_at[at];
    }
    // Example: {"/a/b", "/a"} sorts to {"/a", "/a/b"}. "/a" marks its node, and the walk of "/a/b"
    // stops there, so only "/a" is kept.
    if (!covered) {
      kept_at[at] = true;
      keep[i] = true;
    }
  }
  std::vector<std::string> kept;
  // The kept folders come back in the sorted order, not the order given.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(folders[i]));
  }
  return kept;
}

Result<void> check_nested_folders(const std::vector<std::string>& folders) {
  if (auto message = nesting_violation(folders)) return fail(std::move(*message));
  return {};
}

std::optional<std::string> folder_path_problem(const std::string& folder) {
  // The first failing check is reported: empty, then not starting with "/", then a ".." component.
  if (folder.empty()) return "Folder path is empty";
  if (!folder.starts_with('/')) return "Folder path must be absolute: " + folder;
  const auto parts = path_components(folder);
  // Only a whole ".." component fails, so a name such as "a..b" passes.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return "Folder path must not contain '..': " + folder;
  }
  return std::nullopt;
}

Result<void> validate_folders(const std::vector<std::string>& folders,
                              const std::vector<std::string>& already_monitored) {
  // The count is checked before any path, so an overlong list fails on its size alone.
  if (folders.size() > kMaxMonitoredFolders) {
    return fail(fmt::format("Too many folders: {} (at most {})", folders.size(), kMaxMonitoredFolders));
  }
  for (const std::string& folder : folders) {
    if (auto problem = folder_path_problem(folder)) return fail(std::move(*problem));
  }
  if (auto nested = check_nested_folders(folders); !nested) return nested;
  // Folders already monitored skip the disk check below, so they can be saved again while absent.
  // The set holds views into already_monitored.
  const std::set<std::string_view> spared(already_monitored.begin(), already_monitored.end());
  for (const std::string& folder : folders) {
    if (spared.contains(folder)) continue;
    std::error_code error;
    // With an error_code the call does not throw. A path that cannot be examined gives a status
    // for which exists is false, so it is reported as not found.
    const auto status = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(status)) return fail("Folder not found: " + folder);
    if (!std::filesystem::is_directory(status)) return fail("Not a folder: " + folder);
  }
  return {};
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return data_dir / kSettingsFileName;
}

std::filesystem::path damaged_settings_path(const std::filesystem::path& data_dir) {
  std::filesystem::path copy = settings_path(data_dir);
  // Appending to the path keeps the copy in the same folder, named as the settings file plus
  // ".corrupt".
  copy += ".corrupt";
  return copy;
}

namespace {

// The settings in the bytes of settings.json, or why they cannot be used.
Result<StoredSettings> settings_from_bytes(const std::string& bytes, bool& has_folders) {
  // UTF-8 is checked before parsing, so bad bytes fail with "not valid UTF-8" whatever the JSON
  // would report.
  if (!common::is_valid_utf8(bytes)) return fail("not valid UTF-8");
  return parse_settings_text(bytes, has_folders);
}
Result<StoredSettings> settings_from_bytes(const std::string& bytes) {
  bool has_folders = false;
  return settings_from_bytes(bytes, has_folders);
}

// Why the bytes of settings.json cannot be used; none when they can.
std::optional<std::string> unusable_reason(const std::string& bytes) {
  auto parsed = settings_from_bytes(bytes);
  return parsed ? std::nullopt : std::optional<std::string>(parsed.error());
}

}  // namespace

SettingsRead read_settings(const std::filesystem::path& data_dir) {
  SettingsRead read;
  auto content = read_regular_file_if_exists(settings_path(data_dir), kMaxSettingsBytes);
  // A file that exists but cannot be read leaves default settings with the folders marked unknown.
  // A later save by a command that keeps folders then writes no folder list over it.
  if (!content) {
    read.unreadable = content.error();
    read.folders_unknown = true;
    return read;
  }
  // No file at all: default settings, with the folders known to be none.
  if (!content->has_value()) return read;
  bool has_folders = false;
  auto parsed = settings_from_bytes(**content, has_folders);
  if (!parsed) {
    read.unreadable = parsed.error();
    read.folders_unknown = true;
    return read;
  }
  // A usable file without the folder key also leaves the folders unknown.
  read.folders_unknown = !has_folders;
  StoredSettings settings = std::move(*parsed);
  // Bad folder paths are logged and dropped one by one; the others stay.
  std::erase_if(settings.monitored_folders, [](const std::string& folder) {
    auto problem = folder_path_problem(folder);
    if (problem) log::warn(fmt::format("[settings] Ignoring a monitored folder: {}", *problem));
    return problem.has_value();
  });
  // Nesting is cleaned after the bad paths are gone, so a rejected path never causes another
  // folder to be removed.
  if (auto message = nesting_violation(settings.monitored_folders)) {
    log::error(
        fmt::format("[settings] Startup validation failed: {}. Cleaning nested directories.", *message));
    settings.monitored_folders = remove_nested_folders(std::move(settings.monitored_folders));
  }
  read.settings = std::move(settings);
  return read;
}

StoredSettings load_settings(const std::filesystem::path& data_dir) {
  return read_settings(data_dir).settings;
}

StoredSettings load_settings() {
  return load_settings(app_data_dir());
}

// Builds the user's message when the file exists but cannot be used, and none otherwise. Only a
// file whose bytes were read is copied to the ".corrupt" path. For an unreadable one, the text
// says it will be moved at the next save, which write_settings does by renaming it.
std::optional<std::string> keep_unreadable_settings(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = settings_path(data_dir);
  const std::filesystem::path copy = damaged_settings_path(data_dir);
  auto content = read_regular_file_if_exists(file, kMaxSettingsBytes);
  std::optional<std::string> reason;
  bool copied = false;
  if (!content) {
    reason = content.error();
  } else if (content->has_value()) {
    reason = unusable_reason(**content);
    if (reason) {
      if (auto kept = write_file_atomically(copy, **content); kept) {
        copied = true;
      } else {
        log::warn(fmt::format("[settings] could not keep a copy of {} at {}: {}", file.string(),
                              copy.string(), kept.error()));
      }
    }
  }
  if (!reason) return std::nullopt;
  log::warn(fmt::format("[settings] {} could not be read ({}); starting with default settings", file.string(),
                        *reason));
  std::string text = fmt::format(
      "The settings file {} could not be read ({}). Marrowfind starts with default settings; the files "
      "already indexed are kept.",
      file.string(), *reason);
  if (copied) {
    text += fmt::format(" A copy of the damaged file is kept at {}.", copy.string());
  } else {
    text +=
        fmt::format(" The damaged file is left as it is and moved to {} when the settings are next saved.",
                    copy.string());
  }
  return text;
}

namespace {

// save_settings; without `folders_known` the file is written without a folder list, so that the
// next reader knows the folders are not known rather than none.
Result<void> write_settings(const std::filesystem::path& data_dir, const StoredSettings& settings,
                            bool folders_known) {
  // The levels sit one level inside the file's object, so their own depth must leave room for it
  // within kMaxJsonDepth, the depth the reader accepts.
  const int levels_depth = json_read::kMaxJsonDepth - 1;  // the file's own object is one level
  if (settings.analysis_detail_levels &&
      json_read::deeper_than(*settings.analysis_detail_levels, levels_depth)) {
    return fail(fmt::format("the analysis options are nested deeper than {} levels", levels_depth));
  }
  nlohmann::ordered_json json = to_json(settings);
  // Erasing the key, rather than writing an empty list, makes the next read mark the folders
  // unknown.
  if (!folders_known) json.erase(kMonitoredFolders);
  const std::string text = pretty_json(json);
  // The same limit the reader applies, so a saved file is never too large to read back.
  if (text.size() > kMaxSettingsBytes) {
    return fail(fmt::format("the settings would take more than {} bytes", kMaxSettingsBytes));
  }
  const std::filesystem::path file = settings_path(data_dir);
  if (auto created = create_dir_all(file.parent_path()); !created) return created;

  // A file that readers cannot use still holds the user's folder list: keep it before it is
  // replaced.
  const std::filesystem::path copy = damaged_settings_path(data_dir);
  // A folder in its place is never moved: the save fails as the write would.
  if (std::error_code error; std::filesystem::is_directory(file, error))
    return fail(common::io_error_text(EISDIR));
  // An existing file that cannot be read is renamed to the copy path; ENOENT means it is gone by
  // now, and the save goes on.
  auto old = read_regular_file_if_exists(file, kMaxSettingsBytes);
  if (!old) {
    log::warn(fmt::format("[settings] {} could not be read ({}); moving it to {}", file.string(), old.error(),
                          copy.string()));
    if (::rename(file.c_str(), copy.c_str()) != 0 && errno != ENOENT)
      return fail(common::io_error_text(errno));
  } else if (old->has_value()) {
    // A readable but unusable file is copied, not moved, and the save fails when the copy cannot
    // be written, before the file is replaced.
    if (auto reason = unusable_reason(**old)) {
      log::warn(fmt::format("[settings] {} could not be read ({}); keeping a copy at {}", file.string(),
                            *reason, copy.string()));
      MF_TRY(write_file_atomically(copy, **old));
    }
  }
  return write_file_atomically(file, text);
}

// Saves `settings` changed by a command that does not set the folders: when the folders read were
// not known (a file that could not be used, or one saved so since), they stay unknown.
Result<void> save_keeping_folders(const std::filesystem::path& data_dir, const SettingsRead& read,
                                  const StoredSettings& settings) {
  // The folder key is written only when the earlier read knew the folders.
  return write_settings(data_dir, settings, !read.folders_unknown);
}

}  // namespace

Result<void> save_settings(const std::filesystem::path& data_dir, const StoredSettings& settings) {
  return write_settings(data_dir, settings, true);
}

Result<void> save_settings(const StoredSettings& settings) {
  return save_settings(app_data_dir(), settings);
}

Result<void> accept_eula(const std::filesystem::path& data_dir, std::string_view version) {
  // The settings saved are those read_settings left after dropping bad and nested folders, so this
  // save writes the cleaned list back when the folders are known.
  const SettingsRead read = read_settings(data_dir);
  StoredSettings settings = read.settings;
  settings.eula_accepted_version = std::string(version);
  settings.eula_accepted_at = common::utc_now_rfc3339();
  return save_keeping_folders(data_dir, read, settings);
}

Result<void> accept_eula(std::string_view version) {
  return accept_eula(app_data_dir(), version);
}

EulaStatus get_eula_status(const std::filesystem::path& data_dir) {
  StoredSettings settings = load_settings(data_dir);
  EulaStatus status;
  // Any stored version counts as accepted; it is not compared with another version here.
  status.accepted = settings.eula_accepted_version.has_value();
  status.accepted_at = std::move(settings.eula_accepted_at);
  status.version = std::move(settings.eula_accepted_version);
  return status;
}

EulaStatus get_eula_status() {
  return get_eula_status(app_data_dir());
}

Result<StoredSettings> set_analysis_levels(const std::filesystem::path& data_dir,
                                           const nlohmann::json& value) {
  const SettingsRead read = read_settings(data_dir);
  StoredSettings settings = read.settings;
  // null clears the levels; any other value, an empty object included, is stored as given.
  if (value.is_null()) {
    settings.analysis_detail_levels.reset();
  } else {
    settings.analysis_detail_levels = value;
  }
  // The settings returned are the ones just written; a failed save returns its failure instead.
  MF_TRY(save_keeping_folders(data_dir, read, settings));
  return settings;
}

Result<StoredSettings> set_analysis_levels(const nlohmann::json& value) {
  return set_analysis_levels(app_data_dir(), value);
}

}  // namespace mf
