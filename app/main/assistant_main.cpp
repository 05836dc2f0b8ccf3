#include "main/assistant_main.h"

#include <stdexcept>

#include <QLocale>

#include "core/app_log.h"
#include "data/storage/preferences_store.h"
#include "presentation/app_host.h"
#include "presentation/desktop_assistant_app.h"

#ifndef VELMORA_APP_ENV
#define VELMORA_APP_ENV "prod"
#endif

// The screens live in a static library: its resources must be registered by hand.
static void registerScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {

const char* buildEnvironmentName() { return VELMORA_APP_ENV; }

void validateAssistantEnvironment(const std::string& name) {
  if (name != "dev" && name != "prod") throw std::logic_error("APP_ENV 无效");
}

AssistantApp::~AssistantApp() {
  root.reset();  // the root view goes before the preferences it reads
}

std::unique_ptr<AssistantApp> runAssistantApp(AppHost& host, const AssistantStartOptions& options) {
  CrashLogger::install();
  registerScreens();
  // The screens speak Chinese (China); English is the other supported locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  try {
    validateAssistantEnvironment(options.environment);
    auto app = std::make_unique<AssistantApp>();
    app->preferences = PreferencesStore::open(options.preferencesPath.isEmpty() ? PreferencesStore::defaultPath()
                                                                                : options.preferencesPath);
    app->root = std::make_unique<DesktopAssistantApp>(*app->preferences, host);
    return app;
  } catch (...) {
    CrashLogger::uncaught(std::current_exception());
    return nullptr;
  }
}

}  // namespace velmora
