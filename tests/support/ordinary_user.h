#pragma once
// Test support: checks that need a permission to be denied for real. Root reads every file, and
// the tests run as root in CI, so such a check runs in a forked child (MF_EXPECT_IN_CHILD) that
// first becomes an ordinary user for good: no supplementary groups, group and user kOrdinaryId
// (nobody). A process that is not root is an ordinary user already and changes nothing.
//
//   if (auto why = test::ordinary_user_unavailable()) GTEST_SKIP() << *why;
//   MF_EXPECT_IN_CHILD({
//     ASSERT_TRUE(test::become_ordinary_user());
//     ...  // files made now belong to the ordinary user, who can take their permissions away
//   });

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace mf::test {

// The user and group id of the ordinary user that root becomes (nobody, nogroup).
inline constexpr uid_t kOrdinaryId = 65534;

// Makes this process the ordinary user when it is root (irreversibly: call it only in a forked
// child); gives whether the process is an ordinary user now.
inline bool become_ordinary_user() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOrdinaryId) == 0 && ::setuid(kOrdinaryId) == 0 &&
         ::geteuid() == kOrdinaryId;
}

// Gives a folder whose permissions a check takes away its mode 0755 back when it goes (also when an
// assertion ends the check early), so that its temporary folder can be removed.
class ModeRestored {
 public:
  explicit ModeRestored(std::string folder) : folder_(std::move(folder)) {}
  ModeRestored(const ModeRestored&) = delete;
  ModeRestored& operator=(const ModeRestored&) = delete;
  ~ModeRestored() { ::chmod(folder_.c_str(), 0755); }

 private:
  std::string folder_;
};

// Why a check cannot run as an ordinary user here (for the skip), or none when it can: tried in a
// child process, which ends at once.
inline std::optional<std::string> ordinary_user_unavailable() {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return "no child process can be started to drop root";
  if (child == 0) ::_exit(become_ordinary_user() ? 0 : 1);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "running as root, and root cannot become an ordinary user here (no permission to change "
         "the user id), so no permission can be denied";
}

}  // namespace mf::test
