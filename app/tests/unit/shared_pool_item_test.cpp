// Rows of the shared pool: what they are called, what they open as, how they are keyed across
// refreshes, and which destinations accept them.
#include "domain/pool/shared_pool_item.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

RemoteComputerFileDevice deviceWithStatus(const char* id, const char* status = "online") {
  RemoteComputerFileDevice d;
  d.deviceId = QString::fromLatin1(id);
  d.computerId = 7;
  d.status = QString::fromLatin1(status);
  return d;
}

RemoteComputerFolder folder(const char* localId, SharedEntryKind kind = SharedEntryKind::folder) {
  RemoteComputerFolder f;
  f.folderId = 3;
  f.localId = QString::fromLatin1(localId);
  f.name = QStringLiteral("相册");
  f.entryKind = kind;
  return f;
}

RemoteComputerFileEntry entryAt(const char* path, bool directory) {
  RemoteComputerFileEntry e;
  e.relativePath = QString::fromUtf8(path);
  const qsizetype slash = e.relativePath.lastIndexOf(QLatin1Char('/'));
  e.parentPath = slash < 0 ? QString() : e.relativePath.left(slash);
  e.name = slash < 0 ? e.relativePath : e.relativePath.mid(slash + 1);
  e.isDirectory = directory;
  return e;
}

TEST(SharedMediaKindTest, ExtensionFirstThenTheMimeType) {
  struct Case {
    const char* name;
    const char* mime;
    SharedMediaKind kind;
    bool native;
  };
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", "", SharedMediaKind::image, false},
      {"scan.TIFF", "", SharedMediaKind::image, true},
      {"photo.heic", "application/octet-stream", SharedMediaKind::image, true},
      {"clip.MKV", "", SharedMediaKind::playback, false},
      {"song.aiff", "", SharedMediaKind::playback, false},
      {"noext", "video/mp4", SharedMediaKind::playback, false},
      {"recording.bin", "audio/ogg", SharedMediaKind::playback, false},
      {"notes.txt", "text/plain", SharedMediaKind::document, false},
      {".jpg", "", SharedMediaKind::document, false},   // a name that only starts with a dot has no extension
      {"a.b/c", "", SharedMediaKind::document, false},  // the extension is the last component's
      {"dir.png/readme", "", SharedMediaKind::document, false},
      {"archive.tar.gz", "", SharedMediaKind::document, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharedMediaKindOf(QString::fromUtf8(c.name), QString::fromUtf8(c.mime)), c.kind);
    EXPECT_EQ(isNativeSharedImage(QString::fromUtf8(c.name)), c.native);
  }
}

TEST(SharedPoolItemTest, NameKindKeyAndDestinationFollowTheEntryThenTheShare) {
  SharedPoolItem root{deviceWithStatus("dev-a"), folder("share-1"), std::nullopt, std::nullopt};
  EXPECT_EQ(root.name(), QStringLiteral("相册"));
  EXPECT_TRUE(root.directory());
  EXPECT_FALSE(root.file());
  EXPECT_EQ(root.key(), QStringLiteral("dev-a:share-1:"));
  ASSERT_TRUE(root.destination());
  EXPECT_EQ(root.destination()->destinationPath, QString());

  SharedFolder local;
  local.localId = QStringLiteral("share-1");
  local.name = QStringLiteral("本地名");
  SharedPoolItem localRoot{deviceWithStatus("dev-a"), folder("share-1"), std::nullopt, local};
  localRoot.folder.name = QStringLiteral("服务名");
  EXPECT_EQ(localRoot.name(), QStringLiteral("本地名"));
  ASSERT_TRUE(localRoot.destination());
  EXPECT_EQ(localRoot.destination()->share->localId, QStringLiteral("share-1"));

  RemoteComputerFolder single = folder("share-2", SharedEntryKind::file);
  single.file = entryAt("movie.mp4", false);
  SharedPoolItem fileShare{deviceWithStatus("dev-a"), single, std::nullopt, std::nullopt};
  EXPECT_EQ(fileShare.name(), QStringLiteral("movie.mp4"));
  EXPECT_FALSE(fileShare.directory());
  ASSERT_TRUE(fileShare.file());
  EXPECT_EQ(fileShare.file()->name, QStringLiteral("movie.mp4"));
  EXPECT_FALSE(fileShare.destination());

  SharedPoolItem inner{deviceWithStatus("dev-a"), folder("share-1"), entryAt("2026/trip", true), std::nullopt};
  EXPECT_EQ(inner.name(), QStringLiteral("trip"));
  EXPECT_EQ(inner.key(), QStringLiteral("dev-a:share-1:2026/trip"));
  EXPECT_EQ(inner.destination()->destinationPath, QStringLiteral("2026/trip"));
}

TEST(ShareCopyTargetTest, WhoMayReceive) {
  const SharedPoolItem rootItem{deviceWithStatus("dev-a"), folder("s1"), std::nullopt, std::nullopt};
  const SharedPoolItem dirItem{deviceWithStatus("dev-a"), folder("s1"), entryAt("a/b", true), std::nullopt};
  const SharedPoolItem fileItem{deviceWithStatus("dev-a"), folder("s1"), entryAt("a/x.txt", false), std::nullopt};
  auto target = [](const char* dev, const char* share, const char* path, const char* status = "online",
                   SharedEntryKind kind = SharedEntryKind::folder) {
    return ShareCopyTarget{deviceWithStatus(dev, status), folder(share, kind), QString::fromUtf8(path), std::nullopt};
  };
  struct Case {
    const char* what;
    ShareCopyTarget target;
    const SharedPoolItem* item;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"a single-file share", target("dev-b", "s9", "", "online", SharedEntryKind::file), &fileItem, false},
      {"an offline device", target("dev-b", "s9", "", "offline"), &fileItem, false},
      {"another device", target("dev-b", "s1", "a"), &fileItem, true},
      {"another share of the same device", target("dev-a", "s2", "a"), &fileItem, true},
      {"the folder the file lies in", target("dev-a", "s1", "a"), &fileItem, false},
      {"another folder of the same share", target("dev-a", "s1", "c"), &fileItem, true},
      {"the share root itself", target("dev-a", "s1", ""), &rootItem, false},
      {"a folder into itself", target("dev-a", "s1", "a/b"), &dirItem, false},
      {"a folder into its subtree", target("dev-a", "s1", "a/b/c"), &dirItem, false},
      {"a folder into a sibling that shares its prefix", target("dev-a", "s1", "a/bc"), &dirItem, true},
      {"a folder into the folder that holds it", target("dev-a", "s1", "a"), &dirItem, false},
      {"a folder into the share root", target("dev-a", "s1", ""), &dirItem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.target.permits(*c.item), c.permitted);
  }
}

TEST(DeviceInboxTargetTest, AnotherOnlineDeviceWithAnInboxThatDoesNotOverlap) {
  const SharedPoolItem item{deviceWithStatus("dev-a"), folder("s1"), entryAt("x.txt", false), std::nullopt};
  RemoteComputerFileDevice receiver = deviceWithStatus("dev-b");
  receiver.deviceInbox = true;
  EXPECT_TRUE(DeviceInboxTarget{receiver}.permits(item));
  RemoteComputerFileDevice overlap = receiver;
  overlap.inboxOverlap = true;
  EXPECT_FALSE(DeviceInboxTarget{overlap}.permits(item));
  RemoteComputerFileDevice offline = receiver;
  offline.status = QStringLiteral("offline");
  EXPECT_FALSE(DeviceInboxTarget{offline}.permits(item));
  RemoteComputerFileDevice same = receiver;
  same.deviceId = QStringLiteral("dev-a");
  EXPECT_FALSE(DeviceInboxTarget{same}.permits(item));
}

}  // namespace
}  // namespace velmora
