/*
 * Exercises run_process through /bin/sh scripts and system programs: both outputs and the exit
 * status, verbatim arguments, large data in all three pipes at once, the output cap, signals,
 * timeouts, start errors, descriptor and signal isolation, working folder and environment, and
 * many threads at once. It then checks that the ChildProcess destructor kills and reaps, that
 * streams can be /dev/null, and which PATH entries find_executable searches. The tests rely on
 * /proc and on standard tools at fixed paths.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

using mf::test::TempDir;

// The permissions are set exactly to `perms` after the text is written.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The shell is only the test's program; run_process itself starts `argv` directly.
RunResult sh(const std::string& script, const RunOptions& options = {}) {
  return run_process({"/bin/sh", "-c", script}, options);
}

TEST(RunProcess, CollectsBothOutputsAndTheExitStatus) {
  const RunResult r = sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.signal, 0);
  EXPECT_FALSE(r.status.success());
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would split "a b", expand "$HOME", run "; echo x", eat the quotes and drop the empty
  // argument; printf reuses "[%s]" for each one.
  const std::vector<std::string> args = {"a b", "$HOME", "; echo x", "'\"", ""};
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run_process(argv);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "[a b][$HOME][; echo x]['\"][]");
  EXPECT_TRUE(r.status.success());
}

TEST(RunProcess, LargeInputAndBothLargeOutputsDoNotDeadlock) {
  // The child echoes 8 MiB of input on stdout and writes 4 MiB on stderr before reading its input,
  // so every pipe fills up while the others are still pending.
  std::string input(8u << 20, '\0');
  // A repeating alphabet makes the comparison with the input catch reordered or lost chunks.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  RunOptions options;
  options.input = input;
  // 4194304 is the 4 MiB the stderr size check expects.
  const RunResult r = sh("head -c 4194304 /dev/zero >&2; cat", options);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err.size(), 4u << 20);
}

TEST(RunProcess, AChildThatIgnoresItsInputIsNotAnError) {
  // The input is larger than the pipe, so writing it must end in EPIPE once the shell has exited
  // without reading.
  std::string input(4u << 20, 'x');
  RunOptions options;
  options.input = input;
  const RunResult r = sh("printf done", options);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "done");
  EXPECT_TRUE(r.status.success());
}

TEST(RunProcess, OutputBeyondTheBoundIsDroppedWithoutBlockingTheChild) {
  RunOptions options;
  options.max_output_bytes = 1000;
  // Three million bytes against a cap of 1000: the child only finishes if the surplus keeps being
  // read and dropped; the 10 stderr bytes stay under the cap.
  const RunResult r = sh("head -c 3000000 /dev/zero; head -c 10 /dev/zero >&2", options);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 10u);
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid, so the child kills itself with SIGKILL.
  const RunResult r = sh("kill -9 $$");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.code, -1);
  EXPECT_FALSE(r.status.success());
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeout) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(100);
  // 30 seconds against a 100 ms limit; the SIGKILL status shows the child was killed and reaped.
  const RunResult r = run_process({"/bin/sleep", "30"}, options);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(RunProcess, AProgramThatCannotBeStartedGivesTheSystemMessage) {
  TempDir dir;
  write_file(dir.path() / "plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_process({c.program});
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.error, c.program + ": " + c.expected);
  }
  // An empty argv is refused before anything is spawned.
  EXPECT_FALSE(run_process({}).started);
}

TEST(RunProcess, DescriptorsOfTheParentDoNotLeakIntoTheChild) {
  TempDir dir;
  // Opened without close-on-exec, as a careless library might.
  const int fd = ::open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 3);
  const std::string script =
      "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi";
  const RunResult r = sh(script);
  ::close(fd);
  EXPECT_EQ(r.out, "clean\n");
}

TEST(RunProcess, TheChildStartsWithDefaultSignalHandling) {
  // The programs ignore SIGPIPE; their children must not inherit that.
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The parent ignores SIGPIPE while the child starts; the old action is restored right after.
  sigaction(SIGPIPE, &ignore, &old);
  const RunResult r = run_process({"/bin/grep", "^SigIgn", "/proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.status.success()) << r.err;
  // The SigIgn line holds a hex mask after its colon; bit SIGPIPE-1 must be clear.
  const unsigned long long mask = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunProcess, WorkingFolderAndExtraEnvironment) {
  TempDir dir;
  // These changes reach the child through environ, which merged_environment reads at spawn time.
  setenv("MF_PROCESS_TEST_KEEP", "kept", 1);
  setenv("MF_PROCESS_TEST_OVERRIDE", "old", 1);
  RunOptions options;
  options.working_dir = dir.path();
  options.extra_env = {"MF_PROCESS_TEST_OVERRIDE=new", "MF_PROCESS_TEST_ADDED=added"};
  const RunResult r =
      sh("pwd; echo $MF_PROCESS_TEST_KEEP $MF_PROCESS_TEST_OVERRIDE $MF_PROCESS_TEST_ADDED", options);
  unsetenv("MF_PROCESS_TEST_KEEP");
  unsetenv("MF_PROCESS_TEST_OVERRIDE");
  // Compared with the canonical path because the child's pwd may show the folder with links
  // resolved.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\nkept new added\n");
}

TEST(RunProcess, ManyThreadsAtOnceGetTheirOwnOutputs) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> outs(16);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([i, &outs] {
      const std::string text = "thread " + std::to_string(i);
      RunOptions options;
      options.input = text;
      outs[i] = run_process({"/bin/cat"}, options).out;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], "thread " + std::to_string(i));
}

TEST(ChildProcess, TheDestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    // The SpawnResult and the child are destroyed at the end of this block.
    SpawnResult s = ChildProcess::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(s.child) << s.error;
    pid = s.child->pid();
    EXPECT_FALSE(s.child->try_wait().has_value());
  }
  errno = 0;
  // ECHILD shows the destructor already reaped the child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, StreamsCanBeNullOrPipes) {
  SpawnOptions options;
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  // With stdin on /dev/null cat ends at once, and "noise" goes to /dev/null rather than to a pipe.
  SpawnResult s = ChildProcess::spawn({"/bin/sh", "-c", "cat; echo end; echo noise >&2"}, options);
  ASSERT_TRUE(s.child) << s.error;
  ChildProcess child = std::move(*s.child);
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.stderr_fd(), -1);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "end\n");
  EXPECT_TRUE(child.wait().success());
  // The second wait returns the stored status.
  EXPECT_TRUE(child.wait().success());
}

TEST(FindExecutable, SearchesOnlyAbsoluteEntries) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path other = dir.path() / "other";
  fs::create_directories(bin);
  // A folder named "tool" comes first in the first case's search list and must be passed over.
  fs::create_directories(other / "tool");  // a folder of that name is no match
  write_file(bin / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(other / "plain", "#!/bin/sh\n", fs::perms::owner_read);

  const std::string abs_bin = bin.string();
  const std::string abs_other = other.string();
  struct Case {
    std::string name;
    std::string path;
    std::optional<fs::path> expected;
  };
  // A relative entry that would match from the current folder must be skipped.
  const fs::path cwd = fs::current_path();
  // From this folder the relative entry "bin" would find the tool, so the cases show relative
  // entries are skipped.
  fs::current_path(dir.path());
  // Only the absolute bin entry finds "tool"; relative and empty entries, the non-executable
  // "plain", a name with '/' and an empty name all find nothing.
  const Case cases[] = {
      {"tool", abs_other + ":" + abs_bin, bin / "tool"},
      {"tool", "bin", std::nullopt},
      {"tool", ":bin:", std::nullopt},
      {"tool", "", std::nullopt},
      {"plain", abs_other, std::nullopt},
      {"bin/tool", abs_bin, std::nullopt},
      {"", abs_bin, std::nullopt},
      {"tool", "::" + abs_bin + "::", bin / "tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_executable(c.name, c.path), c.expected) << c.name << " in " << c.path;
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace common
