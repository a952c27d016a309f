#pragma once
// The shell commands of the page ("app:version", "dialog:open", "window:minimize", ...): a table
// of names and bodies, each reading its arguments through the checked reader of the program's
// commands, so that a value of the wrong type is refused with a text naming the command and the
// key. Only the commands that the configuration grants to the window are run. Texts for the tray
// are cut to kMaxTitleChars (toolkit_text). Main thread only.

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/shell.h"

namespace mf::shell {

// Runs the shell command `name` with the argument object `args` (an object; anything else is
// refused) and answers through `reply`, at once or when its dialog closes. A name that is not
// granted or not known is refused with "shell command not allowed: " + name.
void run_shell_command(std::string_view name, const nlohmann::json& args, Reply reply);

}  // namespace mf::shell
