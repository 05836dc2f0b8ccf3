// The shared pool's cards and image viewer under a real X server: what each pointer button does
// to a card (the secondary one opens the menu and never drags), and the viewer's arrows, keys,
// stand-in texts and download as the user meets them.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QQmlProperty>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/quick_item_points.h"
#include "tests/support/shared_pool_gallery.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::spinUntil;

QQuickItem* find(QQuickItem* under, const QString& name) {
  for (QQuickItem* c : under->childItems()) {
    if (c->objectName() == name) return c;
    if (QQuickItem* deeper = find(c, name)) return deeper;
  }
  return nullptr;
}

using test_support::centre;

class SharedPoolScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Basic"); }
  void SetUp() override {
    ASSERT_NE(gallery.page, nullptr) << gallery.error.toStdString();
    window.setGeometry(30, 30, 760, 600);
    window.setColor(tokens.colors().value("canvas").value<QColor>());
    gallery.page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
    window.requestActivate();
    ASSERT_TRUE(spinUntil([&] { return window.isActive(); }));
  }
  void TearDown() override {
    gallery.page.reset();
    EXPECT_THAT(warnings.warnings(), IsEmpty());
  }
  QString log() { return gallery.page->property("log").toString(); }
  QQuickItem* region(const char* name) {
    QQuickItem* found = find(gallery.page.get(), QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QQuickItem* card(const char* name) {
    QQuickItem* found = find(gallery.page.get(), QStringLiteral("card_") + QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The open menu's entries, found in the window's overlay.
  std::vector<QQuickItem*> menuEntries() {
    std::vector<QQuickItem*> entries;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* under) {
      for (QQuickItem* c : under->childItems()) {
        if (c->objectName().startsWith(QLatin1String("cardAction_")) && c->isVisible()) entries.push_back(c);
        walk(c);
      }
    };
    walk(window.contentItem());
    return entries;
  }
  // Presses, moves well past the drag threshold and releases.
  void dragWith(Qt::MouseButton button, QPoint from) {
    QTest::mousePress(&window, button, {}, from);
    for (int step = 1; step <= 8; ++step) QTest::mouseMove(&window, from + QPoint(step * 8, step * 4));
    QTest::mouseRelease(&window, button, {}, from + QPoint(64, 32));
  }

  testing_support::QmlWarningCollector warnings;
  AssistantUiTokens tokens;
  QQmlEngine engine;
  test_gallery::Gallery gallery{engine, tokens};
  QQuickWindow window;
};

TEST_F(SharedPoolScreens, SecondaryButtonOpensTheMenuAndNeverDrags) {
  QQuickItem* report = card("季度报告.pdf");
  ASSERT_NE(report, nullptr);
  dragWith(Qt::RightButton, centre(report));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("dragStart")));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("pointerDown")));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("open:")));

  // A secondary click opens the item's menu at the pointer.
  const QPoint at = centre(report) - QPoint(40, 0);
  QTest::mouseClick(&window, Qt::RightButton, {}, at);
  ASSERT_TRUE(spinUntil([&] { return menuEntries().size() == 4; }));
  std::vector<QString> labels;
  for (QQuickItem* entry : menuEntries()) {
    labels.push_back(entry->property("text").toString());
    EXPECT_EQ(entry->height(), 48);
  }
  EXPECT_THAT(labels, ::testing::ElementsAre("打开文件", "下载", "另存为…", "复制到…"));
  const QPointF menuTop = menuEntries().front()->mapToScene(QPointF(0, 0));
  EXPECT_NEAR(menuTop.x(), at.x(), 16);
  EXPECT_NEAR(menuTop.y(), at.y(), 16);
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(menuEntries()[1]));
  ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("action:download;")); }));
  EXPECT_TRUE(spinUntil([&] { return menuEntries().empty(); }));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("pointerDown")));
}

TEST_F(SharedPoolScreens, PrimaryButtonOpensReportsThePointerAndDrags) {
  QQuickItem* folder = card("设计稿");
  ASSERT_NE(folder, nullptr);
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(folder) - QPoint(40, 0));
  ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("open:设计稿;")); }));
  EXPECT_EQ(log().count(QStringLiteral("pointerDown;")), 1);
  dragWith(Qt::LeftButton, centre(folder) - QPoint(40, 0));
  ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("dragStart;")); }));
  EXPECT_EQ(log().count(QStringLiteral("pointerDown;")), 2);
  EXPECT_EQ(log().count(QStringLiteral("open:")), 1);  // a drag is no click
}

TEST_F(SharedPoolScreens, CardsDropOnTheRegionsThatTakeThem) {
  struct Case {
    const char* what;
    const char* card;
    std::function<QPoint()> target;
    const char* logged;  // "" for nothing
  };
  auto on = [this](const char* name) { return [this, name] { return centre(region(name)); }; };
  // The remote lane's free room, right of its last card.
  auto laneRoom = [this] {
    QQuickItem* lane = region("lane_书房电脑 · Windows 工作站");
    return lane->mapToScene(QPointF(lane->width() - 20, lane->height() - 20)).toPoint();
  };
  auto localRoom = [this] {
    QQuickItem* lane = region("lane_演示电脑");
    return lane->mapToScene(QPointF(lane->width() - 20, lane->height() / 2)).toPoint();
  };
  const std::vector<Case> cases = {
      {"a file onto another folder", "季度报告.pdf", on("region_设计稿"), "copy:other:r1:季度报告.pdf>设计稿;"},
      {"a folder onto itself: held, and no fall-back to the lane", "设计稿", on("region_设计稿"), ""},
      {"a local share onto another device's lane", "家庭相册", laneRoom, "send:me:s1:;"},
      {"a card onto its own device's lane", "海边.jpg", laneRoom, ""},
      {"a local share onto a file card inside a lane that would send it", "家庭相册", on("region_季度报告.pdf"), ""},
      {"a card onto this computer's lane", "季度报告.pdf", localRoom, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gallery.page->setProperty("log", QString());
    QQuickItem* source = card(c.card);
    ASSERT_NE(source, nullptr);
    const QPoint from = centre(source) - QPoint(40, 0);
    const QPoint to = c.target();
    QTest::mousePress(&window, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) QTest::mouseMove(&window, from + (to - from) * step / 10);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, to);
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("dragStart;")); }));
    const QString logged = log().remove(QStringLiteral("pointerDown;")).remove(QStringLiteral("dragStart;"));
    EXPECT_EQ(logged, QString::fromUtf8(c.logged));
  }
}

TEST_F(SharedPoolScreens, OutlineShowsWhetherTheCardCanGoThere) {
  auto outlineOf = [this](const char* name) { return find(region(name), QStringLiteral("dropOutline")); };
  QQuickItem* report = card("季度报告.pdf");
  const QPoint from = centre(report) - QPoint(40, 0);
  const QPoint folder = centre(region("region_设计稿"));
  EXPECT_FALSE(outlineOf("region_设计稿")->isVisible());
  QTest::mousePress(&window, Qt::LeftButton, {}, from);
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(&window, from + (folder - from) * step / 10);
  ASSERT_TRUE(spinUntil([&] { return outlineOf("region_设计稿")->isVisible(); }));
  EXPECT_EQ(outlineOf("region_设计稿")->property("stroke").value<QColor>(),
            tokens.colors().value("primary").value<QColor>());
  for (int i = 0; i < 3; ++i) {
    QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
    window.update();
    swapped.wait(200);
  }
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  window.grabWindow().save(QStringLiteral(VELMORA_SCREENSHOT_DIR "/pool-drop-outline.png"));
  // Over a file card: held, in the muted colour.
  const QPoint file = centre(region("region_海边.jpg"));
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(&window, folder + (file - folder) * step / 10);
  ASSERT_TRUE(spinUntil([&] { return outlineOf("region_海边.jpg")->isVisible(); }));
  EXPECT_FALSE(outlineOf("region_设计稿")->isVisible());
  EXPECT_EQ(outlineOf("region_海边.jpg")->property("stroke").value<QColor>(),
            tokens.colors().value("outline").value<QColor>());
  QTest::mouseRelease(&window, Qt::LeftButton, {}, file);
  EXPECT_TRUE(spinUntil([&] { return !outlineOf("region_海边.jpg")->isVisible(); }));
}

TEST_F(SharedPoolScreens, BreadcrumbGoesBackAndTheOpenFolderIsDisabled) {
  QQuickItem* top = find(gallery.page.get(), QStringLiteral("crumb0"));
  QQuickItem* a = find(gallery.page.get(), QStringLiteral("crumb1"));
  QQuickItem* b = find(gallery.page.get(), QStringLiteral("crumb2"));
  ASSERT_TRUE(top && a && b);
  EXPECT_EQ(top->property("text").toString(), QStringLiteral("文件共享"));
  EXPECT_EQ(a->property("text").toString(), QStringLiteral("工作文档"));
  EXPECT_EQ(b->property("text").toString(), QStringLiteral("设计稿"));
  EXPECT_FALSE(b->isEnabled());
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(b));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(a));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(top));
  ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("goTo:0;")); }));
  EXPECT_EQ(log(), QStringLiteral("goTo:1;goTo:0;"));
}

// Answers at once: a picture of the image's own width, or the failure named for it.
class ReadyImages : public SharedPoolImageSource {
 public:
  QCoro::Task<QByteArray> image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation>) override {
    asked.push_back(item.name());
    if (item.name() == QLatin1String("broken.png"))
      throw RemoteFilesFailure("系统缺少此图片格式的解码器，可下载后打开");
    if (item.name() == QLatin1String("text.png")) co_return QByteArray("plain text");
    QImage image(40 + static_cast<int>(asked.size()), 30, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    co_return bytes;
  }
  std::vector<QString> asked;
};

constexpr const char* kViewerHost = R"QML(
import QtQuick
Item {
    width: 1100
    height: 760
    property var viewerModel: null
    SharedPoolImageViewer {
        objectName: "viewer"
        model: viewerModel
    }
}
)QML";

TEST_F(SharedPoolScreens, ImageViewerArrowsKeysTextsAndDownload) {
  window.resize(1100, 760);
  std::vector<SharedPoolItem> images;
  for (const char* name : {"a.png", "broken.png", "text.png"}) {
    SharedPoolItem item;
    item.device.deviceId = QStringLiteral("other");
    item.folder.localId = QStringLiteral("f");
    item.entry = test_gallery::entry(name, false, 10, "image/png");
    images.push_back(item);
  }
  ReadyImages source;
  std::vector<QString> downloads;
  SharedPoolImageViewerModel model(source, images, images[0],
                                   [&](const SharedPoolItem& item) { downloads.push_back(item.name()); });
  QQmlComponent component(&engine);
  component.setData(kViewerHost, QUrl(QStringLiteral("qrc:/velmora/ViewerHost.qml")));
  std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_NE(host, nullptr) << component.errorString().toStdString();
  host->setProperty("viewerModel", QVariant::fromValue(static_cast<QObject*>(&model)));
  host->setParentItem(window.contentItem());
  QObject* viewer = host->findChild<QObject*>(QStringLiteral("viewer"));
  ASSERT_NE(viewer, nullptr);
  QMetaObject::invokeMethod(viewer, "open");
  auto item = [&](const char* name) { return find(window.contentItem(), QString::fromLatin1(name)); };
  ASSERT_TRUE(spinUntil([&] { return item("viewerNext") && item("viewerNext")->isVisible(); }));
  ASSERT_TRUE(spinUntil([&] { return model.hasPicture(); }));
  EXPECT_FALSE(item("viewerPrevious")->isEnabled());
  EXPECT_TRUE(item("viewerNext")->isEnabled());
  EXPECT_TRUE(item("viewerPicture")->isVisible());

  // Zoom and pan start afresh with the next image.
  item("viewerStage")->setScale(2.5);
  item("viewerStage")->setX(-30);
  // Arrows with a modifier do nothing; without one they step.
  QTest::keyClick(&window, Qt::Key_Right, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(model.index(), 0);
  QTest::keyClick(&window, Qt::Key_Right);
  EXPECT_EQ(model.index(), 1);
  EXPECT_EQ(item("viewerStage")->scale(), 1.0);
  EXPECT_EQ(item("viewerStage")->x(), 0.0);
  ASSERT_TRUE(spinUntil([&] { return !model.loading(); }));
  EXPECT_EQ(item("viewerMessage")->property("text").toString(),
            QStringLiteral("系统缺少此图片格式的解码器，可下载后打开"));
  EXPECT_TRUE(item("viewerMessage")->isVisible());
  EXPECT_FALSE(item("viewerPicture")->isVisible());

  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(item("viewerNext")));
  ASSERT_TRUE(spinUntil([&] { return model.index() == 2 && !model.loading(); }));
  EXPECT_EQ(item("viewerMessage")->property("text").toString(), QStringLiteral("无法解码此图片，可下载后打开"));
  EXPECT_FALSE(item("viewerNext")->isEnabled());
  EXPECT_TRUE(item("viewerPrevious")->isEnabled());

  // "下载" takes the image shown now.
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(item("viewerDownload")));
  EXPECT_THAT(downloads, ::testing::ElementsAre("text.png"));
  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());
  // For a person to look at, once the icons' canvases have painted.
  for (int i = 0; i < 3; ++i) {
    QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
    window.update();
    swapped.wait(200);
  }
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  window.grabWindow().save(QStringLiteral(VELMORA_SCREENSHOT_DIR "/pool-image-viewer.png"));

  QTest::mouseClick(&window, Qt::LeftButton, {}, centre(item("viewerClose")));
  ASSERT_TRUE(spinUntil([&] { return !QQmlProperty::read(viewer, "visible").toBool(); }));
  QTest::keyClick(&window, Qt::Key_Left);
  EXPECT_EQ(model.index(), 2);  // a closed viewer takes no keys
  host.reset();
}

}  // namespace
}  // namespace velmora
