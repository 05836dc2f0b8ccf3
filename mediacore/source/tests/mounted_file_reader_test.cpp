#include "zandrel/source/mounted_file_reader.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/temp_dir.h"
#include "test_support.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/source/local_file_source.h"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

bool always_network(const std::string&, int) { return true; }

// A file whose reads can be held, and that tells when it is closed.
class GatedFile final : public PositionalFile {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int reads_started = 0;
    bool closed = false;
    std::string thread_name;
  };
  explicit GatedFile(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~GatedFile() override {
    std::lock_guard lock(s_->m);
    s_->closed = true;
    s_->cv.notify_all();
  }
  SourceResult<size_t> pread(uint64_t offset, uint8_t* dst, size_t len) override {
    std::unique_lock lock(s_->m);
    ++s_->reads_started;
    s_->thread_name = current_thread_name();
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    for (size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(offset + i);
    return len;
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(MountedFileReaderTest, NetworkFilesAreReadThroughTheReaderThread) {
  TempDir dir;
  std::string content = pattern(3 << 20);
  writeFile(dir / "a", content);
  auto r = open_local_file((dir / "a").string(), CancelToken(), always_network);
  ASSERT_TRUE(r.ok());
  auto s = r.value();
  EXPECT_TRUE(s->has_reader());
  std::string buf(2 << 20, '\0');
  auto n = s->read_at(1000, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), kMountedReadChunk) << "one read returns at most 512 KiB";
  EXPECT_EQ(buf.substr(0, n.value()), content.substr(1000, n.value()));
  n = s->read_at(content.size() - 3, reinterpret_cast<uint8_t*>(buf.data()), 100);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 3u);
  n = s->read_at(content.size(), reinterpret_cast<uint8_t*>(buf.data()), 100);
  EXPECT_EQ(n.value(), 0u);

  // Two threads at once each get their own bytes.
  std::string b1(70000, '\0'), b2(70000, '\0');
  std::thread t1(
      [&] { EXPECT_EQ(s->read_at(5, reinterpret_cast<uint8_t*>(b1.data()), b1.size()).value(), b1.size()); });
  std::thread t2(
      [&] { EXPECT_EQ(s->read_at(900000, reinterpret_cast<uint8_t*>(b2.data()), b2.size()).value(), b2.size()); });
  t1.join();
  t2.join();
  EXPECT_EQ(b1, content.substr(5, b1.size()));
  EXPECT_EQ(b2, content.substr(900000, b2.size()));
}

TEST(MountedFileReaderTest, CancellingAStalledReadReturnsAndTheThreadFinishesItLater) {
  auto sh = std::make_shared<GatedFile::Shared>();
  sh->hold = true;
  auto started = start_mounted_reader(std::make_unique<GatedFile>(sh));
  ASSERT_TRUE(started.ok());
  auto reader = std::move(started.value());
  CancelToken token;
  auto pending = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return mounted_read(*reader, 0, b, sizeof b, token);
  });
  {
    std::unique_lock lock(sh->m);
    sh->cv.wait(lock, [&] { return sh->reads_started == 1; });
    EXPECT_EQ(sh->thread_name, "zandrel-mount-io");
  }
  token.cancel();
  auto r = pending.get();  // returns while the file read is still held
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());

  // The next request is served once the stalled read has ended.
  auto next = std::async(std::launch::async, [&] {
    uint8_t b[4];
    auto n = mounted_read(*reader, 10, b, sizeof b, CancelToken());
    return n.ok() ? std::vector<uint8_t>(b, b + n.value()) : std::vector<uint8_t>{};
  });
  {
    std::lock_guard lock(sh->m);
    sh->hold = false;
    sh->cv.notify_all();
  }
  EXPECT_EQ(next.get(), (std::vector<uint8_t>{10, 11, 12, 13}));

  // Releasing the reader ends the thread, which closes its file.
  reader.reset();
  std::unique_lock lock(sh->m);
  EXPECT_TRUE(sh->cv.wait_for(lock, std::chrono::seconds(10), [&] { return sh->closed; }));
}

TEST(MountedFileReaderTest, ARequestWithACancelledTokenIsNotRead) {
  auto sh = std::make_shared<GatedFile::Shared>();
  auto reader = start_mounted_reader(std::make_unique<GatedFile>(sh)).value();
  CancelToken token;
  token.cancel();
  uint8_t b[4];
  EXPECT_TRUE(mounted_read(*reader, 0, b, 4, token).error().is_cancelled());
  EXPECT_EQ(mounted_read(*reader, 0, b, 4, CancelToken()).value(), 4u);
  std::lock_guard lock(sh->m);
  EXPECT_EQ(sh->reads_started, 1);
}

TEST(MountedFileReaderTest, AGoneReaderThreadIsABrokenPipe) {
  auto [tx, rx] = bounded_channel<MountedReadRequest>(1);
  rx.reset();
  MountedFileReader reader(std::move(tx));
  uint8_t b[4];
  auto r = mounted_read(reader, 0, b, 4, CancelToken());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io, std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(source_error_text(r.error()), "I/O error: mounted-file reader exited");
}

}  // namespace
