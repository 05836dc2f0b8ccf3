// What the app hands every native program it starts: the cleaned peer name and the peripheral
// diagnostics file.
#include "application/remote_desktop/native_rtc_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmora {
namespace {

TEST(ViewerDisplayName, CleansTrimsAndKeepsAtMostSixtyFourCodePoints) {
  const QString emoji = QString::fromUcs4(U"\U0001F600", 1);
  const struct {
    QString input;
    QString expected;
  } cases[] = {
      {QStringLiteral("Mac mini"), QStringLiteral("Mac mini")},
      {QString::fromUtf8("\x01\x1f\x7f"), QString()},
      {QString::fromUcs4(U"  Ali\u202Ece\u2066's\u0085 Mac\u2028  "), QStringLiteral("Alice's Mac")},
      {emoji.repeated(70), emoji.repeated(64)},
      // The cut lands after a space, which goes too.
      {QString(63, QLatin1Char('a')) + QStringLiteral(" bcd"), QString(63, QLatin1Char('a'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewerDisplayName(c.input), c.expected) << c.input.toStdString();
  }
  EXPECT_EQ(viewerDisplayName(emoji.repeated(70)).size(), 128);
}

class PeripheralDiagnosticsTest : public ::testing::Test {
 protected:
  QProcessEnvironment environment(const QString& enabled, const QString& file) {
    QProcessEnvironment e;
    e.insert(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS"), enabled);
    e.insert(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS_FILE"), file);
    return e;
  }
  QString read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
  }
  QTemporaryDir dir;
};

TEST_F(PeripheralDiagnosticsTest, NoCallbackUnlessSwitchedOnWithAnAbsoluteFile) {
  EXPECT_FALSE(peripheralDiagnostics(QProcessEnvironment()));
  EXPECT_FALSE(peripheralDiagnostics(environment(QStringLiteral("true"), dir.filePath(QStringLiteral("d.log")))));
  EXPECT_FALSE(peripheralDiagnostics(environment(QStringLiteral("1"), QStringLiteral("relative/d.log"))));
  EXPECT_FALSE(peripheralDiagnostics(environment(QStringLiteral("1"), QString())));
}

TEST_F(PeripheralDiagnosticsTest, KeepsOnlyTheTimingAndReclaimLinesTrimmedInAPrivateFile) {
  const QString path = dir.filePath(QStringLiteral("diagnostics.log"));
  const auto log = peripheralDiagnostics(environment(QStringLiteral("1"), path));
  ASSERT_TRUE(log);
  for (const char* line : {
           "rtc_peripheral_timing stage=raw_to_send count=12 mean_us=340 max_us=900 seq_gaps=0",
           "rtc_peripheral_deadline elapsed_ms=250   ",
           "rtc_peripheral_timing stage=other count=1 mean_us=1 max_us=1 seq_gaps=0",
           "peripheral_reclaimed reason=secure_input tap_timeouts=3",
           "peripheral_reclaimed reason=unknown",
           "rtc_peripheral_delivery_error stage=channel count=2 token=secret",
           "rtc_peripheral_delivery_error stage=source count=7",
       }) {
    log(line);
  }
  EXPECT_EQ(read(path),
            "rtc_peripheral_timing stage=raw_to_send count=12 mean_us=340 max_us=900 seq_gaps=0\n"
            "rtc_peripheral_deadline elapsed_ms=250\n"
            "peripheral_reclaimed reason=secure_input tap_timeouts=3\n"
            "rtc_peripheral_delivery_error stage=source count=7\n");
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PeripheralDiagnosticsTest, ALinkAtThePathIsNotWrittenThroughAndAMissingFolderIsIgnored) {
  const QString target = dir.filePath(QStringLiteral("elsewhere"));
  const QString link = dir.filePath(QStringLiteral("diagnostics.log"));
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
  peripheralDiagnostics(environment(QStringLiteral("1"), link))("rtc_peripheral_deadline elapsed_ms=5");
  EXPECT_FALSE(QFile::exists(target));
  peripheralDiagnostics(environment(QStringLiteral("1"), dir.filePath(QStringLiteral("no/such/d.log"))))(
      "rtc_peripheral_deadline elapsed_ms=5");
}

}  // namespace
}  // namespace velmora
