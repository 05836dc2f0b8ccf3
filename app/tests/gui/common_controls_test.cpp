// The shared controls under a real X server, in the light and the dark palette: how each looks,
// what mouse and keyboard do to it, and how it behaves without a change action. A small
// gallery page holds one of each and records every action it receives.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include <QAccessible>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "qt_test_support.h"
#include "screen_checks.h"

namespace velmora {
namespace {

using ::testing::IsEmpty;
using testing_support::spinUntil;
using testing_support::textsWithMissingGlyphs;

// The page sits beside the screens' own documents so that it imports their controls as they do.
constexpr const char* kGalleryUrl = "qrc:/velmora/CommonControlsGallery.qml";
constexpr const char* kGallery = R"QML(
import QtQuick
import QtQuick.Layouts
import "controls"

Rectangle {
    id: gallery
    width: 520
    height: 700
    color: theme.colors.canvas
    property string log: ""

    property var segmentCurrent: "all"
    property bool segmentActive: true
    property real segmentRoom: 500
    property var selectCurrent: "balanced"
    property bool selectActive: true
    property bool selectFollows: true
    property bool switchValue: true
    property bool switchActive: true
    property bool switchFollows: true
    property string noticeLevel: "info"
    property bool noticeClosable: true

    Item {
        objectName: "segmentRoom"
        x: 10; y: 10
        width: gallery.segmentRoom
        height: segments.height
        AssistantSegmentedControl {
            id: segments
            objectName: "segments"
            width: Math.min(implicitWidth, parent.width)
            entries: [{ value: "all", label: "全部" }, { value: "local", label: "本机共享" },
                      { value: "remote", label: "远程电脑" }, { value: "history", label: "传输记录" }]
            current: gallery.segmentCurrent
            onChange: gallery.segmentActive ? function (value) {
                gallery.log += "segment:" + value + ";"
                gallery.segmentCurrent = value
            } : null
        }
    }
    AssistantSelect {
        objectName: "select"
        x: 10; y: 110
        width: 220
        label: "画质"
        entries: [{ value: "smooth", label: "流畅" }, { value: "balanced", label: "均衡" },
                  { value: "sharp", label: "清晰优先，适合传输设计稿与文档的高画质模式" }]
        current: gallery.selectCurrent
        onChange: gallery.selectActive ? function (value) {
            gallery.log += "select:" + value + ";"
            if (gallery.selectFollows) gallery.selectCurrent = value
        } : null
    }
    AssistantSettingSwitch {
        objectName: "switchRow"
        x: 10; y: 170
        width: 400
        label: "自动检查并下载更新"
        description: "有新版本时在后台下载"
        value: gallery.switchValue
        onChange: gallery.switchActive ? function (value) {
            gallery.log += "switch:" + value + ";"
            if (gallery.switchFollows) gallery.switchValue = value
        } : null
    }
    AssistantNotice {
        objectName: "notice"
        x: 10; y: 240
        width: 400
        message: "共享目录已更新"
        level: gallery.noticeLevel
        onClose: gallery.noticeClosable ? function () { gallery.log += "notice:closed;" } : null
    }
    AssistantCard {
        objectName: "card"
        x: 10; y: 320
        width: 200; height: 80
    }
    RowLayout {
        x: 230; y: 320
        AssistantBrandIcon {
            objectName: "brand"
            edge: 64
        }
    }
    AssistantEmptyState {
        objectName: "empty"
        x: 10; y: 420
        width: 400; height: 240
        icon: "history"
        title: "暂无历史会话"
        message: "已结束的远程控制会话会显示在这里。"
    }
}
)QML";

struct Palette {
  bool dark;
  const char* name;
};
void PrintTo(const Palette& palette, std::ostream* out) { *out << palette.name; }

class CommonControls : public ::testing::TestWithParam<Palette> {
 protected:
  void SetUp() override {
    tokens.setDark(GetParam().dark);
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kGallery, QUrl(QString::fromLatin1(kGalleryUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    window.setColor(tokens.colors().value("canvas").value<QColor>());
    window.setGeometry(30, 30, 520, 700);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
    window.requestActivate();
    ASSERT_TRUE(spinUntil([&] { return window.isActive(); }));
  }
  void TearDown() override {
    page.reset();
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty());
  }

  // Items made by repeaters and delegates are found through the visual tree only.
  static QQuickItem* find(QQuickItem* under, const QString& name) {
    for (QQuickItem* c : under->childItems()) {
      if (c->objectName() == name) return c;
      if (QQuickItem* deeper = find(c, name)) return deeper;
    }
    return nullptr;
  }
  static void findAll(QQuickItem* under, const QString& name, std::vector<QQuickItem*>& found) {
    for (QQuickItem* c : under->childItems()) {
      if (c->objectName() == name) found.push_back(c);
      findAll(c, name, found);
    }
  }
  QQuickItem* item(const char* name) { return child(page.get(), name); }
  QQuickItem* child(QQuickItem* parent, const char* name) {
    QQuickItem* found = find(parent, QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  size_t count(QQuickItem* parent, const char* name) {
    std::vector<QQuickItem*> found;
    findAll(parent, QString::fromLatin1(name), found);
    return found.size();
  }
  QColor role(const char* name) { return tokens.colors().value(name).value<QColor>(); }
  QString log() { return page->property("log").toString(); }
  void set(const char* property, const QVariant& value) { page->setProperty(property, value); }
  QPointF centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)); }
  void click(QQuickItem* i) { QTest::mouseClick(&window, Qt::LeftButton, {}, centre(i).toPoint()); }
  void press(Qt::Key key) { QTest::keyClick(&window, key); }
  // What is on the screen now, in scene pixels.
  QImage frame() { return window.grabWindow().convertToFormat(QImage::Format_ARGB32); }
  QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(at.toPoint()); }
  // The colour a translucent role shows over the canvas.
  QColor over(QColor top, QColor bottom) {
    double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
  }
  static bool near(QColor a, QColor b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
  }
  void shot(const std::string& name) {
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    frame().save(
        QString::fromStdString(std::string(VELMORA_SCREENSHOT_DIR) + "/" + name + "-" + GetParam().name + ".png"));
  }
  // The four segments in order; fewer when some cannot be found.
  std::vector<QQuickItem*> segments() {
    std::vector<QQuickItem*> list;
    for (int i = 0; i < 4; ++i) {
      if (QQuickItem* s = child(item("segments"), ("segment" + std::to_string(i)).c_str())) list.push_back(s);
    }
    return list;
  }
  // A point on a segment's background, clear of its label.
  QPointF segmentSurface(QQuickItem* segment) { return segment->mapToScene(QPointF(4, segment->height() / 2)); }
  bool accessibleSelected(QQuickItem* i) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(i);
    return a && a->state().selected;
  }

  testing_support::QmlWarningCollector qmlWarnings;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
};

TEST_P(CommonControls, NoTextLacksAGlyph) {
  EXPECT_THAT(textsWithMissingGlyphs(window.contentItem()), IsEmpty());
  shot("common-controls");
}

TEST_P(CommonControls, SegmentedControlDrawsTheCurrentValueSelected) {
  auto list = segments();
  ASSERT_EQ(list.size(), 4u);
  QImage image = frame();
  const QColor selected = GetParam().dark ? QColor(0xFF252C3B) : role("surface");
  EXPECT_TRUE(near(pixel(image, segmentSurface(list[0])), selected))
      << pixel(image, segmentSurface(list[0])).name().toStdString();
  EXPECT_TRUE(near(pixel(image, segmentSurface(list[1])), role("muted")));
  EXPECT_EQ(QQmlProperty::read(child(list[0], "segmentBody"), "border.width").toInt(), 1);
  EXPECT_EQ(QQmlProperty::read(child(list[0], "segmentBody"), "border.color").value<QColor>(), role("outlineVariant"));
  EXPECT_EQ(QQmlProperty::read(child(list[1], "segmentBody"), "border.width").toInt(), 0);
  EXPECT_EQ(list[0]->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>(),
            role("onSurface"));
  EXPECT_EQ(list[1]->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>(),
            role("onSurfaceVariant"));
  EXPECT_TRUE(accessibleSelected(list[0]));
  EXPECT_FALSE(accessibleSelected(list[1]));

  // The soft shadow: only the selected segment casts one, and it shows just below its edge.
  EXPECT_EQ(count(list[0], "segmentShadow"), 3u);
  EXPECT_EQ(count(list[1], "segmentShadow"), 0u);
  if (!GetParam().dark) {
    auto below = [&](QQuickItem* s) { return pixel(image, s->mapToScene(QPointF(s->width() / 2, s->height() + 1))); };
    EXPECT_LT(below(list[0]).lightness(), below(list[1]).lightness())
        << below(list[0]).name().toStdString() << " vs " << below(list[1]).name().toStdString();
  }
}

TEST_P(CommonControls, SegmentedControlFitsItsLabelsAndWrapsWhenShort) {
  auto list = segments();
  ASSERT_EQ(list.size(), 4u);
  QQuickItem* control = item("segments");
  // Room enough: one line, as wide as its segments, at the left.
  for (auto* s : list) EXPECT_EQ(s->y(), list[0]->y());
  EXPECT_DOUBLE_EQ(control->x(), 0);
  EXPECT_LT(control->width(), 500);
  double singleLine = control->height();

  set("segmentRoom", 150);
  ASSERT_TRUE(spinUntil([&] { return control->height() > singleLine; }));
  double lastRow = 0;
  for (auto* s : list) {
    QRectF r = s->mapRectToItem(control, QRectF(0, 0, s->width(), s->height()));
    EXPECT_LE(r.right(), control->width());
    EXPECT_LE(r.bottom(), control->height());
    lastRow = std::max(lastRow, r.top());
  }
  EXPECT_GT(lastRow, list[0]->y()) << "the segments did not wrap";
  EXPECT_LE(control->width(), 150);
  shot("segments-wrapped");

  set("segmentRoom", 500);
  ASSERT_TRUE(spinUntil([&] { return control->height() == singleLine; }));
}

TEST_P(CommonControls, SegmentedControlTakesMouseAndKeyboard) {
  auto list = segments();
  ASSERT_EQ(list.size(), 4u);
  click(list[1]);
  EXPECT_EQ(log(), "segment:local;");
  // The selected segment does nothing.
  click(list[1]);
  EXPECT_EQ(log(), "segment:local;");
  EXPECT_TRUE(accessibleSelected(list[1]));

  list[2]->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(log(), "segment:local;segment:remote;");
  press(Qt::Key_Tab);
  ASSERT_TRUE(list[3]->hasActiveFocus());
  press(Qt::Key_Space);
  EXPECT_EQ(log(), "segment:local;segment:remote;segment:history;");
}

TEST_P(CommonControls, SegmentedControlWithoutAChangeActionOrAKnownValue) {
  auto list = segments();
  ASSERT_EQ(list.size(), 4u);
  set("segmentActive", false);
  for (auto* s : list) EXPECT_FALSE(s->isEnabled());
  click(list[2]);
  list[3]->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(log(), "");
  // Still shows the current value.
  const QColor selected = GetParam().dark ? QColor(0xFF252C3B) : role("surface");
  EXPECT_TRUE(near(pixel(frame(), segmentSurface(list[0])), selected));

  set("segmentActive", true);
  set("segmentCurrent", "elsewhere");
  QImage image = frame();
  for (auto* s : list) {
    EXPECT_TRUE(near(pixel(image, segmentSurface(s)), role("muted")));
    EXPECT_FALSE(accessibleSelected(s));
  }
  click(list[0]);
  EXPECT_EQ(log(), "segment:all;");
}

TEST_P(CommonControls, SelectOpensOnSurfaceAndPicksByMouseAndKeyboard) {
  QQuickItem* select = item("select");
  EXPECT_EQ(select->property("displayText").toString(), QStringLiteral("均衡"));
  EXPECT_GE(select->height(), 32);
  EXPECT_TRUE(near(pixel(frame(), select->mapToScene(QPointF(6, select->height() / 2))), role("muted")));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(select);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("画质"));

  auto* popup = select->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  click(select);
  ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); }));
  auto* background = popup->property("background").value<QQuickItem*>();
  EXPECT_TRUE(near(pixel(frame(), background->mapToScene(QPointF(background->width() / 2, 2))), role("surface")));
  shot("select-open");
  // The third option is long: it is cut to one line.
  auto* list = popup->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  QQuickItem* third = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, third), Q_ARG(int, 2));
    return third != nullptr;
  }));
  auto* thirdText = third->property("contentItem").value<QQuickItem*>();
  EXPECT_TRUE(thirdText->property("truncated").toBool());
  EXPECT_EQ(thirdText->property("lineCount").toInt(), 1);
  click(third);
  ASSERT_TRUE(spinUntil([&] { return !popup->property("visible").toBool(); }));
  EXPECT_EQ(log(), "select:sharp;");

  // Keyboard: open with space, move down from the current option, take it with return. The
  // pointer leaves first: resting where the third option shows, it would highlight it once the
  // popup opens under it.
  QTest::mouseMove(&window, QPoint(1, 1));
  set("selectCurrent", "smooth");
  select->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); }));
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return !popup->property("visible").toBool(); }));
  EXPECT_EQ(log(), "select:sharp;select:balanced;");
  EXPECT_EQ(select->property("displayText").toString(), QStringLiteral("均衡"));
}

TEST_P(CommonControls, SelectShowsTheOwnersValueAndIsClosedWithoutAChangeAction) {
  QQuickItem* select = item("select");
  auto* popup = select->property("popup").value<QObject*>();
  // An owner that keeps its value: the pick is reported, the box keeps showing the value.
  set("selectFollows", false);
  select->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_EQ(log(), "select:sharp;");
  EXPECT_EQ(select->property("displayText").toString(), QStringLiteral("均衡"));

  set("selectActive", false);
  EXPECT_FALSE(select->isEnabled());
  click(select);
  press(Qt::Key_Space);
  // A popup opens from the key handler itself: once the posted events are handled it would show.
  QCoreApplication::processEvents();
  EXPECT_FALSE(popup->property("visible").toBool());
  EXPECT_EQ(log(), "select:sharp;");
}

TEST_P(CommonControls, SettingSwitchSitsAtTheEndWithAPrimaryTrack) {
  QQuickItem* row = item("switchRow");
  QQuickItem* toggle = child(row, "settingSwitchToggle");
  QQuickItem* track = child(row, "settingSwitchTrack");
  ASSERT_TRUE(toggle && track);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(toggle);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("自动检查并下载更新"));
  // What is drawn ends where the row ends, at 68 % of the usual 56 × 28.
  QRectF drawn = track->mapRectToItem(row, QRectF(0, 0, track->width(), track->height()));
  EXPECT_NEAR(drawn.right(), row->width(), 0.5);
  EXPECT_NEAR(drawn.width(), 56 * 0.68, 0.6);
  EXPECT_NEAR(drawn.height(), 28 * 0.68, 1);
  // The track beside the knob is `primary` while on.
  auto trackPoint = [&] { return track->mapToScene(QPointF(track->height() / 2, track->height() / 2)); };
  EXPECT_TRUE(near(pixel(frame(), trackPoint()), role("primary"))) << pixel(frame(), trackPoint()).name().toStdString();
  shot("switch-on");

  click(toggle);
  EXPECT_EQ(log(), "switch:false;");
  QQuickItem* knob = child(row, "settingSwitchKnob");
  ASSERT_TRUE(knob);
  ASSERT_TRUE(spinUntil([&] { return !toggle->property("checked").toBool() && knob->x() == 4; }));
  QPointF offPoint = track->mapToScene(QPointF(track->width() - track->height() / 2, track->height() / 2));
  EXPECT_TRUE(near(pixel(frame(), offPoint), role("muted"))) << pixel(frame(), offPoint).name().toStdString();

  toggle->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(log(), "switch:false;switch:true;");
  ASSERT_TRUE(spinUntil([&] { return toggle->property("checked").toBool(); }));

  // An owner that keeps its value: the switch shows it still.
  set("switchFollows", false);
  click(toggle);
  EXPECT_EQ(log(), "switch:false;switch:true;switch:false;");
  EXPECT_TRUE(toggle->property("checked").toBool());
}

TEST_P(CommonControls, SettingSwitchLooksDisabledWithoutAChangeAction) {
  QQuickItem* row = item("switchRow");
  QQuickItem* toggle = child(row, "settingSwitchToggle");
  QQuickItem* track = child(row, "settingSwitchTrack");
  ASSERT_TRUE(toggle && track);
  QQuickItem* knob = child(row, "settingSwitchKnob");
  ASSERT_TRUE(knob);
  auto look = [&] {
    QImage image = frame();
    QRectF r = track->mapRectToScene(QRectF(0, 0, track->width(), track->height()));
    return image.copy(r.toAlignedRect());
  };
  for (bool value : {true, false}) {
    set("switchActive", true);
    set("switchValue", value);
    ASSERT_TRUE(
        spinUntil([&] { return knob->property("x").toDouble() == (value ? track->width() - knob->width() - 3 : 4); }));
    QImage enabled = look();
    set("switchActive", false);
    ASSERT_FALSE(toggle->isEnabled());
    QImage disabled = look();
    EXPECT_NE(enabled, disabled) << "value " << value;
    click(toggle);
    toggle->forceActiveFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(toggle->property("checked").toBool(), value);
  }
  shot("switch-disabled-off");
}

struct NoticeCase {
  const char* level;
  const char* foreground;
  const char* background;
};

TEST_P(CommonControls, NoticeColoursFollowTheLevel) {
  const NoticeCase cases[] = {
      {"info", "onSurfaceVariant", "surfaceContainer"},
      {"success", "success", "successSurface"},
      {"warning", "warning", "warningSurface"},
      {"error", "onErrorContainer", "errorContainer"},
  };
  QQuickItem* notice = item("notice");
  ASSERT_TRUE(child(notice, "noticeMessage") && child(notice, "noticeIcon"));
  for (const auto& c : cases) {
    set("noticeLevel", c.level);
    EXPECT_EQ(child(notice, "noticeMessage")->property("color").value<QColor>(), role(c.foreground)) << c.level;
    EXPECT_TRUE(near(pixel(frame(), notice->mapToScene(QPointF(4, notice->height() / 2))), role(c.background)))
        << c.level;
    EXPECT_EQ(child(notice, "noticeIcon")->property("name").toString(), QString::fromLatin1(c.level));
  }
}

TEST_P(CommonControls, NoticeClosesByMouseAndKeyboard) {
  QQuickItem* notice = item("notice");
  QQuickItem* close = child(notice, "noticeClose");
  ASSERT_TRUE(close && close->isVisible());
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(close);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("关闭提示"));
  EXPECT_NEAR(close->mapRectToItem(notice, QRectF(0, 0, close->width(), close->height())).right(), notice->width() - 10,
              0.5);
  click(close);
  EXPECT_EQ(log(), "notice:closed;");
  close->forceActiveFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(log(), "notice:closed;notice:closed;");
  set("noticeClosable", false);
  EXPECT_FALSE(close->isVisible());
}

TEST_P(CommonControls, CardIsAFlatRoundedSurfaceThatFollowsThePalette) {
  QQuickItem* card = item("card");
  QImage image = frame();
  EXPECT_TRUE(near(pixel(image, centre(card)), role("surface")));
  // Rounded: the very corner shows the canvas behind.
  EXPECT_TRUE(near(pixel(image, card->mapToScene(QPointF(0.5, 0.5))), role("canvas")));
  EXPECT_EQ(QQmlProperty::read(card, "border.color").value<QColor>(), role("outlineVariant"));
  // A change of palette is animated, not a jump.
  QColor before = role("surface");
  tokens.setDark(!GetParam().dark);
  QColor after = role("surface");
  ASSERT_NE(before, after);
  EXPECT_NE(card->property("color").value<QColor>(), after);
  EXPECT_TRUE(spinUntil([&] { return card->property("color").value<QColor>() == after; }, 2000));
}

TEST_P(CommonControls, BrandIconIsTheAppIconAtTheGivenEdge) {
  QQuickItem* brand = item("brand");
  EXPECT_EQ(brand->property("source").toUrl(), QUrl("qrc:/velmora/assets/brand/assistant-icon.png"));
  ASSERT_TRUE(spinUntil([&] { return brand->property("status").toInt() == 1; }));  // Image.Ready
  EXPECT_EQ(brand->width(), 64);
  EXPECT_EQ(brand->height(), 64);
  // The screen shows the asset itself, scaled to the edge.
  QImage asset(":/velmora/assets/brand/assistant-icon.png");
  ASSERT_FALSE(asset.isNull());
  QImage expected =
      asset.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
  QImage shown = frame().copy(brand->mapRectToScene(QRectF(0, 0, 64, 64)).toAlignedRect());
  int far = 0;
  for (int y = 8; y < 56; ++y) {
    for (int x = 8; x < 56; ++x) {
      if (!near(shown.pixelColor(x, y), expected.pixelColor(x, y), 24)) ++far;
    }
  }
  EXPECT_LT(far, 48 * 48 / 50) << "the brand icon does not show the app icon";
}

TEST_P(CommonControls, EmptyStateCentresAboveTheMiddleAndScrollsWhenShort) {
  auto* empty = item("empty");
  auto* icon = child(empty, "emptyStateIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width(), 48);
  auto* column = icon->parentItem();
  EXPECT_NEAR(column->y(), (empty->height() - column->height()) / 2 - 20, 0.5);
  empty->setHeight(60);
  ASSERT_TRUE(spinUntil([&] { return empty->property("contentHeight").toDouble() > 60; }));
  EXPECT_DOUBLE_EQ(column->y(), 0);
  // The wheel scrolls it.
  QPointF at = centre(empty);
  QWheelEvent wheel(at, window.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window, &wheel);
  EXPECT_TRUE(spinUntil([&] { return empty->property("contentY").toDouble() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(BothPalettes, CommonControls,
                         ::testing::Values(Palette{false, "light"}, Palette{true, "dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
