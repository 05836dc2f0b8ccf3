// Opens one store file when told to, for the test of two processes opening a file at once:
// prints "ready", waits for a line on standard input, opens, prints "opened" or the failure.
#include <cstdio>
#include <iostream>
#include <string>

#include "zandrel/shared/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  try {
    zandrel::storage::Store::open(argv[1]);
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "opened" << std::endl;
  return 0;
}
