#include "presentation/transfers/transfer_activity_model.h"

#include <algorithm>
#include <cmath>

#include "application/remote_files/remote_transfer_queue.h"
#include "core/clock.h"
#include "presentation/appearance/assistant_ui_tokens.h"

namespace velmora {

namespace {

QString bytesText(std::int64_t bytes) { return QString::fromStdString(transferBytes(bytes)); }

QString routeLabel(std::optional<TransferPath> route) {
  if (!route) return QStringLiteral("连接中");
  switch (*route) {
    case TransferPath::lan:
      return QStringLiteral("局域网直连");
    case TransferPath::p2p:
      return QStringLiteral("P2P 直连");
    case TransferPath::cloud:
      return QStringLiteral("云中转");
  }
  return QStringLiteral("连接中");
}

QString roleLabel(std::optional<TransferRole> role, TransferDirection direction) {
  if (!role) return direction == TransferDirection::outgoing ? QStringLiteral("提供文件") : QStringLiteral("接收上传");
  switch (*role) {
    case TransferRole::download:
      return QStringLiteral("主动下载");
    case TransferRole::upload:
      return QStringLiteral("主动发送");
    case TransferRole::provide:
      return QStringLiteral("提供文件");
    case TransferRole::receive:
      return QStringLiteral("接收上传");
  }
  return {};
}

QString phaseLabel(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::probing:
      return QStringLiteral("准备中");
    case TransferPhase::connecting:
      return QStringLiteral("连接中");
    case TransferPhase::transferring:
      return QStringLiteral("传输中");
    case TransferPhase::ready:
      return QStringLiteral("已完成");
    case TransferPhase::failed:
      return QStringLiteral("未完成");
    case TransferPhase::cancelled:
      return QStringLiteral("已取消");
  }
  return {};
}

bool admitted(const QString& filter, const TransferObservation& transfer) {
  if (filter == QStringLiteral("completed")) return transfer.phase == TransferPhase::ready;
  if (filter == QStringLiteral("unusual")) {
    return transfer.phase == TransferPhase::failed || transfer.phase == TransferPhase::cancelled;
  }
  return filter == QStringLiteral("all");
}

}  // namespace

TransferActivityRow transferActivityRow(const TransferObservation& t, std::optional<TransferPath> route, bool active) {
  TransferActivityRow row;
  row.id = t.id;
  row.active = active;
  row.incoming = t.direction == TransferDirection::incoming;
  row.title = t.fileName.isEmpty() ? QStringLiteral("电脑文件") : t.fileName;
  row.routeLabel = routeLabel(route);
  row.roleLabel = roleLabel(t.role, t.direction);
  row.phaseLabel = phaseLabel(t.phase);
  row.statusColor = t.phase == TransferPhase::ready    ? QStringLiteral("success")
                    : t.phase == TransferPhase::failed ? QStringLiteral("error")
                                                       : QStringLiteral("onSurfaceVariant");
  QStringList status = {row.roleLabel, row.routeLabel};
  if (t.peerName && !t.peerName->isEmpty()) status << *t.peerName;
  if (route == TransferPath::lan && !t.lanEndpoint.isEmpty()) status << t.lanEndpoint;
  status << row.phaseLabel;
  row.statusLine = status.join(QStringLiteral(" · "));
  row.statusAccessible = QStringLiteral("传输状态：") + row.routeLabel + QStringLiteral("，") + row.phaseLabel;
  if (!t.lanFallback.isEmpty()) {
    row.fallbackLine = QStringLiteral("局域网 ") + t.lanEndpoint + QStringLiteral(" · ") + t.lanFallback;
  }

  if (t.totalBytes >= 1) {
    row.fraction = static_cast<double>(t.transferredBytes) / static_cast<double>(t.totalBytes);
  } else if (t.totalFiles && *t.totalFiles >= 1) {
    row.fraction = static_cast<double>(t.files.value_or(0)) / static_cast<double>(*t.totalFiles);
  }
  if (row.fraction) {
    row.fraction = std::clamp(*row.fraction, 0.0, 1.0);
    // A folder whose bytes are all there is not done until it is committed.
    if (*row.fraction == 1.0 && t.files && t.phase != TransferPhase::ready) row.fraction = 0.99;
  }
  QString count;
  if (t.files && t.totalFiles) {
    count = QStringLiteral(" · %1/%2 个文件").arg(*t.files).arg(*t.totalFiles);
  } else if (t.files) {
    count = QStringLiteral(" · %1 个文件").arg(*t.files);
  }

  if (active) {
    row.sizeLine = bytesText(t.transferredBytes) + QStringLiteral(" / ") +
                   (t.totalBytes < 1 ? QStringLiteral("等待文件大小") : bytesText(t.totalBytes)) + count;
    if (row.fraction) row.sizeLine += QStringLiteral(" · %1%").arg(std::lround(*row.fraction * 100.0));
    if (t.bytesPerSecond > 0) row.rateLine = bytesText(t.bytesPerSecond) + QStringLiteral("/s");
  } else {
    row.outcomeLine = t.message.isEmpty() ? bytesText(t.transferredBytes) : t.message;
    row.statusIcon = t.phase == TransferPhase::ready    ? QStringLiteral("success")
                     : t.phase == TransferPhase::failed ? QStringLiteral("error")
                                                        : QStringLiteral("removeCircle");
  }
  row.canRetry = t.canRetry;
  row.canReveal = t.phase == TransferPhase::ready && t.localPath.has_value();
  return row;
}

QVariantMap TransferActivityRow::toVariantMap() const {
  QVariantMap map;
  map["id"] = id;
  map["active"] = active;
  map["incoming"] = incoming;
  map["title"] = title;
  map["statusColor"] = statusColor;
  map["statusLine"] = statusLine;
  map["statusAccessible"] = statusAccessible;
  map["fallbackLine"] = fallbackLine;
  map["fraction"] = fraction ? *fraction : -1.0;
  map["sizeLine"] = sizeLine;
  map["rateLine"] = rateLine;
  map["outcomeLine"] = outcomeLine;
  map["statusIcon"] = statusIcon;
  map["canRetry"] = canRetry;
  map["canReveal"] = canReveal;
  return map;
}

TransferQueueStrip transferQueueStrip(const RemoteTransferQueue& queue) {
  TransferQueueStrip strip;
  const auto batches = queue.batches();
  const std::int64_t waiting = queue.queued();
  if (batches.empty() && waiting == 0) return strip;
  strip.visible = true;
  strip.header = QStringLiteral("传输队列 · %1 个等待").arg(waiting);
  for (const auto& batch : batches) {
    strip.batches.push_back(batch.total != 0 ? QStringLiteral("%1 · %2/%3 · %4 个处理中")
                                                   .arg(batch.name)
                                                   .arg(batch.finished)
                                                   .arg(batch.total)
                                                   .arg(batch.running)
                                             : batch.name + QStringLiteral(" · 正在准备"));
  }
  return strip;
}

TransferActivityModel::TransferActivityModel(TransferObserver* observer, RemoteTransferQueue* queue, Reveal reveal,
                                             Clock* clock, QObject* parent)
    : QObject(parent), observer_(observer), queue_(queue), reveal_(std::move(reveal)), clock_(clock) {
  if (observer_) subscriptions_.push_back(observer_->listen([this] { emit changed(); }));
  if (queue_) subscriptions_.push_back(queue_->listen([this] { emit changed(); }));
}

TransferActivityModel::~TransferActivityModel() = default;

QVariantList TransferActivityModel::filters() const {
  QVariantList list;
  const std::pair<const char*, const char*> entries[] = {
      {"all", "全部"}, {"active", "进行中"}, {"completed", "已完成"}, {"unusual", "异常"}};
  for (const auto& [value, label] : entries) {
    list.push_back(QVariantMap{{"value", QString::fromLatin1(value)}, {"label", QString::fromUtf8(label)}});
  }
  return list;
}

bool TransferActivityModel::canClear() const { return observer_ && !observer_->completed().empty(); }

std::vector<TransferActivityRow> TransferActivityModel::rows() const {
  std::vector<TransferActivityRow> list;
  if (!observer_) return list;
  if (filter_ == QStringLiteral("all") || filter_ == QStringLiteral("active")) {
    for (const auto& t : observer_->active()) list.push_back(transferActivityRow(t, t.path, true));
  }
  if (filter_ != QStringLiteral("active")) {
    const auto& done = observer_->completed();
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (admitted(filter_, *it)) list.push_back(transferActivityRow(*it, it->path, false));
    }
  }
  return list;
}

QVariantList TransferActivityModel::items() const {
  QVariantList list;
  for (const auto& row : rows()) list.push_back(row.toVariantMap());
  return list;
}

TransferQueueStrip TransferActivityModel::strip() const {
  return queue_ ? transferQueueStrip(*queue_) : TransferQueueStrip{};
}

QVariantMap TransferActivityModel::queue() const {
  const TransferQueueStrip s = strip();
  QVariantList batches;
  for (const QString& text : s.batches) batches.push_back(text);
  return {{"visible", s.visible}, {"header", s.header}, {"batches", batches}};
}

void TransferActivityModel::setFilter(const QString& filter) {
  static const QStringList known = {"all", "active", "completed", "unusual"};
  if (!known.contains(filter) || filter == filter_) return;
  filter_ = filter;
  emit changed();
}

void TransferActivityModel::cancel(const QString& id) {
  if (observer_) observer_->requestCancel(id);
}

void TransferActivityModel::retry(const QString& id) {
  if (observer_) observer_->requestRetry(id);
}

void TransferActivityModel::clearHistory() {
  if (observer_) observer_->clearCompleted();
}

void TransferActivityModel::cancelQueued() {
  if (queue_) queue_->cancelQueued();
}

void TransferActivityModel::cancelBatch(int index) {
  if (!queue_) return;
  const auto batches = queue_->batches();
  if (index >= 0 && static_cast<std::size_t>(index) < batches.size()) batches[static_cast<std::size_t>(index)].cancel();
}

void TransferActivityModel::reveal(const QString& id) {
  bool shown = false;
  if (observer_) {
    for (const auto& t : observer_->completed()) {
      if (t.id != id) continue;
      if (t.phase == TransferPhase::ready && t.localPath && reveal_) shown = reveal_(t);
      break;
    }
  }
  if (shown) return;
  notice_ = QStringLiteral("无法定位下载文件，文件可能已移动或删除");
  emit noticeChanged();
  Clock& clock = clock_ ? *clock_ : Clock::instance();
  noticeTimer_ = clock.createTimer([this] {
    notice_.clear();
    emit noticeChanged();
  });
  noticeTimer_->start(kNoticeTime, false);
}

}  // namespace velmora
