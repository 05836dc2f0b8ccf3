// What the app hands every native program it starts: the cleaned peer name, the peripheral
// diagnostics file and the viewer's variables over the app's own environment.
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

TEST(DesktopRemoteEnvironment, TheViewerVariablesFollowTheFallbackTheInheritedValuesAndThePreferences) {
  using Map = std::map<QString, QString>;
  const auto q = [](const char* text) { return QString::fromUtf8(text); };
  DesktopRemotePreferences preferences;
  preferences.quality = RemoteQuality::low;
  preferences.audio = false;
  preferences.hud = true;
  preferences.cas = true;
  preferences.eightBitOnly = true;
  DesktopRemotePreferences defaults;
  const Map chosen{{q("M1_VIEWER_INITIAL_QUALITY"), q("low")},
                   {q("M1_VIEWER_AUDIO_ENABLED"), q("0")},
                   {q("M1_VIEWER_SHOW_STATS"), q("1")},
                   {q("M1_VIEWER_CAS"), q("1")}};
  const auto with = [](Map map, Map more) {
    for (auto& [k, v] : more) map[k] = v;
    return map;
  };
  const struct {
    const char* name;
    Map inherited;
    DesktopRemotePreferences preferences;
    std::optional<DesktopCodecFallback> fallback;
    Map expected;
  } cases[] = {
      {"defaults",
       {},
       defaults,
       std::nullopt,
       {{q("M1_VIDEO_CODEC"), q("auto")},
        {q("M1_COLOR_DEPTH"), q("auto")},
        {q("M1_VIEWER_INITIAL_QUALITY"), q("best")},
        {q("M1_VIEWER_AUDIO_ENABLED"), q("1")},
        {q("M1_VIEWER_SHOW_STATS"), q("0")},
        {q("M1_VIEWER_CAS"), q("0")}}},
      {"preferences",
       {},
       preferences,
       std::nullopt,
       with(chosen, {{q("M1_VIDEO_CODEC"), q("auto")}, {q("M1_COLOR_DEPTH"), q("8")}})},
      {"inherited codec and depth win over the 8-bit preference",
       {{q("M1_VIDEO_CODEC"), q("hevc")}, {q("M1_COLOR_DEPTH"), q("10")}},
       preferences,
       std::nullopt,
       with(chosen, {{q("M1_VIDEO_CODEC"), q("hevc")}, {q("M1_COLOR_DEPTH"), q("10")}})},
      {"an inherited H.264 codec means 8-bit",
       {{q("M1_VIDEO_CODEC"), q("h264")}, {q("M1_COLOR_DEPTH"), q("10")}},
       defaults,
       std::nullopt,
       {{q("M1_VIDEO_CODEC"), q("h264")},
        {q("M1_COLOR_DEPTH"), q("8")},
        {q("M1_VIEWER_INITIAL_QUALITY"), q("best")},
        {q("M1_VIEWER_AUDIO_ENABLED"), q("1")},
        {q("M1_VIEWER_SHOW_STATS"), q("0")},
        {q("M1_VIEWER_CAS"), q("0")}}},
      {"main8 keeps the inherited codec",
       {{q("M1_VIDEO_CODEC"), q("hevc")}, {q("M1_COLOR_DEPTH"), q("10")}},
       preferences,
       DesktopCodecFallback::main8,
       with(chosen, {{q("M1_VIDEO_CODEC"), q("hevc")}, {q("M1_COLOR_DEPTH"), q("8")}})},
      {"main8 without an inherited codec",
       {},
       defaults,
       DesktopCodecFallback::main8,
       {{q("M1_VIDEO_CODEC"), q("auto")},
        {q("M1_COLOR_DEPTH"), q("8")},
        {q("M1_VIEWER_INITIAL_QUALITY"), q("best")},
        {q("M1_VIEWER_AUDIO_ENABLED"), q("1")},
        {q("M1_VIEWER_SHOW_STATS"), q("0")},
        {q("M1_VIEWER_CAS"), q("0")}}},
      {"h264",
       {{q("M1_VIDEO_CODEC"), q("hevc")}},
       preferences,
       DesktopCodecFallback::h264,
       with(chosen, {{q("M1_VIDEO_CODEC"), q("h264")}, {q("M1_COLOR_DEPTH"), q("8")}})},
      {"inherited preference variables are left out",
       {{q("M1_VIEWER_AUDIO_ENABLED"), q("1")}, {q("M1_VIEWER_CAS"), QString()}},
       preferences,
       std::nullopt,
       {{q("M1_VIDEO_CODEC"), q("auto")},
        {q("M1_COLOR_DEPTH"), q("8")},
        {q("M1_VIEWER_INITIAL_QUALITY"), q("low")},
        {q("M1_VIEWER_SHOW_STATS"), q("1")}}},
      {"the matrix driver sets no preference and ignores 8-bit only",
       {{q("M1_DEV_MATRIX_DRIVER"), q("1")}},
       preferences,
       std::nullopt,
       {{q("M1_VIDEO_CODEC"), q("auto")}, {q("M1_COLOR_DEPTH"), q("auto")}}},
      {"a matrix driver other than 1 is none",
       {{q("M1_DEV_MATRIX_DRIVER"), q("yes")}},
       preferences,
       std::nullopt,
       with(chosen, {{q("M1_VIDEO_CODEC"), q("auto")}, {q("M1_COLOR_DEPTH"), q("8")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment environment;
    for (const auto& [k, v] : c.inherited) environment.insert(k, v);
    EXPECT_EQ(DesktopRemoteEnvironment(environment).viewer(c.preferences, c.fallback), c.expected);
  }
  EXPECT_TRUE(DesktopRemoteEnvironment(QProcessEnvironment()).host().empty());
}

}  // namespace
}  // namespace velmora
