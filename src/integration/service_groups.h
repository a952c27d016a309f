#pragma once
// The process groups of the document services this program started. Each service runs in a group
// of its own (a launcher and the program it unpacked share it), so that stopping a service that does
// not end by itself ends everything it started. Thread-safe; the record of live groups is
// process-wide and never destroyed, since detached reapers may use it while the process exits.

#include <sys/types.h>

#include <chrono>

#include "common/process.h"

namespace mf {

// Records the group of a service just started (its leader's pid), until reap_service ends it.
void track_service_group(pid_t group);

// Ends a service that was dropped: waits up to `stop_grace` for it to end by itself after its input
// closed (cut short once end_service_processes has begun), then terminates its group (waking
// stopped members), then kills the members other than the service itself (so a launcher can clean
// up after the program it started), then the whole group. Reaps it and forgets its group. Blocks;
// run it on a thread of its own.
void reap_service(common::ChildProcess child, std::chrono::milliseconds stop_grace,
                  std::chrono::milliseconds kill_grace);

// Kills the group of a service that stopped answering (SIGKILL: no grace buys anything) and waits
// up to `limit` until none of its members is left (an ended leader not reaped yet counts as gone),
// so that nothing of it still holds a file when its replacement starts. Gives whether all went.
bool kill_service_group(pid_t group, std::chrono::milliseconds limit);

// At the program's end: ends every service process group this program started and has not reaped
// (SIGTERM and SIGCONT, then SIGKILL for the members other than the service itself, then for the
// group), waiting at most `limit` in all; stops waiting for dropped services' stop grace. Gives
// whether all ended.
bool end_service_processes(std::chrono::milliseconds limit);

// True once end_service_processes has begun: the program is ending, and a service that stops now
// was asked to.
bool service_processes_ending();

}  // namespace mf
