#pragma once

#include <vector>

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "domain/pool/shared_pool_item.h"
#include "files/remote_transfer_conflict_policy.h"

namespace velmora {

// What a card's menu can ask the page to do with its item.
enum class ShareCardAction { open, reveal, resync, reauthorize, remove, download, saveAs, copy };

// The name QML passes back for an action ("open", "saveAs", ...).
QString shareCardActionName(ShareCardAction action);

struct ShareCardEntry {
  ShareCardAction action;
  QString label;
};

// The card's menu: the remote actions or the local ones, then "复制到…".
std::vector<ShareCardEntry> shareCardActions(const SharedPoolItem& item);

// The line under the card's name: the access state, the item count of a share, "文件夹", or a
// file's size.
QString shareCardSecondLine(const SharedPoolItem& item);

// Everything a card draws from its item, for SharedPoolCard.qml: key, name, secondLine,
// mimeType, isDirectory, size, local, menuTip, actions [{action, label}].
QVariantMap shareCardView(const SharedPoolItem& item);

// One button of the breadcrumb: "文件共享" (depth 0), then each open folder; the last disabled.
struct SharedPoolCrumb {
  QString label;
  int depth = 0;
  bool enabled = true;
};
// Nothing at the device list.
std::vector<SharedPoolCrumb> sharedPoolBreadcrumb(const std::vector<SharedPoolItem>& path);
// [{label, depth, enabled}] for SharedPoolBreadcrumb.qml.
QVariantList sharedPoolBreadcrumbView(const std::vector<SharedPoolItem>& path);

QString conflictPolicyLabel(RemoteTransferConflictPolicy policy);
// The policies in menu order: [{value, label}] with the wire names as values.
QVariantList conflictPolicyEntries();

}  // namespace velmora
