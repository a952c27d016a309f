// The real program in its window under a display: the page, the bridge, events, the window's
// life (hide on close, second start, Quit) and the asset scheme's limits.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/desktop_actions.h"
#include "tests/support/app_window.h"
#include "tests/support/place_swapper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"
#include "utils/json_read.h"

namespace {

using mf::test::AppBus;
using mf::test::AppWindow;
using mf::test::install_standin_models;
using mf::test::kPageStart;
using mf::test::TempDir;
using mf::test::TimeBudget;
using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kProgram = std::filesystem::path(MF_BIN_DIR) / "marrowfind";

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Images of one and of two pixels square, told apart by the width the page reads.
const std::string kOnePixelPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    67);
const std::string kTwoPixelPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02"
    "\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
    "\x1f\x84\x19\x60\x0c\x00\x47\xca\x07\xf9\x67\x59\x6e\xb7\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82",
    74);

// Everything the program writes lives below one temporary folder: its data directory, its
// resource folder (with empty model archives, so that setup reports the models as missing and
// starts no service) and the toolkit's own folders.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mf::test::have_display()) GTEST_SKIP() << "needs a display (the suite runs under xvfb-run)";
    write_file(resources() / "models" / "bge-base-en-v1.5.tar.zst", "");
    write_file(resources() / "models" / "florence2-base-onnx.tar.zst", "");
    std::filesystem::create_directories(data());
  }

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path resources() const { return root_ / "resources"; }

  std::vector<std::string> env() const {
    return {"MARROWFIND_DATA_DIR=" + data().string(),
            "MARROWFIND_RESOURCE_DIR=" + resources().string(),
            "HOME=" + (root_ / "home").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home/config").string(),
            "XDG_DATA_HOME=" + (root_ / "home/share").string(),
            "XDG_CACHE_HOME=" + (root_ / "home/cache").string()};
  }

  std::unique_ptr<AppWindow> start(std::vector<std::string> extra_env = {},
                                   std::vector<std::string> args = {}) {
    auto environment = env();
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    const auto err = root_ / ("stderr-" + std::to_string(++starts_) + ".txt");
    return std::make_unique<AppWindow>(kProgram, bus_, environment, err, args);
  }

  std::string log_text() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data() / "logs", error))
      text += read_file(entry.path());
    return text;
  }

  // Whether the program's log holds `line` within `timeout`: the log is written by a thread of its
  // own, a while after the event it tells of.
  bool log_shows(const std::string& line, std::chrono::milliseconds timeout = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  TempDir root_;
  AppBus bus_;
  int starts_ = 0;
};

TEST_F(WindowTest, WindowOpensOnThePageWithItsBridgeAndPolicy) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart))) << app->state().dump();
  const json state = app->request({{"op", "state"}}, budget.left(90s));
  EXPECT_EQ(state.value("title", ""), "Marrowfind");
  EXPECT_EQ(state.value("visible", false), true);
  EXPECT_EQ(state.value("width", 0), 1100);
  EXPECT_EQ(state.value("height", 0), 700);
  EXPECT_EQ(app->eval("return await window.marrowfind.app.version()", budget.left(90s)), "0.1.0-beta.1");
  // The policy arrives as a header: an inline script does not run, the page's own files do.
  EXPECT_EQ(
      app->eval("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                "document.body.appendChild(s); return window.inlineRan === true",
                budget.left(90s)),
      false);
  // The page's scripts are modules: they load under the policy and have run once the document is
  // complete (the entry module marks the platform on the body).
  EXPECT_EQ(app->eval("return document.body.classList.contains('platform-linux')", budget.left(90s)), true);
  const auto shot = std::filesystem::path(MF_BIN_DIR).parent_path() / "test-artifacts" / "main-window.png";
  std::filesystem::create_directories(shot.parent_path());
  const json saved = app->request({{"op", "screenshot"}, {"path", shot.string()}}, budget.left(90s));
  EXPECT_EQ(saved.value("value", ""), shot.string()) << saved.dump();
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  EXPECT_TRUE(log_shows("[shell] page loaded: marrowfind://app/index.html", budget.left(180s))) << log_text();
}

TEST_F(WindowTest, CommandsAndShellCommandsAnswerThroughTheBridge) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_page());
  const json settings = app->eval("return await window.marrowfind.invoke('get_settings')");
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  EXPECT_TRUE(settings.contains("monitoredFolders")) << settings.dump();

  struct Case {
    std::string call;
    std::string rejection;  // a text the rejection must hold
  };
  const Case cases[] = {
      {"window.marrowfind.invoke('no_such_command')", "no_such_command"},
      {"window.marrowfind.window.startDragging().then(() => window.marrowfind.invoke('x', 5))", "object"},
      {"window.marrowfind.webview.toggleDevtools()", "development mode"},
      {"window.marrowfind.tray.setMenu([])", "fixed"},
  };
  for (const auto& c : cases) {
    const json answer =
        app->eval("try { await " + c.call + "; return 'resolved'; } catch (e) { return String(e); }");
    ASSERT_TRUE(answer.is_string()) << c.call << " " << answer.dump();
    EXPECT_NE(answer.get<std::string>().find(c.rejection), std::string::npos) << c.call << " -> " << answer;
  }
}

// What a hostile page script may try through the real bridge: wrongly typed arguments for the
// shell commands, malformed raw messages, messages from another frame or without the page's
// token, and paths that lead out of the monitored folders through links, ".." or a NUL. Each is
// refused with a text, and the program answers the next call as before.
TEST_F(WindowTest, HostilePageCallsAreRefusedAndTheProgramKeepsAnswering) {
  const auto docs = root_ / "docs";
  const auto outside = root_ / "outside";
  write_file(docs / "a.png", "png");
  write_file(outside / "secret.txt", "secret");
  std::filesystem::create_symlink(outside / "secret.txt", docs / "x.png");
  std::filesystem::create_symlink("/proc/self/environ", docs / "environ.png");
  std::filesystem::create_directory_symlink("../outside", docs / "linkdir");
  write_file(data() / "settings.json", json{{"monitoredFolders", {docs.string()}}}.dump());

  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  const std::string token = app->request({{"op", "state"}}, budget.left(90s)).value("bridge_token", "");
  ASSERT_FALSE(token.empty());
  // A raw message as the page's own bridge would post it (the token included) or as another
  // frame would (without it).
  auto raw = [](const std::string& message) {
    return "window.webkit.messageHandlers.marrowfind.postMessage(" + message +
           ").then((t) => { const r = JSON.parse(t); if (r.ok) return r.value; throw r.error; })";
  };
  auto own = [&](const std::string& fields) {
    return raw("JSON.stringify(Object.assign(" + fields + ", {token: " + json(token).dump() + "}))");
  };
  auto path = [](const std::filesystem::path& p) { return json(p.string()).dump(); };
  const std::string nul_parent = "JSON.stringify(" + path(docs) + " + '/..\\u0000')";
  const std::string arg_error = "invalid args `";

  struct Case {
    std::string call;
    std::string rejection;  // a text the rejection must hold
  };
  const std::vector<Case> cases = {
      // Wrong types for the shell commands.
      {"marrowfind.dialog.message('hi', {title: 5})", arg_error + "title` for command `dialog:message`"},
      {"marrowfind.dialog.message('hi', {kind: ['x']})", arg_error + "kind` for command `dialog:message`"},
      {"marrowfind.dialog.open({directory: 'yes'})", arg_error + "directory` for command `dialog:open`"},
      {"marrowfind.dialog.open({multiple: 1})", arg_error + "multiple` for command `dialog:open`"},
      {"marrowfind.dialog.open({title: {}})", arg_error + "title` for command `dialog:open`"},
      {"marrowfind.app.exit('0')", arg_error + "code` for command `app:exit`"},
      {"marrowfind.app.exit(-1)", arg_error + "code` for command `app:exit`"},
      {"marrowfind.app.exit(1.5)", arg_error + "code` for command `app:exit`"},
      {own("{kind: 'shell', name: 'tray:set_tooltip', args: {text: 5}}"),
       arg_error + "text` for command `tray:set_tooltip`"},
      {own("{kind: 'shell', name: 'tray:set_title', args: {text: null, x: 1}}"), "resolved"},
      {own("{kind: 'shell', name: 'tray:set_visible', args: {visible: 'no'}}"),
       arg_error + "visible` for command `tray:set_visible`"},
      {own("{kind: 'shell', name: 'window:set_fullscreen', args: {fullscreen: 'yes'}}"),
       arg_error + "fullscreen` for command `window:set_fullscreen`"},
      {own("{kind: 'shell', name: 'window:minimize', args: 5}"), "must be an object"},
      {own("{kind: 'shell', name: 'window:maximize'}"), "shell command not allowed: window:maximize"},
      // Malformed messages.
      {own("{kind: 5, name: 'get_settings'}"), "`kind` must be a string"},
      {own("{kind: 'other', name: 'get_settings'}"), "unknown kind `other`"},
      {own("{name: 5}"), "`name` must be a string"},
      {own("{name: 'get_settings', args: [1]}"), "must be an object"},
      {own("{name: 'get_settings', args: 'x'}"), "must be an object"},
      {raw("'not json'"), "not a JSON object"},
      {raw("'[1, 2]'"), "not a JSON object"},
      {raw("5"), "not a text"},
      // Messages that are not the page's own.
      {raw("JSON.stringify({kind: 'command', name: 'get_settings', args: {}})"), "application's page"},
      {raw("JSON.stringify({kind: 'command', name: 'get_settings', args: {}, token: 'guess'})"),
       "application's page"},
      {"(() => { const f = document.createElement('iframe'); document.body.appendChild(f); "
       "return f.contentWindow.webkit.messageHandlers.marrowfind.postMessage(JSON.stringify({kind: "
       "'command', name: 'get_settings', args: {}})).then((t) => { const r = JSON.parse(t); "
       "if (r.ok) return r.value; throw r.error; }); })()",
       "application's page"},
      // Paths that lead out of the monitored folder.
      {"marrowfind.invoke('read_file_as_data_url', {path: " + path(docs / "x.png") + "})",
       "Path not found: "},
      {"marrowfind.invoke('read_file_as_data_url', {path: " + path(docs / "environ.png") + "})",
       "Path not found: "},
      {"marrowfind.invoke('read_file_as_data_url', {path: " + path(docs / "linkdir" / "secret.txt") + "})",
       "Path not found: "},
      {"marrowfind.invoke('open_path_default', {path: " + path(docs / "linkdir") + "})", "Path not found: "},
      {"marrowfind.invoke('show_in_folder', {path: " + path(docs / "linkdir" / "secret.txt") + "})",
       "Path not found: "},
      {"marrowfind.invoke('open_path_default', {path: JSON.parse(" + nul_parent + ")})", "Path not found: "},
      {"marrowfind.invoke('show_in_folder', {path: JSON.parse(" + nul_parent + ")})", "Path not found: "},
      {"marrowfind.invoke('read_file_as_data_url', {path: 5})", arg_error + "path` for command"},
      {"marrowfind.invoke('validate_folders', {folders: ['docs']})", "Folder path must be absolute: docs"},
      {"marrowfind.invoke('set_monitored_folders', {folders: ['']})", "Folder path is empty"},
  };
  for (const auto& c : cases) {
    const json answer = app->eval(
        "try { await " + c.call + "; return 'resolved'; } catch (e) { return String(e); }", budget.left(90s));
    ASSERT_TRUE(answer.is_string()) << c.call << " " << answer.dump();
    EXPECT_NE(answer.get<std::string>().find(c.rejection), std::string::npos) << c.call << " -> " << answer;
    ASSERT_FALSE(app->exited()) << c.call;
    EXPECT_EQ(app->eval("return await window.marrowfind.app.version()", budget.left(90s)), "0.1.0-beta.1")
        << c.call;
  }
  // The refused secret never reached the page, and the settings are as they were.
  EXPECT_EQ(app->eval("return await window.marrowfind.invoke('get_settings')",
                      budget.left(90s))["monitoredFolders"],
            json::array({docs.string()}));
}

// The bridge's limit on the text of one page message.
constexpr std::size_t kMessageLimit = 4u << 20;

// Messages too large or too deeply nested for the bridge, and texts too long for the toolkit, as
// a hostile page script would send them: each is refused at once (or, for a text the toolkit is
// given, cut), and the window answers its next call as before. A message of the limit's length is
// taken, one byte more is refused. Lists of folders longer than any user keeps are refused without
// being looked at.
TEST_F(WindowTest, OversizedAndDeepCallsAreRefusedAndTheWindowAnswersAtOnce) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  const std::string token = app->state().value("bridge_token", "");
  ASSERT_FALSE(token.empty());
  // A raw message as the page's own bridge would post it, its text built in the page.
  auto own_text = [&](const std::string& text_expression) {
    return "window.webkit.messageHandlers.marrowfind.postMessage(" + text_expression +
           ").then((t) => { const r = JSON.parse(t); if (r.ok) return r.value; throw r.error; })";
  };
  // The page's own message `message` (the token added) of exactly `bytes` bytes: the text "@FILL@"
  // in one of its strings becomes as many letters as that takes.
  auto exactly = [&](json message, std::size_t bytes) {
    message["token"] = token;
    const std::string text = message.dump();
    const std::size_t at = text.find("@FILL@");
    const std::size_t fill = bytes - (text.size() - 6);
    return own_text(json(text.substr(0, at)).dump() + " + 'x'.repeat(" + std::to_string(fill) + ") + " +
                    json(text.substr(at + 6)).dump());
  };
  const json title = {{"kind", "shell"}, {"name", "tray:set_title"}, {"args", {{"text", "@FILL@"}}}};
  const json query = {{"kind", "command"}, {"name", "search_embeddings"}, {"args", {{"query", "@FILL@"}}}};
  const json name = {{"kind", "command"}, {"name", "@FILL@"}, {"args", json::object()}};
  const json path = {{"kind", "command"}, {"name", "read_file_as_data_url"}, {"args", {{"path", "/@FILL@"}}}};
  // A value nested 100,000 deep, put into the message's text in place of a plain one.
  const std::string deep =
      "JSON.stringify({kind: 'command', name: 'set_analysis_levels', token: " + json(token).dump() +
      ", args: {analysisDetailLevels: 0}}).replace('\"analysisDetailLevels\":0', "
      "'\"analysisDetailLevels\":' + '['.repeat(100000) + ']'.repeat(100000))";
  const std::string too_large = "message refused: longer than 4 MiB";
  const std::string too_many = "Too many folders: 10000 (at most 1000)";
  const std::string folders = "Array.from({length: 10000}, (_, i) => '/no/such/folder-' + i)";

  struct Case {
    std::string call;
    std::string answer;  // a text the rejection must hold, or "resolved"
  };
  const std::vector<Case> cases = {
      {own_text(deep), "malformed message: " + mf::json_read::too_deep_text(mf::json_read::kMaxJsonDepth)},
      {exactly(title, kMessageLimit + 1), too_large},
      {exactly(title, kMessageLimit), "resolved"},  // at the limit: taken, and cut for the tray
      {"marrowfind.tray.setTooltip('\u00e9'.repeat(1e6))", "resolved"},
      {exactly(query, kMessageLimit + 1), too_large},
      {exactly(name, kMessageLimit + 1), too_large},
      {exactly(path, kMessageLimit + 1), too_large},
      {"marrowfind.invoke('validate_folders', {folders: " + folders + "})", too_many},
      {"marrowfind.invoke('set_monitored_folders', {folders: " + folders + "})", too_many},
      {"marrowfind.invoke('validate_folders', {folders: " + folders + ".slice(0, 1000)})",
       "Folder not found: /no/such/folder-0"},
  };
  for (const auto& c : cases) {
    const json answer =
        app->eval("try { await " + c.call + "; return 'resolved'; } catch (e) { return String(e); }",
                  budget.left(180s));
    const std::string shown = c.call.substr(0, 200) + " -> " + answer.dump().substr(0, 200);
    EXPECT_TRUE(answer.is_string() && answer.get<std::string>().find(c.answer) != std::string::npos) << shown;
    EXPECT_FALSE(app->exited()) << shown;
    if (app->exited()) {  // the next cases get a program of their own
      app = start();
      ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
      continue;
    }
    EXPECT_EQ(app->eval("return await window.marrowfind.app.version()", budget.left(90s)), "0.1.0-beta.1")
        << shown;
  }
  // Nothing refused was stored.
  const json settings = app->eval("return await window.marrowfind.invoke('get_settings')", budget.left(90s));
  EXPECT_EQ(settings["monitoredFolders"], json::array()) << settings.dump().substr(0, 200);
  EXPECT_TRUE(settings["analysisDetailLevels"].is_null() || settings["analysisDetailLevels"].is_object())
      << settings.dump().substr(0, 200);
}

// A message of a hundred megabytes, far beyond the bridge's limit, does not hold the window while
// it is refused: the window answers its next call as before. The page builds and sends the text,
// which takes long on a busy machine.
TEST_F(WindowTest, AHundredMegabyteMessageIsRefusedAndTheWindowKeepsAnswering) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  const json answer = app->eval(
      "try { await marrowfind.invoke('search_embeddings', {query: 'q'.repeat(100e6)}); return 'resolved'; } "
      "catch (e) { return String(e); }",
      budget.left());
  EXPECT_TRUE(answer.is_string() &&
              answer.get<std::string>().find("message refused: longer than 4 MiB") != std::string::npos)
      << answer.dump().substr(0, 200);
  ASSERT_FALSE(app->exited());
  EXPECT_EQ(app->eval("return await window.marrowfind.app.version()", budget.left(90s)), "0.1.0-beta.1");
}

// Texts for message boxes far longer than any box shows: one sent through the bridge (under its
// size limit) and the page's alert(), which comes to the shell as the web view's script dialog and
// so meets no size limit. Both boxes open with their texts cut, and the program keeps running.
TEST_F(WindowTest, MessageBoxTextsAreCutToWhatTheToolkitTakes) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  // The lengths in characters of the texts and titles of the message boxes shown, once there are
  // `count` of them (or the time is up).
  const auto characters = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  const auto dialogs_shown = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + budget.left(360s);
    json dialogs = json::array();
    while (std::chrono::steady_clock::now() < deadline && !app->exited()) {
      dialogs = json::array();
      for (const json& window :
           app->request({{"op", "windows"}}, budget.left(90s)).value("value", json::array())) {
        if (!window.contains("message") || !window.value("visible", false)) continue;
        dialogs.push_back({{"text_chars", characters(window["message"].get<std::string>())},
                           {"title_chars", characters(window.value("title", ""))}});
      }
      if (dialogs.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return dialogs;
  };
  app->eval("window.marrowfind.dialog.message('m'.repeat(15e5), {title: 't'.repeat(15e5)}); return null",
            budget.left(90s));
  json dialogs = dialogs_shown(1);
  ASSERT_EQ(dialogs.size(), 1u) << dialogs.dump();
  EXPECT_EQ(dialogs[0].value("text_chars", 0), 16384) << dialogs.dump();
  EXPECT_EQ(dialogs[0].value("title_chars", 0), 1024) << dialogs.dump();

  // Longer than the bridge would take, which does not stand in its way.
  app->eval("setTimeout(() => alert('a'.repeat(" + std::to_string(kMessageLimit + 1) + ")), 0); return null",
            budget.left(90s));
  dialogs = dialogs_shown(2);
  ASSERT_EQ(dialogs.size(), 2u) << dialogs.dump();
  for (const json& dialog : dialogs) EXPECT_EQ(dialog.value("text_chars", 0), 16384) << dialogs.dump();
  EXPECT_FALSE(app->exited());
}

// A folder on the way to a shown file trades places with a link to an outside folder, over and
// over, while the page reads the file as a data URL and loads it through the asset scheme: the
// file outside is never given out, whatever moment a swap meets.
TEST_F(WindowTest, ReadsAndAssetLoadsNeverLeaveTheFolderWhileItIsSwappedForALink) {
  const auto folder = root_ / "C";
  const auto outside = root_ / "OUT";
  const auto sub = folder / "sub";
  const auto link = folder / "sub.link";
  write_file(sub / "img.png", kOnePixelPng);
  write_file(outside / "img.png", kTwoPixelPng);
  std::filesystem::create_directory_symlink(outside, link);
  write_file(data() / "settings.json", json{{"monitoredFolders", {folder.string()}}}.dump());
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));

  mf::test::PlaceSwapper swapper(sub, link);
  const json counts =
      app->eval(R"(
    const [path, insideUrl, outsideUrl] = [)" +
                    json((sub / "img.png").string()).dump() + ", " +
                    json("data:image/png;base64," + mf::commands::base64_encode(kOnePixelPng)).dump() + ", " +
                    json("data:image/png;base64," + mf::commands::base64_encode(kTwoPixelPng)).dump() +
                    R"(];
    const counts = {inside: 0, outside: 0, refused: 0, shownInside: 0, shownOutside: 0, notShown: 0};
    // As many rounds as a busy machine allows in its time, and never fewer than a hundred.
    const enough = (i, count, seconds, start) =>
      i >= count || (i >= 100 && performance.now() - start > seconds * 1000);
    for (let i = 0, start = performance.now(); !enough(i, 4000, 60, start); i++) {
      try {
        const url = await window.marrowfind.invoke('read_file_as_data_url', {path});
        if (url === insideUrl) counts.inside++;
        else if (url === outsideUrl) counts.outside++;
      } catch (e) { counts.refused++; }
    }
    for (let i = 0, start = performance.now(); !enough(i, 1500, 60, start); i++) {
      const width = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = window.marrowfind.assetUrl(path) + '?' + i;
      });
      if (width === 1) counts.shownInside++;
      else if (width === 2) counts.shownOutside++;
      else counts.notShown++;
    }
    return counts;
  )",
                budget.left());
  swapper.stop();
  ASSERT_FALSE(swapper.failed());
  ASSERT_TRUE(counts.is_object()) << counts.dump();
  EXPECT_GT(swapper.swaps(), 0);
  EXPECT_EQ(counts.value("outside", -1), 0) << counts.dump();
  EXPECT_EQ(counts.value("shownOutside", -1), 0) << counts.dump();
  // The file itself stays readable while its folder is in place.
  EXPECT_GT(counts.value("inside", 0), 0) << counts.dump();
  EXPECT_GT(counts.value("shownInside", 0), 0) << counts.dump();
  EXPECT_EQ(app->eval("return await window.marrowfind.app.version()", budget.left(90s)), "0.1.0-beta.1");
}

TEST_F(WindowTest, PageIsNeverLeftAndOpensNoWindowsOrFrames) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_page());
  app->eval(
      "window.stay = 'here'; window.open('https://example.invalid/'); "
      "const f = document.createElement('iframe'); f.src = 'marrowfind://app/index.html'; "
      "document.body.appendChild(f); location.href = 'https://example.invalid/'; return null");
  // The navigation away has been decided on once its refusal is logged.
  EXPECT_TRUE(log_shows("[shell] navigation refused: https://example.invalid/")) << log_text();
  EXPECT_EQ(app->eval("return window.stay"), "here");
  EXPECT_EQ(app->eval("return location.href"), "marrowfind://app/index.html");
  EXPECT_EQ(
      app->eval("const f = document.querySelector('iframe'); try { return f.contentWindow.marrowfind === "
                "undefined && (f.contentDocument === null || f.contentDocument.body === null || "
                "f.contentDocument.body.innerHTML === ''); } catch (e) { return true; }"),
      true);
}

TEST_F(WindowTest, CloseHidesSecondStartShowsAndQuitEndsWithZero) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  // A window's visibility follows its close and show requests through the main loop.
  const auto wait_visible = [&](bool visible) {
    const auto deadline = std::chrono::steady_clock::now() + budget.left(180s);
    while (app->state().value("visible", !visible) != visible && !app->exited() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return app->state().value("visible", !visible) == visible;
  };
  app->request({{"op", "close"}});
  EXPECT_TRUE(wait_visible(false));
  EXPECT_FALSE(app->exited());

  // A second start, with arguments it ignores, shows the first one's window and ends.
  auto second = start({}, {"--some-flag", "file.txt"});
  const auto second_status = second->wait_exit(budget.left(180s));
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 0);
  EXPECT_TRUE(wait_visible(true));

  // Show from the tray keeps it shown; Quit closes for real and ends the program with 0.
  app->request({{"op", "tray"}, {"entry", "tray_show"}});
  EXPECT_EQ(app->state().value("visible", false), true);
  app->request({{"op", "tray"}, {"entry", "unknown_entry"}});
  EXPECT_FALSE(app->exited());
  app->request({{"op", "tray"}, {"entry", "tray_quit"}});
  const auto status = app->wait_exit(budget.left(180s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(status->signal, 0);
  // Neither the second start nor Quit leaves a toolkit warning of ours behind. The web engine's own
  // processes write to the program's standard error too, each line under its process name; no code
  // of ours runs in them, and what they report on a loaded machine (a bus connection closed under
  // them, a null object) is the engine's.
  app.reset();
  second.reset();
  for (const char* name : {"stderr-1.txt", "stderr-2.txt"}) {
    std::istringstream err(read_file(root_ / name));
    for (std::string line; std::getline(err, line);) {
      if (line.find("CRITICAL") == std::string::npos) continue;
      EXPECT_TRUE(line.starts_with("(WebKitWebProcess:") || line.starts_with("(WebKitNetworkProcess:"))
          << name << ": " << line;
    }
  }
}

TEST_F(WindowTest, MissingModelsReachThePageThatAsks) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_page());
  const json status = app->eval("return await window.marrowfind.invoke('check_models_status')");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status["embedding"].value("exists", true), false) << status.dump();
  EXPECT_TRUE(log_shows("[unified-server] Not starting server until all required models are available"))
      << log_text();
  // While the terms (and then the set-up) wait for the user, the spinners under them stand still:
  // each turn behind the blurred backdrop costs the web engine whole frames.
  const json spinners = app->eval_until(R"(
    if (!document.getElementById('eula-accept-overlay') && !document.getElementById('model-download-modal'))
      return null;
    return [...document.querySelectorAll('.app .spinner')].filter((s) => !s.closest('[hidden]'))
        .map((s) => s.id + ' ' + getComputedStyle(s).animationPlayState);
  )",
                                        60s);
  ASSERT_TRUE(spinners.is_array()) << spinners.dump();
  EXPECT_FALSE(spinners.empty());
  for (const auto& spinner : spinners)
    EXPECT_TRUE(spinner.get<std::string>().ends_with(" paused")) << spinner;
}

TEST_F(WindowTest, AFailedServiceStartIsShownAsAnErrorEvent) {
  // Development mode with a service program that does not exist: every start fails. A monitored
  // folder makes the page show the search box.
  std::filesystem::create_directories(root_ / "docs");
  write_file(data() / "settings.json", json{{"monitoredFolders", {(root_ / "docs").string()}}}.dump());
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start({"MARROWFIND_DEV=1", "MARROWFIND_DEV_CORVANE=" + (root_ / "no-such-service").string()});
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  // The page has its status (the models are missing): it listens, and no answer of its own start
  // comes after the failure below.
  ASSERT_EQ(
      app->eval_until("return document.getElementById('statusBarLabel').textContent === 'Loading model…'",
                      budget.left(180s)),
      true);
  const json outcome = app->eval(R"(
    const events = [];
    await window.marrowfind.listen('server:status', (e) => events.push(e.payload));
    let rejection = null;
    try { await window.marrowfind.invoke('initialize_backend'); } catch (e) { rejection = String(e); }
    // The event comes through the main loop, a while after the rejection on a busy machine.
    for (let i = 0; i < 600 && events.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    return {rejection, events};
  )",
                                 budget.left(270s));
  ASSERT_TRUE(outcome.is_object()) << outcome.dump();
  EXPECT_TRUE(outcome["rejection"].is_string()) << outcome.dump();
  ASSERT_FALSE(outcome["events"].empty()) << outcome.dump();
  EXPECT_EQ(outcome["events"][0].value("state", ""), "error") << outcome.dump();
  EXPECT_EQ(outcome["events"][0].value("reason", ""), outcome["rejection"]) << outcome.dump();

  // The status bar gives the reason in words and Find says why it is disabled.
  const std::string reason = outcome["events"][0].value("reason", "");
  const json shown = app->eval_until(R"(
    const label = document.getElementById('statusBarLabel').textContent;
    const find = document.getElementById('findBtn');
    return label.includes('Search unavailable: ') ? {label, title: find.title, disabled: find.disabled,
        text: document.getElementById('findBtnLabel').textContent,
        spinner: document.getElementById('statusBarSpinner').hidden} : null;
  )",
                                     budget.left(180s));
  ASSERT_TRUE(shown.is_object()) << shown.dump() << "; bar: " << app->eval(R"(
    return {label: document.getElementById('statusBarLabel').textContent,
            bar: document.getElementById('statusBar').className,
            find: document.getElementById('findBtnLabel').textContent};
  )") << "; events " << outcome.dump();
  EXPECT_EQ(shown.value("label", ""), "Search unavailable: " + reason) << shown.dump();
  EXPECT_EQ(shown.value("title", ""), "Search is unavailable: " + reason) << shown.dump();
  EXPECT_EQ(shown.value("disabled", false), true) << shown.dump();
  EXPECT_EQ(shown.value("text", ""), "Unavailable") << shown.dump();
  EXPECT_EQ(shown.value("spinner", false), true) << shown.dump();
  const auto shot = std::filesystem::path(MF_BIN_DIR).parent_path() / "test-artifacts" / "service-error.png";
  std::filesystem::create_directories(shot.parent_path());
  EXPECT_EQ(app->request({{"op", "screenshot"}, {"path", shot.string()}}).value("value", ""), shot.string());

  // When the service comes back the reason goes and Find is enabled again.
  app->eval("await window.marrowfind.emit('server:status', {state: 'idle'}); return null");
  const json recovered = app->eval_until(R"(
    const find = document.getElementById('findBtn');
    const label = document.getElementById('statusBarLabel').textContent;
    return !find.disabled && !label.includes('unavailable') ? {title: find.title,
        text: document.getElementById('findBtnLabel').textContent} : null;
  )",
                                         budget.left(180s));
  ASSERT_TRUE(recovered.is_object()) << recovered.dump();
  EXPECT_EQ(recovered.value("title", "x"), "");
  EXPECT_EQ(recovered.value("text", ""), "Find");
}

// A progress payload or a service status equal to the one before changes nothing on the page: no
// element of the status bar or of the Find button is touched, so it costs no style, layout or
// paint. One that differs still shows.
TEST_F(WindowTest, AnEventThatChangesNothingTouchesNothingOnThePage) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  // The page listens once its start is done: a payload then shows on the bar.
  const json listening = app->eval_until(R"(
    await window.marrowfind.emit('indexing:progress', {total: 10, queued: 3, in_flight: 1,
        in_flight_files: ['/a/b.txt'], done: 3, failed: 1, skipped: 1, waiting: 0, paused: null});
    return document.getElementById('statusBarLabel').textContent === 'Indexing: 5/10 · b.txt';
  )",
                                         budget.left(180s));
  ASSERT_EQ(listening, true);
  const json touched = app->eval(R"(
    const watched = [document.getElementById('statusBar'), document.getElementById('findBtn')];
    // The elements touched while `event` with `payload` is handled.
    const touches = async (event, payload) => {
      let count = 0;
      const observer = new MutationObserver((records) => { count += records.length; });
      for (const node of watched) {
        observer.observe(node, {subtree: true, childList: true, attributes: true, characterData: true});
      }
      await window.marrowfind.emit(event, payload);
      count += observer.takeRecords().length;
      observer.disconnect();
      return count;
    };
    const progress = (fields) => Object.assign({total: 0, queued: 0, in_flight: 0, in_flight_files: [],
        done: 0, failed: 0, skipped: 0, waiting: 0, paused: null}, fields);
    const active = progress({total: 10, queued: 3, in_flight: 1, in_flight_files: ['/a/b.txt'], done: 3,
        failed: 1, skipped: 1});
    const later = progress({total: 10, queued: 2, in_flight: 1, in_flight_files: ['/a/c.txt'], done: 4,
        failed: 1, skipped: 1});
    const paused = progress({waiting: 4, paused: 'disk_full'});
    const out = {};
    // Delivered once more first: a status of the page's own start may have come since.
    await window.marrowfind.emit('indexing:progress', active);
    out.sameActive = await touches('indexing:progress', active);
    out.changedActive = await touches('indexing:progress', later);
    out.sameAgain = await touches('indexing:progress', later);
    out.changedPaused = await touches('indexing:progress', paused);
    out.samePaused = await touches('indexing:progress', paused);
    out.idle = await touches('indexing:progress', progress({}));
    out.sameIdle = await touches('indexing:progress', progress({}));
    out.changedStatus = await touches('server:status', {state: 'searching', query: 'q'});
    out.sameStatus = await touches('server:status', {state: 'searching', query: 'q'});
    return out;
  )",
                                 budget.left(180s));
  ASSERT_TRUE(touched.is_object()) << touched.dump();
  for (const char* same : {"sameActive", "sameAgain", "samePaused", "sameIdle", "sameStatus"}) {
    EXPECT_EQ(touched.value(same, -1), 0) << same << ": " << touched.dump();
  }
  for (const char* changed : {"changedActive", "changedPaused", "changedStatus"}) {
    EXPECT_GT(touched.value(changed, 0), 0) << changed << ": " << touched.dump();
  }
}

// The caret blinks only while the window is in use: once the shown, focused window has been left
// alone for the desktop's blink time-out it rests, and the search field keeps its focus, text and
// selection. Hidden, nothing rests; shown again, it rests again. Where the desktop does not blink,
// the caret rests from the start. The window has a display of its own, so that it holds the focus.
TEST_F(WindowTest, TheCaretRestsWhenTheWindowIsLeftAloneAndTheFieldKeepsItsSelection) {
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  mf::test::PrivateDisplay display;
  // The models installed, the terms accepted and a folder monitored: the search field is shown and
  // no overlay takes its focus.
  install_standin_models(data());
  std::filesystem::create_directories(root_ / "docs");
  write_file(data() / "settings.json", json{{"monitoredFolders", {(root_ / "docs").string()}},
                                            {"eulaAcceptedVersion", "1.0"},
                                            {"eulaAcceptedAt", "2024-01-01T00:00:00+00:00"}}
                                           .dump());
  const auto gtk_settings = root_ / "home/config/gtk-3.0/settings.ini";
  // Waits until the caret rests in the shown, active window.
  const auto rests = [&](AppWindow& app) {
    const auto deadline = std::chrono::steady_clock::now() + budget.left(180s);
    while (std::chrono::steady_clock::now() < deadline) {
      const json state = app.state();
      if (state.value("caret_resting", false) && state.value("active", false)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const std::string field = R"(
    const input = document.getElementById('queryInput');
    return {focused: document.activeElement === input, value: input.value, start: input.selectionStart,
            end: input.selectionEnd};
  )";
  const json kept = {{"focused", true}, {"value", "budget report"}, {"start", 2}, {"end", 6}};
  {
    write_file(gtk_settings, "[Settings]\ngtk-cursor-blink-timeout=1\n");
    auto app = start({display.env()});
    ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
    const json shown = app->eval_until(R"(
      const input = document.getElementById('queryInput');
      if (input.offsetParent === null) return null;
      input.focus();
      input.value = 'budget report';
      input.setSelectionRange(2, 6);
      return true;
    )",
                                       budget.left(180s));
    ASSERT_EQ(shown, true);
    ASSERT_TRUE(rests(*app)) << app->state().dump();
    EXPECT_EQ(app->eval(field, budget.left(90s)), kept);

    app->request({{"op", "close"}}, budget.left(90s));
    const json hidden = app->eval_until(R"(return document.visibilityState === 'hidden')", budget.left(180s));
    EXPECT_EQ(hidden, true);
    EXPECT_EQ(app->state().value("caret_resting", true), false) << app->state().dump();
    app->request({{"op", "tray"}, {"entry", "tray_show"}}, budget.left(90s));
    ASSERT_TRUE(rests(*app)) << app->state().dump();
    EXPECT_EQ(app->eval(field, budget.left(90s)), kept);
    app->request({{"op", "tray"}, {"entry", "tray_quit"}}, budget.left(90s));
    ASSERT_TRUE(app->wait_exit(budget.left(180s)).has_value());
  }
  write_file(gtk_settings, "[Settings]\ngtk-cursor-blink=false\n");
  auto app = start({display.env()});
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  EXPECT_EQ(app->state().value("caret_resting", false), true);
}

TEST_F(WindowTest, AssetSchemeServesOnlyImagesOfMonitoredFolders) {
  const auto folder = root_ / "pictures";
  const auto outside = root_ / "elsewhere";
  const std::string& png = kOnePixelPng;
  write_file(folder / "a.png", png);
  write_file(folder / "notes.txt", "text");
  write_file(outside / "b.png", png);
  std::filesystem::create_symlink(outside / "b.png", folder / "link.png");
  write_file(data() / "settings.json", json{{"monitoredFolders", {folder.string()}}}.dump());

  auto app = start();
  ASSERT_TRUE(app->wait_for_page());
  auto loads = [&](const std::filesystem::path& path) {
    return app->eval(
        "return await new Promise((resolve) => { const img = new Image(); "
        "img.onload = () => resolve(true); img.onerror = () => resolve(false); "
        "img.src = window.marrowfind.assetUrl(" +
        json(path.string()).dump() + "); })");
  };
  EXPECT_EQ(loads(folder / "a.png"), true);
  EXPECT_EQ(loads(folder / "notes.txt"), false);
  EXPECT_EQ(loads(outside / "b.png"), false);
  EXPECT_EQ(loads(folder / "link.png"), false);
  EXPECT_EQ(loads(folder / ".." / "elsewhere" / "b.png"), false);
  std::filesystem::create_symlink("/proc/self/environ", folder / "environ.png");
  std::filesystem::create_directory_symlink(outside, folder / "linkdir");
  std::filesystem::create_symlink(folder / "a.png", folder / "alias.png");
  EXPECT_EQ(loads(folder / "environ.png"), false);
  EXPECT_EQ(loads(folder / "linkdir" / "b.png"), false);
  EXPECT_EQ(loads(folder.string() + std::string("/a.png\0.txt", 11)), false);
  EXPECT_EQ(loads(folder / "alias.png"), true);  // a link that stays inside
}

TEST_F(WindowTest, AFolderOfTheSettingsIsIndexedAtStartAndItsFileFound) {
  const auto folder = root_ / "documents";
  write_file(folder / "cake.txt", "chocolate cake recipe with butter and sugar");
  write_file(folder / "report.txt", "quarterly revenue report for the board");
  write_file(folder / "hiking.txt", "hiking trail along the mountain river");
  write_file(data() / "settings.json", json{{"monitoredFolders", {folder.string()}}}.dump());
  install_standin_models(data());

  auto app = start();
  ASSERT_TRUE(app->wait_for_page());
  const json found = app->eval_until(R"(
    try {
      const results = await window.marrowfind.invoke('search_embeddings',
          {query: 'recipe for a chocolate cake', topK: 20, fileFilter: 'documents'});
      const list = Array.isArray(results) ? results : (results && results.results) || [];
      return list.length >= 3 ? list.map((r) => r.fullPath || r.path) : null;
    } catch (e) { return null; }
  )",
                                     120s);
  ASSERT_TRUE(found.is_array()) << found.dump() << "\n" << log_text();
  EXPECT_EQ(found[0], (folder / "cake.txt").string()) << found.dump();
}

// The service's reply for one file comes long after its `idle` line for it (the stand-in in front of
// the real service holds it until the test lets it go), while the other files go through. The page
// is loaded again while the reply is held, so that it starts with a service that went idle before
// it listened. While the file waits, the bar names it and Find can search; once the reply is
// recorded the bar is idle, Find enabled, and a search through the page finds every file. On a busy
// machine the page may come up after the program's time limit for the held request has passed: the
// file then counts as failed while it still waits for its late reply ("5/5", the time-out in the
// log), and the late reply is recorded all the same.
TEST_F(WindowTest, AReplyLongAfterItsIdleLineLeavesThePageIdleAndFindEnabled) {
  const auto folder = root_ / "documents";
  for (int i = 0; i < 5; ++i) {
    write_file(folder / fmt::format("ledger-{:02d}.txt", i),
               fmt::format("invoice payment ledger number {} for the bank account", i));
  }
  write_file(data() / "settings.json",
             json{{"monitoredFolders", {folder.string()}}, {"eulaAcceptedVersion", "1.0"}}.dump());
  install_standin_models(data());
  const auto held_log = root_ / "held.log";
  const auto release = root_ / "release";
  const TimeBudget budget(1080s);  // well inside the test's time-out of 1200 s
  auto app = start({"MARROWFIND_DEV=1", std::string("MARROWFIND_DEV_CORVANE=") + MF_FAKE_SERVICE,
                    "FAKE_SERVICE_MODE=hold", std::string("FAKE_SERVICE_TARGET=") + MF_CORVANE,
                    "FAKE_SERVICE_HOLD_NTH=1", "FAKE_SERVICE_RELEASE=" + release.string(),
                    "FAKE_SERVICE_LOG=" + held_log.string()});
  ASSERT_TRUE(app->wait_for_page(budget.left(kPageStart)));
  const auto shows = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + budget.left(360s);
    while (read_file(held_log).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  // The service has answered the held request: its `idle` line went on before the reply.
  ASSERT_TRUE(shows("holding ")) << read_file(held_log) << log_text();
  const std::string held = read_file(held_log);
  const auto path_at = held.find(folder.string());
  ASSERT_NE(path_at, std::string::npos) << held;
  const std::string held_name =
      std::filesystem::path(held.substr(path_at, held.find('\n', path_at) - path_at)).filename().string();
  const std::string waiting_label = "Indexing: 4/5 · " + held_name;
  const std::string late_label = "Indexing: 5/5 · " + held_name;
  const std::string timed_out =
      "error processing " + (folder / held_name).string() + ": server error: server timeout";
  const std::string status_now = R"(
    const find = document.getElementById('findBtn');
    const status = {find: document.getElementById('findBtnLabel').textContent, disabled: find.disabled,
        bar: document.getElementById('statusBarLabel').textContent,
        spinner: !document.getElementById('statusBarSpinner').hidden};
  )";
  // The bar while the held file waits: before its time limit, or after it with the time-out logged.
  const auto waiting_bar = [&](const json& bar) {
    if (bar == waiting_label) return true;
    return bar == late_label && log_shows(timed_out, budget.left(60s));
  };
  const std::string bar_waits =
      "const bar = document.getElementById('statusBarLabel').textContent; "
      "return bar === '" +
      waiting_label + "' || bar === '" + late_label + "' ? bar : null";
  // The other four are recorded; the page starts anew.
  const json before = app->eval_until(bar_waits, budget.left(360s));
  ASSERT_TRUE(waiting_bar(before)) << before.dump() << read_file(held_log) << log_text();
  app->eval("window.__before = true; setTimeout(() => location.reload(), 0); return null");
  ASSERT_EQ(app->eval_until("return !window.__before && document.readyState === 'complete' && "
                            "!!window.marrowfind",
                            budget.left(270s)),
            true);
  const json waiting =
      app->eval_until(status_now + "return (status.bar === '" + waiting_label + "' || status.bar === '" +
                          late_label + "') && status.find === 'Find' ? status : null",
                      budget.left(180s));
  ASSERT_TRUE(waiting.is_object()) << app->eval(status_now + "return status;").dump();
  EXPECT_TRUE(waiting_bar(waiting["bar"])) << waiting.dump() << log_text();
  EXPECT_EQ(waiting,
            json({{"find", "Find"}, {"disabled", false}, {"bar", waiting["bar"]}, {"spinner", true}}));

  // The reply goes on and is recorded: nothing is in flight.
  write_file(release, "");
  ASSERT_TRUE(shows("released ")) << read_file(held_log);
  const json idle = app->eval_until(
      status_now + "return status.bar === '' && !status.spinner && status.find === 'Find' ? status : null",
      budget.left(180s));
  ASSERT_TRUE(idle.is_object()) << app->eval(status_now + "return status;").dump() << log_text();
  EXPECT_EQ(idle.value("disabled", true), false) << idle.dump();
  const auto shots = std::filesystem::path(MF_BIN_DIR).parent_path() / "test-artifacts";
  std::filesystem::create_directories(shots);
  app->request({{"op", "screenshot"}, {"path", (shots / "late-reply-idle.png").string()}});

  // A search through the page finds every file.
  const json found = app->eval_until(R"(
    if (!window.__searched) {
      window.__searched = true;
      document.getElementById('filter-documents').checked = true;
      document.getElementById('queryInput').value = 'invoice payment ledger';
      document.getElementById('findBtn').click();
    }
    const panel = document.getElementById('resultsPanel');
    const paths = [...document.querySelectorAll('#resultsGrid .result-path')].map((e) => e.textContent);
    return paths.length >= 5 && !panel.hidden && !panel.classList.contains('revealing') ? paths.sort() : null;
  )",
                                     budget.left(270s));
  ASSERT_TRUE(found.is_array()) << found.dump() << log_text();
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back((folder / fmt::format("ledger-{:02d}.txt", i)).string());
  EXPECT_EQ(found.get<std::vector<std::string>>(), expected);
  // The search is over and the service idle again.
  EXPECT_TRUE(
      app->eval_until(status_now + "return status.bar === '' && status.find === 'Find' ? status : null",
                      budget.left(180s))
          .is_object())
      << app->eval(status_now + "return status;").dump();
  app->request({{"op", "screenshot"}, {"path", (shots / "late-reply-results.png").string()}});
}

TEST_F(WindowTest, NoModelsAndNoArchivesEndWithStatusOneAndSayWhy) {
  std::filesystem::remove_all(resources() / "models");
  auto app = start();
  const auto status = app->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  app.reset();
  EXPECT_NE(read_file(root_ / "stderr-1.txt")
                .find("Marrowfind cannot start: the required models are not installed"),
            std::string::npos)
      << read_file(root_ / "stderr-1.txt");
  // The log was flushed before the exit.
  EXPECT_NE(log_text().find("[models] ERROR: Required models not found and no bundled archives available."),
            std::string::npos)
      << log_text();
}

TEST(ProgramStart, WithoutADisplayEndsWithASentence) {
  TempDir root;
  common::RunOptions options;
  options.max_output_bytes = 1 << 20;
  options.timeout = std::chrono::seconds(180);  // a start that fails at once; minutes on a busy machine
  options.extra_env = {"DISPLAY=", "WAYLAND_DISPLAY=", "MARROWFIND_DATA_DIR=" + root.path().string()};
  const auto result = common::run_process({kProgram.string()}, options);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.status.code, 1);
  EXPECT_NE(result.err.find("needs a graphical desktop"), std::string::npos) << result.err;
}

}  // namespace
