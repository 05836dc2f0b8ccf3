#pragma once

#include <memory>
#include <string>

#include <QLocale>
#include <QString>
#include <QTranslator>

namespace velmora {

class AppHost;
class DesktopAssistantApp;
class PreferencesStore;

// The build's environment name ("prod" unless the build says otherwise).
const char* buildEnvironmentName();
// Throws std::logic_error("APP_ENV 无效") unless the name is "dev" or "prod".
void validateAssistantEnvironment(const std::string& name);

struct AssistantStartOptions {
  std::string environment = buildEnvironmentName();
  QString preferencesPath;  // empty: the default location
};

// Qt's own texts (its dialogs' buttons, the text fields' context menus) in `locale`'s language,
// installed in the application; none when Qt has no catalogue for it.
std::unique_ptr<QTranslator> installQtTranslations(const QLocale& locale);

// The running app: its preferences and its root view.
struct AssistantApp {
  std::unique_ptr<QTranslator> qtTexts;  // removed from the application with it
  std::unique_ptr<PreferencesStore> preferences;
  std::unique_ptr<DesktopAssistantApp> root;
  ~AssistantApp();
};

// The app's entry: crash logging, environment check, preferences, root view. A failure before
// the root view exists is logged as a crash and gives nothing; the window is then never shown.
std::unique_ptr<AssistantApp> runAssistantApp(AppHost& host, const AssistantStartOptions& options);

}  // namespace velmora
