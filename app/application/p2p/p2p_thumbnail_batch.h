#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>

#include "core/async.h"
#include "core/clock.h"
#include "domain/lan/lan_ticket.h"
#include "transport/p2p/p2p_transfer_source.h"

namespace velmora {

// One file whose thumbnail the receiver asks for, as it listed the file.
struct P2PThumbnailEntry {
  std::int64_t bytes = 0;
  std::int64_t modifiedMicros = 0;  // since the Unix epoch
  QString path;                     // relative to the share
};

// Up to 16 thumbnails of one share in one payload: waits for the receiver's single
// "thumbnail_request", then sends "thumbnail_meta" with each entry's length (0 for one without
// a valid thumbnail), the payload, and "done" with its digest.
class P2PThumbnailBatch : public P2PTransferSource {
 public:
  using Resolver = std::function<QCoro::Task<std::optional<QByteArray>>(P2PThumbnailEntry)>;
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::chrono::milliseconds kRequestWait{6000};

  P2PThumbnailBatch(LanThumbnailTicket ticket, Resolver resolver, Clock& clock)
      : ticket_(std::move(ticket)), resolver_(std::move(resolver)), clock_(clock) {}

  Kind kind() const override { return Kind::thumbnailBatch; }
  QString name() const override { return QStringLiteral("缩略图"); }
  QCoro::Task<P2PJson> stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                              P2PSendOperations operations) override;
  // Throws P2PFormatFailure on a request that is not 1 to 16 entries the ticket allows.
  bool accept(const std::string& type, const P2PJson& message) override;

 private:
  LanThumbnailTicket ticket_;
  Resolver resolver_;
  Clock& clock_;
  Completer<> requested_;
  std::vector<P2PThumbnailEntry> entries_;
};

}  // namespace velmora
