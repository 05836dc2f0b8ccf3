#include "presentation/pool/shared_pool_card_model.h"

#include "domain/remote_files/remote_files.h"
#include "presentation/appearance/assistant_ui_tokens.h"

namespace velmora {

namespace {

constexpr const char* kUnavailable = "unavailable";

bool accessLost(const SharedPoolItem& item) {
  return item.share && item.share->syncStatus == QLatin1String(kUnavailable);
}

}  // namespace

QString shareCardActionName(ShareCardAction action) {
  switch (action) {
    case ShareCardAction::open:
      return QStringLiteral("open");
    case ShareCardAction::reveal:
      return QStringLiteral("reveal");
    case ShareCardAction::resync:
      return QStringLiteral("resync");
    case ShareCardAction::reauthorize:
      return QStringLiteral("reauthorize");
    case ShareCardAction::remove:
      return QStringLiteral("remove");
    case ShareCardAction::download:
      return QStringLiteral("download");
    case ShareCardAction::saveAs:
      return QStringLiteral("saveAs");
    case ShareCardAction::copy:
      return QStringLiteral("copy");
  }
  return QString();
}

std::vector<ShareCardEntry> shareCardActions(const SharedPoolItem& item) {
  std::vector<ShareCardEntry> entries;
  const bool root = !item.entry.has_value();
  if (!item.local()) {
    entries.push_back(
        {ShareCardAction::open, item.directory() ? QStringLiteral("打开文件夹") : QStringLiteral("打开文件")});
    entries.push_back({ShareCardAction::download, QStringLiteral("下载")});
    entries.push_back({ShareCardAction::saveAs, QStringLiteral("另存为…")});
  } else {
    entries.push_back({ShareCardAction::reveal, QStringLiteral("打开所在位置")});
    if (root) entries.push_back({ShareCardAction::resync, QStringLiteral("重新同步")});
    if (accessLost(item)) entries.push_back({ShareCardAction::reauthorize, QStringLiteral("重新授权")});
    if (root) entries.push_back({ShareCardAction::remove, QStringLiteral("取消共享")});
  }
  entries.push_back({ShareCardAction::copy, QStringLiteral("复制到…")});
  return entries;
}

QString shareCardSecondLine(const SharedPoolItem& item) {
  if (accessLost(item)) return QStringLiteral("需要重新授权");
  if (item.directory()) {
    if (!item.entry) return QString::number(item.folder.fileCount) + QStringLiteral(" 项");
    return QStringLiteral("文件夹");
  }
  std::int64_t bytes = 0;
  if (const auto file = item.file()) {
    bytes = file->size;
  } else if (item.share) {
    // A file of this computer that the service has not listed yet.
    bytes = item.share->totalBytes;
  }
  return QString::fromStdString(transferBytes(bytes));
}

QVariantMap shareCardView(const SharedPoolItem& item) {
  QVariantMap view;
  const QString name = item.name();
  const auto file = item.file();
  view["key"] = item.key();
  view["name"] = name;
  view["secondLine"] = shareCardSecondLine(item);
  view["mimeType"] = file ? file->mimeType : QString();
  view["isDirectory"] = item.directory();
  view["size"] = static_cast<double>(file ? file->size : 0);
  view["local"] = item.local();
  view["menuTip"] = QStringLiteral("管理 ") + name;
  QVariantList actions;
  for (const ShareCardEntry& entry : shareCardActions(item))
    actions.push_back(QVariantMap{{"action", shareCardActionName(entry.action)}, {"label", entry.label}});
  view["actions"] = actions;
  return view;
}

std::vector<SharedPoolCrumb> sharedPoolBreadcrumb(const std::vector<SharedPoolItem>& path) {
  std::vector<SharedPoolCrumb> crumbs;
  if (path.empty()) return crumbs;
  crumbs.push_back({QStringLiteral("文件共享"), 0, true});
  for (std::size_t i = 0; i < path.size(); ++i)
    crumbs.push_back({path[i].name(), static_cast<int>(i + 1), i + 1 < path.size()});
  return crumbs;
}

QVariantList sharedPoolBreadcrumbView(const std::vector<SharedPoolItem>& path) {
  QVariantList list;
  for (const SharedPoolCrumb& crumb : sharedPoolBreadcrumb(path))
    list.push_back(QVariantMap{{"label", crumb.label}, {"depth", crumb.depth}, {"enabled", crumb.enabled}});
  return list;
}

QString conflictPolicyLabel(RemoteTransferConflictPolicy policy) {
  switch (policy) {
    case RemoteTransferConflictPolicy::rename:
      return QStringLiteral("自动重命名");
    case RemoteTransferConflictPolicy::overwrite:
      return QStringLiteral("覆盖");
    case RemoteTransferConflictPolicy::ask:
      return QStringLiteral("同名报错");
  }
  return QString();
}

QVariantList conflictPolicyEntries() {
  QVariantList list;
  for (auto policy : {RemoteTransferConflictPolicy::rename, RemoteTransferConflictPolicy::overwrite,
                      RemoteTransferConflictPolicy::ask})
    list.push_back(
        QVariantMap{{"value", QString::fromLatin1(toString(policy))}, {"label", conflictPolicyLabel(policy)}});
  return list;
}

}  // namespace velmora
