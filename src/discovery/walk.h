#pragma once
// What the folder walks take from a walked entry. Both the folder scans and the watcher's walk of a
// folder created or moved in walk with fts (links below the root not followed) and offer the same
// entries: regular files, and links that lead to one, under the link's own path. Pure; any thread.

#include <fts.h>

#include <optional>

#include "filters/file_identity.h"

namespace mf {

// The stamp (links followed) of `entry` when it is a file the walks offer; none otherwise.
std::optional<FileStamp> walked_file(const FTSENT& entry);

}  // namespace mf
