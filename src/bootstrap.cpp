/*
 * Starts the desktop program: run_program checks for a display, builds the shell configuration on
 * a thread with a large stack, wires the shell's handlers and hands control to shell::run. When
 * the shell returns, it waits for the service processes and ends the process directly. The shell
 * calls app_setup once. app_setup resolves and claims the data directory, starts logging,
 * assembles the pipeline and registers the shared AppState; then it sets up the tray, syncs
 * folders and starts the back end only when no model is missing. The command, close and asset
 * handlers reach that state through registered_app_state, so each of them checks for a call that
 * arrives before registration.
 */
#include "bootstrap.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/assembly.h"
#include "commands/desktop_actions.h"
#include "commands/handlers.h"
#include "common/version.h"
#include "core/model_manager.h"
#include "db/file_db.h"
#include "discovery/startup.h"
#include "integration/service_groups.h"
#include "integration/unified_server.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "utils/data_dir.h"
#include "utils/logging.h"
#include "utils/settings.h"

namespace mf {
namespace {

// 8 << 20 bytes is 8 MiB, the stack given to the thread that runs shell::build_app_config.
constexpr std::size_t kConfigThreadStack = 8u << 20;
// How long the end of the program waits for its services to end.
constexpr std::chrono::seconds kServiceEndLimit(15);

// The configuration is built on a thread of its own with a large stack; a failure there is
// reported and ends the program with status 101.
shell::AppConfig build_config_on_thread() {
  // Shared with the thread through its address. The thread fills either config or error. The
  // caller reads them only after pthread_join, which orders the thread's writes before those
  // reads.
  struct Job {
    std::optional<shell::AppConfig> config;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create takes; job is
  // passed in as its void* argument.
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        // An exception must not leave the thread function, so every exception is caught and kept
        // as text for the main thread.
        try {
          job->config = shell::build_app_config();
        } catch (const std::exception& e) {
          job->error = e.what();
        } catch (...) {
          job->error = "unknown error";
        }
        return nullptr;
      },
      &job);
  // The attributes are needed only by pthread_create, so they are destroyed before the join.
  pthread_attr_destroy(&attr);
  if (started != 0) stop_program("failed to spawn the thread that builds the application configuration");
  pthread_join(thread, nullptr);
  // An empty config means the thread caught an exception; error then holds its message, or
  // "unknown error" for an exception not derived from std::exception.
  if (!job.config) {
    std::fprintf(stderr, "The application configuration could not be created: %s\n", job.error.c_str());
    shell::exit_now(101);
  }
  return std::move(*job.config);
}

// The application handle as the start-up model check sees it: its one exit (no model installed
// and no archive to install from) also tells the person at the terminal why.
class ModelCheckApp final : public AppHandle {
 public:
  explicit ModelCheckApp(AppHandlePtr app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override { app_->emit(event, payload); }
  std::filesystem::path resource_dir() const override { return app_->resource_dir(); }
  // Only exit adds behaviour; emit and resource_dir pass straight through. The message is printed
  // first, and then the same code is forwarded to the wrapped handle.
  void exit(int code) override {
    std::fprintf(stderr,
                 "Marrowfind cannot start: the required models are not installed in %s and no model archive "
                 "was found in %s. Run `make models` to prepare them (see the log in %s).\n",
                 (app_data_dir() / std::string(kModelsDirName)).c_str(), (resource_dir() / "models").c_str(),
                 (app_data_dir() / std::string(kLogsDirName)).c_str());
    app_->exit(code);
  }

 private:
  AppHandlePtr app_;
};

}  // namespace

Result<std::filesystem::path> resolve_data_dir() {
  // A variable that is set but empty counts as unset, so the shell's configuration folder is used.
  if (const char* dir = std::getenv("MARROWFIND_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
  auto dir = shell::config_dir();
  if (!dir) return fail("Failed to get app config dir: " + dir.error());
  return *dir;
}

Result<void> app_setup() {
  auto data_dir = resolve_data_dir();
  if (!data_dir) return fail(data_dir.error());
  // The claim below and every later path read app_data_dir(), so it is set first.
  set_app_data_dir(*data_dir);
  // One program per data directory, whatever the session bus lets through (an automation session
  // does not ask it).
  if (auto claimed = claim_data_dir(app_data_dir()); !claimed) return fail(claimed.error());

  // Logging starts only after the claim, so a refused claim returns before logging is started.
  auto guard = init_logging();
  if (!guard) return fail(guard.error());
  log::info("[startup] Marrowfind " + std::string(common::kAppVersion) + " starting; data directory " +
            app_data_dir().string());

  auto pipeline = assemble_pipeline();
  if (!pipeline) {
    return fail(pipeline.error() + "\nThe file " + (app_data_dir() / std::string(kFileDbName)).string() +
                " was left untouched.");
  }
  // The log guard and the app handle are stored under the state's locks before registration, so no
  // handler sees the state without them.
  AppStatePtr state =
      build_app_state(pipeline->file_db, pipeline->job_queue, pipeline->gate, pipeline->worker_pool,
                      pipeline->pipeline_status, pipeline->server, pipeline->store_healer);
  AppHandlePtr app = shell::app_handle();
  *state->log_guard->lock() = *guard;
  *state->app_handle->lock() = app;
  // From here on, the handlers in run_program find the state; before this point they answer "the
  // application is still starting".
  register_app_state(state);

  // A tray failure is only logged; setup goes on without a tray.
  if (auto tray = setup_tray(); !tray) log::error("[tray] setup failed: " + tray.error());

  // Told once, in a window, before the folder sync keeps the stored folders in spite of it.
  if (auto unreadable = keep_unreadable_settings(app_data_dir())) shell::show_warning(*unreadable);
  sync_directories_at_startup(*state);

  // The result is empty when every required model is present; otherwise it holds what is missing,
  // and that is sent to the page.
  auto missing = check_required_models(std::make_shared<ModelCheckApp>(app));
  if (!missing) {
    // A failed back-end start is logged and does not fail setup.
    if (auto started = start_backend(app); !started) {
      log::error("[unified-server] Failed to start: " + started.error());
      log::info("[unified-server] Will fall back to subprocess mode");
    }
  } else {
    // The event goes out only when there is a main window to receive it; in either case the server
    // is not started.
    if (shell::main_window_exists()) app->emit("models-missing", nlohmann::json{{"missing", *missing}});
    log::info("[unified-server] Not starting server until all required models are available");
  }
  return {};
}

bool main_window_close_allowed() {
  AppStatePtr state = registered_app_state();
  if (!state) stop_program("the main window received an event before the application state was registered");
  // quit_sequence stores true before it asks the window to close, so that close is let through
  // instead of hiding the window.
  return state->quit_requested->load();
}

void single_instance_handler() {
  shell::show_main_window();
}

Result<void> setup_tray() {
  return shell::create_tray({{"tray_show", "Show"}, {"tray_quit", "Quit"}}, "Marrowfind", on_tray_menu_event);
}

void on_tray_menu_event(std::string_view id) {
  if (id == "tray_show") {
    shell::show_main_window();
  } else if (id == "tray_quit") {
    quit_sequence();
  }
}

void quit_sequence() {
  // Stored before the close request, so main_window_close_allowed lets that close through.
  if (AppStatePtr state = registered_app_state()) state->quit_requested->store(true);
  shell::close_main_window();
  shell::request_exit(0);
}

Result<commands::OpenedPath> asset_file(const AppState& state, const std::string& path) {
  std::vector<std::string> folders;
  {
    auto guard = state.monitored_folders->lock();
    folders = *guard;
  }
  return commands::open_page_image(path, folders);
}

int run_program(int argc, char** argv) {
  // A write to a closed pipe then fails with an error instead of killing the process with the
  // signal.
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  // Checked before anything else is built; why receives the reason text.
  if (!shell::display_available(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  shell::AppConfig config = build_config_on_thread();

  shell::Handlers handlers;
  handlers.setup = app_setup;
  // A command that arrives before app_setup registers the state is answered with a failure instead
  // of being run.
  handlers.invoke = [](std::string_view command, const nlohmann::json& args, shell::Reply reply) {
    AppStatePtr state = registered_app_state();
    if (!state) {
      reply(fail("the application is still starting"));
      return;
    }
    invoke_command(command, args, shell::app_handle(), state, std::move(reply));
  };
  handlers.close_requested = main_window_close_allowed;
  handlers.second_instance = single_instance_handler;
  handlers.asset_file = [](const std::string& path) -> Result<commands::OpenedPath> {
    AppStatePtr state = registered_app_state();
    if (!state) return fail("the application is still starting");
    return asset_file(*state, path);
  };

  // Copies every argument, including the program name, for the shell.
  std::vector<std::string> args(argv, argv + argc);
  const int status = shell::run(std::move(config), std::move(handlers), args);
  // No service outlives the program, and the program ends without running static destructors
  // under its still running threads.
  if (!end_service_processes(kServiceEndLimit)) log::warn("[unified-server] A service did not end at quit");
  shell::exit_now(status);
}

}  // namespace mf
