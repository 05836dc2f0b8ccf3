#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace m1 {

LineReader::Status LineReader::read_line(std::string& line) {
  for (;;) {
    const size_t lf = buffer_.find('\n', start_);
    if (lf != std::string::npos) {
      if (lf - start_ > kMaxLineBytes) return Status::TooLong;
      line.assign(buffer_, start_, lf - start_);
      start_ = lf + 1;
      return Status::Line;
    }
    // Checked before the buffer grows: it never holds more than the limit plus one read.
    if (buffer_.size() - start_ > kMaxLineBytes) return Status::TooLong;
    buffer_.erase(0, start_);
    start_ = 0;
    if (ended_) break;

    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms_);
    if (r < 0 && errno == EINTR) return Status::NothingYet;
    if (r == 0) return Status::NothingYet;
    if (r < 0 || (p.revents & POLLNVAL)) {
      ended_ = true;
      break;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Status::NothingYet;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  if (buffer_.empty()) return Status::End;
  // A last line without a line feed.
  line = std::move(buffer_);
  buffer_.clear();
  start_ = 0;
  return Status::Line;
}

}  // namespace m1
