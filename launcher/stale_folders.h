#pragma once
// Unpack folders left behind by launchers that are gone. A launcher holds a lock on its unpack
// folder through a descriptor that the program it runs inherits, so the lock lasts as long as either
// of them lives; a launcher killed on its own leaves its folder locked until its program ends too.
// Single-threaded: the launcher has one thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The name prefix of every unpack folder: "onefile_{PID}_{TIME_US}_{RANDOM}".
inline constexpr std::string_view kUnpackFolderPrefix = "onefile_";

// The launcher's pid that an unpack folder's name carries; none for any other name.
std::optional<pid_t> unpack_folder_owner(std::string_view name);

// Locks the unpack folder at `path` for this process and the programs it starts (an inherited
// descriptor, kept open for the process's life). Gives false when the lock cannot be had.
bool hold_unpack_folder(const std::string& path);

// Removes the unpack folders in `temp_dir` whose owner is gone: this user's folders whose lock
// nobody holds and whose name's pid is no live process (a pid that was taken again keeps its folder).
// Anything that cannot be examined or removed is left alone. Gives the number of folders removed.
int remove_stale_unpack_folders(const std::string& temp_dir);

}  // namespace launcher
