#include "utils/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/time_stamp.h"
#include "common/utf8.h"
#include "utils/data_dir.h"
#include "utils/file_io.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

constexpr std::string_view kMonitoredFolders = "monitoredFolders";
constexpr std::string_view kAnalysisDetailLevels = "analysisDetailLevels";
constexpr std::string_view kEulaAcceptedVersion = "eulaAcceptedVersion";
constexpr std::string_view kEulaAcceptedAt = "eulaAcceptedAt";

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

Result<std::optional<std::string>> read_optional_text(const nlohmann::json& root, std::string_view key) {
  const auto it = root.find(key);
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

Result<StoredSettings> parse_settings(std::string_view text) {
  // The parser keeps the last of two equal keys silently: top-level repeats are caught on the way.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  const auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text.begin(), text.end(), watch_keys);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("invalid type: expected a settings object");
  if (repeated) return fail(fmt::format("duplicate key `{}`", *repeated));

  StoredSettings settings;
  if (const auto it = root.find(kMonitoredFolders); it != root.end()) {
    const bool strings =
        it->is_array() && std::all_of(it->begin(), it->end(), [](const auto& e) { return e.is_string(); });
    if (!strings)
      return fail(fmt::format("invalid type for `{}`: expected an array of strings", kMonitoredFolders));
    settings.monitored_folders = it->get<std::vector<std::string>>();
  }
  if (const auto it = root.find(kAnalysisDetailLevels); it != root.end() && !it->is_null()) {
    settings.analysis_detail_levels = *it;
  }
  MF_TRY_ASSIGN(settings.eula_accepted_version, read_optional_text(root, kEulaAcceptedVersion));
  MF_TRY_ASSIGN(settings.eula_accepted_at, read_optional_text(root, kEulaAcceptedAt));
  return settings;
}

std::optional<std::string> nesting_violation(const std::vector<std::string>& folders) {
  const auto pair = first_nested_pair(folders);
  if (!pair) return std::nullopt;
  return fmt::format("Nested directories not allowed: '{}' is already covered by '{}'", folders[pair->first],
                     folders[pair->second]);
}

std::vector<std::string> remove_nested_folders(std::vector<std::string> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (auto& folder : folders) {
    const bool covered = std::any_of(kept.begin(), kept.end(),
                                     [&](const std::string& outer) { return path_within(folder, outer); });
    if (!covered) kept.push_back(std::move(folder));
  }
  return kept;
}

Result<void> check_nested_folders(const std::vector<std::string>& folders) {
  if (auto message = nesting_violation(folders)) return fail(std::move(*message));
  return {};
}

Result<void> validate_folders(const std::vector<std::string>& folders,
                              const std::vector<std::string>& already_monitored) {
  if (folders.size() > kMaxMonitoredFolders) {
    return fail(fmt::format("Too many folders: {} (at most {})", folders.size(), kMaxMonitoredFolders));
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) return fail("Folder path is empty");
    if (!folder.starts_with('/')) return fail("Folder path must be absolute: " + folder);
    const auto parts = path_components(folder);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      return fail("Folder path must not contain '..': " + folder);
    }
  }
  if (auto nested = check_nested_folders(folders); !nested) return nested;
  const std::set<std::string_view> spared(already_monitored.begin(), already_monitored.end());
  for (const std::string& folder : folders) {
    if (spared.contains(folder)) continue;
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(status)) return fail("Folder not found: " + folder);
    if (!std::filesystem::is_directory(status)) return fail("Not a folder: " + folder);
  }
  return {};
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return data_dir / kSettingsFileName;
}

StoredSettings load_settings(const std::filesystem::path& data_dir) {
  auto content = read_file_if_exists(settings_path(data_dir));
  if (!content || !content->has_value() || !common::is_valid_utf8(**content)) return {};
  auto parsed = parse_settings(**content);
  if (!parsed) return {};
  StoredSettings settings = std::move(*parsed);
  if (auto message = nesting_violation(settings.monitored_folders)) {
    log::error(
        fmt::format("[settings] Startup validation failed: {}. Cleaning nested directories.", *message));
    settings.monitored_folders = remove_nested_folders(std::move(settings.monitored_folders));
  }
  return settings;
}

StoredSettings load_settings() {
  return load_settings(app_data_dir());
}

Result<void> save_settings(const std::filesystem::path& data_dir, const StoredSettings& settings) {
  const std::filesystem::path file = settings_path(data_dir);
  if (auto created = create_dir_all(file.parent_path()); !created) return created;

  // A file that readers cannot use still holds the user's folder list: keep a copy of it before
  // it is replaced.
  MF_TRY_ASSIGN(const auto old, read_file_if_exists(file));
  if (old.has_value()) {
    const std::string& bytes = *old;
    std::string reason = common::is_valid_utf8(bytes) ? std::string() : "not valid UTF-8";
    if (reason.empty()) {
      if (auto parsed = parse_settings(bytes); !parsed) reason = parsed.error();
    }
    if (!reason.empty()) {
      std::filesystem::path copy = file;
      copy += ".corrupt";
      log::warn(fmt::format("[settings] {} could not be read ({}); keeping a copy at {}", file.string(),
                            reason, copy.string()));
      MF_TRY(write_file_atomically(copy, bytes));
    }
  }
  return write_file_atomically(file, settings_file_text(settings));
}

Result<void> save_settings(const StoredSettings& settings) {
  return save_settings(app_data_dir(), settings);
}

Result<void> accept_eula(const std::filesystem::path& data_dir, std::string_view version) {
  StoredSettings settings = load_settings(data_dir);
  settings.eula_accepted_version = std::string(version);
  settings.eula_accepted_at = common::utc_now_rfc3339();
  return save_settings(data_dir, settings);
}

Result<void> accept_eula(std::string_view version) {
  return accept_eula(app_data_dir(), version);
}

EulaStatus get_eula_status(const std::filesystem::path& data_dir) {
  StoredSettings settings = load_settings(data_dir);
  EulaStatus status;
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
  StoredSettings settings = load_settings(data_dir);
  if (value.is_null()) {
    settings.analysis_detail_levels.reset();
  } else {
    settings.analysis_detail_levels = value;
  }
  MF_TRY(save_settings(data_dir, settings));
  return settings;
}

Result<StoredSettings> set_analysis_levels(const nlohmann::json& value) {
  return set_analysis_levels(app_data_dir(), value);
}

}  // namespace mf
