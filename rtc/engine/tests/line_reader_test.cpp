#include "line_reader.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace m1 {
namespace {

// A pipe whose write end is fed by the test.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

LineReader::Status next(LineReader& r, std::string& line) {
  for (;;) {
    auto s = r.read_line(line);
    if (s != LineReader::Status::NothingYet) return s;
  }
}

TEST(LineReader, SplitsLinesKeepsEmptyOnesAndReturnsLastLineWithoutFeed) {
  Pipe p;
  p.write("one\n\ntwo\r\nlast");
  p.close_write();
  LineReader r(p.fds[0]);
  std::string line;
  ASSERT_EQ(next(r, line), LineReader::Status::Line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(next(r, line), LineReader::Status::Line);
  EXPECT_EQ(line, "");
  ASSERT_EQ(next(r, line), LineReader::Status::Line);
  EXPECT_EQ(line, "two\r");
  ASSERT_EQ(next(r, line), LineReader::Status::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(next(r, line), LineReader::Status::End);
  EXPECT_EQ(next(r, line), LineReader::Status::End);
}

TEST(LineReader, IdlePipeGivesNothingYet) {
  Pipe p;
  LineReader r(p.fds[0], 1);
  std::string line;
  EXPECT_EQ(r.read_line(line), LineReader::Status::NothingYet);
  p.write("x\n");
  EXPECT_EQ(next(r, line), LineReader::Status::Line);
  EXPECT_EQ(line, "x");
}

TEST(LineReader, LineLimitIsExactAndCheckedWithoutFeedToo) {
  struct Case {
    size_t length;
    bool feed;
    LineReader::Status first;
  };
  const Case cases[] = {{kMaxLineBytes, true, LineReader::Status::Line},
                        {kMaxLineBytes + 1, true, LineReader::Status::TooLong},
                        {kMaxLineBytes + 1, false, LineReader::Status::TooLong},
                        {kMaxLineBytes, false, LineReader::Status::Line}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.feed ? " with feed" : " without feed"));
    Pipe p;
    std::thread writer([&] {
      p.write(std::string(c.length, 'a') + (c.feed ? "\n" : ""));
      p.close_write();
    });
    LineReader r(p.fds[0]);
    std::string line;
    EXPECT_EQ(next(r, line), c.first);
    if (c.first == LineReader::Status::Line) {
      EXPECT_EQ(line.size(), c.length);
    }
    // A too-long line is reported before the writer's remainder is read: let it finish.
    if (c.first == LineReader::Status::TooLong) {
      char buf[65536];
      while (::read(p.fds[0], buf, sizeof buf) > 0) {
      }
    }
    writer.join();
  }
}

}  // namespace
}  // namespace m1
