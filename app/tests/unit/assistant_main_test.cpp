#include "main/assistant_main.h"

#include <gtest/gtest.h>

#include <QQuickView>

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

TEST(RunAssistantApp, StoredDarkModeGivesTheDarkThemeFromTheStart) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "p.json", R"({"assistant.theme_mode": "dark"})");
  TestHost host;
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
  // A theme change rebuilds the shell, not the home screen: initialisation is not repeated.
  testing_support::awaitTask(app->root->appearance().select(ThemeMode::light));
  EXPECT_FALSE(app->root->dark());
}

}  // namespace
}  // namespace velmora
