/*
 * Checks the settings module against real files in temporary directories: the exact text a save
 * writes, what a load makes of damaged, hand-made or odd files, the folder-list rules (form,
 * nesting, disk) and the commands that save other fields. Most tests write bytes into
 * settings.json with write_bytes, call the function under test, then compare the bytes on disk,
 * the returned record or the log lines captured by LogRecorder. Tests that touch files each make
 * their own TempDir. Steps that change process-wide state (a file-size limit, a signal
 * disposition, the app data directory) are wrapped in MF_EXPECT_IN_CHILD.
 */
#include "utils/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <random>
#include <regex>

#include "tests/support/in_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"
#include "utils/data_dir.h"
#include "utils/json_read.h"
#include "utils/json_text.h"
#include "utils/paths.h"

namespace mf {
namespace {

using test::LogRecorder;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The compact JSON of a default StoredSettings: all four keys are present in field order, the
// empty folder list as [] and the three unset optionals as null rather than left out.
constexpr const char* kDefaultsJson =
    R"({"monitoredFolders":[],"analysisDetailLevels":null,"eulaAcceptedVersion":null,"eulaAcceptedAt":null})";

// Neither reading command creates settings.json; the last check shows that a load on a missing
// file writes nothing.
TEST(Settings, WithoutAFileTheDefaultsApply) {
  TempDir tmp;
  EXPECT_EQ(compact_json(to_json(load_settings(tmp.path()))), kDefaultsJson);
  EXPECT_EQ(compact_json(to_json(get_eula_status(tmp.path()))),
            R"({"accepted":false,"acceptedAt":null,"version":null})");
  EXPECT_FALSE(std::filesystem::exists(settings_path(tmp.path())));
}

// Pins the exact bytes: two-space indent, one array element per line, non-ASCII UTF-8 kept as raw
// bytes with only the quotes escaped, analysisDetailLevels keys sorted at every depth (nested,
// ocr_mode, vision_quality; inside nested a before b), 2.5 kept as written and no newline after
// the final brace.
TEST(Settings, FileIsWrittenInTheFixedPrettyForm) {
  TempDir tmp;
  StoredSettings settings;
  settings.monitored_folders = {"/home/u/Docs", "/home/u/caf\xC3\xA9 \"q\""};
  settings.analysis_detail_levels =
      nlohmann::json::parse(R"({"vision_quality":"high","ocr_mode":"auto","nested":{"b":[1,2.5],"a":true}})");
  settings.eula_accepted_version = "1.0";
  ASSERT_OK(save_settings(tmp.path(), settings));
  EXPECT_EQ(read_bytes(tmp / "settings.json"),
            "{\n"
            "  \"monitoredFolders\": [\n"
            "    \"/home/u/Docs\",\n"
            "    \"/home/u/caf\xC3\xA9 \\\"q\\\"\"\n"
            "  ],\n"
            "  \"analysisDetailLevels\": {\n"
            "    \"nested\": {\n"
            "      \"a\": true,\n"
            "      \"b\": [\n"
            "        1,\n"
            "        2.5\n"
            "      ]\n"
            "    },\n"
            "    \"ocr_mode\": \"auto\",\n"
            "    \"vision_quality\": \"high\"\n"
            "  },\n"
            "  \"eulaAcceptedVersion\": \"1.0\",\n"
            "  \"eulaAcceptedAt\": null\n"
            "}");
  // The round trip yields an equal record even though the keys were reordered on disk, because
  // nlohmann::json objects compare by content and not by insertion order.
  EXPECT_EQ(load_settings(tmp.path()), settings);
}

// An empty array stays on one line as [], unlike a non-empty one, which opens a bracket per line.
TEST(Settings, EmptyListIsWrittenAsBrackets) {
  TempDir tmp;
  ASSERT_OK(save_settings(tmp.path(), StoredSettings{}));
  EXPECT_EQ(read_bytes(tmp / "settings.json"),
            "{\n  \"monitoredFolders\": [],\n  \"analysisDetailLevels\": null,\n"
            "  \"eulaAcceptedVersion\": null,\n  \"eulaAcceptedAt\": null\n}");
}

// Every case must fail parse_settings and load as the exact defaults, never as a partial record:
// null or mistyped monitoredFolders, a repeated top-level key (even with an equal value), a wrong
// type for an eula key, a non-object root, trailing text, a trailing comma, an invalid UTF-8 byte
// and an empty text.
TEST(Settings, UnusableFilesLoadAsTheDefaults) {
  const char* cases[] = {
      R"({"monitoredFolders": null})",
      R"({"monitoredFolders": ["/a", 3]})",
      R"({"monitoredFolders": "/a"})",
      R"({"eulaAcceptedVersion": "1.0", "monitoredFolders": ["/a"], "eulaAcceptedVersion": "2.0"})",
      R"({"monitoredFolders": ["/a"], "monitoredFolders": ["/a"]})",
      R"({"monitoredFolders": ["/a"], "eulaAcceptedAt": 5})",
      R"({"monitoredFolders": ["/a"], "eulaAcceptedVersion": true})",
      R"(["/a"])",
      R"({"monitoredFolders": ["/a"]} trailing)",
      R"({"monitoredFolders": ["/a"],})",
      "{\"monitoredFolders\": [\"/a\xFF\"]}",
      "",
  };
  for (const char* text : cases) {
    TempDir tmp;
    write_bytes(tmp / "settings.json", text);
    EXPECT_EQ(load_settings(tmp.path()), StoredSettings{}) << text;
    EXPECT_FALSE(parse_settings(text).ok()) << text;
  }
  // Only two failure texts are pinned: the duplicate-key text names the key in backticks, the type
  // text names the expected shape.
  EXPECT_EQ(parse_settings(cases[3]).error(), "duplicate key `eulaAcceptedVersion`");
  EXPECT_EQ(parse_settings(cases[1]).error(),
            "invalid type for `monitoredFolders`: expected an array of strings");
}

// Unlike at the top level, a repeated key inside analysisDetailLevels is accepted and the last
// value wins, so ocr_mode reads as y.
TEST(Settings, ToleratesUnknownKeysAndRepeatsBelowTheTopLevel) {
  TempDir tmp;
  write_bytes(
      tmp / "settings.json",
      R"({"theme": "dark", "monitoredFolders": ["/a"], "analysisDetailLevels": {"ocr_mode": "x", "ocr_mode": "y"},
                  "eulaAcceptedVersion": null})");
  const StoredSettings loaded = load_settings(tmp.path());
  EXPECT_EQ(loaded.monitored_folders, std::vector<std::string>{"/a"});
  EXPECT_EQ(compact_json(sorted_keys(*loaded.analysis_detail_levels)), R"({"ocr_mode":"y"})");
  // An explicit null reads the same as a missing key: the version stays unset.
  EXPECT_FALSE(loaded.eula_accepted_version);

  // The unknown key is gone after the next save.
  ASSERT_OK(save_settings(tmp.path(), loaded));
  EXPECT_EQ(read_bytes(tmp / "settings.json").find("theme"), std::string::npos);
  // The file was usable, so the save keeps no copy of it at settings.json.corrupt.
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json.corrupt"));
}

// Trace: the first pair in list order is entry 0 /a/b within entry 1 /a, which the ERROR line
// quotes; the stable length sort gives /a, /c, /a/b, and /a/b is dropped because /a is already
// kept. The cleaning happens in memory only.
TEST(Settings, LoadCleansNestedFoldersWithoutRewritingTheFile) {
  TempDir tmp;
  const std::string text = R"({"monitoredFolders": ["/a/b", "/a", "/c"]})";
  write_bytes(tmp / "settings.json", text);
  LogRecorder log;
  EXPECT_EQ(load_settings(tmp.path()).monitored_folders, (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR [settings] Startup validation failed: Nested directories "
                                     "not allowed: '/a/b' is already covered by '/a'. Cleaning nested "
                                     "directories."});
  EXPECT_EQ(read_bytes(tmp / "settings.json"), text);
}

// Nesting compares path components as text: /data/ab is not under /data/a, a trailing slash still
// nests, a . component is skipped so /data/./a/x counts as under /data/a, case matters, and a
// relative entry never lies within an absolute one.
TEST(NestedFolders, FollowsTheComponentRule) {
  struct Case {
    std::vector<std::string> folders;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"/data/a"}, nullptr},
      {{"/data/ab", "/data/a"}, nullptr},
      {{"/data/a", "/data/a/"}, "Nested directories not allowed: '/data/a' is already covered by '/data/a/'"},
      {{"/x", "/x"}, "Nested directories not allowed: '/x' is already covered by '/x'"},
      {{"/data", "/data/a/b"}, "Nested directories not allowed: '/data/a/b' is already covered by '/data'"},
      {{"/data/./a/x", "/data/a"},
       "Nested directories not allowed: '/data/./a/x' is already covered by '/data/a'"},
      {{"/Data/a", "/data"}, nullptr},
      {{"data/a", "/data"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto checked = check_nested_folders(c.folders);
    const auto validated = check_nested_folders(c.folders);
    // A null message means both results must succeed; otherwise both must fail with exactly that
    // text.
    if (c.message == nullptr) {
      EXPECT_OK(checked);
      EXPECT_OK(validated);
    } else {
      ASSERT_FALSE(checked.ok()) << c.message;
      EXPECT_EQ(checked.error(), c.message);
      ASSERT_FALSE(validated.ok());
      EXPECT_EQ(validated.error(), c.message);
    }
  }
}

// Builds real targets for every disk outcome: two folders, a plain file, a link to a folder, a
// dangling link, a name never created and a folder whose name holds a newline, which POSIX allows.
TEST(ValidateFolders, RefusesWhatIsNoExistingAbsoluteFolderWithAClearText) {
  TempDir tmp;
  const std::string docs = (tmp / "docs").string();
  const std::string photos = (tmp / "photos").string();
  const std::string file = tmp.write("notes.txt", "x").string();
  const std::string linked = (tmp / "linked").string();
  const std::string dangling = (tmp / "dangling").string();
  const std::string gone = (tmp / "gone").string();
  const std::string odd = (tmp / "line\nbreak").string();
  for (const auto& folder : {docs, photos, odd}) std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(photos, linked);
  // gone is never created; dangling points at it, so following the link finds nothing and the
  // entry reads as not found.
  std::filesystem::create_symlink(gone, dangling);

  struct Case {
    std::vector<std::string> folders;
    std::string error;  // empty: passes
  };
  // Each text echoes the path exactly as given, trailing slash or .. included; /dev/null exists
  // but is a device, so it is not a folder. In the last two cases gone is missing yet the nesting
  // text and then the form text of the second entry win, so no disk check has run.
  const std::vector<Case> cases = {
      {{}, ""},
      {{docs, photos}, ""},
      {{docs + "/"}, ""},
      {{linked}, ""},  // a link to a folder is a folder, as the folder chooser may answer
      {{odd}, ""},
      {{""}, "Folder path is empty"},
      {{docs, ""}, "Folder path is empty"},
      {{"docs"}, "Folder path must be absolute: docs"},
      {{"./docs"}, "Folder path must be absolute: ./docs"},
      {{"~/docs"}, "Folder path must be absolute: ~/docs"},
      {{docs + "/.."}, "Folder path must not contain '..': " + docs + "/.."},
      {{docs + "/../photos"}, "Folder path must not contain '..': " + docs + "/../photos"},
      {{gone}, "Folder not found: " + gone},
      {{dangling}, "Folder not found: " + dangling},
      {{file}, "Not a folder: " + file},
      {{"/dev/null"}, "Not a folder: /dev/null"},
      // The form of every entry is judged before nesting, nesting before the disk.
      {{gone, gone + "/x"},
       "Nested directories not allowed: '" + gone + "/x' is already covered by '" + gone + "'"},
      {{gone, "rel"}, "Folder path must be absolute: rel"},
  };
  for (const auto& c : cases) {
    const auto checked = validate_folders(c.folders);
    if (c.error.empty()) {
      EXPECT_OK(checked) << testing::PrintToString(c.folders);
    } else {
      ASSERT_FALSE(checked.ok()) << testing::PrintToString(c.folders);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // A folder already monitored that went away does not block changing the others.
  EXPECT_OK(validate_folders({gone, docs}, {gone}));
  // Sparing is per entry: marking docs as already monitored does not spare gone, which still fails
  // the disk check.
  EXPECT_FALSE(validate_folders({gone, docs}, {docs}).ok());
  // The spare list skips only the look at the disk, not the form check, so a relative entry fails
  // even when already monitored.
  EXPECT_FALSE(validate_folders({"rel"}, {"rel"}).ok());
}

TEST(NestedFolders, CleaningSortsByLengthStablyAndDropsCoveredEntries) {
  // Trace: the stable sort by length gives /zz, /aa, /bb (three bytes each, in input order), then
  // /bb/x, then /aa/y/z; the last two lie within kept entries and go, so the result is in length
  // order, not input order.
  EXPECT_EQ(remove_nested_folders({"/bb/x", "/zz", "/aa", "/aa/y/z", "/bb"}),
            (std::vector<std::string>{"/zz", "/aa", "/bb"}));
  // /x (two bytes) sorts before /x/ (three) and covers it component-wise, so the slashed form is
  // the one dropped.
  EXPECT_EQ(remove_nested_folders({"/x/", "/x"}), (std::vector<std::string>{"/x"}));
}

// The cleaning keeps exactly what the rule keeps, and a settings file's worth of folders (a
// damaged or hand-made file may hold hundreds of thousands) is cleaned at once, not pair by pair.
TEST(NestedFolders, CleaningAgreesWithTheRuleAndTakesLongListsAtOnce) {
  // A direct model of the rule built on path_within, comparing each entry with every kept one; the
  // real cleaning must give the same list for every random input.
  const auto by_the_rule = [](std::vector<std::string> folders) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> kept;
    for (auto& folder : folders) {
      if (std::none_of(kept.begin(), kept.end(),
                       [&](const auto& outer) { return path_within(folder, outer); }))
        kept.push_back(std::move(folder));
    }
    return kept;
  };
  // A fixed seed makes the 2000 random lists the same on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The parts include the empty string and ., so generated paths contain doubled slashes and dot
  // components, where plain text prefixes and component comparison disagree.
  const std::vector<std::string> parts = {"a", "b", "ab", "", ".", "c"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> folders;
    // random() % 6 yields 0 to 5 and the loop runs while n >= 0, so each list holds one to six
    // folders.
    for (int n = random() % 6; n >= 0; --n) {
      // About one path in eight starts without a slash and so is relative.
      std::string folder = random() % 8 ? "/" : "";
      for (int depth = random() % 4; depth > 0; --depth) folder += parts[random() % parts.size()] + "/";
      // Half the paths lose their trailing slash, except a lone /, which the size check keeps.
      if (random() % 2 && folder.size() > 1) folder.pop_back();
      folders.push_back(folder);
    }
    ASSERT_EQ(remove_nested_folders(folders), by_the_rule(folders)) << ::testing::PrintToString(folders);
  }

  // 200,001 entries: comparing every pair would mean about 2*10^10 tests.
  std::vector<std::string> many;
  for (int i = 0; i < 200'000; ++i) many.push_back("/home/u/f" + std::to_string(i));
  many.push_back("/home/u/f7/inner");
  const auto kept = remove_nested_folders(many);
  // Only the inner entry goes: whole components compare, so f7 does not cover f70 or any other
  // sibling.
  ASSERT_EQ(kept.size(), 200'000u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "/home/u/f7/inner"), 0);
}

// One entry may be as long as a settings file allows: the cleaning looks at each component once
// (hashing every leading run of a long entry took minutes), and a file with a 300 KB entry beside
// a nested pair loads with the long entry kept and the inner one of the pair dropped.
TEST(NestedFolders, AVeryLongEntryIsCleanedInOnePass) {
  // The loop stops at 3,000,001 bytes: /data then 1,499,998 pairs of /d.
  std::string deep = "/data";
  while (deep.size() < 3'000'000) deep += "/d";
  std::vector<std::string> folders = {deep};
  for (int i = 0; i < 30; ++i) folders.push_back("/short/" + std::to_string(i));
  folders.push_back("/short/3/inner");
  auto kept = remove_nested_folders(folders);
  // 31 is the deep entry plus the 30 short ones; the deep entry, as the longest, comes last after
  // the length sort.
  ASSERT_EQ(kept.size(), 31u);
  EXPECT_EQ(kept.back(), deep);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "/short/3/inner"), 0);
  // Below the long entry, a shorter one covers it.
  folders.push_back(deep.substr(0, 1'500'001));
  kept = remove_nested_folders(folders);
  // Now the ancestor is the longest kept entry and deep itself is dropped.
  EXPECT_EQ(kept.back(), deep.substr(0, 1'500'001));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), deep), 0);

  TempDir tmp;
  std::string entry = "/home";
  while (entry.size() < 300'000) entry += "/x";
  nlohmann::json file = {{"monitoredFolders", nlohmann::json::array({entry})}};
  for (int i = 0; i < 30; ++i) file["monitoredFolders"].push_back("/f/" + std::to_string(i));
  file["monitoredFolders"].push_back("/f/7/inner");
  write_bytes(tmp / "settings.json", file.dump());
  const StoredSettings loaded = load_settings(tmp.path());
  ASSERT_EQ(loaded.monitored_folders.size(), 31u);
  // 1 + 30 + 1 entries minus the dropped /f/7/inner leaves 31, with the long entry last by length.
  EXPECT_EQ(loaded.monitored_folders.back(), entry);
}

// After a settings file that could not be used, only a folder list the user saves counts: the
// terms and the analysis options are saved without a folder list, which then reads as unknown,
// not as none. A usable file keeps its list through the same saves.
TEST(Settings, SavesOtherThanTheFolderListKeepUnknownFoldersUnknown) {
  TempDir tmp;
  EXPECT_FALSE(read_settings(tmp.path()).folders_unknown);  // no file: no folders, known
  // An unterminated array: the file cannot be parsed, so the list is unknown.
  write_bytes(tmp / "settings.json", R"({"monitoredFolders": ["/data/a")");
  EXPECT_TRUE(read_settings(tmp.path()).folders_unknown);

  // The acceptance copies the damaged file to settings.json.corrupt and writes a usable file
  // without a monitoredFolders key, so the file is no longer unreadable yet the list stays
  // unknown.
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  SettingsRead read = read_settings(tmp.path());
  EXPECT_FALSE(read.unreadable);
  EXPECT_TRUE(read.folders_unknown);
  EXPECT_EQ(read.settings.eula_accepted_version, "1.0");
  EXPECT_EQ(read_bytes(tmp / "settings.json").find("monitoredFolders"), std::string::npos);
  EXPECT_EQ(read_bytes(tmp / "settings.json.corrupt"), R"({"monitoredFolders": ["/data/a")");

  ASSERT_OK(set_analysis_levels(tmp.path(), nlohmann::json{{"ocr_mode", "auto"}}));
  read = read_settings(tmp.path());
  EXPECT_TRUE(read.folders_unknown);
  EXPECT_EQ(read.settings.eula_accepted_version, "1.0");
  EXPECT_EQ(read.settings.analysis_detail_levels, (nlohmann::json{{"ocr_mode", "auto"}}));

  // Only this explicit folder-list save writes monitoredFolders; after it the next two saves carry
  // the list along and it reads as known.
  StoredSettings chosen = read.settings;
  chosen.monitored_folders = {"/data/b"};
  ASSERT_OK(save_settings(tmp.path(), chosen));
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  ASSERT_OK(set_analysis_levels(tmp.path(), nullptr));
  read = read_settings(tmp.path());
  EXPECT_FALSE(read.folders_unknown);
  EXPECT_EQ(read.settings.monitored_folders, std::vector<std::string>{"/data/b"});

  // An empty list the user saved is known too.
  ASSERT_OK(save_settings(tmp.path(), StoredSettings{}));
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  EXPECT_FALSE(read_settings(tmp.path()).folders_unknown);
}

TEST(Settings, AnalysisLevelsAreStoredWithSortedKeys) {
  TempDir tmp;
  nlohmann::json levels = nlohmann::json::object();
  // vision_quality is set before ocr_mode, yet both the returned record and the file list ocr_mode
  // first.
  levels["vision_quality"] = "high";
  levels["ocr_mode"] = "auto";
  auto saved = set_analysis_levels(tmp.path(), levels);
  ASSERT_OK(saved);
  EXPECT_EQ(compact_json(to_json(*saved)),
            R"({"monitoredFolders":[],"analysisDetailLevels":{"ocr_mode":"auto","vision_quality":"high"},)"
            R"("eulaAcceptedVersion":null,"eulaAcceptedAt":null})");
  const std::string text = read_bytes(tmp / "settings.json");
  EXPECT_LT(text.find("ocr_mode"), text.find("vision_quality"));

  // JSON null clears the field rather than storing a null value; the file then holds the key with
  // null.
  auto cleared = set_analysis_levels(tmp.path(), nullptr);
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->analysis_detail_levels);
  EXPECT_NE(read_bytes(tmp / "settings.json").find("\"analysisDetailLevels\": null"), std::string::npos);
}

TEST(Settings, AcceptingTheTermsStoresVersionAndTime) {
  TempDir tmp;
  write_bytes(tmp / "settings.json", R"({"monitoredFolders": ["/docs"]})");
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  const EulaStatus status = get_eula_status(tmp.path());
  EXPECT_TRUE(status.accepted);
  EXPECT_EQ(status.version, "1.0");
  ASSERT_TRUE(status.accepted_at);
  // The pattern allows no fraction or 3, 6 or 9 fraction digits, and requires the +00:00 offset,
  // not Z.
  EXPECT_TRUE(std::regex_match(
      *status.accepted_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *status.accepted_at;
  // The folder list of the usable starting file survives the acceptance.
  EXPECT_EQ(load_settings(tmp.path()).monitored_folders, std::vector<std::string>{"/docs"});
  // to_json of EulaStatus keeps field order, so accepted is its first key.
  EXPECT_EQ(to_json(status).begin().key(), "accepted");
}

TEST(Settings, AnyStoredVersionCountsAsAccepted) {
  TempDir tmp;
  write_bytes(tmp / "settings.json", R"({"eulaAcceptedVersion": "0.1"})");
  // The file holds only a version, so acceptedAt is null, yet accepted is true.
  EXPECT_EQ(compact_json(to_json(get_eula_status(tmp.path()))),
            R"({"accepted":true,"acceptedAt":null,"version":"0.1"})");
}

TEST(Settings, AnUnwritableDataDirectoryFailsWithTheIoText) {
  TempDir tmp;
  // A plain file stands where the data directory should be: creating it fails with the EEXIST text
  // and the status read falls back to the defaults; a path below that file fails with the ENOTDIR
  // text.
  write_bytes(tmp / "data", "a file where the folder should be");
  auto accepted = accept_eula(tmp / "data", "1.0");
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error(), "File exists (os error 17)");
  EXPECT_FALSE(get_eula_status(tmp / "data").accepted);
  auto levels = set_analysis_levels(tmp / "data/below", nlohmann::json::object());
  ASSERT_FALSE(levels.ok());
  EXPECT_EQ(levels.error(), "Not a directory (os error 20)");
}

TEST(Settings, ASaveThatFailsBeforeItsRenameLeavesTheOldSettingsReadable) {
  TempDir tmp;
  ASSERT_OK(accept_eula(tmp.path(), "0.9"));
  StoredSettings big = load_settings(tmp.path());
  // One folder of 5,001 bytes makes the new text far larger than the limit set below, which allows
  // only ten bytes beyond the old file.
  big.monitored_folders = {"/" + std::string(5000, 'x')};
  const std::string before = read_bytes(tmp / "settings.json");
  // The file-size limit makes the new content fail part of the way through, as a crash would.
  MF_EXPECT_IN_CHILD({
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 10, before.size() + 10};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto saved = save_settings(tmp.path(), big);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
  });
  // The old bytes and version remain, and the directory holds only settings.json: no partial
  // temporary file is left behind.
  EXPECT_EQ(read_bytes(tmp / "settings.json"), before);
  EXPECT_EQ(get_eula_status(tmp.path()).version, "0.9");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Settings, ALeftoverTemporaryFileChangesNothing) {
  TempDir tmp;
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  // A stray file named with a leading dot and a .tmp- part, holding half a text, is neither read
  // as the settings nor in the way of the next save.
  write_bytes(tmp / ".settings.json.tmp-1-0", "{\"monitoredFolders\": [\"/half");
  EXPECT_EQ(get_eula_status(tmp.path()).version, "1.0");
  ASSERT_OK(accept_eula(tmp.path(), "1.1"));
  EXPECT_EQ(get_eula_status(tmp.path()).version, "1.1");
}

TEST(Settings, ADamagedFileIsKeptAsACopyBeforeASaveReplacesIt) {
  TempDir tmp;
  const std::string damaged =
      R"({"monitoredFolders": ["/home/u/Docs", "/home/u/Pics"], "eulaAcceptedAt": 1})";
  write_bytes(tmp / "settings.json", damaged);
  LogRecorder log;
  // The file is damaged (eulaAcceptedAt is a number), but loading it logs nothing; the WARN and
  // the copy come only when a save replaces it.
  EXPECT_TRUE(load_settings(tmp.path()).monitored_folders.empty());
  EXPECT_TRUE(log.lines().empty());

  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  EXPECT_EQ(read_bytes(tmp / "settings.json.corrupt"), damaged);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARN [settings] ")) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("settings.json.corrupt"), std::string::npos);
  EXPECT_EQ(get_eula_status(tmp.path()).version, "1.0");

  // The file is sound again: later saves leave the copy alone.
  ASSERT_OK(accept_eula(tmp.path(), "1.1"));
  EXPECT_EQ(read_bytes(tmp / "settings.json.corrupt"), damaged);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Settings, FileThatIsNotUtf8IsKeptAsACopy) {
  TempDir tmp;
  // The file holds bytes that are not valid UTF-8; the save keeps them byte for byte in the copy.
  const std::string damaged = "{\"monitoredFolders\": [\"/home/\xE9t\xE9\"]}";
  write_bytes(tmp / "settings.json", damaged);
  ASSERT_OK(save_settings(tmp.path(), StoredSettings{}));
  EXPECT_EQ(read_bytes(tmp / "settings.json.corrupt"), damaged);
}

// Each kind of settings.json that cannot be used reads as the defaults with its reason, at once
// (a FIFO or a device is never read); at start a copy of its bytes is kept and the user's words
// name the file, the reason and the copy. The file itself is left as it is.
TEST(Settings, AFileThatCannotBeReadIsNamedWithItsReasonAndKeptAtStart) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
    // Whether a copy at damaged_settings_path is expected: false exactly where the bytes are never
    // read, over the size limit or not a regular file.
    bool copied;
  };
  const auto text = [](std::string bytes) {
    return [bytes](const std::filesystem::path& file) { write_bytes(file, bytes); };
  };
  // 200,000 nested arrays, far beyond the depth limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The 33-level case has only the unknown key x, so depth is refused for the whole document, not
  // just for the four known keys.
  const std::vector<Case> cases = {
      {"not JSON", text(R"({"monitoredFolders": ["/a")"), "parse error", true},
      {"folders as a text", text(R"({"monitoredFolders": "/a"})"), "invalid type for `monitoredFolders`",
       true},
      {"not UTF-8", text("{\"monitoredFolders\": [\"/a\xFF\"]}"), "not valid UTF-8", true},
      {"200,000 levels deep", text(R"({"monitoredFolders": ["/a"], "analysisDetailLevels": )" + deep + "}"),
       json_read::too_deep_text(json_read::kMaxJsonDepth), true},
      {"33 levels deep", text(R"({"x": )" + std::string(32, '[') + std::string(32, ']') + "}"),
       json_read::too_deep_text(json_read::kMaxJsonDepth), true},
      {"too large", text(R"({"monitoredFolders": [")" + std::string(kMaxSettingsBytes, 'a') + R"("]})"),
       "larger than", false},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
       "not a regular file", false},
      {"a link to /dev/zero",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file", false},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
       "not a regular file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto file = settings_path(tmp.path());
    c.make(file);
    // symlink_status does not follow links, so the link to /dev/zero reports as a link; bytes are
    // read only from a regular file, so the FIFO is never opened here either.
    const auto type = std::filesystem::symlink_status(file).type();
    const std::string bytes = type == std::filesystem::file_type::regular ? read_bytes(file) : "";

    const SettingsRead read = read_settings(tmp.path());
    EXPECT_EQ(read.settings, StoredSettings{});
    ASSERT_TRUE(read.unreadable);
    EXPECT_NE(read.unreadable->find(c.reason), std::string::npos) << *read.unreadable;

    LogRecorder log;
    const auto words = keep_unreadable_settings(tmp.path());
    ASSERT_TRUE(words);
    EXPECT_NE(words->find(file.string() + " could not be read"), std::string::npos) << *words;
    EXPECT_NE(words->find(c.reason), std::string::npos) << *words;
    EXPECT_NE(words->find(damaged_settings_path(tmp.path()).string()), std::string::npos) << *words;
    EXPECT_EQ(std::filesystem::exists(damaged_settings_path(tmp.path())), c.copied);
    if (c.copied) {
      EXPECT_EQ(read_bytes(damaged_settings_path(tmp.path())), bytes);
    }
    EXPECT_TRUE(log.contains("WARN [settings] ")) << testing::PrintToString(log.lines());
    // The file keeps its type and, for a regular file, its bytes: keep_unreadable_settings only
    // copies.
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
    if (!bytes.empty()) {
      EXPECT_EQ(read_bytes(file), bytes);
    }
  }
  // A usable or missing file has nothing to tell.
  TempDir tmp;
  EXPECT_FALSE(keep_unreadable_settings(tmp.path()));
  EXPECT_FALSE(read_settings(tmp.path()).unreadable);
  write_bytes(settings_path(tmp.path()), R"({"monitoredFolders": ["/a"]})");
  EXPECT_FALSE(keep_unreadable_settings(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(damaged_settings_path(tmp.path())));
}

// Entries that are no absolute paths without ".." are dropped (with a warning) before the nesting
// rule, which would otherwise take the empty path for the parent of every folder.
TEST(Settings, FolderEntriesThatAreNoAbsolutePathsAreDroppedBeforeTheNestingRule) {
  TempDir tmp;
  write_bytes(settings_path(tmp.path()),
              R"({"monitoredFolders": ["", "/home/u/Docs", "Docs", "/home/u/../v", "/srv"]})");
  LogRecorder log;
  // The three entries are dropped in list order with one WARN each; no ERROR follows because the
  // two left do not nest.
  const SettingsRead read = read_settings(tmp.path());
  EXPECT_FALSE(read.unreadable);
  EXPECT_EQ(read.settings.monitored_folders, (std::vector<std::string>{"/home/u/Docs", "/srv"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN [settings] Ignoring a monitored folder: Folder path is empty",
                "WARN [settings] Ignoring a monitored folder: Folder path must be absolute: Docs",
                "WARN [settings] Ignoring a monitored folder: Folder path must not contain '..': "
                "/home/u/../v"}));
}

// A save never writes what could not be read again: analysis options nested too deep, or settings
// past the size limit, are refused with a text and the file stays as it was.
TEST(Settings, ASaveRefusesWhatCouldNotBeReadAgain) {
  TempDir tmp;
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  const std::string before = read_bytes(settings_path(tmp.path()));
  // nested(n) wraps the number 1 in n arrays, giving a value n levels deep.
  const auto nested = [](int levels) {
    nlohmann::json value = 1;
    for (int i = 0; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
    return value;
  };
  // The settings object takes one level itself, so analysisDetailLevels gets one fewer than
  // kMaxJsonDepth; the refusal text states this allowed count.
  const int allowed = json_read::kMaxJsonDepth - 1;
  struct Case {
    std::string name;
    nlohmann::json value;
    std::string refusal;  // empty: saved
  };
  // The string of kMaxSettingsBytes bytes alone pushes the text past the limit, whatever its
  // depth.
  const std::vector<Case> cases = {
      {"10,000 levels", nested(10000), "the analysis options are nested deeper than 31 levels"},
      {"one level too many", nested(allowed + 1), "the analysis options are nested deeper than 31 levels"},
      {"too large", nlohmann::json{{"ocr_lang", std::string(kMaxSettingsBytes, 'a')}},
       "the settings would take more than 1048576 bytes"},
      {"as deep as allowed", nested(allowed), ""},
  };
  // Each refusal leaves the file byte for byte as after the acceptance; the allowed case writes a
  // file that reads back equal and usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = set_analysis_levels(tmp.path(), c.value);
    if (c.refusal.empty()) {
      ASSERT_OK(saved);
      EXPECT_EQ(load_settings(tmp.path()).analysis_detail_levels, c.value);
      EXPECT_FALSE(read_settings(tmp.path()).unreadable);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), c.refusal);
      EXPECT_EQ(read_bytes(settings_path(tmp.path())), before);
    }
  }
}

// A settings.json whose bytes cannot be read is moved aside by the next save, never read (a FIFO
// would hold the save forever).
TEST(Settings, ASaveMovesAFileThatCannotBeReadAside) {
  TempDir tmp;
  // A FIFO stands in place of settings.json: reading it would block, so the save moves the FIFO
  // itself to settings.json.corrupt, as is_fifo confirms, and writes a fresh file.
  ASSERT_EQ(::mkfifo(settings_path(tmp.path()).c_str(), 0644), 0);
  ASSERT_OK(accept_eula(tmp.path(), "1.0"));
  EXPECT_TRUE(std::filesystem::is_fifo(damaged_settings_path(tmp.path())));
  EXPECT_EQ(get_eula_status(tmp.path()).version, "1.0");
  EXPECT_FALSE(read_settings(tmp.path()).unreadable);
}

TEST(Settings, DefaultCommandsUseTheDataDirectory) {
  TempDir tmp;
  // The overloads without a directory use app_data_dir(), set here to tmp/app, which does not
  // exist yet; accept_eula creates it, and the later calls read and write the same file.
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "app");
    ASSERT_OK(accept_eula("1.0"));
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "app/settings.json"));
    EXPECT_EQ(load_settings().eula_accepted_version, "1.0");
    EXPECT_TRUE(get_eula_status().accepted);
    ASSERT_OK(set_analysis_levels(nlohmann::json{{"ocr_mode", "off"}}));
    StoredSettings s = load_settings();
    s.monitored_folders = {"/m"};
    ASSERT_OK(save_settings(s));
    EXPECT_EQ(load_settings().monitored_folders, std::vector<std::string>{"/m"});
  });
}

}  // namespace
}  // namespace mf
