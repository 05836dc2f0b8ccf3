#pragma once

#include <cstddef>
#include <string>

namespace m1 {

inline constexpr size_t kMaxLineBytes = 262144;

// Reads lines from a file descriptor without blocking for more than `poll_ms` while idle.
class LineReader {
 public:
  enum class Status { Line, NothingYet, End, TooLong };

  explicit LineReader(int fd, int poll_ms = 10) : fd_(fd), poll_ms_(poll_ms) {}
  Status read_line(std::string& line);

 private:
  int fd_;
  int poll_ms_;
  std::string buffer_;
  size_t start_ = 0;
  bool ended_ = false;
};

}  // namespace m1
