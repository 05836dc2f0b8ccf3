#include "application/p2p/p2p_thumbnail_batch.h"

#include "core/ui_mailbox.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "domain/time/iso_time.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

constexpr const char* kNoRequest = "未收到缩略图请求";

}  // namespace

bool P2PThumbnailBatch::accept(const std::string& type, const P2PJson& message) {
  if (type != "thumbnail_request") return false;
  if (requested_.isCompleted()) return true;
  const auto found = message.find("entries");
  if (found == message.end() || !found->is_array() || found->empty() || found->size() > kMaxEntries)
    throw P2PFormatFailure("thumbnail_request");
  const auto hasKind = [](std::string_view p) { return sharedThumbnailKindOf(p).has_value(); };
  std::vector<P2PThumbnailEntry> entries;
  for (const auto& item : *found) {
    if (!item.is_object()) throw P2PFormatFailure("thumbnail_request");
    const auto path = item.find("path");
    if (path == item.end() || !path->is_string() || !ticket_.allows(path->get<std::string>(), hasKind))
      throw P2PFormatFailure("thumbnail_request");
    const auto bytes = p2pInteger(item, "bytes");
    const auto mtime = item.find("mtime");
    const auto modified = mtime == item.end() || !mtime->is_string()
                              ? std::nullopt
                              : parseIsoMicros(QString::fromStdString(mtime->get<std::string>()));
    if (!bytes || *bytes < 0 || !modified) throw P2PFormatFailure("thumbnail_request");
    entries.push_back({*bytes, *modified, QString::fromStdString(path->get<std::string>())});
  }
  entries_ = std::move(entries);
  requested_.complete();
  return true;
}

QCoro::Task<P2PJson> P2PThumbnailBatch::stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                                               P2PSendOperations operations) {
  // The wait ends on the request, on the token (from any thread, handed to this one) or on time;
  // whichever comes first completes the one-shot request signal, so later ones change nothing.
  Completer<> requested = requested_;
  auto ended = std::make_shared<bool>(false);
  // Also when this frame is destroyed while it waits: a queued cancel must not resume it.
  struct EndMark {
    std::shared_ptr<bool> ended;
    ~EndMark() { *ended = true; }
  } mark{ended};
  auto timer = clock_.createTimer([requested, ended]() mutable {
    if (!*ended) requested.fail(std::make_exception_ptr(RemoteFilesFailure(kNoRequest)));
  });
  timer->start(kRequestWait, false);
  UiMailbox* mailbox = &UiMailbox::application();
  CancellationListenerScope listening(*cancellation, [requested, ended, mailbox]() mutable {
    mailbox->post([requested, ended]() mutable {
      if (!*ended) requested.complete();
    });
  });
  std::exception_ptr failure;
  try {
    co_await requested;
  } catch (...) {
    failure = std::current_exception();
  }
  *ended = true;
  timer->stop();
  if (failure) std::rethrow_exception(failure);
  cancellation->throwIfCancelled();

  std::vector<std::int64_t> sizes;
  auto payload = std::make_shared<std::vector<std::uint8_t>>();
  const std::vector<P2PThumbnailEntry> entries = entries_;
  for (const auto& entry : entries) {
    cancellation->throwIfCancelled();
    std::optional<QByteArray> jpeg = co_await resolver_(entry);
    cancellation->throwIfCancelled();
    if (jpeg && validFileThumbnail(*jpeg)) {
      sizes.push_back(jpeg->size());
      payload->insert(payload->end(), jpeg->begin(), jpeg->end());
    } else {
      sizes.push_back(0);
    }
  }
  co_await operations.sendControl(p2pThumbnailMeta(static_cast<std::int64_t>(payload->size()), sizes));
  LanSha256 hash(LanSha256::kDefaultBlockSize);
  for (std::size_t at = 0; at < payload->size(); at += LanSha256::kDefaultBlockSize)
    hash.add(std::span(payload->data() + at, std::min(LanSha256::kDefaultBlockSize, payload->size() - at)));
  const std::string digest = hash.finish();
  if (!payload->empty()) co_await operations.sendBinary(payload);
  co_return p2pDone(digest);
}

}  // namespace velmora
