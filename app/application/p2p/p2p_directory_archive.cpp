#include "application/p2p/p2p_directory_archive.h"

#include <algorithm>
#include <fcntl.h>

#include "application/lan/lan_worker.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace {
constexpr const char* kGone = "共享项已撤销或不再可读";
}  // namespace

QCoro::Task<P2PJson> P2PDirectoryArchive::stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                                                 P2PSendOperations operations) {
  std::optional<SharedTransferDirectory> folder = openSharedTransferDirectory(root_, relative_, false, O_RDONLY);
  cancellation->throwIfCancelled();
  if (!folder) throw RemoteFilesFailure(kGone);
  SharedArchivePlan plan = co_await scanArchive(std::move(*folder), limits_, cancellation);
  cancellation->throwIfCancelled();
  co_await operations.sendControl(p2pArchiveMeta(plan.fileCount, plan.dirCount, plan.byteCount));

  // Frames go out as views of their buffer, so each full buffer is handed over and replaced.
  auto frame = std::make_shared<std::vector<std::uint8_t>>();
  frame->reserve(p2p::kFrameLimit);
  auto send = operations.sendBinary;
  std::function<QCoro::Task<void>(QByteArray)> sink = [frame, send,
                                                       cancellation](QByteArray chunk) -> QCoro::Task<void> {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.constData());
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(chunk.size());
    while (at < size) {
      const std::size_t take = std::min(size - at, p2p::kFrameLimit - frame->size());
      frame->insert(frame->end(), bytes + at, bytes + at + take);
      at += take;
      if (frame->size() == p2p::kFrameLimit) {
        auto full = std::make_shared<std::vector<std::uint8_t>>();
        full->reserve(p2p::kFrameLimit);
        full->swap(*frame);
        cancellation->throwIfCancelled();
        co_await send(std::move(full));
      }
    }
  };
  const ArchiveSummary summary = co_await sendArchiveBody(std::move(plan), cancellation, operations.progress, sink);
  cancellation->throwIfCancelled();
  if (!frame->empty()) co_await send(std::move(frame));
  co_return p2pArchiveDone(summary.digest, summary.files, summary.bytes);
}

}  // namespace velmora
