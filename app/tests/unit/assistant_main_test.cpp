#include "main/assistant_main.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>

#include "application/session/desktop_lifecycle.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "presentation/app_host.h"
#include "presentation/desktop_assistant_app.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

TEST(ValidateAssistantEnvironment, OnlyDevAndProd) {
  EXPECT_NO_THROW(validateAssistantEnvironment("dev"));
  EXPECT_NO_THROW(validateAssistantEnvironment("prod"));
  for (const char* name : {"", "Prod", "staging", "prod "}) {
    try {
      validateAssistantEnvironment(name);
      ADD_FAILURE() << name;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "APP_ENV 无效");
    }
  }
}

class TestHost : public AppHost {
 public:
  channels::InProcessMessenger messengers;
  QQuickView quickView;
  channels::BinaryMessenger& messenger() override { return messengers.appSide(); }
  QQuickView& view() override { return quickView; }
};

TEST(RunAssistantApp, InvalidEnvironmentShowsNothingAndLogsOneCrash) {
  std::vector<LogRecord> crashes;
  auto previous = AppLog::setSink([&](const LogRecord& r) {
    if (r.category == log_category::kCrash) crashes.push_back(r);
  });
  testing_support::TempDir dir;
  TestHost host;
  AssistantStartOptions options;
  options.environment = "staging";
  options.preferencesPath = QString::fromStdString((dir / "p.json").string());
  auto app = runAssistantApp(host, options);
  AppLog::setSink(previous);
  EXPECT_EQ(app, nullptr);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].message, "uncaught platform error");
  EXPECT_EQ(crashes[0].error, "APP_ENV 无效");
  EXPECT_EQ(host.quickView.source(), QUrl());
  EXPECT_FALSE(host.quickView.isVisible());
}

// Qt's own texts (its dialogs' buttons) speak the app's language while the app runs.
TEST(RunAssistantApp, QtsOwnTextsFollowTheAppsLocale) {
  const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
  ASSERT_EQ(cancel(), QStringLiteral("Cancel"));
  testing_support::TempDir dir;
  TestHost host;
  AssistantStartOptions options;
  options.preferencesPath = QString::fromStdString((dir / "p.json").string());
  auto app = runAssistantApp(host, options);
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app->qtTexts, nullptr);
  EXPECT_EQ(cancel(), QStringLiteral("取消"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Save"), QStringLiteral("保存"));
  app.reset();
  EXPECT_EQ(cancel(), QStringLiteral("Cancel")) << "gone with the app";
}

TEST(RunAssistantApp, StoredDarkModeGivesTheDarkThemeFromTheStart) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "p.json", R"({"assistant.theme_mode": "dark"})");
  TestHost host;
  // What the runtime tells the host: "ready" once per start of its initialisation.
  std::vector<std::string> lifecycleCalls;
  channels::MethodChannel lifecycle(host.messengers.hostSide(), DesktopLifecycleBridge::kChannel);
  lifecycle.setMethodCallHandler([&](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    lifecycleCalls.push_back(call.method);
    result->success();
  });
  AssistantStartOptions options;
  options.preferencesPath = QString::fromStdString((dir / "p.json").string());
  std::vector<LogRecord> crashes;
  auto previous = AppLog::setSink([&](const LogRecord& r) {
    if (r.category == log_category::kCrash) crashes.push_back(r);
  });
  auto app = runAssistantApp(host, options);
  AppLog::setSink(previous);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(app->root->dark());
  EXPECT_EQ(host.quickView.title(), QStringLiteral("Velmora助手"));
  EXPECT_EQ(host.quickView.status(), QQuickView::Ready);
  EXPECT_TRUE(crashes.empty()) << crashes.front().message;
  // The home screen started the runtime's initialisation once it was shown.
  ASSERT_TRUE(testing_support::spinUntil(
      [&] { return std::count(lifecycleCalls.begin(), lifecycleCalls.end(), "ready") == 1; }));
  ASSERT_NE(host.quickView.rootObject(), nullptr);
  const QPointer<QObject> home = host.quickView.rootObject()->findChild<QObject*>("home");
  ASSERT_NE(home, nullptr);

  // A theme change rebuilds the shell, not the home screen: initialisation is not repeated.
  testing_support::awaitTask(app->root->appearance().select(ThemeMode::light));
  EXPECT_FALSE(app->root->dark());
  // A call the app sends after the change: a repeated start would have reached the host first.
  bool probed = false;
  channels::MethodChannel probeHost(host.messengers.hostSide(), "test/probe");
  probeHost.setMethodCallHandler([&](const channels::MethodCall&, std::unique_ptr<channels::MethodResult> result) {
    probed = true;
    result->success();
  });
  channels::MethodChannel(host.messengers.appSide(), "test/probe").invokeMethodNoReply("behind");
  ASSERT_TRUE(testing_support::spinUntil([&] { return probed; }));
  EXPECT_EQ(std::count(lifecycleCalls.begin(), lifecycleCalls.end(), "ready"), 1);
  EXPECT_EQ(host.quickView.rootObject()->findChild<QObject*>("home"), home.data());
}

}  // namespace
}  // namespace velmora
