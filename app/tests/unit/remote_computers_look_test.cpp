// The "全部设备" page without a window: the grid's columns, each state's picture look, the menus'
// entries and questions, and the picture decoder's bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "presentation/remote_desktop/computer_actions_menu_model.h"
#include "presentation/remote_desktop/desktop_preview_image_provider.h"
#include "presentation/remote_desktop/desktop_remote_computers_model.h"

namespace velmora {
namespace {

using Action = ComputerDirectoryAction;

DesktopRemoteComputer computer(bool offline, bool waiting, bool ready, bool saved = false,
                               std::string platform = "windows") {
  DesktopRemoteComputer c;
  c.id = 9;
  c.name = "书房";
  c.platform = std::move(platform);
  c.offline = offline;
  c.waitingForLogin = waiting;
  c.remoteReady = ready;
  c.saved = saved;
  return c;
}

QByteArray png(int width, int height, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return buffer.data();
}

TEST(RemoteComputersGrid, TwoColumnsFrom430UnitsWhileFourteenUnitTextStaysWithinSeventeen) {
  struct Case {
    qreal width, scale;
    int columns;
    qreal tile;
  };
  for (const Case& c : {Case{429, 1, 1, 429}, Case{430, 1, 2, 207}, Case{430, 17.0 / 14, 2, 207},
                        Case{430, 18.0 / 14, 1, 430}, Case{1000, 1.25, 1, 1000}, Case{0, 1, 1, 0}}) {
    DesktopRemoteComputersModel model({});
    model.setAvailableWidth(c.width);
    model.setTextScale(c.scale);
    EXPECT_EQ(model.columns(), c.columns) << c.width << " at " << c.scale;
    EXPECT_DOUBLE_EQ(model.tileWidth(), c.tile) << c.width << " at " << c.scale;
  }
}

TEST(RemoteComputersGrid, EachStateHasItsBadgeGlyphAndBackdrop) {
  struct Case {
    const char* what;
    DesktopRemoteComputer computer;
    const char* badge;
    QRgb colour;
    const char* glyph;
    bool unavailable;
  };
  for (const Case& c : {
           Case{"waiting, even with a wake address", computer(true, true, false), "等待登录", 0xFFFBBF24, "lock", true},
           Case{"sleeping", computer(true, false, false, true), "离线可唤醒", 0xFFFFFFFF, "power", true},
           Case{"online, not ready", computer(false, false, false), "在线", 0xFFBBF7D0, "lock", true},
           Case{"ready Windows", computer(false, false, true), "在线", 0xFFBBF7D0, "window", false},
           Case{"ready Mac", computer(false, false, true, false, "macos"), "在线", 0xFFBBF7D0, "laptop", false},
       }) {
    const auto look = DesktopScreenPreviewLook::of(c.computer);
    EXPECT_EQ(look.badgeText, QString::fromUtf8(c.badge)) << c.what;
    EXPECT_EQ(look.badgeColor.rgba(), c.colour) << c.what;
    EXPECT_EQ(look.glyph, QString::fromLatin1(c.glyph)) << c.what;
    EXPECT_EQ(look.unavailable, c.unavailable) << c.what;
  }
}

TEST(ComputerActionsMenu, EntriesFollowSavedAndOffline) {
  auto labels = [](const DesktopRemoteComputer& c) {
    QStringList out;
    for (const auto& item : ComputerActionsMenuModel::items(c)) out << item.label;
    return out;
  };
  EXPECT_THAT(labels(computer(false, false, true)), ::testing::ElementsAre("保存设备"));
  EXPECT_THAT(labels(computer(true, false, false)), ::testing::ElementsAre("保存设备", "删除设备"));
  EXPECT_THAT(labels(computer(false, false, true, true)), ::testing::ElementsAre("取消保存", "删除设备"));
  EXPECT_THAT(labels(computer(true, true, false, true)), ::testing::ElementsAre("取消保存", "删除设备"));
}

TEST(ComputerActionsMenu, OnlyUnsaveAndRemoveAskAndAnEmptyNameReadsAsTheTile) {
  DesktopRemoteComputer named = computer(true, false, false, true);
  EXPECT_FALSE(ComputerActionsMenuModel::confirmation(named, Action::save));
  EXPECT_EQ(*ComputerActionsMenuModel::confirmation(named, Action::remove),
            (ComputerActionConfirmation{"删除「书房」？", "设备会从列表移除。下次上线时会作为未保存设备出现。", "返回",
                                        "删除"}));
  EXPECT_EQ(*ComputerActionsMenuModel::confirmation(named, Action::unsave),
            (ComputerActionConfirmation{"取消保存「书房」？", "设备离线后将从列表隐藏。", "返回", "取消保存"}));
  EXPECT_EQ(ComputerActionsMenuModel::tooltip(named), QStringLiteral("管理书房"));
  DesktopRemoteComputer nameless = named;
  nameless.name.clear();
  EXPECT_EQ(ComputerActionsMenuModel::confirmation(nameless, Action::remove)->title,
            QStringLiteral("删除「电脑助手」？"));
  EXPECT_EQ(ComputerActionsMenuModel::confirmation(nameless, Action::unsave)->title,
            QStringLiteral("取消保存「电脑助手」？"));
  EXPECT_EQ(ComputerActionsMenuModel::tooltip(nameless), QStringLiteral("管理"));
}

TEST(ComputerActionsMenu, WithoutADirectoryTheMenuIsDisabledAndChoicesDoNothing) {
  QStringList notices;
  ComputerActionsMenuModel menus(nullptr, [&](const QString& t) { notices << t; });
  const DesktopRemoteComputer c = computer(false, false, true);
  EXPECT_FALSE(menus.enabled(c));
  EXPECT_FALSE(menus.look(c).value("enabled").toBool());
  menus.apply(c, Action::save);
  EXPECT_TRUE(notices.isEmpty());
}

TEST(DesktopPreviewDecoder, DecodesOnlyPngsWithinTheStoreBound) {
  EXPECT_EQ(DesktopPreviewImageProvider::decode(png(640, 640)).size(), QSize(640, 640));
  EXPECT_EQ(DesktopPreviewImageProvider::decode(png(640, 360), QSize(320, 180)).size(), QSize(320, 180));
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(png(641, 10)).isNull());
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(png(10, 641)).isNull());
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(png(64, 64, "JPEG")).isNull());
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(png(64, 64).left(60)).isNull());
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(QByteArray("not a picture")).isNull());
  // A header that claims a huge picture is refused before anything is allocated.
  QByteArray huge = png(16, 16);
  const char big[] = {0x00, 0x01, 0x00, 0x00};  // 65536
  huge.replace(16, 4, big, 4);
  huge.replace(20, 4, big, 4);
  EXPECT_TRUE(DesktopPreviewImageProvider::decode(huge).isNull());
}

TEST(DesktopPreviewImages, AnAddressFindsOnlyItsOwnRevision) {
  DesktopPreviewImages images;
  images.publish({{3, {7, QByteArray("a")}}});
  EXPECT_EQ(images.find(3, 7), QByteArray("a"));
  EXPECT_FALSE(images.find(3, 6));
  EXPECT_FALSE(images.find(4, 7));
  EXPECT_EQ(DesktopPreviewImages::source(3, 7), QStringLiteral("image://desktop-preview/3/7"));
  images.publish({});
  EXPECT_FALSE(images.find(3, 7));
}

}  // namespace
}  // namespace velmora
