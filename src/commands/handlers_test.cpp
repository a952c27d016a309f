// Every command of the table called through the dispatch with JSON arguments, as the page calls
// them: the exact reply or rejection text, argument errors, names not in the table, keys no command
// reads, and values that cannot be serialised. Each test runs in a forked child with a data
// directory of its own and a real file database.

#include "commands/handlers.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/desktop_actions.h"
#include "commands/info.h"
#include "tests/support/command_call.h"
#include "tests/support/fake_programs.h"
#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_backend.h"
#include "utils/app_state.h"
#include "utils/data_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

using mf::test::call_command;
using mf::test::FakePrograms;
using mf::test::make_test_backend;
using mf::test::TempDir;
using mf::test::TestBackend;
using mf::test::write_bytes;
using nlohmann::json;

// One call: the command, its arguments and the expected reply value or rejection text.
struct Case {
  // The command name sent to the dispatch.
  std::string name;
  // The JSON arguments sent as they are, including keys no command reads.
  json args;
  // Exactly one of value and error is set, by ok or rejected; expect_cases branches on value.
  std::optional<json> value;         // the reply on success
  std::optional<std::string> error;  // the rejection text
};

// A case expected to succeed with exactly this reply value.
Case ok(std::string name, json args, json value) {
  return {std::move(name), std::move(args), std::move(value), std::nullopt};
}
// A case expected to be rejected with exactly this text.
Case rejected(std::string name, json args, std::string error) {
  return {std::move(name), std::move(args), std::nullopt, std::move(error)};
}

// Runs the cases in order against one backend, so earlier cases change the stored settings later
// ones see; an ASSERT failure ends the remaining cases of the list.
void expect_cases(const TestBackend& backend, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Tags any failure with the command and its arguments, as several cases share a name.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const Result<json> reply = call_command(c.name, c.args, backend.app, backend.state);
    if (c.value) {
      ASSERT_OK(reply);
      EXPECT_EQ(*reply, *c.value);
    } else {
      // On an unexpected success the reply value is printed to show what came back.
      ASSERT_FALSE(reply.ok()) << reply->dump();
      EXPECT_EQ(reply.error(), *c.error);
    }
  }
}

// Builds the argument-error text, e.g. ("accept_eula", "version", "missing required key version")
// gives "invalid args `version` for command `accept_eula`: missing required key version".
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The settings reply when nothing is stored: an empty folder list and null everywhere else.
const json kNoSettings = {{"monitoredFolders", json::array()},
                          {"analysisDetailLevels", nullptr},
                          {"eulaAcceptedVersion", nullptr},
                          {"eulaAcceptedAt", nullptr}};

class CommandsTest : public ::testing::Test {
 protected:
  // Runs `body` in a forked child whose data directory is `data` in the temporary folder.
  template <class Body>
  void in_child(Body body) {
    // Forked per test, so the data directory, the stored settings and the environment variables
    // set below never reach other tests.
    MF_EXPECT_IN_CHILD({
      set_app_data_dir(tmp_ / "data");
      TestBackend backend = make_test_backend(app_data_dir());
      body(backend);
    });
  }

  // Holds the data directory and the test folders; in_child puts data under it.
  TempDir tmp_;
};

// Only exact table names are found: a case change, a trailing space, an unknown name and the empty
// name all give the same rejection.
TEST_F(CommandsTest, NamesNotInTheTableAreRejected) {
  in_child([](TestBackend& backend) {
    std::vector<Case> cases;
    for (const char* name : {"Get_Settings", "get_settings ", "search_embeddings_fast", "find_document_chunk",
                             "get_current_progress", ""}) {
      // The name appears in the text as sent, e.g. "command  not found" for the empty name.
      cases.push_back(rejected(name, json::object(), "command " + std::string(name) + " not found"));
    }
    expect_cases(backend, cases);
  });
}

TEST_F(CommandsTest, SettingsCommands) {
  in_child([this](TestBackend& backend) {
    // "a" and "ab" share a text prefix but neither is inside the other, so validating {ab, a}
    // succeeds: nesting is judged by path, not by string prefix.
    const std::string a = (tmp_ / "data" / "a").string();
    const std::string ab = (tmp_ / "data" / "ab").string();
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(ab);
    // A trailing slash does not make two folders different; the pair is rejected as nesting, not
    // with a missing-folder text.
    const std::string nested = "Nested directories not allowed: '/data/a/' is already covered by '/data/a'";
    // Paths under /data/many that are never created, to probe the count limit apart from the disk
    // check.
    const auto many = [](int count) {
      json folders = json::array();
      for (int i = 0; i < count; ++i) folders.push_back("/data/many/" + std::to_string(i));
      return folders;
    };
    // At 1000 folders the count passes and the first folder fails as missing; at 1001 or 10000 the
    // count is rejected before the disk is checked, in both folder commands.
    expect_cases(
        backend,
        {
            ok("get_settings", json::object(), kNoSettings),
            ok("get_eula_status", json::object(),
               {{"accepted", false}, {"acceptedAt", nullptr}, {"version", nullptr}}),
            ok("validate_folders", {{"folders", {ab, a}}}, nullptr),
            ok("validate_folders", {{"folders", json::array()}}, nullptr),
            rejected("validate_folders", {{"folders", {a, "docs"}}}, "Folder path must be absolute: docs"),
            rejected("validate_folders", {{"folders", {a + "/missing"}}},
                     "Folder not found: " + a + "/missing"),
            rejected("validate_folders", {{"folders", {"/data/a", "/data/a/"}}},
                     "Nested directories not allowed: '/data/a' is already covered by '/data/a/'"),
            rejected("validate_folders", {{"folders", {"/data/a/", "/data/a"}}}, nested),
            rejected("validate_folders", {{"folders", many(1000)}}, "Folder not found: /data/many/0"),
            rejected("validate_folders", {{"folders", many(1001)}}, "Too many folders: 1001 (at most 1000)"),
            rejected("set_monitored_folders", {{"folders", many(10000)}},
                     "Too many folders: 10000 (at most 1000)"),
            rejected("validate_folders", json::object(),
                     arg_error("validate_folders", "folders", "missing required key folders")),
            rejected("validate_folders", {{"folders", "/data/a"}},
                     arg_error("validate_folders", "folders", "expected an array of strings, found string")),
            rejected("validate_folders", {{"folders", {"/a", 1}}},
                     arg_error("validate_folders", "folders",
                               "expected an array of strings, found an element of type number")),
            rejected("accept_eula", json::object(),
                     arg_error("accept_eula", "version", "missing required key version")),
            rejected("accept_eula", {{"version", 1}},
                     arg_error("accept_eula", "version", "expected a string, found number")),
            rejected("accept_eula", {{"version", nullptr}},
                     arg_error("accept_eula", "version", "expected a string, found null")),
            ok("set_analysis_levels",
               {{"analysisDetailLevels", {{"vision_quality", "high"}, {"ocr_mode", "off"}}}},
               {{"monitoredFolders", json::array()},
                {"analysisDetailLevels", {{"ocr_mode", "off"}, {"vision_quality", "high"}}},
                {"eulaAcceptedVersion", nullptr},
                {"eulaAcceptedAt", nullptr}}),
            ok("set_analysis_levels", {{"analysisDetailLevels", nullptr}}, kNoSettings),
            ok("set_analysis_levels", {{"analysis_detail_levels", {{"x", 1}}}},
               kNoSettings),  // only camelCase is read
            ok("accept_eula", {{"version", "1.0"}}, nullptr),
        });

    // After accept_eula the status reports acceptance, the version and a time ending in the UTC
    // offset.
    const Result<json> status = call_command("get_eula_status", json::object(), backend.app, backend.state);
    ASSERT_OK(status);
    EXPECT_EQ((*status)["accepted"], true);
    EXPECT_EQ((*status)["version"], "1.0");
    EXPECT_TRUE((*status)["acceptedAt"].get<std::string>().ends_with("+00:00"));
    // The accepted version is also in the stored settings reply.
    const Result<json> settings = call_command("get_settings", json::object(), backend.app, backend.state);
    ASSERT_OK(settings);
    EXPECT_EQ((*settings)["eulaAcceptedVersion"], "1.0");
  });
}

// A save that cannot write settings.json becomes the accept_eula rejection.
TEST_F(CommandsTest, SettingsSaveFailureIsTheRejection) {
  in_child([this](TestBackend& backend) {
    // A folder where settings.json should be: the save cannot replace it.
    std::filesystem::create_directories(tmp_ / "data" / "settings.json" / "x");
    const Result<json> reply = call_command("accept_eula", {{"version", "1.0"}}, backend.app, backend.state);
    ASSERT_FALSE(reply.ok());
    // Only the shape is checked, since the operating system's message varies.
    EXPECT_TRUE(reply.error().ends_with(")")) << reply.error();
    EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
  });
}

TEST_F(CommandsTest, InformationCommands) {
  in_child([](TestBackend& backend) {
    // Before any program is added, check_tesseract answers false.
    FakePrograms programs;
    ::unsetenv("MARROWFIND_DEV");
    // Read once so the expected os field matches this host.
    const commands::BuildInfo info = commands::build_info();
    expect_cases(
        backend,
        {
            ok("get_build_info", {{"key no command reads", true}, {"path", "/x"}},
               {{"version", "0.1.0-beta.1"}, {"commit", "74eda19"}, {"os", commands::build_info().os}}),
            ok("is_dev_mode", json::object(), false),
            ok("get_licenses", json::object(), std::string(commands::licence_notice())),
            ok("check_tesseract", json::object(), false),
            ok("get_ocr_status", json::object(), false),
            ok("get_server_status", json::object(), {{"state", "model_loading"}}),
        });
    EXPECT_TRUE(info.os.starts_with("linux "));

    // Once a tesseract program that exits 0 is added, check_tesseract answers true.
    programs.add("tesseract", "exit 0");
    ::setenv("MARROWFIND_DEV", "1", 1);
    expect_cases(backend,
                 {ok("check_tesseract", json::object(), true), ok("is_dev_mode", json::object(), true)});
    ::setenv("MARROWFIND_DEV", "true", 1);
    expect_cases(backend, {ok("is_dev_mode", json::object(), false)});
    ::setenv("MARROWFIND_DEV", " 1", 1);
    expect_cases(backend, {ok("is_dev_mode", json::object(), false)});
  });
}

TEST_F(CommandsTest, ModelCommandsWithNoModelInstalled) {
  in_child([](TestBackend& backend) {
    // The status of a model role that is not installed: not present, with null path and size.
    const json missing = {{"exists", false}, {"path", nullptr}, {"size", nullptr}};
    expect_cases(backend,
                 {
                     ok("check_models_status", json::object(), {{"embedding", missing}, {"vision", missing}}),
                     ok("extract_all_models", json::object(), nullptr),
                 });
    const Result<json> info = call_command("get_models_info", json::object(), backend.app, backend.state);
    ASSERT_OK(info);
    EXPECT_EQ((*info)["embedding"]["id"], "bge-base-en-v1.5");
    EXPECT_FALSE((*info)["embedding"].contains("path"));
    EXPECT_EQ((*info)["vision"]["id"], "florence2-base-onnx");
    // No archive to unpack from: the first role reports its failure on the extraction thread.
    ASSERT_TRUE(backend.app->wait_for_count("model-extract-progress", 2));
    const auto progress = backend.app->payloads("model-extract-progress");
    EXPECT_EQ(progress[0], (json{{"model_type", "embedding"}, {"status", "extracting"}}));
    EXPECT_EQ(progress[1]["status"], "error");
  });
}

// A service command pointing at a file that does not exist, so the start fails.
TEST_F(CommandsTest, InitializeBackendRejectsWithTheServiceStartText) {
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp_ / "data");
    const std::string missing = (tmp_ / "no-such-service").string();
    TestBackend backend = make_test_backend(app_data_dir(), std::vector<std::string>{missing, "--server"});
    register_app_state(backend.state);
    const Result<json> reply = call_command("initialize_backend", json::object(), backend.app, backend.state);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find(missing), std::string::npos) << reply.error();
    EXPECT_EQ(backend.app->payloads("server:status").back()["state"], "error");
    const Result<json> status = call_command("get_server_status", json::object(), backend.app, backend.state);
    ASSERT_OK(status);
    EXPECT_EQ((*status)["state"], "error");
  });
}

// Every argument is valid, so the only possible rejection is the missing state.
TEST_F(CommandsTest, StateIsNeededWhereTheCommandReadsIt) {
  in_child([](TestBackend& backend) {
    for (const char* name : {"get_server_status", "get_ocr_status", "scan_monitored_directories",
                             "set_monitored_folders", "scan_directory", "search_embeddings"}) {
      const Result<json> reply = call_command(
          name, {{"folders", json::array()}, {"dirPath", "/x"}, {"query", "q"}}, backend.app, nullptr);
      ASSERT_FALSE(reply.ok()) << name;
      EXPECT_EQ(reply.error(), "state not registered for command `" + std::string(name) + "`");
    }
    // Commands that do not read the state answer without it.
    EXPECT_OK(call_command("get_settings", json::object(), backend.app, nullptr));
  });
}

// Bad topK values rejected: -1, 2.5, 4294967296 (one past 2^32 - 1), a string, a boolean and an
// array; null, 0 and 4294967295 are accepted.
TEST_F(CommandsTest, SearchArgumentsAreCheckedBeforeAnySearch) {
  in_child([](TestBackend& backend) {
    const std::string bad_top_k =
        arg_error("search_embeddings", "topK", "expected an unsigned 32-bit integer or null");
    std::vector<Case> cases;
    for (const json& top_k :
         {json(-1), json(2.5), json(4294967296ULL), json("5"), json(true), json::array()}) {
      cases.push_back(rejected("search_embeddings", {{"query", "q"}, {"topK", top_k}}, bad_top_k));
    }
    cases.push_back(rejected("search_embeddings", {{"topK", 5}},
                             arg_error("search_embeddings", "query", "missing required key query")));
    cases.push_back(
        rejected("search_embeddings", {{"query", "q"}, {"fileFilter", 3}},
                 arg_error("search_embeddings", "fileFilter", "expected a string or null, found number")));
    // No store on disk: every category answers an empty list without a request.
    for (const json& top_k : {json(nullptr), json(0), json(4294967295ULL)}) {
      cases.push_back(
          ok("search_embeddings", {{"query", "q"}, {"topK", top_k}, {"fileFilter", nullptr}}, json::array()));
    }
    // The snake_case file_filter is ignored, so its number causes no error.
    cases.push_back(ok("search_embeddings", {{"query", "q"}, {"fileFilter", "video"}, {"file_filter", 7}},
                       json::array()));
    expect_cases(backend, cases);

    // With the store folders present but no service: one store fails, a merged search is empty.
    for (const auto& dir : {doc_embedding_dir(), image_embedding_dir(), video_embedding_dir(),
                            sheet_embedding_dir(), pres_embedding_dir()}) {
      std::filesystem::create_directories(dir);
    }
    expect_cases(backend, {
                              rejected("search_embeddings", {{"query", "q"}, {"fileFilter", "images"}},
                                       "Server not started"),
                              ok("search_embeddings", {{"query", "q"}, {"fileFilter", "any"}}, json::array()),
                              ok("search_embeddings", {{"query", "q"}}, json::array()),
                          });
  });
}

// Paths outside the monitored folders get the same "Path not found" text as missing files, and no
// program runs for any rejected case.
TEST_F(CommandsTest, DesktopActionsReachOnlyTheMonitoredFolders) {
  in_child([this](TestBackend& backend) {
    FakePrograms programs;
    programs.add_recorder("xdg-open");
    programs.add_recorder("nemo");
    const std::string folder = (tmp_ / "docs").string();
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/cat.png";
    write_bytes(file, "abc");
    // A real file outside the monitored folder, so its rejection cannot come from it being absent.
    write_bytes(tmp_ / "secret.png", "abc");
    StoredSettings settings;
    settings.monitored_folders = {folder};
    ASSERT_OK(save_settings(settings));

    const std::string outside = (tmp_ / "secret.png").string();
    expect_cases(backend,
                 {
                     ok("read_file_as_data_url", {{"path", file}}, "data:image/png;base64,YWJj"),
                     rejected("read_file_as_data_url", {{"path", outside}}, "Path not found: " + outside),
                     rejected("read_file_as_data_url", {{"path", folder + "/gone.png"}},
                              "Path not found: " + folder + "/gone.png"),
                     rejected("open_path_default", {{"path", folder + "/gone.png"}},
                              "Path not found: " + folder + "/gone.png"),
                     rejected("open_path_default", {{"path", outside}}, "Path not found: " + outside),
                     rejected("show_in_folder", {{"path", outside}}, "Path not found: " + outside),
                     rejected("open_url", {{"url", "file:///etc/passwd"}},
                              "Only http and https addresses can be opened: file:///etc/passwd"),
                     rejected("open_url", {{"url", "https://example.org/a b"}},
                              "Only http and https addresses can be opened: https://example.org/a b"),
                     rejected("open_url", {{"url", 5}},
                              arg_error("open_url", "url", "expected a string, found number")),
                     rejected("open_path_default", json::object(),
                              arg_error("open_path_default", "path", "missing required key path")),
                     rejected("show_in_folder", {{"path", nullptr}},
                              arg_error("show_in_folder", "path", "expected a string, found null")),
                     rejected("read_file_as_data_url", json::array(),
                              arg_error("read_file_as_data_url", "path", "missing required key path")),
                 });
    // None of the rejections above ran a program.
    EXPECT_FALSE(programs.ran("xdg-open"));
    EXPECT_FALSE(programs.ran("nemo"));

    expect_cases(backend, {ok("show_in_folder", {{"path", file}}, nullptr)});
    // show_in_folder runs the file manager with --select and the file path.
    EXPECT_EQ(programs.recorded("nemo"), (std::vector<std::string>{"--select", file}));
    expect_cases(backend, {ok("open_path_default", {{"path", file}}, nullptr)});
    EXPECT_EQ(programs.recorded("xdg-open"), std::vector<std::string>{file});
    // Removes the recorded arguments so the next check sees only the URL call's.
    std::filesystem::remove(programs.dir() / "xdg-open.args");
    expect_cases(backend, {ok("open_url", {{"url", "https://example.org/a?b=1"}}, nullptr)});
    EXPECT_EQ(programs.recorded("xdg-open"), std::vector<std::string>{"https://example.org/a?b=1"});
  });
}

// Values and texts holding invalid UTF-8 end as rejections or repaired text, never as a crash.
TEST_F(CommandsTest, UnserialisableValuesAndTextsNeverCrash) {
  in_child([](TestBackend& backend) {
    // A folder registered under a name that is not UTF-8: its scan summary cannot be serialised.
    const std::string folder = "/nowhere/\xff\xfe";
    {
      auto db = backend.state->file_db->lock();
      // The folder is only registered in the database; it need not exist for the scan to build a
      // summary.
      ASSERT_OK(db->sync_directories({folder}));
    }
    const Result<json> scan =
        call_command("scan_directory", {{"dirPath", folder}}, backend.app, backend.state);
    ASSERT_FALSE(scan.ok());
    // The scan's summary carries the bad name, so serialisation_error turns it into a rejection.
    EXPECT_NE(scan.error().find("invalid UTF-8"), std::string::npos) << scan.error();

    // A rejection text carrying such bytes reaches the page repaired.
    const Result<json> nested =
        call_command("validate_folders", {{"folders", {"/a/\xff", "/a/\xff/b"}}}, backend.app, backend.state);
    ASSERT_FALSE(nested.ok());
    // Each invalid byte in the rejection text comes back as the three-byte sequence shown.
    EXPECT_EQ(nested.error(),
              "Nested directories not allowed: '/a/\xef\xbf\xbd/b' is already covered by '/a/\xef\xbf\xbd'");
  });
}

// Two Task commands at once on separate threads both reply, each with an empty list.
TEST_F(CommandsTest, TwoSearchesInFlightBothComplete) {
  in_child([](TestBackend& backend) {
    std::vector<std::future<Result<json>>> replies;
    for (int i = 0; i < 2; ++i) {
      replies.push_back(std::async(std::launch::async, [&backend] {
        return call_command("search_embeddings", {{"query", "q"}}, backend.app, backend.state);
      }));
    }
    for (auto& reply : replies) {
      const Result<json> r = reply.get();
      ASSERT_OK(r);
      EXPECT_EQ(*r, json::array());
    }
  });
}

}  // namespace
}  // namespace mf
