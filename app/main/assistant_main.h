#pragma once

#include <memory>
#include <string>

#include <QString>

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

// The running app: its preferences and its root view.
struct AssistantApp {
  std::unique_ptr<PreferencesStore> preferences;
  std::unique_ptr<DesktopAssistantApp> root;
  ~AssistantApp();
};

// The app's entry: crash logging, environment check, preferences, root view. A failure before
// the root view exists is logged as a crash and gives nothing; the window is then never shown.
std::unique_ptr<AssistantApp> runAssistantApp(AppHost& host, const AssistantStartOptions& options);

}  // namespace velmora
