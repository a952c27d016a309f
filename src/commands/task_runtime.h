#pragma once
// The threads on which the asynchronous commands run: a fixed set of named threads ("cmd-task-N")
// taking tasks in the order submitted, so that several tasks (also several instances of one
// command) run at once. Created on first use and kept for the life of the process.

#include <functional>

namespace mf::commands {

// The number of command tasks that can run at the same time; further tasks wait for a free thread.
inline constexpr std::size_t kCommandTaskThreads = 8;

// Runs `task` on a command thread and returns at once. Callable from any thread.
void spawn_task(std::function<void()> task);

}  // namespace mf::commands
