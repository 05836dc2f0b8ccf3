// Every screen as built into the app names Linux's tools, never Windows' ones: no Explorer, no
// ".exe", no PowerShell in any text a user reads.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>

// The screens live in a static library: its resources are registered by hand.
static void registerTextScreens() { Q_INIT_RESOURCE(qml); }

namespace {

TEST(UserTexts, TheScreensNameNoWindowsTools) {
  registerTextScreens();
  const QStringList words = {QStringLiteral("资源管理器"), QStringLiteral("Windows"), QStringLiteral(".exe"),
                             QStringLiteral("Explorer"), QStringLiteral("PowerShell")};
  int screens = 0;
  for (QDirIterator it(QStringLiteral(":/velmora"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    ++screens;
    for (const QString& word : words)
      EXPECT_FALSE(text.contains(word)) << path.toStdString() << " names " << word.toStdString();
  }
  EXPECT_GT(screens, 20) << "the screens were not found";
}

}  // namespace
