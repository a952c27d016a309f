#pragma once
// The user's settings in `settings.json` of the data directory: the monitored folders, the analysis
// options and the record of the accepted terms, with the rule that monitored folders must not nest,
// and the bodies of the settings commands. There is no cache and no lock: every reader loads the
// file again, and every save replaces it atomically. Each operation comes in two forms: one on a
// given data directory, one on `app_data_dir()`.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf {

// The content of settings.json. JSON keys: monitoredFolders, analysisDetailLevels,
// eulaAcceptedVersion, eulaAcceptedAt (in this order; missing keys take the defaults below).
struct StoredSettings {
  std::vector<std::string> monitored_folders;            // stored exactly as the user interface sent them
  std::optional<nlohmann::json> analysis_detail_levels;  // any JSON value but null; empty = unset
  std::optional<std::string> eula_accepted_version;
  std::optional<std::string> eula_accepted_at;  // UTC RFC 3339 text

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

// The reply of get_eula_status: keys accepted, acceptedAt, version.
struct EulaStatus {
  bool accepted = false;
  std::optional<std::string> accepted_at;
  std::optional<std::string> version;

  friend bool operator==(const EulaStatus&, const EulaStatus&) = default;
};

// The record as JSON: the four keys in field order, unset fields as null, the keys of
// analysisDetailLevels objects in ascending byte order. compact_json() of it is what the user
// interface receives.
nlohmann::ordered_json to_json(const StoredSettings& settings);
nlohmann::ordered_json to_json(const EulaStatus& status);

// The text of settings.json: pretty_json() of to_json().
std::string settings_file_text(const StoredSettings& settings);

// The largest settings.json read or written: a few thousand folders fit many times over.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// Parses the text of settings.json. Fails (with the reason) on text that is not JSON, nested
// deeper than json_read::kMaxJsonDepth (refused while parsing), a root that is not an object, a
// top-level key given twice, or a wrong type for one of the four keys (monitoredFolders must be an
// array of strings, never null; the two eula keys strings or null). Other keys are ignored. Does
// not apply the nesting rule.
Result<StoredSettings> parse_settings(std::string_view text);

// The nesting rule. The message of the first pair (in list order) in which entry i lies within a
// different entry j (path_within): "Nested directories not allowed: '{inner}' is already covered
// by '{outer}'"; none when no entry lies within another. Two equal entries form a pair.
std::optional<std::string> nesting_violation(const std::vector<std::string>& folders);

// The folders without the nested ones: sorted by byte length (stable), keeping each entry that does
// not lie within one already kept.
std::vector<std::string> remove_nested_folders(std::vector<std::string> folders);

// The nesting test alone: success, or failure with its message. Touches no file.
Result<void> check_nested_folders(const std::vector<std::string>& folders);

// Why `folder` cannot be a monitored folder by its text alone: "Folder path is empty", "Folder
// path must be absolute: {path}" or "Folder path must not contain '..': {path}"; none when it is
// an absolute path without a ".." part.
std::optional<std::string> folder_path_problem(const std::string& folder);

// The longest monitored-folder list taken: far more than anyone keeps.
inline constexpr std::size_t kMaxMonitoredFolders = 1000;

// The test of a new monitored-folder list, in this order: a list longer than kMaxMonitoredFolders
// is refused ("Too many folders: {count} (at most 1000)"); then every entry must be an absolute path
// without a ".." part ("Folder path is empty", "Folder path must be absolute: {path}", "Folder
// path must not contain '..': {path}"); then the nesting test (its message); then every entry must
// name an existing folder, links followed ("Folder not found: {path}", "Not a folder: {path}").
// Entries of `already_monitored` are spared the look at the disk, so that a folder that went away
// (an unplugged drive) does not block changing the others. Touches no file.
Result<void> validate_folders(const std::vector<std::string>& folders,
                              const std::vector<std::string>& already_monitored = {});

// settings.json in `data_dir`.
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// Where an unusable settings.json is kept when it is replaced: settings.json.corrupt beside it.
std::filesystem::path damaged_settings_path(const std::filesystem::path& data_dir);

// What a read of settings.json found.
struct SettingsRead {
  StoredSettings settings;
  // Why an existing settings.json could not be used (its settings are then the defaults): an I/O
  // error's text, "not a regular file", "larger than {n} bytes", "not valid UTF-8" or the parse
  // failure. None when the file was used or does not exist.
  std::optional<std::string> unreadable;
  // The folder list is not known: the file could not be used, or it holds no `monitoredFolders`
  // (as a save other than the folder list's writes it after such a file). The empty list read then
  // is no reason to drop stored folders.
  bool folders_unknown = false;
};

// The stored settings; the defaults (no folders, the rest unset) when the file is missing or
// cannot be used: read only from a regular file of at most kMaxSettingsBytes (never waiting on a
// FIFO), UTF-8, and parsed by parse_settings. Folder entries that folder_path_problem refuses are
// dropped (each logged at WARN); then nested folders are removed (logged at ERROR). The file is not
// changed. Never fails.
SettingsRead read_settings(const std::filesystem::path& data_dir);

// read_settings(...).settings.
StoredSettings load_settings(const std::filesystem::path& data_dir);
StoredSettings load_settings();

// At start: when settings.json exists but cannot be used, keeps a copy of its bytes at
// damaged_settings_path (when they can be read) and answers the words that tell the user so
// (logged at WARN); none when the file is usable or missing. The file itself is left as it is.
std::optional<std::string> keep_unreadable_settings(const std::filesystem::path& data_dir);

// Writes the settings (creating the data directory with its parents). An existing settings.json
// that cannot be used is first kept at damaged_settings_path (logged at WARN): its bytes copied, or
// the file itself moved there when its bytes cannot be read (a folder in its place fails the save
// with "Is a directory (os error 21)" and stays). Refuses, before anything is written,
// an analysisDetailLevels value nested so deep that the file could not be read again ("the analysis
// options are nested deeper than {n} levels") and settings whose text would exceed kMaxSettingsBytes
// ("the settings would take more than {n} bytes"). Fails with these texts or the I/O error's text;
// the old file then stays as it was (or where it was moved).
Result<void> save_settings(const std::filesystem::path& data_dir, const StoredSettings& settings);
Result<void> save_settings(const StoredSettings& settings);

// Command bodies. Failures are the texts the user interface receives.

// accept_eula and set_analysis_levels keep the rest of the settings; when the folder list read is
// not known (SettingsRead::folders_unknown) the file is written without one, so that it stays
// unknown until the user saves a folder list.

// accept_eula: stores `version` and the current UTC time as accepted, keeping the rest.
Result<void> accept_eula(const std::filesystem::path& data_dir, std::string_view version);
Result<void> accept_eula(std::string_view version);

// get_eula_status: accepted when a version is stored (whatever it is).
EulaStatus get_eula_status(const std::filesystem::path& data_dir);
EulaStatus get_eula_status();

// set_analysis_levels: replaces analysisDetailLevels (null = unset) and answers the record as saved.
Result<StoredSettings> set_analysis_levels(const std::filesystem::path& data_dir,
                                           const nlohmann::json& value);
Result<StoredSettings> set_analysis_levels(const nlohmann::json& value);

}  // namespace mf
