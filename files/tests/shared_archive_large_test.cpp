#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/archive_chunk_source.h"
#include "files/background_worker.h"
#include "files/message_queue.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_destination.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A sparse file above 4 GiB (sizes and offsets beyond 32 bits) streams from a writer worker
// through a bounded queue into the reader and commits, every digest checked.
TEST(SharedArchiveLarge, MultiGibSparseFileRoundTripsThroughWorkers) {
  testing_support::TempDir dir("velmora-large");
  const fs::path source = dir.path() / "source";
  fs::create_directories(source / "nested");
  const std::int64_t size = (4LL << 30) + 12345;
  {
    int fd = ::open((source / "nested/disk.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 1LL << 32), 6);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  testing_support::writeFile(source / "small.txt", "small");

  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  ASSERT_EQ(plan.byteCount, size + 5);

  fs::create_directory(dir.path() / "target");
  auto destination = SharedArchiveDestination::create(dir.path() / "target");
  MessageQueue<std::vector<std::uint8_t>> pipe(16);
  RemoteFileCancellation owner;
  BackgroundWorker<ArchiveSummary> writer([&](BackgroundWorker<ArchiveSummary>::Context& context) {
    auto summary = SharedArchiveCodec().encode(plan, context.cancellation(), [&](std::span<const std::uint8_t> chunk) {
      if (!pipe.push(std::vector<std::uint8_t>(chunk.begin(), chunk.end()), &context.cancellation())) {
        throw RemoteFileCancelled();
      }
    });
    pipe.close();
    return summary;
  });
  BackgroundWorker<ArchiveSummary> reader([&](BackgroundWorker<ArchiveSummary>::Context& context) {
    QueueChunkSource input(pipe);
    return SharedArchiveCodec().decode(input, destination.stagingDirectory(), SharedArchiveLimits::standard(),
                                       context.cancellation(), plan.byteCount);
  });
  const auto read = reader.wait(owner);
  const auto written = writer.wait(owner);
  EXPECT_EQ(read, written);
  EXPECT_EQ(read.bytes, size + 5);

  const auto committed = destination.commit("disk", RemoteTransferConflictPolicy::ask, owner);
  const fs::path copy = committed / "nested/disk.img";
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copy)), size);
  int fd = ::open(copy.c_str(), O_RDONLY);
  char buffer[8] = {};
  EXPECT_EQ(::pread(fd, buffer, 6, 1LL << 32), 6);
  EXPECT_EQ(std::string(buffer, 6), "middle");
  EXPECT_EQ(::pread(fd, buffer, 4, size - 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "tail");
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse
}

}  // namespace
}  // namespace velmora
