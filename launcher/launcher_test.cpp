// The launcher run for real: a copy of the bare launcher with a payload block appended, started as a
// child process with its own temporary folder as TMPDIR.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "launcher/path_pattern.h"
#include "launcher/payload_format.h"
#include "launcher/payload_writer.h"
#include "launcher/stale_folders.h"
#include "launcher/unpack.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using mf::test::TempDir;

// A program for the first entry: writes its arguments, the launcher's variables and the mode of
// its unpacked data file to $OUT, then exits with $CODE (or waits for a signal when $CODE is "wait").
constexpr const char* kProbeScript = R"sh(#!/bin/sh
here=$(dirname "$0")
{
  for a in "$@"; do echo "arg=$a"; done
  echo "pid=$CORVANE_LAUNCHER_PID"
  echo "time_us=$CORVANE_LAUNCHER_TIME_US"
  echo "random=$CORVANE_LAUNCHER_RANDOM"
  echo "dir=$CORVANE_LAUNCHER_DIR"
  echo "argv0=$CORVANE_LAUNCHER_ARGV0"
  echo "here=$here"
  echo "folder_mode=$(stat -c %a "$here")"
  echo "data_mode=$(stat -c %a "$here/lib/tool")"
  echo "nested_mode=$(stat -c %a "$here/lib")"
  echo "link=$(cat "$here/lib/alias")"
  echo "shell=$$"
} > "$OUT"
if [ "$CODE" = wait ]; then touch "$OUT.started"; while :; do sleep 0.05; done; fi
exit "$CODE"
)sh";

// Each test gets its own TempDir, with tmp_ as the launcher's TMPDIR and out_ as the probe's
// output file.
class Launcher : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the file modes checked below independent of the environment's
  // umask.
  void SetUp() override {
    fs::create_directories(tmp_);
    ::umask(022);
  }

  // A launcher file carrying `block`.
  fs::path make_launcher(const std::string& block) {
    // count_ gives every launcher made in one test its own file name.
    const fs::path file = dir_ / ("launcher-" + std::to_string(count_++));
    fs::copy_file(LAUNCHER_BIN, file);
    std::ofstream(file, std::ios::binary | std::ios::app)
        .write(block.data(), static_cast<std::streamsize>(block.size()));
    // Replacing the permissions with owner_all leaves the copy at mode 0700, executable by its
    // owner.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // The probe script as the program, an executable file lib/tool holding "data", and a link
  // lib/alias to "tool" that the probe reads through, so unpacked links and modes can both be
  // checked.
  std::vector<PayloadEntry> probe_entries() {
    return {
        {kProgramEntryName, kFlagExecutable, {}, {}, kProbeScript},
        {"lib/tool", kFlagExecutable, {}, {}, "data"},
        {"lib/alias", kFlagSymlink, "tool", {}, {}},
    };
  }

  // The launcher path becomes argv[0]. OUT always points at out_, and TMPDIR is tmp_ unless the
  // test passes its own, including an empty one.
  common::RunResult run(const fs::path& launcher, std::vector<std::string> args,
                        std::vector<std::string> env = {}) {
    args.insert(args.begin(), launcher.string());
    common::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.extra_env = env;
    options.extra_env.push_back("OUT=" + out_.string());
    const bool own_tmpdir =
        std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TMPDIR="); });
    if (!own_tmpdir) options.extra_env.push_back("TMPDIR=" + tmp_.string());
    return common::run_process(args, options);
  }

  // Parses the probe's "name=value" lines, joining repeated names with "|". For example, the
  // arguments "--server" and "two words" give values["arg"] == "--server|two words".
  std::map<std::string, std::string> probe_output() {
    std::map<std::string, std::string> values;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      auto& slot = values[line.substr(0, eq)];
      slot += (slot.empty() ? "" : "|") + line.substr(eq + 1);
    }
    return values;
  }

  // `launcher` started with a program that waits to be ended, once that program has said it runs
  // (or a minute has passed).
  common::SpawnResult spawn_waiting(const fs::path& launcher) {
    common::SpawnOptions options;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = common::StdioMode::Null;
    options.extra_env = {"TMPDIR=" + tmp_.string(), "OUT=" + out_.string(), "CODE=wait"};
    auto spawned = common::ChildProcess::spawn({launcher.string()}, options);
    const fs::path started = out_.string() + ".started";
    // Polls every 10 ms, up to 6000 times (about a minute), and gives up at once when the spawn
    // failed.
    for (int i = 0; spawned.child && i < 6000 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return spawned;
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path out_ = dir_ / "out.txt";
  int count_ = 0;
};

// The launcher's exit code is the program's own 3. A CORVANE_LAUNCHER_RANDOM passed by the caller
// is replaced by a fresh value. The unpack folder is named from the pid, time and random values
// under TMPDIR, and tmp_ is empty afterwards.
TEST_F(Launcher, RunsTheFirstEntryWithItsArgumentsAndVariablesThenRemovesTheFolder) {
  const fs::path launcher = make_launcher(payload_block(probe_entries()));
  const auto result = run(launcher, {"--server", "two words"}, {"CODE=3", "CORVANE_LAUNCHER_RANDOM=stale"});
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.status.code, 3) << result.err;

  auto values = probe_output();
  EXPECT_EQ(values["arg"], "--server|two words");
  EXPECT_EQ(values["argv0"], launcher.string());
  EXPECT_EQ(values["dir"], launcher.parent_path().string());
  EXPECT_FALSE(values["pid"].empty());
  EXPECT_EQ(values["time_us"].size(), 6u);
  EXPECT_EQ(values["random"].size(), 11u);
  EXPECT_NE(values["random"], "stale");
  EXPECT_EQ(
      values["here"],
      (tmp_ / ("onefile_" + values["pid"] + "_" + values["time_us"] + "_" + values["random"])).string());
  EXPECT_EQ(values["folder_mode"], "700");
  EXPECT_EQ(values["nested_mode"], "700");
  EXPECT_EQ(values["data_mode"], "745");  // 0644 plus owner and others execute
  EXPECT_EQ(values["link"], "data");
  EXPECT_TRUE(tmp_is_empty());
}

// Doubled trailing slashes of TMPDIR do not reach the folder path, and an empty TMPDIR falls back
// to /tmp.
TEST_F(Launcher, TrailingSlashesOfTmpdirAndAnEmptyTmpdirAreHandled) {
  const fs::path launcher = make_launcher(payload_block(probe_entries()));
  auto result = run(launcher, {}, {"CODE=0", "TMPDIR=" + tmp_.string() + "//"});
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_EQ(fs::path(probe_output()["here"]).parent_path(), tmp_);
  EXPECT_TRUE(tmp_is_empty());

  result = run(launcher, {}, {"CODE=0", "TMPDIR="});
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_EQ(fs::path(probe_output()["here"]).parent_path(), "/tmp");
  // Under /tmp only the folder itself is checked, since other files may live there.
  EXPECT_FALSE(fs::exists(probe_output()["here"]));
}

// A shell that kills itself with SIGKILL makes the launcher exit with 128 + 9 = 137.
TEST_F(Launcher, AChildKilledByASignalGivesItsNumberAbove128) {
  const fs::path launcher =
      make_launcher(payload_block({{kProgramEntryName, kFlagExecutable, {}, {}, "#!/bin/sh\nkill -9 $$\n"}}));
  const auto result = run(launcher, {});
  EXPECT_EQ(result.status.code, 128 + SIGKILL);
  EXPECT_TRUE(tmp_is_empty());
}

// SIGTERM goes to the launcher only. The launcher's status then reports 128 + SIGTERM, as for a
// program ended by that signal, and its folder is gone.
TEST_F(Launcher, TermSignalReachesTheChildAndTheFolderIsRemoved) {
  const fs::path launcher = make_launcher(payload_block(probe_entries()));
  auto spawned = spawn_waiting(launcher);
  ASSERT_TRUE(spawned.child) << spawned.error;
  ASSERT_TRUE(fs::exists(out_.string() + ".started"));
  spawned.child->kill(SIGTERM);
  const auto status = spawned.child->wait();
  EXPECT_EQ(status.code, 128 + SIGTERM);
  EXPECT_TRUE(tmp_is_empty());
}

// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  // _Exit ends the forked copy without running the test process's exit handlers. Once waitpid has
  // reaped it, its pid names no process until the system reuses it.
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Waits (bounded) until nobody holds the lock of `folder` (its program and everything that
// program started have ended).
bool wait_unlocked(const fs::path& folder) {
  // Tries a non-blocking exclusive flock every 10 ms for about a minute. Closing the descriptor
  // releases a lock that was taken. A folder that cannot be opened counts as still held.
  for (int i = 0; i < 6000; ++i) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Accepted names are "onefile_", a positive decimal pid that fits pid_t, then "_"; nothing after
// that underscore is checked, as "onefile_7_" shows.
TEST(UnpackFolderOwner, ReadsThePidOfUnpackFolderNamesOnly) {
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {"onefile_123_1700000000000000_abcDEF-_x", 123},
      {"onefile_7_", 7},
      {"onefile_123", std::nullopt},
      {"onefile__1_x", std::nullopt},
      {"onefile_12a_1_x", std::nullopt},
      {"onefile_0_1_x", std::nullopt},
      {"onefile_-5_1_x", std::nullopt},
      {"onefile_99999999999999999999_1_x", std::nullopt},
      {"other_123_1_x", std::nullopt},
      {"xonefile_123_1_x", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(unpack_folder_owner(name), pid) << name;
}

// A launcher killed on its own leaves its folder while the program it ran still lives; once that
// has ended too, the next launcher's start removes the folder. Folders of live owners, folders
// whose lock a live process holds and folders of other names are kept.
TEST_F(Launcher, AFolderLeftByAKilledLauncherIsRemovedAtTheNextStartOnceItsProgramEnded) {
  const fs::path launcher = make_launcher(payload_block(probe_entries()));
  auto spawned = spawn_waiting(launcher);
  ASSERT_TRUE(spawned.child) << spawned.error;
  ASSERT_TRUE(fs::exists(out_.string() + ".started"));
  auto values = probe_output();
  const fs::path left = values["here"];
  // "shell" is the probe's $$, the pid of the program the launcher ran, needed to end it after the
  // launcher itself is killed.
  const pid_t program = std::stoi(values["shell"]);
  spawned.child->kill(SIGKILL);
  spawned.child->wait();
  ASSERT_TRUE(fs::is_directory(left));

  // Other folders of the temporary folder.
  const fs::path own_live = tmp_ / ("onefile_" + std::to_string(::getpid()) + "_1_live");
  const fs::path dead = tmp_ / ("onefile_" + std::to_string(ended_pid()) + "_1_dead");
  const fs::path dead_but_held = tmp_ / ("onefile_" + std::to_string(ended_pid()) + "_1_held");
  const fs::path unrelated = tmp_ / "unrelated_1_1_x";
  for (const auto& folder : {own_live, dead, dead_but_held, unrelated}) {
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "file") << "content";
  }
  // An exclusive flock held here on dead_but_held stands for a process still using it, so the
  // cleanup must keep it despite its dead pid.
  const int held = ::open(dead_but_held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The program still runs: its folder stays.
  ASSERT_EQ(run(launcher, {}, {"CODE=0"}).status.code, 0);
  // The program still held its folder's lock during that run, so left stays, while dead, with
  // neither owner nor lock, has been removed.
  EXPECT_TRUE(fs::is_directory(left));
  EXPECT_FALSE(fs::exists(dead));

  ::kill(program, SIGKILL);
  // Waits until the killed program and everything it started have released the folder's lock
  // before the next start.
  ASSERT_TRUE(wait_unlocked(left));
  ASSERT_EQ(run(launcher, {}, {"CODE=0"}).status.code, 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(own_live / "inner" / "file"));
  EXPECT_TRUE(fs::exists(dead_but_held / "inner" / "file"));
  EXPECT_TRUE(fs::exists(unrelated / "inner" / "file"));
  ::close(held);
}

// One refused payload: a label for the trace, its entries and a text the launcher's error output
// must contain.
struct RefusedCase {
  const char* what;
  std::vector<PayloadEntry> entries;
  const char* message;
};

// Each case pairs a valid program with one entry that would leave or misuse the unpack folder. The
// launcher must exit with 2, name the problem in its error output, remove its folder and write
// nothing outside it.
TEST_F(Launcher, HostilePayloadsAreRefusedWithStatus2AndLeaveNothing) {
  const PayloadEntry program{kProgramEntryName, kFlagExecutable, {}, {}, "#!/bin/sh\nexit 0\n"};
  // In the last case "l" links to the folder's own "sub", but writing "l/x" would pass through
  // that link, and the launcher ends with "failed to open".
  const std::vector<RefusedCase> cases = {
      {"parent component", {program, {"../escaped", 0, {}, {}, "x"}}, "refused entry '../escaped'"},
      {"inner parent component", {program, {"a/../../escaped", 0, {}, {}, "x"}}, "refused entry"},
      {"absolute name", {program, {"/tmp/escaped-by-launcher-test", 0, {}, {}, "x"}}, "absolute name"},
      {"empty component", {program, {"a//b", 0, {}, {}, "x"}}, "empty name component"},
      {"dot component", {program, {"./a", 0, {}, {}, "x"}}, "'.' component"},
      {"link out by ..", {program, {"l", kFlagSymlink, "../..", {}, {}}}, "link target leaves the folder"},
      {"absolute link", {program, {"l", kFlagSymlink, "/etc", {}, {}}}, "absolute link target"},
      {"write through a link",
       {program, {"l", kFlagSymlink, "sub", {}, {}}, {"sub/keep", 0, {}, {}, "x"}, {"l/x", 0, {}, {}, "x"}},
       "failed to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run(make_launcher(payload_block(c.entries)), {});
    EXPECT_EQ(result.status.code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  }
  EXPECT_FALSE(fs::exists("/tmp/escaped-by-launcher-test"));
}

// Each broken block makes the launcher exit with 2, print the exact message on standard output and
// leave tmp_ empty.
TEST_F(Launcher, BrokenBlocksEndWithThePayloadMessages) {
  const std::string good = payload_block(probe_entries());
  std::string wrong_kind = good;
  wrong_kind[2] = 'Z';
  // Cut the frame in half and fix the trailer so the block is found but its data ends early.
  std::string truncated = good.substr(0, 3 + (good.size() - 11) / 2);
  // Eight bytes of `length` are appended, least significant first. The garbage block gets the same
  // form for its own size, 3 + 64 = 67.
  const std::uint64_t length = truncated.size();
  for (int i = 0; i < 8; ++i) truncated.push_back(static_cast<char>(length >> (8 * i)));
  // Changing one byte early in an otherwise valid block makes the launcher not find its header at
  // all, while the truncated and garbage blocks are found but fail to decode.
  std::string garbage = "KAY" + std::string(64, '\x7f');
  for (int i = 0; i < 8; ++i) garbage.push_back(static_cast<char>(std::uint64_t{67} >> (8 * i)));

  const std::vector<std::pair<std::string, const char*>> cases = {
      {wrong_kind, "Error, couldn't find attached data header.\n"},
      {truncated, "Error, couldn't decode attached data.\n"},
      {garbage, "Error, couldn't decode attached data.\n"},
      {std::string(8, '\xff'), "Error, couldn't find attached data header.\n"},
  };
  for (const auto& [block, message] : cases) {
    const auto result = run(make_launcher(block), {}, {"CODE=0"});
    EXPECT_EQ(result.status.code, 2);
    EXPECT_EQ(result.out, message);
    EXPECT_TRUE(tmp_is_empty());
  }
}

// expand_path_spec reads TMPDIR and the launcher variables from the process environment. With them
// set, kUnpackSpec yields the folder name seen in the run tests; a trailing slash of TMPDIR is
// dropped, and TMPDIR "/" gives "/x" rather than "//x".
TEST(PathSpec, TokensExpandAndUnknownOnesFail) {
  ::setenv("TMPDIR", "/var/tmp/", 1);
  ::setenv(kEnvParentPid, "4242", 1);
  ::setenv(kEnvTimeUs, "000123", 1);
  ::setenv(kEnvRandom, "AAAAAAAAAAA", 1);
  char out[kSpecBufferSize];
  ASSERT_TRUE(expand_path_spec(out, kUnpackSpec));
  EXPECT_STREQ(out, "/var/tmp/onefile_4242_000123_AAAAAAAAAAA");
  ::setenv("TMPDIR", "/", 1);
  ASSERT_TRUE(expand_path_spec(out, "{temp}/x"));
  EXPECT_STREQ(out, "/x");
  EXPECT_FALSE(expand_path_spec(out, "{NOPE}"));
  ::unsetenv(kEnvRandom);
  // With kEnvRandom unset, {RANDOM} draws a fresh 11-character value from letters, digits, '-' and
  // '_'. The variables are unset afterwards so later tests in this process do not see them.
  ASSERT_TRUE(expand_path_spec(out, "{RANDOM}"));
  EXPECT_EQ(std::string(out).size(), 11u);
  EXPECT_EQ(
      std::string(out).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  ::unsetenv("TMPDIR");
  ::unsetenv(kEnvParentPid);
  ::unsetenv(kEnvTimeUs);
  ::unsetenv(kEnvRandom);
}

// Starts SHIPPED_SERVICE with "--server", sends one health request on standard input, and expects
// exit 0, a reply carrying the same id and nothing left in TMPDIR.
TEST(ShippedService, AnswersAHealthRequestThroughTheLauncherAndLeavesTmpdirEmpty) {
  TempDir dir;
  TempDir logs;
  common::RunOptions options;
  options.input = "{\"action\": \"health\", \"id\": \"h\"}\n";
  options.timeout = std::chrono::seconds(120);
  options.extra_env = {"TMPDIR=" + dir.path().string(), "CORVANE_LOG_DIR=" + logs.path().string()};
  const auto result = common::run_process({SHIPPED_SERVICE, "--server"}, options);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_NE(result.out.find("\"id\": \"h\""), std::string::npos) << result.out;
  // Neither the unpack folder nor any file of the libraries the service uses stays behind.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// The section names of the ELF file at `path` (empty when it cannot be read as one).
std::vector<std::string> elf_sections(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a file at least as large as a 64-bit ELF header that starts with the ELF magic is read
  // further.
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    return s;
  };
  // The whole section header table must lie inside the file before any entry is copied out of it.
  if (header.e_shoff + std::size_t{header.e_shnum} * header.e_shentsize > bytes.size()) return {};
  const Elf64_Shdr names = section(header.e_shstrndx);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < header.e_shnum; ++i)
    out.emplace_back(bytes.c_str() + names.sh_offset + section(i).sh_name);
  return out;
}

bool has_debug_info(const std::vector<std::string>& sections) {
  return std::find(sections.begin(), sections.end(), ".debug_info") != sections.end();
}

// Unpacks the shipped payload with the launcher's own locate_block and unpack_block into a
// temporary folder. The unpacked program must have no .debug_info but a .gnu_debuglink, while
// corvane.debug beside the shipped file keeps the debug information.
TEST(ShippedService, PacksTheProgramWithoutDebugInformationKeptBesideIt) {
  TempDir dir;
  const int fd = ::open(SHIPPED_SERVICE, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // locate_block finds the payload's offset and length from the descriptor and the file size.
  ASSERT_TRUE(locate_block(fd, fs::file_size(SHIPPED_SERVICE), start, length));
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The value passed through `stop` stays 0 for the whole unpack.
  const volatile int stop = 0;
  const UnpackResult unpacked = unpack_block(fd, start, length, dir_fd, dir.path().string(), &stop);
  ::close(dir_fd);
  ::close(fd);
  ASSERT_EQ(unpacked.status, UnpackStatus::Done) << unpacked.message;

  const std::vector<std::string> shipped = elf_sections(unpacked.program_path);
  ASSERT_FALSE(shipped.empty()) << unpacked.program_path;
  EXPECT_FALSE(has_debug_info(shipped));
  EXPECT_NE(std::find(shipped.begin(), shipped.end(), ".gnu_debuglink"), shipped.end());
  EXPECT_TRUE(has_debug_info(elf_sections(fs::path(SHIPPED_SERVICE).parent_path() / "corvane.debug")));
}

}  // namespace
}  // namespace launcher
