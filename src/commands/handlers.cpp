/*
 * Dispatches the page's commands by name through a fixed table. invoke_command finds the Command
 * entry, wraps the raw JSON in Arguments and calls the entry's prepare function. That function
 * takes every argument and the shared state up front and returns a Body closure holding its own
 * copies, so argument and state errors reject before any work starts. Main bodies run on the
 * calling thread and Task bodies are handed to spawn_task. Either way run_and_reply runs the body,
 * turns exceptions and unserialisable values into rejections, repairs non-UTF-8 rejection text and
 * calls the reply once.
 */
#include "commands/handlers.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/assembly.h"
#include "commands/arguments.h"
#include "commands/desktop_actions.h"
#include "commands/folder_commands.h"
#include "commands/info.h"
#include "commands/reply_value.h"
#include "commands/search.h"
#include "commands/task_runtime.h"
#include "common/utf8.h"
#include "core/model_manager.h"
#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "pipeline/status.h"
#include "utils/app_state.h"
#include "utils/settings.h"

namespace mf {
namespace {

using commands::Arguments;
using nlohmann::json;

// One invocation as a command's preparation sees it.
struct Invocation {
  // Points into the static command table, not into the caller's name, so it stays valid for the
  // whole call.
  std::string_view name;
  Arguments args;
  // References to invoke_command's parameters, valid only during preparation; a Body must capture
  // the values returned by take_app/take_state, never the Invocation itself.
  const AppHandlePtr& app;
  const AppStatePtr& state;
};

// The body of a command with its arguments taken: runs the command and gives its reply value.
using Body = std::function<Result<json>()>;

// Takes a command's arguments (and the shared state) in the listed order; the first that cannot be
// taken ends the invocation with its argument-error text.
using Prepare = Result<Body> (*)(const Invocation&);

// Main runs the body inline on the thread that called invoke_command; Task runs it through
// commands::spawn_task, so the reply arrives from another thread after invoke_command has
// returned.
enum class Runs { Main, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Prepare prepare;
};

// A null state rejects during preparation with the command's name, e.g. "state not registered for
// command `scan_directory`"; otherwise the pointer is returned by value for the Body to keep.
Result<AppStatePtr> take_state(const Invocation& call) {
  if (!call.state) return fail("state not registered for command `" + std::string(call.name) + "`");
  return call.state;
}

// Same rule as take_state for the application handle.
Result<AppHandlePtr> take_app(const Invocation& call) {
  if (!call.app) return fail("application handle missing for command `" + std::string(call.name) + "`");
  return call.app;
}

// JSON null, the reply of commands that have no result value.
Result<json> done() {
  return json();
}

// A load or save failure passes through as the rejection text; a success is converted with to_json
// and then plain_json.
Result<json> settings_reply(const Result<StoredSettings>& settings) {
  MF_TRY(settings);
  return commands::plain_json(to_json(*settings));
}

// A successful outcome with no value replies JSON null.
Result<json> void_reply(const Result<void>& outcome) {
  MF_TRY(outcome);
  return json();
}

// The folders the desktop actions may touch: the monitored folders of the settings.
std::vector<std::string> monitored_folders() {
  // Read from the settings file on each call rather than from the state, so the desktop actions
  // work without a registered state and see the most recently saved list.
  return load_settings().monitored_folders;
}

// The settings commands.
Result<Body> get_settings_command(const Invocation&) {
  // Settings are loaded when the body runs, not at preparation, so a Task queued earlier still
  // reads the latest file.
  return Body([] { return settings_reply(load_settings()); });
}

Result<Body> validate_folders_command(const Invocation& call) {
  // Fails with an argument error when the key is missing, is not an array, or holds a non-string
  // element.
  MF_TRY_ASSIGN(auto folders, call.args.texts("folders"));
  return Body([folders = std::move(folders)] {
    // Checked against the stored monitored folders as they are when the body runs.
    return void_reply(validate_folders(folders, load_settings().monitored_folders));
  });
}

Result<Body> set_analysis_levels_command(const Invocation& call) {
  // any does not fail; an absent key (for example the snake_case spelling) acts as null, which
  // clears the levels.
  json value = call.args.any("analysisDetailLevels");
  return Body([value = std::move(value)] { return settings_reply(set_analysis_levels(value)); });
}

Result<Body> accept_eula_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto version, call.args.text("version"));
  return Body([version = std::move(version)] { return void_reply(accept_eula(version)); });
}

Result<Body> get_eula_status_command(const Invocation&) {
  return Body([]() -> Result<json> { return commands::plain_json(to_json(get_eula_status())); });
}

// Folders and scans.
Result<Body> set_monitored_folders_command(const Invocation& call) {
  // State is taken before folders, so with no state the rejection is the state text even when
  // folders is also bad.
  MF_TRY_ASSIGN(auto state, take_state(call));
  MF_TRY_ASSIGN(auto folders, call.args.texts("folders"));
  return Body([state = std::move(state), folders = std::move(folders)] {
    return settings_reply(commands::set_monitored_folders(*state, folders));
  });
}

Result<Body> scan_directory_command(const Invocation& call) {
  // The reverse order from set_monitored_folders: a call with no dirPath and no state reports the
  // missing-argument text.
  MF_TRY_ASSIGN(auto dir_path, call.args.text("dirPath"));
  MF_TRY_ASSIGN(auto state, take_state(call));
  return Body([state = std::move(state), dir_path = std::move(dir_path)]() -> Result<json> {
    // A failed scan, such as an unregistered folder, becomes the rejection and no summary is sent.
    MF_TRY_ASSIGN(const ScanSummary summary, commands::scan_directory(*state, dir_path));
    return commands::plain_json(to_json(summary));
  });
}

Result<Body> scan_monitored_directories_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto state, take_state(call));
  return Body([state = std::move(state)]() -> Result<json> {
    json out = json::array();
    // Returns summaries directly, with no Result: per-folder problems sit in each summary's errors
    // list, so this command rejects only on missing state, exceptions or serialisation.
    for (const ScanSummary& summary : commands::scan_monitored_directories(*state)) {
      out.push_back(commands::plain_json(to_json(summary)));
    }
    return out;
  });
}

// Search.
Result<Body> search_embeddings_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto state, take_state(call));
  MF_TRY_ASSIGN(auto query, call.args.text("query"));
  // Absent or null gives no value; anything that is not an unsigned 32-bit integer is an argument
  // error.
  MF_TRY_ASSIGN(auto top_k, call.args.optional_u32("topK"));
  MF_TRY_ASSIGN(auto filter, call.args.optional_text("fileFilter"));
  return Body([state = std::move(state), query = std::move(query), top_k,
               filter = std::move(filter)]() -> Result<json> {
    // The string_view points into the captured filter string, which outlives this call.
    MF_TRY_ASSIGN(auto found,
                  search_embeddings(state->server, query, top_k,
                                    filter ? std::optional<std::string_view>(*filter) : std::nullopt));
    return json(std::move(found));
  });
}

// Models and the back end.
Result<Body> check_models_status_command(const Invocation&) {
  return Body([]() -> Result<json> {
    json out = json::object();
    // One entry per role returned by collect_model_statuses, keyed by the role name.
    for (const auto& [role, status] : collect_model_statuses())
      out[role] = commands::plain_json(commands::model_status_json(status));
    return out;
  });
}

Result<Body> get_models_info_command(const Invocation&) {
  return Body([]() -> Result<json> { return build_models_info(); });
}

Result<Body> extract_all_models_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto app, take_app(call));
  return Body([app = std::move(app)] {
    // The reply is null whatever happens to the extraction; nothing from extract_all_models
    // reaches the reply.
    extract_all_models(app);
    return done();
  });
}

Result<Body> initialize_backend_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto app, take_app(call));
  return Body([app = std::move(app)] { return void_reply(start_backend(app)); });
}

// Status readers.
Result<Body> get_server_status_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto state, take_state(call));
  return Body([state = std::move(state)]() -> Result<json> {
    // Unlike get_ocr_status, a missing pipeline status is a rejection here.
    if (!state->pipeline_status) return fail("pipeline status missing");
    return commands::plain_json(to_json(state->pipeline_status->compute_server_status()));
  });
}

Result<Body> get_ocr_status_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto state, take_state(call));
  return Body([state = std::move(state)]() -> Result<json> {
    // A missing pipeline status or status source answers false instead of rejecting.
    const auto& source = state->pipeline_status ? state->pipeline_status->status_source() : nullptr;
    return json(source != nullptr && source->is_ocr_available());
  });
}

// Information and desktop actions.
Result<Body> check_tesseract_command(const Invocation&) {
  return Body([]() -> Result<json> { return json(commands::check_tesseract()); });
}

Result<Body> get_build_info_command(const Invocation&) {
  return Body([]() -> Result<json> { return commands::plain_json(to_json(commands::build_info())); });
}

Result<Body> is_dev_mode_command(const Invocation&) {
  return Body([]() -> Result<json> { return json(is_dev_mode()); });
}

Result<Body> get_licenses_command(const Invocation&) {
  // Copied into a std::string so the reply is a JSON string.
  return Body([]() -> Result<json> { return json(std::string(commands::licence_notice())); });
}

Result<Body> open_url_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto url, call.args.text("url"));
  return Body([url = std::move(url)] { return void_reply(commands::open_url(url)); });
}

Result<Body> open_path_default_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto path, call.args.text("path"));
  return Body([path = std::move(path)] {
    // The path is checked against the monitored folders loaded at run time.
    return void_reply(commands::open_path_default(path, monitored_folders()));
  });
}

Result<Body> show_in_folder_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto path, call.args.text("path"));
  return Body(
      [path = std::move(path)] { return void_reply(commands::show_in_folder(path, monitored_folders())); });
}

Result<Body> read_file_as_data_url_command(const Invocation& call) {
  MF_TRY_ASSIGN(auto path, call.args.text("path"));
  return Body([path = std::move(path)]() -> Result<json> {
    MF_TRY_ASSIGN(std::string url, commands::read_file_as_data_url(path, monitored_folders()));
    return json(std::move(url));
  });
}

// The command table, fixed at build time.
constexpr std::array kCommands = {
    Command{"get_settings", Runs::Main, get_settings_command},
    Command{"validate_folders", Runs::Task, validate_folders_command},  // looks at the disk per folder
    Command{"set_analysis_levels", Runs::Main, set_analysis_levels_command},
    Command{"accept_eula", Runs::Main, accept_eula_command},
    Command{"get_eula_status", Runs::Main, get_eula_status_command},
    Command{"set_monitored_folders", Runs::Task, set_monitored_folders_command},
    Command{"scan_directory", Runs::Task, scan_directory_command},
    Command{"scan_monitored_directories", Runs::Task, scan_monitored_directories_command},
    Command{"search_embeddings", Runs::Task, search_embeddings_command},
    Command{"check_models_status", Runs::Main, check_models_status_command},
    Command{"get_models_info", Runs::Main, get_models_info_command},
    Command{"extract_all_models", Runs::Main, extract_all_models_command},
    Command{"initialize_backend", Runs::Main, initialize_backend_command},
    Command{"get_server_status", Runs::Main, get_server_status_command},
    Command{"get_ocr_status", Runs::Main, get_ocr_status_command},
    Command{"check_tesseract", Runs::Main, check_tesseract_command},
    Command{"get_build_info", Runs::Main, get_build_info_command},
    Command{"is_dev_mode", Runs::Main, is_dev_mode_command},
    Command{"get_licenses", Runs::Main, get_licenses_command},
    Command{"open_url", Runs::Main, open_url_command},
    Command{"open_path_default", Runs::Main, open_path_default_command},
    Command{"show_in_folder", Runs::Main, show_in_folder_command},
    Command{"read_file_as_data_url", Runs::Main, read_file_as_data_url_command},
};

// Linear, exact and case-sensitive match on the table names; "Get_Settings" or a trailing space
// finds nothing and yields nullptr.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// A rejection text as the page can receive it: bytes that are not UTF-8 (a file name) repaired.
Result<json> page_safe(Result<json> outcome) {
  // Only the rejection text is repaired; successful values pass unchanged.
  if (outcome) return outcome;
  return fail(common::repair_utf8(outcome.error()));
}

// Runs a body, turning an escaped exception into a rejection and checking that the value can be
// serialised, then replies.
void run_and_reply(const Body& body, const CommandReply& reply) {
  // Every path below overwrites this value; it only gives outcome a starting value before the try.
  Result<json> outcome = fail("command failed");
  try {
    outcome = body();
    if (outcome) {
      // A value that serialisation_error rejects, such as a string with invalid UTF-8 bytes,
      // becomes a rejection here instead of the reply value.
      if (auto problem = commands::serialisation_error(*outcome)) outcome = fail(std::move(*problem));
    }
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  } catch (...) {
    // Exceptions not derived from std::exception get the generic text.
    outcome = fail("command failed");
  }
  // Exactly one reply per body run, always passed through page_safe.
  reply(page_safe(std::move(outcome)));
}

}  // namespace

void invoke_command(std::string_view name, const nlohmann::json& args, const AppHandlePtr& app,
                    const AppStatePtr& state, CommandReply reply) {
  // An unknown name is rejected before its arguments are examined.
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(page_safe(fail("command " + std::string(name) + " not found")));
    return;
  }
  Result<Body> body = fail("command failed");
  try {
    // The table's own name is passed, not the caller's, so argument-error texts and the Invocation
    // use storage that outlives the call; an exception thrown while preparing becomes the
    // rejection.
    body = command->prepare(Invocation{command->name, Arguments(command->name, args), app, state});
  } catch (const std::exception& e) {
    body = fail(e.what());
  }
  if (!body) {
    // Rewraps the preparation error as a Result<json> for the reply.
    reply(page_safe(fail(body.error())));
    return;
  }
  // Main commands reply before invoke_command returns.
  if (command->runs == Runs::Main) {
    run_and_reply(*body, reply);
    return;
  }
  // The body and reply are moved into the task; the Body owns its captured values, so nothing
  // refers to this frame once it returns.
  commands::spawn_task([body = std::move(*body), reply = std::move(reply)] { run_and_reply(body, reply); });
}

}  // namespace mf
