#include "files/shared_media_reader.h"

#include <algorithm>
#include <utility>

#include "files/archive_source_file.h"
#include "files/background_worker.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

constexpr const char* kSourceFileChanged = "源文件已变化或已停止共享，请刷新共享池";

struct ReadAnswer {
  FileIdentityStamp stamp;
  std::vector<std::uint8_t> bytes;
};

ReadAnswer readExact(const std::string& path, std::optional<FileIdentityStamp> pinned, std::int64_t fileSize,
                     std::int64_t modifiedMs, std::int64_t offset, std::int64_t length,
                     const RemoteFileCancellation& cancellation) {
  try {
    auto file = ArchiveSourceFile::open(path);
    const FileIdentityStamp stamp = file->stamp();
    if (stamp.size != fileSize || stamp.mtimeMs != modifiedMs || (pinned && stamp != *pinned)) {
      throw RemoteFileIntegrityFailure(kSourceFileChanged);
    }
    file->seek(offset);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      cancellation.throwIfCancelled();
      const std::size_t want = std::min(bytes.size() - filled, ArchiveSourceFile::kBlockSize);
      const std::size_t n = file->read(std::span(bytes.data() + filled, want));
      if (n == 0) throw RemoteFileIntegrityFailure(kSourceFileChanged);  // the file shrank
      filled += n;
    }
    // A second open catches a file replaced under the same name during the read.
    if (file->stamp() != stamp || ArchiveSourceFile::stampAt(path) != stamp) {
      throw RemoteFileIntegrityFailure(kSourceFileChanged);
    }
    return {stamp, std::move(bytes)};
  } catch (const RemoteFileCancelled&) {
    throw;
  } catch (const RemoteFilesFailure&) {
    throw RemoteFileIntegrityFailure(kSourceFileChanged);
  }
}

}  // namespace

SharedMediaReader::SharedMediaReader(std::string filePath, std::int64_t fileSize, std::int64_t modifiedMs,
                                     std::function<bool()> stillShared)
    : filePath_(std::move(filePath)),
      fileSize_(fileSize),
      modifiedMs_(modifiedMs),
      stillShared_(std::move(stillShared)) {}

std::vector<std::uint8_t> SharedMediaReader::read(std::int64_t offset, std::int64_t length,
                                                  const RemoteFileCancellation& cancellation) {
  cancellation.throwIfCancelled();
  if (!stillShared_()) throw RemoteFileIntegrityFailure(kSourceFileChanged);
  if (offset < 0 || offset > fileSize_ || length < 0 || length > kMaxRange || length > fileSize_ - offset) {
    throw RemoteFilesFailure("预览范围无效");
  }
  BackgroundWorker<ReadAnswer> worker([path = filePath_, pinned = pinnedStamp_, size = fileSize_,
                                       modified = modifiedMs_, offset,
                                       length](BackgroundWorker<ReadAnswer>::Context& context) {
    return readExact(path, pinned, size, modified, offset, length, context.cancellation());
  });
  ReadAnswer answer = worker.wait(cancellation);
  cancellation.throwIfCancelled();
  if (!stillShared_()) throw RemoteFileIntegrityFailure(kSourceFileChanged);
  if (pinnedStamp_ && answer.stamp != *pinnedStamp_) throw RemoteFileIntegrityFailure(kSourceFileChanged);
  pinnedStamp_ = answer.stamp;
  return std::move(answer.bytes);
}

void SharedMediaReader::verify(const RemoteFileCancellation& cancellation) { read(0, 0, cancellation); }

}  // namespace velmora
