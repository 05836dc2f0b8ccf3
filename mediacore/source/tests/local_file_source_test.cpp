#include "zandrel/source/local_file_source.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "test_support.h"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

bool never_network(const std::string&, int) { return false; }

std::shared_ptr<LocalFileSource> open_ok(const std::string& path, CancelToken t = CancelToken()) {
  auto r = open_local_file(path, std::move(t), never_network);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : source_error_text(r.error()));
  return r.ok() ? r.value() : nullptr;
}

std::string read(ByteSource& s, uint64_t off, size_t len) {
  std::string buf(len, '\0');
  auto r = s.read_at(off, reinterpret_cast<uint8_t*>(buf.data()), len);
  EXPECT_TRUE(r.ok());
  buf.resize(r.ok() ? r.value() : 0);
  return buf;
}

TEST(LocalFileSourceTest, ReadsAtRandomOffsetsAndAtTheEnd) {
  TempDir dir;
  std::string content = pattern(300000);
  writeFile(dir / "a.bin", content);
  auto s = open_ok((dir / "a.bin").string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), content.size());
  EXPECT_TRUE(s->is_seekable());
  EXPECT_FALSE(s->has_reader());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    uint64_t off = rng() % content.size();
    size_t len = rng() % 70000;
    EXPECT_EQ(read(*s, off, len), content.substr(off, len)) << off << "+" << len;
  }
  EXPECT_EQ(read(*s, content.size() - 10, 100), content.substr(content.size() - 10)) << "straddling the end";
  EXPECT_EQ(read(*s, content.size(), 100), "");
  EXPECT_EQ(read(*s, content.size() + 5000, 100), "");
  EXPECT_EQ(read(*s, UINT64_MAX, 100), "");
  EXPECT_EQ(read(*s, 0, 0), "");
}

TEST(LocalFileSourceTest, OpeningFailuresAreIoErrorsAndACancelledTokenComesFirst) {
  TempDir dir;
  writeFile(dir / "empty", "");
  auto empty = open_ok((dir / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->is_seekable());

  auto missing = open_local_file((dir / "missing").string(), CancelToken(), never_network);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, SourceError::Kind::Io);
  EXPECT_EQ(source_error_text(missing.error()), "I/O error: No such file or directory");
  auto folder = open_local_file(dir.path().string(), CancelToken(), never_network);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, SourceError::Kind::Io);
  writeFile(dir / "a", "x");
  auto nul = open_local_file((dir / "a").string() + std::string(1, '\0') + "b", CancelToken(), never_network);
  ASSERT_FALSE(nul.ok()) << "not the file in front of the NUL";
  EXPECT_EQ(source_error_text(nul.error()), "I/O error: Invalid argument");
  CancelToken cancelled;
  cancelled.cancel();
  auto c = open_local_file((dir / "missing").string(), cancelled, never_network);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(source_error_text(c.error()), "source read cancelled");
}

// A FIFO's open(2) without O_NONBLOCK waits for a writer, so a FIFO named like media or a
// subtitle file would block its opener past any cancel.
TEST(LocalFileSourceTest, FifosSocketsAndDevicesAreRefusedAtOnceAsIllegalSeek) {
  TempDir dir;
  const std::string fifo = (dir / "Movie.mkv").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir / "sock").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"fifo", fifo}, {"socket", socket_path}, {"character device", "/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opening =
        std::async(std::launch::async, [&] { return open_local_file(c.path, CancelToken(), never_network); });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits for a writer";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
    }
    auto r = opening.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SourceError::Kind::Io);
    EXPECT_EQ(source_error_text(r.error()), "I/O error: Illegal seek");
  }
  ::close(sock);

  // A writer on the FIFO changes nothing: it is still no file.
  const int writer_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_end, 0);
  ASSERT_EQ(::write(writer_end, "abc", 3), 3);
  auto r = open_local_file(fifo, CancelToken(), never_network);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(source_error_text(r.error()), "I/O error: Illegal seek");
  ::close(writer_end);

  // A link to a regular file still opens, and reads in blocking mode to the end.
  writeFile(dir / "real.bin", pattern(70000));
  std::filesystem::create_symlink(dir / "real.bin", dir / "link.bin");
  auto linked = open_ok((dir / "link.bin").string());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->size(), 70000u);
  EXPECT_EQ(read(*linked, 0, 70000), pattern(70000));
}

TEST(LocalFileSourceTest, CancelIsFinalForReadsWhileSizeStillAnswers) {
  TempDir dir;
  writeFile(dir / "a", pattern(1000));
  CancelToken load;
  auto s = open_ok((dir / "a").string(), load);
  ASSERT_TRUE(s);
  CancelToken caller;
  caller.cancel();
  uint8_t b[10];
  EXPECT_TRUE(s->read_at_with_token(0, b, 10, caller).error().is_cancelled());
  EXPECT_TRUE(s->read_at(0, b, 10).ok()) << "the caller's token does not cancel the source";
  s->cancel();
  EXPECT_TRUE(s->read_at(0, b, 10).error().is_cancelled());
  EXPECT_TRUE(s->read_at_with_token(0, b, 10, CancelToken()).error().is_cancelled());
  EXPECT_TRUE(load.is_cancelled()) << "the source's token is the load's";
  EXPECT_EQ(s->size(), 1000u);
  EXPECT_TRUE(s->is_seekable());
  auto related = s->open_related("x", CancelToken());
  EXPECT_EQ(source_error_text(related.error()), "related resource is unavailable");
}

TEST(LocalFileSourceTest, AFileThatShrinksOrDisappearsWhileOpenKeepsItsLength) {
  TempDir dir;
  std::string content = pattern(50000);
  writeFile(dir / "a", content);
  auto s = open_ok((dir / "a").string());
  ASSERT_TRUE(s);
  ASSERT_EQ(truncate((dir / "a").c_str(), 1000), 0);
  EXPECT_EQ(s->size(), 50000u) << "the length is taken once";
  EXPECT_EQ(read(*s, 900, 500), content.substr(900, 100)) << "short read up to the new end";
  EXPECT_EQ(read(*s, 20000, 500), "");
  std::filesystem::remove(dir / "a");
  EXPECT_EQ(read(*s, 0, 1000), content.substr(0, 1000)) << "the open handle still reads";
}

TEST(LocalFileSourceTest, LocalFilesGetNoReaderThread) {
  TempDir dir;
  writeFile(dir / "a", "x");
  auto r = open_local_file((dir / "a").string(), CancelToken());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()->has_reader());
  EXPECT_TRUE(is_network_path("//server/share/a.mkv", -1));
  EXPECT_FALSE(is_network_path("/tmp/a", -1));
}

TEST(LocalFileSourceTest, ConcurrentReadsDoNotDisturbEachOther) {
  TempDir dir;
  std::string content = pattern(1 << 20);
  writeFile(dir / "a", content);
  auto s = open_ok((dir / "a").string());
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        uint64_t off = rng() % content.size();
        std::string buf(4096, '\0');
        auto r = s->read_at(off, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
        if (!r.ok() || buf.substr(0, r.value()) != content.substr(off, r.value())) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
