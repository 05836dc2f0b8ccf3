// The sign-in screens under a real X server against the local service stand-in: the QR panel
// (its code decoded back with zbar), the QR panel with an error, the password panel, and the
// signed-in home after the phone confirms. Every screen is checked for characters no font draws,
// and closing the app must leave the QML engine with nothing to complain about.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include "application/appearance/assistant_appearance.h"
#include "application/assistant_runtime.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/qr_login_controller.h"
#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "main/assistant_main.h"
#include "memory_credentials.h"
#include "presentation/app_host.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/desktop_assistant_app.h"
#include "presentation/session/assistant_session_view_model.h"
#include "presentation/session/qr_login_view_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using stand_in::ScriptedReply;

using ::testing::IsEmpty;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::textsWithMissingGlyphs;

class ScreenHost : public AppHost {
 public:
  ScreenHost() { view_.setGeometry(10, 10, 1280, 720); }
  channels::BinaryMessenger& messenger() override { return messengers_.appSide(); }
  QQuickView& view() override { return view_; }

 private:
  channels::InProcessMessenger messengers_;
  QQuickView view_;

 public:
  testing_support::MemoryCredentials credentials{messengers_.hostSide()};
};

std::string shotPath(const std::string& name) {
  std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
  return std::string(VELMORA_SCREENSHOT_DIR) + "/" + name;
}

QImage screenshot(QQuickView& view, const std::string& name) {
  spinUntil([] { return false; }, 300);
  QImage image = view.screen()->grabWindow(0, view.x(), view.y(), view.width(), view.height()).toImage();
  image.save(QString::fromStdString(shotPath(name)));
  return image;
}

QString visibleText(QQuickItem* root, const char* objectName) {
  auto* item = root->findChild<QQuickItem*>(objectName);
  return item && item->isVisible() ? item->property("text").toString() : QString();
}

QColor colorRole(DesktopAssistantApp& app, const char* role) {
  return app.tokens().colors().value(QString::fromLatin1(role)).value<QColor>();
}

// The button a person would pick by its label.
QQuickItem* buttonLabelled(QQuickItem* under, const QString& label) {
  for (QQuickItem* child : under->childItems()) {
    if (child->inherits("QQuickAbstractButton") && child->property("text").toString() == label) return child;
    if (QQuickItem* deeper = buttonLabelled(child, label)) return deeper;
  }
  return nullptr;
}

// Whether the item lies wholly inside the view, where a person can see and click it.
bool withinView(QQuickItem* item, QQuickView& view) {
  QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return rect.top() >= 0 && rect.left() >= 0 && rect.bottom() <= view.height() && rect.right() <= view.width();
}

// Key by key, as a person types (QTest has no keyClicks for windows).
void typeText(QQuickView& view, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(&view, *c);
}

// One notch of the mouse wheel, away from the user, over the given scene point.
void wheelDown(QQuickView& view, QPointF at) {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  QWheelEvent wheel(at, view.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // Scrolling speed follows the time between notches, as with a real wheel.
  wheel.setTimestamp(static_cast<ulong>(clock.elapsed()) + 1000);
  QCoreApplication::sendEvent(&view, &wheel);
}

class SignInScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.start());
    standIn.addAccount(
        {"13800000000", "velmora-demo", "token-demo", nlohmann::ordered_json{{"id", 1001}, {"nickname", "演示账号"}}});
    qputenv("VELMORA_SERVICE_URL", standIn.apiBase().toString().toUtf8());
    qputenv("VELMORA_SERVICE_CA", standIn.caPath().toUtf8());
    AssistantStartOptions options;
    options.preferencesPath = QString::fromStdString((dir / "prefs.json").string());
    app = runAssistantApp(*host, options);
    ASSERT_NE(app, nullptr);
    host->view().show();
    ASSERT_TRUE(spinUntil([&] { return host->view().isExposed(); }));
    runtime = &app->root->runtime();
    ASSERT_TRUE(spinUntil([&] { return runtime->session().state().initialized; }));
    root = host->view().rootObject();
    home = root->findChild<QQuickItem*>("home");
    ASSERT_NE(home, nullptr);
  }
  // Closing: the root view goes, the runtime winds down behind it, then the window. The QML
  // engine must not evaluate a single binding against what is already gone.
  void TearDown() override {
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty()) << "while the screens were in use";
    qmlWarnings.clear();
    std::vector<std::string> crashes;
    AppLog::Sink previous;
    previous = AppLog::setSink([&](const LogRecord& record) {
      if (record.category == log_category::kCrash) crashes.push_back(record.message);
      if (previous) previous(record);
    });
    if (app) {
      bool disposed = false;
      app->root->whenRuntimeDisposed([&] { disposed = true; });
      app.reset();
      EXPECT_TRUE(spinUntil([&] { return disposed; }, 15000)) << "the runtime did not wind down";
    }
    host.reset();
    AppLog::setSink(previous);
    EXPECT_THAT(qmlWarnings.warnings(), IsEmpty()) << "at close";
    EXPECT_THAT(crashes, IsEmpty()) << "at close";
    qunsetenv("VELMORA_SERVICE_URL");
    qunsetenv("VELMORA_SERVICE_CA");
  }

  testing_support::QmlWarningCollector qmlWarnings;
  stand_in::ServiceStandIn standIn;
  testing_support::TempDir dir;
  std::unique_ptr<ScreenHost> host = std::make_unique<ScreenHost>();
  std::unique_ptr<AssistantApp> app;
  AssistantRuntime* runtime = nullptr;
  QQuickItem* root = nullptr;
  QQuickItem* home = nullptr;
};

TEST_F(SignInScreens, QrCodeDecodesToThePayloadAndThePhoneSignsIn) {
  auto* button = root->findChild<QQuickItem*>("qrMainButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->property("text").toString(), QStringLiteral("生成二维码"));
  EXPECT_THAT(textsWithMissingGlyphs(host->view().contentItem()), IsEmpty()) << "the first QR panel";
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(spinUntil([&] { return runtime->qrLogin().status() == QrLoginStatus::pending; }));
  auto session = standIn.newestQrSession();
  ASSERT_TRUE(session);
  QString label = visibleText(root, "qrStatusLabel");
  EXPECT_TRUE(label.startsWith(QStringLiteral("请扫码，二维码 "))) << label.toStdString();
  EXPECT_TRUE(label.endsWith(QStringLiteral(" 后过期")));
  EXPECT_THAT(textsWithMissingGlyphs(host->view().contentItem()), IsEmpty()) << "a live code";
  screenshot(host->view(), "sign-in-qr.png");

  // The code on the screen decodes back to the service's payload.
  auto* code = root->findChild<QQuickItem*>("qrCode");
  ASSERT_NE(code, nullptr);
  QPointF origin = code->mapToScene(QPointF(0, 0));
  QImage full = screenshot(host->view(), "sign-in-qr-code-area.png");
  QImage codeImage = full.copy(QRect(origin.toPoint(), QSize(184, 184)));
  std::string codePath = shotPath("qr-code.png");
  codeImage.save(QString::fromStdString(codePath));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(codePath)});
  ASSERT_TRUE(zbar.waitForFinished(10000)) << "zbarimg did not run (package zbar-tools)";
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), runtime->qrLogin().qrPayload());

  // The phone scans and confirms: the app signs in and shows the signed-in home.
  ASSERT_TRUE(standIn.qrScan(session->id));
  ASSERT_TRUE(spinUntil([&] { return visibleText(root, "qrStatusLabel") == QStringLiteral("已扫码，等待手机确认"); }));
  ASSERT_TRUE(standIn.qrConfirm(session->id, "token-demo"));
  ASSERT_TRUE(spinUntil([&] { return runtime->session().loggedIn(); }, 10000));
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("signedInHome") != nullptr; }));
  EXPECT_EQ(visibleText(root, "nickname"), QStringLiteral("演示账号"));
  EXPECT_THAT(textsWithMissingGlyphs(host->view().contentItem()), IsEmpty()) << "the signed-in page";
  screenshot(host->view(), "signed-in-home.png");
  // The token is stored once the sign-in has finished, which may come after the first frame.
  EXPECT_TRUE(spinUntil([&] {
    return host->credentials.secrets["prod:auth_token"] == standIn.lastIssuedToken().toStdString();
  })) << host->credentials.secrets["prod:auth_token"];

  // Signed out, the QR panel starts over: the first panel's hint, no code, a new code to ask for.
  awaitTask(runtime->session().logout(), 15000);
  auto* panel = root->findChild<QQuickItem*>("qrLoginPanel");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(spinUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(runtime->qrLogin().status(), QrLoginStatus::idle);
  EXPECT_EQ(panel->property("subtitle").toString(), QStringLiteral("使用手机Velmora App 扫描二维码登录"));
  EXPECT_FALSE(panel->property("codeShown").toBool());
  EXPECT_EQ(visibleText(root, "qrMainButton"), QStringLiteral("生成二维码"));
  EXPECT_EQ(visibleText(root, "qrMessage"), QString());
  screenshot(host->view(), "signed-out-qr.png");
}

TEST_F(SignInScreens, QrPanelWithAnError) {
  ScriptedReply down = ScriptedReply::plain(503, "");
  standIn.script("POST", "/auth/qr/sessions", down);
  app->root->qrLoginView().startFromScreen();
  ASSERT_TRUE(spinUntil([&] { return runtime->qrLogin().status() == QrLoginStatus::failed; }));
  ASSERT_TRUE(
      spinUntil([&] { return visibleText(root, "qrMessage") == QStringLiteral("二维码创建失败，请稍后重试"); }));
  // No session was made, so the button offers a new code.
  auto* button = root->findChild<QQuickItem*>("qrMainButton");
  EXPECT_EQ(button->property("text").toString(), QStringLiteral("生成二维码"));
  EXPECT_EQ(root->findChild<QQuickItem*>("qrMessage")->property("color").value<QColor>(),
            colorRole(*app->root, "error"));
  EXPECT_THAT(textsWithMissingGlyphs(host->view().contentItem()), IsEmpty());
  screenshot(host->view(), "sign-in-qr-error.png");
}

TEST_F(SignInScreens, PasswordPanelShowsTheSessionsMessages) {
  QMetaObject::invokeMethod(home, "showPasswordLogin");
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("loginPanel") != nullptr; }));
  app->root->sessionView().submitLogin("13800000000", "wrong");
  ASSERT_TRUE(
      spinUntil([&] { return !runtime->session().state().busy && !visibleText(root, "loginMessage").isEmpty(); }));
  // The service's own text wins over the fallback.
  EXPECT_EQ(visibleText(root, "loginMessage"), QStringLiteral("账号或密码错误"));
  screenshot(host->view(), "sign-in-password.png");
  app->root->sessionView().submitLogin("13800000000", "velmora-demo");
  ASSERT_TRUE(spinUntil([&] { return runtime->session().loggedIn(); }));
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("signedInHome") != nullptr; }));
}

// A person types into both fields: the labels stay, the password shows as bullets, every
// character on the panel has a glyph, and the failure reads in the error colour of either theme.
TEST_F(SignInScreens, PasswordPanelIsLabelledDrawnAndShowsFailuresAsErrors) {
  QMetaObject::invokeMethod(home, "showPasswordLogin");
  ASSERT_TRUE(spinUntil([&] { return root->findChild<QQuickItem*>("loginPanel") != nullptr; }));
  QQuickView& view = host->view();
  auto* phone = root->findChild<QQuickItem*>("phoneField");
  auto* password = root->findChild<QQuickItem*>("passwordField");
  ASSERT_TRUE(phone && password);
  EXPECT_THAT(textsWithMissingGlyphs(view.contentItem()), IsEmpty()) << "the empty panel";

  QTest::mouseClick(&view, Qt::LeftButton, {},
                    phone->mapToScene(QPointF(phone->width() / 2, phone->height() / 2)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return phone->hasActiveFocus(); }));
  typeText(view, "13800000000");
  QTest::keyClick(&view, Qt::Key_Tab);
  ASSERT_TRUE(spinUntil([&] { return password->hasActiveFocus(); }));
  typeText(view, "wrong");
  EXPECT_EQ(phone->property("text").toString(), QStringLiteral("13800000000"));
  EXPECT_EQ(password->property("displayText").toString(), QString(5, QChar(0x2022)));
  // The labels name the fields while they hold text (a placeholder would be gone by now).
  EXPECT_EQ(visibleText(root, "phoneLabel"), QStringLiteral("手机号"));
  EXPECT_EQ(visibleText(root, "passwordLabel"), QStringLiteral("密码"));
  EXPECT_THAT(textsWithMissingGlyphs(view.contentItem()), IsEmpty()) << "the filled-in panel";

  QTest::keyClick(&view, Qt::Key_Return);
  ASSERT_TRUE(
      spinUntil([&] { return !runtime->session().state().busy && !visibleText(root, "loginMessage").isEmpty(); }));
  EXPECT_EQ(visibleText(root, "loginMessage"), QStringLiteral("账号或密码错误"));
  auto messageColor = [&] { return root->findChild<QQuickItem*>("loginMessage")->property("color").value<QColor>(); };
  EXPECT_EQ(messageColor(), colorRole(*app->root, "error"));
  screenshot(view, "sign-in-password-failed.png");
  awaitTask(app->root->appearance().select(ThemeMode::dark));
  ASSERT_TRUE(app->root->tokens().dark());
  EXPECT_EQ(messageColor(), QColor(0xFF, 0xA8, 0xA8));
  EXPECT_THAT(textsWithMissingGlyphs(view.contentItem()), IsEmpty()) << "the dark panel";
  screenshot(view, "sign-in-password-failed-dark.png");
}

// At 420 × 380 the signed-in card is taller than the window: the wheel brings "退出登录" into
// view, a click on it signs out, and the sign-out line that follows is no error.
TEST_F(SignInScreens, SignedInPageScrollsToSignOutInASmallWindow) {
  QQuickView& view = host->view();
  view.resize(420, 380);
  ASSERT_TRUE(spinUntil([&] { return view.width() == 420 && view.height() == 380; }));
  QMetaObject::invokeMethod(home, "showPasswordLogin");
  app->root->sessionView().submitLogin("13800000000", "velmora-demo");
  ASSERT_TRUE(spinUntil([&] { return runtime->session().loggedIn(); }));
  QQuickItem* page = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (page = root->findChild<QQuickItem*>("signedInHome")) != nullptr; }));
  // The account button opens the About tab, which holds the sign-out.
  auto* account = root->findChild<QQuickItem*>("accountButton");
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(spinUntil([&] { return account->height() > 0 && page->height() == 380; }));
  QTest::mouseClick(&view, Qt::LeftButton, {},
                    account->mapToScene(QPointF(account->width() / 2, account->height() / 2)).toPoint());
  QQuickItem* settings = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (settings = root->findChild<QQuickItem*>("settingsPanel")) != nullptr; }));
  QQuickItem* button = buttonLabelled(settings, QStringLiteral("退出登录…"));
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(spinUntil([&] { return button->height() > 0; }));
  EXPECT_THAT(textsWithMissingGlyphs(view.contentItem()), IsEmpty());
  ASSERT_FALSE(withinView(button, view)) << "the window is meant to be too small for the card";
  screenshot(view, "signed-in-small-top.png");

  const QPointF overSettings = settings->mapToScene(QPointF(settings->width() / 2, settings->height() / 2));
  for (int notch = 0; notch < 40 && !withinView(button, view); ++notch) {
    wheelDown(view, overSettings);
    // Each notch is let settle before the next one is judged.
    ASSERT_TRUE(spinUntil([&] { return !settings->property("moving").toBool(); }));
  }
  ASSERT_TRUE(withinView(button, view)) << "the sign-out button cannot be scrolled into view";
  screenshot(view, "signed-in-small-bottom.png");
  QTest::mouseClick(&view, Qt::LeftButton, {},
                    button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  // Signing out is confirmed first.
  QQuickItem* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    confirm = buttonLabelled(view.contentItem(), QStringLiteral("退出登录"));
    return confirm && confirm->isVisible() && confirm->height() > 0 && withinView(confirm, view);
  }));
  EXPECT_TRUE(runtime->session().loggedIn());
  QTest::mouseClick(&view, Qt::LeftButton, {},
                    confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return !runtime->session().loggedIn(); }));
  ASSERT_TRUE(spinUntil([&] { return visibleText(root, "loginMessage") == QStringLiteral("已停止共享并退出登录"); }));
  EXPECT_EQ(root->findChild<QQuickItem*>("loginMessage")->property("color").value<QColor>(),
            colorRole(*app->root, "secondary"));
}

}  // namespace
}  // namespace velmora
