// native_rtc_line_program: plays a script from NATIVE_RTC_LINE_SCRIPT, one step a line:
//   "say TEXT"      writes TEXT as a line to standard output
//   "await PREFIX"  reads standard input until a line that begins with PREFIX
//   "exit N"        exits with N at once
// then reads standard input until "bye …" or its end, and exits with 0. "bye" or the end of
// input while a step waits ends it with 0 as well.
// NATIVE_RTC_LINE_ENV_FILE: the file that gets every variable whose name begins with "M1_", as
// NAME=VALUE lines in name order, then "end"; written whole before anything else happens.
// NATIVE_RTC_LINE_INPUT_FILE: the file every line read from standard input is appended to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string var(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void writeEnvironment(const std::string& path) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("M1_", 0) == 0) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  // Renamed into place, so a reader never sees half of it.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    for (const auto& entry : entries) out << entry << '\n';
    out << "end\n";
  }
  std::rename(partial.c_str(), path.c_str());
}

// The next input line, noted in the input file; false at the end of input or on "bye".
bool readLine(std::string& line, const std::string& inputFile) {
  if (!std::getline(std::cin, line)) return false;
  if (!inputFile.empty()) std::ofstream(inputFile, std::ios::app) << line << '\n';
  return line.rfind("bye", 0) != 0;
}

}  // namespace

int main() {
  const std::string envFile = var("NATIVE_RTC_LINE_ENV_FILE");
  if (!envFile.empty()) writeEnvironment(envFile);
  const std::string inputFile = var("NATIVE_RTC_LINE_INPUT_FILE");
  std::istringstream script(var("NATIVE_RTC_LINE_SCRIPT"));
  std::string line;
  for (std::string step; std::getline(script, step);) {
    if (step.rfind("say ", 0) == 0) {
      std::fputs((step.substr(4) + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else if (step.rfind("await ", 0) == 0) {
      const std::string prefix = step.substr(6);
      for (;;) {
        if (!readLine(line, inputFile)) return 0;
        if (line.rfind(prefix, 0) == 0) break;
      }
    } else if (step.rfind("exit ", 0) == 0) {
      return std::atoi(step.c_str() + 5);
    }
  }
  while (readLine(line, inputFile)) {
  }
  return 0;
}
