// What a pool card, its menu and the breadcrumb show for each kind of item: another device's
// files and folders, this computer's shares whose access is intact or lost, and files of this
// computer the service has not listed yet.
#include "presentation/pool/shared_pool_card_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

RemoteComputerFileDevice device(const char* id) {
  RemoteComputerFileDevice d;
  d.deviceId = QString::fromLatin1(id);
  d.computerId = 7;
  d.name = QStringLiteral("书房电脑");
  return d;
}

RemoteComputerFileEntry entry(const char* path, bool directory, std::int64_t size = 0) {
  RemoteComputerFileEntry e;
  e.relativePath = QString::fromUtf8(path);
  const qsizetype slash = e.relativePath.lastIndexOf(QLatin1Char('/'));
  e.parentPath = slash < 0 ? QString() : e.relativePath.left(slash);
  e.name = slash < 0 ? e.relativePath : e.relativePath.mid(slash + 1);
  e.isDirectory = directory;
  e.size = size;
  e.mimeType = directory ? QString() : QStringLiteral("image/jpeg");
  return e;
}

SharedFolder localShare(SharedEntryKind kind, const char* status = "idle", std::int64_t totalBytes = 0) {
  SharedFolder s;
  s.entryKind = kind;
  s.localId = QStringLiteral("s1");
  s.name = QStringLiteral("本地相册");
  s.syncStatus = QString::fromLatin1(status);
  s.totalBytes = totalBytes;
  s.fileCount = 5;
  return s;
}

struct Item {
  const char* what;
  SharedPoolItem item;
  std::vector<QString> labels;
  QString secondLine;
};

std::vector<Item> items() {
  std::vector<Item> list;
  RemoteComputerFolder folder;
  folder.localId = QStringLiteral("f1");
  folder.name = QStringLiteral("相册");
  folder.fileCount = 12;
  RemoteComputerFolder fileShare = folder;
  fileShare.entryKind = SharedEntryKind::file;
  fileShare.file = entry("合同.pdf", false, 1536);

  list.push_back({"another device's file inside a share",
                  {device("other"), folder, entry("2024/IMG_1.jpg", false, 2048), std::nullopt},
                  {"打开文件", "下载", "另存为…", "复制到…"},
                  "2.0 KB"});
  list.push_back({"another device's share root",
                  {device("other"), folder, std::nullopt, std::nullopt},
                  {"打开文件夹", "下载", "另存为…", "复制到…"},
                  "12 项"});
  list.push_back({"another device's folder inside a share",
                  {device("other"), folder, entry("2024", true), std::nullopt},
                  {"打开文件夹", "下载", "另存为…", "复制到…"},
                  "文件夹"});
  list.push_back({"another device's shared file",
                  {device("other"), fileShare, std::nullopt, std::nullopt},
                  {"打开文件", "下载", "另存为…", "复制到…"},
                  "1.5 KB"});
  list.push_back({"a folder inside a share of this computer",
                  {device("me"), folder, entry("2024", true), localShare(SharedEntryKind::folder)},
                  {"打开所在位置", "复制到…"},
                  "文件夹"});
  list.push_back({"a folder inside a share of this computer whose access was lost",
                  {device("me"), folder, entry("2024", true), localShare(SharedEntryKind::folder, "unavailable")},
                  {"打开所在位置", "重新授权", "复制到…"},
                  "需要重新授权"});
  list.push_back({"the root of a share of this computer",
                  {device("me"), folder, std::nullopt, localShare(SharedEntryKind::folder, "syncing")},
                  {"打开所在位置", "重新同步", "取消共享", "复制到…"},
                  "12 项"});
  list.push_back({"the root of a share of this computer whose access was lost",
                  {device("me"), folder, std::nullopt, localShare(SharedEntryKind::folder, "unavailable")},
                  {"打开所在位置", "重新同步", "重新授权", "取消共享", "复制到…"},
                  "需要重新授权"});
  // The pool's own record of an unpublished share: no file record, the local share's size.
  RemoteComputerFolder unpublished;
  unpublished.localId = QStringLiteral("s1");
  unpublished.name = QStringLiteral("本地相册");
  unpublished.entryKind = SharedEntryKind::file;
  list.push_back({"a shared file of this computer not yet published",
                  {device("me"), unpublished, std::nullopt, localShare(SharedEntryKind::file, "syncing", 3 * 1048576)},
                  {"打开所在位置", "重新同步", "取消共享", "复制到…"},
                  "3.0 MB"});
  list.push_back({"a file inside a share of this computer",
                  {device("me"), folder, entry("a.bin", false, 0), localShare(SharedEntryKind::folder)},
                  {"打开所在位置", "复制到…"},
                  "0 B"});
  return list;
}

TEST(SharedPoolCardTest, MenuEntriesAndSecondLinePerItem) {
  for (const Item& c : items()) {
    SCOPED_TRACE(c.what);
    std::vector<QString> labels;
    for (const ShareCardEntry& e : shareCardActions(c.item)) labels.push_back(e.label);
    EXPECT_THAT(labels, ElementsAreArray(c.labels));
    EXPECT_EQ(shareCardSecondLine(c.item), c.secondLine);
    // The view QML draws carries the same entries, with the action names it passes back.
    const QVariantMap view = shareCardView(c.item);
    EXPECT_EQ(view.value("secondLine").toString(), c.secondLine);
    const QVariantList actions = view.value("actions").toList();
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(c.labels.size()));
    EXPECT_EQ(actions.back().toMap().value("action").toString(), QStringLiteral("copy"));
    EXPECT_EQ(view.value("menuTip").toString(), QStringLiteral("管理 ") + c.item.name());
    EXPECT_EQ(view.value("key").toString(), c.item.key());
  }
}

TEST(SharedPoolCardTest, ActionsKeepTheirOrderAndNames) {
  RemoteComputerFolder folder;
  folder.localId = QStringLiteral("f1");
  const SharedPoolItem remote{device("other"), folder, entry("a.jpg", false), std::nullopt};
  std::vector<QString> names;
  for (const ShareCardEntry& e : shareCardActions(remote)) names.push_back(shareCardActionName(e.action));
  EXPECT_THAT(names, ElementsAre("open", "download", "saveAs", "copy"));
  const SharedPoolItem root{device("me"), folder, std::nullopt, localShare(SharedEntryKind::folder, "unavailable")};
  names.clear();
  for (const ShareCardEntry& e : shareCardActions(root)) names.push_back(shareCardActionName(e.action));
  EXPECT_THAT(names, ElementsAre("reveal", "resync", "reauthorize", "remove", "copy"));
  // A file's view carries its MIME type and size; a folder's none.
  const QVariantMap file =
      shareCardView(SharedPoolItem{device("other"), folder, entry("a.jpg", false, 99), std::nullopt});
  EXPECT_EQ(file.value("mimeType").toString(), QStringLiteral("image/jpeg"));
  EXPECT_EQ(file.value("size").toLongLong(), 99);
  EXPECT_FALSE(file.value("isDirectory").toBool());
  EXPECT_TRUE(shareCardView(root).value("isDirectory").toBool());
  EXPECT_TRUE(shareCardView(root).value("local").toBool());
}

TEST(SharedPoolCardTest, BreadcrumbGoesBackToEachDepthAndDisablesTheOpenFolder) {
  EXPECT_TRUE(sharedPoolBreadcrumb({}).empty());
  RemoteComputerFolder folder;
  folder.localId = QStringLiteral("f1");
  folder.name = QStringLiteral("A");
  const SharedPoolItem a{device("other"), folder, std::nullopt, std::nullopt};
  const SharedPoolItem b{device("other"), folder, entry("B", true), std::nullopt};
  const auto crumbs = sharedPoolBreadcrumb({a, b});
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].label, QStringLiteral("文件共享"));
  EXPECT_EQ(crumbs[0].depth, 0);
  EXPECT_TRUE(crumbs[0].enabled);
  EXPECT_EQ(crumbs[1].label, QStringLiteral("A"));
  EXPECT_EQ(crumbs[1].depth, 1);
  EXPECT_TRUE(crumbs[1].enabled);
  EXPECT_EQ(crumbs[2].label, QStringLiteral("B"));
  EXPECT_EQ(crumbs[2].depth, 2);
  EXPECT_FALSE(crumbs[2].enabled);
  const QVariantList view = sharedPoolBreadcrumbView({a, b});
  ASSERT_EQ(view.size(), 3);
  EXPECT_FALSE(view[2].toMap().value("enabled").toBool());
}

TEST(SharedPoolCardTest, ConflictPoliciesInMenuOrder) {
  const QVariantList entries = conflictPolicyEntries();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].toMap().value("value").toString(), QStringLiteral("rename"));
  EXPECT_EQ(entries[0].toMap().value("label").toString(), QStringLiteral("自动重命名"));
  EXPECT_EQ(entries[1].toMap().value("value").toString(), QStringLiteral("overwrite"));
  EXPECT_EQ(entries[1].toMap().value("label").toString(), QStringLiteral("覆盖"));
  EXPECT_EQ(entries[2].toMap().value("value").toString(), QStringLiteral("ask"));
  EXPECT_EQ(entries[2].toMap().value("label").toString(), QStringLiteral("同名报错"));
}

}  // namespace
}  // namespace velmora
