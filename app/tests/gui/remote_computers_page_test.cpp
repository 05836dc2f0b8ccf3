// The "全部设备" page under a real X server with the app's controllers against the service
// stand-in on loopback: what each tile shows, that a refresh of the same list touches no tile,
// the menus' save, unsave and remove with their confirmations and failures, the list's error,
// cleared pictures, which presses open a computer, and an action still in flight when the page
// goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/screen_backdrop_item.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/quick_item_points.h"
#include "tests/support/remote_computers_rig.h"

// The screens live in a static library: its resources are registered by hand.
static void registerComputerScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {
namespace {

using namespace test_remote_computers;
using test_support::centre;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::awaitTask;
using testing_support::spinUntil;

// Beside the page's own documents, so that it finds them as the workspace does.
constexpr const char* kHostUrl = "qrc:/velmora/remote/RemoteComputersHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick
Rectangle {
    id: host
    property QtObject computers: null
    color: theme.colors.canvas
    Loader {
        anchors.fill: parent
        active: host.computers !== null
        sourceComponent: DesktopRemoteComputersSection { model: host.computers }
    }
}
)QML";

// One picture of the page's provider, loaded as the tiles load theirs.
constexpr const char* kPictureProbeUrl = "qrc:/velmora/remote/PictureProbe.qml";
constexpr const char* kPictureProbe = R"QML(
import QtQuick
Image {
    asynchronous: true
    cache: false
    readonly property bool ready: status === Image.Ready
    readonly property bool settled: status === Image.Ready || status === Image.Error
}
)QML";

const Entry kStudy{1, "书房", "windows", "online"};
const Entry kLiving{2, "客厅", "macos", "offline", false, true, false, true};   // waiting for login
const Entry kOld{3, "旧电脑", "windows", "offline", false, false, true, true};  // sleeping, wakeable
const Entry kNameless{4, "", "windows", "offline", false, false, true, false};  // sleeping, no wake address
const Entry kLocked{5, "没有钥匙", "macos", "online", false};                   // online, not ready

class RemoteComputersPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerComputerScreens();
    registerRemoteScreenQmlTypes();
    QString error;
    ASSERT_TRUE(rig.start(&error)) << error.toStdString();
    engine.rootContext()->setContextProperty("theme", &tokens);
    engine.addImageProvider(QString::fromLatin1(DesktopPreviewImages::kProvider),
                            new DesktopPreviewImageProvider(rig.images));
    window.setGeometry(20, 20, 900, 900);
  }
  void TearDown() override {
    host.reset();
    rig.stop();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }

  // The page for the list, its pictures loaded.
  void show(const std::vector<Entry>& entries, int pictures = 0) {
    rig.setComputers(entries);
    rig.makeModel();
    awaitTask(rig.remote->refresh());
    ASSERT_TRUE(spinUntil([&] { return static_cast<int>(rig.previews->pictureCount()) == pictures; }));
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
    host.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(host, nullptr) << component.errorString().toStdString();
    host->setParentItem(window.contentItem());
    host->setSize(QSizeF(900, 900));
    host->setProperty("computers", QVariant::fromValue<QObject*>(rig.model.get()));
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
    ASSERT_EQ(rig.model->count(), static_cast<int>(entries.size()));
    ASSERT_TRUE(spinUntil([&] { return tile(entries.front().id) != nullptr; }));
  }

  // Items by name through the visual tree: delegates and popups are not QObject children of the
  // page.
  static QQuickItem* named(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
      if (QQuickItem* found = named(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* tile(std::int64_t id) { return named(host.get(), QStringLiteral("computerTile_dev-%1").arg(id)); }
  QQuickItem* in(std::int64_t id, const char* name) {
    QQuickItem* t = tile(id);
    return named(t, QString::fromLatin1(name));
  }
  QString text(std::int64_t id, const char* name) {
    QQuickItem* item = in(id, name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  void click(QQuickItem* item) { QTest::mouseClick(&window, Qt::LeftButton, {}, centre(item)); }

  QObject* menuOf(std::int64_t id) { return in(id, "computerMenuButton")->findChild<QObject*>("computerMenu"); }
  QObject* dialogOf(std::int64_t id) {
    return in(id, "computerMenuButton")->findChild<QObject*>("computerConfirmation");
  }
  // The labels of the computer's menu, opened by a click on its button.
  QStringList openMenu(std::int64_t id) {
    click(in(id, "computerMenuButton"));
    QObject* menu = menuOf(id);
    EXPECT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
    QStringList labels;
    for (int i = 0; i < menu->property("count").toInt(); ++i) labels << entry(id, i)->property("text").toString();
    return labels;
  }
  QQuickItem* entry(std::int64_t id, int index) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(menuOf(id), "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
    return item;
  }
  // Picks the entry and waits for the menu to close.
  void choose(std::int64_t id, int index) {
    click(entry(id, index));
    ASSERT_TRUE(spinUntil([&] { return !menuOf(id)->property("opened").toBool(); }));
  }
  QQuickItem* dialogPart(std::int64_t id, const char* part, const char* name) {
    auto* piece = dialogOf(id)->property(part).value<QQuickItem*>();
    return piece->objectName() == QLatin1String(name) ? piece : piece->findChild<QQuickItem*>(name);
  }
  bool dialogOpen(std::int64_t id) { return dialogOf(id)->property("opened").toBool(); }
  // PUT and DELETE requests to a computer's paths, as "PUT 3 {"saved":false}".
  QStringList changes() {
    QStringList out;
    for (const auto& r : rig.standIn.requests()) {
      if (r.method != "PUT" && r.method != "DELETE") continue;
      out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.section(QLatin1Char('/'), 5, 5) +
                 (r.body.isEmpty() ? QString() : QLatin1Char(' ') + QString::fromUtf8(r.body));
    }
    return out;
  }

  // Lets whatever the page had already set going happen before counters are read: a turn of
  // the loop queued behind the model's own, so deferred updates have run; a picture through the
  // engine's image reader, which starts every request queued with it (each counting its decode)
  // before it hands the probe's back; then two frames, so an item marked dirty before the first
  // is painted by the second at the latest.
  void settle() {
    bool turned = false;
    QMetaObject::invokeMethod(
        rig.model.get(), [&turned] { turned = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(spinUntil([&] { return turned; }));

    QQuickItem* shown = in(1, "screenPicture");
    ASSERT_NE(shown, nullptr);
    QQmlComponent component(&engine);
    component.setData(kPictureProbe, QUrl(QString::fromLatin1(kPictureProbeUrl)));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_NE(probe, nullptr) << component.errorString().toStdString();
    probe->setProperty("source", shown->property("source"));
    ASSERT_TRUE(spinUntil([&] { return probe->property("settled").toBool(); }));
    ASSERT_TRUE(probe->property("ready").toBool());
    ++probeDecodes;

    int frames = 0;
    QObject counting;  // ends the connection however this returns
    // Queued: the render thread swaps, the count is read here.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &counting, [&frames] { ++frames; }, Qt::QueuedConnection);
    for (int wanted = 1; wanted <= 2; ++wanted) {
      window.update();
      ASSERT_TRUE(spinUntil([&] { return frames >= wanted; }));
    }
  }
  // Decodes the page asked for, without the probes of settle().
  int pageDecodes() const { return rig.images->decodes() - probeDecodes; }

  testing_support::QmlWarningCollector qmlWarnings;
  int probeDecodes = 0;
  RemoteComputersRig rig;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> host;
};

TEST_F(RemoteComputersPageTest, TilesShowTheirStateAndOnlyAWakeableSleeperHasTheWakeButton) {
  rig.storePicture(1, screenPng(1));
  ASSERT_NO_FATAL_FAILURE(show({kStudy, kLiving, kOld, kNameless, kLocked}, 1));
  struct Row {
    std::int64_t id;
    const char* name;
    const char* badge;
    QRgb colour;
    const char* glyph;
    bool wake;
    bool saved;
  };
  for (const Row& r : {Row{1, "书房", "在线", 0xFFBBF7D0, "window", false, false},
                       Row{2, "客厅", "等待登录", 0xFFFBBF24, "lock", false, false},
                       Row{3, "旧电脑", "离线可唤醒", 0xFFFFFFFF, "power", true, true},
                       Row{4, "电脑助手", "离线可唤醒", 0xFFFFFFFF, "power", false, true},
                       Row{5, "没有钥匙", "在线", 0xFFBBF7D0, "lock", false, false}}) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(text(r.id, "computerName"), QString::fromUtf8(r.name));
    EXPECT_EQ(text(r.id, "screenBadge"), QString::fromUtf8(r.badge));
    EXPECT_EQ(in(r.id, "screenBadge")->property("color").value<QColor>().rgba(), r.colour);
    EXPECT_EQ(in(r.id, "screenGlyph")->property("name").toString(), QString::fromLatin1(r.glyph));
    EXPECT_EQ(in(r.id, "computerWake")->isVisible(), r.wake);
    EXPECT_EQ(in(r.id, "savedMark")->isVisible(), r.saved);
  }
  // Only the ready computer's stored picture is drawn.
  ASSERT_TRUE(spinUntil([&] { return in(1, "screenPicture")->isVisible(); }));
  EXPECT_FALSE(in(5, "screenPicture")->isVisible());
  // The tooltip names the computer as the service does; an empty name leaves "管理" alone.
  EXPECT_EQ(rig.model->menu(QStringLiteral("dev-1")).value("tooltip").toString(), QStringLiteral("管理书房"));
  EXPECT_EQ(rig.model->menu(QStringLiteral("dev-4")).value("tooltip").toString(), QStringLiteral("管理"));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());

  // The same computer, no longer ready: the picture the controller still holds is not drawn.
  Entry notReady = kStudy;
  notReady.ready = false;
  rig.setComputers({notReady, kLiving, kOld, kNameless, kLocked});
  awaitTask(rig.remote->refresh(true));
  EXPECT_EQ(rig.previews->pictureCount(), 1u);
  EXPECT_TRUE(spinUntil([&] { return !in(1, "screenPicture")->isVisible(); }));
  EXPECT_EQ(in(1, "screenGlyph")->property("name").toString(), QStringLiteral("lock"));
  EXPECT_EQ(text(1, "screenBadge"), QStringLiteral("在线"));
}

TEST_F(RemoteComputersPageTest, ARefreshOfTheSameListRebuildsDecodesAndPaintsNothing) {
  for (int id : {1, 6}) rig.storePicture(id, screenPng(id));
  Entry second{6, "会议室", "macos", "online"};
  ASSERT_NO_FATAL_FAILURE(show({kStudy, second, kOld}, 2));
  ASSERT_TRUE(spinUntil([&] { return in(1, "screenPicture")->isVisible() && in(6, "screenPicture")->isVisible(); }));
  ASSERT_NO_FATAL_FAILURE(settle());
  QPointer<QQuickItem> first = tile(1), other = tile(6), sleeper = tile(3);
  const int decodes = pageDecodes();
  const int paints = ScreenBackdropItem::totalPaints();
  QSignalSpy rows(rig.model.get(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(rig.model.get(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy data(rig.model.get(), &QAbstractItemModel::dataChanged);
  QSignalSpy reset(rig.model.get(), &QAbstractItemModel::modelReset);
  const auto listsBefore = rig.requestsTo(QStringLiteral("/warehouse/computers")).size();

  awaitTask(rig.remote->refresh(true));
  ASSERT_EQ(rig.requestsTo(QStringLiteral("/warehouse/computers")).size(), listsBefore + 1);
  // No picture is being read back from the folder, to arrive later.
  EXPECT_FALSE(rig.previews->loading(1) || rig.previews->loading(6));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(rows.count() + removed.count() + data.count() + reset.count(), 0);
  EXPECT_EQ(pageDecodes(), decodes);
  EXPECT_EQ(ScreenBackdropItem::totalPaints(), paints);
  EXPECT_EQ(tile(1), first.data());
  EXPECT_EQ(tile(6), other.data());

  // A new order and a new name move and update the tiles they concern, and make none anew.
  Entry renamed = second;
  renamed.name = "大会议室";
  rig.setComputers({renamed, kStudy, kOld});
  awaitTask(rig.remote->refresh(true));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(rows.count() + removed.count() + reset.count(), 0);
  EXPECT_EQ(tile(6), other.data());
  EXPECT_EQ(tile(1), first.data());
  EXPECT_EQ(tile(3), sleeper.data());
  EXPECT_EQ(text(6, "computerName"), QStringLiteral("大会议室"));
  EXPECT_TRUE(spinUntil([&] { return tile(6)->mapToScene({0, 0}).x() < tile(1)->mapToScene({0, 0}).x(); }, 2000));
  EXPECT_EQ(pageDecodes(), decodes);
  EXPECT_EQ(ScreenBackdropItem::totalPaints(), paints);
}

TEST_F(RemoteComputersPageTest, MenusSaveAtOnceAndUnsaveOrRemoveOnlyAfterTheAcceptingAnswer) {
  ASSERT_NO_FATAL_FAILURE(show({kStudy, kLiving, kOld, kNameless}));
  EXPECT_THAT(openMenu(1), ElementsAre("保存设备"));
  choose(1, 0);
  // Pending: the menu is disabled until the directory reports the action finished.
  EXPECT_FALSE(in(1, "computerMenuButton")->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return in(1, "computerMenuButton")->isEnabled(); }));
  EXPECT_TRUE(in(1, "savedMark")->isVisible());
  EXPECT_THAT(changes(), ElementsAre(R"(PUT 1 {"saved":true})"));
  EXPECT_THAT(openMenu(1), ElementsAre("取消保存", "删除设备"));
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !menuOf(1)->property("opened").toBool(); }));

  EXPECT_THAT(openMenu(2), ElementsAre("保存设备", "删除设备"));  // offline, not saved
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !menuOf(2)->property("opened").toBool(); }));

  // "返回" and Escape answer no.
  EXPECT_THAT(openMenu(3), ElementsAre("取消保存", "删除设备"));
  choose(3, 0);
  ASSERT_TRUE(spinUntil([&] { return dialogOpen(3); }));
  EXPECT_EQ(dialogPart(3, "header", "confirmationTitle")->property("text").toString(),
            QStringLiteral("取消保存「旧电脑」？"));
  EXPECT_EQ(dialogPart(3, "contentItem", "confirmationText")->property("text").toString(),
            QStringLiteral("设备离线后将从列表隐藏。"));
  QQuickItem* accept = dialogPart(3, "footer", "confirmationAccept");
  EXPECT_EQ(accept->property("text").toString(), QStringLiteral("取消保存"));
  click(dialogPart(3, "footer", "confirmationCancel"));
  ASSERT_TRUE(spinUntil([&] { return !dialogOpen(3); }));
  openMenu(3);
  choose(3, 1);
  ASSERT_TRUE(spinUntil([&] { return dialogOpen(3); }));
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !dialogOpen(3); }));
  EXPECT_EQ(changes().size(), 1);

  openMenu(3);
  choose(3, 0);
  ASSERT_TRUE(spinUntil([&] { return dialogOpen(3); }));
  click(dialogPart(3, "footer", "confirmationAccept"));
  // An offline computer that is no longer saved leaves the list.
  ASSERT_TRUE(spinUntil([&] { return tile(3) == nullptr; }));

  // The nameless computer's question uses the tile's name.
  openMenu(4);
  choose(4, 1);
  ASSERT_TRUE(spinUntil([&] { return dialogOpen(4); }));
  EXPECT_EQ(dialogPart(4, "header", "confirmationTitle")->property("text").toString(),
            QStringLiteral("删除「电脑助手」？"));
  EXPECT_EQ(dialogPart(4, "footer", "confirmationAccept")->property("text").toString(), QStringLiteral("删除"));
  click(dialogPart(4, "footer", "confirmationAccept"));
  ASSERT_TRUE(spinUntil([&] { return tile(4) == nullptr; }));
  EXPECT_THAT(changes(), ElementsAre(R"(PUT 1 {"saved":true})", R"(PUT 3 {"saved":false})", "DELETE 4"));
  EXPECT_THAT(rig.notices, IsEmpty());
}

TEST_F(RemoteComputersPageTest, AFailedActionShowsTheServiceTextOrTheStatusAndKeepsTheList) {
  ASSERT_NO_FATAL_FAILURE(show({kStudy, kOld}));
  struct Case {
    stand_in::ScriptedReply reply;
    const char* notice;
  };
  for (const Case& c :
       {Case{stand_in::ScriptedReply::json(409, {{"message", "这台电脑已被移出账号"}}), "这台电脑已被移出账号"},
        Case{stand_in::ScriptedReply::plain(500, ""), "保存状态更新失败（HTTP 500）"}}) {
    rig.notices.clear();
    rig.standIn.script("PUT", QStringLiteral("/warehouse/computers/1/saved"), c.reply);
    openMenu(1);
    choose(1, 0);
    ASSERT_TRUE(spinUntil([&] { return !rig.notices.isEmpty(); }));
    EXPECT_THAT(rig.notices, ElementsAre(QString::fromUtf8(c.notice)));
    EXPECT_TRUE(in(1, "computerMenuButton")->isEnabled());
    EXPECT_FALSE(in(1, "savedMark")->isVisible());
    EXPECT_EQ(rig.model->count(), 2);
  }
}

TEST_F(RemoteComputersPageTest, TheListErrorStandsAboveTheTilesUntilDismissedAndAnEmptyListOffersARefresh) {
  ASSERT_NO_FATAL_FAILURE(show({kStudy}));
  QQuickItem* notice = named(host.get(), QStringLiteral("listErrorNotice"));
  EXPECT_FALSE(notice->isVisible());
  stand_in::ScriptedReply failing = stand_in::ScriptedReply::plain(500, "");
  failing.times = 1;
  rig.standIn.script("GET", QStringLiteral("/warehouse/computers"), failing);
  awaitTask(rig.remote->refresh());
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->findChild<QQuickItem*>("noticeMessage")->property("text").toString(),
            QStringLiteral("无法读取设备列表，请重试"));
  ASSERT_NE(tile(1), nullptr);
  EXPECT_TRUE(spinUntil([&] {
    return notice->mapToScene({0, 0}).y() + notice->height() < tile(1)->mapToScene({0, 0}).y();
  }));
  click(notice->findChild<QQuickItem*>("noticeClose"));
  EXPECT_TRUE(spinUntil([&] { return !notice->isVisible(); }));

  rig.setComputers({});
  awaitTask(rig.remote->refresh());
  QQuickItem* empty = named(host.get(), QStringLiteral("emptyCard"));
  ASSERT_TRUE(spinUntil([&] { return empty->isVisible(); }));
  EXPECT_EQ(empty->findChild<QQuickItem*>("emptyText")->property("text").toString(),
            QStringLiteral("暂无可连接的在线电脑"));
  QQuickItem* refresh = empty->findChild<QQuickItem*>("emptyRefresh");
  ASSERT_TRUE(refresh->isEnabled());
  rig.setComputers({kOld});
  click(refresh);
  EXPECT_FALSE(refresh->isEnabled());  // while the list loads
  EXPECT_TRUE(spinUntil([&] { return tile(3) != nullptr; }));
  EXPECT_FALSE(empty->isVisible());
}

TEST_F(RemoteComputersPageTest, ClearingThePreviewsLeavesTheGlyphs) {
  rig.storePicture(1, screenPng(1));
  ASSERT_NO_FATAL_FAILURE(show({kStudy}, 1));
  ASSERT_TRUE(spinUntil([&] { return in(1, "screenPicture")->isVisible(); }));
  const QString address = rig.model->preview(QStringLiteral("dev-1")).value("picture").toString();
  ASSERT_FALSE(address.isEmpty());
  awaitTask(rig.previews->clear());
  EXPECT_TRUE(spinUntil([&] { return !in(1, "screenPicture")->isVisible(); }));
  EXPECT_TRUE(in(1, "screenGlyph")->isVisible());
  EXPECT_EQ(in(1, "screenPicture")->property("source").toUrl(), QUrl());
  // The released picture can no longer be decoded from its old address.
  const QStringList parts = address.section(QLatin1Char('/'), 3).split(QLatin1Char('/'));
  EXPECT_FALSE(rig.images->find(parts[0].toLongLong(), parts[1].toULongLong()).has_value());
}

TEST_F(RemoteComputersPageTest, OnlyAPressBesideTheMenuAndTheWakeButtonOpensTheComputer) {
  ASSERT_NO_FATAL_FAILURE(show({kStudy, kOld}));
  openMenu(3);
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !menuOf(3)->property("opened").toBool(); }));
  // The stand-in has no wake relay: the service's answer shows under the tile.
  click(in(3, "computerWake"));
  ASSERT_TRUE(spinUntil([&] { return in(3, "computerWakeMessage")->isVisible(); }));
  EXPECT_FALSE(text(3, "computerWakeMessage").isEmpty());
  EXPECT_EQ(rig.requestsTo(QStringLiteral("/warehouse/computers/3/wake")).size(), 1u);
  EXPECT_THAT(rig.opened, IsEmpty());
  click(in(3, "computerName"));
  click(in(1, "screenPreview"));
  EXPECT_THAT(rig.opened, ElementsAre(3, 1));
}

TEST_F(RemoteComputersPageTest, APageThatGoesWithAnActionInFlightTellsNobody) {
  ASSERT_NO_FATAL_FAILURE(show({kStudy}));
  stand_in::ScriptedReply slow = stand_in::ScriptedReply::plain(500, "");
  slow.delay = std::chrono::milliseconds(300);
  rig.standIn.script("PUT", QStringLiteral("/warehouse/computers/1/saved"), slow);
  openMenu(1);
  choose(1, 0);
  ASSERT_TRUE(rig.remote->devices().pending(1));
  host.reset();
  rig.model.reset();
  ASSERT_TRUE(spinUntil([&] { return !rig.remote->devices().pending(1); }));
  EXPECT_THAT(rig.notices, IsEmpty());
  EXPECT_EQ(rig.images->find(1, 0), std::nullopt);
}

}  // namespace
}  // namespace velmora
