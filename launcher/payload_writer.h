#pragma once
// Writes payload blocks: used by the build step that makes the shipped launcher, and by tests that
// craft payloads (hostile ones included: the writer checks nothing about names or targets).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher {

struct PayloadEntry {
  std::string name;              // path inside the unpack folder, '/'-separated
  std::uint8_t flags = 0;        // kFlagExecutable, kFlagSymlink
  std::string link_target;       // for a link
  std::filesystem::path source;  // for a file: its content is read from here...
  std::string data;              // ...or, when `source` is empty, taken from here
};

// Appends the block holding `entries` (and the terminating empty name) to the file `out`.
// Fails with a message when a source cannot be read or the output cannot be written.
bool append_payload_block(const std::filesystem::path& out, const std::vector<PayloadEntry>& entries,
                          std::string& error);

// The block as bytes, for tests that cut or corrupt it.
std::string payload_block(const std::vector<PayloadEntry>& entries);

}  // namespace launcher
