// fake_native_rtc_host: standard output lines
//   "identity uid=U gid=G groups=A,B pid=P pgid=Q sid=S pdeathsig=N"
//   "env HOME=… USER=… XDG_RUNTIME_DIR=… DISPLAY=… NOTIFY_SOCKET=… XAUTHORITY=… PATH=… count=N"
//   (unset variables as "-", N the number of variables)
//   "first <first line of standard input>"
// then every further line comes back unchanged, and these act as well:
//   "ready exit N"       exits with N
//   "ready ignore-bye"   the end line and the end of input are ignored: it has to be killed
//   "ready spawn"        starts a child in its process group that waits forever ("spawned PID")
//   "ready escape"       starts a child in a session of its own that keeps standard output
//                        open and waits forever ("escaped PID"; the test ends it)
//   "ready flood N"      writes N lines "flood I L xxx…x." (L times x, L varying with I) at once
//   "ready stall"        says "stalled" and reads nothing more
// "bye …" or the end of input ends it with 0. One line "fake host stderr" goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <iostream>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string var(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "-";
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::fputs("fake host stderr\n", stderr);
  std::fflush(stderr);
  int pdeathsig = 0;
  prctl(PR_GET_PDEATHSIG, &pdeathsig);
  gid_t groups[64];
  int count = getgroups(64, groups);
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(groups[i]);
  say("identity uid=" + std::to_string(getuid()) + " gid=" + std::to_string(getgid()) + " groups=" + list +
      " pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()) + " sid=" + std::to_string(getsid(0)) +
      " pdeathsig=" + std::to_string(pdeathsig));
  int variables = 0;
  for (char** e = environ; *e; ++e) ++variables;
  say("env HOME=" + var("HOME") + " USER=" + var("USER") + " XDG_RUNTIME_DIR=" + var("XDG_RUNTIME_DIR") +
      " DISPLAY=" + var("DISPLAY") + " NOTIFY_SOCKET=" + var("NOTIFY_SOCKET") + " XAUTHORITY=" + var("XAUTHORITY") +
      " PATH=" + var("PATH") + " count=" + std::to_string(variables));
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  say("first " + line);
  bool ignoreBye = false;
  while (std::getline(std::cin, line)) {
    say(line);
    if (line.rfind("ready exit ", 0) == 0) return std::atoi(line.c_str() + 11);
    if (line == "ready ignore-bye") ignoreBye = true;
    if (line == "ready spawn") {
      pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      say("spawned " + std::to_string(child));
    }
    if (line == "ready escape") {
      pid_t child = fork();
      if (child == 0) {
        setsid();
        close(0);  // leaves the input to the host; keeps standard output open
        for (;;) pause();
      }
      say("escaped " + std::to_string(child));
    }
    if (line.rfind("ready flood ", 0) == 0) {
      const int count = std::atoi(line.c_str() + 12);
      for (int i = 0; i < count; ++i) {
        const int length = (i * 7919) % 4000;
        std::string flood = "flood " + std::to_string(i) + " " + std::to_string(length) + " ";
        flood.append(static_cast<std::size_t>(length), 'x');
        flood += ".\n";
        std::fputs(flood.c_str(), stdout);
      }
      std::fflush(stdout);
    }
    if (line == "ready stall") {
      say("stalled");
      for (;;) pause();
    }
    if (line.rfind("bye ", 0) == 0 && !ignoreBye) return 0;
  }
  while (ignoreBye) pause();
  return 0;
}
