#include "transport/p2p/p2p_file_sources.h"

#include <QDateTime>

#include "core/off_thread.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

constexpr const char* kNotShareable = "文件不存在或不可共享";
constexpr const char* kChangedWhileSent = "文件在传输中发生变化";
constexpr const char* kShortRead = "文件在传输过程中发生变化，请重试";

// The open file and its running digest; handed between pool jobs one at a time.
struct Reading {
  std::unique_ptr<LinuxArchiveFile> file;
  FileIdentityStamp facts;
  LanSha256 hash{LanSha256::kDefaultBlockSize};
  std::int64_t offset = 0;
};

bool sameFacts(const FileIdentityStamp& a, const FileIdentityStamp& b) {
  return a.size == b.size && a.modified == b.modified && a.modifiedFraction == b.modifiedFraction &&
         a.changed == b.changed && a.changedFraction == b.changedFraction && a.inode == b.inode && a.volume == b.volume;
}

}  // namespace

QCoro::Task<P2PJson> P2PSingleFile::stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                                           P2PSendOperations operations) {
  auto reading = std::make_shared<Reading>();
  const auto path = path_;
  auto open = [reading, path] {
    try {
      reading->file = LinuxArchiveFile::open(path, false);
    } catch (...) {
      reading->file.reset();
    }
    if (reading->file) reading->facts = reading->file->stamp();
  };
  co_await offUiThread(std::move(open));
  cancellation->throwIfCancelled();
  if (!reading->file) throw RemoteFilesFailure(kNotShareable);
  const std::int64_t size = reading->facts.size;
  const QDateTime modified = QDateTime::fromMSecsSinceEpoch(reading->facts.mtimeMs, Qt::UTC);
  co_await operations.sendControl(p2pFileMeta(name_, size, modified, p2pMimeType(name_)));

  for (;;) {
    cancellation->throwIfCancelled();
    auto token = cancellation;
    auto read = [reading, path, size, token]() -> std::shared_ptr<const std::vector<std::uint8_t>> {
      token->throwIfCancelled();
      const std::int64_t want = std::min<std::int64_t>(kBlock, size - reading->offset);
      auto block = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(want));
      std::size_t got = 0;
      while (got < block->size()) {
        const std::size_t n = reading->file->read(std::span(block->data() + got, block->size() - got));
        if (n == 0) break;
        got += n;
      }
      if (got != block->size()) throw RemoteFileIntegrityFailure(kShortRead);
      for (std::size_t at = 0; at < block->size(); at += LanSha256::kDefaultBlockSize)
        reading->hash.add(std::span(block->data() + at, std::min(LanSha256::kDefaultBlockSize, block->size() - at)));
      reading->offset += want;
      // After the last block the file must still be the one that was announced.
      if (reading->offset == size) {
        bool same = false;
        try {
          same = sameFacts(LinuxArchiveFile::pathStamp(path, false), reading->facts);
        } catch (...) {
        }
        if (!same) throw RemoteFileIntegrityFailure(kChangedWhileSent);
      }
      return block;
    };
    auto block = co_await offUiThread(std::move(read));
    cancellation->throwIfCancelled();
    if (!block->empty()) co_await operations.sendBinary(block);
    if (reading->offset >= size) break;
  }
  auto finish = [reading] {
    const std::string digest = reading->hash.finish();
    reading->file->close();
    return digest;
  };
  const std::string digest = co_await offUiThread(std::move(finish));
  co_return p2pDone(digest);
}

}  // namespace velmora
