#pragma once
// Whether a path names a file by the name its folder lists, through folders as the walks meet them.
// A file system that ignores the case of names (FAT and exFAT: most USB sticks and memory cards)
// finds a file under any case of its name, so a path that still looks up may name a file that its
// folder now lists under another spelling: renamed only in case, or on another drive that holds the
// same names in another case. And a folder on the way may have become a link to a folder elsewhere,
// which no walk follows. Such a path is gone as far as the index is concerned. On a file system that
// tells case apart this costs one failed lookup per component that holds an ASCII letter, and no
// listing is read. A pure function over the file system; any thread.

#include <string_view>

namespace mf {

// Whether each component of `path` below `root` (a folder that `path` lies within) is listed by its
// folder under exactly its own bytes, each but the last being a folder, not a link (the last may be
// a link to a file, which the walks offer under its own name). A component is taken as listed without reading
// its folder when it holds no ASCII letter, or when the same name with the case of its ASCII letters flipped
// is not found (the folder tells case apart, or that name cannot be looked up); only otherwise is the
// folder's listing read. A folder whose listing cannot be read counts as listing it (unreadable is
// not gone). True when `path` does not lie within `root`, or `root` is empty. Does not check that `path` is
// there.
bool listed_as_named(std::string_view path, std::string_view root);

}  // namespace mf
