#pragma once
// Unpacking of the payload block into a fresh folder, entry by entry, streaming: a 128 KiB buffer
// of decoded bytes and 32 KiB write pieces, never a whole file in memory. Every entry is created
// relative to the folder's descriptor without following links, and names or link targets that
// would leave the folder are refused. Single-threaded.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace launcher {

// How an unpack ended. Anything but Done ends the launcher with status 2 after the folder is removed.
enum class UnpackStatus { Done, BadHeader, NoMemory, BadData, Refused, CannotCreate, CannotWrite };

struct UnpackResult {
  UnpackStatus status = UnpackStatus::Done;
  std::string message;       // the line to print, without its line feed
  bool to_stdout = false;    // the three payload messages go to standard output
  std::string program_path;  // the first entry's unpacked path
};

// Checks that `name` is a safe relative entry name: not empty, not absolute, no empty, "." or ".."
// component. `why` says what is wrong otherwise.
bool entry_name_is_safe(const std::string& name, std::string& why);

// Checks that a link named `name` pointing to `target` stays inside the unpack folder.
bool link_target_is_safe(const std::string& name, const std::string& target, std::string& why);

// The block at the end of the open file `fd` (of `file_size` bytes), as [start, start + length).
// False when the trailer does not describe a block inside the file.
bool locate_block(int fd, std::uint64_t file_size, std::uint64_t& start, std::uint64_t& length);

// Unpacks the block [start, start + length) of `fd` into the folder `dir_fd` (whose path is
// `dir_path`, used for messages and the program path). `stop_requested` is polled between entries.
UnpackResult unpack_block(int fd, std::uint64_t start, std::uint64_t length, int dir_fd,
                          const std::string& dir_path, const volatile int* stop_requested);

// Removes everything inside the folder `dir_fd` without following links; stops at the first entry
// that cannot be examined or removed. Returns false when something was left.
bool remove_folder_contents(int dir_fd);

}  // namespace launcher
