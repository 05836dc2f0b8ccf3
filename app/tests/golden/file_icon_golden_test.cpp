// The file icons and previews drawn offscreen in the light and dark theme and compared with the
// stored images: every kind's tile at both preview sides, and the pictures that replace them
// (an image, a .ts without MIME type with its play badge) beside those that must not (a folder
// named like an image, a PDF, a thumbnail that does not decode, a video still without one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "common/temp_dir.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/file_icon_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "tests/support/golden_image.h"

namespace velmora {
namespace {

using ::testing::IsEmpty;
using testing_support::spinUntil;

// Beside the screens' own documents, so that "FileIcon.qml" resolves as it does for the cards.
constexpr const char* kGalleryUrl = "qrc:/velmora/FileIconGallery.qml";
constexpr const char* kGallery = R"QML(
import QtQuick

Rectangle {
    id: gallery
    width: 640
    height: 300
    color: theme.colors.surfaceContainerLow
    property string picture
    property string broken
    readonly property var kinds: [
        ["photos", "", true], ["Report.PDF", "", false], ["letter.docx", "", false],
        ["Budget.xlsx", "", false], ["deck.pptx", "", false], ["notes.txt", "", false],
        ["archive.tar.gz", "", false], ["song.flac", "", false], ["main.ts", "", false],
        ["setup.exe", "", false], ["logo.sketch", "", false], ["photo.jpg", "", false],
        ["clip.ts", "video/mp2t", false], ["README", "", false]]

    Grid {
        x: 12; y: 12
        columns: 7
        spacing: 12
        Repeater {
            model: gallery.kinds
            FileIcon { name: modelData[0]; mimeType: modelData[1]; isDirectory: modelData[2] }
        }
    }
    Row {
        x: 12; y: 160
        spacing: 8
        Repeater {
            model: gallery.kinds
            FileIcon { large: false; name: modelData[0]; mimeType: modelData[1]; isDirectory: modelData[2] }
        }
    }
    Row {
        x: 12; y: 220
        spacing: 12
        FileIcon { objectName: "photo"; name: "假期/photo.jpg"; thumbnail: gallery.picture }
        FileIcon { objectName: "stream"; name: "clip.ts"; thumbnail: gallery.picture }
        FileIcon { objectName: "smallStream"; large: false; name: "clip.ts"; thumbnail: gallery.picture }
        FileIcon { objectName: "folder"; name: "photos.jpg"; isDirectory: true; thumbnail: gallery.picture }
        FileIcon { objectName: "pdf"; name: "Report.pdf"; thumbnail: gallery.picture }
        FileIcon { objectName: "broken"; name: "scan.png"; thumbnail: gallery.broken }
        FileIcon { objectName: "waiting"; name: "movie.mp4" }
        FileIconTile {
            objectName: "mirrored"
            LayoutMirroring.enabled: true
            LayoutMirroring.childrenInherit: true
            name: "notes.txt"
        }
    }
}
)QML";

struct Theme {
  bool dark;
  const char* name;
};
void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }

class FileIconGolden : public ::testing::TestWithParam<Theme> {
 protected:
  void SetUp() override {
    // A landscape picture in three bands: the preview shows the middle one, cropped square.
    QImage picture(240, 160, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 80, 160, QColor(0xD9, 0x4A, 0x3D));
    QLinearGradient middle(80, 0, 160, 160);
    middle.setColorAt(0, QColor(0x2E, 0x9E, 0x6B));
    middle.setColorAt(1, QColor(0xF2, 0xC9, 0x4C));
    painter.fillRect(80, 0, 80, 160, middle);
    painter.fillRect(160, 0, 80, 160, QColor(0x35, 0x5C, 0xC8));
    painter.end();
    const QString picturePath = QString::fromStdString((dir.path() / "thumb.png").string());
    ASSERT_TRUE(picture.save(picturePath));
    const QString brokenPath = QString::fromStdString((dir.path() / "broken.jpg").string());
    QFile broken(brokenPath);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("\xFF\xD8\xFF\xE0 not a picture");
    broken.close();

    tokens.setDark(GetParam().dark);
    engine.rootContext()->setContextProperty("theme", &tokens);
    QQmlComponent component(&engine);
    component.setData(kGallery, QUrl(QString::fromLatin1(kGalleryUrl)));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    page->setProperty("picture", QUrl::fromLocalFile(picturePath).toString());
    page->setProperty("broken", QUrl::fromLocalFile(brokenPath).toString());
    window.setColor(tokens.colors().value("surfaceContainerLow").value<QColor>());
    window.resize(640, 300);
    page->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
  }
  void TearDown() override {
    page.reset();
    // The one warning expected: the image that does not decode says so.
    QStringList warnings = qmlWarnings.warnings();
    warnings.removeIf([](const QString& w) { return w.contains("Error decoding") && w.contains("broken.jpg"); });
    EXPECT_THAT(warnings, IsEmpty());
  }

  QQuickItem* item(const char* name) { return page->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  QQuickItem* part(const char* icon, const char* name) {
    QQuickItem* under = item(icon);
    return under ? under->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
  }
  bool drawn(const char* icon) {
    QQuickItem* found = part(icon, "filePicture");
    return found && found->isVisible() && found->property("drawn").toBool();
  }
  bool shown(const char* icon, const char* name) {
    QQuickItem* found = part(icon, name);
    return found && found->isVisible();
  }

  testing_support::QmlWarningCollector qmlWarnings;
  testing_support::TempDir dir;
  AssistantUiTokens tokens;
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> page;
};

TEST_P(FileIconGolden, IconsAndPreviews) {
  // The pictures arrive: the image and both .ts previews show them, the .ts ones with the badge.
  ASSERT_TRUE(spinUntil([&] { return drawn("photo") && drawn("stream") && drawn("smallStream"); }));
  EXPECT_FALSE(shown("photo", "playBadge"));
  EXPECT_TRUE(shown("stream", "playBadge"));
  EXPECT_TRUE(shown("smallStream", "playBadge"));
  EXPECT_FALSE(shown("stream", "fileIconTile"));
  // Without the picture, the .ts is code labelled TS.
  EXPECT_EQ(part("stream", "fileIconTile")->property("kind").toString(), "code");
  EXPECT_EQ(part("stream", "fileIconTile")->property("label").toString(), "TS");

  // A failed decode is the icon; a folder named like an image and a PDF never take the picture.
  ASSERT_TRUE(spinUntil(
      [&] { return QQmlProperty::read(item("broken"), "takesPicture").toBool() && !shown("broken", "filePicture"); }));
  for (const char* icon : {"broken", "folder", "pdf", "waiting"}) {
    EXPECT_TRUE(shown(icon, "fileIconTile")) << icon;
    EXPECT_FALSE(shown(icon, "filePicture")) << icon;
    EXPECT_FALSE(shown(icon, "playBadge")) << icon;
  }
  EXPECT_EQ(part("folder", "fileGlyph")->property("kind").toString(), "folder");
  EXPECT_FALSE(shown("folder", "fileLabel"));

  // The label is 10 high on the large tile and 8 on the small one.
  EXPECT_EQ(QQmlProperty::read(part("pdf", "fileLabel"), "font.pixelSize").toInt(), 10);
  EXPECT_EQ(QQmlProperty::read(part("smallStream", "fileLabel"), "font.pixelSize").toInt(), 8);
  EXPECT_TRUE(item("mirrored")->findChild<QQuickItem*>("fileGlyph")->property("mirrored").toBool());

  EXPECT_THAT(testing_support::textsWithMissingGlyphs(window.contentItem()), IsEmpty());
  test_golden::compareWithStored(window, std::string("file-icons-") + GetParam().name + ".png");

  // The icons follow a change of theme.
  tokens.setDark(!GetParam().dark);
  QQuickItem* tile = part("pdf", "fileIconTile");
  EXPECT_EQ(tile->property("color").value<QColor>(),
            FileIconLook::of("Report.pdf", "", false, 56, !GetParam().dark).tile);
  EXPECT_EQ(part("pdf", "fileGlyph")->property("color").value<QColor>(),
            SharedFileAppearance::of(SharedFileKind::pdf).accentFor(!GetParam().dark));

  // The thumbnail goes (the icon is back), then comes again and is drawn anew.
  const QVariant picture = page->property("picture");
  page->setProperty("picture", QString());
  EXPECT_TRUE(shown("stream", "fileIconTile"));
  EXPECT_FALSE(shown("stream", "filePicture"));
  EXPECT_FALSE(shown("stream", "playBadge"));
  page->setProperty("picture", picture);
  EXPECT_TRUE(spinUntil([&] { return drawn("stream") && shown("stream", "playBadge"); }));
}

INSTANTIATE_TEST_SUITE_P(Themes, FileIconGolden, ::testing::Values(Theme{false, "light"}, Theme{true, "dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
