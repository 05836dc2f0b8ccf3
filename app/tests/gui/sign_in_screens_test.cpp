// The sign-in screens under a real X server against the local service stand-in: the QR panel
// (its code decoded back with zbar), the QR panel with an error, the password panel, and the
// signed-in home after the phone confirms. Closing the app must leave the QML engine with nothing
// to complain about.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include "application/assistant_runtime.h"
#include "application/assistant_session_controller.h"
#include "application/qr_login_controller.h"
#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "main/assistant_main.h"
#include "memory_credentials.h"
#include "presentation/app_host.h"
#include "presentation/assistant_session_view_model.h"
#include "presentation/desktop_assistant_app.h"
#include "presentation/qr_login_view_model.h"
#include "qt_test_support.h"
#include "screen_checks.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using stand_in::ScriptedReply;

using ::testing::IsEmpty;
using testing_support::spinUntil;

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
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(spinUntil([&] { return runtime->qrLogin().status() == QrLoginStatus::pending; }));
  auto session = standIn.newestQrSession();
  ASSERT_TRUE(session);
  QString label = visibleText(root, "qrStatusLabel");
  EXPECT_TRUE(label.startsWith(QStringLiteral("请扫码，二维码 "))) << label.toStdString();
  EXPECT_TRUE(label.endsWith(QStringLiteral(" 后过期")));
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
  screenshot(host->view(), "signed-in-home.png");
  EXPECT_EQ(host->credentials.secrets["prod:auth_token"], "token-demo");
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

}  // namespace
}  // namespace velmora
