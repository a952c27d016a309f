// Build step: copies the bare launcher to the shipped file and appends the payload block holding
// the service program (first, executable) and the shared libraries it needs that are not the
// system's own.
//
//   corvane_pack LAUNCHER OUTPUT PROGRAM [LIBRARY...]

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/payload_format.h"
#include "launcher/payload_writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LAUNCHER OUTPUT PROGRAM [LIBRARY...]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path output = argv[2];
  std::error_code failed;
  fs::remove(output, failed);
  fs::copy_file(argv[1], output, failed);
  if (failed) {
    std::fprintf(stderr, "cannot copy %s: %s\n", argv[1], failed.message().c_str());
    return 1;
  }
  std::vector<launcher::PayloadEntry> entries;
  entries.push_back({launcher::kProgramEntryName, launcher::kFlagExecutable, {}, argv[3], {}});
  for (int i = 4; i < argc; ++i) {
    // A library is stored under the name the program asks for (its file name, links resolved).
    entries.push_back({fs::path(argv[i]).filename().string(), 0, {}, fs::canonical(argv[i]), {}});
  }
  std::string error;
  if (!launcher::append_payload_block(output, entries, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  ::chmod(output.c_str(), 0755);
  return 0;
}
