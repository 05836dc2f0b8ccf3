#include "platform/process_job.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// Starts argv and returns once the child has exec'd (its exe link names the program then);
// `lead` makes it join its parent's lifetime as the player does.
pid_t spawn(const std::vector<std::string>& argv, bool lead) {
  int execed[2];
  if (::pipe2(execed, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(execed[0]);
    if (lead && !joinParentLifetime(parent)) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    (void)::write(execed[1], "x", 1);
    ::_exit(127);
  }
  ::close(execed[1]);
  // The pipe's end: exec closed the child's copy (or it failed and said so first).
  pollfd entry{execed[0], POLLIN, 0};
  char failed = 0;
  const bool execd = ::poll(&entry, 1, 20'000) == 1 && ::read(execed[0], &failed, 1) == 0;
  ::close(execed[0]);
  EXPECT_TRUE(execd) << argv[0];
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

TEST(ProcessJob, RefusesWhatIsNotALivePlayerLeadingItsGroup) {
  Programs programs;
  ProcessJob job("orvane_player");
  // Each leads its group: only its name (or its end) is wrong.
  const fs::path otherCase = programs.dir / "ORVANE_Player";
  const fs::path suffixed = programs.dir / "orvane_player.exe";
  const fs::path inPlayerFolder = programs.dir / "player" / "orvane_player" / "other";
  const fs::path deleted = programs.dir / "deleted" / "orvane_player";
  fs::create_directories(inPlayerFolder.parent_path());
  fs::create_directories(deleted.parent_path());
  for (const fs::path& copy : {otherCase, suffixed, inPlayerFolder, deleted}) fs::copy_file("/bin/sleep", copy);
  std::vector<pid_t> running;
  for (const fs::path& program : {fs::path("/bin/sleep"), otherCase, suffixed, inPlayerFolder, deleted}) {
    running.push_back(spawn({program.string(), "600"}, true));
  }
  fs::remove(deleted);  // its exe link now reads "<path> (deleted)"
  running.push_back(spawn({programs.sleeper.string(), "600"}, false));
  const pid_t gone = spawn({programs.sleeper.string(), "0"}, true);
  ASSERT_TRUE(reaped(gone));
  struct Case {
    const char* what;
    std::int64_t pid;
  } cases[] = {{"zero", 0},
               {"negative", -1},
               {"beyond pid_t", std::int64_t{1} << 40},
               {"another program", running[0]},
               {"the name in other letters", running[1]},
               {"the name with a suffix", running[2]},
               {"another program in a folder named as the player", running[3]},
               {"a deleted player", running[4]},
               {"not a group leader", running[5]},
               {"ended", gone}};
  for (const Case& c : cases) EXPECT_FALSE(job.attach(c.pid)) << c.what;
  EXPECT_EQ(job.size(), 0u);
  for (const pid_t pid : running) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(reaped(pid));
  }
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
    // Returns once the player has exec'd, so its death signal surely was armed.
    const pid_t player = spawn({programs.sleeper.string(), "600"}, true);
    if (::write(fds[1], &player, sizeof player) != sizeof player) ::_exit(1);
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
