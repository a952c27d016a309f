#pragma once
// The commands the page calls: one entry point that looks a command up by name, reads its JSON
// arguments and answers once with the result value or the rejection text.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/app_handle.h"
#include "utils/app_state.h"
#include "utils/result.h"

namespace mf {

using CommandReply = std::function<void(Result<nlohmann::json>)>;

// Runs the command `name` with the JSON argument object `args`. Calls `reply` exactly once, with the
// result value or the rejection text; from the calling thread for main-thread commands, from a worker
// thread for the asynchronous ones. An unknown name is rejected.
void invoke_command(std::string_view name, const nlohmann::json& args, const AppHandlePtr& app,
                    const AppStatePtr& state, CommandReply reply);

}  // namespace mf
