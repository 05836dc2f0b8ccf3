#include "platform/process_job.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"

namespace {

using velmora::platform::joinParentLifetime;
using velmora::platform::ProcessJob;

namespace fs = std::filesystem;

// Programs copied under the player's name (the job checks the executable's own name).
struct Programs {
  testing_support::TempDir dir{"process-job"};
  fs::path sleeper = dir / "orvane_player";
  fs::path shell = dir / "shell" / "orvane_player";
  Programs() {
    fs::create_directories(shell.parent_path());
    fs::copy_file("/bin/sleep", sleeper);
    fs::copy_file("/bin/sh", shell);
  }
};

// Starts argv; `lead` makes the child join its parent's lifetime as the player does.
pid_t spawn(const std::vector<std::string>& argv, bool lead) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (lead && !joinParentLifetime(parent)) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child's end by its pidfd (no polling of time): true when it ended in time.
bool reaped(pid_t pid, int timeoutMs = 10'000) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd entry{pidfd, POLLIN, 0};
  const bool ended = ::poll(&entry, 1, timeoutMs) == 1;
  ::close(pidfd);
  if (ended) ::waitpid(pid, nullptr, 0);
  return ended;
}

// The exe link is there once the child has exec'd.
void waitExec(pid_t pid, const fs::path& program) {
  for (int i = 0; i < 100'000; ++i) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return;
    ::sched_yield();
  }
  FAIL() << "child never ran " << program;
}

TEST(ProcessJob, RefusesWhatIsNotALivePlayerLeadingItsGroup) {
  Programs programs;
  ProcessJob job("orvane_player");
  const pid_t other = spawn({"/bin/sleep", "600"}, true);
  const pid_t follower = spawn({programs.sleeper.string(), "600"}, false);
  const pid_t gone = spawn({programs.sleeper.string(), "0"}, true);
  waitExec(other, fs::canonical("/bin/sleep"));
  waitExec(follower, programs.sleeper);
  ASSERT_TRUE(reaped(gone));
  struct Case {
    const char* what;
    std::int64_t pid;
  } cases[] = {{"zero", 0},
               {"negative", -1},
               {"beyond pid_t", std::int64_t{1} << 40},
               {"another program", other},
               {"not a group leader", follower},
               {"ended", gone}};
  for (const Case& c : cases) EXPECT_FALSE(job.attach(c.pid)) << c.what;
  EXPECT_EQ(job.size(), 0u);
  ::kill(other, SIGKILL);
  ::kill(follower, SIGKILL);
  EXPECT_TRUE(reaped(other));
  EXPECT_TRUE(reaped(follower));
}

TEST(ProcessJob, EndsThePlayersWithWhatTheyStartedAndOnDestruction) {
  Programs programs;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The shell leaves a sleeper of its group behind that holds the pipe.
  const pid_t parentPid = ::getpid();
  const pid_t shell = ::fork();
  if (shell == 0) {
    if (!joinParentLifetime(parentPid)) ::_exit(126);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(programs.shell.c_str(), programs.shell.c_str(), "-c", "/bin/sleep 600 & echo $!; wait", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char text[32] = {};
  ASSERT_GT(::read(fds[0], text, sizeof text - 1), 0);
  EXPECT_GT(std::stoi(text), 0);
  const pid_t single = spawn({programs.sleeper.string(), "600"}, true);
  waitExec(single, programs.sleeper);
  pid_t later = 0;
  {
    ProcessJob job("orvane_player");
    ASSERT_TRUE(job.attach(shell));
    ASSERT_TRUE(job.attach(shell));  // once is enough
    ASSERT_TRUE(job.attach(single));
    EXPECT_EQ(job.size(), 2u);
    job.killAll();
    EXPECT_TRUE(reaped(shell));
    char rest;
    EXPECT_EQ(::read(fds[0], &rest, 1), 0);  // the group's last member let go of the pipe
    EXPECT_TRUE(reaped(single));
    EXPECT_EQ(job.size(), 0u);

    later = spawn({programs.sleeper.string(), "600"}, true);
    waitExec(later, programs.sleeper);
    ASSERT_TRUE(job.attach(later));
    EXPECT_EQ(::getpgid(later), later);
  }
  // The job ends its players with its owner.
  EXPECT_TRUE(reaped(later));
  ::close(fds[0]);
}

TEST(ProcessJob, APlayerEndsWithTheProcessThatStartedIt) {
  Programs programs;
  // The player's parent ends; we become the player's parent then, so its end can be awaited.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t player = spawn({programs.sleeper.string(), "600"}, true);
    if (::write(fds[1], &player, sizeof player) != sizeof player) ::_exit(1);
    // Ends only once the player has exec'd, so the death signal surely was armed.
    for (int i = 0; i < 100'000; ++i) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(player) + "/exe", error) == programs.sleeper) break;
      ::sched_yield();
    }
    ::_exit(0);
  }
  pid_t player = 0;
  ASSERT_EQ(::read(fds[0], &player, sizeof player), static_cast<ssize_t>(sizeof player));
  ASSERT_TRUE(reaped(middle));
  EXPECT_TRUE(reaped(player));
  ::close(fds[0]);
  ::close(fds[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
