// Stands in for the assistant in update tests: records that it was started and where.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

int main(int, char** argv) {
  const char* log = std::getenv("FAKE_ASSISTANT_LOG");
  if (!log) return 0;
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::ofstream out(log, std::ios::app);
  out << argv[0] << " " << cwd << "\n";
  return 0;
}
