#pragma once
// The window shell as the back end sees it: events to the page, the resource directory and the
// program's exit. The shell implements it by posting to the GTK main loop; tests use a recording
// fake (tests/support). Every operation may be called from any thread.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace mf {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with `payload` to the window labelled "main". Never waits for the page; an event
  // sent while no page listens is dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The folder of the shipped resources (the model archives live here).
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the program with `code`: flushes the log, then leaves without running static destructors.
  // Does not return.
  virtual void exit(int code) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace mf
