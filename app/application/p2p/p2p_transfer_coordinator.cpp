#include "application/p2p/p2p_transfer_coordinator.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "application/p2p/p2p_directory_archive.h"
#include "application/p2p/p2p_thumbnail_batch.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/shared_media_reader.h"
#include "files/shared_transfer_names.h"
#include "transport/p2p/p2p_file_sources.h"
#include "transport/p2p/p2p_range_transfer.h"

namespace velmora {

P2PTransferCoordinator::P2PTransferCoordinator(Collaborators collaborators) : c_(std::move(collaborators)) {}

P2PTransferCoordinator::~P2PTransferCoordinator() {
  halt();
  *alive_ = false;
}

void P2PTransferCoordinator::begin() {
  halt();
  running_ = true;
  auto alive = alive_;
  listenTo(
      c_.gateway, [this](const RealtimeEvent& event) { handleRealtimeEvent(event); },
      [this, alive] {
        if (*alive) detach(reconcile());
      });
  detach(reconcile());
}

namespace {

// A transfer's cancel with the transfer kept until it has run: a cancel can end the session at
// once, and with it every other hold on the transfer (its entry, the session's own coroutine).
QCoro::Task<void> cancelKept(std::shared_ptr<P2PFileTransfer> transfer) { co_await transfer->cancel(); }

}  // namespace

void P2PTransferCoordinator::halt() {
  running_ = false;
  ++generation_;
  reconciling_ = false;
  turnedAway_ = false;
  auto entries = std::move(transfers_);
  transfers_.clear();
  thumbnailSession_.reset();
  for (auto& [id, entry] : entries) {
    entry.served->store(false);
    if (entry.transfer) detach(cancelKept(entry.transfer));
  }
  stopListening();
}

void P2PTransferCoordinator::dispose() {
  halt();
  dataSessionEnded_.close();
}

void P2PTransferCoordinator::cancelFolder(const QString& localId) {
  // Taken first: a cancel that ends its session at once takes its entry out of transfers_.
  std::vector<std::shared_ptr<P2PFileTransfer>> cancelling;
  for (auto& [id, entry] : transfers_) {
    if (entry.session.folderLocalId != localId) continue;
    entry.served->store(false);
    if (entry.transfer) cancelling.push_back(entry.transfer);
  }
  for (auto& transfer : cancelling) detach(cancelKept(std::move(transfer)));
}

std::size_t P2PTransferCoordinator::dataCount() const {
  return static_cast<std::size_t>(std::count_if(transfers_.begin(), transfers_.end(), [](const auto& entry) {
    return !entry.second.released && !entry.second.session.thumbnail;
  }));
}

std::size_t P2PTransferCoordinator::admitted() const {
  return static_cast<std::size_t>(
      std::count_if(transfers_.begin(), transfers_.end(), [](const auto& entry) { return !entry.second.released; }));
}

void P2PTransferCoordinator::release(std::int64_t id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end() || found->second.released) return;
  found->second.released = true;
  if (found->second.session.thumbnail) {
    if (thumbnailSession_ == id) thumbnailSession_.reset();
  } else {
    dataSessionEnded_.add(id);
  }
  if (turnedAway_ && running_) {
    turnedAway_ = false;
    detach(reconcile());
  }
}

QCoro::Task<void> P2PTransferCoordinator::reconcile() {
  if (!running_ || reconciling_) co_return;
  const QString device = c_.deviceId ? c_.deviceId() : QString();
  if (device.isEmpty()) co_return;
  reconciling_ = true;
  const std::uint64_t g = generation_;
  auto alive = alive_;
  std::optional<std::vector<ComputerP2PSession>> sessions;
  try {
    sessions = co_await c_.api->pendingP2PSessions(device);
  } catch (...) {
  }
  if (!*alive) co_return;
  if (running_ && generation_ == g) {
    if (sessions) {
      for (const auto& session : *sessions)
        if (session.status == QLatin1String("pending")) detach(handleSession(session));
    } else if (c_.status) {
      c_.status(QStringLiteral("P2P 请求检查失败"));
    }
  }
  if (generation_ == g) reconciling_ = false;
}

void P2PTransferCoordinator::handleRealtimeEvent(const RealtimeEvent& event) {
  if (!running_) return;
  auto payload = deviceWarehouseEventPayload(event, {"warehouse_p2p_session.created", "warehouse_p2p_session.updated"},
                                             c_.deviceId ? c_.deviceId() : QString());
  if (!payload) return;
  ComputerP2PSession session;
  try {
    session = ComputerP2PSession::fromJson(*payload);
  } catch (...) {
    return;
  }
  const QString& status = session.status;
  if (status == QLatin1String("failed") || status == QLatin1String("expired") || status == QLatin1String("cancelled"))
    return;
  detach(handleSession(std::move(session)));
}

std::optional<SharedFolder> P2PTransferCoordinator::findFolder(const QString& localId) const {
  if (!c_.servedFolders) return std::nullopt;
  for (const auto& folder : c_.servedFolders())
    if (folder.localId == localId) return folder;
  return std::nullopt;
}

std::shared_ptr<P2PTransferSource> P2PTransferCoordinator::source(
    const SharedFolder& share, const ComputerP2PSession& session,
    const std::shared_ptr<std::atomic<bool>>& served) const {
  if (session.thumbnail) {
    if (!c_.thumbnails || !c_.thumbnails->folder(share.localId)) return nullptr;
    LanThumbnailTicket ticket;
    ticket.folderLocalId = share.localId.toStdString();
    ticket.prefix = session.relativePath.toStdString();
    if (share.isFile()) ticket.singlePath = std::filesystem::path(share.path.toStdString()).filename().string();
    SharedThumbnailSource* thumbnails = c_.thumbnails;
    const QString localId = share.localId;
    auto alive = alive_;
    P2PThumbnailBatch::Resolver resolve = [thumbnails, localId,
                                           alive](P2PThumbnailEntry entry) -> QCoro::Task<std::optional<QByteArray>> {
      if (!*alive) co_return std::nullopt;
      SharedThumbnailRevision expected{entry.bytes, entry.modifiedMicros, entry.path};
      QString path = entry.path;
      std::optional<QByteArray> jpeg = co_await thumbnails->resolve(localId, path, expected);
      co_return jpeg;
    };
    return std::make_shared<P2PThumbnailBatch>(std::move(ticket), std::move(resolve),
                                               c_.clock ? *c_.clock : Clock::instance());
  }
  if (session.archive) {
    if (share.entryKind != SharedEntryKind::folder) return nullptr;
    const std::string relative = session.relativePath.toStdString();
    const auto depth = static_cast<long long>(SharedArchiveLimits::standard().maxDepth);
    if (!relative.empty() && !archivePath(relative, depth)) return nullptr;
    auto root = c_.resolver.canonicalShare(share.path.toStdString(), share.entryKind);
    auto directory = root ? sharedTransferDirectory(*root, relative, false) : std::nullopt;
    if (!directory) return nullptr;
    const std::string last =
        directory->filename().empty() ? directory->parent_path().filename().string() : directory->filename().string();
    return std::make_shared<P2PDirectoryArchive>(QString::fromStdString(last), *root, relative);
  }
  auto resolved =
      c_.resolver.resolveFile(session.relativePath.toStdString(), share.path.toStdString(), share.entryKind);
  if (!resolved) return nullptr;
  const QString name = QString::fromStdString(resolved->filename().string());
  if (!session.range) return std::make_shared<P2PSingleFile>(name, *resolved);
  if (!session.sourceSize || *session.sourceSize < 0 || !session.sourceModifiedAt) return nullptr;
  const std::int64_t mtimeMs = session.sourceModifiedAt->toMSecsSinceEpoch();
  auto reader = std::make_shared<SharedMediaReader>(resolved->string(), *session.sourceSize, mtimeMs,
                                                    [served] { return served->load(); });
  return std::make_shared<P2PRangeSource>(name, std::move(reader), *session.sourceSize, mtimeMs);
}

QCoro::Task<void> P2PTransferCoordinator::handleSession(ComputerP2PSession session) {
  if (!running_ || transfers_.count(session.id)) co_return;
  if (session.status != QLatin1String("pending") && session.status != QLatin1String("answered")) co_return;
  const bool thumbnail = session.thumbnail;
  if (thumbnail ? thumbnailSession_.has_value() : dataCount() >= kDataSessions) {
    turnedAway_ = true;
    co_return;
  }
  const std::uint64_t g = generation_;
  const std::int64_t id = session.id;
  auto alive = alive_;
  auto served = std::make_shared<std::atomic<bool>>(true);
  transfers_[id] = Entry{session, nullptr, served};
  if (thumbnail) thumbnailSession_ = id;
  bool failed = false;
  try {
    auto folder = findFolder(session.folderLocalId);
    std::shared_ptr<P2PTransferSource> made = folder ? source(*folder, session, served) : nullptr;
    auto again = findFolder(session.folderLocalId);
    if (made && again && again->path == folder->path && again->entryKind == folder->entryKind) {
      P2PFileTransfer::Collaborators calls;
      calls.api = c_.api;
      calls.gateway = c_.gateway;
      calls.observer = c_.observer;
      calls.status = [this, alive, g](QString text) {
        if (*alive && running_ && generation_ == g && c_.status) c_.status(text);
      };
      calls.peers = c_.peers;
      calls.clock = c_.clock;
      calls.released = [this, alive, g, id] {
        if (*alive && generation_ == g) release(id);
      };
      auto transfer = std::make_shared<P2PFileTransfer>(calls, session, made);
      transfers_[id].transfer = transfer;
      co_await transfer->start();
    } else {
      co_await c_.api->updateP2PStatus(id, QStringLiteral("failed"), QString::fromUtf8(kWithdrawn));
    }
  } catch (...) {
    failed = true;
  }
  if (!*alive || generation_ != g) co_return;
  if (failed && running_ && !session.range && c_.status) c_.status(QStringLiteral("直连未完成，请重试"));
  release(id);
  transfers_.erase(id);
}

}  // namespace velmora
