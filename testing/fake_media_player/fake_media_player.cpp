// A media player stand-in. Reads the one JSON line from standard input and then, by mode:
//   ready              says ready, exits when its input ends (the default)
//   ready-spaced       says a ready line with blanks in it, exits when its input ends
//   silent             never says ready, exits when its input ends
//   exit-after-ready   says ready and exits
//   download-early     asks for a download, then says ready, then exits
//   download           says ready, asks for a download, exits
//   ignore-stdin       says ready and keeps running after its input ends
//   fork-sleeper       says ready, starts a child that holds the output pipes and sleeps, exits
//                      when its input ends (leaving the child behind)
//   fork-sleeper-stay  the same, but keeps running after its input ends
//   fork-escaper       the same as fork-sleeper, but the child leaves for a session of its own
//   exit-at-once       exits with 3 before reading anything
// With FAKE_MEDIA_PLAYER_RECORD=<file> it appends "pid <pid> <pgid>", the line it got and
// "sleeper <pid>" to that file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* recordPath = nullptr;

void record(const std::string& text) {
  if (!recordPath) return;
  if (FILE* file = std::fopen(recordPath, "a")) {
    std::fprintf(file, "%s\n", text.c_str());
    std::fclose(file);
  }
}

void say(const char* line) {
  const std::string text = std::string(line) + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(5);
}

std::string readLine() {
  std::string line;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void waitForInputEnd() {
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* chosen = argc > 1 ? argv[1] : std::getenv("FAKE_MEDIA_PLAYER_MODE");
  const std::string mode = chosen ? chosen : "ready";
  recordPath = std::getenv("FAKE_MEDIA_PLAYER_RECORD");
  if (mode == "exit-at-once") return 3;
  record("pid " + std::to_string(::getpid()) + " " + std::to_string(::getpgrp()));
  const std::string line = readLine();
  record(line);
  if (mode == "ready-spaced") {
    say("{ \"event\" : \"ready\" }");
  } else if (mode == "download-early") {
    say("{\"event\":\"download\"}");
    say("{\"event\":\"ready\"}");
    return 0;
  } else if (mode != "silent") {
    say("{\"event\":\"ready\"}");
  }
  if (mode == "exit-after-ready") return 0;
  if (mode == "download") {
    say("{\"event\":\"download\"}");
    return 0;
  }
  if (mode == "ignore-stdin") {
    waitForInputEnd();
    for (;;) ::pause();
  }
  if (mode.rfind("fork-", 0) == 0) {
    if (::fork() == 0) {
      // The child names itself once it has left, so the test never ends the group before it has.
      if (mode == "fork-escaper") ::setsid();
      record("sleeper " + std::to_string(::getpid()));
      for (;;) ::pause();
    }
  }
  if (mode == "fork-sleeper-stay") {
    waitForInputEnd();
    for (;;) ::pause();
  }
  waitForInputEnd();
  return 0;
}
